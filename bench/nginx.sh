# Shared by the benchmarks that measure against nginx. Sourced, not run.

# Makes the scratch folder $work. On exit it is removed, and fernhold
# ($fh_pid, once set) and the nginx started in it are stopped.
bench_scratch() {
  work="$(mktemp -d)"
  trap bench_cleanup EXIT
}
bench_cleanup() {
  [ -n "${fh_pid:-}" ] && kill "$fh_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}

# Starts nginx on 127.0.0.1:PORT with a config of its own under WORK/nginx
# (pid file WORK/nginx.pid), serving the given location blocks; extra http
# directives may follow as a fourth argument.
#   bench_start_nginx WORK PORT 'location /x/ { alias /y/; }' ['open_file_cache max=1000;']
# NGINX_CONNECTIONS sets the connections a worker takes (default 1024).
bench_start_nginx() {
  local work="$1" port="$2" locations="$3" extra="${4:-}"
  mkdir -p "$work/nginx"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
worker_rlimit_nofile $((2 * ${NGINX_CONNECTIONS:-1024} + 64));
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections ${NGINX_CONNECTIONS:-1024}; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  $extra
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    $locations
  }
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
}

# A port on 127.0.0.1 that nothing listens on now.
bench_free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
