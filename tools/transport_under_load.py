#!/usr/bin/env python3
"""Runs the transport's test files again and again on a machine made hostile,
and counts what failed, per run and per test.

Two loads, each for --runs runs (both, one after the other, unless --load
names one; "busy+faults" puts both on every run):

  busy    --busy processes (4 unless set) spin on the CPUs beside the tests
  faults  the shim tests/fixtures/slow_send.c is preloaded into the
          pytest process and injects, into the SDK's I/O threads only, every
          fault at once: waits before sends and receives, short writes and
          spurious EAGAIN. Run i draws from seed --seed + i - 1, printed with
          its result, so a failing run can be repeated (--seed that seed,
          --runs 1).
          SLOW_* variables already set in the environment win over the
          defaults below. A test's child that preloads its own copy of
          the shim after this one (tests/test_counts_read_again.py,
          tests/test_fixtures.py) runs under the child's knobs, which the
          test sets, and reads the counts of this copy, which acts,
          through its own.

The module tested is the one in the folder PYTHONPATH names, a developer
build's (build-dev/pkg after `ninja -C build-dev`); without PYTHONPATH, the
one installed in the interpreter's environment (.venv, by scripts/build.sh).
The folder it comes from is printed first, and with PYTHONPATH set the tool
stops if Python would import velmora_sdk from anywhere else (Python itself
passes over a folder with no module built in it, to the installed one,
without a word).
Arguments after "--" go to pytest (e.g. -k).

    PYTHONPATH=build-dev/pkg .venv/bin/python tools/transport_under_load.py --runs 10

Exits non-zero when a run had a failure."""
from __future__ import annotations

import argparse
import collections
import contextlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

ROOT = pathlib.Path(__file__).resolve().parent.parent
FILES = ["tests/test_kernel_bytes.py", "tests/test_connection_reuse.py", "tests/test_transport.py",
         "tests/test_connection_hazards.py"]

# Every fault at once: microseconds before each send and each receive (drawn
# from the range), and the fractions of short writes and spurious EAGAIN.
FAULTS = {"SLOW_SEND_US": "0-2000", "SLOW_RECV_US": "0-2000", "SLOW_SHORT_SENDS": "0.3", "SLOW_EAGAIN": "0.3"}

BUSY = "while True: pass"


def build_shim(out_dir: pathlib.Path) -> str:
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        sys.exit("no C compiler to build the fault shim")
    so = out_dir / "slow_send.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(so), str(ROOT / "tests/fixtures/slow_send.c"),
                    "-ldl", "-lpthread"], check=True)
    return str(so)


@contextlib.contextmanager
def busy_processes(count: int):
    procs = [subprocess.Popen([sys.executable, "-c", BUSY]) for _ in range(count)]
    try:
        yield
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()


def outcomes(junit: pathlib.Path) -> tuple[int, list[str]]:
    """(tests run, ids of the tests that failed or errored) from a JUnit file."""
    if not junit.exists():
        return 0, []
    cases = ET.parse(junit).getroot().iter("testcase")
    run, failed = 0, []
    for case in cases:
        if case.find("skipped") is not None:
            continue
        run += 1
        if case.find("failure") is not None or case.find("error") is not None:
            failed.append(f"{case.get('classname', '').rsplit('.', 1)[-1]}::{case.get('name')}")
    return run, failed


def injected(report: pathlib.Path, pid: int) -> str:
    """The fault counts the pytest process itself wrote at its exit."""
    if report.exists():
        for line in report.read_text().splitlines():
            if line.startswith(f"pid={pid} "):
                return line.split(" ", 1)[1]
    return "no counts written (did the process exit normally?)"


