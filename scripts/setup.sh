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
# VENV is touched); VENV, its folder (default .venv); TMPDIR, TEMP and TMP,
# where pip's temporary files go (the first that names a folder Python can
# write in, else /tmp, as Python's tempfile chooses; where there is none, the
# script stops with one line before VENV is touched). What is at VENV decides
# what a run does. Besides what it made itself and, in an environment it
# uses as it is, what pip replaces as it installs and what there is of a pip
# that is not whole, a run removes only what a stopped `python -m venv` left
# at VENV and what a stopped run of this script left beside it, each only
# while it holds the lock (below), and neither across a mount point. An
# empty VENV folder holds nothing to lose: the new environment's rename takes
# its place, lock or none.
#   - nothing, an empty folder, or (for a run that holds the lock) what a
#     `python -m venv` stopped early leaves (the first of the empty folders
#     it makes, in its order, its lib64 link, and the .gitignore of 3.13): a
#     new venv is made beside it, in VENV.new.XXXXXX, its packages are
#     installed, and only then is it moved into place, with one rename. A
#     run stopped before that leaves VENV as it was; what it left beside
#     VENV, the next run that holds the lock removes, unless a mount point is
#     in it, or may be (the mount table cannot be read).
#   - a folder whose bin/python runs PYTHON's minor version, a venv or not (a
#     conda environment): it is used as it is, and pip adds the packages to
#     it (pip itself upgraded, or first installed by that interpreter's own
#     ensurepip where it has none, or none that is whole, what there is of
#     it removed first). pip reads on the index's page whether it has a later
#     pip, and only then downloads it, then installs it from that file: a
#     signal while pip replaces its own files lets it finish, says so, then
#     ends the run; at any other moment, the downloads included, it ends the
#     run at once.
#   - anything else (a venv of another version, a bin/python that does not
#     run, a folder holding more, a mount point or a folder holding one, a
#     file): the run stops with one line saying what is there, and leaves it
#     as it is.
# Runs on one environment (or beside it) take turns, with flock on the folder
# it is in.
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
# apt-get that finds one of apt's locks held (another apt-get, another
# setup.sh's among them, or unattended-upgrades) stops at once, having done
# nothing, and says "Could not get lock": it is run again, each second,
# until it has them. apt's own wait (DPkg::Lock::Timeout) covers dpkg's
# locks alone, not the lists lock that `apt-get update` takes or the
# archives lock that `apt-get install` takes. What apt-get writes on stderr
# is shown once it has run; with --quiet, its stdout is not. sudo passes on
# no variable, so they go by env.
apt_get() {
  local out rc waiting="" quiet=""
  [ "$1" != --quiet ] || { quiet=1; shift; }
  while :; do
    rc=0
    if [ -n "$quiet" ]; then
      out="$($SUDO env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>&1 >/dev/null)" || rc=$?
    else
      { out="$($SUDO env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>&1 >&3 3>&-)" || rc=$?; } 3>&1
    fi
    [ "$rc" -ne 0 ] && [[ "$out" == *"E: Could not get lock "* ]] || break
    [ -n "$waiting" ] || echo "== waiting for apt: another package manager holds its lock"
    waiting=1
    sleep 1
  done
  [ -z "$out" ] || printf '%s\n' "$out" >&2
  return "$rc"
}
if ((${#missing[@]})); then
  echo "== installing system packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  apt_get update -qq
  apt_get --quiet install -y -qq --no-install-recommends "${missing[@]}"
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
# pip puts its temporary files where Python's tempfile does: in the first of
# TMPDIR, TEMP, TMP, /tmp, /var/tmp, /usr/tmp and the current folder that is
# a folder Python can write in. The run's own folder of them (below) goes
# there too, so a TMPDIR that names nothing, or a folder that cannot be
# written in, is passed over as pip passes it over. Python names the folder,
# or says why there is none.
tmp="$("$PY" -c '
import sys, tempfile
try:
    print(tempfile.gettempdir())
except OSError as e:
    print(e.strerror or e)
    sys.exit(1)
' 2>/dev/null)" || {
  echo "setup.sh: Python finds no folder to write temporary files in ($tmp), and pip needs one; $VENV is left as it is" >&2
  exit 1
}

# VENV's real location. An environment named by two paths (a symlink and
# the folder it names, or a path through a symlinked folder) is one: one lock,
# one place beside it for the new one. A symlink to nothing names where the
# environment is to be made.
real="$(realpath -m -- "$VENV")"
dir="$(dirname -- "$real")"
base="$(basename -- "$real")"
mkdir -p -- "$dir"

# Runs take turns: two at once would make and fill an environment over each
# other. The lock is on the folder the environment is in, so runs beside each
# other take turns too. It is held by an open descriptor of this shell and of
# what it runs, and the kernel lets go of it when they end, killed outright
# included. flock -E sets another run's lock apart (75) from a lock that
# cannot be taken at all, say on an NFS mount (where flock is a byte-range
# lock, which needs a descriptor open for writing; flock(2), NOTES): that is
# no reason to wait, and the run goes on alone, removing nothing it did not
# make (below).
locked=yes
rc=0
if { exec 9<"$dir"; } 2>/dev/null; then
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
  locked=""
  echo "setup.sh: $dir cannot be locked (${why:-flock exits $rc}), so this run does not take turns with others on $VENV; going on" >&2
fi

# A new environment is made in a folder of this script's own beside VENV,
# VENV.new.XXXXXX, and it holds a note saying so and the environment, by
# VENV's name (that is its prompt). The note is written as soon as the
# folder is made, and says whether its run holds the lock. A run at work in
# its folder holds the lock until it ends, so where this run holds it, a
# folder by that name that holds the note of a run that held it, for this
# VENV, and nothing else but the environment, is a stopped run's, and is
# removed. Any other is left, and named with the reason: where this run
# could not take the lock (a run without it may be at work in any of them),
# one made by a run without the lock (the same), one whose note names
# another VENV (the project was moved since), one that holds anything else,
# or nothing (nothing shows it is this script's; a run killed between making
# it and writing its note leaves it so too).
note="scripts/setup.sh makes a new environment for $real in this folder, and moves it there once it is complete; if a run stops before, the next removes this folder"
note_unlocked="scripts/setup.sh makes a new environment for $real in this folder, and moves it there once it is complete; this run could not lock $dir, so no other can tell whether it is at work here, and none removes this folder: once no setup.sh is at work on it, remove it"
mark="made-by-setup.sh"
shopt -s nullglob dotglob
# Whether a mount point is at the path $1 or anywhere under it: 0, and the
# first in $mounted; 1, none. Nothing is removed across one: `rm -rf` would
# go into it and remove what it shows of another folder (a bind mount) or
# volume. Only the mount table tells a folder bind-mounted from the same
# volume (`rm --one-file-system` and `find -xdev` look at the device number
# alone); /proc/self/mountinfo names each mount point in its fifth field, a
# space, tab, newline and backslash as \040, \011, \012 and \134. Where it
# cannot be read (/proc is not mounted, as in a bare chroot), 2: any folder
# may be one.
mount_in() {
  local path="${1//\\/\\134}" line at table=()
  path="${path// /\\040}"
  path="${path//$'\t'/\\011}"
  path="${path//$'\n'/\\012}"
  { mapfile -t table </proc/self/mountinfo; } 2>/dev/null || true
  ((${#table[@]})) || return 2
  for line in "${table[@]}"; do
    at="${line#* * * * }"
    at="${at%% *}"
    if [[ "$at/" == "$path/"* ]]; then
      printf -v mounted '%b' "$at"
      return 0
    fi
  done
  return 1
}
# Whether the folder $1 beside VENV is kept for a mount point that is, or
# may be, in it, and why, in $why. Without the mount table, one that holds
# an environment may hold one anywhere in it; one that does not is removed
# without going into anything (its note, then the folder with rmdir).
mounts() {
  local rc=0
  mount_in "$1" || rc=$?
  case "$rc" in
    0) why="$mounted is a mount point, and nothing is removed across one" ;;
    2)
      [ -e "$1/$base" ] || [ -L "$1/$base" ] || return 1
      why="the mount table (/proc/self/mountinfo) cannot be read, so a mount point in it cannot be told, and nothing is removed across one" ;;
    *) return 1 ;;
  esac
}
# Why the folder $1 is left, in $why; empty where it is a stopped run's.
left() {
  local e text
  why="it is not what a stopped run of setup.sh left"
  [ -d "$1" ] && [ ! -L "$1" ] || return 0
  if mounts "$1"; then
    return 0
  fi
  for e in "$1"/*; do
    case "${e##*/}" in
      "$mark") [ -f "$e" ] && [ ! -L "$e" ] || return 0 ;;
      "$base") [ -d "$e" ] && [ ! -L "$e" ] || return 0 ;;
      *) return 0 ;;
    esac
  done
  if [ ! -e "$1/$mark" ]; then
    why="nothing in it shows that setup.sh made it"
  elif printf '%s\n' "$note" | cmp -s -- - "$1/$mark"; then
    why=""
    [ -n "$locked" ] || why="this run could not lock $dir, so another run may be at work in it"
  else
    text="$(cat -- "$1/$mark")"
    if [ "$text" = "$note_unlocked" ]; then
      why="the run that made it could not lock $dir, so it may be at work in it still; once no setup.sh is, remove it"
    elif [[ "$text" =~ ^scripts/setup\.sh\ makes\ a\ new\ environment\ for\ (.*)\ in\ this\ folder, ]]; then
      why="its note names another environment, ${BASH_REMATCH[1]}"
    fi
  fi
}
# The note goes last, so that a removal stopped halfway leaves what the next
# run knows; a step that fails ends it there. So does a second signal, where
# it ends the step: bash 5.0 runs no trap of a signal while that signal's
# trap runs (as when the first one's ends the run, and this is the EXIT
# trap), and would go on with the next. A folder with a mount point in it
# (put there since it was looked at, or while this run was at work in it,
# or one that may be) is left whole and named. False where it is not all
# removed.
remove_aside() {
  if mounts "$1"; then
    echo "== leaving $1: $why" >&2 || true
    return 1
  fi
  rm -rf -- "$1/$base" || return 1
  rm -f -- "$1/$mark" || return 1
  rmdir -- "$1"
}
for aside in "$real".new.??????; do
  left "$aside"
  if [ -z "$why" ]; then
    echo "== removing $aside, what a stopped run left of a new environment"
    remove_aside "$aside" || true
  else
    echo "== leaving $aside: $why"
  fi
