"""scripts/setup.sh and the environment it keeps (VENV).

An interpreter that cannot make the environment (Python 2, a CPython older
than 3.11, another implementation, one without venv or ensurepip, a program
that is no Python at all) stops the script with one line on stderr before
anything at VENV is touched. What is at VENV decides the rest. Besides what
it made itself and, in an environment used as it is, what pip replaces and
what there is of a pip that is not whole, a run removes only what a stopped
`python -m venv` left at VENV and what a stopped run of the script left
beside it, only while it holds the lock, and nothing across a mount point
(or what may be one, where the mount table cannot be read). An empty VENV
folder holds nothing to lose: the new environment's rename takes its place,
lock or none. By what is at VENV:

- nothing, an empty folder, or (under the lock) what a `python -m venv`
  stopped early leaves (its first empty folders and lib64 link, and 3.13's
  .gitignore, nothing else): a new venv is made beside VENV, in a folder of
  the script's own (VENV.new.XXXXXX), its packages are installed, the files
  in it that name where it was made are made to name VENV, and it is moved
  into place with one rename. A failure or a signal (any whose default ends
  a process) before that leaves VENV as it was, whether or not the line that
  says so can be written; from then on a signal is not heeded. What a run
  killed outright left beside VENV, the next run that holds the lock
  removes; any other folder by that name, any with a mount point in it (any
  with an environment in it, where the mount table cannot be read), and
  every one where the lock cannot be taken, it leaves, and names;
- a folder whose bin/python runs the interpreter's minor version (a venv, or
  a conda environment with no pyvenv.cfg) is used as it is, given pip by its
  interpreter's ensurepip where it has none, or none that is whole; a signal
  as pip replaces its own files (its upgrade, downloaded first, or
  ensurepip) lets it finish, and says so at once, however often it comes;
  one as pip downloads (an index that stalls or trickles) ends the run at
  once; pip fetches its upgrade's wheel once, and only where the index has
  a later pip;
- anything else (a venv of another version or whose interpreter does not
  run, a folder holding more, a mount point or a folder holding one, a file)
  stops the script with one line, and is kept whole.

Runs on one environment take turns, whatever path names it; a lock that
cannot be taken at all is no other run's. The run's temporary folder goes
where pip's temporary files go, where Python's tempfile puts them.

Each test runs setup.sh under the bash on PATH, and under each older one
that VELMORA_BASHES names (scripts/build-bash.sh builds 5.0 and 5.1.16).

Signals and kills come at chosen moments: stand-ins of the interpreter
(`-m venv`), of `mktemp`, `grep`, `mv` and `rm`, the package index, and pip
itself in a venv (a module its interpreter imports as it starts) stop at a
gate the test opens (class Gate), so no test depends on timing. The mount
points are real ones, made where the tests run as root, and so is a /proc
unmounted in a mount namespace of the script's own.

The interpreters that are refused are stand-ins: shell scripts that run this
test's interpreter with `sys.version_info`, `sys.version`,
`sys.implementation` or `sys.modules` set first as the real one would have
them, so the script's own question is answered as that interpreter answers it.
pip downloads from a package index on 127.0.0.1 that serves stand-in wheels of
requirements-build.txt's pins (each an empty package of that name and version)
and, for pip's own upgrade, a wheel of this test's pip as its next release.

The script checks the system packages with dpkg first and installs the
missing ones with apt-get; these tests run only where it would install none
(apt-get and sudo are replaced by programs that fail, so it never does). The
one exception waits for apt's locks: the real apt-get runs there, on a
stand-in of apt's folders (APT_CONFIG) with nothing to install.
"""
from __future__ import annotations

import base64
import contextlib
import fcntl
import functools
import hashlib
import http.server
import importlib
import importlib.metadata
import importlib.util
import io
import json
import os
import re
import resource
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import types
import zipfile
from pathlib import Path
from typing import Callable, Iterator, Sequence

import pytest

from fixtures.raw import RawConnection, RawServer

ROOT = Path(__file__).resolve().parent.parent
SETUP = ROOT / "scripts" / "setup.sh"
REAL = sys.executable
REAL_VERSION = "%d.%d.%d" % sys.version_info[:3]
REAL_MINOR = sys.version_info[1]

# The bashes setup.sh runs under: the one its `#!/usr/bin/env bash` finds on
# PATH, always, and each that VELMORA_BASHES names (paths, relative to the
# repository or absolute, with `:` between them: what scripts/build-bash.sh
# prints), which runs it as `BASH scripts/setup.sh`. With any named, each
# test runs under each bash, its id naming that bash's version (`-k
# bash-5.0.0` picks its rows).
_OTHER_BASHES = [str(ROOT / p) for p in os.environ.get("VELMORA_BASHES", "").split(os.pathsep) if p]


@functools.cache
def _bash_id(bash: str | None) -> str:
    try:
        done = subprocess.run([bash or "bash", "-c", 'echo "${BASH_VERSION%%(*}"'], capture_output=True, text=True)
        version, why = done.stdout.strip(), done.stderr.strip()
    except OSError as e:
        version, why = "", str(e)
    if not version:
        raise pytest.UsageError(f"VELMORA_BASHES names {bash}, which does not run: {why}")
    return f"bash-{version}"


def pytest_generate_tests(metafunc: pytest.Metafunc) -> None:
    if _OTHER_BASHES:
        bashes = [None, *_OTHER_BASHES]
        metafunc.parametrize("under_bash", bashes, ids=list(map(_bash_id, bashes)), indirect=True, scope="module")


# How setup.sh is run: by its own `#!` line ([]) or by a bash named ([BASH]).
_RUN_BY: list[str] = []


@pytest.fixture(autouse=True, scope="module")
def under_bash(request: pytest.FixtureRequest) -> Iterator[None]:
    bash = getattr(request, "param", None)
    _RUN_BY[:] = [] if bash is None else [bash]
    yield
    _RUN_BY.clear()


def _setup(*args: str) -> list[str]:
    """The command that runs setup.sh with `args`, under the test's bash."""
    return [*_RUN_BY, str(SETUP), *args]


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


# pip as this test's interpreter has it. Copied into a venv made without it,
# it stands in for ensurepip (seconds a venv) where how the venv is made is
# not what a test looks at.
_PIP = Path(importlib.util.find_spec("pip").origin).parent  # type: ignore[union-attr, arg-type]
_PIP_FILES = [_PIP, *sorted(_PIP.parent.glob("pip-*.dist-info"))]
_SITE = f"lib/python3.{REAL_MINOR}/site-packages"
# A stand-in interpreter's `-m venv DIR` ("$3"), made so.
_QUICK_VENV = (f'{shlex.quote(REAL)} -m venv --without-pip "$3" && '
               f'cp -R {" ".join(shlex.quote(str(f)) for f in _PIP_FILES)} "$3/{_SITE}/"')


def make_env(path: Path, *, pip: bool = False) -> Path:
    """An environment of this test's interpreter, with a marker file in it."""
    subprocess.run([REAL, "-m", "venv", "--without-pip", str(path)], check=True)
    if pip:
        for source in _PIP_FILES:
            shutil.copytree(source, path / _SITE / source.name, symlinks=True)
    (path / "marker").write_text("made before setup.sh ran\n")
    return path


def quick_python(tmp_path: Path) -> Path:
    """This test's interpreter, whose `-m venv DIR` copies pip in."""
    (tmp_path / "quick").mkdir(exist_ok=True)
    return _write_program(tmp_path / "quick" / "python3", f"""#!/bin/sh
if [ "$1" = -m ] && [ "$2" = venv ]; then
  {_QUICK_VENV}
  exit
fi
exec {shlex.quote(REAL)} "$@"
""")


def _setup_env(python: Path | str, venv: Path, bins: tuple[Path, ...], index: str) -> dict[str, str]:
    env = dict(_BASE_ENV)
    env.update(
        PYTHON=str(python), VENV=str(venv),
        PATH=os.pathsep.join([*map(str, bins), env.get("PATH", os.defpath)]),
        PIP_CONFIG_FILE=os.devnull, PIP_INDEX_URL=index, PIP_FIND_LINKS="", PIP_RETRIES="0",
        PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
    )
    return env


