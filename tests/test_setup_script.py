"""scripts/setup.sh and the environment it keeps (VENV).

An interpreter that cannot make the environment (Python 2, a CPython older
than 3.11, another implementation, one without venv or ensurepip, a program
that is no Python at all) stops the script with one line on stderr before
anything in VENV is moved or removed. An environment of another minor version
is replaced only by one made in full: while it is made, the old one waits
beside it, and it comes back whole when a step fails or a signal stops the
script; once the new one is complete, nothing undoes it. Only a venv (a
pyvenv.cfg) is ever replaced: any other folder with files in it that would
need replacing is refused with one line and kept whole. What a stopped run
left beside VENV is dealt with by the next, and two runs on one VENV take
turns.

Signals come at chosen moments: stand-ins of the interpreter (`-m venv`) and
of `rm` stop at a gate the test opens (class Gate), so no test depends on
timing.

The interpreters that are refused are stand-ins: shell scripts that run this
test's interpreter with `sys.version_info`, `sys.version`,
`sys.implementation` or `sys.modules` set first as the real one would have
them, so the script's own question is answered as that interpreter answers it.
pip downloads from a package index on 127.0.0.1 that serves stand-in wheels of
requirements-build.txt's pins (each an empty package of that name and version).

The script checks the system packages with dpkg first and installs the
missing ones with apt-get; these tests run only where it would install none
(apt-get and sudo are replaced by programs that fail, so it never does).
"""
from __future__ import annotations

import base64
import functools
import hashlib
import http.server
import os
import re
import shlex
import signal
import stat
import subprocess
import sys
import threading
import time
import zipfile
from pathlib import Path
from typing import Callable, Iterator

import pytest

ROOT = Path(__file__).resolve().parent.parent
SETUP = ROOT / "scripts" / "setup.sh"
REAL = sys.executable
REAL_VERSION = "%d.%d.%d" % sys.version_info[:3]
REAL_MINOR = sys.version_info[1]

# The machine's environment as the test session found it (the autouse fixture
# of conftest clears proxy variables in each test; pip here talks to
# 127.0.0.1 alone), without what would steer the script, Python or pip.
_BASE_ENV = {
    k: v for k, v in os.environ.items()
    if k not in ("PYTHON", "VENV") and not k.startswith(("PYTHON", "PIP_", "VIRTUAL_ENV"))
}

RULE = "the environment needs CPython 3.11 or later with venv and ensurepip"

# What the stand-ins set before the code they are given runs. No bytecode is
# written: a stand-in's cache tag must not leave files in the real stdlib.
PY27 = """\
import sys
sys.dont_write_bytecode = True
del sys.implementation
sys.version_info = (2, 7, 18, "final", 0)
sys.version = "2.7.18 (default, Oct 21 2024, 12:00:00) \\n[GCC 12.2.0]"
"""
PY310 = """\
import sys
sys.dont_write_bytecode = True
sys.version_info = (3, 10, 13, "final", 0)
sys.version = "3.10.13 (main, Oct 21 2024, 12:00:00) [GCC 12.2.0]"
"""
PYPY311 = """\
import sys, types
sys.dont_write_bytecode = True
sys.implementation = types.SimpleNamespace(name="pypy", cache_tag=None, version=(7, 3, 19), hexversion=0)
sys.version_info = (3, 11, 11, "final", 0)
sys.version = "3.11.11 (0253c85bf5f8, Feb 26 2025, 10:43:25)\\n[PyPy 7.3.19 with GCC 10.2.1]"
"""
NO_VENV = "import sys\nsys.modules['venv'] = None\n"
# Debian's own python3 without python3-venv: venv is there, ensurepip is not.
NO_ENSUREPIP = "import sys\nsys.modules['ensurepip'] = None\n"


def _write_program(path: Path, text: str) -> Path:
    path.write_text(text)
    path.chmod(0o755)
    return path


def stand_in(folder: Path, name: str, prelude: str) -> Path:
    """An interpreter answering `-c CODE` and `-V` as `prelude` makes it
    answer; anything else (`-m venv`) fails."""
    return _write_program(folder / name, f"""#!/bin/sh
real={shlex.quote(REAL)}
prelude={shlex.quote(prelude)}
case "$1" in
  -c) code=$2; shift 2; exec "$real" -c "$prelude
$code" "$@" ;;
  -V|--version) exec "$real" -c "$prelude
import sys; print('Python %d.%d.%d' % tuple(sys.version_info[:3]))" ;;
esac
echo "$0: a stand-in, asked for $*" >&2
exit 3
""")