done

refuse() {
  echo "setup.sh: VENV=$VENV $1; it is left as it is: remove it, or choose another VENV" >&2
  exit 1
}
# Whether $1 is a folder holding only what `python -m venv` (3.11 to 3.13)
# makes before anything else, or the first of it, in its order: empty
# folders include/python3.X, lib/python3.X/site-packages, the link
# lib64 -> lib, bin, and (3.13) .gitignore, with the two lines venv writes
# in it, or none yet. The entries it holds go to `made`, in that order.
stopped_venv() {
  local v="$1" py step steps count
  made=()
  [ -d "$v" ] && [ ! -L "$v" ] || return 1
  py=("$v"/include/python3.* "")
  py="${py[0]##*/}"
  steps=(include)
  if [[ "$py" =~ ^python3\.[0-9]+$ ]]; then
    steps+=("include/$py" lib "lib/$py" "lib/$py/site-packages" lib64 bin .gitignore)
  fi
  for step in "${steps[@]}"; do
    case "$step" in
      lib64) [ -L "$v/$step" ] && [ "$(readlink -- "$v/$step")" = lib ] || break ;;
      .gitignore)
        [ -f "$v/$step" ] && [ ! -L "$v/$step" ] || break
        [ ! -s "$v/$step" ] || printf '%s\n' "# Created by venv; see https://docs.python.org/3/library/venv.html" "*" |
          cmp -s -- - "$v/$step" || break ;;
      *) [ -d "$v/$step" ] && [ ! -L "$v/$step" ] || break ;;
    esac
    made+=("$step")
  done
  # Counted, then compared: a signal that ends find is heeded as the count
  # is taken, before an empty one is compared.
  count="$(find "$v" -mindepth 1 -printf . | wc -c)"
  [ "$count" = "${#made[@]}" ]
}
# Every signal whose default ends a process (a closed terminal's HUP, Ctrl-C's
# INT, Ctrl-\'s QUIT, a closed pipe's PIPE, kill's TERM, and the rest that
# `kill -l` names, the real-time ones included) ends the run with 128 and its
# number, running the EXIT trap (below) first; the trap ignores them all
# first, so that a second one (a closed terminal sends its HUP twice,
# through the shell it ran in; Ctrl-C pressed again) does not cut that
# short. The others are not among them: KILL and STOP cannot be caught,
# TSTP, TTIN and TTOU stop the run, CONT goes on with it, and CHLD, URG and
# WINCH are ignored. Their traps' texts are
# made here, once, from one `kill -l` ("1) SIGHUP 2) SIGINT ..."), before
# any trap is set. A signal that lands in a command substitution ends the
# command in it, and an empty number where one is expected is an error
# after which bash goes on with the next command of the script's top level:
# where the trap lets the run go on, as while pip is held (below), that
# would take the script off its road.
ending=() statuses=()
for word in $(kill -l); do
  case "$word" in
    *\)) number="${word%\)}" ;;
    SIGKILL|SIGSTOP|SIGTSTP|SIGTTIN|SIGTTOU|SIGCONT|SIGCHLD|SIGURG|SIGWINCH) ;;
    SIG*) ending+=("$word") statuses+=("$((128 + number))") ;;
  esac
