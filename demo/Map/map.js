// The library drive's map page: the drive's vector map drawn by MapLibre GL
// JS (its files lie beside this page, in maplibre/), the household's shared
// pins, what the mesh radio heard, a town search and "where am I". Nothing
// here reaches the internet: tiles, pins and positions come from the
// library program that serves this page.
'use strict';
(function () {
  const $ = s => document.querySelector(s);
  const esc = s => String(s).replace(/[&<>"']/g, c => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
  const dark = document.documentElement.dataset.theme === 'dark';

  let noteTimer = 0;
  function say(text, bad) {
    const n = $('#note');
    n.textContent = text;
    n.className = bad ? 'bad' : '';
    n.hidden = false;
    clearTimeout(noteTimer);
    noteTimer = setTimeout(() => { n.hidden = true; }, bad ? 9000 : 5000);
  }

  // A reply as JSON; a failed one becomes an Error with the library's own
  // sentence (its errors are plain text).
  async function getJSON(url, opts) {
    let r;
    try { r = await fetch(url, Object.assign({ cache: 'no-store' }, opts || {})); } catch (e) {
      throw new Error('The library did not answer. Is it still running?');
    }
    if (!r.ok) {
      const text = (await r.text().catch(() => '')).trim();
      const err = new Error(text && text.length < 300 && !/^</.test(text) ? text : 'The library answered with an error (' + r.status + ').');
      err.status = r.status;
      throw err;
    }
    return r.json();
  }

  function ago(seconds) {
    if (!(seconds >= 0)) return '';
    if (seconds < 90) return 'just now';
    if (seconds < 5400) return Math.round(seconds / 60) + ' min ago';
    if (seconds < 129600) return Math.round(seconds / 3600) + ' h ago';
    return Math.round(seconds / 86400) + ' days ago';
  }

  /* --- The map's own look ------------------------------------------- */
  const C = dark
    ? { none: '#1d2321', land: '#27302c', casing: '#151a18', park: '#2c3d2f', water: '#1f4a66', road: '#6b6f66', major: '#a3895a', highway: '#c9924a', building: '#3a403c', town: '#f0e6c8' }
    : { none: '#e3e1dc', land: '#f3efe6', casing: '#c9b58c', park: '#d4e6c4', water: '#9cc3e2', road: '#ffffff', major: '#fbe3a5', highway: '#f6b26b', building: '#ddd6cb', town: '#3b3b3b' };

  function layersFor(id) {
    const s = { source: id };
    const kind = k => ['==', ['get', 'kind'], k];
    return [
      Object.assign({ id: id + '-earth', type: 'fill', 'source-layer': 'earth', paint: { 'fill-color': C.land } }, s),
      Object.assign({ id: id + '-landuse', type: 'fill', 'source-layer': 'landuse',
        filter: ['in', ['get', 'kind'], ['literal', ['park', 'forest', 'wood', 'nature_reserve', 'grass', 'meadow', 'farmland']]],
        paint: { 'fill-color': C.park, 'fill-opacity': 0.7 } }, s),
      Object.assign({ id: id + '-water', type: 'fill', 'source-layer': 'water', paint: { 'fill-color': C.water } }, s),
      Object.assign({ id: id + '-roads-casing', type: 'line', 'source-layer': 'roads',
        layout: { 'line-cap': 'round', 'line-join': 'round' },
        paint: { 'line-color': C.casing, 'line-width': ['interpolate', ['linear'], ['zoom'],
          7, ['match', ['get', 'kind'], ['major_road', 'highway'], 1.8, 0.8], 16, ['match', ['get', 'kind'], ['major_road', 'highway'], 12, 8]] } }, s),
      Object.assign({ id: id + '-roads-minor', type: 'line', 'source-layer': 'roads',
        filter: ['!', ['in', ['get', 'kind'], ['literal', ['major_road', 'highway']]]],
        layout: { 'line-cap': 'round', 'line-join': 'round' },
        paint: { 'line-color': C.road, 'line-width': ['interpolate', ['linear'], ['zoom'], 10, 0.6, 16, 6] } }, s),
      Object.assign({ id: id + '-roads-major', type: 'line', 'source-layer': 'roads', filter: kind('major_road'),
        layout: { 'line-cap': 'round', 'line-join': 'round' },
        paint: { 'line-color': C.major, 'line-width': ['interpolate', ['linear'], ['zoom'], 7, 0.8, 16, 9] } }, s),
      Object.assign({ id: id + '-roads-highway', type: 'line', 'source-layer': 'roads', filter: kind('highway'),
        layout: { 'line-cap': 'round', 'line-join': 'round' },
        paint: { 'line-color': C.highway, 'line-width': ['interpolate', ['linear'], ['zoom'], 5, 1, 16, 11] } }, s),
      Object.assign({ id: id + '-buildings', type: 'fill', 'source-layer': 'buildings', minzoom: 14, paint: { 'fill-color': C.building } }, s),
      Object.assign({ id: id + '-places', type: 'circle', 'source-layer': 'places', filter: kind('locality'),
        paint: { 'circle-radius': 3.5, 'circle-color': C.town, 'circle-stroke-color': C.land, 'circle-stroke-width': 1.5 } }, s),
    ];
  }

  function vectorSource(archive, maxzoom) {
    const name = String(archive || '').replace(/\.pmtiles$/i, '');
    if (!/^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(name)) return null;
    return { type: 'vector', tiles: [location.origin + '/maptiles/' + encodeURIComponent(name) + '/{z}/{x}/{y}.pbf'],
      minzoom: 0, maxzoom: Math.max(1, Math.min(15, Number(maxzoom) || 14)) };
  }

  /* --- Start --------------------------------------------------------- */
  async function start() {
    let index;
    try { index = await getJSON('data/index.json'); } catch (e) {
      return empty('No map is installed on this drive yet. The map lives in the drive\'s Map/data folder.');
    }
    if (!window.maplibregl) return empty('The map drawing files are missing from the drive (Map/maplibre). Copy the map page again.');
    let wide = null;
    try { wide = await getJSON('data/wide.json'); } catch (e) { /* no wider map downloaded */ }
    if (index.name) { $('#title').textContent = index.name; document.title = index.name + ' · Map'; }

    const style = { version: 8, sources: {}, layers: [{ id: 'none', type: 'background', paint: { 'background-color': C.none } }] };
    const wideSrc = wide && vectorSource(wide.streets, wide.streets_maxzoom);
    if (wideSrc) { style.sources.wide = wideSrc; style.layers.push(...layersFor('wide')); }
    const localSrc = vectorSource(index.streets, index.maxzoom);
    if (localSrc) { style.sources.local = localSrc; style.layers.push(...layersFor('local')); }
    if (!wideSrc && !localSrc) return empty('The map on this drive names no street map file (Map/data/index.json).');

    const box = Array.isArray(index.bbox) && index.bbox.length === 4 ? index.bbox : [-180, -80, 180, 80];
    const map = new maplibregl.Map({
      container: 'map', style, bounds: [[box[0], box[1]], [box[2], box[3]]], fitBoundsOptions: { padding: 20 },
      maxZoom: 18, attributionControl: { compact: true }, dragRotate: false, pitchWithRotate: false,
      // A tile the drive lacks is a 404: draw what there is.
      maplibreLogo: false,
    });
    map.touchZoomRotate.disableRotation();
    map.addControl(new maplibregl.NavigationControl({ showCompass: false }), 'bottom-right');
    map.addControl(new maplibregl.ScaleControl({ unit: 'metric' }), 'bottom-left');
    window.libraryMap = map;  // for the page's tests and for curious users
    map.on('error', e => { if (e && e.error && !/404|Not Found/i.test(String(e.error.message || e.error.status))) console.warn(e.error); });

    await new Promise(resolve => map.once('load', resolve));
    towns(map);
    pins(map);
    mesh(map);
    search(map, wide);
    whereAmI(map);
  }

  function empty(text) {
    $('#map').hidden = true;
    $('#empty').hidden = false;
    $('#empty').innerHTML = '<p>' + esc(text) + '</p><p><a href="/">Back to the library</a></p>';
    for (const b of ['#locate', '#pins', '#find']) $(b).hidden = true;
  }

  /* --- Town names: placed by hand, so no font files are needed -------- */
  function towns(map) {
    const shown = new Map();  // name -> marker
    function place() {
      const layers = ['local-places', 'wide-places'].filter(l => map.getLayer(l));
      const found = map.queryRenderedFeatures({ layers });
      const seen = new Set();
      const candidates = [];
      for (const f of found) {
        const name = f.properties && f.properties.name;
        if (!name || seen.has(name)) continue;
        seen.add(name);
        candidates.push({ name, rank: Number(f.properties.min_zoom) || 99, at: f.geometry.coordinates });
      }
      candidates.sort((a, b) => a.rank - b.rank || (a.name < b.name ? -1 : 1));
      // Pins, people and waypoints keep their place; names go around them.
      const frame = map.getContainer().getBoundingClientRect();
      const boxes = [...map.getContainer().querySelectorAll('.pin, .node, .me')].map(el => {
        const r = el.getBoundingClientRect();
        return [r.left - frame.left, r.top - frame.top, r.right - frame.left, r.bottom - frame.top];
      });
      const keep = new Set();
      for (const c of candidates.slice(0, 400)) {
        const p = map.project(c.at);
        const w = 7.5 * c.name.length + 8, h = 18;
        const b = [p.x - w / 2, p.y - h - 4, p.x + w / 2, p.y - 4];
        if (boxes.some(o => b[0] < o[2] && b[2] > o[0] && b[1] < o[3] && b[3] > o[1])) continue;
        boxes.push(b);
        keep.add(c.name);
        if (!shown.has(c.name)) {
          const el = document.createElement('div');
          el.className = 'town';
          el.textContent = c.name;
          shown.set(c.name, new maplibregl.Marker({ element: el, anchor: 'bottom', offset: [0, -5] }).setLngLat(c.at).addTo(map));
        } else {
          shown.get(c.name).setLngLat(c.at);
        }
        if (keep.size >= 120) break;
      }
      for (const [name, m] of shown) if (!keep.has(name)) { m.remove(); shown.delete(name); }
    }
    map.on('moveend', place);
    map.on('idle', place);
    place();
  }

  /* --- Shared pins ----------------------------------------------------- */
  function pins(map) {
    const markers = new Map();  // id -> marker
    let list = [];
    let picking = null;  // what a tap on the map does next: function(lngLat)
    let popup = null;

    const post = body => getJSON('/api/pins', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    const closePopup = () => { if (popup) { popup.remove(); popup = null; } };

    function draw(pins) {
      list = Array.isArray(pins) ? pins : [];
      const ids = new Set(list.map(p => p.id));
      for (const [id, m] of markers) if (!ids.has(id)) { m.remove(); markers.delete(id); }
      for (const p of list) {
        let m = markers.get(p.id);
        if (!m) {
          const el = document.createElement('div');
          el.className = 'pin';
          el.innerHTML = '<i></i><b></b>';
          el.addEventListener('click', ev => { ev.stopPropagation(); open(p.id); });
          m = new maplibregl.Marker({ element: el, anchor: 'bottom' }).setLngLat([p.lng, p.lat]).addTo(map);
          markers.set(p.id, m);
        }
        m.getElement().querySelector('b').textContent = p.name;
        m.getElement().title = p.name + (p.note ? ' — ' + p.note : '');
        m.setLngLat([p.lng, p.lat]);
      }
      $('#pin-list').innerHTML = list.length ? list.map(p =>
        '<li data-id="' + esc(p.id) + '"><b>' + esc(p.name) + '</b>' + (p.note ? '<br><span class="hint">' + esc(p.note) + '</span>' : '') +
        '<br><button data-do="show">Show</button> <button data-do="rename">Rename</button> <button data-do="move">Move</button> ' +
        '<button data-do="remove" class="danger">Remove</button></li>').join('') : '<li class="hint">No shared pins yet.</li>';
    }

    async function refresh() {
      try { draw((await getJSON('/api/pins')).pins); } catch (e) { /* tried again shortly */ }
    }

    // One pin's changes go through the library's "add" and "remove": the
    // changed pin is added first, so a failure never loses the old one.
    async function replace(old, changes) {
      const pin = Object.assign({ name: old.name, note: old.note || '', lat: old.lat, lng: old.lng }, changes);
      let r = await post({ do: 'add', pin });
      r = await post({ do: 'remove', id: old.id });
      draw(r.pins);
    }

    function form(lngLat, pin, done) {
      closePopup();
      const el = document.createElement('form');
      el.className = 'pop';
      el.innerHTML = '<h3>' + (pin ? 'Rename the pin' : 'New pin') + '</h3>' +
        '<label>Name <input name="name" maxlength="60" required></label>' +
        '<label>Note <input name="note" maxlength="300"></label>' +
        '<div class="row"><button class="primary" type="submit">' + (pin ? 'Save' : 'Add pin') + '</button><button type="button" data-do="cancel">Cancel</button></div>';
      el.name.value = pin ? pin.name : '';
      el.note.value = pin ? pin.note || '' : '';
      el.addEventListener('submit', async ev => {
        ev.preventDefault();
        const btn = el.querySelector('button[type=submit]');
        btn.disabled = true;
        try {
          await done(el.name.value, el.note.value);
          closePopup();
        } catch (e) { say(e.message, true); btn.disabled = false; }
      });
      el.querySelector('[data-do=cancel]').addEventListener('click', closePopup);
      popup = new maplibregl.Popup({ closeOnClick: false, maxWidth: '18em', offset: 28 }).setLngLat(lngLat).setDOMContent(el).addTo(map);
      setTimeout(() => el.name.focus(), 0);
    }

    function open(id) {
      const p = list.find(x => x.id === id);
      if (!p) return;
      closePopup();
      const el = document.createElement('div');
      el.className = 'pop';
      el.innerHTML = '<h3></h3>' + (p.note ? '<p></p>' : '') + '<p class="hint">Added ' + esc(new Date(p.t).toLocaleString()) + '</p>' +
        '<div class="row"><button data-do="rename">Rename</button><button data-do="move">Move</button><button data-do="remove" class="danger">Remove</button></div>';
      el.querySelector('h3').textContent = p.name;
      if (p.note) el.querySelector('p').textContent = p.note;
      el.addEventListener('click', ev => { const b = ev.target.closest('button'); if (b) act(b.dataset.do, p, b); });
      popup = new maplibregl.Popup({ maxWidth: '18em', offset: 28 }).setLngLat([p.lng, p.lat]).setDOMContent(el).addTo(map);
    }

    async function act(what, p, button) {
      if (what === 'show') { map.flyTo({ center: [p.lng, p.lat], zoom: Math.max(map.getZoom(), 13) }); open(p.id); return; }
      if (what === 'rename') { form([p.lng, p.lat], p, (name, note) => replace(p, { name, note })); return; }
      if (what === 'move') {
        closePopup();
        pick('Tap the map where "' + p.name + '" goes.', async at => {
          try { await replace(p, { lat: at.lat, lng: at.lng }); say('Moved "' + p.name + '".'); } catch (e) { say(e.message, true); }
        });
        return;
      }
      if (what === 'remove') {
        // A shared pin is gone for everyone: the first tap asks.
        if (button.dataset.sure !== '1') { button.dataset.sure = '1'; button.textContent = 'Remove for everyone?'; return; }
        try { draw((await post({ do: 'remove', id: p.id })).pins); closePopup(); say('Removed "' + p.name + '".'); } catch (e) { say(e.message, true); }
      }
    }

    function pick(text, then) {
      picking = then;
      $('#add').setAttribute('aria-pressed', 'true');
      map.getCanvas().style.cursor = 'crosshair';
      say(text);
    }
    function stopPicking() {
      picking = null;
      $('#add').setAttribute('aria-pressed', 'false');
      map.getCanvas().style.cursor = '';
    }

    map.on('click', e => {
      if (!picking) return;
      const then = picking;
      stopPicking();
      $('#note').hidden = true;
      then(e.lngLat);
    });
    // A right click (or a long press where the browser gives one) adds a pin at once.
    map.on('contextmenu', e => addAt(e.lngLat));
    function addAt(at) {
      form(at, null, async (name, note) => {
        draw((await post({ do: 'add', pin: { name, note, lat: at.lat, lng: at.lng } })).pins);
        say('Pin added. Everyone using the library sees it.');
      });
    }
    $('#add').addEventListener('click', () => {
      if (picking) { stopPicking(); $('#note').hidden = true; return; }
      if (matchMedia('(max-width: 640px)').matches) togglePanel(false);
      pick('Tap the map where the new pin goes.', addAt);
    });
    $('#pin-list').addEventListener('click', ev => {
      const b = ev.target.closest('button');
      const li = b && b.closest('li');
      const p = li && list.find(x => x.id === li.dataset.id);
      if (!p) return;
      if (b.dataset.do !== 'remove' && matchMedia('(max-width: 640px)').matches) togglePanel(false);
      act(b.dataset.do, p, b);
    });
    function togglePanel(open) {
      $('#panel').hidden = !open;
      $('#pins').setAttribute('aria-expanded', String(open));
    }
    $('#pins').addEventListener('click', () => togglePanel($('#panel').hidden));
    document.addEventListener('keydown', e => { if (e.key === 'Escape') { stopPicking(); closePopup(); } });

    refresh();
    setInterval(() => { if (!document.hidden && !popup) refresh(); }, 8000);
    document.addEventListener('visibilitychange', () => { if (!document.hidden) refresh(); });
  }

  /* --- What the mesh radio heard --------------------------------------- */
  function mesh(map) {
    const markers = new Map();  // "n<num>" or "w<id>" -> marker
    map.addSource('mesh', { type: 'geojson', data: { type: 'FeatureCollection', features: [] } });
    map.addLayer({ id: 'mesh-vague', type: 'fill', source: 'mesh', filter: ['==', ['get', 'kind'], 'vague'],
      paint: { 'fill-color': '#7b3fc4', 'fill-opacity': 0.12 } });
    map.addLayer({ id: 'mesh-tracks', type: 'line', source: 'mesh', filter: ['==', ['get', 'kind'], 'track'],
      paint: { 'line-color': '#7b3fc4', 'line-width': 2, 'line-dasharray': [2, 1.5] } });

    function draw(fc) {
      map.getSource('mesh').setData(fc);
      const keep = new Set();
      for (const f of fc.features || []) {
        const p = f.properties || {};
        if (f.geometry.type !== 'Point' || (p.kind !== 'person' && p.kind !== 'waypoint')) continue;
        const key = (p.kind === 'person' ? 'n' : 'w') + (p.kind === 'person' ? p.num : p.id);
        keep.add(key);
        let m = markers.get(key);
        if (!m) {
          const el = document.createElement('div');
          el.innerHTML = '<i></i><b></b><small></small>';
          m = new maplibregl.Marker({ element: el, anchor: 'top', offset: [0, -8] }).setLngLat(f.geometry.coordinates).addTo(map);
          markers.set(key, m);
        }
        const el = m.getElement();
        el.className = 'node' + (p.kind === 'waypoint' ? ' waypoint' : '') + (p.age > 3 * 3600 ? ' old' : '');
        el.querySelector('b').textContent = p.name + (p.me ? ' (this radio)' : '');
        el.querySelector('small').textContent = p.kind === 'waypoint' ? 'waypoint' : ago(p.age);
        el.title = p.kind === 'waypoint' ? 'Mesh waypoint' + (p.by ? ' by ' + p.by : '') + (p.note ? ': ' + p.note : '')
          : p.name + ': position from the mesh, ' + ago(p.age) + (p.vague ? ' (rough, within the circle)' : '');
        m.setLngLat(f.geometry.coordinates);
      }
      for (const [key, m] of markers) if (!keep.has(key)) { m.remove(); markers.delete(key); }
    }
    async function refresh() {
      try { draw(await getJSON('/api/mesh/map')); } catch (e) { /* no radio part in this library, or not answering */ }
    }
    refresh();
    setInterval(() => { if (!document.hidden) refresh(); }, 10000);
  }

  /* --- Town search ----------------------------------------------------- */
  function search(map, wide) {
    const fold = s => String(s).normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
    let places = [];
    (async () => {
      const files = [];
      if (wide && typeof wide.places === 'string' && /^[\w.-]+$/.test(wide.places)) files.push('data/' + wide.places);
      files.push('data/places.json');
      const seen = new Set();
      for (const f of files) {
        try {
          for (const row of await getJSON(f)) {
            if (!Array.isArray(row) || typeof row[0] !== 'string' || !isFinite(row[2]) || !isFinite(row[3])) continue;
            const key = row[0] + '|' + Math.round(row[2] * 25) + '|' + Math.round(row[3] * 25);
            if (seen.has(key)) continue;
            seen.add(key);
            places.push({ name: row[0], key: fold(row[0]), lng: row[2], lat: row[3] });
          }
        } catch (e) { /* that list is not on the drive */ }
      }
    })();
    const q = $('#q'), hits = $('#hits');
    let found = [];
    function show() {
      const t = fold(q.value.trim());
      if (!t) { hits.hidden = true; return; }
      const starts = [], inside = [];
      for (const p of places) {
        const at = p.key.indexOf(t);
        if (at === 0) starts.push(p); else if (at > 0) inside.push(p);
        if (starts.length >= 8) break;
      }
      found = starts.concat(inside).slice(0, 8);
      hits.innerHTML = found.length ? found.map((p, i) => '<li><button type="button" data-i="' + i + '">' + esc(p.name) + '</button></li>').join('')
        : '<li class="none">' + (places.length ? 'No town of that name on this map.' : 'This map has no list of towns.') + '</li>';
      hits.hidden = false;
    }
    function go(p) {
      hits.hidden = true;
      q.value = p.name;
      q.blur();
      map.flyTo({ center: [p.lng, p.lat], zoom: Math.min(13, map.getMaxZoom()) });
    }
    q.addEventListener('input', show);
    q.addEventListener('focus', show);
    $('#find').addEventListener('submit', e => { e.preventDefault(); show(); if (found.length) go(found[0]); });
    hits.addEventListener('click', e => { const b = e.target.closest('button'); if (b) go(found[Number(b.dataset.i)]); });
    document.addEventListener('click', e => { if (!e.target.closest('#find')) hits.hidden = true; });
    q.addEventListener('keydown', e => { if (e.key === 'Escape') { hits.hidden = true; q.blur(); } });
  }

  /* --- Where am I -------------------------------------------------------- */
  function whereAmI(map) {
    let me = null;
    function locate() {
      if (!window.isSecureContext) return switchToSecure();
      if (!navigator.geolocation) return say('This browser cannot tell the position.', true);
      say('Finding where you are…');
      navigator.geolocation.getCurrentPosition(pos => {
        const at = [pos.coords.longitude, pos.coords.latitude];
        if (!me) {
          const el = document.createElement('div');
          el.className = 'me';
          el.title = 'You are here';
          el.innerHTML = '<i></i>';
          me = new maplibregl.Marker({ element: el }).setLngLat(at).addTo(map);
        }
        me.setLngLat(at);
        map.flyTo({ center: at, zoom: Math.max(map.getZoom(), 14) });
        const metres = Math.round(pos.coords.accuracy || 0);
        say('You are here' + (metres ? ' (within about ' + metres + ' m).' : '.'));
      }, err => {
        say(err.code === 1 ? 'The browser was not allowed to tell the position. Allow location for this page in its settings and try again.'
          : err.code === 3 ? 'Finding the position took too long. Try again outdoors or near a window.'
            : 'This device could not find its position (no location signal).', true);
      }, { enableHighAccuracy: true, timeout: 20000, maximumAge: 30000 });
    }
    // Browsers tell the position only to secure pages. A phone using a
    // shared library asks the library for its secure address and goes on
    // there, where the position is asked for straight away.
    async function switchToSecure() {
      say('Switching to the library\'s secure address…');
      try {
        const r = await getJSON('/api/secure?now=' + Date.now());
        if (!r.ok) return say(r.why || 'The library has no secure address.', true);
        const port = Number(r.port);
        if (!(port > 0 && port < 65536)) return say('The library gave no secure address.', true);
        const there = 'https://' + location.hostname + ':' + port + location.pathname + '#locate';
        say('Opening the secure address. If the browser warns about the certificate, that is expected: the library made it itself. Choose to go on.');
        setTimeout(() => { location.href = there; }, 600);
      } catch (e) { say(e.message, true); }
    }
    $('#locate').addEventListener('click', locate);
    if (location.hash === '#locate') {
      history.replaceState(null, '', location.pathname + location.search);
      locate();
    }
  }

  start().catch(e => say('The map could not start: ' + e.message, true));
})();