def snapshot(root: Path) -> dict[str, tuple[object, ...]]:
    """Every entry under root and root itself: kind, inode, size, mtime and
    link target. A folder moved away and back keeps its inodes; one made
    anew, or copied, does not."""
    entries: dict[str, tuple[object, ...]] = {}
    for path in [root, *sorted(root.rglob("*"))]:
        st = path.lstat()
        entries[str(path.relative_to(root))] = (
            stat.S_IFMT(st.st_mode), st.st_ino, st.st_size, st.st_mtime_ns,
            os.readlink(path) if path.is_symlink() else None,
        )
    return entries


def make_env(path: Path, *, pip: bool = False) -> Path:
    """An environment of this test's interpreter, with a marker file in it."""
    args = [REAL, "-m", "venv", str(path)]
    if not pip:
        args.insert(3, "--without-pip")
    subprocess.run(args, check=True)
    (path / "marker").write_text("made before setup.sh ran\n")
    return path


def _setup_env(python: Path | str, venv: Path, bins: tuple[Path, ...], index: str) -> dict[str, str]:
    env = dict(_BASE_ENV)
    env.update(
        PYTHON=str(python), VENV=str(venv),
        PATH=os.pathsep.join([*map(str, bins), env.get("PATH", os.defpath)]),
        PIP_CONFIG_FILE=os.devnull, PIP_INDEX_URL=index, PIP_FIND_LINKS="", PIP_RETRIES="0",
        PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
    )
    return env


def run_setup(python: Path | str, venv: Path, *bins: Path, index: str = "http://127.0.0.1:9/simple/"
              ) -> subprocess.CompletedProcess[str]:
    env = _setup_env(python, venv, bins, index)
    return subprocess.run([str(SETUP), "demo"], env=env, capture_output=True, text=True, timeout=300)


def start_setup(python: Path | str, venv: Path, *bins: Path, index: str = "http://127.0.0.1:9/simple/"
                ) -> subprocess.Popen[str]:
    """setup.sh started in a process group of its own, as a terminal starts
    it: os.killpg is Ctrl-C (or a kill of the whole run), os.kill reaches the
    script alone. Its SIGINT and SIGTERM are the default ones, as from a
    terminal, even where the suite runs in the background of a shell without
    job control (which ignores SIGINT there, and a shell cannot trap a signal
    ignored when it starts)."""
    env = _setup_env(python, venv, bins, index)

    def default_signals() -> None:
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)

    return subprocess.Popen([str(SETUP), "demo"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True, preexec_fn=default_signals)


@pytest.fixture(scope="module")
def fakebin(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """apt-get and sudo that fail, first on PATH; skips the module when the
    system packages are not all installed (setup.sh would install them)."""
    folder = tmp_path_factory.mktemp("fakebin")
    for name in ("apt-get", "sudo"):
        _write_program(folder / name, f"#!/bin/sh\necho 'setup.sh would run {name} here' >&2\nexit 99\n")
    env = dict(_BASE_ENV, PATH=f"{folder}{os.pathsep}{_BASE_ENV.get('PATH', os.defpath)}")
    done = subprocess.run([str(SETUP), "packages"], env=env, capture_output=True, text=True)
    if done.returncode != 0 or "already installed" not in done.stdout:
        pytest.skip(f"`scripts/setup.sh packages` would install system packages: {done.stdout.strip()}")
    return folder


@pytest.fixture
def place(tmp_path: Path) -> Path:
    """The folder VENV is made in, holding nothing else."""
    folder = tmp_path / "place"
    folder.mkdir()
    return folder


def _stand_in_wheel(folder: Path, name: str, version: str) -> str:
    module = re.sub(r"[-_.]+", "_", name).lower()
    info = f"{module}-{version}.dist-info"
    files = {
        f"{module}/__init__.py": b"",
        f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode(),
        f"{info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = [
        f"{path},sha256={base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=').decode()},{len(data)}"
        for path, data in files.items()
    ] + [f"{info}/RECORD,,"]
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    wheel = f"{module}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(folder / wheel, "w") as z:
        for path, data in files.items():
            z.writestr(path, data)
    return wheel


def _pins(requirements: Path) -> list[tuple[str, str]]:
    pins = []
    for line in requirements.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"([A-Za-z0-9][A-Za-z0-9._-]*)==([A-Za-z0-9.+!-]+)", line)
        assert m, f"{requirements.name}: {line!r} is no `name==version` pin the index here can serve"
        pins.append((m[1], m[2]))
    return pins


def _serve(root: Path) -> Iterator[str]:
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, format: str, *args: object) -> None:
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(root)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/simple/"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