done
exits=() holds=()
for i in "${!ending[@]}"; do
  exits+=("trap '' ${ending[*]}; exit ${statuses[i]}")
  holds+=("pip_held_by ${ending[i]} ${statuses[i]}")
done
heed() {
  local i
  for i in "${!ending[@]}"; do
    trap "${exits[i]}" "${ending[i]}"
  done
}
heed
# bash runs a trap only once the command in the foreground has ended, and
# pip may take minutes to download (an index that never answers, or a slow
# one). pip runs in the background, then, and the script waits for it with
# `wait`, which a signal ends at once; the EXIT trap ends pip first (TERM)
# and waits for it. Its temporary files go to a folder of the run's own
# (TMPDIR), removed as the run ends, so a pip ended so leaves none. The
# command gets the run's stdin, and Ctrl-C and Ctrl-\ as a command in the
# foreground does (bash ignores them in one in the background). With
# --unlocked, it does not get the lock's descriptor either: it writes
# nothing but in that folder. Any other keeps it, so that where the run is
# killed outright, another run waits until it has ended.
child="" scratch=""
make_scratch() {
  [ -n "$scratch" ] || scratch="$(mktemp -d -p "$tmp" setup.sh.XXXXXX)"
}
heeded() {
  local rc=0 unlocked=""
  [ "$1" != --unlocked ] || { unlocked=1; shift; }
  make_scratch
  (
    trap - INT QUIT
    [ -z "$unlocked" ] || exec 9<&-
    TMPDIR="$scratch" exec "$@"
  ) <&0 &
  child=$!
  wait "$child" || rc=$?
  child=""
  return "$rc"
}
# What the run ends with, whatever ends it: pip ended, and the folder of
# its temporary files removed. It ignores the signals as it does (a closed
# terminal sends its HUP twice, through the shell it ran in), and heeds them
# again once done.
end_heeded() {
  trap '' "${ending[@]}"
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
    child=""
  fi
  [ -z "$scratch" ] || rm -rf -- "$scratch"
  scratch=""
  heed
}
trap end_heeded EXIT
# pip replaces its files one by one as it installs itself (ensurepip) or
# upgrades itself: stopped halfway, it would leave a pip that is not whole.
# That step is local (the new pip is downloaded first) and is let finish: it
# runs with those signals ignored. One that comes meanwhile is told at once
# in one line, and ends the run, with 128 and its number, once pip has
# ended. The command keeps the lock's descriptor: killed outright, the run
# leaves it at work, and another run waits until it has ended before it
# looks at pip.
#
# `wait PID` does not tell when it has ended, on any bash from 5.0 to 5.2.
# A wait that a signal interrupts returns 128 plus its number while the
# process runs on, at times before the trap has run, so nothing sets it
# apart from one that saw the end (`wait -p` names the process whose end it
# saw, from 5.2 on alone); and one that a signal interrupts as the process
# ends may lose its status, that wait and each later one for it returning
# at once, with -1. So the command runs in a subshell that writes its
# status to a file, lets go of the lock's descriptor and ends, and its end
# is seen on a pipe whose write end only the subshell and the command hold:
# `read` on the other end returns at the end of file, once both have ended,
# and bash runs each trap while `read` waits, at once. No command
# substitution runs meanwhile.
pending=""
pip_held_by() {
  [ -z "$pending" ] || return 0
  pending="$2"
  echo "setup.sh: $1 came while pip replaces its own files; the run ends once pip is done" >&2 || true
}
held() {
  local i rc=1 line reader writer
  make_scratch
  rm -f -- "$scratch/held" "$scratch/held.status"
  mkfifo -- "$scratch/held"
  # Opened for reading and writing first, so that neither open waits for
  # the other end.
  exec {writer}<>"$scratch/held" {reader}<"$scratch/held"
  rm -f -- "$scratch/held"
  for i in "${!ending[@]}"; do
    trap "${holds[i]}" "${ending[i]}"
  done
  (
    trap '' "${ending[@]}"
    exec {reader}<&-
    status=0
    "$@" || status=$?
    echo "$status" >"$scratch/held.status"
    exec 9<&-
  ) <&0 &
  exec {writer}>&-
  # Input available on a pipe no one writes to is its end of file.
  until read -t 0 -u "$reader"; do
    read -r -u "$reader" line || true
  done
  exec {reader}<&-
  { read -r rc <"$scratch/held.status"; } 2>/dev/null || true
  if [ -n "$pending" ]; then
    trap '' "${ending[@]}"
    exit "$pending"
  fi
  heed
  return "$rc"
}
# A run without the lock takes VENV as it takes what is beside it: it removes
# nothing there that it did not make. Another run may be at work removing
# what a stopped `python -m venv` left, to move its own environment in, and
# that begins with the same empty folders and link: the second to come to
# them would remove the first's.
keeps="this run, which could not lock $dir, removes none of it: another run may be removing it to move its own environment in"
made=()
if [ -e "$real" ] && [ ! -d "$real" ]; then
  refuse "is not a folder"
