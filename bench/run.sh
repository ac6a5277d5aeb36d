#!/usr/bin/env bash
# One command for the benchmarks: starts nginx on 127.0.0.1 serving a fixed
# endpoint body for /v0/endpoints/* (and a fixed JSON-RPC reply for /rpc,
# bench_admin.py --rpc), runs bench_admin.py against it (SDK,
# aiohttp, httpx and wrk in one run) and, when built, easy_handle_bench
# (libcurl alone), stops nginx, then runs the large-result benchmarks
# (bench_rpc_large.py, bench_sql.py, bench_burst_gc.py: their own loopback
# server).
#
#   bench/run.sh [bench_admin.py options...]
#   BENCH_LARGE=0 bench/run.sh ...    the Admin benchmark alone
#   bench/run.sh --help               this usage; runs nothing
#
# Environment: PYTHON (default: the project's .venv), NGINX_WORKERS (2).
#
# The machine (nproc, the CPU model from /proc/cpuinfo) is printed first, and
# every target line ends with "[load a b c]": /proc/loadavg (1, 5, 15 min)
# when the figure that target judges was measured.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/run.sh [bench_admin.py options...]
       bench/run.sh --help

Runs every benchmark of bench/ on this machine, over 10 minutes:
  1. bench_admin.py: Admin show_endpoint with the SDK, aiohttp, httpx and wrk
     against nginx on 127.0.0.1, and bench/sign_bench when built;
  2. bench/easy_handle_bench, when built: a new libcurl easy handle per
     transfer against one reset handle, alone and with transfers to nginx;
  3. bench_rpc_large.py, bench_sql.py and bench_burst_gc.py (left out with
     BENCH_LARGE=0).
The two C++ benchmarks are looked for in bench/ of the build whose module
is imported (configure it with -DVELMORA_BUILD_BENCH=ON).

Options are passed to bench_admin.py; its own list:
  .venv/bin/python bench/bench_admin.py --help
A quick look (a minute or so; the large-result benchmarks left out):
  BENCH_LARGE=0 bench/run.sh --n 5000 --rounds 1 --mem-inflight 2000 --wrk-secs 2
A JSON-RPC POST instead of show_endpoint: --rpc; the SDK with an idle
limit per host: --idle N.

Environment: PYTHON (default .venv/bin/python), PYTHONPATH (the module to
measure, e.g. build/bench/pkg), NGINX_WORKERS (default 2), BENCH_LARGE=0.
EOF
}
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
  esac
done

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
# The module measured: a build directory's only when PYTHONPATH names its pkg/
# and the whole build ran (ninja -C <dir>, not only the _core target).
echo "module: $(PYTHONPATH="${PYTHONPATH:+$PYTHONPATH:}$root" "$python" -c 'import velmora_sdk._core as m; print(m.__file__)')"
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
    location = /rpc {
      default_type application/json;
      return 200 '{"jsonrpc":"2.0","id":1,"result":"0x121eb00"}';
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

# bench/ of the build whose module is imported, where bench_admin.py also
# finds bench/sign_bench.
bench_bin="$(PYTHONPATH="${PYTHONPATH:+$PYTHONPATH:}$root" "$python" -c 'import pathlib, velmora_sdk
print(pathlib.Path(velmora_sdk.__file__).resolve().parents[2] / "bench")' 2>/dev/null || true)"
if [[ -n "$bench_bin" && -x "$bench_bin/easy_handle_bench" ]]; then
  echo
  echo "== A fresh libcurl handle per transfer ($bench_bin/easy_handle_bench); load $(load_now)"
  "$bench_bin/easy_handle_bench" 200000 7 "http://127.0.0.1:$port/v0/endpoints/x" 5000
  mimalloc="$(ldconfig -p 2>/dev/null | grep -m1 -o '/[^ ]*libmimalloc\.so\.2$' || true)"
  if [[ -n "$mimalloc" ]]; then
    echo "-- the same with mimalloc as the allocator (LD_PRELOAD=$mimalloc), as the SDK gives it to libcurl"
    LD_PRELOAD="$mimalloc" "$bench_bin/easy_handle_bench" 200000 7 "http://127.0.0.1:$port/v0/endpoints/x" 5000
  fi
  echo "load after easy_handle_bench $(load_now)"
fi

if [[ "${BENCH_LARGE:-1}" != 0 ]]; then
  cleanup
  trap - EXIT
  echo
  echo "== Large JSON-RPC result (eth_getLogs, 5,000 logs)"
  PYTHONPATH="${PYTHONPATH:+$PYTHONPATH:}$root" "$python" "$here/bench_rpc_large.py" | stamp
  echo
  echo "== SQL rows"
  PYTHONPATH="${PYTHONPATH:+$PYTHONPATH:}$root" "$python" "$here/bench_sql.py" | stamp
  echo
  echo "== A burst of large results and Python's cyclic collector; load $(load_now)"
  PYTHONPATH="${PYTHONPATH:+$PYTHONPATH:}$root" "$python" "$here/bench_burst_gc.py"
fi
echo
echo "load at end $(load_now)"
