"""The SDK across a process's life: calls in the child of a fork() (os.fork
and multiprocessing's fork start method), and the per-loop wake-up channel
released when its loop goes away, and the runtime's threads sized by the
CPUs the process may use. Each case runs in its own interpreter,
so that descriptors can be counted and a hung child cannot hang the suite."""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

from fixtures import Reply
from fixtures.large import large_result_replies

BASE = "/v0/"

HEAD = """
import asyncio, gc, os, signal, sys, threading, time, weakref
import velmora_sdk._core as core
sdk = core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=sys.argv[1])))

async def calls(tag, n=3):
    results = await asyncio.gather(*(sdk.admin.show_endpoint(f"{tag}-{i}") for i in range(n)))
    return len(results)

def child_body():
    signal.alarm(20)  # hard limit: a child whose calls never end is killed
    fresh = core.VelmoraSdk(core.SdkFullConfig(api_key="k", admin=core.AdminConfig(base_url=sys.argv[1])))
    async def both():
        return await calls("child") + len(await asyncio.gather(fresh.admin.show_endpoint("child-fresh")))
    os._exit(0 if asyncio.run(both()) == 4 else 1)

def fork_child():
    pid = os.fork()
    if pid == 0:
        try:
            child_body()
        finally:
            os._exit(2)
    return pid

def join_child(pid):
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
"""

FORK_SCRIPTS = {
    "os.fork": """
assert asyncio.run(calls("before")) == 3
pid = fork_child()
assert asyncio.run(calls("parent")) == 3
join_child(pid)
""",
    "multiprocessing-fork": """
import multiprocessing
assert asyncio.run(calls("before")) == 3
proc = multiprocessing.get_context("fork").Process(target=child_body)
proc.start()
assert asyncio.run(calls("parent")) == 3
proc.join(30)
assert proc.exitcode == 0, proc.exitcode
""",
    # Another thread's loop has calls in flight (workers and the I/O thread
    # busy, their locks taken now and then) while the main thread forks.
    "fork-with-calls-in-flight": """
assert asyncio.run(calls("before")) == 3
done = []
def busy():
    done.append(asyncio.run(calls("parent", 40)))
t = threading.Thread(target=busy)
t.start()
time.sleep(0.1)
pid = fork_child()
t.join()
assert done == [40], done
join_child(pid)
""",
}


def run_script(body: str, url: str) -> subprocess.CompletedProcess[str]:
    script = HEAD + textwrap.dedent(body) + '\nprint("done")\n'
    # Away from the source tree, with this process's import path, so the
    # child interpreter loads the same built module.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", script, url], capture_output=True, text=True,
                          timeout=90, env=env, cwd=tempfile.gettempdir())
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done", proc.stdout
    assert "Fatal" not in proc.stderr and "Traceback" not in proc.stderr, proc.stderr
    return proc


@pytest.mark.parametrize("name", sorted(FORK_SCRIPTS))
def test_calls_work_in_a_forked_child_and_in_the_parent(https_server, name):
    https_server.set_default(Reply(200, body={}, delay=0.02))
    run_script(FORK_SCRIPTS[name], https_server.url(BASE))

    def tagged(tag):
        return [r for r in https_server.requests if r.path.rsplit("/", 1)[-1].startswith(tag + "-")]

    before, parent, child = tagged("before"), tagged("parent"), tagged("child")
    assert len(before) == 3 and len(child) == 4
    assert len(parent) == (40 if name == "fork-with-calls-in-flight" else 3)
    # The child opened its own connections: none of the parent's pooled
    # connections carried a request of the child.
    assert {r.peer for r in child}.isdisjoint({r.peer for r in before + parent})


OPEN_FDS = """
def open_fds():
    # Descriptors other than sockets (the connection pool keeps those):
    # eventfds, pipes, epoll instances.
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += not os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n
"""