@pytest.fixture
def index(tmp_path: Path) -> Iterator[str]:
    """A package index (PEP 503) on 127.0.0.1 with a stand-in wheel of each pin
    of requirements-build.txt; it has no pip, so pip stays as it is."""
    root = tmp_path / "index"
    (root / "files").mkdir(parents=True)
    for name, version in _pins(ROOT / "requirements-build.txt"):
        wheel = _stand_in_wheel(root / "files", name, version)
        project = root / "simple" / re.sub(r"[-_.]+", "-", name).lower()
        project.mkdir(parents=True)
        (project / "index.html").write_text(f'<a href="../../files/{wheel}">{wheel}</a>\n')
    yield from _serve(root)


@pytest.fixture
def empty_index(tmp_path: Path) -> Iterator[str]:
    """A package index on 127.0.0.1 that has nothing: every install fails."""
    root = tmp_path / "empty-index"
    (root / "simple").mkdir(parents=True)
    yield from _serve(root)


# PYTHON that runs but cannot make the environment: (program, prelude of a
# stand-in or None for the program itself, what the line says it is).
REFUSED = [
    pytest.param("python2.7", PY27, "Python 2.7.18, older than 3.11", id="python-2.7"),
    pytest.param("python3.10", PY310, "CPython 3.10.13, older than 3.11", id="cpython-3.10"),
    pytest.param("pypy3.11", PYPY311, "PyPy (Python 3.11.11), not CPython", id="pypy-3.11"),
    pytest.param("python3", NO_VENV, f"CPython {REAL_VERSION} without the venv module", id="no-venv"),
    pytest.param("python3", NO_ENSUREPIP,
                 f"CPython {REAL_VERSION} without ensurepip, which venv installs pip with "
                 f"(Debian: python3.{REAL_MINOR}-venv)", id="no-ensurepip"),
    pytest.param("/bin/true", None, "a program that prints no Python version", id="true"),
    # Prints the question back, on several lines.
    pytest.param("/bin/echo", None, "a program that prints no Python version", id="echo"),
]


class TestRefusedInterpreter:
    @pytest.mark.parametrize("program, prelude, what", REFUSED)
    def test_one_line_and_the_environment_untouched(self, fakebin: Path, place: Path, tmp_path: Path,
                                                    program: str, prelude: str | None, what: str) -> None:
        venv = make_env(place / "venv")
        before = snapshot(venv)
        python = program if prelude is None else stand_in(tmp_path, program, prelude)
        done = run_setup(python, venv, fakebin)
        assert done.returncode == 1, done.stdout + done.stderr
        assert done.stderr == f"setup.sh: PYTHON={python} is {what}, and {RULE}; {venv} is left as it is\n"
        assert snapshot(venv) == before
        assert os.listdir(place) == ["venv"]

    def test_no_environment_is_made(self, fakebin: Path, place: Path, tmp_path: Path) -> None:
        python = stand_in(tmp_path, "python3.10", PY310)
        done = run_setup(python, place / "venv", fakebin)
        assert done.returncode == 1
        assert done.stderr.count("\n") == 1 and "is CPython 3.10.13, older than 3.11" in done.stderr
        assert os.listdir(place) == []

    @pytest.mark.parametrize("kind", ["missing", "shim"])
    def test_one_that_does_not_run_keeps_its_line(self, fakebin: Path, place: Path, tmp_path: Path,
                                                  kind: str) -> None:
        if kind == "missing":
            python = tmp_path / "no-such-python"
        else:
            # As a pyenv shim of a version that is not selected: several lines, 127.
            python = _write_program(tmp_path / "python3.12", "#!/bin/sh\n"
                                    "echo 'pyenv: python3.12: command not found' >&2\n"
                                    "echo 'The `python3.12` command exists in these Python versions:' >&2\n"
                                    "echo '  3.12.1' >&2\nexit 127\n")
        venv = make_env(place / "venv")
        before = snapshot(venv)
        done = run_setup(python, venv, fakebin)
        assert done.returncode == 1
        assert done.stderr == (f"setup.sh: the interpreter PYTHON={python} does not run "
                               f"(`{python} -c 'import sys'` exits 127); {venv} is left as it is\n")
        assert snapshot(venv) == before


