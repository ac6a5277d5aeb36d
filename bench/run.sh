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
#
# The machine (nproc, the CPU model from /proc/cpuinfo) is printed first, and
# every target line ends with "[load a b c]": /proc/loadavg (1, 5, 15 min)
# when the figure that target judges was measured.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
python="${PYTHON:-$root/.venv/bin/python}"
workers="${NGINX_WORKERS:-2}"

load_now() {
  local one five fifteen _
  read -r one five fifteen _ </proc/loadavg
  printf '%s %s %s' "$one" "$five" "$fifteen"
}

cpu_model() {
  local model
  model="$(grep -m1 '^model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2-)"
  printf '%s' "${model# }"
}

# Copies a benchmark's output line by line as it is printed (the scripts run
# unbuffered) and adds the load to each target line. A target of the Admin
# benchmark is printed at the end, so it gets the load noted when the figure
# it judges was printed: the SDK's row of its in-flight level (printed once
# all rounds of that level are done), the SDK's memory row, or the EIP-712
# line. The large-result benchmarks print each target as soon as it is
# measured.
stamp() {
  local line level="" key=""
  declare -A noted=()
  while IFS= read -r line; do
    case "$line" in
      [0-9]*" in flight:") level="${line%% in flight:}" ;;
      "Ratios "* | "Memory with "*) level="" ;;
      "  sdk "*)
        if [[ -n "$level" ]]; then
          noted["$level"]="$(load_now)"
        elif [[ "$line" == *" MiB "* ]]; then
          noted[mem]="$(load_now)"
        fi
        ;;
      "EIP-712 authorisation"*) noted[sign]="$(load_now)" ;;
    esac
    case "$line" in
      "  "*" at 64 in flight "*) key=64 ;;
      "  "*" at 1 in flight "*) key=1 ;;
      "  peak RSS growth "*) key=mem ;;
      "  EIP-712 authorisation <= "*) key=sign ;;
      *"(target "*) key=now ;;
      *) key="" ;;
    esac
    if [[ "$key" == now ]]; then
      line+="  [load $(load_now)]"
    elif [[ -n "$key" ]]; then
      line+="  [load ${noted[$key]:-not noted}]"
    fi
    printf '%s\n' "$line"
  done
}

echo "machine: $(nproc) CPUs (nproc), $(cpu_model); Linux $(uname -r); load at start $(load_now)"
export PYTHONUNBUFFERED=1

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
  --base "http://127.0.0.1:$port/v0" --nginx-workers "$workers" "$@" | stamp

if [[ "${BENCH_LARGE:-1}" != 0 ]]; then
  cleanup
  trap - EXIT
  echo
  echo "== Large JSON-RPC result (eth_getLogs, 5,000 logs)"
  PYTHONPATH="${PYTHONPATH:+$PYTHONPATH:}$root" "$python" "$here/bench_rpc_large.py" | stamp
  echo
  echo "== SQL rows"
  PYTHONPATH="${PYTHONPATH:+$PYTHONPATH:}$root" "$python" "$here/bench_sql.py" | stamp
fi
echo
echo "load at end $(load_now)"
