"""SQL rows into Python: `sql.query` end to end (request over loopback, body
read, decode on a runtime worker, rows built as Python objects on the event
loop's thread) against `json.loads` of the same body text alone.

A small asyncio HTTP/1.1 server in a child process
(bench/fixed_reply_server.py) answers every POST with one fixed query result.

1. Targets, for one query of --target-rows rows of eight columns (median of
   --target-repeat queries, one in flight): the longest the event loop is
   blocked while the rows are built (every callback the loop runs is timed,
   as its debug mode does for `slow_callback_duration`) at most a third of
   `json.loads` of the body, and the whole query at most `json.loads` of the
   body alone.
2. Rows per second for big results of three shapes (--rows rows, best of
   --repeat runs), with the ratio of SDK rows/s to json.loads rows/s.

    PYTHONPATH=build-dev/pkg .venv/bin/python bench/bench_sql.py [--rows N] [--repeat R]
"""
import argparse
import asyncio
import json
import statistics
import time

import fixed_reply_server
from loop_probe import BlockProbe


def make_rows(shape, n):
    if shape == "flat":
        # Eight scalar columns, as a typical block or transfer listing.
        return [{"block_number": 19_000_000 + i, "timestamp": "2024-05-01 12:00:00",
                 "hash": f"0x{i:064x}", "from": "0xab5801a7d398351b8be11c439e05c5b3259aec9b",
                 "value": 10 ** 18 + i, "gas_price": 1.5e9 + i, "success": i % 3 != 0,
                 "log_index": i % 200} for i in range(n)]
    if shape == "wide-ints":
        # UInt256 amounts beyond 64 bits, which become exact ints.
        return [{"id": i, "amount": 2 ** 100 + i, "fee": -(2 ** 70) - i, "ok": None} for i in range(n)]
    if shape == "nested":
        return [{"id": i, "tags": ["a", "b", str(i)], "attrs": {"k": i, "v": [1.25, None, True]},
                 "name": "caf\u00e9"} for i in range(n)]
    raise ValueError(shape)


def make_body(rows):
    meta = [{"name": k, "type": "String"} for k in rows[0]]
    return json.dumps({"meta": meta, "data": rows, "rows": len(rows), "rows_before_limit_at_least": len(rows),
                       "statistics": {"elapsed": 0.01, "rows_read": len(rows), "bytes_read": 1},
                       "credits": 1}, separators=(",", ":")).encode()


def make_sdk_sql(base):
    from velmora_sdk import SdkFullConfig, SqlConfig, VelmoraSdk

    return VelmoraSdk(SdkFullConfig(api_key="bench", sql=SqlConfig(base_url=base))).sql


async def time_targets(base, n_rows, repeat):
    """Medians of one query end to end and of the longest loop block in it."""
    sql = make_sdk_sql(base)
    for _ in range(3):
        await sql.query("SELECT 1", "c")  # connection and runtime warm-up
    whole, blocks = [], []
    for _ in range(repeat):
        await asyncio.sleep(0.002)
        with BlockProbe() as probe:
            t0 = time.perf_counter()
            out = await sql.query("SELECT * FROM t", "c")
            whole.append(time.perf_counter() - t0)
            await asyncio.sleep(0.002)  # the steps that follow the call
        blocks.append(probe.worst)
        if len(out.data) != n_rows:
            raise RuntimeError("wrong row count")
        del out
    return statistics.median(whole), statistics.median(blocks)


async def time_sdk(base, n_rows, repeat):
    sql = make_sdk_sql(base)
    await sql.query("SELECT 1", "c")  # connection and runtime warm-up
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = await sql.query("SELECT * FROM t", "c")
        best = min(best, time.perf_counter() - t0)
        if len(out.data) != n_rows:
            raise RuntimeError("wrong row count")
        del out
    return best


def time_json_loads(text, n_rows, repeat, pick=min):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = json.loads(text)
        times.append(time.perf_counter() - t0)
        if len(out["data"]) != n_rows:
            raise RuntimeError("wrong row count")
        del out
    return pick(times)


def verdict(ok):
    return "met" if ok else "NOT met"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--shapes", default="flat,wide-ints,nested")
    ap.add_argument("--target-rows", type=int, default=5000)
    ap.add_argument("--target-repeat", type=int, default=100)
    args = ap.parse_args()

    shapes = args.shapes.split(",")
    bodies = {"target": make_body(make_rows("flat", args.target_rows))}
    for shape in shapes:
        bodies[shape] = make_body(make_rows(shape, args.rows))
    child, port = fixed_reply_server.start(bodies)
    try:
        base = f"http://127.0.0.1:{port}/target/sql/rest/v1/"
        loads = time_json_loads(bodies["target"].decode(), args.target_rows, args.target_repeat, statistics.median)
        whole, block = asyncio.run(time_targets(base, args.target_rows, args.target_repeat))
        print(f"one query of {args.target_rows} rows x 8 columns ({len(bodies['target']) / 1e6:.2f} MB),"
              f" median of {args.target_repeat}:")
        print(f"  json.loads of the body     {loads * 1e3:7.2f} ms")
        print(f"  SDK query end to end       {whole * 1e3:7.2f} ms   ratio {whole / loads:4.2f}"
              f"  (target <= 1.00)  {verdict(whole <= loads)}")
        print(f"  longest loop block in it   {block * 1e3:7.2f} ms   ratio {block / loads:4.2f}"
              f"  (target <= 0.33)  {verdict(block <= loads / 3)}")
        print()
        print(f"{'shape':<10} {'rows':>8} {'body MB':>8} {'sdk rows/s':>12} {'json.loads rows/s':>18} {'ratio':>6}")
        for shape in shapes:
            base = f"http://127.0.0.1:{port}/{shape}/sql/rest/v1/"
            sdk = asyncio.run(time_sdk(base, args.rows, args.repeat))
            loads = time_json_loads(bodies[shape].decode(), args.rows, args.repeat)
            print(f"{shape:<10} {args.rows:>8} {len(bodies[shape]) / 1e6:>8.1f} {args.rows / sdk:>12,.0f} "
                  f"{args.rows / loads:>18,.0f} {loads / sdk:>6.2f}")
    finally:
        child.terminate()


if __name__ == "__main__":
    main()
