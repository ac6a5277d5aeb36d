#!/usr/bin/env bash
# A minimal Debian root (debootstrap --variant=minbase) to build and test in,
# entered with chroot: a fresh Debian machine of another release on this one.
#
#   scripts/debian-root.sh create SUITE DIR   make DIR anew (e.g. trixie)
#   scripts/debian-root.sh clone DIR          put this repository's checked-out
#                                             commit in DIR, as a fresh clone
#   scripts/debian-root.sh run DIR [CMD...]   run CMD in DIR as root, in that
#                                             clone when there is one (default:
#                                             an interactive shell)
#
# `create` removes whatever DIR held (unmounting what a killed run left
# mounted there first), runs debootstrap from the Debian mirror this machine
# uses (DEBIAN_MIRROR= names another), and copies this machine's resolver
# settings (resolv.conf, hosts), apt sources of the suite (main, updates,
# security), apt credentials and proxy settings, pip settings and local CA
# certificates into it. Services that a package would start are not started
# in the root (policy-rc.d).
#
# `clone` replaces the clone in DIR (its folder `velmora-sdk` at the root's
# top) with one of the commit this checkout has.
#
# `run` mounts /proc, /sys, /dev, /dev/pts and /dev/shm in DIR (refusing a
# DIR that has mounts already: one run at a time), runs CMD with
# chroot in a clean environment (HOME=/root, the standard PATH, and this
# machine's proxy, CA and pip variables, but none naming a path that the root
# lacks), then ends what CMD left running in
# DIR and unmounts, also when interrupted. Its exit status is CMD's.
#
# Needs root, and installs debootstrap with apt-get where it is missing.
set -euo pipefail

# The clone's folder, at the top of a root.
CHECKOUT=velmora-sdk

usage() { echo "usage: $0 create SUITE DIR | clone DIR | run DIR [CMD...]" >&2; exit 2; }

# The mount points under $1 (deepest first).
mounts_under() {
  local root
  root="$(realpath -m "$1")"
  awk -v r="$root" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/mounts | sort -r
}

unmount_all() {
  local m
  for m in $(mounts_under "$1"); do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
}

# Ends the processes whose root directory is $1 (what a run left behind).
end_processes_in() {
  local root p
  root="$(realpath -m "$1")"
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ]; then kill -KILL "${p#/proc/}" 2>/dev/null || true; fi
  done
}

# The first URI of this machine's apt sources whose path ends in $1
# (/debian or /debian-security).
host_uri() {
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep -oE '(https?|file)://[^ ]+' | sed 's,/*$,,' | grep -m1 -E "$1\$" || true
}

