#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine: system packages,
# then a virtual environment with the pinned Python tools.
#
#   scripts/setup.sh [test]   the build, the C++ and Python tests, the type
#                             checkers and the benchmarks (the default)
#   scripts/setup.sh demo     the build alone: what scripts/demo.sh needs
#   scripts/setup.sh packages the system packages of `test` alone (no
#                             environment)
#
# A later `setup.sh test` adds the rest to an environment made for the demo.
# Each step prints one line as it starts.
#
# Environment: PYTHON, the interpreter of the environment (default python3),
# a path or a command that runs from PATH: a CPython 3.11 or later with the
# venv and ensurepip modules (any other stops the script with one line before
# VENV is touched); VENV, its folder (default .venv). A venv (a pyvenv.cfg)
# of another minor version is replaced: the old one is moved aside to
# VENV.replaced.XXXXXX while the new one is made and its packages installed,
# and comes back if that fails; once the new one is complete, it is renamed
# VENV.removing.XXXXXX and removed. A run killed outright leaves it there,
# and the next run brings it back, or removes what is left of it. Runs on one
# VENV (or beside it) take turns, with flock on the folder its real location
# is in. Any
# other folder with files in it is used as the environment if its bin/python
# runs PYTHON's minor version, and otherwise stops the script with one line,
# left as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-test}"
# The build: Debian's Python with venv and headers (also where the
# environment's interpreter is another, PYTHON=), the C++ compiler, CMake and
# Ninja, the libraries the module links, CA certificates (pip's downloads).
PKGS=(python3 python3-venv python3-dev g++ cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev
      libidn2-dev libsecp256k1-dev libsodium-dev libmimalloc-dev ca-certificates)
REQS=(requirements-build.txt)
case "$mode" in
  demo) ;;
  # GoogleTest for the C++ suites; nginx and wrk for the benchmarks; the test
  # peers and the type checkers.
  test|packages) PKGS+=(libgtest-dev nginx-light wrk); REQS+=(requirements-test.txt) ;;
  *) echo "usage: $0 [test|demo|packages]" >&2; exit 2 ;;
esac

missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing system packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "== system packages for '$mode' already installed"
fi

[ "$mode" != packages ] || exit 0

PY="${PYTHON:-python3}"
VENV="${VENV:-.venv}"
VENV="${VENV%/}"
# PYTHON is checked before the environment is touched (here, after the
# packages, as the default python3 may come with them). First that it runs at
# all: one that does not (not on PATH, or a pyenv shim of a version that is
# not selected) would read as another version. Its own messages (a shim
# prints several lines) give way to one line.
rc=0
"$PY" -c 'import sys' >/dev/null 2>&1 || rc=$?
if [ "$rc" -ne 0 ]; then
  echo "setup.sh: the interpreter PYTHON=$PY does not run (\`$PY -c 'import sys'\` exits $rc); $VENV is left as it is" >&2
  exit 1
fi
# Then what it is: "IMPLEMENTATION X.Y.Z MISSING" on one line, in a syntax
# that Python 2 runs too. MISSING lists the modules of venv and ensurepip that
# it lacks (python -m venv installs pip with ensurepip; Debian's own python3
# has venv and leaves ensurepip to python3-venv), or is "-".
probe='import sys
impl = getattr(sys, "implementation", None)
missing = []
for name in ("venv", "ensurepip"):
    try:
        module = __import__(name)
        if name == "ensurepip":
            module.version()
    except Exception:
        missing.append(name)
print("python-probe %s %d.%d.%d %s" % (impl.name if impl else "-", sys.version_info[0], sys.version_info[1], sys.version_info[2], ",".join(missing) or "-"))'
answer="$("$PY" -c "$probe" 2>/dev/null || true)"
why=""
if [[ ! "$answer" =~ ^python-probe\ ([^ ]+)\ (([0-9]+)\.([0-9]+)\.[0-9]+)\ ([^ ]+)$ ]]; then
  why="a program that prints no Python version"