def _old_env(place: Path, tmp_path: Path, kind: str) -> Path:
    """An environment setup.sh replaces: one of CPython 3.10, or one whose
    interpreter is gone (a pyenv version uninstalled since)."""
    venv = make_env(place / "venv")
    python = venv / "bin" / "python"
    python.unlink()
    if kind == "3.10":
        python.write_text(stand_in(tmp_path, "old-python", PY310).read_text())
        python.chmod(0o755)
    else:
        python.symlink_to(tmp_path / "uninstalled" / "python3.10")
    return venv


def _venv_fails(tmp_path: Path) -> Path:
    """This test's interpreter, whose `-m venv DIR` leaves half a DIR and fails."""
    return _write_program(tmp_path / "python3", f"""#!/bin/sh
if [ "$1" = -m ] && [ "$2" = venv ]; then
  mkdir -p "$3/bin" && echo half > "$3/half-made"
  echo "Error: [Errno 28] No space left on device" >&2
  exit 1
fi
exec {shlex.quote(REAL)} "$@"
""")


class TestReplacedEnvironment:
    @pytest.mark.parametrize("old", ["3.10", "gone"])
    @pytest.mark.parametrize("failing", ["venv", "pip"])
    def test_a_failure_brings_the_old_one_back(self, fakebin: Path, place: Path, tmp_path: Path,
                                               empty_index: str, old: str, failing: str) -> None:
        venv = _old_env(place, tmp_path, old)
        before = snapshot(venv)
        python = _venv_fails(tmp_path) if failing == "venv" else REAL
        done = run_setup(python, venv, fakebin, index=empty_index)
        assert done.returncode == 1, done.stdout + done.stderr
        assert f"== replacing {venv} (" in done.stdout
        _old_one_back(done.stderr, venv, before, place)

    @pytest.mark.parametrize("old", ["3.10", "gone"])
    def test_the_new_one_takes_its_place(self, fakebin: Path, place: Path, tmp_path: Path, index: str,
                                         old: str) -> None:
        venv = _old_env(place, tmp_path, old)
        done = run_setup(REAL, venv, fakebin, index=index)
        assert done.returncode == 0, done.stdout + done.stderr
        was = "Python 3.10.13" if old == "3.10" else "an interpreter that does not run"
        assert f"== replacing {venv} ({was}, not CPython {REAL_VERSION});" in done.stdout
        assert os.listdir(place) == ["venv"]
        assert not (venv / "marker").exists()
        # Made where it stays: pip's scripts name this folder.
        assert (venv / "bin" / "pip").read_text().startswith(f"#!{venv}/bin/python")
        subprocess.run([str(venv / "bin" / "python"), "-c", "import scikit_build_core"], check=True)

    def test_a_matching_one_is_kept(self, fakebin: Path, place: Path, index: str) -> None:
        venv = make_env(place / "venv", pip=True)
        inode = venv.stat().st_ino
        done = run_setup(REAL, venv, fakebin, index=index)
        assert done.returncode == 0, done.stdout + done.stderr
        assert "replacing" not in done.stdout and "creating" not in done.stdout
        assert (venv / "marker").exists() and venv.stat().st_ino == inode
        assert os.listdir(place) == ["venv"]
        subprocess.run([str(venv / "bin" / "python"), "-c", "import scikit_build_core"], check=True)


