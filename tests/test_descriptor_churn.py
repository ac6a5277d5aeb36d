"""Descriptor churn on the I/O threads, against a peer scripted byte by byte
that keeps its connections alive, sets the idle ones aside and then closes
them all at once (FIN, reset, or both), those a new request has reached
first: handling one connection's event (a GET written on a closed pooled
connection is sent again) makes libcurl close other dead pooled
connections of the same I/O thread, whose own events are still waiting
later in the same batch. Their numbers may by then belong to another
thread's descriptors or to new ones of the same loop, and such an event
must not be acted on. A thread of the process opens and closes descriptors
meanwhile, so that a freed number is soon someone else's.

Every call ends with its own answer, or with an HttpError where the peer
closed the connection its request was written on; a request the peer
answered is the call's result; a POST is written once, a GET at most twice;
the I/O threads are idle afterwards. Under ThreadSanitizer the run leaves no
report (CONTRIBUTING.md, "Sanitizers").

Every await is bounded and every peer read has a timeout."""
import asyncio
import collections
import contextlib
import os
import re
import select
import socket
import struct
import threading
import time

import pytest

import velmora_sdk._core as core
from fixtures.io_threads import io_busy_seconds
from fixtures.raw import RawServer
from test_connection_hazards import PEER_TIMEOUT, ArgumentLane, answer, bounded, rest

ROUNDS = 12
BURST = 60  # calls that fill the pools, a quarter of them POST
PROBE = 12  # calls made while the pooled connections are set aside
CLIENTS = 2  # of each road: each has its own pool on every I/O thread
MARK = re.compile(rb"mark-\d+-\d+")


def readable(fds, timeout):
    """Those of `fds` ready to read within `timeout` seconds (poll(): any
    descriptor number)."""
    poller = select.poll()
    for fd in fds:
        poller.register(fd, select.POLLIN)
    return {fd for fd, _ in poller.poll(timeout * 1000)}


class ParksIdleConnections:
    """A peer: each request is answered (keep-alive) with the mark it carries.
    `park()` sets aside every connection waiting for its next request, still
    open and no longer read; `close_parked()` closes them all at once, first
    those a request has reached since (with a reset: the request is unread),
    then the idle ones with a FIN or a reset (`how`: "fin", "rst", or "mixed"
    by connection)."""

    def __init__(self, how):
        self.how = how
        self.lock = threading.Lock()
        self.received = collections.Counter()  # mark: requests read
        self.answered = set()
        self.serving = 0
        self.parked = []  # duplicates of the parked connections' descriptors
        self.reached_in_all = 0  # parked connections a request reached
        self.signal = os.pipe()  # the next park(): readable once its write end is closed
        self.old_signals = []
        self.raw = RawServer(self, timeout=PEER_TIMEOUT, backlog=1024)

    def __call__(self, conn):
        with self.lock:
            self.serving += 1
        try:
            while request := conn.read_request():
                mark = MARK.search(request).group().decode()
                with self.lock:
                    self.received[mark] += 1
                    # Taken before the answer goes: neither the call's end nor
                    # the park() after it can come before.
                    signal = self.signal[0]
                body = {"data": {"value": mark}} if request.startswith(b"GET ") else \
                    {"jsonrpc": "2.0", "id": 1, "result": mark}
                if not conn.send(answer(body)):
                    return
                with self.lock:
                    self.answered.add(mark)
                ready = readable([conn.sock.fileno(), signal], PEER_TIMEOUT)
                if conn.sock.fileno() not in ready:
                    if signal in ready:
                        with self.lock:
                            self.parked.append(os.dup(conn.sock.fileno()))
                    return
        finally:
            with self.lock:
                self.serving -= 1

    def park(self):
        """Parks the idle connections; returns once none is served (bounded)."""
        with self.lock:
            signal, self.signal = self.signal, os.pipe()
            self.old_signals.append(signal[0])
        os.close(signal[1])
        deadline = time.monotonic() + PEER_TIMEOUT
        while self.serving and time.monotonic() < deadline:
            time.sleep(0.001)

    def reached(self):
        """How many parked connections a request has reached."""
        with self.lock:
            parked = list(self.parked)
        return len(readable(parked, 0))

    def close_parked(self):
        with self.lock:
            parked, self.parked = self.parked, []
        reached = readable(parked, 0)
        self.reached_in_all += len(reached)
        for n, fd in enumerate(sorted(parked, key=lambda fd: fd not in reached)):
            if self.how == "rst" or (self.how == "mixed" and n % 2):
                s = socket.socket(fileno=fd)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            else:
                os.close(fd)

    def close(self):
        self.park()
        self.close_parked()
        for fd in [*self.old_signals, *self.signal]:
            os.close(fd)


@contextlib.contextmanager
def churning():
    """A thread that opens and closes descriptors, 64 at a time, as other code
    of the process may: a number an I/O thread frees is soon one of them."""
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            for fd in [os.open(os.devnull, os.O_RDONLY) for _ in range(64)]:
                os.close(fd)

    thread = threading.Thread(target=churn)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()


async def outcome(call, mark):
    """"read" (the call's own answer) or "lost" (an HttpError: the request
    was written on a connection the peer closed)."""
    try:
        got = await bounded(call)
    except core.HttpError as e:
        assert type(e) is core.HttpError and str(e).startswith("HTTP error: error sending request for url ("), e
        return "lost"
    assert getattr(got, "value", got) == mark, (got, mark)
    return "read"


@pytest.mark.parametrize("how", ["fin", "rst", "mixed"])
async def test_pooled_connections_closed_at_once_under_new_calls(how):
    peer = ParksIdleConnections(how)
    ended, gets = {}, set()

    def start(name, i):
        mark = f"mark-{name}-{i}"
        if i % 4:
            gets.add(mark)
            return mark, kv[i % CLIENTS].get_set(mark)
        return mark, rpc[i % CLIENTS].call(mark)

    try:
        with peer.raw as raw:
            kv = [rest("kvstore", raw) for _ in range(CLIENTS)]
            rpc = [ArgumentLane(raw) for _ in range(CLIENTS)]
            for r in range(ROUNDS):
                calls = dict(start(f"{r}0", i) for i in range(BURST))
                ended.update(zip(calls, await asyncio.gather(*(outcome(c, m) for m, c in calls.items()))))
                peer.park()
                calls = dict(start(f"{r}1", i) for i in range(PROBE))
                probes = asyncio.gather(*(outcome(c, m) for m, c in calls.items()))
                # Until each probe's request is on a parked connection or
                # answered on a new one (bounded).
                for _ in range(200):
                    if peer.reached() + len(peer.answered & calls.keys()) >= PROBE:
                        break
                    await asyncio.sleep(0.005)
                with churning():
                    peer.close_parked()
                    ended.update(zip(calls, await probes))
    finally:
        peer.close()
    assert peer.reached_in_all > 0, "no request was written on a parked connection"
    for mark, how_it_ended in ended.items():
        assert peer.received[mark] <= (2 if mark in gets else 1), mark
        assert (how_it_ended == "read") == (mark in peer.answered), (mark, how_it_ended)
    await asyncio.sleep(0.3)
    before = io_busy_seconds()
    await asyncio.sleep(1)
    assert io_busy_seconds() - before < 0.3  # seconds the I/O threads ran or waited to run, over one idle second
