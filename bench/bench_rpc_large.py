"""A large JSON-RPC result: `rpc.call("eth_getLogs", ...)` answered with 5,000
logs (about 2.5 MB) against aiohttp + `json.loads` of the same reply, one
call in flight, in the same run.

A small asyncio HTTP/1.1 server in a child process (so that its CPU is not
the client's; bench/fixed_reply_server.py) answers every POST with one fixed
reply. For each client:

* calls/s and process CPU per call (`time.process_time`, so the SDK's
  runtime threads are counted) over --calls sequential calls;
* the longest the event loop could not run during one call: every callback
  the loop runs is timed (as the loop's debug mode does for
  `slow_callback_duration`); per call the longest counts, and the figure is
  the median of that over --calls further calls (the largest is shown too;
  on a busy machine it also holds the times the loop's thread was not
  scheduled). The SDK's workers never take the interpreter lock, so nothing
  else can stop the loop. The probe runs only in this second pass, so that
  it does not count in the CPU figures.

Both are compared with `json.loads` of the reply text alone (median of
--calls runs). Targets: the SDK at least 1.5x aiohttp's calls/s, at most
0.7x its CPU per call, and a longest loop block of at most a third of
`json.loads`.

Then many large results at once: --burst calls (16) started together, each
answered with --burst-logs logs (25,000, about 15 MB), in --burst-rounds
rounds (3) per client. While they are in flight the longest single loop
callback is timed as above, and a bystander task that only yields
(`await asyncio.sleep(0)`) records the longest wait between two of its turns:
how long another task on the loop was starved. The results are kept until all
16 are in and the cyclic collector is off meanwhile, so that neither freeing
them nor a collection over them counts; the yardstick is `json.loads` of one
reply. The longest block should be about one result's conversion (no result
is converted together with others in one piece); the ratios to `json.loads`
are printed.

    PYTHONPATH=build-dev/pkg .venv/bin/python bench/bench_rpc_large.py [--logs 5000] [--calls 200]
        [--burst 16] [--burst-logs 25000] [--burst-rounds 3]      (--burst 0: no burst)
"""
import argparse
import asyncio
import gc
import json
import statistics
import time

import fixed_reply_server
from loop_probe import BlockProbe


def make_reply(n_logs):
    """An eth_getLogs reply of the shape nodes send: ERC-20 Transfer logs
    spread over blocks of ~100 logs, a few hundred token contracts."""
    transfer = "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef"
    logs = []
    for i in range(n_logs):
        block = 19_000_000 + i // 100
        tx = i // 3
        logs.append({
            "address": f"0x{(i * 7919) % 300:040x}",
            "blockHash": f"0x{block * 0x9e3779b97f4a7c15 % (1 << 256):064x}",
            "blockNumber": hex(block),
            "data": f"0x{(i * 1_000_003) ** 3:064x}",
            "logIndex": hex(i % 100),
            "removed": False,
            "topics": [transfer, f"0x{(i * 31337) % (1 << 160):064x}", f"0x{(i * 7) % (1 << 160):064x}"],
            "transactionHash": f"0x{(tx * 0x5851f42d4c957f2d) % (1 << 256):064x}",
            "transactionIndex": hex(tx % 150),
        })
    return json.dumps({"jsonrpc": "2.0", "id": 1, "result": logs}, separators=(",", ":")).encode()


PARAMS = [{"fromBlock": "0x121eac0", "toBlock": "0x121eb00", "topics": [
    "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef"]}]


async def measure(call, n):
    for _ in range(5):
        await call()  # connection and runtime warm-up
    c0, t0 = time.process_time(), time.perf_counter()
    for _ in range(n):
        await call()  # the result is released here, as a caller would
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    # Second pass with the probe: the longest block of the loop per call.
    per_call = []
    with BlockProbe() as probe:
        for _ in range(n):
            await asyncio.sleep(0.002)
            probe.worst = 0.0
            result = await call()
            await asyncio.sleep(0.002)  # the steps that follow the call
            per_call.append(probe.worst)
            # Releasing the result is the caller's business, outside the window.
            del result
    return n / wall, cpu / n, statistics.median(per_call), max(per_call)


async def measure_burst(call, n, rounds):
    """Per round: (longest loop callback, longest wait of a bystander task)."""
    loop = asyncio.get_running_loop()
    await asyncio.gather(*(call() for _ in range(n)))  # connections and runtime warm-up
    out = []
    for _ in range(rounds):
        done = False
        worst_gap = 0.0

        async def bystander():
            nonlocal worst_gap
            last = loop.time()
            while not done:
                await asyncio.sleep(0)
                now = loop.time()
                worst_gap = max(worst_gap, now - last)
                last = now

        await asyncio.sleep(0.05)
        gc.collect()
        gc.disable()
        try:
            with BlockProbe() as timer:
                ticker = asyncio.ensure_future(bystander())
                await asyncio.sleep(0)
                timer.worst, worst_gap = 0.0, 0.0
                results = await asyncio.gather(*(call() for _ in range(n)))
                done = True
                await ticker
                out.append((timer.worst, worst_gap))
            del results
        finally:
            gc.enable()
    return out


