"""One typed use of each client, written as a user would write it.

CI runs mypy --strict and pyright on this file and on examples/ against the
installed package and its stub; nothing here is run or collected as a test.
The lines marked `# type: ignore[...]` must stay errors for both checkers
(mypy --strict and pyright each fail on a marker that silences nothing):
an awaitable method hands back an asyncio future, which
asyncio.create_task() refuses; a map argument is taken from a dict or a
subclass only, so a Mapping that is not a dict, which raises TypeError at
run time, is refused.
"""
import asyncio
from collections import ChainMap, OrderedDict
from collections.abc import Mapping
from types import MappingProxyType
from typing import Any

from velmora_sdk import (
    AdminConfig,
    ApiError,
    ConfigError,
    DecodeError,
    EvmWalletFilterArgs,
    EvmWalletFilterTemplate,
    HttpConfig,
    HttpError,
    PaymentConfig,
    PaymentIndeterminateError,
    PaymentRejectedError,
    RpcConfig,
    RpcError,
    SdkFullConfig,
    StreamWebhookDestination,
    VelmoraError,
    VelmoraSdk,
    WebhookAttributes,
    WebhookDestinationAttributes,
    generate_payment_wallet,
)


def make_sdk() -> VelmoraSdk:
    return VelmoraSdk(SdkFullConfig(
        api_key="key",
        admin=AdminConfig(base_url="http://127.0.0.1:8080/v0/"),
        http=HttpConfig(timeout_secs=10, headers={"x-team": "ops"}),
        rpc=RpcConfig(networks={"ethereum-mainnet": "http://127.0.0.1:8545"},
                      payment=PaymentConfig(scheme="x402", key="0x" + "11" * 32, pay_network="base-sepolia",
                                            asset="usdc", max_amount="10000")),
    ))


async def admin(sdk: VelmoraSdk) -> list[str]:
    ids: list[str] = []
    offset = 0
    while True:
        page = await sdk.admin.get_endpoints(limit=50, offset=offset, statuses=["active"])
        ids += [e.id for e in page.data]
        if page.pagination is None or offset + page.pagination.limit >= page.pagination.total:
            return ids
        offset += page.pagination.limit


async def admin_errors(sdk: VelmoraSdk, endpoint_id: str) -> str | None:
    try:
        shown = await sdk.admin.show_endpoint(endpoint_id)
    except ApiError as e:
        status: int = e.status
        body: str = e.body
        return f"{status}: {body[:80]}"
    except DecodeError as e:
        return e.body
    except HttpError as e:
        return str(e)
    return shown.data.label if shown.data is not None else None


async def rpc(sdk: VelmoraSdk) -> int:
    try:
        block: Any = await sdk.rpc.call("eth_blockNumber", network="ethereum-mainnet")
    except RpcError as e:
        code: int = e.code
        message: str = e.message
        revert: Any = e.data
        raise RuntimeError(f"{code} {message} {revert!r}") from e
    token = sdk.rpc.current_token()
    if token is not None:
        print(token.exp_unix)
    return int(block, 16)


async def paid(sdk: VelmoraSdk) -> dict[str, Any] | None:
    try:
        channel: dict[str, Any] = await sdk.rpc.mpp_open("1000000")
    except PaymentRejectedError as e:
        print(e.status, e.body)
        return None
    except PaymentIndeterminateError as e:
        # May have been charged: reconcile before trying again.
        pending: dict[str, Any] | None = e.channel
        channel_id: str | None = e.channel_id
        amount: str | None = e.amount
        print(channel_id, amount)
        return pending
    await sdk.rpc.mpp_session_call("eth_chainId", "ethereum-mainnet", channel, "1000")
    return channel


async def streams(sdk: VelmoraSdk) -> int:
    page = await sdk.streams.list_streams(limit=20)
    dest = StreamWebhookDestination(WebhookAttributes(url="https://hooks.invalid/", max_retry=3,
                                                      retry_interval_sec=5, post_timeout_sec=10))
    stream = await sdk.streams.create_stream(
        name="blocks", network="ethereum-mainnet", dataset="block", region="usa_east", start_range=1,
        end_range=-1, destination_attributes=dest, dataset_batch_size=1, elastic_batch_enabled=False)
    print(stream.id, stream.status)
    return page.page_info.total


async def webhooks(sdk: VelmoraSdk) -> list[str]:
    hook = await sdk.webhooks.create_webhook_from_template(
        "wallets", "ethereum-mainnet", WebhookDestinationAttributes(url="https://hooks.invalid/", compression="none"),
        EvmWalletFilterArgs(EvmWalletFilterTemplate(wallets=["0x" + "00" * 20])))
    await sdk.webhooks.pause_webhook(hook.id)
    page = await sdk.webhooks.list_webhooks(limit=10)
    return [w.name for w in page.data]


async def kvstore(sdk: VelmoraSdk) -> list[str]:
    await sdk.kvstore.create_set("k", "v")
    keys: list[str] = []
    cursor: str | None = None
    while True:
        page = await sdk.kvstore.get_sets(limit=100, cursor=cursor)
        keys += [entry.key for entry in page.data]
        if not page.cursor:
            return keys
        cursor = page.cursor


async def map_arguments(sdk: VelmoraSdk, fixed: Mapping[str, str]) -> HttpConfig:
    sdk.rpc.set_networks(dict(fixed))
    sdk.rpc.set_networks(OrderedDict(fixed))
    sdk.rpc.set_networks(fixed)  # type: ignore[arg-type]
    await sdk.kvstore.bulk_sets(add_sets=MappingProxyType({"k": "v"}))  # type: ignore[arg-type]
    RpcConfig(networks=ChainMap({"base": "http://127.0.0.1:8545"}))  # type: ignore[arg-type]
    http = HttpConfig(headers=MappingProxyType({"x-team": "ops"}))  # type: ignore[arg-type]
    http.headers = ChainMap({"x-team": "ops"})  # type: ignore[assignment]
    return http


async def sql(sdk: VelmoraSdk) -> list[dict[str, Any]]:
    schema = await sdk.sql.get_schema("cluster-1")
    print([t.name for t in schema.tables])
    result = await sdk.sql.query("SELECT 1 AS one", "cluster-1")
    return result.data


async def main() -> None:
    try:
        sdk = make_sdk()
    except ConfigError as e:
        raise SystemExit(str(e)) from e
    wallet: Any = generate_payment_wallet("evm")
    print(wallet["address"])
    # An awaitable method returns an asyncio future: it can be awaited,
    # gathered and handed to ensure_future(), but it is not a coroutine.
    future: asyncio.Future[list[str]] = asyncio.ensure_future(admin(sdk))
    chains = asyncio.ensure_future(sdk.admin.list_chains())
    ids, listed = await asyncio.gather(future, chains)
    print(len(ids), len(listed.data))
    asyncio.create_task(sdk.admin.list_chains())  # type: ignore[arg-type]
    for step in (rpc(sdk), kvstore(sdk), sql(sdk), streams(sdk), webhooks(sdk), paid(sdk),
                 admin_errors(sdk, "id")):
        try:
            print(await step)
        except VelmoraError as e:
            print(type(e).__name__, e)


if __name__ == "__main__":
    asyncio.run(main())