# A folder given as VENV that is no venv (no pyvenv.cfg): what it holds, and
# how the one line names it. Each is refused and kept whole.
def _conda_310(venv: Path, tmp_path: Path) -> None:
    (venv / "bin").mkdir(parents=True)
    _write_program(venv / "bin" / "python", stand_in(tmp_path, "conda-python", PY310).read_text())
    (venv / "conda-meta").mkdir()
    (venv / "conda-meta" / "history").write_text("==> 2024-10-21 12:00:00 <==\n+defaults::python-3.10.13\n")
    (venv / "lib" / "python3.10" / "site-packages" / "mypkg").mkdir(parents=True)
    (venv / "lib" / "python3.10" / "site-packages" / "mypkg" / "__init__.py").write_text("VALUE = 1\n")
    (venv / "notebooks").mkdir()
    (venv / "notebooks" / "analysis.ipynb").write_text('{"cells": []}\n')


def _project(venv: Path, tmp_path: Path, python: str | None) -> None:
    (venv / "src").mkdir(parents=True)
    (venv / "src" / "main.py").write_text("print('mine')\n")
    (venv / "USER_NOTE.txt").write_text("not to be lost\n")
    if python == "3.10":
        (venv / "bin").mkdir()
        _write_program(venv / "bin" / "python", stand_in(tmp_path, "own-python", PY310).read_text())
    elif python == "dangling":
        (venv / "bin").mkdir()
        (venv / "bin" / "python").symlink_to(tmp_path / "uninstalled" / "python3.10")


NOT_A_VENV_PYTHON = f"has no pyvenv.cfg, so it is no venv, and its bin/python is {{}}, not CPython {REAL_VERSION}; " \
                    "only a venv is replaced, and"
NOT_A_VENV = [
    pytest.param(_conda_310, NOT_A_VENV_PYTHON.format("Python 3.10.13"), id="conda-3.10"),
    pytest.param(lambda v, t: _project(v, t, "3.10"), NOT_A_VENV_PYTHON.format("Python 3.10.13"),
                 id="project-with-python-3.10"),
    pytest.param(lambda v, t: _project(v, t, "dangling"),
                 NOT_A_VENV_PYTHON.format("an interpreter that does not run"), id="project-with-dangling-python"),
    pytest.param(lambda v, t: _project(v, t, None),
                 "has no pyvenv.cfg, so it is no venv, and it has files; a venv is made only in an empty folder, and",
                 id="project-without-python"),
    pytest.param(lambda v, t: v.write_text("a file\n"), "is not a folder;", id="file"),
]


def _only_folders(venv: Path) -> None:
    """What `python -m venv` has made when it is stopped before pyvenv.cfg."""
    for sub in ("bin", "include", f"lib/python3.{REAL_MINOR}/site-packages"):
        (venv / sub).mkdir(parents=True)
    (venv / "lib64").symlink_to("lib")


class TestNotAVenv:
    @pytest.mark.parametrize("make, why", NOT_A_VENV)
    def test_refused_and_kept_whole(self, fakebin: Path, place: Path, tmp_path: Path, index: str,
                                    make, why: str) -> None:
        venv = place / "venv"
        make(venv, tmp_path)
        before = snapshot(place)
        done = run_setup(REAL, venv, fakebin, index=index)
        assert done.returncode == 1, done.stdout + done.stderr
        assert done.stderr == f"setup.sh: VENV={venv} {why} {venv} is left as it is\n"
        assert "replacing" not in done.stdout and "creating" not in done.stdout
        assert snapshot(place) == before

    @pytest.mark.parametrize("make", [
        pytest.param(lambda venv: None, id="missing"),
        pytest.param(lambda venv: venv.mkdir(), id="empty"),
        pytest.param(_only_folders, id="only-folders"),
    ])
    def test_a_venv_is_made_where_nothing_is_lost(self, fakebin: Path, place: Path, index: str, make) -> None:
        venv = place / "venv"
        make(venv)
        done = run_setup(REAL, venv, fakebin, index=index)
        assert done.returncode == 0, done.stdout + done.stderr
        assert f"== creating {venv} (CPython {REAL_VERSION})" in done.stdout
        assert os.listdir(place) == ["venv"]
        subprocess.run([str(venv / "bin" / "python"), "-c", "import scikit_build_core"], check=True)


_GATES: list["Gate"] = []


