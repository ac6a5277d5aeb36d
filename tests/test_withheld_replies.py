"""Replies that can carry destination credentials (Streams and Webhooks reads
holding destination attributes) and fail to decode: the reply text is
withheld whole, behind the one placeholder every withheld reply in the SDK
uses, and the reader's message keeps its position but none of the values it
would quote. The bodies are scripted byte for byte: the ways masking of raw
text was bypassed (an escaped key, another letter case, a non-string value)
are among them. Replies that carry a session token (the Tooling Access mint,
the gateway sign-in) are withheld the same way when their expiry does not
read."""
from __future__ import annotations

import json

import pytest

import velmora_sdk._core as core
from fixtures import Reply

PLACEHOLDER = "(withheld: the reply may carry credentials)"
SECRET = "dest-SECRET-7f3a"
NUMERIC_SECRET = 918273645501

STREAM = ('{"id":"s1","name":"n","status":"active","created_at":"c","updated_at":"u","sequence":7,'
          '"network":"eth","dataset":"block","region":"usa_east","start_range":1,"end_range":-1,')
# The primary destination is read leniently (an unreadable one is None);
# extra destinations are read strictly, so the faults sit there.
PG_HEAD = ('"extra_destinations":[{"destination":"postgres","destination_attributes":{"host":"db","port":5432,'
           '"database":"d","username":"u","table_name":"t","sslmode":"require","max_retry":1,'
           '"retry_interval_sec":2,')
WEBHOOK = '{"id":"w1","name":"n","status":"active","network":"eth","created_at":"c",'

# (what, body, message the reader reports before its position)
STREAM_BODIES = [
    ("escaped key", STREAM + PG_HEAD + '"pass\\u0077ord":"' + SECRET + '"}},5]}',
     "invalid type: integer, expected adjacently tagged enum"),
    ("other letter case", STREAM + PG_HEAD + '"PassWord":"' + SECRET + '","password":"p"}}],"sequence":"x"}',
     "duplicate field `sequence`"),
    ("non-string value", STREAM + PG_HEAD + f'"password":{NUMERIC_SECRET}}}}}]}}',
     "invalid type: integer, expected a string"),
    ("secret where a number belongs", STREAM.replace('"sequence":7', f'"sequence":"{SECRET}"') + PG_HEAD
     + '"password":"p"}}]}', "invalid type: string, expected i64"),
    ("secret as a destination kind",
     STREAM + f'"extra_destinations":[{{"destination":"{SECRET}","destination_attributes":{{}}}}]}}',
     "unknown variant, expected one of `webhook`, `s3`, `azure`, `postgres`, `kafka`"),
]

WEBHOOK_BODIES = [
    ("security token", WEBHOOK + '"destination_attributes":{"url":"https://h","security_token":"' + SECRET
     + '","compression":"none"},"notification_email":5}', "invalid type: integer, expected a string"),
    ("escaped security token key", WEBHOOK + '"destination_attributes":{"security_\\u0074oken":"' + SECRET
     + '"},"notification_email":true}', "invalid type: boolean, expected a string"),
    ("non-string security token", WEBHOOK + f'"destination_attributes":{{"security_token":{NUMERIC_SECRET}}},'
     f'"updated_at":{NUMERIC_SECRET}}}', "invalid type: integer, expected a string"),
]


def listing(record: str) -> str:
    return '{"data":[' + record + '],"pageInfo":{"limit":1,"offset":0,"total":1}}'


def assert_withheld(exc: core.DecodeError, message: str) -> None:
    for text in (str(exc), repr(exc), exc.body, repr(exc.args)):
        assert SECRET not in text and str(NUMERIC_SECRET) not in text
    assert exc.body == PLACEHOLDER
    head = str(exc).split("\nBody: ")[0].removeprefix("Failed to decode response: ")
    assert head.startswith(message) and " at line 1 column " in head, head


@pytest.fixture
def sdk(server):
    return core.VelmoraSdk(core.SdkFullConfig(
        api_key="k", streams=core.StreamsConfig(base_url=server.url("/streams/")),
        webhooks=core.WebhooksConfig(base_url=server.url("/webhooks/")),
        admin=core.AdminConfig(base_url=server.url("/admin/"))))


