"""Admin `show_endpoint` through the SDK against aiohttp and httpx doing the
same GET and JSON decode, with wrk as the ceiling, all against one server.

Started by bench/run.sh, which provides the server. For every number of
calls in flight it runs each client for N calls (or until the time limit)
and reports calls per second, client CPU per call (process CPU time of the
whole process, the SDK's runtime threads included, divided by the calls),
the latency of single calls (p50, p99, max) and the sleeps per call of the
whole process (voluntary context switches of all its threads: each is a
sleep that a wake-up ended), each the median of several rounds. Memory is
the growth of the peak RSS of a fresh process while 10,000 calls are in
flight. At the end every target is reported as met or not with the run's
figures, the EIP-712 authorisation time from bench/sign_bench included
when the build has it.

--rpc measures a JSON-RPC POST instead, on the same server (run.sh's nginx
answers /rpc with a fixed one-line reply): the SDK's
`rpc.call("eth_blockNumber", [])` against aiohttp and httpx posting the same
body and decoding the reply. --idle N gives the SDK an idle limit
(`HttpConfig(pool_max_idle_per_host=N)`).
"""
import argparse
import asyncio
import gc
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import time

ENDPOINT_ID = "6f1c2a9e-3b7d-4c55-9a0e-8d2f41b7c3e1"
API_KEY = "bench-key"
CLIENTS = ("sdk", "aiohttp", "httpx")
RPC_BODY = {"jsonrpc": "2.0", "id": 1, "method": "eth_blockNumber", "params": []}


# ---------------------------------------------------------------------------
# The three clients: each returns (call, close) where `call()` does one GET
# of the endpoint (with `rpc`: one JSON-RPC POST) and decodes the JSON body.

def rpc_url(base):
    return re.match(r"https?://[^/]+", base).group(0) + "/rpc"


async def make_sdk(base, rpc=False, idle=None):
    from velmora_sdk import AdminConfig, HttpConfig, RpcConfig, SdkFullConfig, VelmoraSdk

    http = HttpConfig(pool_max_idle_per_host=idle) if idle is not None else None
    sdk = VelmoraSdk(SdkFullConfig(api_key=API_KEY, http=http, admin=AdminConfig(base_url=base),
                                   rpc=RpcConfig(endpoint_url=rpc_url(base)) if rpc else None))
    admin, rpc_client = sdk.admin, sdk.rpc if rpc else None

    async def call():
        if rpc:
            if await rpc_client.call("eth_blockNumber", []) is None:
                raise RuntimeError("no result")
            return
        r = await admin.show_endpoint(ENDPOINT_ID)
        if r.data is None:
            raise RuntimeError("no data")

    async def close():
        pass

    return call, close


async def make_aiohttp(base, rpc=False, idle=None):
    import aiohttp

    # No connection cap: like the SDK, one connection per call in flight.
    session = aiohttp.ClientSession(
        connector=aiohttp.TCPConnector(limit=0, limit_per_host=0),
        headers={"x-api-key": API_KEY, "accept": "application/json"},
    )
    url = f"{base}/endpoints/{ENDPOINT_ID}"

    async def call():
        if rpc:
            async with session.post(rpc_url(base), json=RPC_BODY) as resp:
                if resp.status != 200:
                    raise RuntimeError(f"status {resp.status}")
                if json.loads(await resp.read())["result"] is None:
                    raise RuntimeError("no result")
            return
        async with session.get(url) as resp:
            if resp.status != 200:
                raise RuntimeError(f"status {resp.status}")
            d = await resp.json()
        if d["data"] is None:
            raise RuntimeError("no data")

    async def close():
        await session.close()

    return call, close


async def make_httpx(base, rpc=False, idle=None):
    import httpx

    client = httpx.AsyncClient(
        limits=httpx.Limits(max_connections=None, max_keepalive_connections=None),
        headers={"x-api-key": API_KEY, "accept": "application/json"},
        timeout=60.0,
    )
    url = f"{base}/endpoints/{ENDPOINT_ID}"

    async def call():
        if rpc:
            resp = await client.post(rpc_url(base), json=RPC_BODY)
            if resp.status_code != 200 or resp.json()["result"] is None:
                raise RuntimeError(f"status {resp.status_code}")
            return
        resp = await client.get(url)
        if resp.status_code != 200:
            raise RuntimeError(f"status {resp.status_code}")
        d = resp.json()
        if d["data"] is None:
            raise RuntimeError("no data")

    async def close():
        await client.aclose()

    return call, close