def run_setup(python: Path | str, venv: Path, *bins: Path, index: str = "http://127.0.0.1:9/simple/",
              wrap: Sequence[str] = (), extra_env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    """setup.sh run to its end; `wrap`, a command that runs it (no_mount_table);
    `extra_env` adds to its environment."""
    env = _setup_env(python, venv, bins, index)
    env.update(extra_env or {})
    return subprocess.run([*wrap, *_setup("demo")], env=env, capture_output=True, text=True, timeout=300)


def start_setup(python: Path | str, venv: Path, *bins: Path, index: str = "http://127.0.0.1:9/simple/",
                output: int = subprocess.PIPE, wrap: Sequence[str] = (),
                extra_env: dict[str, str] | None = None) -> subprocess.Popen[str]:
    """setup.sh started in a process group of its own, as a terminal starts
    it: os.killpg is Ctrl-C (or a kill of the whole run), os.kill reaches the
    script alone (a `wrap` execs it in the process it starts). The signals
    the tests send are at their defaults, as from a terminal, even where the
    suite runs in the background of a shell without job control (which
    ignores SIGINT and SIGQUIT there) or under nohup (SIGHUP): a shell cannot
    trap a signal ignored when it starts. What a Ctrl-\\ ends writes no core
    file. Its stdout and stderr are pipes the test reads, or `output` (a
    descriptor) for both; `extra_env` adds to its environment."""
    env = _setup_env(python, venv, bins, index)
    env.update(extra_env or {})

    def default_signals() -> None:
        for signum in {p.values[1] for p in SIGNALS}:
            signal.signal(signum, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    run = subprocess.Popen([*wrap, *_setup("demo")], env=env, stdout=output, stderr=output,
                           text=True, start_new_session=True, preexec_fn=default_signals)
    _RUNS.append(run)
    return run


_RUNS: list[subprocess.Popen[str]] = []


@pytest.fixture(autouse=True)
def _runs_ended_after_each_test() -> Iterator[None]:
    """A run its test left going (one that hung, past the test's bound) is
    killed with all it started, so that none spins on beside the next."""
    yield
    while _RUNS:
        run = _RUNS.pop()
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.communicate()


@pytest.fixture(scope="module")
def fakebin(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """apt-get and sudo that fail, first on PATH; skips the module when the
    system packages are not all installed (setup.sh would install them)."""
    folder = tmp_path_factory.mktemp("fakebin")
    for name in ("apt-get", "sudo"):
        _write_program(folder / name, f"#!/bin/sh\necho 'setup.sh would run {name} here' >&2\nexit 99\n")
    env = dict(_BASE_ENV, PATH=f"{folder}{os.pathsep}{_BASE_ENV.get('PATH', os.defpath)}")
    done = subprocess.run(_setup("packages"), env=env, capture_output=True, text=True)
    if done.returncode != 0 or "already installed" not in done.stdout:
        pytest.skip(f"`scripts/setup.sh packages` would install system packages: {done.stdout.strip()}")
    return folder


@pytest.fixture
def place(tmp_path: Path) -> Path:
    """The folder VENV is made in, holding nothing else."""
    folder = tmp_path / "place"
    folder.mkdir()
    return folder


def _write_wheel(path: Path, files: dict[str, bytes]) -> None:
    """A wheel of `files`, its .dist-info's among them, and its RECORD last."""
    info, = {name.split("/")[0] for name in files if name.endswith(".dist-info/METADATA")}
    record = [
        f"{name},sha256={base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=').decode()},{len(data)}"
        for name, data in files.items()
    ] + [f"{info}/RECORD,,"]
    with zipfile.ZipFile(path, "w") as z:
        for name, data in files.items():
            z.writestr(name, data)
        z.writestr(f"{info}/RECORD", "\n".join(record) + "\n")


def _stand_in_wheel(folder: Path, name: str, version: str) -> str:
    module = re.sub(r"[-_.]+", "_", name).lower()
    info = f"{module}-{version}.dist-info"
    wheel = f"{module}-{version}-py3-none-any.whl"
    _write_wheel(folder / wheel, {
        f"{module}/__init__.py": b"",
        f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode(),
        f"{info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    })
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


def _stand_in_index(root: Path, pip: Path | None = None) -> None:
    """A package index (PEP 503) with a stand-in wheel of each pin of
    requirements-build.txt; with no `pip` wheel, it has no pip, so pip stays
    as it is."""
    (root / "files").mkdir(parents=True)
    wheels = [(name, _stand_in_wheel(root / "files", name, version))
              for name, version in _pins(ROOT / "requirements-build.txt")]
    if pip is not None:
        shutil.copy(pip, root / "files")
        wheels.append(("pip", pip.name))
    for name, wheel in wheels:
        project = root / "simple" / re.sub(r"[-_.]+", "-", name).lower()
        project.mkdir(parents=True)
        (project / "index.html").write_text(f'<a href="../../files/{wheel}">{wheel}</a>\n')


def _serve(root: Path, gate: "Gate | None" = None, fetched: list[str] | None = None) -> Iterator[str]:
    """An index of `root` on 127.0.0.1; with `gate`, each download stops at
    it; `fetched` gets the path of each file asked for."""
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, format: str, *args: object) -> None:
            pass

        def do_GET(self) -> None:
            if fetched is not None and self.path.startswith("/files/"):
                fetched.append(self.path)
            if gate is not None and self.path.startswith("/files/"):
                gate.reached.touch()
                while not gate.opened.exists():
                    time.sleep(0.05)
            super().do_GET()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(root)))
    # A download that a killed pip left is no fault of the index.
    server.handle_error = lambda request, client_address: None  # type: ignore[method-assign]
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/simple/"
    finally:
        if gate is not None:
            gate.open()
        server.shutdown()
        server.server_close()
        thread.join()


@pytest.fixture
def index(tmp_path: Path) -> Iterator[str]:
    root = tmp_path / "index"
    _stand_in_index(root)
    yield from _serve(root)


@pytest.fixture
def gated_index(tmp_path: Path) -> Iterator[tuple[str, "Gate"]]:
    """The same index, whose downloads stop at a gate: pip stops there while
    it installs the packages."""
    root = tmp_path / "gated-index"
    _stand_in_index(root)
    gate = Gate(tmp_path / "download")
    for url in _serve(root, gate):
        yield url, gate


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


def _as_310(venv: Path, tmp_path: Path, python: str = "3.10") -> Path:
    """A venv of this test's interpreter made one of CPython 3.10 (`python`
    "3.10"), or one whose interpreter is gone ("gone": a pyenv version
    uninstalled since)."""
    subprocess.run([REAL, "-m", "venv", "--without-pip", str(venv)], check=True)
    exe = venv / "bin" / "python"
    exe.unlink()
    if python == "3.10":
        _write_program(exe, stand_in(tmp_path, "old-python", PY310).read_text())
    else:
        exe.symlink_to(tmp_path / "uninstalled" / "python3.10")
    return venv


def _venv_310(venv: Path, tmp_path: Path, python: str = "3.10") -> None:
    _as_310(venv, tmp_path, python)
    (venv / "marker").write_text("made before setup.sh ran\n")


def _project_with_venv_310(venv: Path, tmp_path: Path) -> None:
    """A project folder in which `python3.10 -m venv .` was run: its own
    files, and a git repository with work not committed."""
    (venv / "src").mkdir(parents=True)
    (venv / "src" / "app.py").write_text("print('mine')\n")
    (venv / "README.md").write_text("# My project\n")
    (venv / "notes").mkdir()
    (venv / "notes" / "todo.md").write_text("- not to be lost\n")
    (venv / ".git" / "refs" / "heads").mkdir(parents=True)
    (venv / ".git" / "HEAD").write_text("ref: refs/heads/main\n")
    (venv / ".git" / "index").write_bytes(b"DIRC\x00\x00\x00\x02\x00\x00\x00\x01")
    _as_310(venv, tmp_path)


def _venv_310_with_checkouts(venv: Path, tmp_path: Path) -> None:
    """A venv of 3.10 with the checkouts `pip install -e git+...` puts in its
    src/."""
    _as_310(venv, tmp_path)
    checkout = venv / "src" / "mylib"
    (checkout / "mylib").mkdir(parents=True)
    (checkout / "mylib" / "__init__.py").write_text("VALUE = 'edited, not committed'\n")
    (checkout / ".git").mkdir()
    (checkout / ".git" / "HEAD").write_text("ref: refs/heads/main\n")


def _conda_310(venv: Path, tmp_path: Path) -> None:
    (venv / "bin").mkdir(parents=True)
    _write_program(venv / "bin" / "python", stand_in(tmp_path, "conda-python", PY310).read_text())
    (venv / "conda-meta").mkdir()
    (venv / "conda-meta" / "history").write_text("==> 2024-10-21 12:00:00 <==\n+defaults::python-3.10.13\n")
    (venv / "lib" / "python3.10" / "site-packages" / "mypkg").mkdir(parents=True)
    (venv / "lib" / "python3.10" / "site-packages" / "mypkg" / "__init__.py").write_text("VALUE = 1\n")
    (venv / "notebooks").mkdir()
    (venv / "notebooks" / "analysis.ipynb").write_text('{"cells": []}\n')


def _conda_of_this_version(venv: Path, tmp_path: Path) -> None:
    """A conda-style environment of this test's minor version: no pyvenv.cfg,
    a bin/python that runs that version and installs into a folder of its
    own inside (here a venv of it), and the user's files."""
    inner = make_env(venv / "pkgs" / "python", pip=True)
    (venv / "bin").mkdir()
    _write_program(venv / "bin" / "python", f'#!/bin/sh\nexec {shlex.quote(str(inner / "bin" / "python"))} "$@"\n')
    (venv / "conda-meta").mkdir()
    (venv / "conda-meta" / "history").write_text(f"+defaults::python-{REAL_VERSION}\n")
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


def _only_folders(venv: Path) -> Path:
    """What `python -m venv` (3.11 to 3.13) has made when it is stopped before
    pyvenv.cfg (3.13: before .gitignore): its empty folders and the lib64
    link, as its `ensure_directories` makes them."""
    for sub in (f"include/python3.{REAL_MINOR}", f"lib/python3.{REAL_MINOR}/site-packages", "bin"):
        (venv / sub).mkdir(parents=True)
    (venv / "lib64").symlink_to("lib")
    return venv


# What `python3.13 -m venv` writes in .gitignore, right after its folders.
VENV_GITIGNORE = "# Created by venv; see https://docs.python.org/3/library/venv.html\n*\n"


def _stopped_313(venv: Path, gitignore: str = VENV_GITIGNORE) -> Path:
    """What `python3.13 -m venv` has made when it is stopped before
    pyvenv.cfg: its folders, then .gitignore, holding `gitignore` (where it
    is venv's own text and this test's venv writes one, by venv itself)."""
    _only_folders(venv)
    builder = importlib.import_module("venv").EnvBuilder()
    if gitignore == VENV_GITIGNORE and hasattr(builder, "create_git_ignore_file"):
        builder.create_git_ignore_file(types.SimpleNamespace(env_dir=str(venv)))
    else:
        (venv / ".gitignore").write_text(gitignore)
    return venv


def _complete(venv: Path) -> None:
    """VENV is a venv with the packages, and its pip is its own."""
    assert (venv / "pyvenv.cfg").is_file()
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-c", "import scikit_build_core"], check=True)
    pip = subprocess.run([python, "-m", "pip", "--version"], capture_output=True, text=True, check=True)
    where = re.fullmatch(r"pip \S+ from (.*) \(python [0-9.]+\)\n", pip.stdout)
    assert where and os.path.realpath(where[1]).startswith(f"{os.path.realpath(venv)}/lib/"), pip.stdout


def _asides(place: Path) -> list[Path]:
    return sorted(place.glob("venv.new.*"))


def _elsewhere(tmp_path: Path) -> Path:
    """A folder of the user's outside VENV, with a folder and a file."""
    folder = tmp_path / "elsewhere"
    if not folder.exists():
        (folder / "data").mkdir(parents=True)
        (folder / "data" / "table.csv").write_text("1,2\n")
        (folder / "notes.txt").write_text("not to be lost\n")
    return folder


def _relinked(venv: Path, name: str, target: Path) -> Path:
    (venv / name).unlink()
    (venv / name).symlink_to(target)
    return venv


def _without_pip_or_ensurepip(venv: Path, tmp_path: Path) -> None:
    """A venv of this version without pip (`--without-pip`) whose interpreter
    has no ensurepip either (Debian's own without python3-venv)."""
    make_env(venv)
    exe = venv / "bin" / "python"
    exe.unlink()
    prelude = "import sys\nsys.modules['pip'] = None\nsys.modules['ensurepip'] = None\n"
    _write_program(exe, stand_in(tmp_path, "python-without-ensurepip", prelude).read_text())


def _half_a_pip_without_ensurepip(venv: Path, tmp_path: Path) -> None:
    """A venv of this version with half a pip (its pip._internal gone), whose
    interpreter has no ensurepip (Debian's own without python3-venv)."""
    make_env(venv, pip=True)
    shutil.rmtree(venv / _SITE / "pip" / "_internal")
    (venv / "bin" / "python").unlink()
    python3 = shlex.quote(str(venv / "bin" / "python3"))
    _write_program(venv / "bin" / "python", f"""#!/bin/sh
if [ "$1" = -c ]; then
  code=$2; shift 2
  exec {python3} -c "import sys; sys.modules['ensurepip'] = None
$code" "$@"
fi
exec {python3} "$@"
""")


# What is at VENV that a run cannot use, and how its one line names it. Each
# is refused and kept whole, with nothing made beside it.
_PYTHON_310 = "Python 3.10.13"
MORE_THAN_A_STOPPED_VENV = (
    "has no pyvenv.cfg, so it is no venv, and it holds more than a `python -m venv` stopped early leaves; "
    "a venv is made only where nothing is, in an empty folder, or in what a `python -m venv` stopped early left")
FOUND_AND_REFUSED = [
    pytest.param(_venv_310, f"is a venv of {_PYTHON_310}, not CPython {REAL_VERSION}", id="venv-3.10"),
    pytest.param(lambda v, t: _venv_310(v, t, "gone"), "is a venv whose bin/python does not run",
                 id="venv-python-gone"),
    pytest.param(_project_with_venv_310, f"is a venv of {_PYTHON_310}, not CPython {REAL_VERSION}",
                 id="project-with-a-venv-3.10"),
    pytest.param(_venv_310_with_checkouts, f"is a venv of {_PYTHON_310}, not CPython {REAL_VERSION}",
                 id="venv-3.10-with-editable-checkouts"),
    pytest.param(_conda_310, "has no pyvenv.cfg, so it is no venv, and its bin/python is "
                 f"{_PYTHON_310}, not CPython {REAL_VERSION}", id="conda-3.10"),
    pytest.param(lambda v, t: _project(v, t, "3.10"), "has no pyvenv.cfg, so it is no venv, and its bin/python "
                 f"is {_PYTHON_310}, not CPython {REAL_VERSION}", id="project-with-python-3.10"),
    pytest.param(lambda v, t: _project(v, t, "dangling"),
                 "has no pyvenv.cfg, so it is no venv, and its bin/python does not run",
                 id="project-with-dangling-python"),
    pytest.param(lambda v, t: _project(v, t, None), MORE_THAN_A_STOPPED_VENV, id="project-without-python"),
    pytest.param(lambda v, t: v.write_text("a file\n"), "is not a folder", id="file"),
    # Folders and links named as a venv's, or empty, that a stopped
    # `python -m venv` does not leave: the user's, kept with the rest.
    pytest.param(lambda v, t: _mkdir(_only_folders(v) / "data" / "2024" / "raw"), MORE_THAN_A_STOPPED_VENV,
                 id="stopped-venv-and-an-empty-folder"),
    pytest.param(lambda v, t: (_mkdir(v / "notes"), _mkdir(v / "data" / "2024" / "raw")), MORE_THAN_A_STOPPED_VENV,
                 id="empty-folders"),
    pytest.param(lambda v, t: _mkdir(v / "bin"), MORE_THAN_A_STOPPED_VENV, id="bin-alone"),
    pytest.param(lambda v, t: _relinked(_only_folders(v), "lib64", _elsewhere(t) / "data"), MORE_THAN_A_STOPPED_VENV,
                 id="lib64-to-a-folder-elsewhere"),
    pytest.param(lambda v, t: [_symlink(_only_folders(v) / "data" / "lib64", _elsewhere(t) / "data"),
                               _symlink(v / "notes" / "lib64", _elsewhere(t) / "notes.txt"),
                               _symlink(v / "cache" / "lib64", t / "nothing")],
                 MORE_THAN_A_STOPPED_VENV, id="lib64-links-deeper"),
    pytest.param(_without_pip_or_ensurepip,
                 f"has no pip, and its bin/python (Python {REAL_VERSION}) has no ensurepip to install it with",
                 id="venv-without-pip-or-ensurepip"),
    pytest.param(_half_a_pip_without_ensurepip,
                 f"has a pip that is not whole ({', '.join(f'{_SITE}/{f.name}' for f in _PIP_FILES)}), and its "
                 f"bin/python (Python {REAL_VERSION}) has no ensurepip to install it with",
                 id="venv-with-half-a-pip-without-ensurepip"),
    # A .gitignore that 3.13's venv does not write, or not there.
    pytest.param(lambda v, t: _stopped_313(v, "*.pyc\n"), MORE_THAN_A_STOPPED_VENV, id="stopped-venv-and-a-gitignore"),
    pytest.param(lambda v, t: (_mkdir(v / "include"), (v / ".gitignore").write_text(VENV_GITIGNORE)),
                 MORE_THAN_A_STOPPED_VENV, id="gitignore-before-the-folders"),
]

# What is at VENV that a run uses as it is, what it says it is, and whether
# its interpreter's ensurepip gives it pip first.
FOUND_AND_USED = [
    pytest.param(lambda v, t: make_env(v, pip=True), f"a venv of Python {REAL_VERSION}", False, id="venv"),
    pytest.param(lambda v, t: make_env(v), f"a venv of Python {REAL_VERSION}", True, id="venv-without-pip"),
    pytest.param(_conda_of_this_version,
                 f"no venv: it has no pyvenv.cfg, and its bin/python is Python {REAL_VERSION}", False,
                 id="conda-of-this-version"),
]


Mount = Callable[..., Path]


@pytest.fixture
def mount() -> Iterator[Mount]:
    """mount(target, *how) runs `mount *how target` (a folder it makes), and
    the test is skipped where mounting is not allowed (not root, or a
    container without the right). Each is unmounted when the test ends."""
    mounted: list[Path] = []

    def do(target: Path, *how: str) -> Path:
        if shutil.which("mount") is None:
            pytest.skip("no mount command here")
        target.mkdir(parents=True, exist_ok=True)
        done = subprocess.run(["mount", *how, str(target)], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"`mount {' '.join(how)} {target}` is not allowed here: {done.stderr.strip()}")
        mounted.append(target)
        return target

    yield do
    for target in reversed(mounted):
        subprocess.run(["umount", str(target)], check=True)


@pytest.fixture
def no_mount_table() -> list[str]:
    """A command that runs setup.sh where the mount table cannot be read, as
    in a bare chroot: in a mount namespace of its own, with /proc unmounted
    (the mounts made before it starts are there too). The test is skipped
    where that is not allowed (not root, or a container without the
    right)."""
    wrap = ["unshare", "--mount", "--propagation", "private", "sh", "-c", 'umount -l /proc && exec "$0" "$@"']
    if shutil.which("unshare") is None:
        pytest.skip("no unshare command here")
    probe = subprocess.run([*wrap, "sh", "-c", "! cat /proc/self/mountinfo"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"/proc cannot be unmounted in a mount namespace of its own here: {probe.stderr.strip()}")
    return wrap


def _table(request: pytest.FixtureRequest, table: str) -> list[str]:
    """How setup.sh is run where the mount table is "readable" or not."""
    return [] if table == "readable" else request.getfixturevalue("no_mount_table")


NO_TABLE = ("the mount table (/proc/self/mountinfo) cannot be read, so a mount point in it cannot be told, "
            "and nothing is removed across one")
_VENV_MOUNTED = ("is a mount point: a new environment is made beside it and moved into its place with a rename, "
                 "which a mount point does not allow")
_HOLDS_MOUNTED = ("holds a mount point, {}: a new environment is made beside VENV and moved into its place with a "
                  "rename, which a mount point in it does not allow")
# An empty volume mounted at VENV, or in it: the new environment, made
# beside VENV, could not be moved into place. Whether it is another volume
# (tmpfs), which its device number tells where the mount table cannot be
# read, or a folder bind-mounted from the same one, which it does not.
MOUNTED = [
    pytest.param(lambda v, t, mount: mount(v, "-t", "tmpfs", "tmpfs"), _VENV_MOUNTED, True, id="tmpfs-at-venv"),
    pytest.param(lambda v, t, mount: mount(v, "--bind", str(_mkdir(t / "volume"))), _VENV_MOUNTED, False,
                 id="bind-mount-at-venv"),
    pytest.param(lambda v, t, mount: mount(_only_folders(v) / "bin", "-t", "tmpfs", "tmpfs"),
                 _HOLDS_MOUNTED.format("bin"), True, id="tmpfs-at-bin-of-a-stopped-venv"),
    pytest.param(lambda v, t, mount: mount(_only_folders(v) / _SITE, "--bind", str(_mkdir(t / "volume"))),
                 _HOLDS_MOUNTED.format(_SITE), False, id="bind-mount-at-site-packages-of-a-stopped-venv"),
    pytest.param(lambda v, t, mount: mount(v / "data", "-t", "tmpfs", "tmpfs"), MORE_THAN_A_STOPPED_VENV, True,
                 id="tmpfs-at-a-folder-of-its-own"),
]
# Each with the mount table read, and the volumes without it too.
MOUNTED_TOLD = [
    pytest.param(*row.values[:2], table, id=f"{row.id}-{table}-table")
    for row in MOUNTED for table in ("readable", "unreadable") if table == "readable" or row.values[2]
]


class TestFoundAtVenv:
    @pytest.mark.parametrize("make, why", FOUND_AND_REFUSED)
    def test_refused_and_kept_whole(self, fakebin: Path, place: Path, tmp_path: Path, index: str,
                                    make: Callable[[Path, Path], object], why: str) -> None:
        venv = place / "venv"
        make(venv, tmp_path)
        self._refused(venv, fakebin, index, why)

    # At once: before anything is made, or installed.
    @pytest.mark.parametrize("make, why, table", MOUNTED_TOLD)
    def test_a_mount_point_is_refused(self, fakebin: Path, place: Path, tmp_path: Path, index: str, mount: Mount,
                                      request: pytest.FixtureRequest, make: Callable[[Path, Path, Mount], object],
                                      why: str, table: str) -> None:
        venv = place / "venv"
        make(venv, tmp_path, mount)
        self._refused(venv, fakebin, index, why, _table(request, table))

    # Without the mount table, a folder bind-mounted at VENV from the same
    # volume is not told from another: the new environment is made, and the
    # rename that would move it into place fails. VENV is as it was, and the
    # run's own folder is kept beside it, and named.
    def test_without_the_mount_table_a_bind_mount_at_venv_fails_the_rename(
            self, fakebin: Path, place: Path, tmp_path: Path, index: str, mount: Mount,
            no_mount_table: list[str]) -> None:
        venv = mount(place / "venv", "--bind", str(_mkdir(tmp_path / "volume")))
        before = snapshot(venv)
        done = run_setup(quick_python(tmp_path), venv, fakebin, index=index, wrap=no_mount_table)
        assert done.returncode == 1, done.stdout + done.stderr
        aside, = _asides(place)
        assert done.stderr.splitlines()[-2:] == [
            f"mv: cannot move '{aside}/venv' to '{venv}': Device or resource busy",
            f"== leaving {aside}: {NO_TABLE}"], done.stderr
        assert snapshot(venv) == before and sorted(os.listdir(place)) == ["venv", aside.name]

    @staticmethod
    def _refused(venv: Path, fakebin: Path, index: str, why: str, wrap: Sequence[str] = ()) -> None:
        place = venv.parent
        before = snapshot(place)
        done = run_setup(REAL, venv, fakebin, index=index, wrap=wrap)
        assert done.returncode == 1, done.stdout + done.stderr
        assert done.stderr == f"setup.sh: VENV={venv} {why}; it is left as it is: " \
                              "remove it, or choose another VENV\n"
        assert "creating" not in done.stdout
        assert snapshot(place) == before

    @pytest.mark.parametrize("make, what, given_pip", FOUND_AND_USED)
    def test_one_of_this_version_is_used_as_it_is(self, fakebin: Path, place: Path, tmp_path: Path,
                                                  index: str, make: Callable[[Path, Path], object],
                                                  what: str, given_pip: bool) -> None:
        venv = place / "venv"
        make(venv, tmp_path)
        (venv / "USER_NOTE.txt").write_text("not to be lost\n")
        before = snapshot(venv)
        done = run_setup(REAL, venv, fakebin, index=index)
        assert done.returncode == 0, done.stdout + done.stderr
        assert f"== using {venv} as it is ({what})" in done.stdout.splitlines()
        assert "creating" not in done.stdout
        # pip adds to it; everything that was there stays, the folder too.
        assert set(before) <= set(snapshot(venv)) and venv.stat().st_ino == before["."][1]
        assert (venv / "USER_NOTE.txt").read_text() == "not to be lost\n"
        assert os.listdir(place) == ["venv"]
        python = str(venv / "bin" / "python")
        subprocess.run([python, "-c", "import scikit_build_core"], check=True)
        # pip is its own: in it, not the interpreter's it was made with.
        pip = subprocess.run([python, "-m", "pip", "--version"], capture_output=True, text=True, check=True)
        where = re.fullmatch(r"pip \S+ from (.*) \(python [0-9.]+\)\n", pip.stdout)
        assert where and os.path.realpath(where[1]).startswith(f"{os.path.realpath(venv)}/"), pip.stdout
        assert (f"== installing pip into {venv} with its interpreter's ensurepip" in done.stdout.splitlines()) \
            == given_pip

    # Made with the interpreter's own ensurepip, as a user's is, where
    # nothing is lost: nothing, an empty folder, one holding only folders, a
    # symlink to nothing (which names where it is made). Each with a name of
    # another kind: as long as a shebang takes, with a space, or longer (for
    # either pip writes `#!/bin/sh` and an exec line), and longer only where
    # the new one is made.
    @pytest.mark.parametrize("make", [
        pytest.param(lambda place: place / "venv", id="missing"),
        pytest.param(lambda place: _mkdir(place / "my venv"), id="empty-with-a-space"),
        pytest.param(lambda place: _only_folders(place / ("v" * max(1, 100 - len(str(place))))),
                     id="only-folders-long-only-beside"),
        pytest.param(lambda place: _stopped_313(place / "venv"), id="stopped-3.13-venv-with-its-gitignore"),
        pytest.param(lambda place: _stopped_313(place / "venv", ""), id="stopped-3.13-venv-writing-its-gitignore"),
        pytest.param(lambda place: _symlink(place / "venv", place.parent / "elsewhere" / ("v" * 140)),
                     id="symlink-to-nothing-long"),
    ])
    def test_a_venv_is_made_where_nothing_is_lost(self, fakebin: Path, place: Path, index: str,
                                                  make: Callable[[Path], Path]) -> None:
        venv = make(place)
        done = run_setup(REAL, venv, fakebin, index=index)
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stderr == ""
        real = Path(os.path.realpath(venv))
        assert os.listdir(place) == [venv.name] and os.listdir(real.parent) == [real.name]
        made_in = re.search(rf"^== creating {re.escape(str(venv))} \(CPython {re.escape(REAL_VERSION)}\), "
                            r"first as (.*)$", done.stdout, re.M)
        assert made_in, done.stdout
        _complete(venv)
        # What names the folder names where it is now: pyvenv.cfg, pip's
        # scripts, the activate scripts (and the prompt is VENV's name). No
        # file names where it was made, but the bytecode (which Python
        # corrects as it loads it).
        assert f" -m venv {real}\n" in (real / "pyvenv.cfg").read_text()
        pip = subprocess.run([str(venv / "bin" / "pip"), "--version"], capture_output=True, text=True, check=True)
        assert pip.stdout.startswith("pip ") and f" from {real}/lib/" in pip.stdout, pip.stdout
        activated = subprocess.run(
            ["bash", "-c", 'source "$1/bin/activate" && printf "%s\\n" "$VIRTUAL_ENV" "$(command -v python)" "$PS1"',
             "-", str(venv)], capture_output=True, text=True, check=True)
        assert activated.stdout == f"{real}\n{real}/bin/python\n({real.name}) \n"
        aside = made_in[1].encode()
        for path in real.rglob("*"):
            if path.is_file() and not path.is_symlink() and path.suffix != ".pyc":
                assert aside not in path.read_bytes(), path


def _mkdir(path: Path) -> Path:
    path.mkdir(parents=True)
    return path


def _symlink(link: Path, target: Path) -> Path:
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(target)
    return link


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


STOPPED = "setup.sh: stopped before the new environment was in place; what was made of it is removed, " \
          "and {venv} is left as it was\n"
CHANGED = "setup.sh: VENV={venv} changed while the new environment was made, and now holds more than " \
          "a `python -m venv` stopped early leaves\n"


class TestFailures:
    @pytest.mark.parametrize("failing", ["venv", "pip"])
    def test_one_leaves_venv_as_it_was(self, fakebin: Path, place: Path, tmp_path: Path, empty_index: str,
                                       failing: str) -> None:
        venv = place / "venv"
        _only_folders(venv)
        before = snapshot(venv)
        python = _venv_fails(tmp_path) if failing == "venv" else quick_python(tmp_path)
        done = run_setup(python, venv, fakebin, index=empty_index)
        assert done.returncode == 1, done.stdout + done.stderr
        assert done.stderr.endswith(STOPPED.format(venv=venv)), done.stderr
        assert snapshot(venv) == before and os.listdir(place) == ["venv"]

    # What VENV holds when the new environment is complete is looked at
    # again: here the user's, put in it as pip installed. It is left as it
    # is, and what was made is removed.
    @pytest.mark.parametrize("added", ["a-file", "an-empty-folder"])
    def test_venv_changed_meanwhile_is_left_as_it_is(self, fakebin: Path, place: Path, tmp_path: Path,
                                                     gated_index: tuple[str, Gate], added: str) -> None:
        venv = place / "venv"
        _only_folders(venv)
        url, gate = gated_index
        run = start_setup(quick_python(tmp_path), venv, fakebin, index=url)
        gate.wait(run)
        if added == "a-file":
            (venv / "bin" / "notes.txt").write_text("mine\n")
        else:
            _mkdir(venv / "data" / "raw")
        before = snapshot(venv)
        gate.open()
        out, err = run.communicate(timeout=300)
        assert run.returncode == 1, out + err
        assert err == CHANGED.format(venv=venv) + STOPPED.format(venv=venv).replace("as it was", "as it is")
        assert snapshot(venv) == before and os.listdir(place) == ["venv"]

    # The new one emptied as it is moved into place (as GNU `rm -rf` of
    # another program would, which empties a folder where it is now): the
    # run does not report success.
    def test_one_that_does_not_run_once_in_place_is_no_success(self, fakebin: Path, place: Path, tmp_path: Path,
                                                               index: str) -> None:
        venv = place / "venv"
        folder = tmp_path / "mv-bin"
        folder.mkdir()
        _write_program(folder / "mv", f"""#!/bin/sh
for a in "$@"; do
  case "$a" in
    {shlex.quote(str(place))}/venv.new.*/venv) find "$a" -mindepth 1 -delete ;;
  esac
done
exec /bin/mv "$@"
""")
        done = run_setup(quick_python(tmp_path), venv, folder, fakebin, index=index)
        assert done.returncode == 1, done.stdout + done.stderr
        assert done.stderr == f"setup.sh: the new environment was moved into place as {venv}, " \
                              "but its bin/python does not run there\n"
        assert os.listdir(place) == ["venv"] and os.listdir(venv) == []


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


# What `python -m venv DIR` has made when the stand-in stops: with "3.11"
# (and 3.12's order) a venv without pip, as ensurepip runs; with "3.13" its
# folders and the .gitignore that 3.13 writes before pyvenv.cfg.
_MADE_BY_VENV = {
    None: "",
    "3.11": f'{shlex.quote(REAL)} -m venv --without-pip "$3"',
    "3.13": 'mkdir -p "$3/bin" "$3/include" "$3/lib/python3.13/site-packages" && ln -s lib "$3/lib64" && '
            'printf "# Created by venv; see https://docs.python.org/3/library/venv.html\\n*\\n" > "$3/.gitignore"',
}


def _venv_stops(tmp_path: Path, gate: Gate, made: str | None = None) -> Path:
    """This test's interpreter, whose `-m venv DIR` stops at the gate once
    it has made what _MADE_BY_VENV[made] says, then makes DIR as
    quick_python does."""
    (tmp_path / "gated").mkdir()
    return _write_program(tmp_path / "gated" / "python3", f"""#!/bin/sh
if [ "$1" = -m ] && [ "$2" = venv ]; then
  {_MADE_BY_VENV[made] or ":"}
  {gate.shell}
  {_QUICK_VENV}
  exit
fi
exec {shlex.quote(REAL)} "$@"
""")


def _stops(tmp_path: Path, program: str, pattern: str, gate: Gate) -> Path:
    """A folder with a `program` (rm, mv) that, given an argument matching
    the shell pattern, stops at the gate before it does what the program
    does."""
    folder = tmp_path / f"{program}-bin"
    folder.mkdir()
    _write_program(folder / program, f"""#!/bin/sh
for a in "$@"; do
  case "$a" in
    {pattern}) {gate.shell} ;;
  esac
done
exec /bin/{program} "$@"
""")
    return folder


def _stops_after(tmp_path: Path, program: str, gate: Gate) -> Path:
    """A folder with a `program` (mktemp) that does what it does, then stops
    at the gate."""
    folder = tmp_path / f"{program}-bin"
    folder.mkdir()
    _write_program(folder / program, f"""#!/bin/sh
out=$(/bin/{program} "$@") || exit
echo "$out"
{gate.shell}
""")
    return folder


# How a signal comes: to the whole run (Ctrl-C, a closed terminal's hang-up,
# or a kill of the process group: what the script runs gets it too) or to
# the script alone (what it runs finishes, then the script's trap runs).
# Every signal whose default ends a process is heeded alike; besides those a
# terminal, a pipe and kill send, the rows take STKFLT, PROF, IO and PWR, and
# the first and the last of the real-time ones.
SIGNALS = [
    pytest.param(True, signal.SIGINT, 130, id="ctrl-c"),
    pytest.param(False, signal.SIGINT, 130, id="kill-INT"),
    pytest.param(False, signal.SIGTERM, 143, id="kill"),
    pytest.param(True, signal.SIGHUP, 129, id="hang-up"),
    pytest.param(False, signal.SIGHUP, 129, id="kill-HUP"),
    pytest.param(True, signal.SIGQUIT, 131, id="ctrl-backslash"),
    pytest.param(False, signal.SIGQUIT, 131, id="kill-QUIT"),
    pytest.param(False, signal.SIGPIPE, 141, id="kill-PIPE"),
    pytest.param(False, signal.SIGSTKFLT, 144, id="kill-STKFLT"),
    pytest.param(False, signal.SIGPROF, 155, id="kill-PROF"),
    pytest.param(False, signal.SIGIO, 157, id="kill-IO"),
    pytest.param(False, signal.SIGPWR, 158, id="kill-PWR"),
    pytest.param(False, signal.SIGRTMIN, 162, id="kill-RTMIN"),
    pytest.param(True, signal.SIGRTMAX, 192, id="group-RTMAX"),
]


def _stopped_before_complete(moment: str, venv: Path, fakebin: Path, tmp_path: Path,
                             gated_index: tuple[str, Gate], output: int = subprocess.PIPE
                             ) -> tuple[subprocess.Popen[str], Gate]:
    """setup.sh started, and stopped at a gate while the new one is made
    ("making") or while pip installs its packages ("installing")."""
    url, gate = gated_index
    if moment == "making":
        gate = Gate(tmp_path / "gate")
        run = start_setup(_venv_stops(tmp_path, gate, "3.11"), venv, fakebin, index=url, output=output)
    else:
        run = start_setup(quick_python(tmp_path), venv, fakebin, index=url, output=output)
    gate.wait(run)
    return run, gate


class TestSignals:
    # While the new one is made, and while pip installs its packages.
    @pytest.mark.parametrize("moment", ["making", "installing"])
    @pytest.mark.parametrize("group, signum, rc", SIGNALS)
    def test_one_before_the_new_one_is_in_place_leaves_venv_as_it_was(
            self, fakebin: Path, place: Path, tmp_path: Path, gated_index: tuple[str, Gate],
            moment: str, group: bool, signum: int, rc: int) -> None:
        venv = place / "venv"
        _only_folders(venv)
        before = snapshot(venv)
        run, gate = _stopped_before_complete(moment, venv, fakebin, tmp_path, gated_index)
        (os.killpg if group else os.kill)(run.pid, signum)
        gate.open()
        out, err = run.communicate(timeout=300)
        assert run.returncode == rc, out + err
        assert err.endswith(STOPPED.format(venv=venv)), err
        assert snapshot(venv) == before and os.listdir(place) == ["venv"]

    # Once it is complete, the signal is not heeded: as the files that name
    # where it was made are listed (grep), and as it is moved into place,
    # VENV emptied of what a stopped `python -m venv` left. Nothing undoes
    # it, and the run ends as one without a signal.
    @pytest.mark.parametrize("moment", ["listing", "moving"])
    @pytest.mark.parametrize("group, signum, rc", SIGNALS)
    def test_one_once_the_new_one_is_complete_does_not_undo_it(
            self, fakebin: Path, place: Path, tmp_path: Path, index: str,
            moment: str, group: bool, signum: int, rc: int) -> None:
        venv = place / "venv"
        _only_folders(venv)
        gate = Gate(tmp_path / "gate")
        program = "grep" if moment == "listing" else "mv"
        bins = _stops(tmp_path, program, f"{shlex.quote(str(place))}/venv.new.*", gate)
        run = start_setup(quick_python(tmp_path), venv, bins, fakebin, index=index)
        gate.wait(run)
        (os.killpg if group else os.kill)(run.pid, signum)
        gate.open()
        out, err = run.communicate(timeout=300)
        assert (run.returncode, err) == (0, ""), out + err
        assert os.listdir(place) == ["venv"]
        _complete(venv)

    # A closed terminal: its other end closed, each write fails (EIO), then
    # the hang-up; or a pipe no one reads any more (EPIPE, and a PIPE), then
    # the hang-up. The line saying what was removed cannot be written, and
    # what was made is removed all the same.
    @pytest.mark.parametrize("moment", ["making", "installing"])
    @pytest.mark.parametrize("output", ["closed-terminal", "closed-pipe"])
    def test_a_hang_up_with_nowhere_to_write_leaves_venv_as_it_was(
            self, fakebin: Path, place: Path, tmp_path: Path, gated_index: tuple[str, Gate],
            moment: str, output: str) -> None:
        venv = place / "venv"
        _only_folders(venv)
        before = snapshot(venv)
        reader, writer = os.openpty() if output == "closed-terminal" else os.pipe()
        try:
            run, gate = _stopped_before_complete(moment, venv, fakebin, tmp_path, gated_index, output=writer)
        finally:
            os.close(writer)
            os.close(reader)
        os.killpg(run.pid, signal.SIGHUP)
        gate.open()
        assert run.wait(timeout=300) == 129
        assert snapshot(venv) == before and os.listdir(place) == ["venv"]

    def test_a_second_ctrl_c_while_what_was_made_is_removed(self, fakebin: Path, place: Path, tmp_path: Path,
                                                            index: str) -> None:
        venv = place / "venv"
        _only_folders(venv)
        before = snapshot(venv)
        making, removing = Gate(tmp_path / "making"), Gate(tmp_path / "removing")
        rm_bin = _stops(tmp_path, "rm", f"{shlex.quote(str(place))}/venv.new.*/venv", removing)
        run = start_setup(_venv_stops(tmp_path, making, "3.11"), venv, rm_bin, fakebin)
        making.wait(run)
        os.killpg(run.pid, signal.SIGINT)
        removing.wait(run)
        os.killpg(run.pid, signal.SIGINT)
        removing.open()
        out, err = run.communicate(timeout=300)
        # The removal did not end, and nothing says it did; the rest is the
        # next run's to remove.
        assert (run.returncode, err) == (130, ""), out + err
        assert snapshot(venv) == before
        aside, = _asides(place)
        again = run_setup(quick_python(tmp_path), venv, fakebin, index=index)
        assert again.returncode == 0, again.stdout + again.stderr
        assert f"== removing {aside}, what a stopped run left of a new environment" in again.stdout.splitlines()
        assert os.listdir(place) == ["venv"]
        _complete(venv)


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


class TestStoppedRuns:
    # Where a run is killed outright (VENV an empty folder before it, or
    # what a stopped `python -m venv` left), and what VENV is then: as it was
    # ("before"), the new one ("complete"), or, where it held a stopped
    # venv's folders and the kill came as the new one was moved in, emptied
    # of them. Beside it is what the killed run left: its folder with its
    # note, and with what it had made of the new environment, or with the
    # note alone once that was in place; the next run removes it. Killed
    # before it wrote its note, it leaves an empty folder: nothing shows
    # that it is the script's, and the next run leaves it, and names it.
    @pytest.mark.parametrize("moment, start, venv_is", [
        pytest.param("made-its-folder", "empty", "before"),
        pytest.param("making-3.11", "empty", "before"),
        pytest.param("making-3.13", "empty", "before"),
        pytest.param("installing", "empty", "before"),
        pytest.param("moving-into-place", "empty", "before"),
        pytest.param("moving-into-place", "only-folders", "emptied"),
        pytest.param("moved", "empty", "complete"),
    ])
    def test_a_run_killed_outright_is_cleared_by_the_next(
            self, fakebin: Path, place: Path, tmp_path: Path, index: str, gated_index: tuple[str, Gate],
            moment: str, start: str, venv_is: str) -> None:
        venv = place / "venv"
        if start == "only-folders":
            _only_folders(venv)
        else:
            venv.mkdir()
        before = snapshot(venv)
        url, gate = gated_index
        python = quick_python(tmp_path)
        bins: list[Path] = []
        where = shlex.quote(str(place))
        if moment != "installing":
            url, gate = index, Gate(tmp_path / "gate")
        if moment == "made-its-folder":
            bins.append(_stops_after(tmp_path, "mktemp", gate))
        elif moment.startswith("making-"):
            python = _venv_stops(tmp_path, gate, moment.split("-")[1])
        elif moment == "moving-into-place":
            bins.append(_stops(tmp_path, "mv", f"{where}/venv.new.*", gate))
        elif moment == "moved":
            bins.append(_stops(tmp_path, "rm", f"{where}/venv.new.*", gate))
        killed = start_setup(python, venv, *bins, fakebin, index=url)
        gate.wait(killed)
        os.killpg(killed.pid, signal.SIGKILL)
        killed.communicate(timeout=300)
        if venv_is == "before":
            assert snapshot(venv) == before
        elif venv_is == "emptied":
            assert os.listdir(venv) == [] and venv.stat().st_ino == before["."][1]
        else:
            _complete(venv)
        aside, = _asides(place)
        inode = venv.stat().st_ino
        # The next run does not wait for the killed one's lock, removes what
        # it left, and goes on from VENV as it is: a complete one is kept.
        done = run_setup(quick_python(tmp_path), venv, fakebin, index=index)
        assert done.returncode == 0, done.stdout + done.stderr
        assert "waiting" not in done.stdout and done.stderr == ""
        if moment == "made-its-folder":
            assert f"== leaving {aside}: nothing in it shows that setup.sh made it" in done.stdout.splitlines()
            assert sorted(os.listdir(place)) == ["venv", aside.name] and os.listdir(aside) == []
        else:
            assert f"== removing {aside}, what a stopped run left of a new environment" in done.stdout.splitlines()
            assert os.listdir(place) == ["venv"]
        assert ("creating" in done.stdout) == (venv_is != "complete")
        if venv_is == "complete":
            assert venv.stat().st_ino == inode
        _complete(venv)

    # Beside a complete VENV of this version (with the user's note): folders
    # by the names this script's leftovers had, or have, that are not what a
    # stopped run of this one left. Each is left as it is, and one by the
    # name of this one's is named, with why.
    @pytest.mark.parametrize("other, why", [
        # An old environment by the name an earlier setup.sh moved one aside to.
        pytest.param(lambda place, tmp_path, run: _venv_310(place / "venv.replaced.aaaaaa", tmp_path), None,
                     id="replaced-beside-a-complete-venv"),
        pytest.param(lambda place, tmp_path, run: _project(place / "venv.removing.aaaaaa", tmp_path, "3.10"), None,
                     id="removing"),
        pytest.param(lambda place, tmp_path, run: _project(place / "venv.new.aaaaaa", tmp_path, None),
                     "it is not what a stopped run of setup.sh left", id="new-with-files"),
        pytest.param(lambda place, tmp_path, run: _mkdir(place / "venv.new.aaaaaa"),
                     "nothing in it shows that setup.sh made it", id="new-empty"),
        # A stopped run's own folder, in which someone has put a file since.
        pytest.param(lambda place, tmp_path, run: (run(place / "venv") / "USER_NOTE.txt").write_text("mine\n"),
                     "it is not what a stopped run of setup.sh left", id="stopped-runs-with-a-file-added"),
        # A stopped run's own, of the project's folder before it was moved.
        pytest.param(lambda place, tmp_path, run: (run(tmp_path / "before" / "venv"),
                                                   (tmp_path / "before").rename(place)),
                     "its note names another environment, {tmp_path}/before/venv", id="stopped-runs-moved-since"),
    ])
    def test_what_is_not_its_own_is_left(self, fakebin: Path, place: Path, tmp_path: Path, index: str,
                                         other: Callable[[Path, Path, Callable[[Path], Path]], object],
                                         why: str | None) -> None:
        def stopped_run(venv: Path) -> Path:
            gate = Gate(tmp_path / "gate")
            killed = start_setup(_venv_stops(tmp_path, gate), venv, fakebin)
            gate.wait(killed)
            os.killpg(killed.pid, signal.SIGKILL)
            killed.communicate(timeout=300)
            aside, = _asides(venv.parent)
            return aside

        other(place, tmp_path, stopped_run)
        beside, = [p for p in place.iterdir() if p.name != "venv"]
        venv = make_env(place / "venv", pip=True)
        kept = snapshot(beside)
        inode = venv.stat().st_ino
        done = run_setup(REAL, venv, fakebin, index=index)
        assert done.returncode == 0, done.stdout + done.stderr
        assert "removing" not in done.stdout and done.stderr == ""
        if why is None:
            assert "leaving" not in done.stdout
        else:
            why = why.format(tmp_path=os.path.realpath(tmp_path))
            assert f"== leaving {beside}: {why}" in done.stdout.splitlines(), done.stdout
        assert snapshot(beside) == kept
        assert (venv / "marker").exists() and venv.stat().st_ino == inode
        assert sorted(os.listdir(place)) == sorted(["venv", beside.name])

    # A stopped run's folder in which something is mounted since: a folder
    # of the user's bind-mounted in the environment (from the same volume:
    # the device number does not tell it) or at it, or a volume in it, with
    # the user's files. Nothing is removed across a mount: the next run
    # leaves the folder whole, names it, and goes on; so too where it cannot
    # read the mount table, and any folder may hold one.
    @pytest.mark.parametrize("table", ["readable", "unreadable"])
    @pytest.mark.parametrize("at, how", [
        pytest.param("venv/bin", "bind", id="bind-mount-in-the-environment"),
        pytest.param("venv", "bind", id="bind-mount-at-the-environment"),
        pytest.param(f"venv/{_SITE}", "tmpfs", id="tmpfs-in-the-environment"),
    ])
    def test_a_mount_point_in_a_stopped_runs_folder_is_left(self, fakebin: Path, place: Path, tmp_path: Path,
                                                             index: str, mount: Mount, request: pytest.FixtureRequest,
                                                             at: str, how: str, table: str) -> None:
        venv = place / "venv"
        gate = Gate(tmp_path / "gate")
        killed = start_setup(_venv_stops(tmp_path, gate, "3.11"), venv, fakebin)
        gate.wait(killed)
        os.killpg(killed.pid, signal.SIGKILL)
        killed.communicate(timeout=300)
        aside, = _asides(place)
        if how == "bind":
            mounted = mount(aside / at, "--bind", str(_elsewhere(tmp_path)))
        else:
            mounted = mount(aside / at, "-t", "tmpfs", "tmpfs")
        (mounted / "USER_NOTE.txt").write_text("not to be lost\n")
        kept = snapshot(aside)
        done = run_setup(quick_python(tmp_path), venv, fakebin, index=index, wrap=_table(request, table))
        assert done.returncode == 0, done.stdout + done.stderr
        why = f"{mounted} is a mount point, and nothing is removed across one" if table == "readable" else NO_TABLE
        assert f"== leaving {aside}: {why}" in done.stdout.splitlines(), done.stdout
        assert snapshot(aside) == kept and (mounted / "USER_NOTE.txt").read_text() == "not to be lost\n"
        assert sorted(os.listdir(place)) == ["venv", aside.name]
        _complete(venv)

    # The same while the run is still at work in its folder: stopped then, it
    # removes nothing across the mount either, and names what it leaves.
    def test_a_mount_point_in_the_runs_own_folder_is_left(self, fakebin: Path, place: Path, tmp_path: Path,
                                                          mount: Mount) -> None:
        venv = place / "venv"
        gate = Gate(tmp_path / "gate")
        run = start_setup(_venv_stops(tmp_path, gate, "3.11"), venv, fakebin)
        gate.wait(run)
        aside, = _asides(place)
        mounted = mount(aside / "venv/bin", "--bind", str(_elsewhere(tmp_path)))
        (mounted / "USER_NOTE.txt").write_text("not to be lost\n")
        kept = snapshot(aside)
        os.killpg(run.pid, signal.SIGTERM)
        out, err = run.communicate(timeout=300)
        assert run.returncode == 128 + signal.SIGTERM, out + err
        assert f"== leaving {aside}: {mounted} is a mount point, and nothing is removed across one" \
            in err.splitlines(), err
        assert snapshot(aside) == kept and (mounted / "USER_NOTE.txt").read_text() == "not to be lost\n"
        assert sorted(os.listdir(place)) == [aside.name]

    # Where the mount table cannot be read, any folder may hold a mount
    # point: a stopped run's folder with none in it, and the run's own when
    # it is stopped, are kept whole too, and named.
    @pytest.mark.parametrize("whose", ["a-stopped-runs", "its-own"])
    def test_without_the_mount_table_no_folder_beside_venv_is_removed(
            self, fakebin: Path, place: Path, tmp_path: Path, index: str, no_mount_table: list[str],
            whose: str) -> None:
        venv = place / "venv"
        gate = Gate(tmp_path / "gate")
        run = start_setup(_venv_stops(tmp_path, gate, "3.11"), venv, fakebin, wrap=no_mount_table)
        gate.wait(run)
        aside, = _asides(place)
        kept = snapshot(aside)
        os.killpg(run.pid, signal.SIGKILL if whose == "a-stopped-runs" else signal.SIGTERM)
        out, err = run.communicate(timeout=300)
        if whose == "its-own":
            assert run.returncode == 128 + signal.SIGTERM, out + err
            assert f"== leaving {aside}: {NO_TABLE}" in err.splitlines() and "stopped before" not in err, err
        else:
            done = run_setup(quick_python(tmp_path), venv, fakebin, index=index, wrap=no_mount_table)
            assert done.returncode == 0, done.stdout + done.stderr
            assert f"== leaving {aside}: {NO_TABLE}" in done.stdout.splitlines(), done.stdout
            _complete(venv)
        made = ["venv"] if whose == "a-stopped-runs" else []
        assert snapshot(aside) == kept and sorted(os.listdir(place)) == sorted([*made, aside.name])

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
        later = start_setup(quick_python(tmp_path), other, fakebin, index=index)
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
            assert "creating" not in out2 and err2 == ""
            assert f"== using {other} as it is (a venv of Python {REAL_VERSION})" in out2
        assert sorted(os.listdir(place)) == made
        for name in made:
            _complete(place / name)

    @pytest.mark.parametrize("code, error", [
        pytest.param(65, "Bad file descriptor", id="EBADF"),
        pytest.param(71, "No locks available", id="ENOLCK"),
    ])
    # VENV missing, or an empty folder, which holds nothing to lose: the new
    # one's rename takes its place, with the lock or without.
    @pytest.mark.parametrize("venv_is", ["missing", "an-empty-folder"])
    def test_a_lock_that_cannot_be_taken_is_no_other_run(self, fakebin: Path, place: Path, tmp_path: Path,
                                                         index: str, code: int, error: str, venv_is: str) -> None:
        venv = place / "venv"
        if venv_is == "an-empty-folder":
            venv.mkdir()
        done = run_setup(quick_python(tmp_path), venv, _flock_fails(tmp_path, code, error), fakebin, index=index)
        assert done.returncode == 0, done.stdout + done.stderr
        assert "waiting" not in done.stdout
        assert done.stderr == f"setup.sh: {os.path.realpath(place)} cannot be locked (flock: 9: {error}), " \
                              f"so this run does not take turns with others on {venv}; going on\n"
        _complete(venv)

    # Without the lock no run can tell whether another is at work in a
    # folder beside VENV: a run without it removes none, and a folder made
    # by a run without it no run removes. Each is named, and kept whole. The
    # first run is at work (stopped as it makes the new one) or killed
    # there; the second makes VENV, and the first, at work, then finds VENV
    # is no longer what it was and removes only what it made.
    @pytest.mark.parametrize("first_locks, second_locks, first_is", [
        pytest.param(False, False, "at-work", id="two-without-the-lock"),
        pytest.param(True, False, "at-work", id="one-without-beside-one-with"),
        pytest.param(False, True, "at-work", id="one-with-beside-one-without"),
        pytest.param(True, False, "killed", id="one-without-beside-a-stopped-one"),
        pytest.param(False, True, "killed", id="one-with-beside-a-stopped-one-without"),
    ])
    def test_without_the_lock_nothing_beside_venv_is_removed(
            self, fakebin: Path, place: Path, tmp_path: Path, index: str,
            first_locks: bool, second_locks: bool, first_is: str) -> None:
        venv = place / "venv"
        no_lock = _flock_fails(tmp_path, 65, "Bad file descriptor")
        gate = Gate(tmp_path / "gate")
        first = start_setup(_venv_stops(tmp_path, gate), venv, *([] if first_locks else [no_lock]), fakebin,
                            index=index)
        gate.wait(first)
        aside, = _asides(place)
        kept = snapshot(aside)
        if first_is == "killed":
            os.killpg(first.pid, signal.SIGKILL)
            first.communicate(timeout=300)
        second = run_setup(quick_python(tmp_path), venv, *([] if second_locks else [no_lock]), fakebin,
                           index=index)
        assert second.returncode == 0, second.stdout + second.stderr
        lock = os.path.realpath(place)
        if not first_locks:
            why = f"the run that made it could not lock {lock}, so it may be at work in it still; " \
                  "once no setup.sh is, remove it"
        else:
            why = f"this run could not lock {lock}, so another run may be at work in it"
        assert f"== leaving {aside}: {why}" in second.stdout.splitlines(), second.stdout
        assert snapshot(aside) == kept
        _complete(venv)
        if first_is == "at-work":
            before = snapshot(venv)
            gate.open()
            out, err = first.communicate(timeout=300)
            assert first.returncode == 1, out + err
            assert err.endswith(CHANGED.format(venv=venv) + STOPPED.format(venv=venv).replace("as it was", "as it is"))
            assert snapshot(venv) == before and os.listdir(place) == ["venv"]
        else:
            assert sorted(os.listdir(place)) == ["venv", aside.name]

    # Nor does a run without the lock remove what a stopped `python -m venv`
    # left in VENV: another run may be removing the same to move its own
    # environment in, which begins with those empty folders and link, and
    # the second to come to them would remove the first's. Found there as
    # the run starts, it is refused at once; found there once the new one
    # is complete (put there as pip installed), the run stops there and
    # removes what it made. VENV is kept whole.
    @pytest.mark.parametrize("found", ["at-once", "meanwhile"])
    def test_without_the_lock_what_a_stopped_venv_left_is_kept(
            self, fakebin: Path, place: Path, tmp_path: Path, gated_index: tuple[str, Gate], found: str) -> None:
        venv = place / "venv"
        no_lock = _flock_fails(tmp_path, 65, "Bad file descriptor")
        lock = os.path.realpath(place)
        holds = f"holds what a `python -m venv` stopped early leaves, and this run, which could not lock {lock}, " \
                "removes none of it: another run may be removing it to move its own environment in"
        url, gate = gated_index
        if found == "at-once":
            _only_folders(venv)
        run = start_setup(quick_python(tmp_path), venv, no_lock, fakebin, index=url)
        if found == "meanwhile":
            gate.wait(run)
            _only_folders(venv)
        before = snapshot(venv)
        gate.open()
        out, err = run.communicate(timeout=300)
        assert run.returncode == 1, out + err
        if found == "at-once":
            assert err.endswith(f"setup.sh: VENV={venv} {holds}; it is left as it is: remove it, "
                                "or choose another VENV\n"), err
            assert "creating" not in out
        else:
            assert err.endswith(f"setup.sh: VENV={venv} changed while the new environment was made, and now {holds}\n"
                                + STOPPED.format(venv=venv).replace("as it was", "as it is")), err
        assert snapshot(venv) == before and os.listdir(place) == ["venv"]


def _later_pip(folder: Path) -> tuple[Path, str]:
    """A wheel of this test's pip as its next release (a post release on),
    and that version."""
    version = importlib.metadata.version("pip")
    later = re.sub(r"(?:\.post(\d+))?$", lambda m: f".post{int(m[1] or 0) + 1}", version, count=1)
    return _pip_wheel(folder, later), later


def _pip_wheel(folder: Path, version: str) -> Path:
    """A wheel of this test's pip as release `version`: its files, with that
    version (METADATA, __version__), and its .dist-info last, as pip's own
    wheels have it."""
    pip = importlib.metadata.distribution("pip")
    site = Path(str(pip.locate_file("")))
    files = {
        path.relative_to(site).as_posix(): path.read_bytes()
        for path in sorted((site / "pip").rglob("*")) if path.is_file() and "__pycache__" not in path.parts
    }
    files["pip/__init__.py"] = files["pip/__init__.py"].replace(f'__version__ = "{pip.version}"'.encode(),
                                                                f'__version__ = "{version}"'.encode())
    assert f'__version__ = "{version}"'.encode() in files["pip/__init__.py"], "pip/__init__.py sets no __version__"
    info = f"pip-{version}.dist-info"
    files[f"{info}/METADATA"] = re.sub(r"(?m)^Version: .*$", f"Version: {version}", pip.read_text("METADATA") or "",
                                       count=1).encode()
    files[f"{info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    files[f"{info}/entry_points.txt"] = (pip.read_text("entry_points.txt") or "").encode()
    wheel = folder / f"pip-{version}-py3-none-any.whl"
    _write_wheel(wheel, files)
    return wheel


@pytest.fixture(scope="module")
def later_pip(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, str]:
    return _later_pip(tmp_path_factory.mktemp("later-pip"))


@pytest.fixture
def pip_index(tmp_path: Path, later_pip: tuple[Path, str]) -> Iterator[str]:
    """The stand-in index, with the later pip too."""
    root = tmp_path / "pip-index"
    _stand_in_index(root, later_pip[0])
    yield from _serve(root)


# A gate in a venv's interpreter, imported as it starts (a .pth in its
# site-packages): the first of pip's file operations of one kind on a path
# the pattern finds stops at the gate first. The kinds: "move", as pip moves
# its old copy aside; "write", as it writes a file of the wheel; "rmtree", as
# it removes its old copy.
_PIP_GATE = """\
import json, os, re, shutil, time

with open(os.path.join(os.path.dirname(__file__), "gate_for_tests.json")) as f:
    _op, _pattern, _reached, _opened = json.load(f)


def _stopping(real, path_of):
    def call(*args, **kwargs):
        if not os.path.exists(_reached) and re.search(_pattern, str(path_of(args))):
            open(_reached, "w").close()
            while not os.path.exists(_opened):
                time.sleep(0.05)
        return real(*args, **kwargs)
    return call


_module, _name, _path_of = {
    "move": (shutil, "move", lambda args: args[0]),
    "write": (shutil, "copyfileobj", lambda args: getattr(args[1], "name", "")),
    "rmtree": (shutil, "rmtree", lambda args: args[0]),
}[_op]
setattr(_module, _name, _stopping(getattr(_module, _name), _path_of))
"""


def _gated(venv: Path, gate: "Gate", op: str, pattern: str) -> Path:
    site = venv / _SITE
    (site / "gate_for_tests.py").write_text(_PIP_GATE)
    (site / "gate_for_tests.json").write_text(json.dumps([op, pattern, str(gate.reached), str(gate.opened)]))
    (site / "gate_for_tests.pth").write_text("import gate_for_tests\n")
    return venv


def _pip_is(venv: Path, version: str) -> None:
    """VENV's pip is that version, and whole: its record is there."""
    python = str(venv / "bin" / "python")
    pip = subprocess.run([python, "-m", "pip", "--version"], capture_output=True, text=True, check=True)
    assert pip.stdout.startswith(f"pip {version} from "), pip.stdout
    assert (venv / _SITE / f"pip-{version}.dist-info" / "RECORD").is_file()


# Where pip stops as it upgrades itself in a venv (from this test's pip to
# the later one), or as ensurepip installs it in a venv without pip: before
# the operation named, on the path the pattern finds. Whether pip is whole
# there: not once it has moved its record aside, until it has written the
# wheel's, the last file of it.
PIP_MOMENTS = [
    pytest.param("upgrade", "move", r"/site-packages/pip-[^/]+\.dist-info/?$", True, id="moving-its-record-aside"),
    pytest.param("upgrade", "move", r"/site-packages/pip/?$", False, id="moving-itself-aside"),
    pytest.param("upgrade", "write", r"/site-packages/pip/__init__\.py$", False, id="writing-its-first-file"),
    pytest.param("upgrade", "write", r"/site-packages/pip/_vendor/urllib3/", False, id="writing-urllib3"),
    pytest.param("upgrade", "write", r"/site-packages/pip-[^/]+\.dist-info/RECORD$", False, id="writing-its-record"),
    pytest.param("upgrade", "rmtree", r"/site-packages/~", True, id="removing-its-old-copy"),
    pytest.param("ensurepip", "write", r"/site-packages/pip/__init__\.py$", False,
                 id="ensurepip-writing-its-first-file"),
]


class TestPipOfAnEnvironmentUsedAsItIs:
    # Ctrl-C, a kill of the run or a closed terminal's hang-up at each
    # moment: pip is let finish, and the run then ends with 128 and the
    # signal's number. pip is whole, and the next run ends 0.
    @pytest.mark.parametrize("road, op, pattern, whole", PIP_MOMENTS)
    @pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                             ids=["ctrl-c", "kill", "hang-up"])
    def test_a_signal_lets_pip_finish(self, fakebin: Path, place: Path, tmp_path: Path, pip_index: str,
                                      later_pip: tuple[Path, str], road: str, op: str, pattern: str, whole: bool,
                                      signum: int) -> None:
        gate = Gate(tmp_path / "gate")
        venv = _gated(make_env(place / "venv", pip=road == "upgrade"), gate, op, pattern)
        run = start_setup(REAL, venv, fakebin, index=pip_index)
        gate.wait(run)
        os.killpg(run.pid, signum)
        # The line comes at once, while pip is still stopped.
        line = f"setup.sh: {signal.Signals(signum).name} came while pip replaces its own files; " \
               "the run ends once pip is done\n"
        assert run.stderr is not None
        told = _read_until(run.stderr, line, run)
        assert not gate.opened.exists()
        gate.open()
        out, err = run.communicate(timeout=300)
        err = told + err
        again = run_setup(REAL, venv, fakebin, index=pip_index)
        assert again.returncode == 0, out + err + again.stdout + again.stderr
        _complete(venv)
        _pip_is(venv, later_pip[1])
        assert run.returncode == 128 + signum, out + err
        assert err == line, err
        assert "not whole" not in again.stdout
        assert not list((venv / _SITE).glob("~*")), "pip's old copy is left"

    # Killed outright there, with what it runs (as a signal to an earlier
    # setup.sh left it): where pip is not whole, the next run removes what
    # there is of it, in the venv's site-packages, installs it anew with
    # ensurepip and upgrades it, and ends 0.
    @pytest.mark.parametrize("road, op, pattern, whole", PIP_MOMENTS)
    def test_a_pip_killed_halfway_is_installed_anew(self, fakebin: Path, place: Path, tmp_path: Path,
                                                    pip_index: str, later_pip: tuple[Path, str], road: str,
                                                    op: str, pattern: str, whole: bool) -> None:
        gate = Gate(tmp_path / "gate")
        venv = _gated(make_env(place / "venv", pip=road == "upgrade"), gate, op, pattern)
        (venv / "USER_NOTE.txt").write_text("not to be lost\n")
        command = ["-m", "pip", "install", "-q", "--upgrade", "pip"] if road == "upgrade" else ["-m", "ensurepip"]
        killed = subprocess.Popen([str(venv / "bin" / "python"), *command], env=_setup_env(REAL, venv, (), pip_index),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True,
                                  start_new_session=True)
        gate.wait(killed)
        os.killpg(killed.pid, signal.SIGKILL)
        killed.wait()
        done = run_setup(REAL, venv, fakebin, index=pip_index)
        assert done.returncode == 0, done.stdout + done.stderr
        _complete(venv)
        _pip_is(venv, later_pip[1])
        removing = f"== removing what {venv} has of a pip that is not whole: {_SITE}/pip"
        assert any(line.startswith(removing) for line in done.stdout.splitlines()) != whole, done.stdout
        assert (venv / "USER_NOTE.txt").read_text() == "not to be lost\n"
        # Nothing is left of the old copy pip moved aside (~ip, ~ip-X.dist-info),
        # and pip, the user's own commands too, warns of no invalid distribution.
        assert not list((venv / _SITE).glob("~*")), sorted(os.listdir(venv / _SITE))
        listed = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "list"], capture_output=True, text=True,
                                env=_setup_env(REAL, venv, (), pip_index), check=True)
        for said in (done.stderr, listed.stderr):
            assert "Ignoring invalid distribution" not in said, said

    # The index offers a later pip, this one, an earlier one, or none. What
    # it has is read from its page, and only a later pip's wheel is fetched,
    # once: pip downloads it, then installs it from that file. pip never goes
    # back to an earlier one.
    @pytest.mark.parametrize("offered", ["later", "this", "earlier", "none"])
    def test_its_upgrade_is_fetched_once_and_only_if_later(self, fakebin: Path, place: Path, tmp_path: Path,
                                                           later_pip: tuple[Path, str], offered: str) -> None:
        this = importlib.metadata.version("pip")
        version = {"later": later_pip[1], "this": this, "earlier": "21.2", "none": None}[offered]
        root = tmp_path / "index"
        _stand_in_index(root, None if version is None else _pip_wheel(_mkdir(tmp_path / "wheel"), version))
        venv = make_env(place / "venv", pip=True)
        fetched: list[str] = []
        with contextlib.contextmanager(_serve)(root, fetched=fetched) as url:
            done = run_setup(REAL, venv, fakebin, index=url)
        assert done.returncode == 0, done.stdout + done.stderr
        pips = [path for path in fetched if path.startswith("/files/pip-")]
        assert pips == ([f"/files/{later_pip[0].name}"] if offered == "later" else []), fetched
        _pip_is(venv, later_pip[1] if offered == "later" else this)

    # Ctrl-C again and again, every few milliseconds, from the moment pip
    # stops before removing its old copy (the last of its held step) until
    # the run has ended: the signals land as pip ends, as the script sees it
    # end, and as it heeds them again. pip finishes; the run says so once
    # and ends with 130, its lock let go and its folder of temporary files
    # removed. Nothing else is said (no error) or done (no new environment is
    # begun beside VENV). A few runs, as each lands its signals elsewhere.
    def test_ctrl_c_again_and_again_as_pip_ends(self, fakebin: Path, tmp_path: Path, pip_index: str,
                                                later_pip: tuple[Path, str]) -> None:
        line = "setup.sh: SIGINT came while pip replaces its own files; the run ends once pip is done\n"
        for attempt in range(4):
            folder = _mkdir(tmp_path / f"run-{attempt}")
            gate = Gate(folder / "gate")
            venv = _gated(make_env(_mkdir(folder / "place") / "venv", pip=True), gate, "rmtree",
                          r"/site-packages/~")
            temporary = _mkdir(folder / "tmp")
            run = start_setup(REAL, venv, fakebin, index=pip_index, extra_env={"TMPDIR": str(temporary)})
            gate.wait(run)
            stop = threading.Event()

            def press() -> None:
                while run.poll() is None and not stop.is_set():
                    try:
                        os.killpg(run.pid, signal.SIGINT)
                    except ProcessLookupError:
                        return
                    stop.wait(0.003)

            presser = threading.Thread(target=press)
            presser.start()
            try:
                gate.open()
                out, err = run.communicate(timeout=120)
            finally:
                stop.set()
                presser.join()
            assert (run.returncode, err) == (130, line), out + err
            assert _lock_is_free(venv.parent), "what the run started holds its lock"
            assert "creating" not in out and os.listdir(venv.parent) == ["venv"], out
            assert os.listdir(temporary) == []
            assert not list((venv / _SITE).glob("~*")), "pip's old copy is left"
            _pip_is(venv, later_pip[1])


class _SlowIndex:
    """A package index on 127.0.0.1 that never lets pip have the later pip:
    "stalls" accepts and reads each request and never answers; "trickles"
    answers the index page and the wheel's metadata (PEP 658: pip resolves
    without the wheel) at once, then sends the wheel one byte a second, so
    it would take weeks. `reached` is set as the first request is read
    ("stalls") or the wheel's first byte is sent ("trickles"); `finished`,
    were the whole wheel ever sent."""

    def __init__(self, how: str, wheel: Path) -> None:
        self.how = how
        self.wheel = wheel.read_bytes()
        self.name = wheel.name
        with zipfile.ZipFile(wheel) as z:
            info, = {n.split("/")[0] for n in z.namelist() if n.endswith(".dist-info/METADATA")}
            self.metadata = z.read(f"{info}/METADATA")
        self.reached = threading.Event()
        self.finished = threading.Event()
        self.stop = threading.Event()
        self.server = RawServer(self._serve)

    def _answer(self, conn: RawConnection, body: bytes, kind: str = "text/html") -> bool:
        return conn.send(f"HTTP/1.1 200 OK\r\nContent-Type: {kind}\r\nContent-Length: {len(body)}\r\n\r\n".encode()
                         + body)

    def _serve(self, conn: RawConnection) -> None:
        while not self.stop.is_set():
            head = conn.read_head()
            if not head:
                return
            if self.how == "stalls":
                self.reached.set()
                self.stop.wait()
                return
            path = head.split(b" ", 2)[1].decode()
            digest = hashlib.sha256(self.metadata).hexdigest()
            if path.rstrip("/").endswith("/simple/pip"):
                self._answer(conn, f'<a href="/files/{self.name}" data-core-metadata="sha256={digest}" '
                                   f'data-dist-info-metadata="sha256={digest}">{self.name}</a>\n'.encode())
            elif path == f"/files/{self.name}.metadata":
                self._answer(conn, self.metadata, "application/octet-stream")
            elif path == f"/files/{self.name}":
                conn.send(f"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          f"Content-Length: {len(self.wheel)}\r\n\r\n".encode())
                for i in range(len(self.wheel)):
                    if not conn.send(self.wheel[i:i + 1]):
                        return
                    self.reached.set()
                    if self.stop.wait(1):
                        return
                self.finished.set()
            else:
                conn.send(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")

    def __enter__(self) -> "_SlowIndex":
        self.server.__enter__()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop.set()
        self.server.__exit__(*exc)


def _lock_is_free(folder: Path) -> bool:
    """Whether a run's lock on `folder` (flock) could be taken now."""
    fd = os.open(folder, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def _read_until(stream: "io.TextIOBase", text: str, proc: subprocess.Popen[str]) -> str:
    """What `stream` says up to and including the first line holding
    `text`; fails the test if the run ends first, or after a bound that
    only keeps a broken script from hanging the session."""
    fd = stream.fileno()
    seen = b""
    for _ in range(3000):
        if text.encode() in seen and seen.endswith(b"\n"):
            return seen.decode()
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            seen += chunk
    proc.kill()
    pytest.fail(f"no line with {text!r}: {seen.decode()!r}")


# Ctrl-C, a closed terminal's hang-up and Ctrl-\\ come to the whole run; a
# kill to the script alone.
HEEDED = [
    pytest.param(True, signal.SIGINT, id="ctrl-c"),
    pytest.param(True, signal.SIGHUP, id="hang-up"),
    pytest.param(True, signal.SIGQUIT, id="ctrl-backslash"),
    pytest.param(False, signal.SIGTERM, id="kill"),
]


class TestPipDownloadsItsUpgradeHeedingSignals:
    # An environment used as it is, an index offering a later pip that never
    # comes: one that stalls (as pip asks which pip it would take) and one
    # that trickles (as pip downloads it). A signal ends the run before the
    # index has sent the wheel, which it never does: pip took no time of its
    # own (PIP_DEFAULT_TIMEOUT an hour, as a user may set it). Nothing the
    # run started holds its lock, its folder of temporary files is gone, and
    # pip is whole and as it was.
    @pytest.mark.parametrize("how", ["stalls", "trickles"])
    @pytest.mark.parametrize("group, signum", HEEDED)
    def test_a_signal_ends_the_run_at_once(self, fakebin: Path, place: Path, tmp_path: Path,
                                           later_pip: tuple[Path, str], how: str, group: bool,
                                           signum: int) -> None:
        venv = make_env(place / "venv", pip=True)
        pip_before = snapshot(venv / _SITE)
        temporary = tmp_path / "tmp"
        temporary.mkdir()
        with _SlowIndex(how, later_pip[0]) as peer:
            run = start_setup(REAL, venv, fakebin, index=peer.server.url("/simple/"),
                              extra_env={"PIP_DEFAULT_TIMEOUT": "3600", "TMPDIR": str(temporary)})
            while not peer.reached.wait(0.05):
                if run.poll() is not None:
                    pytest.fail(f"setup.sh ended ({run.returncode}) before pip reached the index: "
                                f"{run.communicate()}")
            (os.killpg if group else os.kill)(run.pid, signum)
            try:
                out, err = run.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                run.communicate()
                pytest.fail("setup.sh did not end while pip downloaded")
            assert _lock_is_free(place), "what the run started holds its lock"
            assert not peer.finished.is_set()
        assert run.returncode == 128 + signum, out + err
        assert os.listdir(temporary) == []
        assert snapshot(venv / _SITE) == pip_before
        _pip_is(venv, importlib.metadata.version("pip"))


class TestTemporaryFiles:
    # pip puts its temporary files where Python's tempfile does: in TMPDIR
    # where it names a folder that can be written in, else in the first such
    # of TEMP, TMP, /tmp, /var/tmp, /usr/tmp and the current folder. The run
    # puts its own folder of them there too, on both roads: TMPDIR naming
    # nothing, or a file, is passed over for TEMP (a folder of the test's),
    # which holds that folder while pip downloads, and nothing once the run
    # has ended.
    @pytest.mark.parametrize("road", ["new", "used-as-it-is"])
    @pytest.mark.parametrize("tmpdir", ["missing", "a-file"])
    def test_an_unusable_tmpdir_is_passed_over_as_pip_does(self, fakebin: Path, place: Path, tmp_path: Path,
                                                           later_pip: tuple[Path, str], road: str,
                                                           tmpdir: str) -> None:
        temp = _mkdir(tmp_path / "temp")
        unusable = tmp_path / "no-such-folder"
        if tmpdir == "a-file":
            unusable.write_text("")
        venv = place / "venv"
        if road == "new":
            python, pip = quick_python(tmp_path), None
        else:
            python, pip = Path(REAL), later_pip[0]
            make_env(venv, pip=True)
        root = tmp_path / "index"
        _stand_in_index(root, pip)
        gate = Gate(tmp_path / "download")
        with contextlib.contextmanager(_serve)(root, gate) as url:
            run = start_setup(python, venv, fakebin, index=url, extra_env={"TMPDIR": str(unusable), "TEMP": str(temp)})
            gate.wait(run)
            meanwhile = os.listdir(temp)
            gate.open()
            out, err = run.communicate(timeout=300)
        assert run.returncode == 0, out + err
        assert len(meanwhile) == 1 and meanwhile[0].startswith("setup.sh."), meanwhile
        assert os.listdir(temp) == []
        if road == "new":
            _complete(venv)
        else:
            _pip_is(venv, later_pip[1])

    # Where Python finds no folder it can write in, the run stops with one
    # line saying so, before VENV is touched.
    def test_no_folder_for_them_stops_the_run_with_one_line(self, fakebin: Path, place: Path,
                                                            tmp_path: Path) -> None:
        python = stand_in(tmp_path, "python3", "import tempfile\ntempfile._candidate_tempdir_list = lambda: []\n")
        venv = make_env(place / "venv", pip=True)
        before = snapshot(place)
        done = run_setup(python, venv, fakebin)
        assert done.returncode == 1, done.stdout + done.stderr
        assert done.stderr == "setup.sh: Python finds no folder to write temporary files in (No usable temporary " \
                              f"directory found in []), and pip needs one; {venv} is left as it is\n"
        assert snapshot(place) == before


@pytest.fixture
def apt_root(tmp_path: Path, fakebin: Path) -> tuple[Path, dict[str, str]]:
    """A stand-in for apt's folders (APT_CONFIG names them; no sources, and a
    status where wrk is installed, so apt-get installs nothing), and a dpkg
    first on PATH that says wrk is not installed, so `setup.sh packages`
    runs apt-get update and apt-get install wrk, on the stand-in alone. The
    folder, and the environment to run in."""
    if os.geteuid() != 0:
        pytest.skip("apt-get takes its locks as root alone")
    root = tmp_path / "apt-root"
    for folder in ("var/lib/apt/lists/partial", "var/lib/dpkg", "var/cache/apt/archives/partial",
                   "etc/apt/sources.list.d", "etc/apt/preferences.d", "var/log/apt", "bin"):
        (root / folder).mkdir(parents=True)
    (root / "etc/apt/sources.list").write_text("")
    (root / "var/lib/dpkg/status").write_text(
        "Package: wrk\nStatus: install ok installed\nPriority: optional\nSection: net\nInstalled-Size: 1\n"
        "Maintainer: Nobody <nobody@example.org>\nArchitecture: all\nVersion: 1.0\nDescription: stand-in\n\n")
    settings = {
        "Dir::State": "var/lib/apt", "Dir::State::lists": "var/lib/apt/lists",
        "Dir::State::status": "var/lib/dpkg/status", "Dir::Cache": "var/cache/apt",
        "Dir::Cache::archives": "var/cache/apt/archives", "Dir::Etc::sourcelist": "etc/apt/sources.list",
        "Dir::Etc::sourceparts": "etc/apt/sources.list.d", "Dir::Etc::preferences": "etc/apt/preferences",
        "Dir::Etc::preferencesparts": "etc/apt/preferences.d", "Dir::Log": "var/log/apt",
    }
    (root / "apt.conf").write_text("".join(f'{k} "{root / v}";\n' for k, v in settings.items()))
    _write_program(root / "bin" / "dpkg", '#!/bin/sh\n[ "$1" = -s ] && [ "$2" = wrk ] && exit 1\nexec /usr/bin/dpkg "$@"\n')
    env = dict(_BASE_ENV, APT_CONFIG=str(root / "apt.conf"),
               PATH=f"{root / 'bin'}{os.pathsep}{_BASE_ENV.get('PATH', os.defpath)}")
    return root, env


def _hold_lock(path: Path) -> int:
    """A descriptor of `path` holding the fcntl lock apt and dpkg take on it,
    as another package manager at work does; closing it lets go."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return fd


class TestSystemPackages:
    # Another package manager holds the lists lock (as its `apt-get update`
    # does) and dpkg's frontend lock (as its `apt-get install` does): the
    # run says it waits for each, and goes on once each is let go.
    def test_apt_locks_held_by_another_are_waited_for(self, apt_root: tuple[Path, dict[str, str]]) -> None:
        root, env = apt_root
        lists = _hold_lock(root / "var/lib/apt/lists/lock")
        frontend = _hold_lock(root / "var/lib/dpkg/lock-frontend")
        try:
            run = subprocess.Popen(_setup("packages"), env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
            waiting = "== waiting for apt: another package manager holds its lock\n"
            assert run.stdout is not None
            told = _read_until(run.stdout, waiting, run)
            os.close(lists)
            lists = -1
            told += _read_until(run.stdout, waiting, run)
        finally:
            for fd in (lists, frontend):
                if fd >= 0:
                    os.close(fd)
        out, err = run.communicate(timeout=120)
        assert (run.returncode, err) == (0, ""), told + out + err
        assert told + out == "== installing system packages: wrk\n" + 2 * waiting
