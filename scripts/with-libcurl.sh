#!/usr/bin/env bash
# Builds another release of libcurl, from Debian's source package or from an
# upstream source archive, then runs the C++ suites and the Python suite with
# it loaded in place of the system's libcurl (LD_LIBRARY_PATH); the module
# and the suites are built as users build them, against the system's
# libcurl headers.
#
#   scripts/with-libcurl.sh VERSION [PYTEST_ARGS...]
#   scripts/with-libcurl.sh ARCHIVE [PYTEST_ARGS...]
#   scripts/with-libcurl.sh --build-only VERSION|ARCHIVE
#
# VERSION is a version of Debian's source package curl (8.21.0-2), or an
# upstream version (8.21.0) or a Debian revision (8.14.1-2, for its stable
# updates 8.14.1-2+deb13uN) that stands for the newest source package that
# has it. A source package whose files the mirror does not serve is passed
# over for the next newest that matches.
#
# ARCHIVE is the path of a tar archive of libcurl's sources (an argument
# holding a "/" or ending in .tar, .tar.* or .tgz; relative to the folder the
# script is started in), such as curl-8.0.1.tar.xz made of the parts of
# libcurl's tag curl-8_0_1 that its CMake build needs: one top folder holding
# at least CMakeLists.txt, CMake/, include/ and lib/. It is built with CMake
# (steps 1a and 2a) in place of steps 1 and 2.
#
# Steps, each announced with a "-- " line:
#   1. Debian's source packages are looked up through deb-src entries of
#      the mirror this machine uses, in a file of their own,
#      /etc/apt/sources.list.d/velmora-libcurl-src.sources: apt-get update reads the machine's own suites and stable, testing,
#      unstable and experimental, then the file keeps the suites that carry
#      the version (by codename; trixie, sid) and apt-get update runs again.
#      The file holds deb-src entries only, so the system's packages never
#      come from another suite; `rm` it and run apt-get update to undo. The
#      build's tools and libraries (dpkg-dev, autoconf, automake, libtool,
#      make, gcc, pkg-config, libssl-dev, libnghttp2-dev, libidn2-dev,
#      zlib1g-dev, libpsl-dev) are installed from the machine's own suites.
#   2. The source package is downloaded (apt-get source --download-only) into
#      LIBCURL_DIR/DEBIAN_VERSION and unpacked with Debian's patches applied
#      (dpkg-source -x, into src/; Debian 12's last two patches, which make
#      the GnuTLS and NSS flavours of the library, are taken off again, as
#      its OpenSSL build does, and for a build on GnuTLS Debian 13's
#      ZZZgnutls-build.patch, which names it libcurl-gnutls); autoreconf and
#      upstream's configure build the shared library alone (LIBCURL_TLS's
#      libraries, nghttp2, libidn2, libpsl, zlib; no static library,
#      versioned symbols as Debian's libcurl4) and install it, its headers
#      and libcurl.pc into prefix/ there. Each tool's output goes to a log
#      file in that folder, shown when it fails.
#      Steps 1 and 2 are skipped when LIBCURL_DIR has a finished build on
#      LIBCURL_TLS that VERSION stands for (the newest of them is used; no
#      newer revision is looked for).
#   1a. For an ARCHIVE, the build's tools and libraries (cmake, ninja-build,
#      gcc, pkg-config, xz-utils, libssl-dev, libnghttp2-dev, libidn2-dev,
#      zlib1g-dev, libpsl-dev) are installed from the machine's own suites;
#      no sources file is written.
#   2a. The archive is unpacked into LIBCURL_DIR/archives/NAME/src (NAME:
#      its file name less .tar.* or .tgz, e.g. curl-8.0.1); CMake and Ninja
#      build the shared library alone, with the same features as step 2 (no static
#      library, no curl tool), every exported curl_* symbol versioned
#      CURL_OPENSSL_4 as Debian's libcurl4 has them (a linker version
#      script, libcurl.vers there), and install it and its headers into
#      prefix/ there; logs as in step 2. Skipped when that folder has a
#      finished build of an archive with the same SHA-256.
#   3. The module and the C++ suites are built in BUILD_DIR (cmake, ninja);
#      with the new libcurl on LD_LIBRARY_PATH, ldd of a C++ test program and
#      curl_version() in the process that imported velmora_sdk._core confirm
#      it is the one loaded (for an ARCHIVE, the version its curlver.h names,
#      8.0.1-DEV for a git tag's sources), then CTest and pytest run (tests/,
#      or PYTEST_ARGS in its place). Both run even when the first fails; the
#      exit status is nonzero when either failed.
#      BUILD_DIR does not depend on the libcurl: runs for other versions
#      reuse it.
# With --build-only, step 3 is left out; the library is then in
# LIBCURL_DIR/DEBIAN_VERSION/prefix/lib (LIBCURL_DIR/archives/NAME/prefix/lib),
# for LD_LIBRARY_PATH.
#
# Runs ./scripts/setup.sh first when VENV has no pytest yet. Steps 1 and 2
# install packages and write under /etc/apt: they need root (or sudo); step
# 1a does only when a package is missing. Their apt part (the sources file,
# apt-get update, the installs and the download) runs under a lock,
# /run/lock/velmora-libcurl-apt.lock (flock): a second run on the machine
# says it waits, and waits, until the first one has its source package (or
# its packages).
#
# LIBCURL_TLS names the TLS libraries libcurl is built on, comma-separated:
# openssl (the default), gnutls, wolfssl. Several make a MultiSSL libcurl
# whose default backend is the first (CURL_SSL_BACKEND picks another at run
# time). Their -dev packages (libssl-dev, libgnutls28-dev, libwolfssl-dev)
# are installed in steps 1 and 1a. A library on anything but openssl alone
# is built in a folder of its own, named with a suffix: "-gnutls",
# "-openssl+gnutls" (LIBCURL_DIR/8.14.1-2-gnutls,
# LIBCURL_DIR/archives/curl-8.21.0-openssl+gnutls). Whatever its TLS
# libraries, every exported curl_* symbol is at version CURL_OPENSSL_4, the
# one the module built against the system's headers asks for (step 2 renames
# configure's CURL_WOLFSSL_4 or CURL_MULTISSL_4). An ARCHIVE's CMake build
# must know the library (8.0.1's has no CURL_USE_GNUTLS).
#
# Environment: LIBCURL_DIR, the folder of the libcurl builds (default
# build/libcurl); LIBCURL_TLS (above); BUILD_DIR, the module's and the C++
# suites' build directory (default build/with-libcurl); VENV, the
# environment (default .venv); JOBS, the parallel jobs of make, ninja and
# ctest (default nproc); CTEST_JOBS, ctest's alone (default JOBS).
set -euo pipefail
step() { printf -- '-- %s\n' "$*"; }
fail() { echo "$*" >&2; exit 1; }
usage() { fail "usage: $0 [--build-only] VERSION|ARCHIVE [PYTEST_ARGS...]"; }