@pytest.fixture(autouse=True)
def _gates_opened_after_each_test() -> Iterator[None]:
    """A stand-in still stopped at a gate when its test ends (a run the test
    interrupted never got past it) is let go, so that none is left behind."""
    yield
    while _GATES:
        _GATES.pop().open()


class Gate:
    """A place a stand-in program stops at: it makes `reached`, then waits
    until the test opens the gate (every gate is opened when its test ends).
    Waiting for it fails the test if setup.sh ends first."""

    def __init__(self, folder: Path) -> None:
        folder.mkdir(parents=True, exist_ok=True)
        self.reached = folder / "reached"
        self.opened = folder / "open"
        self.shell = (f"touch {shlex.quote(str(self.reached))}; "
                      f"while [ ! -e {shlex.quote(str(self.opened))} ]; do sleep 0.05; done")
        _GATES.append(self)

    def wait(self, proc: subprocess.Popen[str]) -> None:
        # The bound only keeps a broken script from hanging the session.
        for _ in range(6000):
            if self.reached.exists():
                return
            if proc.poll() is not None:
                out, err = proc.communicate()
                pytest.fail(f"setup.sh ended ({proc.returncode}) before the gate: {out}{err}")
            time.sleep(0.02)
        proc.kill()
        pytest.fail("setup.sh never reached the gate")

    def open(self) -> None:
        self.opened.touch()


def _venv_stops(tmp_path: Path, gate: Gate, *, half: bool = False) -> Path:
    """This test's interpreter, whose `-m venv DIR` stops at the gate: with
    `half`, once DIR is a venv without pip (as ensurepip runs)."""
    first = f"{shlex.quote(REAL)} -m venv --without-pip \"$3\"\n  " if half else ""
    (tmp_path / "gated").mkdir()
    return _write_program(tmp_path / "gated" / "python3", f"""#!/bin/sh
if [ "$1" = -m ] && [ "$2" = venv ]; then
  {first}{gate.shell}
fi
exec {shlex.quote(REAL)} "$@"
""")


def _rm_stops(tmp_path: Path, pattern: str, gate: Gate, first: str = "") -> Path:
    """A folder with an `rm` that, given an argument matching the shell
    pattern, runs `first` on it (as $a) and stops at the gate before it does
    what rm does."""
    folder = tmp_path / "rm-bin"
    folder.mkdir()
    _write_program(folder / "rm", f"""#!/bin/sh
for a in "$@"; do
  case "$a" in
    {pattern}) {first}
      {gate.shell} ;;
  esac
done
exec /bin/rm "$@"
""")
    return folder


def _old_one_back(err: str, venv: Path, before: object, place: Path, *, only: bool = False) -> None:
    """The run said the old environment is back (as its last line, or with
    `only` as its one line on stderr), and it is, whole, alone in `place`."""
    back = f"setup.sh: the new {venv} was not finished; the old one is back\n"
    assert err == back if only else err.endswith(back), err
    assert snapshot(venv) == before
    assert os.listdir(place) == ["venv"]


def _leftovers(place: Path, kind: str) -> list[Path]:
    return sorted(place.glob(f"venv.{kind}.*"))