STREAM_READS = {
    "get_stream": (lambda s: s.streams.get_stream("s1"), False),
    "update_stream": (lambda s: s.streams.update_stream("s1", name="n"), False),
    "list_streams": (lambda s: s.streams.list_streams(), True),
}
WEBHOOK_READS = {
    "get_webhook": (lambda s: s.webhooks.get_webhook("w1"), False),
    "update_webhook": (lambda s: s.webhooks.update_webhook("w1", name="n"), False),
    "list_webhooks": (lambda s: s.webhooks.list_webhooks(), True),
}


# Every read of a service with every body of that service.
WITHHELD = [pytest.param(*reads[read], body, message, id=f"{what}-{read}")
            for reads, bodies in ((STREAM_READS, STREAM_BODIES), (WEBHOOK_READS, WEBHOOK_BODIES))
            for read in sorted(reads) for what, body, message in bodies]


@pytest.mark.parametrize("call, listed, body, message", WITHHELD)
async def test_replies_with_destinations_are_withheld(sdk, server, call, listed, body, message):
    server.set_default(Reply(200, (listing(body) if listed else body).encode()))
    with pytest.raises(core.DecodeError) as info:
        await call(sdk)
    assert_withheld(info.value, message)


async def test_replies_without_destinations_keep_their_text(sdk, server):
    # Counts carry no credentials: their text stays in the error.
    server.set_default(Reply(200, b'{"total":"seven"}'))
    for call in (sdk.streams.get_enabled_count, sdk.webhooks.get_enabled_count):
        with pytest.raises(core.DecodeError) as info:
            await call()
        assert info.value.body == '{"total":"seven"}'
        assert 'string "seven"' in str(info.value)


async def test_one_placeholder_for_every_withheld_reply(sdk, server):
    # An Admin endpoint reply (token secrets) is withheld with the same text.
    server.set_default(Reply(200, json.dumps({"data": {"security": {"tokens": [{"id": SECRET}]}}}).encode()))
    with pytest.raises(core.DecodeError) as info:
        await sdk.admin.show_endpoint("e1")
    assert info.value.body == PLACEHOLDER and SECRET not in str(info.value)


# Replies that hold a session token and an expiry that does not read: the
# expiry text is no more quoted than the rest of the reply.
EXPIRIES = {
    "garbage": "soon",
    "no T": "2025-01-01 00:00:00Z",
    "overflow": "300000000000-01-01T00:00:00Z",
    "secret-looking": SECRET,
}
TOKEN_READS = {
    # (route, reply with the expiry, call)
    "mint_tooling_token": ("/admin/tooling-access/token",
                           lambda exp: {"data": {"endpoint_url": "https://h/" + SECRET, "token": SECRET,
                                                 "expires_at": exp}},
                           lambda s, server: s.admin.mint_tooling_token()),
    "rpc token lane mint": ("/admin/tooling-access/token",
                            lambda exp: {"data": {"endpoint_url": "https://h/" + SECRET, "token": SECRET,
                                                  "expires_at": exp}},
                            lambda s, server: s.rpc.call("eth_blockNumber")),
    "gateway_authenticate": ("/gw/auth",
                             lambda exp: {"token": SECRET, "expiresAt": exp, "accountId": "a"},
                             lambda s, server: gateway_rpc(server).gateway_authenticate()),
}


def gateway_rpc(server):
    payment = core.PaymentConfig(scheme="x402", key="0x" + "22" * 32, pay_network="eip155:84532",
                                 asset="0x036CbD53842c5426634e7929541eC2318f3dCF7e", max_amount="1",
                                 base_url_override=server.url("/gw/"))
    return core.VelmoraSdk(core.SdkFullConfig(rpc=core.RpcConfig(payment=payment))).rpc


@pytest.mark.parametrize("read", sorted(TOKEN_READS))
@pytest.mark.parametrize("expiry", sorted(EXPIRIES))
async def test_token_replies_with_an_unreadable_expiry_are_withheld(sdk, server, read, expiry):
    route, body, call = TOKEN_READS[read]
    text = EXPIRIES[expiry]
    server.route("POST", route, Reply(200, body=body(text)))
    with pytest.raises(core.DecodeError) as info:
        await call(sdk, server)
    exc = info.value
    assert exc.body == PLACEHOLDER
    assert str(exc) == "Failed to decode response: invalid expires_at timestamp\nBody: " + PLACEHOLDER
    for shown in (str(exc), repr(exc), repr(exc.args)):
        assert SECRET not in shown and text not in shown