build_only=0
if [ "${1:-}" = --build-only ]; then build_only=1; shift; fi
[ $# -ge 1 ] || usage
want="$1"
shift
archive=""
case "$want" in
  */* | *.tar | *.tar.* | *.tgz)
    # A path relative to where the script was started.
    [ -f "$want" ] || fail "no archive $want"
    archive="$(realpath -- "$want")" ;;
  *) [[ "$want" =~ ^[0-9][0-9A-Za-z.+~:-]*$ ]] || usage ;;
esac
((build_only == 0 || $# == 0)) || usage
cd "$(dirname "$0")/.."

VENV="${VENV:-.venv}"
BUILD_DIR="${BUILD_DIR:-build/with-libcurl}"
JOBS="${JOBS:-$(nproc)}"
CTEST_JOBS="${CTEST_JOBS:-$JOBS}"
mkdir -p "${LIBCURL_DIR:=build/libcurl}"
LIBCURL_DIR="$(realpath "$LIBCURL_DIR")"
SOURCES_FILE=/etc/apt/sources.list.d/velmora-libcurl-src.sources
LOCK_FILE=/run/lock/velmora-libcurl-apt.lock
[ -d /run/lock ] || LOCK_FILE=/tmp/velmora-libcurl-apt.lock
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
BUILD_PKGS=(dpkg-dev autoconf automake libtool make gcc pkg-config
            libssl-dev libnghttp2-dev libidn2-dev zlib1g-dev libpsl-dev)
ARCHIVE_BUILD_PKGS=(cmake ninja-build gcc pkg-config xz-utils
                    libssl-dev libnghttp2-dev libidn2-dev zlib1g-dev libpsl-dev)

# --- TLS libraries -------------------------------------------------------------

LIBCURL_TLS="${LIBCURL_TLS:-openssl}"
IFS=, read -r -a tls_libs <<<"$LIBCURL_TLS"
((${#tls_libs[@]})) || fail "LIBCURL_TLS names no TLS library"
tls_suffix=""
configure_tls=()
cmake_tls=(-DCURL_USE_OPENSSL=OFF)
for t in "${tls_libs[@]}"; do
  case "$t" in
    openssl) pkg=libssl-dev; cmake_tls[0]=-DCURL_USE_OPENSSL=ON ;;
    gnutls) pkg=libgnutls28-dev; cmake_tls+=(-DCURL_USE_GNUTLS=ON) ;;
    wolfssl) pkg=libwolfssl-dev; cmake_tls+=(-DCURL_USE_WOLFSSL=ON) ;;
    *) fail "LIBCURL_TLS: no TLS library $t (openssl, gnutls, wolfssl)" ;;
  esac
  [[ " ${configure_tls[*]} " != *" --with-$t "* ]] || fail "LIBCURL_TLS names $t twice"
  configure_tls+=("--with-$t")
  BUILD_PKGS+=("$pkg")
  ARCHIVE_BUILD_PKGS+=("$pkg")
done
if ((${#tls_libs[@]} > 1)); then
  configure_tls+=("--with-default-ssl-backend=${tls_libs[0]}")
  cmake_tls+=("-DCURL_DEFAULT_SSL_BACKEND=${tls_libs[0]}")
fi
[ "$LIBCURL_TLS" = openssl ] || tls_suffix="-${LIBCURL_TLS//,/+}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# --- Debian versions -------------------------------------------------------

# The upstream part of a Debian version: no epoch, no Debian revision.
upstream_of() {
  local v="${1#*:}"
  [[ "$v" != *-* ]] || v="${v%-*}"
  echo "$v"
}
# Whether Debian version $1 is one that VERSION ($want) stands for.
matches() {
  [ "$1" = "$want" ] || [ "$(upstream_of "$1")" = "$want" ] || [[ "$1" == "$want"+* ]]
}
# The Debian versions on stdin, one a line, newest first, each once.
newest_first() {
  local v sorted=() i
  while read -r v; do
    [ -n "$v" ] || continue
    for i in "${!sorted[@]}"; do
      [ "${sorted[i]}" != "$v" ] || continue 2
      if dpkg --compare-versions "$v" gt "${sorted[i]}"; then
        sorted=("${sorted[@]:0:i}" "$v" "${sorted[@]:i}")
        continue 2
      fi
    done
    sorted+=("$v")
  done
  ((${#sorted[@]} == 0)) || printf '%s\n' "${sorted[@]}"
}

# --- apt: deb-src entries ----------------------------------------------------

# The machine's configured indexes as "TYPE SITE SUITE SOURCESENTRY" lines,
# besides those of our own file.
machine_targets() {
  apt-get indextargets --format '$(TARGET_OF) $(SITE) $(RELEASE) $(SOURCESENTRY)' |
    grep -v -F " $SOURCES_FILE:" | sort -u
}

# The Signed-By field (as deb822 text, possibly of several lines) of the
# sources entry $1 (FILE:N, as apt-get indextargets names it: the Nth stanza of
# a deb822 file, the Nth line of a one-line-style file), or nothing.
signed_by_of() {
  local file="${1%:*}" n="${1##*:}"
  case "$file" in
    *.sources)
      awk -v n="$n" '
        /^#/ { next }
        /^[ \t]*$/ { if (fields) stanza++; fields = 0; grab = 0; next }
        { fields++ }
        stanza + 1 != n { next }
        /^[^ \t]/ { grab = tolower($0) ~ /^signed-by:/ }
        grab { print }' "$file" ;;
    *)
      sed -n "${n}p" "$file" | grep -o '\[[^]]*\]' | grep -o 'signed-by=[^] ]*' |
        sed 's/^signed-by=/Signed-By: /' || true ;;
  esac
}

# Writes our deb-src file: one stanza for each "SITE SUITE" line on stdin.
# A suite the machine has binary entries for gets their Signed-By (apt
# refuses differing ones for one suite); another, Debian's archive keyring.
write_sources() {
  local site suite entry signed text=""
  while read -r site suite; do
    entry="$(machine_targets | awk -v s="$site" -v r="$suite" '$1 == "deb" && $2 == s && $3 == r { print $4; exit }')"
    if [ -n "$entry" ]; then
      signed="$(signed_by_of "$entry")"
    elif [ -e "$KEYRING" ]; then
      signed="Signed-By: $KEYRING"
    else
      signed=""
    fi
    text+="Types: deb-src"$'\n'"URIs: $site"$'\n'"Suites: $suite"$'\n'"Components: main"$'\n'
    [ -z "$signed" ] || text+="$signed"$'\n'
    text+=$'\n'
  done
  if [ -z "$text" ]; then
    $SUDO rm -f "$SOURCES_FILE"
    return
  fi
  printf '%s\n%s' "# Debian's source packages of curl, for scripts/with-libcurl.sh (deb-src only)." "$text" |
    $SUDO tee "$SOURCES_FILE" >/dev/null
}

apt_update() {
  $SUDO apt-get update -qq || echo "apt-get update reported errors (above): going on with the indexes it has"
}

# The source packages of curl that apt knows, as "VERSION SITE SUITE" lines.
curl_sources() {
  apt-cache madison curl | awk -F' *[|] *' '$3 ~ / Sources$/ {
    split($3, w, " "); split(w[2], s, "/"); print $2, w[1], s[1] }'
}

# The "SITE SUITE" lines on stdin less those the machine has deb-src entries
# for ($own) already.
without_deb_src() {
  grep -v -x -F -f <(awk '$1 == "deb-src" { print $2, $3 }' <<<"$own"; echo) || true
}

# Makes the source packages that VERSION stands for known to apt and sets
# `versions` to them, newest first.
find_sources() {
  local own main codename
  step "looking up curl $want in Debian's source packages (deb-src entries in $SOURCES_FILE)"
  $SUDO rm -f "$SOURCES_FILE"
  own="$(machine_targets)"
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  main="$(awk -v c="$codename" '$1 == "deb" && $3 == c { print $2; exit }' <<<"$own")"
  [ -n "$main" ] || main="$(awk '$1 == "deb" { print $2; exit }' <<<"$own")"
  [ -n "$main" ] || fail "no Debian mirror found in this machine's apt sources"
  # Every suite the machine uses, and the archive's newer ones; less those
  # it has deb-src entries for already.
  {
    awk '$1 == "deb" { print $2, $3 }' <<<"$own"
    printf '%s %s\n' "$main" stable "$main" testing "$main" unstable "$main" experimental
  } | awk '!seen[$0]++' | without_deb_src | write_sources
  apt_update

  mapfile -t versions < <(curl_sources | while read -r v _; do if matches "$v"; then echo "$v"; fi; done | newest_first)
  ((${#versions[@]})) || fail "no source package of curl matches $want; known: $(curl_sources | awk '{print $1}' | sort -u | tr '\n' ' ')"
  echo "source packages for $want: ${versions[*]}"

  # Keeps the suites that carry them, by codename.
  local names
  names="$(apt-get indextargets --format '$(SITE) $(RELEASE) $(CODENAME)' 'Target-Of: deb-src' | sort -u)"
  curl_sources | while read -r v site suite; do
      if matches "$v"; then
        awk -v s="$site" -v r="$suite" '$1 == s && $2 == r { print $1, ($3 != "" ? $3 : $2); exit }' <<<"$names"
      fi
    done | awk '!seen[$0]++' | without_deb_src | write_sources
  if [ -e "$SOURCES_FILE" ]; then
    echo "deb-src suites kept: $(awk '/^Suites:/ { print $2 }' "$SOURCES_FILE" | tr '\n' ' ')"
  fi
  apt_update
}

# Installs those of the packages named that are missing.
install_build_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  step "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "${missing[@]}" >/dev/null
}

# --- libcurl -----------------------------------------------------------------

# Runs a command with its output in $dir/$1.log, shown (the end) on failure.
logged() {
  local log="$dir/$1.log"
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "failed: $* (whole output in $log)"
  fi
}

# The folder (under LIBCURL_DIR) of a finished build on LIBCURL_TLS that
# VERSION stands for (the newest), or nothing.
find_built() {
  local d v
  for d in "$LIBCURL_DIR"/*/; do
    d="${d%/}"
    [ -e "$d/prefix/.built" ] || continue
    v="$(cat "$d/prefix/.built")"
    if [ "${d##*/}" = "${v#*:}$tls_suffix" ] && matches "$v"; then echo "$v"; fi
  done | newest_first | head -n 1 | sed 's/^[^:]*://; s/$/'"$tls_suffix"'/'
}

