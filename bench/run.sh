#!/usr/bin/env bash
# One command for the benchmarks: starts nginx on 127.0.0.1 serving a fixed
# endpoint body for /v0/endpoints/*, runs bench_admin.py against it (SDK,
# aiohttp, httpx and wrk in one run), stops nginx, then runs the large-result
# benchmarks (bench_rpc_large.py, bench_sql.py: their own loopback server).
#
#   bench/run.sh [bench_admin.py options...]
#   BENCH_LARGE=0 bench/run.sh ...    the Admin benchmark alone
#
# Environment: PYTHON (default: the project's .venv), NGINX_WORKERS (2).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
python="${PYTHON:-$root/.venv/bin/python}"
workers="${NGINX_WORKERS:-2}"

# 10,000 calls in flight need as many sockets on each side.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

dir="$(mktemp -d /tmp/velmora-bench.XXXXXX)"
chmod 755 "$dir"
mkdir -p "$dir/www/v0/endpoints"
cp "$here/endpoint.json" "$dir/www/endpoint.json"
chmod 644 "$dir/www/endpoint.json"

port="$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"

cat >"$dir/nginx.conf" <<EOF
worker_processes $workers;
worker_rlimit_nofile 70000;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
daemon on;
events {
  worker_connections 30000;
  multi_accept on;
}
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_timeout 120s;
  keepalive_requests 100000000;
  open_file_cache max=16 inactive=600s;
  open_file_cache_valid 600s;
  sendfile on;
  tcp_nodelay on;
  etag off;
  server {
    listen 127.0.0.1:$port backlog=65535;
    root $dir/www;
    location ~ ^/v0/endpoints/[^/]+\$ {
      default_type application/json;
      try_files /endpoint.json =404;
    }
  }
}
EOF

cleanup() {
  if [[ -f "$dir/nginx.pid" ]]; then
    kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true
    sleep 0.3
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log"
for _ in $(seq 50); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/v0/endpoints/warm" && break
  sleep 0.1
done

PYTHONPATH="${PYTHONPATH:+$PYTHONPATH:}$root" "$python" "$here/bench_admin.py" \
  --base "http://127.0.0.1:$port/v0" --nginx-workers "$workers" "$@"

if [[ "${BENCH_LARGE:-1}" != 0 ]]; then
  cleanup
  trap - EXIT
  echo
  echo "== Large JSON-RPC result (eth_getLogs, 5,000 logs)"
  PYTHONPATH="${PYTHONPATH:+$PYTHONPATH:}$root" "$python" "$here/bench_rpc_large.py"
  echo
  echo "== SQL rows"
  PYTHONPATH="${PYTHONPATH:+$PYTHONPATH:}$root" "$python" "$here/bench_sql.py"
fi