DESCRIPTOR_SCRIPT = OPEN_FDS + """
assert asyncio.run(calls("warm", 1)) == 1
gc.collect()
baseline = open_fds()

# 300 short-lived threads, ten at a time, each running its own loop.
def one():
    assert asyncio.run(calls("thread", 1)) == 1
for _ in range(30):
    threads = [threading.Thread(target=one) for _ in range(10)]
    for t in threads: t.start()
    for t in threads: t.join()

# A loop closed while its calls are still in flight: their outcomes arrive
# after the close, and no future of the dead loop is completed.
loop = asyncio.new_event_loop()
errors = []
loop.set_exception_handler(lambda _loop, ctx: errors.append(ctx))
async def start():
    return [sdk.admin.show_endpoint(f"slow-{i}") for i in range(20)]
futs = loop.run_until_complete(start())
loop.close()
closed = weakref.ref(loop)
time.sleep(1.0)  # the slow answers arrive meanwhile
assert not any(f.done() for f in futs)
del futs, loop

# The next loop that starts calls releases what the closed loop left behind.
assert asyncio.run(calls("after", 1)) == 1
gc.collect()
assert closed() is None, "the closed loop is still referenced"
assert errors == [], errors
growth = open_fds() - baseline
assert growth <= 4, f"{growth} more descriptors after 300 loops"
"""


def test_loop_channels_are_released_with_their_loops(server):
    def reply(rec):
        slow = "/slow-" in rec.path
        return Reply(200, body={}, delay=0.3 if slow else 0)

    server.set_default(reply)
    run_script(DESCRIPTOR_SCRIPT, server.url(BASE))
    assert len(server.requests_to(BASE + "endpoints/slow-0")) == 1


PIECEWISE_SCRIPT = OPEN_FDS + """
rpc = core.VelmoraSdk(core.SdkFullConfig(api_key="k", rpc=core.RpcConfig(endpoint_url=sys.argv[1]))).rpc

async def small():
    return await rpc.call("eth_blockNumber", [100])

def stopped_after_first_delivery(loop):
    # Sixteen large results wait in the loop's queue together; the loop
    # stops right after the first of them is delivered.
    async def start():
        return [rpc.call("eth_getLogs", [i]) for i in range(16)]
    futs = loop.run_until_complete(start())
    first = []
    def stop_at_first(_f):
        if not first:
            first.append(_f)
            loop.stop()
    for f in futs:
        f.add_done_callback(stop_at_first)
    time.sleep(1.5)  # the replies arrive and are decoded meanwhile
    loop.run_forever()
    assert 0 < sum(f.done() for f in futs) < 16, [f.done() for f in futs]
    return futs

assert asyncio.run(small()) == ["small", 100]
gc.collect()
baseline = open_fds()

# Stopped with results still queued, then run again: the rest arrive.
loop = asyncio.new_event_loop()
futs = stopped_after_first_delivery(loop)
rest = loop.run_until_complete(asyncio.gather(*futs))
assert [r[0] for r in rest] == [{"tag": i} for i in range(16)]
loop.close()
del futs, rest, loop

# Closed with results still queued: nothing more is delivered, the loop and
# what its queue held are released.
loop = asyncio.new_event_loop()
errors = []
loop.set_exception_handler(lambda _loop, ctx: errors.append(ctx))
futs = stopped_after_first_delivery(loop)
pending = [f for f in futs if not f.done()]
loop.close()
closed = weakref.ref(loop)
time.sleep(0.3)
assert not any(f.done() for f in pending)
del futs, pending, loop
assert asyncio.run(small()) == ["small", 100]
gc.collect()
assert closed() is None, "the closed loop is still referenced"
assert errors == [], errors
assert open_fds() - baseline <= 2
"""


def test_loop_stopped_or_closed_between_pieces_of_a_delivery(server):
    large_result_replies(server)
    run_script(PIECEWISE_SCRIPT, server.url("/rpc"))


THREADS_SCRIPT = """
# Narrow this thread's CPUs before the first call builds the runtime (its
# threads inherit the mask of the thread that starts them).
cpus = int(sys.argv[2])
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
assert asyncio.run(calls("threads", 4)) == 4

def named(name):
    n = 0
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{tid}/comm") as f:
            n += f.read().strip() == name
    return n

print(named("velmora-worker"), named("velmora-io"))
"""


@pytest.mark.parametrize("cpus", [1, 2])
def test_runtime_threads_follow_the_cpus_the_process_may_use(server, cpus):
    if len(os.sched_getaffinity(0)) < cpus:
        pytest.skip(f"this process may use fewer than {cpus} CPUs")
    server.set_default(Reply(200, body={}))
    script = HEAD + textwrap.dedent(THREADS_SCRIPT)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", script, server.url(BASE), str(cpus)], capture_output=True,
                          text=True, timeout=90, env=env, cwd=tempfile.gettempdir())
    assert proc.returncode == 0, proc.stderr
    # One worker per CPU; three I/O threads per eight CPUs, at least one.
    assert proc.stdout.split() == [str(cpus), "1"], proc.stdout