# Downloads the first of `versions` that the mirror serves; sets `version`
# and `dir`.
download_source() {
  local v tmp sandbox=()
  # Run by root, apt downloads as its user _apt, who may not reach this
  # folder (it then warns and downloads as root): root downloads at once.
  [ -n "$SUDO" ] || sandbox=(-o APT::Sandbox::User=root)
  for v in "${versions[@]}"; do
    dir="$LIBCURL_DIR/${v#*:}$tls_suffix"
    if [ -f "$dir/curl_${v#*:}.dsc" ]; then version="$v"; return; fi
    step "downloading curl $v (apt-get source --download-only) into $dir"
    tmp="$dir.download"
    rm -rf "$tmp"
    mkdir -p "$tmp"
    if (cd "$tmp" && apt-get source -qq --download-only "${sandbox[@]}" "curl=$v"); then
      mkdir -p "$dir"
      mv "$tmp"/* "$dir"/
      rmdir "$tmp"
      version="$v"
      return
    fi
    rm -rf "$tmp"
    echo "the mirror does not serve curl $v's files: trying the next one"
  done
  fail "no source package for curl $want could be downloaded"
}

build_libcurl() {
  local src="$dir/src" prefix="$dir/prefix"
  if [ ! -d "$src" ]; then
    step "unpacking it with Debian's patches (dpkg-source -x) into $src"
    rm -rf "$src.tmp"
    logged dpkg-source dpkg-source -x "$dir/curl_${version#*:}.dsc" "$src.tmp"
    # Debian 12's packaging ends its series with two patches that turn the
    # library into its GnuTLS and NSS flavours (libcurl-gnutls, libcurl-nss);
    # its OpenSSL build takes them off again, and so does this one. Debian
    # 13's starts with one that names the library libcurl-gnutls (symbols
    # CURL_GNUTLS_3) whenever configure is given GnuTLS: taken off for a
    # build on GnuTLS.
    local p flavours=(99_nss.patch 90_gnutls.patch)
    [[ ",$LIBCURL_TLS," != *,gnutls,* ]] || flavours+=(ZZZgnutls-build.patch)
    for p in "${flavours[@]}"; do
      if grep -q -x -F "$p" "$src.tmp/debian/patches/series"; then
        echo "taking off Debian's $p (a flavour of the library for another TLS library)"
        logged unpatch patch -d "$src.tmp" -R -p1 -i "debian/patches/$p"
      fi
    done
    mv "$src.tmp" "$src"
  fi
  step "building libcurl into $prefix (autoreconf, configure, make -j$JOBS; logs in $dir)"
  rm -rf "$prefix"
  cd "$src"
  # Debian's patches change configure.ac and Makefile.am: regenerated as
  # Debian's build does.
  logged autoreconf autoreconf -fi
  # Debian's libcurl4 without GSS-API, LDAP, SSH, RTMP, brotli, zstd and
  # HTTP/3, which the suites do not reach.
  logged configure ./configure --prefix="$prefix" --disable-static --enable-shared \
    --disable-dependency-tracking --enable-symbol-hiding --enable-versioned-symbols \
    --enable-threaded-resolver "${configure_tls[@]}" --with-nghttp2 --with-libidn2 --with-zlib \
    --with-libpsl --without-brotli --without-zstd --without-libssh --without-libssh2 \
    --without-librtmp --without-gssapi --disable-ldap --disable-ldaps --disable-manual \
    --with-ca-path=/etc/ssl/certs --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt
  # configure names the symbols' version after the TLS library
  # (CURL_GNUTLS_4, CURL_MULTISSL_4 for several); the module asks for
  # Debian's libcurl4's, whatever this one is built on.
  sed -i -E 's/\<CURL_[A-Z]+_4\>/CURL_OPENSSL_4/' lib/libcurl.vers
  logged make make -C lib -j"$JOBS"
  logged install sh -c 'make -C lib install && make -C include install && make install-pkgconfigDATA'
  cd - >/dev/null
  [ -e "$prefix/lib/libcurl.so.4" ] || fail "no $prefix/lib/libcurl.so.4 after the build"
  echo "$version" >"$prefix/.built"
}

# Builds the library from $archive into $dir/prefix; its .built holds the
# version its curlver.h names, and $dir/archive.sha256 the archive's sum.
build_from_archive() {
  local src="$dir/src" build="$dir/build" prefix="$dir/prefix" version
  rm -rf "$src" "$build" "$prefix" "$dir/archive.sha256"
  mkdir -p "$src"
  step "unpacking $archive into $src"
  logged unpack tar -xf "$archive" -C "$src" --strip-components=1
  [ -f "$src/CMakeLists.txt" ] && [ -f "$src/include/curl/curlver.h" ] ||
    fail "$archive has no CMakeLists.txt and include/curl/curlver.h in its top folder"
  version="$(sed -n 's/^#define LIBCURL_VERSION "\(.*\)"$/\1/p' "$src/include/curl/curlver.h")"
  [ -n "$version" ] || fail "no LIBCURL_VERSION in $src/include/curl/curlver.h"
  # Debian's libcurl4 exports its curl_* functions at version CURL_OPENSSL_4,
  # and a module linked against it asks for that version.
  printf 'CURL_OPENSSL_4 {\n  global: curl_*;\n  local: *;\n};\n' >"$dir/libcurl.vers"
  step "building libcurl $version into $prefix (cmake, ninja -j$JOBS; logs in $dir)"
  # The features of step 2's build: Debian's libcurl4 without GSS-API, LDAP,
  # SSH, RTMP, brotli, zstd and HTTP/3, which the suites do not reach. (8.0's
  # CMake build has no BUILD_STATIC_LIBS, and builds the shared library alone
  # without it. 8.7's asks for docs/, which its archive may not hold, unless
  # neither manual is built.)
  logged cmake cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF -DENABLE_CURL_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF -DCURL_HIDDEN_SYMBOLS=ON \
    "${cmake_tls[@]}" -DENABLE_THREADED_RESOLVER=ON -DENABLE_IPV6=ON -DUSE_NGHTTP2=ON \
    -DCURL_USE_LIBPSL=ON -DUSE_LIBIDN2=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON \
    -DCURL_DISABLE_LDAPS=ON -DUSE_LIBRTMP=OFF \
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs \
    -DCMAKE_SHARED_LINKER_FLAGS="-Wl,--version-script=$dir/libcurl.vers"
  logged ninja ninja -C "$build" -j"$JOBS"
  logged install cmake --install "$build"
  [ -e "$prefix/lib/libcurl.so.4" ] || fail "no $prefix/lib/libcurl.so.4 after the build"
  echo "$version" >"$prefix/.built"
  echo "$sum" >"$dir/archive.sha256"
}

# Takes the apt lock: two runs at once would rewrite one sources file and
# apt's indexes under each other, so the second waits for the first's apt
# part. A read-only descriptor is enough for flock, whoever made the file.
lock_apt() {
  touch "$LOCK_FILE" 2>/dev/null || true
  exec 9<"$LOCK_FILE"
  if ! flock -n 9; then
    step "waiting for another run's apt step (flock $LOCK_FILE)"
    flock 9
  fi
}

if [ -n "$archive" ]; then
  name="${archive##*/}"
  name="${name%.tgz}"
  name="${name%.tar*}"
  dir="$LIBCURL_DIR/archives/$name$tls_suffix"
  sum="$(sha256sum <"$archive" | cut -d ' ' -f 1)"
  if [ -e "$dir/prefix/.built" ] && [ "$(cat "$dir/archive.sha256" 2>/dev/null)" = "$sum" ]; then
    step "curl $(cat "$dir/prefix/.built") of $archive is built already in $dir/prefix"
  else
    lock_apt
    install_build_packages "${ARCHIVE_BUILD_PKGS[@]}"
    exec 9<&-
    build_from_archive
  fi
  version="$(cat "$dir/prefix/.built")"
  # What curl_version() names: the version in curlver.h as it stands.
  upstream="$version"
