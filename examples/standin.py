"""A small in-memory stand-in of the platform on 127.0.0.1, enough for the
demonstration: the Admin API (endpoints, their status, labels, tags, URLs
and metrics), the key-value store's sets and a JSON-RPC node."""
import json
import re
import threading
import uuid
from typing import Any, ClassVar
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, unquote, urlsplit


class Store:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.endpoints: dict[str, dict[str, Any]] = {}
        self.next_tag = 1
        self.sets: dict[str, str] = {}
        self.block = 21_000_000
        for chain, network, label in [("ethereum", "mainnet", "prod-eth"), ("solana", "mainnet", "sol-indexer"),
                                      ("base", "sepolia", None)]:
            self.add(chain, network, label)

    def add(self, chain: str, network: str, label: str | None = None) -> dict[str, Any]:
        eid = uuid.uuid4().hex[:12]
        name = f"{chain}-{network}-{eid[:6]}"
        self.endpoints[eid] = {
            "id": eid, "name": name, "label": label, "status": "active", "chain": chain, "network": network,
            "is_dedicated": False, "is_flat_rate": False, "http_url": f"https://{name}.rpc.example/",
            "wss_url": f"wss://{name}.rpc.example/", "tags": [], "is_multichain": False,
        }
        return self.endpoints[eid]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    store: ClassVar[Store]

    def log_message(self, format: str, *args: Any) -> None:
        pass

    def reply(self, status: int, body: Any) -> None:
        data = json.dumps(body).encode() if not isinstance(body, bytes) else body
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self) -> dict[str, Any]:
        n = int(self.headers.get("Content-Length") or 0)
        body: dict[str, Any] = json.loads(self.rfile.read(n) or b"{}") if n else {}
        return body

    def handle_rpc(self) -> None:
        req = self.body()
        s = self.store
        with s.lock:
            s.block += 1
            if req.get("method") == "eth_blockNumber":
                return self.reply(200, {"jsonrpc": "2.0", "id": req.get("id"), "result": hex(s.block)})
        return self.reply(200, {"jsonrpc": "2.0", "id": req.get("id"),
                                "error": {"code": -32601, "message": "Method not found"}})

    def handle_kv(self, method: str, path: str) -> None:
        s = self.store
        with s.lock:
            if method == "POST" and path == "sets":
                b = self.body()
                s.sets[b["key"]] = b["value"]
                return self.reply(201, {})
            if method == "GET" and path.startswith("sets/"):
                key = unquote(path[len("sets/"):])
                if key not in s.sets:
                    return self.reply(404, {"error": f"set {key} not found"})
                return self.reply(200, {"data": {"value": s.sets[key]}})
        return self.reply(404, {"error": f"no route for {method} {self.path}"})

    def handle_any(self, method: str) -> None:
        if self.path == "/rpc":
            return self.handle_rpc()
        if self.headers.get("x-api-key") != "demo-key":
            return self.reply(401, {"error": "missing or invalid x-api-key"})
        url = urlsplit(self.path)
        if url.path.startswith("/kv/rest/v1/"):
            return self.handle_kv(method, url.path.removeprefix("/kv/rest/v1/"))
        path = url.path.removeprefix("/v0/")
        query = parse_qsl(url.query)
        s = self.store
        with s.lock:
            if method == "GET" and path == "endpoints":
                items = list(s.endpoints.values())
                limit = int(dict(query).get("limit", 20))
                return self.reply(200, {"data": items[:limit],
                                        "pagination": {"total": len(items), "limit": limit, "offset": 0}})
            if method == "POST" and path == "endpoints":
                b = self.body()
                return self.reply(200, {"data": s.add(b.get("chain", "ethereum"), b.get("network", "mainnet"))})
            m = re.fullmatch(r"endpoints/([^/]+)(/.*)?", path)
            if not m:
                return self.reply(404, b"<html><body>404 Not Found</body></html>")
            eid, rest = unquote(m.group(1)), m.group(2) or ""
            if eid not in s.endpoints and path != "endpoints/bulk":
                return self.reply(404, {"error": f"endpoint {eid} not found"})
            ep = s.endpoints.get(eid, {})
            if method == "GET" and rest == "":
                return self.reply(200, {"data": ep})
            if method == "PATCH" and rest == "":
                ep["label"] = self.body().get("label")
                return self.reply(200, {"data": True})
            if method == "PATCH" and rest == "/status":
                ep["status"] = self.body()["status"]
                return self.reply(200, {"data": f"endpoint {eid} is now {ep['status']}"})
            if method == "POST" and rest == "/tags":
                label = self.body().get("label")
                tag = {"tag_id": s.next_tag, "label": label}
                s.next_tag += 1
                ep["tags"].append(tag)
                return self.reply(200, {"data": tag})
            if method == "GET" and rest == "/urls":
                return self.reply(200, {"data": {"http_url": ep["http_url"], "wss_url": ep["wss_url"],
                                                 "multichain_urls": {}}})
            if method == "GET" and rest.startswith("/metrics"):
                return self.reply(200, {"data": [{"tag": ["total"], "data": [[1733900000, 1200], [1733903600, 1350]]}]})
            return self.reply(404, {"error": f"no route for {method} {self.path}"})

    def do_GET(self) -> None:
        self.handle_any("GET")

    def do_POST(self) -> None:
        self.handle_any("POST")

    def do_PATCH(self) -> None:
        self.handle_any("PATCH")

    def do_PUT(self) -> None:
        self.handle_any("PUT")

    def do_DELETE(self) -> None:
        self.handle_any("DELETE")


def start() -> tuple[str, ThreadingHTTPServer]:
    """Starts the stand-in in a background thread; returns its origin."""
    Handler.store = Store()
    ThreadingHTTPServer.request_queue_size = 1024
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{srv.server_port}", srv