class TestSignals:
    # How the signal comes: to the whole run (Ctrl-C: rm is stopped halfway)
    # or to the script alone (rm finishes, then the script's trap runs).
    @pytest.mark.parametrize("group, signum, rc", [
        pytest.param(True, signal.SIGINT, 130, id="ctrl-c"),
        pytest.param(False, signal.SIGINT, 130, id="kill-INT"),
        pytest.param(False, signal.SIGTERM, 143, id="kill"),
    ])
    def test_one_while_the_old_one_is_removed_keeps_the_new_one(
            self, fakebin: Path, place: Path, tmp_path: Path, index: str,
            group: bool, signum: int, rc: int) -> None:
        venv = _old_env(place, tmp_path, "3.10")
        gate = Gate(tmp_path / "gate")
        # Half of the old one goes before the gate, as a large one goes in part.
        rm_bin = _rm_stops(tmp_path, f"{shlex.quote(str(place))}/venv.removing.*", gate,
                           first='/bin/rm -rf "$a/lib"')
        run = start_setup(REAL, venv, rm_bin, fakebin, index=index)
        gate.wait(run)
        (os.killpg if group else os.kill)(run.pid, signum)
        gate.open()
        out, err = run.communicate(timeout=300)
        assert run.returncode == rc, out + err
        assert "the old one is back" not in err
        # The new one, complete, in its place.
        assert (venv / "pyvenv.cfg").exists() and not (venv / "marker").exists()
        subprocess.run([str(venv / "bin" / "python"), "-c", "import scikit_build_core"], check=True)
        assert not _leftovers(place, "replaced")
        gone = _leftovers(place, "removing")
        if group:
            assert len(gone) == 1 and (gone[0] / "bin").exists() and not (gone[0] / "lib").exists()
            assert err == f"setup.sh: {venv} is complete; {gone[0]}, what is left of the old one, " \
                          "is removed by the next run\n"
        else:
            assert gone == [] and err == ""
        # The next run takes what is left away and keeps the new one.
        inode = venv.stat().st_ino
        again = run_setup(REAL, venv, fakebin, index=index)
        assert again.returncode == 0, again.stdout + again.stderr
        assert [line for line in again.stdout.splitlines() if "removing" in line] == [
            f"== removing {g}, an old environment a stopped run was removing" for g in gone]
        assert "replacing" not in again.stdout and venv.stat().st_ino == inode
        assert os.listdir(place) == ["venv"]

    @pytest.mark.parametrize("group, signum, rc", [
        pytest.param(True, signal.SIGINT, 130, id="ctrl-c"),
        pytest.param(False, signal.SIGINT, 130, id="kill-INT"),
        pytest.param(False, signal.SIGTERM, 143, id="kill"),
    ])
    def test_one_while_the_new_one_is_made_brings_the_old_one_back(
            self, fakebin: Path, place: Path, tmp_path: Path, group: bool, signum: int, rc: int) -> None:
        venv = _old_env(place, tmp_path, "3.10")
        before = snapshot(venv)
        gate = Gate(tmp_path / "gate")
        run = start_setup(_venv_stops(tmp_path, gate, half=True), venv, fakebin)
        gate.wait(run)
        (os.killpg if group else os.kill)(run.pid, signum)
        gate.open()
        out, err = run.communicate(timeout=300)
        assert run.returncode == rc, out + err
        _old_one_back(err, venv, before, place)

    def test_a_second_ctrl_c_while_the_old_one_comes_back(self, fakebin: Path, place: Path,
                                                           tmp_path: Path) -> None:
        venv = _old_env(place, tmp_path, "3.10")
        before = snapshot(venv)
        making, removing = Gate(tmp_path / "making"), Gate(tmp_path / "removing")
        rm_bin = _rm_stops(tmp_path, shlex.quote(str(venv)), removing)
        run = start_setup(_venv_stops(tmp_path, making, half=True), venv, rm_bin, fakebin)
        making.wait(run)
        os.killpg(run.pid, signal.SIGINT)
        removing.wait(run)
        os.killpg(run.pid, signal.SIGINT)
        removing.open()
        out, err = run.communicate(timeout=300)
        assert run.returncode == 130, out + err
        _old_one_back(err, venv, before, place, only=True)