else
  dir="$(find_built)"
  if [ -n "$dir" ]; then
    version="$(cat "$LIBCURL_DIR/$dir/prefix/.built")"
    dir="$LIBCURL_DIR/$dir"
    step "curl $version is built already in $dir/prefix"
  else
    lock_apt
    find_sources
    install_build_packages "${BUILD_PKGS[@]}"
    download_source
    exec 9<&-
    build_libcurl
  fi
  upstream="$(upstream_of "$version")"
fi
lib="$dir/prefix/lib"
echo "libcurl of curl $version on $LIBCURL_TLS: $lib/libcurl.so.4 (LD_LIBRARY_PATH=$lib)"
((build_only == 0)) || exit 0

# --- the suites --------------------------------------------------------------

[ -x "$VENV/bin/pytest" ] || VENV="$VENV" ./scripts/setup.sh
step "configuring and building $BUILD_DIR (against the system's libcurl headers)"
cmake -S . -B "$BUILD_DIR" -G Ninja -DVELMORA_BUILD_TESTS=ON -DVELMORA_WERROR=ON \
      -DPython3_EXECUTABLE="$("$VENV/bin/python" -c 'import sys; print(sys._base_executable)')" >/dev/null
ninja -C "$BUILD_DIR" -j"$JOBS"

