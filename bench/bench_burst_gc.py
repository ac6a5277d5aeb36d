"""The burst of bench_rpc_large.py (16 calls started together, each answered
with 25,000 eth_getLogs logs) with Python's cyclic collector on, as every
application has it unless it turns it off, and off, as bench_rpc_large.py
measures it. Per round, for the SDK and for aiohttp + `json.loads`:

* the longest single loop callback (bench/loop_probe.py), i.e. the longest
  the loop could not run anything else;
* with the collector on, how many collections ran in the round and the
  longest of them, with its generation (2 is a full collection; timed with
  `gc.callbacks`); for the SDK's first round, every collection in order.

Each round starts after a full collection; the 16 results are kept until all
are in, then released. The rounds of the two settings alternate.
--threshold sets the collector's thresholds (`gc.set_threshold`) for the
whole run, e.g. `--threshold 700,10,100` for rarer full collections.

    PYTHONPATH=build-dev/pkg .venv/bin/python bench/bench_burst_gc.py [--burst 16] [--burst-logs 25000]
        [--rounds 3] [--threshold 700,10,10]
"""
import argparse
import asyncio
import gc
import json
import time

import fixed_reply_server
from bench_rpc_large import PARAMS, make_reply
from loop_probe import BlockProbe


class CollectionTimer:
    """The collections of the cyclic collector while it is installed: their
    number, the longest and its generation (2: a full collection)."""

    def __init__(self):
        self.count = 0
        self.longest = 0.0
        self.generation = None
        self.each = []  # (generation, seconds) of every collection, in order
        self._t0 = 0.0

    def __call__(self, phase, info):
        if phase == "start":
            self._t0 = time.perf_counter()
        else:
            self.count += 1
            took = time.perf_counter() - self._t0
            self.each.append((info["generation"], took))
            if took > self.longest:
                self.longest, self.generation = took, info["generation"]

    def __enter__(self):
        gc.callbacks.append(self)
        return self

    def __exit__(self, *exc):
        gc.callbacks.remove(self)


async def one_round(call, n, collector):
    await asyncio.sleep(0.05)
    gc.collect()
    if not collector:
        gc.disable()
    try:
        with BlockProbe() as probe, CollectionTimer() as collections:
            await asyncio.sleep(0)
            probe.worst = 0.0
            results = await asyncio.gather(*(call() for _ in range(n)))
        del results
    finally:
        gc.enable()
    return probe.worst, collections.count, collections.longest, collections.generation, collections.each


async def rounds_of(make_call, n, rounds):
    """[(collector on: block, collections, longest), (off: block, ...)] per round."""
    async with make_call() as call:
        await asyncio.gather(*(call() for _ in range(n)))  # connections and runtime warm-up
        out = []
        for _ in range(rounds):
            out.append((await one_round(call, n, True), await one_round(call, n, False)))
        return out


class SdkCall:
    def __init__(self, url, n_logs):
        self.url, self.n_logs = url, n_logs

    async def __aenter__(self):
        from velmora_sdk import _core as core

        rpc = core.VelmoraSdk(core.SdkFullConfig(api_key="bench", rpc=core.RpcConfig(endpoint_url=self.url))).rpc

        async def call():
            out = await rpc.call("eth_getLogs", PARAMS)
            if len(out) != self.n_logs:
                raise RuntimeError("wrong log count")
            return out

        return call

    async def __aexit__(self, *exc):
        return None


class AiohttpCall:
    def __init__(self, url, n_logs):
        self.url, self.n_logs = url, n_logs
        self.session = None

    async def __aenter__(self):
        import aiohttp

        self.session = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0))
        payload = {"id": 1, "jsonrpc": "2.0", "method": "eth_getLogs", "params": PARAMS}

        async def call():
            async with self.session.post(self.url, json=payload) as resp:
                body = await resp.read()
            out = json.loads(body)["result"]
            if len(out) != self.n_logs:
                raise RuntimeError("wrong log count")
            return out

        return call

    async def __aexit__(self, *exc):
        await self.session.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--burst", type=int, default=16)
    ap.add_argument("--burst-logs", type=int, default=25000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threshold", default=None, help="the collector's thresholds, e.g. 700,10,100")
    args = ap.parse_args()
    if args.threshold:
        gc.set_threshold(*(int(x) for x in args.threshold.split(",")))

    big = make_reply(args.burst_logs)
    child, port = fixed_reply_server.start({"big": big})
    url = f"http://127.0.0.1:{port}/big"
    try:
        sdk = asyncio.run(rounds_of(lambda: SdkCall(url, args.burst_logs), args.burst, args.rounds))
        aio = asyncio.run(rounds_of(lambda: AiohttpCall(url, args.burst_logs), args.burst, args.rounds))
    finally:
        child.terminate()

    def ms(values):
        return ", ".join(f"{v * 1e3:.1f}" for v in values)

    print(f"{args.burst} calls at once, {args.burst_logs} logs each ({len(big) / 1e6:.1f} MB), {args.rounds} rounds;"
          f" gc thresholds {gc.get_threshold()}")
    print(f"{'client':<18} {'collector':<9} {'longest loop callback ms (per round)':>38}"
          f" {'collections':>18} {'longest collection ms (generation)':>36}")
    for name, rounds in (("sdk", sdk), ("aiohttp+json.loads", aio)):
        on, off = [r[0] for r in rounds], [r[1] for r in rounds]
        longest = ", ".join(f"{r[2] * 1e3:.1f} ({r[3]})" for r in on)
        print(f"{name:<18} {'on':<9} {ms(r[0] for r in on):>38} {', '.join(str(r[1]) for r in on):>18}"
              f" {longest:>36}")
        print(f"{name:<18} {'off':<9} {ms(r[0] for r in off):>38}")
    each = sdk[0][0][4]
    print("sdk, collector on, first round, every collection in order as ms (generation):")
    print("  " + ", ".join(f"{took * 1e3:.1f} ({gen})" for gen, took in each))


if __name__ == "__main__":
    main()