else
  impl="${BASH_REMATCH[1]}" py_version="${BASH_REMATCH[2]}" major="${BASH_REMATCH[3]}" minor="${BASH_REMATCH[4]}"
  lacks="${BASH_REMATCH[5]}"
  case "$impl" in
    -) name="Python $py_version" ;;
    cpython) name="CPython $py_version" ;;
    pypy) name="PyPy (Python $py_version)" ;;
    *) name="$impl (Python $py_version)" ;;
  esac
  if ((major < 3 || (major == 3 && minor < 11))); then
    why="$name, older than 3.11"
  elif [ "$impl" != cpython ]; then
    why="$name, not CPython"
  elif [[ ",$lacks," == *,venv,* ]]; then
    why="$name without the venv module"
  elif [[ ",$lacks," == *,ensurepip,* ]]; then
    why="$name without ensurepip, which venv installs pip with (Debian: python3.$minor-venv)"
  fi
fi
if [ -n "$why" ]; then
  echo "setup.sh: PYTHON=$PY is $why, and the environment needs CPython 3.11 or later with venv and ensurepip; $VENV is left as it is" >&2
  exit 1
fi

# Runs on one VENV take turns: two at once would move, make and fill it over
# each other. The lock is on the folder VENV's real location is in (VENV
# itself is moved aside while it is replaced), so runs beside each other take
# turns too, and so do runs that name one VENV by two paths (a symlink and
# the folder it names). It is held by an open descriptor of this shell and of
# what it runs, and the kernel lets go of it when they end, killed outright
# included. flock -E sets another run's lock apart (75) from a lock that
# cannot be taken at all, say on an NFS mount (where flock is a byte-range
# lock, which needs a descriptor open for writing; flock(2), NOTES): that is
# no reason to wait, and the run goes on alone.
parent="$(dirname -- "$(realpath -m -- "$VENV")")"
mkdir -p -- "$parent"
rc=0
if { exec 9<"$parent"; } 2>/dev/null; then
  why="$(flock -n -E 75 9 2>&1)" || rc=$?
  if [ "$rc" -eq 75 ]; then
    echo "== waiting for another setup.sh at work beside $VENV"
    rc=0
    why="$(flock -E 75 9 2>&1)" || rc=$?
  fi
else
  rc=$? why="it cannot be opened for reading"
fi
if [ "$rc" -ne 0 ]; then
  echo "setup.sh: $parent cannot be locked (${why:-flock exits $rc}), so this run does not take turns with others on $VENV; going on" >&2
fi

# Whether VENV is ours to make a venv in, or to remove: it is not there, it
# is a venv (a pyvenv.cfg), or a folder with nothing but folders in it
# (python -m venv makes its folders and the lib64 link first, pyvenv.cfg
# next). Anything else holds files of someone else's.
venv_or_empty() {
  if [ ! -e "$VENV" ] && [ ! -L "$VENV" ]; then
    return 0
  fi
  [ -d "$VENV" ] || return 1
  [ ! -f "$VENV/pyvenv.cfg" ] || return 0
  [ -z "$(find "$VENV/" -mindepth 1 ! -type d ! \( -name lib64 -type l \) -print -quit)" ]
}

# What a run stopped before its end left beside VENV. An old environment is
# named VENV.replaced.* until its replacement is complete, and only then
# renamed VENV.removing.* and removed. One still named VENV.replaced.* is thus
# whole, and what VENV holds beside it is the unfinished new one: the old one
# comes back (and is replaced below as any other). One named VENV.removing.*
# may be half removed, beside a complete VENV: it goes.
for rest in "$VENV".removing.??????; do
  if [ -e "$rest" ] || [ -L "$rest" ]; then
    echo "== removing $rest, an old environment a stopped run was removing"
    rm -rf "$rest"
  fi
done
left=()
for aside in "$VENV".replaced.??????; do
  if [ -e "$aside" ] || [ -L "$aside" ]; then
    left+=("$aside")
  fi