export LD_LIBRARY_PATH="$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
step "checking that the C++ suites and the module load $lib/libcurl.so.4"
test_bin="$(find "$BUILD_DIR/tests/core" -maxdepth 1 -type f -name '*_tests' -executable | sort | head -n 1)"
[ -n "$test_bin" ] || fail "no C++ test program in $BUILD_DIR/tests/core"
loaded="$(ldd "$test_bin" | awk '$1 ~ /^libcurl\.so/ { print $3 }')"
[ "$(realpath "$loaded")" = "$(realpath "$lib/libcurl.so.4")" ] ||
  fail "${test_bin##*/} loads ${loaded:-no libcurl}, not $lib/libcurl.so.4"
echo "${test_bin##*/}: $loaded"
PYTHONPATH="$BUILD_DIR/pkg" "$VENV/bin/python" -P -c '
import ctypes, os, sys
import velmora_sdk._core as m
build, lib, upstream = sys.argv[1:]
if not m.__file__.startswith(os.path.realpath(build) + "/"):
    sys.exit("the module imported is " + m.__file__)
with open("/proc/self/maps") as maps:
    paths = {line.split()[-1] for line in maps if "/libcurl" in line.split()[-1]}
want = os.path.realpath(os.path.join(lib, "libcurl.so.4"))
if {os.path.realpath(p) for p in paths} != {want}:
    sys.exit("the module loads " + (", ".join(sorted(paths)) or "no libcurl") + ", not " + want)
curl_version = ctypes.CDLL(want).curl_version
curl_version.restype = ctypes.c_char_p
text = curl_version().decode()
if not text.startswith("libcurl/" + upstream + " "):
    sys.exit("curl_version() is " + text)
print("velmora_sdk._core:", want, "-", text)' "$BUILD_DIR/pkg" "$lib" "$upstream"

status=0
step "C++ suites (ctest --test-dir $BUILD_DIR) with libcurl $upstream"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$CTEST_JOBS" || status=1
step "Python suite (pytest ${*:-tests}) with libcurl $upstream"
PYTHONPATH="$BUILD_DIR/pkg" "$VENV/bin/pytest" -q "${@:-tests}" || status=1
exit "$status"
