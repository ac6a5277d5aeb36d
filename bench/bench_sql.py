"""SQL rows converted per second: `sql.query` end to end (request over
loopback, body read, decode on a runtime worker, rows built as Python objects
on the event loop's thread) against `json.loads` of the same body text alone.

A standard-library HTTP server on 127.0.0.1 answers every POST with one fixed
query result. Each shape is run --repeat times; the best run of each side is
reported, with the ratio of SDK rows/s to json.loads rows/s.

    PYTHONPATH=build-dev/pkg .venv/bin/python bench/bench_sql.py [--rows N] [--repeat R]
"""
import argparse
import asyncio
import http.server
import json
import threading
import time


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


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    body = b"{}"

    def do_POST(self):  # noqa: N802
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(Handler.body)))
        self.end_headers()
        self.wfile.write(Handler.body)

    def log_message(self, *args):
        pass


async def time_sdk(base, n_rows, repeat):
    from velmora_sdk import SdkFullConfig, SqlConfig, VelmoraSdk

    sql = VelmoraSdk(SdkFullConfig(api_key="bench", sql=SqlConfig(base_url=base))).sql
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


def time_json_loads(text, n_rows, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = json.loads(text)
        best = min(best, time.perf_counter() - t0)
        if len(out["data"]) != n_rows:
            raise RuntimeError("wrong row count")
        del out
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--shapes", default="flat,wide-ints,nested")
    args = ap.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}/sql/rest/v1/"

    print(f"{'shape':<10} {'rows':>8} {'body MB':>8} {'sdk rows/s':>12} {'json.loads rows/s':>18} {'ratio':>6}")
    for shape in args.shapes.split(","):
        rows = make_rows(shape, args.rows)
        Handler.body = make_body(rows)
        text = Handler.body.decode()
        sdk = asyncio.run(time_sdk(base, args.rows, args.repeat))
        loads = time_json_loads(text, args.rows, args.repeat)
        print(f"{shape:<10} {args.rows:>8} {len(Handler.body) / 1e6:>8.1f} {args.rows / sdk:>12,.0f} "
              f"{args.rows / loads:>18,.0f} {loads / sdk:>6.2f}")
    server.shutdown()


if __name__ == "__main__":
    main()
