#!/usr/bin/env bash
# Builds the older releases of bash kept in third_party/bash (5.0 and 5.1.16)
# into build/bash/VERSION/bash, so that the tests of scripts/setup.sh can run
# it under them (VELMORA_BASHES; CONTRIBUTING.md), and prints the path of
# each built bash, one a line, relative to the repository.
#
#   scripts/build-bash.sh [VERSION...]   the ones named, or both
#
# Each archive's sha256 is checked first, against the one this script holds
# (third_party/bash/README.md gives the same): a changed archive stops the
# script with one line. A finished build (its bash, moved into place only
# once it runs as that release) is not built again; the others are built at
# once, side by side (about 35 seconds for both), with configure's and
# make's output in build/bash/VERSION/build.log, shown where they fail.
# What a build needs that is missing (gcc, make, xz-utils) is installed with
# apt-get first.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A SHA256=(
  [5.0]=76a8d3a4a05b81da0a95f6e89af86dfc16ed059dd7d5f4a5128fa5c5cecf091e
  [5.1.16]=66020719358aae18a3952ab7dddfc439aa990fa770e0cc7f7e4e062a92c8054d
)
versions=("$@")
((${#versions[@]})) || versions=(5.0 5.1.16)
for v in "${versions[@]}"; do
  [ -n "${SHA256[$v]:-}" ] || { echo "build-bash.sh: no bash $v in third_party/bash (5.0 or 5.1.16)" >&2; exit 2; }
  archive="third_party/bash/bash-$v.tar.xz"
  read -r sum _ < <(sha256sum -- "$archive")
  if [ "$sum" != "${SHA256[$v]}" ]; then
    echo "build-bash.sh: $archive has sha256 $sum, not ${SHA256[$v]} (third_party/bash/README.md)" >&2
    exit 1
  fi
done

todo=()
for v in "${versions[@]}"; do
  [ -x "build/bash/$v/bash" ] || todo+=("$v")
done
missing=()
if ((${#todo[@]})); then
  for p in gcc make xz-utils; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
fi
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# Builds bash $1 into build/bash/$1, from a clean folder.
build() {
  local v="$1" out="build/bash/$1"
  rm -rf -- "$out"
  mkdir -p -- "$out"
  tar -xJf "third_party/bash/bash-$v.tar.xz" -C "$out"
  if ! (cd "$out/bash-$v" && ./configure --without-bash-malloc --disable-nls && make -j3 bash) \
      >"$out/build.log" 2>&1; then
    tail -n 40 -- "$out/build.log" >&2
    echo "build-bash.sh: bash $v did not build; its log is $out/build.log" >&2
    return 1
  fi
  # BASH_VERSION is 5.0.0(1)-release for 5.0, 5.1.16(1)-release for 5.1.16.
  case "$("$out/bash-$v/bash" -c 'echo "$BASH_VERSION"')" in
    "$v("*|"$v.0("*) ;;
    *) echo "build-bash.sh: $out/bash-$v/bash does not run as bash $v" >&2; return 1 ;;
  esac
  mv -- "$out/bash-$v/bash" "$out/bash"
  rm -rf -- "$out/bash-$v"
}
pids=()
for v in "${todo[@]}"; do
  build "$v" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
[ "$failed" -eq 0 ] || exit 1
for v in "${versions[@]}"; do
  echo "build/bash/$v/bash"
done