elif [ -f "$real/pyvenv.cfg" ] || [ -e "$real/bin/python" ] || [ -L "$real/bin/python" ]; then
  # An environment: used as it is if its interpreter runs this minor version.
  have="$("$real/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)"
  was=""
  if [ -n "$have" ]; then
    was="$("$real/bin/python" -V 2>&1 | head -n 1 || true)"
  fi
  if [ -f "$real/pyvenv.cfg" ]; then
    what="a venv of $was"
    [ -n "$have" ] || refuse "is a venv whose bin/python does not run"
    [ "$have" = "$major.$minor" ] || refuse "is a venv of $was, not $name"
  else
    what="no venv: it has no pyvenv.cfg, and its bin/python is $was"
    [ -n "$have" ] || refuse "has no pyvenv.cfg, so it is no venv, and its bin/python does not run"
    [ "$have" = "$major.$minor" ] || refuse "has no pyvenv.cfg, so it is no venv, and its bin/python is $was, not $name"
  fi
  # pip is used where it is whole and runs. A pip wheel's last file is its
  # record (RECORD), which names every file of it; pip writes a wheel's
  # files in their order, and as it replaces itself it first moves its old
  # record aside. An install of pip stopped halfway (killed outright, or by
  # a signal to an earlier setup.sh) leaves no record of pip, then, or one
  # that names a file of its package that is not there, where `import pip`
  # may still work. One without pip (`python -m venv --without-pip`), or
  # with one that is not whole, gets it from its interpreter's own
  # ensurepip, where that has one; what is there of one that is not whole
  # is removed first, as pip removes itself: its package and record folders
  # in the interpreter's site-packages, where that is in VENV (a bin/python
  # that runs an interpreter elsewhere has its site-packages there). As pip
  # replaces itself, it first moves its old package and record folders
  # aside, beside them, their first letter made "~" (~ip, ~ip-X.dist-info),
  # and removes them once the new one is in: an upgrade stopped before that
  # leaves them, and pip warns of an invalid distribution "~ip" at each
  # command. They are removed too, pip whole or not.
  pip=whole remains=() stash=()
  { "$real/bin/python" -c '
import importlib.metadata as metadata, sys
files = metadata.distribution("pip").files
sys.exit(files is None or any(f.parts[0] != ".." and f.suffix != ".pyc" and not f.locate().exists() for f in files))
' && "$real/bin/python" -m pip --version; } >/dev/null 2>&1 || pip=""
  site="$("$real/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
  if [ -d "$site" ] && [[ "$(realpath -- "$site")/" == "$real/"* ]]; then
    for e in "$site/~ip" "$site"/~ip-*.dist-info; do
      if [ -e "$e" ] || [ -L "$e" ]; then
        stash+=("$e")
      fi
    done
    if [ -z "$pip" ]; then
      for e in "$site/pip" "$site"/pip-*.dist-info; do
        if [ -e "$e" ] || [ -L "$e" ]; then
          remains+=("$e")
        fi
      done
    fi
  fi
  if [ -z "$pip" ]; then
    remains+=("${stash[@]}")
    stash=()
    printf -v listed '%s, ' "${remains[@]#"$real/"}"
    listed="${listed%, }"
    broken="has a pip that is not whole ($listed)"
    ((${#remains[@]})) || broken="has no pip"
    "$real/bin/python" -c 'import ensurepip; ensurepip.version()' >/dev/null 2>&1 ||
      refuse "$broken, and its bin/python ($was) has no ensurepip to install it with"
  fi
  echo "== using $VENV as it is ($what)"
  if ((${#stash[@]})); then
    printf -v listed '%s, ' "${stash[@]#"$real/"}"
    echo "== removing what an upgrade of pip that was stopped left in $VENV: ${listed%, }"
    rm -rf -- "${stash[@]}"
  fi
  if [ -z "$pip" ]; then
    if ((${#remains[@]})); then
      echo "== removing what $VENV has of a pip that is not whole: $listed"
      rm -rf -- "${remains[@]}"
    fi
    echo "== installing pip into $VENV with its interpreter's ensurepip"
    held "$real/bin/python" -m ensurepip >/dev/null
  fi
  echo "== installing Python packages into $VENV: ${REQS[*]}"
  # pip reads the versions of pip on the index's page (`pip index versions`,
  # from pip 21.2 on: no file is fetched; yanked ones, and those whose
  # Requires-Python this interpreter does not meet, are left out), and only
  # where the newest is later than the one in VENV downloads the one
  # `install --upgrade pip` would take (a wheel), to a folder of the run's
  # own, where a signal ends the run at once. That wheel, fetched once, is
  # then installed, held, if it is later (the index may have the newest as
  # sources alone): pip never goes back to an earlier one. Where the index
  # has no pip, or cannot be read, pip stays as it is (the packages' install
  # says what is wrong with the index). A pip older than 21.2 upgrades
  # itself in one step, held, downloads included.
  make_scratch
  py_pip=("$real/bin/python" -m pip)
  # Whether pip $1 is later than VENV's.
  later() {
    "$real/bin/python" -c '
import importlib.metadata, sys
from pip._vendor.packaging.version import Version
sys.exit(not Version(sys.argv[1]) > Version(importlib.metadata.version("pip")))' "$1" 2>/dev/null
  }
  if later 21.2; then
    held "${py_pip[@]}" install -q --upgrade pip
  else
    heeded --unlocked "${py_pip[@]}" index versions pip >"$scratch/versions" 2>/dev/null || true
    read -r first <"$scratch/versions" || true
    if [[ "$first" =~ ^pip\ \(([^ ]+)\)$ ]] && later "${BASH_REMATCH[1]}"; then
      heeded --unlocked "${py_pip[@]}" download -q --no-deps --only-binary :all: -d "$scratch/pip" pip \
        2>/dev/null || true
      wheel=("$scratch"/pip/pip-*.whl "")
      if [[ "${wheel[0]##*/}" =~ ^pip-([^-]+)- ]] && later "${BASH_REMATCH[1]}"; then
        held "${py_pip[@]}" install -q --no-deps --no-index "${wheel[0]}"
      fi
    fi
  fi
  heeded "$real/bin/python" -m pip install -q "${REQS[@]/#/-r}"
  end_heeded
  exit 0
elif [ -e "$real" ] && ! stopped_venv "$real"; then
  refuse "has no pyvenv.cfg, so it is no venv, and it holds more than a \`python -m venv\` stopped early leaves; a venv is made only where nothing is, in an empty folder, or in what a \`python -m venv\` stopped early left"
elif ((${#made[@]})) && [ -z "$locked" ]; then
  refuse "holds what a \`python -m venv\` stopped early leaves, and $keeps"
fi
# The new environment takes VENV's place with a rename, which a mount point
# there (a volume mounted where the environment goes), or in it, does not
# allow: one is refused before anything is made. Without the mount table,
# a volume mounted there still shows by its device number, as mountpoint(1)
# then tells it (VENV holds nothing but what `made` names); a folder
# bind-mounted from the same volume does not, and the rename fails.
rc=0
mount_in "$real" || rc=$?
if [ "$rc" -eq 2 ]; then
  rc=1
  for e in "" "${made[@]}"; do
    at="$real${e:+/$e}"
    if [ -d "$at" ] && [ ! -L "$at" ] && mountpoint -q -- "$at"; then
      rc=0 mounted="$at"
      break
    fi
  done
fi
if [ "$rc" -eq 0 ]; then
  [ "$mounted" = "$real" ] || refuse "holds a mount point, ${mounted#"$real/"}: a new environment is made beside VENV and moved into its place with a rename, which a mount point in it does not allow"
  refuse "is a mount point: a new environment is made beside it and moved into its place with a rename, which a mount point does not allow"
fi

# Nothing is at VENV, or an empty folder, or what a stopped `python -m venv`
# left: the new environment is made beside it. Until it is complete, a
# failure or a signal removes what was made of it, and VENV is as it was;
# one line says so. That line may find the terminal closed (EIO: a closed
# terminal's HUP is what ends the run then) or a pipe no one reads (EPIPE,
# and a PIPE, not heeded here): the removal goes on all the same, and the
# run ends with the status it was ending with.
new="" venv_is="as it was"
stopped() {
  end_heeded
  [ -n "$new" ] || return 0
  trap '' PIPE
  local begun=""
  [ ! -e "$new/$base" ] || begun=1
  remove_aside "$new" || return 0
  [ -z "$begun" ] || echo "setup.sh: stopped before the new environment was in place; what was made of it is removed, and $VENV is left $venv_is" >&2 || true
}
trap stopped EXIT
new="$(mktemp -d -- "$real.new.XXXXXX")"
if [ -n "$locked" ]; then
  printf '%s\n' "$note" >"$new/$mark"
else
  printf '%s\n' "$note_unlocked" >"$new/$mark"
fi
env="$new/$base"
echo "== creating $VENV ($name), first as $env"
"$PY" -m venv "$env"
echo "== installing Python packages into the new $VENV: ${REQS[*]}"
heeded "$env/bin/python" -m pip install -q --upgrade pip
heeded "$env/bin/python" -m pip install -q "${REQS[@]/#/-r}"
end_heeded
echo "== moving $env into place as $VENV"

# The new environment is complete: from here on no signal stops the run, so
# none undoes it (what the run starts ignores them too).
trap '' "${ending[@]}"
# A venv names its folder: the activate scripts, pyvenv.cfg (command =), and
# the scripts pip writes (their shebang, or for a long path or one with a
# space, `#!/bin/sh` and an exec line). Each text file that names the folder
# it was made in names VENV's instead. The bytecode names it too, and Python
# corrects that as it loads it.
{ grep -rlIZF -- "$env" "$env" || [ $? -eq 1 ]; } | "$PY" -c '
import os, sys
old, new = map(os.fsencode, sys.argv[1:])
for name in sys.stdin.buffer.read().split(b"\0"):
    if name:
        with open(name, "rb") as f:
            data = f.read()
        with open(name, "wb") as f:
            f.write(data.replace(old, new))
' "$env" "$real"
# VENV is looked at again: it had the install's minutes to change. rename(2)
# takes the place of nothing or of an empty folder, so what a stopped
# `python -m venv` left is removed first, the last it made first. A run
# killed outright meanwhile leaves the first of them, which the next run
# takes the same way.
if [ -e "$real" ] || [ -L "$real" ]; then
  if ! stopped_venv "$real"; then
    venv_is="as it is"
    echo "setup.sh: VENV=$VENV changed while the new environment was made, and now holds more than a \`python -m venv\` stopped early leaves" >&2
    exit 1
  fi
  if ((${#made[@]})) && [ -z "$locked" ]; then
    venv_is="as it is"
    echo "setup.sh: VENV=$VENV changed while the new environment was made, and now holds what a \`python -m venv\` stopped early leaves, and $keeps" >&2
    exit 1
  fi
  ((${#made[@]} == 0)) || venv_is="as it was, but for what a \`python -m venv\` stopped early had left in it, some or all of which is removed"
  for ((i = ${#made[@]} - 1; i >= 0; i--)); do
    case "${made[i]}" in
      lib64|.gitignore) rm -- "$real/${made[i]}" ;;
      *) rmdir -- "$real/${made[i]}" ;;
    esac
  done
fi
mv -T -- "$env" "$real"
# A run succeeds only with an environment that runs, as it is where it is.
if ! "$real/bin/python" -c 'import sys' >/dev/null 2>&1; then
  echo "setup.sh: the new environment was moved into place as $VENV, but its bin/python does not run there" >&2
  exit 1
fi
