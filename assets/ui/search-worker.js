/* The library website's in-browser search runs in this worker. Served from
 * the drive, the app asks the library program instead, so this worker only
 * answers that it has no data of its own. */
'use strict';
self.onmessage = e => {
  const id = e.data && e.data.id;
  self.postMessage({ id, results: [], error: 'no offline search data in this edition' });
};