async def run_sdk(url, n, n_logs, burst=None):
    from velmora_sdk import _core as core

    rpc = core.VelmoraSdk(core.SdkFullConfig(api_key="bench", rpc=core.RpcConfig(endpoint_url=url))).rpc

    async def call():
        out = await rpc.call("eth_getLogs", PARAMS)
        if len(out) != n_logs:
            raise RuntimeError("wrong log count")
        return out

    if burst:
        return await measure_burst(call, *burst)
    return await measure(call, n)


async def run_aiohttp(url, n, n_logs, burst=None):
    import aiohttp

    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0)) as session:
        payload = {"id": 1, "jsonrpc": "2.0", "method": "eth_getLogs", "params": PARAMS}

        async def call():
            async with session.post(url, json=payload) as resp:
                body = await resp.read()
            out = json.loads(body)["result"]
            if len(out) != n_logs:
                raise RuntimeError("wrong log count")
            return out

        if burst:
            return await measure_burst(call, *burst)
        return await measure(call, n)


def time_json_loads(body, n):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        json.loads(body)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def verdict(ok):
    return "met" if ok else "NOT met"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--logs", type=int, default=5000)
    ap.add_argument("--calls", type=int, default=200)
    ap.add_argument("--burst", type=int, default=16)
    ap.add_argument("--burst-logs", type=int, default=25000)
    ap.add_argument("--burst-rounds", type=int, default=3)
    args = ap.parse_args()

    body = make_reply(args.logs)
    big = make_reply(args.burst_logs) if args.burst else b""
    child, port = fixed_reply_server.start({"rpc": body, "big": big})
    url = f"http://127.0.0.1:{port}/rpc"
    big_url = f"http://127.0.0.1:{port}/big"
    try:
        loads = time_json_loads(body, args.calls)
        sdk = asyncio.run(run_sdk(url, args.calls, args.logs))
        aio = asyncio.run(run_aiohttp(url, args.calls, args.logs))
        if args.burst:
            burst = (args.burst, args.burst_rounds)
            big_loads = time_json_loads(big, 10)
            sdk_burst = asyncio.run(run_sdk(big_url, 0, args.burst_logs, burst))
            aio_burst = asyncio.run(run_aiohttp(big_url, 0, args.burst_logs, burst))
    finally:
        child.terminate()

    print(f"eth_getLogs reply: {args.logs} logs, {len(body) / 1e6:.2f} MB; json.loads of it: {loads * 1e3:.2f} ms"
          f" (median of {args.calls})")
    print(f"{'client':<18} {'calls/s':>8} {'CPU ms/call':>12} {'loop block ms (median)':>23} {'(max)':>7}")
    for name, (rate, cpu, block, worst) in (("sdk", sdk), ("aiohttp+json.loads", aio)):
        print(f"{name:<18} {rate:>8.1f} {cpu * 1e3:>12.2f} {block * 1e3:>23.2f} {worst * 1e3:>7.2f}")
    speed, cpu, block = sdk[0] / aio[0], sdk[1] / aio[1], sdk[2] / loads
    print(f"calls/s SDK/aiohttp      {speed:5.2f}  (target >= 1.5)   {verdict(speed >= 1.5)}")
    print(f"CPU per call SDK/aiohttp {cpu:5.2f}  (target <= 0.7)   {verdict(cpu <= 0.7)}")
    print(f"loop block / json.loads  {block:5.2f}  (target <= 0.33)  {verdict(block <= 1 / 3)}")
    if not args.burst:
        return

    def ms(values):
        return ", ".join(f"{v * 1e3:.1f}" for v in values)

    print()
    print(f"{args.burst} calls at once, {args.burst_logs} logs each ({len(big) / 1e6:.1f} MB);"
          f" json.loads of one reply: {big_loads * 1e3:.1f} ms (median of 10)")
    print(f"{'client':<18} {'longest loop callback ms (per round)':>38} {'longest bystander wait ms':>28}")
    for name, rounds in (("sdk", sdk_burst), ("aiohttp+json.loads", aio_burst)):
        print(f"{name:<18} {ms(r[0] for r in rounds):>38} {ms(r[1] for r in rounds):>28}")
    for name, rounds in (("sdk", sdk_burst), ("aiohttp", aio_burst)):
        print(f"longest {name} block / json.loads of one reply: {max(r[0] for r in rounds) / big_loads:5.2f}")


if __name__ == "__main__":
    main()