MAKERS = {"sdk": make_sdk, "aiohttp": make_aiohttp, "httpx": make_httpx}


# ---------------------------------------------------------------------------
# Measurement

async def run_level(call, inflight, n, max_secs, record=True):
    """Runs up to `n` calls, `inflight` at a time, for at most `max_secs`."""
    started = 0
    errors = 0
    lat = []
    deadline = time.perf_counter() + max_secs
    perf = time.perf_counter

    async def worker():
        nonlocal started, errors
        while started < n and perf() < deadline:
            started += 1
            t0 = perf()
            try:
                await call()
            except Exception:
                errors += 1
            lat.append(perf() - t0)

    threads0 = thread_snapshot() if record else None
    cpu0 = time.process_time()
    t0 = perf()
    await asyncio.gather(*(worker() for _ in range(inflight)))
    wall = perf() - t0
    cpu = time.process_time() - cpu0
    done = len(lat)
    if not record:
        return None
    threads = thread_delta(threads0, thread_snapshot(), done)
    lat.sort()
    return {
        "threads": threads,
        "sleeps": sum(v[1] for v in threads.values()),
        "calls": done,
        "errors": errors,
        "wall": wall,
        "rate": done / wall,
        "cpu_us": cpu / done * 1e6,
        "p50_ms": lat[done // 2] * 1e3,
        "p99_ms": lat[min(done - 1, int(done * 0.99))] * 1e3,
        "max_ms": lat[-1] * 1e3,
        "slow": sum(1 for x in lat if x > 0.1),  # slower than 100 ms
    }


def thread_snapshot():
    """Per thread name: CPU seconds, sleeps (voluntary context switches:
    each is a sleep that a wake-up ended) and the number of threads."""
    out = {}
    tick = os.sysconf("SC_CLK_TCK")
    for t in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{t}/stat") as f:
                stat = f.read()
            with open(f"/proc/self/task/{t}/status") as f:
                status = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat.rsplit(")", 1)[1].split()
        sleeps = int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
        cpu, sl, n = out.get(name, (0.0, 0, 0))
        out[name] = (cpu + (int(fields[11]) + int(fields[12])) / tick, sl + sleeps, n + 1)
    return out


def thread_delta(before, after, calls):
    """Per thread name: (CPU µs per call, sleeps per call, threads)."""
    out = {}
    for name, (cpu, sl, n) in after.items():
        c0, s0, _ = before.get(name, (0.0, 0, 0))
        out[name] = ((cpu - c0) / calls * 1e6, (sl - s0) / calls, n)
    return out


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_wrk(url, inflight, secs, threads=None):
    threads = threads or max(1, min(4, inflight))
    cmd = ["wrk", f"-t{threads}", f"-c{inflight}", f"-d{secs}s", "--latency",
           "-H", f"x-api-key: {API_KEY}", url]
    cpu0 = children_cpu()
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    cpu = children_cpu() - cpu0
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))

    def pct(p):
        m = re.search(rf"\s{p}%\s+([\d.]+)(us|ms|s)", out)
        if not m:
            return float("nan")
        v = float(m.group(1))
        return v / 1e3 if m.group(2) == "us" else v * 1e3 if m.group(2) == "s" else v

    mx = re.search(r"Latency\s+\S+\s+\S+\s+([\d.]+)(us|ms|s)", out)
    mx_ms = float(mx.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[mx.group(2)] if mx else float("nan")
    errs = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {
        "calls": total, "errors": int(errs.group(1)) if errs else 0, "rate": rate,
        "cpu_us": cpu / total * 1e6 if total else float("nan"),
        "p50_ms": pct(50), "p99_ms": pct(99), "max_ms": mx_ms, "slow": 0,
    }


def server_cpu(master_pid):
    """User+system CPU seconds of nginx's worker processes."""
    total = 0
    tick = os.sysconf("SC_CLK_TCK")
    try:
        with open(f"/proc/{master_pid}/task/{master_pid}/children") as f:
            kids = f.read().split()
    except OSError:
        return float("nan")
    for k in kids:
        try:
            with open(f"/proc/{k}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / tick


def nginx_master(port):
    try:
        out = subprocess.run(["ss", "-ltnpH", f"sport = :{port}"], capture_output=True,
                             text=True).stdout
        pids = [int(p) for p in re.findall(r"pid=(\d+)", out)]
        for p in pids:
            with open(f"/proc/{p}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{ppid}/comm") as f:
                if f.read().strip() == "nginx":
                    return ppid
        return pids[0] if pids else None
    except Exception:
        return None


# ---------------------------------------------------------------------------
# Memory: a fresh process per client, 10,000 calls in flight at once.

async def memory_child(name, base, inflight, rpc, idle):
    call, close = await MAKERS[name](base, rpc, idle)
    for _ in range(50):
        await call()
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    results = await asyncio.gather(*(call() for _ in range(inflight)), return_exceptions=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    errors = sum(1 for r in results if isinstance(r, BaseException))
    await close()
    print(json.dumps({"delta_kib": after - before, "base_kib": before, "wall": wall,
                      "errors": errors, "first_error": next(
                          (repr(r) for r in results if isinstance(r, BaseException)), None)}))


def measure_memory(name, base, inflight, rpc, idle):
    extra = (["--rpc"] if rpc else []) + (["--idle", str(idle)] if idle is not None else [])
    out = subprocess.run([sys.executable, __file__, "--base", base, "--mem-child", name,
                          "--mem-inflight", str(inflight)] + extra,
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1] if out.stderr else "failed"}
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------

def fmt_row(name, r, base_rate=None):
    sleeps = f"{r['sleeps']:>7.2f}" if "sleeps" in r else f"{'-':>7}"
    return (f"  {name:<8} {r['rate']:>10,.0f} {r['cpu_us']:>10.1f} {r['p50_ms']:>8.3f} "
            f"{r['p99_ms']:>8.3f} {r['max_ms']:>8.2f} {r['calls']:>8} {r['errors']:>5} {sleeps}")


def median_row(rounds):
    """The median of every figure over the rounds (threads: of the median
    round by rate)."""
    keys = ("rate", "cpu_us", "p50_ms", "p99_ms", "max_ms", "server_us", "sleeps")
    out = {k: statistics.median(r[k] for r in rounds) for k in keys if k in rounds[0]}
    out["calls"] = sum(r["calls"] for r in rounds)
    out["errors"] = sum(r["errors"] for r in rounds)
    by_rate = sorted(rounds, key=lambda r: r["rate"])
    if "threads" in rounds[0]:
        out["threads"] = by_rate[len(by_rate) // 2]["threads"]
    return out


def sign_bench_path():
    """bench/sign_bench of the build whose module is imported, if built."""
    try:
        import velmora_sdk
    except ImportError:
        return None
    from pathlib import Path
    build = Path(velmora_sdk.__file__).resolve().parents[2]
    exe = build / "bench" / "sign_bench"
    return exe if exe.is_file() else None


def run_sign_bench():
    exe = sign_bench_path()
    if exe is None:
        return None
    out = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300).stdout
    m = re.search(r"derived once per configuration\s+([\d.]+) us", out)
    f = re.search(r"parsed for every authorisation\s+([\d.]+) us", out)
    return {"us": float(m.group(1)), "fresh_us": float(f.group(1)) if f else float("nan")} if m else None


def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} CPUs, {cpu}"


async def main_run(args):
    levels = [int(x) for x in args.inflight.split(",")]
    clients = [c for c in args.clients.split(",") if c]
    url = rpc_url(args.base) if args.rpc else f"{args.base}/endpoints/{ENDPOINT_ID}"
    port = int(re.search(r":(\d+)/", args.base).group(1))
    master = nginx_master(port)

    import aiohttp
    import httpx
    print(f"machine: {machine()}; Python {sys.version.split()[0]}; "
          f"aiohttp {aiohttp.__version__}; httpx {httpx.__version__}; "
          f"loop {type(asyncio.get_running_loop()).__name__}; nginx workers {args.nginx_workers}")
    print(f"{args.n} calls per configuration and round (at most {args.max_secs:g} s), "
          f"after {args.warmup} warm-up calls; {args.rounds} rounds, medians shown")
    print(("JSON-RPC eth_blockNumber (POST; wrk GETs the same URL)" if args.rpc
           else "Admin show_endpoint (GET)")
          + ("" if args.idle is None else f"; SDK idle limit {args.idle} per host") + "\n")

    made = {name: await MAKERS[name](args.base, args.rpc, args.idle) for name in clients}
    rounds = {}   # (client, inflight) -> [result per round]
    results = {}  # (client, inflight) -> median row
    for inflight in levels:
        print(f"{inflight} in flight:")
        print(f"  {'client':<8} {'calls/s':>10} {'CPU µs':>10} {'p50 ms':>8} {'p99 ms':>8} "
              f"{'max ms':>8} {'calls':>8} {'errs':>5} {'sleeps':>7}")
        for rnd in range(args.rounds):
            for name in clients:
                call, _ = made[name]
                await run_level(call, inflight, args.warmup, args.max_secs, record=False)
                s0 = server_cpu(master) if master else float("nan")
                r = await run_level(call, inflight, args.n, args.max_secs)
                r["server_us"] = (server_cpu(master) - s0) / r["calls"] * 1e6 if master else float("nan")
                rounds.setdefault((name, inflight), []).append(r)
        for name in clients:
            r = results[(name, inflight)] = median_row(rounds[(name, inflight)])
            print(fmt_row(name, r), f" server {r['server_us']:.1f} µs/call", flush=True)
        if not args.no_wrk:
            r = run_wrk(url, inflight, args.wrk_secs)
            results[("wrk", inflight)] = r
            print(fmt_row("wrk", r), flush=True)
            if inflight == 64:
                r = run_wrk(url, inflight, args.wrk_secs, threads=1)
                results[("wrk1", inflight)] = r
                print(fmt_row("wrk -t1", r), flush=True)
        sdk = results.get(("sdk", inflight))
        if sdk and "threads" in sdk:
            print("  SDK per thread (median round; µs of CPU and sleeps per call):")
            for tname, (cpu, sl, n) in sorted(sdk["threads"].items()):
                if cpu > 0.05 or sl > 0.005:
                    print(f"    {tname:<16} x{n:<3} {cpu:>7.1f} µs {sl:>6.2f} sleeps")
        print()
    for name, (_, close) in made.items():
        await close()

    print("Ratios (throughput: higher is better for the SDK; CPU: lower is better):")
    print(f"  {'in flight':>9} {'SDK/aiohttp':>12} {'SDK/httpx':>10} {'SDK/wrk':>8} "
          f"{'CPU SDK/aiohttp':>16} {'CPU SDK/httpx':>14}")
    for inflight in levels:
        sdk = results.get(("sdk", inflight))
        if not sdk:
            continue

        def ratio(other, key):
            o = results.get((other, inflight))
            if not o:
                return "-"
            return f"{(sdk[key] / o[key]):.2f}"

        print(f"  {inflight:>9} {ratio('aiohttp', 'rate'):>12} {ratio('httpx', 'rate'):>10} "
              f"{ratio('wrk', 'rate'):>8} {ratio('aiohttp', 'cpu_us'):>16} "
              f"{ratio('httpx', 'cpu_us'):>14}")

    mem = {}
    if args.mem_inflight > 0:
        print(f"\nMemory with {args.mem_inflight:,} calls in flight (fresh process each; "
              "growth of peak RSS):")
        for name in clients:
            m = measure_memory(name, args.base, args.mem_inflight, args.rpc, args.idle)
            mem[name] = m
            if "error" in m:
                print(f"  {name:<8} failed: {m['error']}")
            else:
                print(f"  {name:<8} {m['delta_kib'] / 1024:>8.1f} MiB  "
                      f"({m['delta_kib'] / args.mem_inflight:.2f} KiB/call; "
                      f"all done in {m['wall']:.2f} s; errors {m['errors']})")
        if "sdk" in mem and "delta_kib" in mem["sdk"]:
            for other in ("aiohttp", "httpx"):
                if other in mem and mem[other].get("delta_kib"):
                    print(f"  SDK/{other}: {mem['sdk']['delta_kib'] / mem[other]['delta_kib']:.2f}")

    sign = None if args.no_sign else run_sign_bench()
    if sign:
        print(f"\nEIP-712 authorisation (bench/sign_bench): {sign['us']:.1f} µs with the key derived "
              f"once per configuration ({sign['fresh_us']:.1f} µs with a key parsed per authorisation)")
    report_targets(args, levels, rounds, results, mem, sign)


def report_targets(args, levels, rounds, results, mem, sign):
    """Every target of the benchmark as met or not, with this run's figures."""
    rows = []

    def target(text, met, figures):
        rows.append((text, "n/a" if met is None else "met" if met else "NOT met", figures))

    sdk64, aio64 = rounds.get(("sdk", 64)), rounds.get(("aiohttp", 64))
    if sdk64:
        cpu = results[("sdk", 64)]["cpu_us"]
        target("CPU per call at 64 in flight <= 30 µs (whole process)", cpu <= 30,
               f"{cpu:.1f} µs (median; rounds " + ", ".join(f"{r['cpu_us']:.1f}" for r in sdk64) + ")")
    if sdk64 and aio64:
        per_round = [s["rate"] / a["rate"] for s, a in zip(sdk64, aio64)]
        target("throughput at 64 in flight >= 8x aiohttp in every round", min(per_round) >= 8,
               "rounds " + ", ".join(f"{x:.2f}x" for x in per_round))
    wrk1 = results.get(("wrk1", 64))
    if sdk64 and wrk1:
        share = results[("sdk", 64)]["rate"] / wrk1["rate"]
        target("throughput at 64 in flight >= 50% of wrk's one-thread rate", share >= 0.5,
               f"{results[('sdk', 64)]['rate']:,.0f} / {wrk1['rate']:,.0f} calls/s = {share:.0%}")
    sdk1, aio1 = rounds.get(("sdk", 1)), rounds.get(("aiohttp", 1))
    if sdk1 and aio1:
        per_round = [s["rate"] / a["rate"] for s, a in zip(sdk1, aio1)]
        med = results[("sdk", 1)]["rate"] / results[("aiohttp", 1)]["rate"]
        target("calls/s at 1 in flight >= 2x aiohttp", med >= 2,
               f"{med:.2f}x (medians; rounds " + ", ".join(f"{x:.2f}x" for x in per_round) + ")")
        sl = results[("sdk", 1)]["sleeps"]
        target("thread wake-ups per call at 1 in flight <= 2 (whole process)", sl <= 2.0,
               f"{sl:.2f} sleeps per call")
    if "sdk" in mem and "delta_kib" in mem["sdk"]:
        mib = mem["sdk"]["delta_kib"] / 1024
        target(f"peak RSS growth with {args.mem_inflight:,} in flight <= 100 MB",
               mib * 1.048576 <= 100 if args.mem_inflight == 10000 else None, f"{mib:.1f} MiB")
    if sign:
        target("EIP-712 authorisation <= 40 µs", sign["us"] <= 40, f"{sign['us']:.1f} µs")
    elif not args.no_sign:
        target("EIP-712 authorisation <= 40 µs", None,
               "bench/sign_bench not built (-DVELMORA_BUILD_BENCH=ON)")
    if not rows:
        return
    print("\nTargets:")
    width = max(len(t) for t, _, _ in rows)
    for text, verdict, figures in rows:
        print(f"  {text:<{width}}  {verdict:<7}  {figures}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--base", required=True, help="Admin base URL, e.g. http://127.0.0.1:8080/v0")
    p.add_argument("--n", type=int, default=20000, help="calls per configuration")
    p.add_argument("--max-secs", type=float, default=15.0, help="time limit per configuration")
    p.add_argument("--warmup", type=int, default=2000)
    p.add_argument("--inflight", default="1,64,256")
    p.add_argument("--clients", default=",".join(CLIENTS))
    p.add_argument("--mem-inflight", type=int, default=10000)
    p.add_argument("--wrk-secs", type=int, default=5)
    p.add_argument("--no-wrk", action="store_true")
    p.add_argument("--rounds", type=int, default=3, help="rounds per configuration (medians shown)")
    p.add_argument("--no-sign", action="store_true", help="skip bench/sign_bench")
    p.add_argument("--nginx-workers", default="?")
    p.add_argument("--rpc", action="store_true",
                   help="a JSON-RPC POST (the SDK's rpc.call) instead of show_endpoint")
    p.add_argument("--idle", type=int, help="the SDK's pool_max_idle_per_host")
    p.add_argument("--mem-child", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.mem_child:
        asyncio.run(memory_child(args.mem_child, args.base, args.mem_inflight, args.rpc, args.idle))
    else:
        asyncio.run(main_run(args))


if __name__ == "__main__":
    main()
