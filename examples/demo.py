"""Demonstration of velmora_sdk against a local stand-in of the platform.

Runs real SDK calls over HTTP on 127.0.0.1: every call returns an asyncio
future whose work runs on the SDK's own runtime.
"""
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import standin  # noqa: E402

from velmora_sdk import (  # noqa: E402
    AdminConfig,
    KvStoreConfig,
    RpcConfig,
    RpcError,
    ApiError,
    ConfigError,
    DecodeError,
    HttpConfig,
    SdkFullConfig,
    VelmoraSdk,
    generate_payment_wallet,
)


def title(text: str) -> None:
    print(f"\n== {text}")


async def main() -> None:
    origin, _server = standin.start()
    base_url = origin + "/v0/"
    sdk = VelmoraSdk(SdkFullConfig(api_key="demo-key", admin=AdminConfig(base_url=base_url),
                                   kvstore=KvStoreConfig(base_url=origin + "/kv/rest/v1"),
                                   rpc=RpcConfig(endpoint_url=origin + "/rpc"),
                                   http=HttpConfig(timeout_secs=10)))
    admin = sdk.admin

    title("List endpoints")
    page = await admin.get_endpoints(limit=10)
    if page.pagination is not None:
        print(f"{page.pagination.total} endpoints (limit {page.pagination.limit})")
    for ep in page.data:
        print(f"  {ep.id}  {ep.chain}/{ep.network:<8} {ep.status:<7} label={ep.label!r}")

    title("Create, relabel, tag and pause an endpoint")
    created = await admin.create_endpoint(chain="polygon", network="amoy")
    eid = created.data.id
    print(f"created {eid}: {created.data.http_url}")
    await admin.update_endpoint(eid, label="demo endpoint")
    await admin.create_tag(eid, label="demo")
    status = await admin.update_endpoint_status(eid, "paused")
    print(f"status: {status.data}")
    shown = await admin.show_endpoint(eid)
    if shown.data is not None:
        print(f"shown: label={shown.data.label!r} status={shown.data.status} "
              f"tags={[t.label for t in shown.data.tags]}")

    title("URLs and metrics")
    urls = await admin.get_endpoint_urls(eid)
    if urls.data is not None:
        print(f"http {urls.data.http_url}\nwss  {urls.data.wss_url}")
    metrics = await admin.get_endpoint_metrics(eid, period="hour", metric="method_calls_over_time")
    for series in metrics.data:
        print(f"series {series.tag}: {series.data}")

    title("Many calls at once on the SDK's runtime")
    start = time.perf_counter()
    results = await asyncio.gather(*(admin.show_endpoint(eid) for _ in range(500)))
    elapsed = time.perf_counter() - start
    print(f"{len(results)} show_endpoint calls in {elapsed:.2f} s")

    title("Errors keep the server's words")
    try:
        await admin.show_endpoint("does-not-exist")
    except ApiError as e:
        print(f"ApiError status={e.status}: {e}")
    try:
        await admin.show_endpoint("..")
    except ConfigError as e:
        print(f"ConfigError: {e}")
    bad = VelmoraSdk(SdkFullConfig(api_key="demo-key", admin=AdminConfig(base_url=base_url + "nowhere/")))
    try:
        await bad.admin.get_endpoints()
    except (ApiError, DecodeError) as e:
        print(f"{type(e).__name__}: {str(e).splitlines()[0]}")
    try:
        VelmoraSdk(SdkFullConfig(http=HttpConfig(timeout_secs=-1)))
    except ConfigError as e:
        print(f"ConfigError: {e}")

    title("JSON-RPC and the key-value store")
    block = await sdk.rpc.call("eth_blockNumber")
    print(f"eth_blockNumber -> {block} ({int(block, 16)})")
    try:
        await sdk.rpc.call("eth_unknownMethod", params=[1, {"b": True}])
    except RpcError as e:
        print(f"RpcError code={e.code}: {e.message}")
    await sdk.kvstore.create_set("last-demo-endpoint", eid)
    stored = await sdk.kvstore.get_set("last-demo-endpoint")
    print(f"kvstore get_set -> {stored.value}")

    title("A fresh payment wallet (the key is never printed)")
    wallet = generate_payment_wallet("evm")
    print(f"chain={wallet['chain']} address={wallet['address']} key=<{len(wallet['key'])} characters, hidden>")


if __name__ == "__main__":
    asyncio.run(main())