class TestStoppedRuns:
    def test_a_run_killed_outright_is_undone_by_the_next(self, fakebin: Path, place: Path, tmp_path: Path,
                                                          empty_index: str) -> None:
        venv = _old_env(place, tmp_path, "3.10")
        before = snapshot(venv)
        gate = Gate(tmp_path / "gate")
        killed = start_setup(_venv_stops(tmp_path, gate, half=True), venv, fakebin)
        gate.wait(killed)
        os.killpg(killed.pid, signal.SIGKILL)
        out, _ = killed.communicate(timeout=300)
        aside, = _leftovers(place, "replaced")
        assert f"the old one waits as {aside} until the new one is made" in out
        assert (venv / "pyvenv.cfg").exists() and not (venv / "marker").exists()
        # The next run (whose own replacement fails here) does not wait for
        # the killed one's lock, and first brings the old one back.
        done = run_setup(REAL, venv, fakebin, index=empty_index)
        assert done.returncode == 1, done.stdout + done.stderr
        assert "waiting" not in done.stdout
        assert f"== bringing back {aside}, the old environment of a run stopped before the new one was made" \
            in done.stdout.splitlines()
        _old_one_back(done.stderr, venv, before, place)

    # The second on the same VENV, on one beside it (the lock is the folder
    # it is in), or on the same by another path.
    @pytest.mark.parametrize("second", [
        pytest.param(lambda place, tmp_path: place / "venv", id="same"),
        pytest.param(lambda place, tmp_path: place / "venv2", id="beside"),
        pytest.param(lambda place, tmp_path: _symlink(tmp_path / "links" / "venv", place / "venv"),
                     id="symlink-to-it"),
        pytest.param(lambda place, tmp_path: _symlink(tmp_path / "linked", place) / "venv",
                     id="through-a-symlinked-folder"),
    ])
    def test_two_runs_at_once_take_turns(self, fakebin: Path, place: Path, tmp_path: Path, index: str,
                                         second: Callable[[Path, Path], Path]) -> None:
        venv = place / "venv"
        other = second(place, tmp_path)
        gate = Gate(tmp_path / "gate")
        first = start_setup(_venv_stops(tmp_path, gate), venv, fakebin, index=index)
        gate.wait(first)
        later = start_setup(REAL, other, fakebin, index=index)
        assert later.stdout is not None
        lines = []
        for line in later.stdout:
            lines.append(line)
            if line.startswith("== waiting"):
                break
        assert lines[-1] == f"== waiting for another setup.sh at work beside {other}\n", lines
        gate.open()
        out1, err1 = first.communicate(timeout=300)
        out2, err2 = later.communicate(timeout=300)
        assert (first.returncode, later.returncode) == (0, 0), out1 + err1 + out2 + err2
        assert f"== creating {venv}" in out1
        made = sorted({"venv", other.name})
        if other.name == "venv":
            # The second found the first's environment made and kept it.
            assert "creating" not in out2 and "replacing" not in out2 and err2 == ""
        assert sorted(os.listdir(place)) == made
        for name in made:
            subprocess.run([str(place / name / "bin" / "python"), "-c", "import scikit_build_core"], check=True)

    @pytest.mark.parametrize("code, error", [
        pytest.param(65, "Bad file descriptor", id="EBADF"),
        pytest.param(71, "No locks available", id="ENOLCK"),
    ])
    def test_a_lock_that_cannot_be_taken_is_no_other_run(self, fakebin: Path, place: Path, tmp_path: Path,
                                                         index: str, code: int, error: str) -> None:
        venv = place / "venv"
        done = run_setup(REAL, venv, _flock_fails(tmp_path, code, error), fakebin, index=index)
        assert done.returncode == 0, done.stdout + done.stderr
        assert "waiting" not in done.stdout
        assert done.stderr == f"setup.sh: {os.path.realpath(place)} cannot be locked (flock: 9: {error}), " \
                              f"so this run does not take turns with others on {venv}; going on\n"
        subprocess.run([str(venv / "bin" / "python"), "-c", "import scikit_build_core"], check=True)

    @pytest.mark.parametrize("own", [
        pytest.param(False, id="two-asides"),
        pytest.param(True, id="aside-beside-own-files"),
    ])
    def test_what_cannot_be_told_apart_is_left(self, fakebin: Path, place: Path, tmp_path: Path,
                                               own: bool) -> None:
        make_env(place / "venv.replaced.aaaaaa")
        if own:
            _project(place / "venv", tmp_path, None)
        else:
            make_env(place / "venv.replaced.bbbbbb")
        before = snapshot(place)
        done = run_setup(REAL, place / "venv", fakebin)
        assert done.returncode == 1, done.stdout + done.stderr
        assert done.stderr.count("\n") == 1 and done.stderr.endswith("left as they are\n")
        assert snapshot(place) == before


def _flock_fails(tmp_path: Path, code: int, error: str) -> Path:
    """A flock that fails as util-linux 2.38's does where flock(2) does (an
    NFS mount gives EBADF for a descriptor not open for writing): it names
    the descriptor, and exits 65 for EBADF, 71 for ENOLCK."""
    folder = tmp_path / "flock-bin"
    folder.mkdir()
    _write_program(folder / "flock", f"""#!/bin/sh
for fd in "$@"; do :; done
echo "flock: $fd: {error}" >&2
exit {code}
""")
    return folder


def _symlink(link: Path, target: Path) -> Path:
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(target)
    return link