def module_folder(env: dict[str, str]) -> pathlib.Path:
    """The folder of the velmora_sdk that pytest will import, started as it is
    (this interpreter, the repository root, `env`); exits if none imports, or,
    with PYTHONPATH set, if it comes from a folder PYTHONPATH does not name."""
    probe = subprocess.run([sys.executable, "-c", "import velmora_sdk._core as m; print(m.__file__)"], cwd=ROOT,
                           env=env, capture_output=True, text=True)
    if probe.returncode != 0:
        last = (probe.stderr.strip().splitlines() or ["no message"])[-1]
        sys.exit(f"velmora_sdk does not import with PYTHONPATH={env.get('PYTHONPATH', '')!r}: {last}")
    folder = pathlib.Path(probe.stdout.strip()).resolve().parent
    asked = [pathlib.Path(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    if asked and not any(folder.parent == p.resolve() for p in asked):
        sys.exit(f"velmora_sdk is imported from {folder}, not from the PYTHONPATH folder "
                 f"{os.pathsep.join(map(str, asked))} (is a module built there?)")
    return folder


def one_run(load: str, number: int, args, work: pathlib.Path, shim: str | None) -> tuple[int, list[str], str]:
    junit = work / f"{load}-{number}.xml"
    env = dict(os.environ)
    note = ""
    if "faults" in load:
        report = work / f"{load}-{number}.counts"
        seed = args.seed + number - 1
        env.update({k: v for k, v in FAULTS.items() if k not in os.environ})
        env.update(SLOW_SEED=str(seed), SLOW_REPORT=str(report),
                   LD_PRELOAD=":".join(filter(None, [os.environ.get("LD_PRELOAD"), shim])))
    cmd = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"--junitxml={junit}", *args.files,
           *args.pytest_args]
    started = time.monotonic()
    with busy_processes(args.busy if "busy" in load else 0):
        proc = subprocess.Popen(cmd, cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            out, _ = proc.communicate(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
            note = f" TIMED OUT after {args.timeout}s"
    (work / f"{load}-{number}.log").write_bytes(out)
    run, failed = outcomes(junit)
    if "faults" in load:
        note += f" seed={seed} injected: {injected(report, proc.pid)}"
    if proc.returncode not in (0, 1) and not failed:
        failed = [f"(pytest exited {proc.returncode}; see {work / f'{load}-{number}.log'})"]
    return run, failed, f"{time.monotonic() - started:.0f}s{note}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--load", choices=["busy", "faults", "both", "busy+faults"], default="both")
    parser.add_argument("--busy", type=int, default=4, help="busy processes beside the tests")
    parser.add_argument("--seed", type=int, default=1, help="run i under faults draws from seed + i - 1")
    parser.add_argument("--timeout", type=int, default=1800, help="seconds one pytest run may take")
    parser.add_argument("--files", nargs="+", default=FILES)
    parser.add_argument("--keep", help="a folder for the runs' logs and JUnit files (else a temporary one)")
    parser.add_argument("pytest_args", nargs="*", help="after --: passed to pytest")
    args = parser.parse_args()

    # pytest runs from the repository root: relative PYTHONPATH folders are
    # made absolute against the folder the tool was started in.
    if os.environ.get("PYTHONPATH"):
        os.environ["PYTHONPATH"] = os.pathsep.join(
            os.path.abspath(p) for p in os.environ["PYTHONPATH"].split(os.pathsep) if p)
    print(f"velmora_sdk from {module_folder(dict(os.environ))}", flush=True)

    loads = ["busy", "faults"] if args.load == "both" else [args.load]
    work = pathlib.Path(args.keep or tempfile.mkdtemp(prefix="transport-load-"))
    work.mkdir(parents=True, exist_ok=True)
    shim = build_shim(work) if any("faults" in load for load in loads) else None
    print(f"logs in {work}", flush=True)

    summary = {}
    for load in loads:
        per_test: collections.Counter[str] = collections.Counter()
        passed_runs = 0
        for number in range(1, args.runs + 1):
            run, failed, note = one_run(load, number, args, work, shim)
            per_test.update(failed)
            passed_runs += not failed and run > 0
            print(f"{load} run {number}/{args.runs}: {run - len(failed)}/{run} passed, {note}", flush=True)
            for test in failed:
                print(f"    failed: {test}", flush=True)
        summary[load] = (passed_runs, per_test)

    print()
    for load, (passed_runs, per_test) in summary.items():
        print(f"{load}: {passed_runs} of {args.runs} runs passed")
        for test, count in per_test.most_common():
            print(f"    {count:3d}x {test}")
    return 0 if all(p == args.runs for p, _ in summary.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