done
if ((${#left[@]} > 1)); then
  echo "setup.sh: ${left[*]} are old environments that stopped runs left beside $VENV, and which one it held last cannot be told; they and $VENV are left as they are" >&2
  exit 1
elif ((${#left[@]})); then
  if ! venv_or_empty; then
    echo "setup.sh: ${left[0]} is the old environment of a run stopped before the new one was made, and VENV=$VENV, whose place it would take back, is no venv; both are left as they are" >&2
    exit 1
  fi
  echo "== bringing back ${left[0]}, the old environment of a run stopped before the new one was made"
  rm -rf "$VENV"
  mv -T "${left[0]}" "$VENV"
fi

# A venv (a pyvenv.cfg) of another minor version, or one whose interpreter no
# longer runs, is replaced. Until the new one is made and has its packages,
# the old one waits beside it (a venv cannot be made elsewhere and moved: its
# activate scripts and pip's name its folder), and comes back if a step fails
# or a signal stops the script. Nothing else is replaced: a folder with a
# bin/python but no pyvenv.cfg (a conda environment, a project) is the
# environment if that runs this minor version, and is refused if not; a venv
# is made only where venv_or_empty allows.
old=""
restore() {
  # A second Ctrl-C while the old one comes back would leave half of each.
  trap '' INT TERM
  # $old is set before the move aside and kept until the old one is renamed
  # for removal: it is there to bring back only in between.
  if [ -n "$old" ] && { [ -e "$old" ] || [ -L "$old" ]; }; then
    rm -rf "$VENV"
    mv -T "$old" "$VENV"
    echo "setup.sh: the new $VENV was not finished; the old one is back" >&2
  fi
}
if [ -f "$VENV/pyvenv.cfg" ] || [ -e "$VENV/bin/python" ] || [ -L "$VENV/bin/python" ]; then
  have="$("$VENV/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)"
  if [ "$have" != "$major.$minor" ]; then
    if [ -n "$have" ]; then
      was="$("$VENV/bin/python" -V 2>&1 | head -n 1)"
    else
      was="an interpreter that does not run"
    fi
    if [ ! -f "$VENV/pyvenv.cfg" ]; then
      echo "setup.sh: VENV=$VENV has no pyvenv.cfg, so it is no venv, and its bin/python is $was, not $name; only a venv is replaced, and $VENV is left as it is" >&2
      exit 1
    fi
    aside="$(mktemp -u "$VENV.replaced.XXXXXX")"
    echo "== replacing $VENV ($was, not $name); the old one waits as $aside until the new one is made"
    trap restore EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    old="$aside"
    mv -T "$VENV" "$aside"
  fi
elif ! venv_or_empty; then
  if [ -d "$VENV" ]; then
    why="has no pyvenv.cfg, so it is no venv, and it has files; a venv is made only in an empty folder, and"
  else
    why="is not a folder;"
  fi
  echo "setup.sh: VENV=$VENV $why $VENV is left as it is" >&2
  exit 1
fi
if [ ! -x "$VENV/bin/python" ]; then
  echo "== creating $VENV ($name)"
  "$PY" -m venv "$VENV"
fi
echo "== installing Python packages into $VENV: ${REQS[*]}"
"$VENV/bin/python" -m pip install -q --upgrade pip
"$VENV/bin/python" -m pip install -q "${REQS[@]/#/-r}"
if [ -n "$old" ]; then
  # The new one is complete, and from the rename on nothing brings the old one
  # back: a signal now leaves at worst part of it, under the name a later run
  # removes.
  gone="$VENV.removing.${old##*.}"
  echo "== removing the old $VENV ($gone)"
  stopped() {
    if [ -e "$gone" ] || [ -L "$gone" ]; then
      echo "setup.sh: $VENV is complete; $gone, what is left of the old one, is removed by the next run" >&2
    fi
    exit "$1"
  }
  trap 'stopped 130' INT
  trap 'stopped 143' TERM
  mv -T "$old" "$gone"
  old=""
  rm -rf "$gone"
fi
