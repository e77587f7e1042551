# Shared by the benchmarks that measure against nginx. Sourced, not run.

# Makes the scratch folder $work. On exit it is removed, and fernhold
# ($fh_pid, once set) and the nginx servers started in it (in $work or a
# folder of it) are stopped.
bench_scratch() {
  work="$(mktemp -d)"
  # mktemp makes the folder for its owner alone; nginx started as root
  # serves as "nobody", which would get 403 for every file in it.
  chmod 755 "$work"
  trap bench_cleanup EXIT
}
bench_cleanup() {
  [ -n "${fh_pid:-}" ] && kill "$fh_pid" 2>/dev/null || true
  local pid
  for pid in "$work"/nginx.pid "$work"/*/nginx.pid; do
    [ -f "$pid" ] && kill "$(cat "$pid")" 2>/dev/null || true
  done
  rm -rf "$work"
}

# Starts nginx on 127.0.0.1:PORT with a config of its own under WORK/nginx
# (pid file WORK/nginx.pid), serving the given location blocks; extra http
# directives may follow as a fourth argument.
#   bench_start_nginx WORK PORT 'location /x/ { alias /y/; }' ['open_file_cache max=1000;']
# NGINX_CONNECTIONS sets the connections a worker takes (default 1024);
# NGINX_NOFILE its open-file limit (default twice that, and 64), which must
# also cover the files an open_file_cache holds open.
bench_start_nginx() {
  local work="$1" port="$2" locations="$3" extra="${4:-}"
  mkdir -p "$work/nginx"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
worker_rlimit_nofile ${NGINX_NOFILE:-$((2 * ${NGINX_CONNECTIONS:-1024} + 64))};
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

# "requests/s p99-ms" of one wrk run: bench_measure URL CONNECTIONS [wrk options...]
# (DURATION seconds, 2 threads). A run with replies that were not 2xx or 3xx
# gives "nan nan" and says so on standard error: such a rate is no figure.
bench_measure() {
  local url="$1" conns="$2"
  shift 2
  wrk -t2 -c"$conns" -d"${DURATION}s" --latency "$@" "$url" | awk '
    /Non-2xx or 3xx responses/ {bad = $NF}
    /Requests\/sec/ {rps = $2}
    /^ +99%/ {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else if (v ~ /s$/) {sub(/s/, "", v); v *= 1000}; p99 = v}
    END {
      if (bad) {print "wrk: " bad " replies from " url " were errors" > "/dev/stderr"; print "nan nan"}
      else print rps, p99
    }' url="$url"
}

# The median of the numbers on standard input, one a line.
bench_median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# The ratio a/b to two places.
bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