create() {
  local suite="$1" dir="$2" mirror security f
  [ "$(id -u)" -eq 0 ] || { echo "$0: needs root" >&2; exit 1; }
  if [ -e "$dir" ]; then
    echo "-- removing the previous $dir"
    end_processes_in "$dir"
    unmount_all "$dir"
    if [ -n "$(mounts_under "$dir")" ]; then echo "$0: $dir still has mounts" >&2; exit 1; fi
    rm -rf --one-file-system "$dir"
  fi
  if ! command -v debootstrap >/dev/null; then
    echo "-- installing debootstrap"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  fi
  mirror="${DEBIAN_MIRROR:-$(host_uri /debian)}"
  mirror="${mirror:-http://deb.debian.org/debian}"
  security="$(host_uri /debian-security)"
  security="${security:-${mirror}-security}"
  echo "-- debootstrap --variant=minbase $suite $dir $mirror"
  mkdir -p "$dir"
  if ! debootstrap --variant=minbase "$suite" "$dir" "$mirror" >"$dir.debootstrap.log" 2>&1; then
    tail -n 20 "$dir.debootstrap.log" >&2
    exit 1
  fi
  rm -f "$dir.debootstrap.log"

  rm -f "$dir/etc/apt/sources.list"
  cat >"$dir/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  # The resolver: a minimal root has no /etc/hosts (not even localhost).
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  cp -L /etc/hosts "$dir/etc/hosts" 2>/dev/null || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$dir/etc/hosts"
  if [ -f /etc/apt/auth.conf ]; then cp /etc/apt/auth.conf "$dir/etc/apt/"; fi
  for f in /etc/apt/auth.conf.d/* /etc/apt/apt.conf.d/*; do
    [ -f "$f" ] || continue
    case "$f" in
      */auth.conf.d/*) cp "$f" "$dir/etc/apt/auth.conf.d/" ;;
      *) if grep -qi 'proxy' "$f"; then cp "$f" "$dir/etc/apt/apt.conf.d/"; fi ;;
    esac
  done
  for f in /etc/pip.conf /etc/xdg/pip/pip.conf /root/.config/pip/pip.conf /root/.pip/pip.conf; do
    if [ -f "$f" ]; then mkdir -p "$dir$(dirname "$f")"; cp "$f" "$dir$f"; fi
  done
  # Local CAs (kept by update-ca-certificates when ca-certificates installs),
  # and the bundle as this machine has it until then.
  if [ -d /usr/local/share/ca-certificates ]; then
    mkdir -p "$dir/usr/local/share/ca-certificates"
    cp -r /usr/local/share/ca-certificates/. "$dir/usr/local/share/ca-certificates/"
  fi
  if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
    mkdir -p "$dir/etc/ssl/certs"
    cp -L /etc/ssl/certs/ca-certificates.crt "$dir/etc/ssl/certs/"
  fi
  printf '#!/bin/sh\n# No services start inside this root.\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
  chmod 755 "$dir/usr/sbin/policy-rc.d"
  echo "-- $dir: Debian $(cat "$dir/etc/debian_version")"
}

clone() {
  local dir="$1" here
  [ -x "$dir/bin/sh" ] || { echo "$0: $dir is no Debian root (scripts/debian-root.sh create)" >&2; exit 1; }
  here="$(git -C "$(dirname "$0")" rev-parse --show-toplevel)"
  rm -rf --one-file-system "${dir:?}/$CHECKOUT"
  git clone -q --no-checkout "$here" "$dir/$CHECKOUT"
  git -C "$dir/$CHECKOUT" checkout -q --detach "$(git -C "$here" rev-parse HEAD)"
  echo "-- $dir: $CHECKOUT at $(git -C "$dir/$CHECKOUT" rev-parse --short HEAD)"
}

run() {
  local v
  ROOT="$1"
  shift
  [ "$(id -u)" -eq 0 ] || { echo "$0: needs root" >&2; exit 1; }
  [ -x "$ROOT/bin/sh" ] || { echo "$0: $ROOT is no Debian root (scripts/debian-root.sh create)" >&2; exit 1; }
  ROOT="$(realpath "$ROOT")"
  if [ -n "$(mounts_under "$ROOT")" ]; then
    echo "$0: $ROOT has mounts already (another run in it, or a killed one: umount them)" >&2
    mounts_under "$ROOT" >&2
    exit 1
  fi
  trap 'end_processes_in "$ROOT"; unmount_all "$ROOT"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  mount -t proc proc "$ROOT/proc"
  mount -t sysfs sysfs "$ROOT/sys"
  mount --bind /dev "$ROOT/dev"
  mount --bind /dev/pts "$ROOT/dev/pts"
  mount --bind /dev/shm "$ROOT/dev/shm"
  local env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
             LANG=C.UTF-8 TERM="${TERM:-dumb}")
  for v in $(compgen -e); do
    case "$v" in
      *_proxy|*_PROXY|PIP_*|SSL_CERT_*|REQUESTS_CA_BUNDLE|CURL_CA_BUNDLE|GIT_SSL_CAINFO|CI)
        # Not a path that the root lacks.
        case "${!v}" in /*) [ -e "$ROOT${!v}" ] || continue ;; esac
        env+=("$v=${!v}") ;;
    esac
  done
  [ $# -gt 0 ] || set -- bash -l
  # In the clone when there is one.
  env -i "${env[@]}" chroot "$ROOT" /bin/sh -c 'if [ -d "/$0" ]; then cd "/$0"; fi; exec "$@"' "$CHECKOUT" "$@"
}

main() {
  case "${1:-}" in
    create) [ $# -eq 3 ] || usage; create "$2" "$3" ;;
    clone) [ $# -eq 2 ] || usage; clone "$2" ;;
    # The exit trap unmounts after CMD's status is taken as the script's.
    run) [ $# -ge 2 ] || usage; shift; run "$@" ;;
    *) usage ;;
  esac
}

# Read whole before it runs: a checkout that changes this file during a long
# run does not change what the run does.
main "$@"; exit
