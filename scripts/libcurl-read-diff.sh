#!/usr/bin/env bash
# Prints, for unpacked libcurl source trees given oldest first, the version
# each one's curlver.h names, then how the functions that the transport's
# count of dropped head bytes rests on (CurlQuirks::drops_counted) differ
# from one tree to the next: a unified diff of each function's text, or
# "same" when it did not change.
#
#   scripts/libcurl-read-diff.sh DIR DIR...
#
# DIR is a folder holding libcurl's include/ and lib/ (an unpacked release
# archive of libcurl, a checkout of one of its git tags, or the curl/ folder of the Rust
# package curl-sys, which carries a libcurl tag). The functions, looked up
# by their first definition line (the text up to the next "}" in column 0;
# for recv_CONNECT_resp the one built without Hyper):
#   lib/cf-socket.c   cf_socket_recv, nw_in_read (8.1.0 on)
#   lib/sendf.c       Curl_read, Curl_client_write, chop_write
#   lib/cfilters.c    Curl_conn_recv
#   lib/transfer.c    readwrite_data
#   lib/http.c        Curl_http_readwrite_headers
#   lib/cf-h1-proxy.c recv_CONNECT_resp (lib/http_proxy.c before 8.1.0)
#   lib/socks.c       socks_state_recv
#   lib/curl_trc.c    Curl_debug (lib/curl_log.c before 8.3.0)
# and, for each tree, every line of lib/cf-socket.c that sets buffer_recv or
# names USE_RECV_BEFORE_SEND_WORKAROUND (the only switch that sets it TRUE,
# in 8.1.0), and the lines of lib/curl_setup.h that define that switch.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 DIR DIR..." >&2; exit 2; }

# The text of the function of FILE whose definition line matches REGEX.
fn() { awk -v re="$2" 'f == 0 && $0 ~ re { f = 1 } f { print } f && /^}/ { exit }' "$1"; }
# The file of TREE a function lives in, for those that moved.
where() {
  case "$2" in
    recv_CONNECT_resp)
      if [ -f "$1/lib/cf-h1-proxy.c" ]; then echo "$1/lib/cf-h1-proxy.c"; else echo "$1/lib/http_proxy.c"; fi ;;
    Curl_debug)
      if [ -f "$1/lib/curl_trc.c" ]; then echo "$1/lib/curl_trc.c"; else echo "$1/lib/curl_log.c"; fi ;;
    *) echo "$1/lib/$3" ;;
  esac
}

FUNCS=(
  "cf-socket.c|cf_socket_recv|^static ssize_t cf_socket_recv\\("
  "cf-socket.c|nw_in_read|^static ssize_t nw_in_read\\("
  "sendf.c|Curl_read|^CURLcode Curl_read\\("
  "sendf.c|Curl_client_write|^CURLcode Curl_client_write\\("
  "sendf.c|chop_write|^static CURLcode chop_write\\("
  "cfilters.c|Curl_conn_recv|^ssize_t Curl_conn_recv\\("
  "transfer.c|readwrite_data|^static CURLcode readwrite_data\\("
  "http.c|Curl_http_readwrite_headers|^CURLcode Curl_http_readwrite_headers\\("
  "-|recv_CONNECT_resp|^static CURLcode recv_CONNECT_resp\\("
  "socks.c|socks_state_recv|^static CURLproxycode socks_state_recv\\("
  "-|Curl_debug|^void Curl_debug\\("
)

for d in "$@"; do
  printf '%s: %s\n' "$d" "$(grep '^#define LIBCURL_VERSION ' "$d/include/curl/curlver.h")"
  grep -n 'buffer_recv = \|USE_RECV_BEFORE_SEND_WORKAROUND' "$d/lib/cf-socket.c" | sed "s|^|  cf-socket.c:|" ||
    echo "  cf-socket.c: no buffer_recv"
  grep -n 'define *USE_RECV_BEFORE_SEND_WORKAROUND' "$d/lib/curl_setup.h" | sed "s|^|  curl_setup.h:|" || true
done

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
prev=""
for d in "$@"; do
  if [ -n "$prev" ]; then
    echo "=== $prev -> $d"
    for entry in "${FUNCS[@]}"; do
      IFS='|' read -r file name re <<<"$entry"
      fn "$(where "$prev" "$name" "$file")" "$re" >"$tmp/a"
      fn "$(where "$d" "$name" "$file")" "$re" >"$tmp/b"
      if [ ! -s "$tmp/a" ] && [ ! -s "$tmp/b" ]; then echo "--- $name: in neither"; continue; fi
      if cmp -s "$tmp/a" "$tmp/b"; then echo "--- $name: same"; continue; fi
      if [ ! -s "$tmp/a" ]; then echo "--- $name: new"; else echo "--- $name: differs"; fi
      diff -u --label "$prev" --label "$d" "$tmp/a" "$tmp/b" || true
    done
  fi
  prev="$d"
done
