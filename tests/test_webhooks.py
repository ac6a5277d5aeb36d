"""Webhooks API against a loopback stand-in of the service: the request each
method sends, every filter template's body, argument handling at the call,
the two endings, the webhook records' decoding rules and the Python record
and wrapper classes."""
import math

import pytest

import velmora_sdk._core as core
from fixtures import Reply
from fixtures.rest import (check_operation, check_raises_at_call, check_refused_before_request, decode,
                           decode_error, reply_json)

BASE = "/webhooks/rest/v1/"
WEBHOOK = {"id": "w1", "name": "n", "status": "active", "network": "ethereum-mainnet",
           "created_at": "2024-01-01T00:00:00Z"}
LISTING = {"data": [WEBHOOK], "pageInfo": {"limit": 10, "offset": 0, "total": 1}}
EM_DASH = "\u2014"


@pytest.fixture
def webhooks(server):
    config = core.SdkFullConfig(api_key="test-key",
                                webhooks=core.WebhooksConfig(base_url=server.url(BASE)))
    return core.VelmoraSdk(config).webhooks


def dest(url="U", compression="none", token=None):
    return core.WebhookDestinationAttributes(url, compression, token)


def solana(*accounts):
    return core.SolanaWalletFilterArgs(core.SolanaWalletFilterTemplate(list(accounts)))


# ---------------------------------------------------------------------------
# What each operation sends

NO_BODY = b""

# (call, method, raw target under the base path, body, reply, result class or None)
OPERATIONS = [
    (lambda w: w.list_webhooks(), "GET", "webhooks?", NO_BODY, LISTING, "ListWebhooksResponse"),
    (lambda w: w.list_webhooks(limit=10), "GET", "webhooks?limit=10", NO_BODY, LISTING,
     "ListWebhooksResponse"),
    (lambda w: w.list_webhooks(offset=20, limit=10), "GET", "webhooks?limit=10&offset=20", NO_BODY, LISTING,
     "ListWebhooksResponse"),
    (lambda w: w.list_webhooks(True, -1), "GET", "webhooks?limit=1&offset=-1", NO_BODY, LISTING,
     "ListWebhooksResponse"),
    (lambda w: w.list_webhooks(None, 0), "GET", "webhooks?offset=0", NO_BODY, LISTING, "ListWebhooksResponse"),
    (lambda w: w.delete_all_webhooks(), "DELETE", "webhooks", NO_BODY, "", None),
    (lambda w: w.get_webhook("w1"), "GET", "webhooks/w1", NO_BODY, WEBHOOK, "Webhook"),
    (lambda w: w.update_webhook("w1"), "PATCH", "webhooks/w1", b"{}", WEBHOOK, "Webhook"),
    (lambda w: w.update_webhook("w1", destination_attributes=None), "PATCH", "webhooks/w1", b"{}", WEBHOOK,
     "Webhook"),
    (lambda w: w.update_webhook("w1", notification_email="e"), "PATCH", "webhooks/w1",
     b'{"notification_email":"e"}', WEBHOOK, "Webhook"),
    (lambda w: w.update_webhook("w1", "n\u00e9/\"", "", dest("https://r/x", "gzip", "tok")), "PATCH",
     "webhooks/w1",
     '{"name":"n\u00e9/\\"","notification_email":"","destination_attributes":'
     '{"url":"https://r/x","security_token":"tok","compression":"gzip"}}'.encode(), WEBHOOK, "Webhook"),
    (lambda w: w.delete_webhook("w1"), "DELETE", "webhooks/w1", NO_BODY, "", None),
    (lambda w: w.pause_webhook("w1"), "POST", "webhooks/w1/pause", NO_BODY, "", None),
    (lambda w: w.activate_webhook("w1", "latest"), "POST", "webhooks/w1/activate", b'{"startFrom":"latest"}',
     "", None),
    (lambda w: w.activate_webhook(start_from="last", id="w1"), "POST", "webhooks/w1/activate",
     b'{"startFrom":"last"}', "", None),
    (lambda w: w.get_enabled_count(), "GET", "webhooks/enabled_count", NO_BODY, {"total": 3},
     "WebhookEnabledCountResponse"),
    (lambda w: w.create_webhook_from_template("w", "solana-mainnet", dest(), solana("A")), "POST",
     "webhooks/template/solanaWalletFilter",
     b'{"name":"w","network":"solana-mainnet","destination_attributes":{"url":"U","compression":"none"},'
     b'"templateId":"solanaWalletFilter","templateArgs":{"accounts":["A"]}}', WEBHOOK, "Webhook"),
    (lambda w: w.create_webhook_from_template(notification_email="e", template_args=solana(),
                                              destination_attributes=dest(token="t"), network="", name=""),
     "POST", "webhooks/template/solanaWalletFilter",
     b'{"name":"","network":"","notification_email":"e","destination_attributes":'
     b'{"url":"U","security_token":"t","compression":"none"},'
     b'"templateId":"solanaWalletFilter","templateArgs":{"accounts":[]}}', WEBHOOK, "Webhook"),
    (lambda w: w.update_webhook_template("w1", solana("A")), "PATCH", "webhooks/w1/template/solanaWalletFilter",
     b'{"templateId":"solanaWalletFilter","templateArgs":{"accounts":["A"]}}', WEBHOOK, "Webhook"),
    (lambda w: w.update_webhook_template("w1", solana(), "n", "e", dest()), "PATCH",
     "webhooks/w1/template/solanaWalletFilter",
     b'{"name":"n","notification_email":"e","destination_attributes":{"url":"U","compression":"none"},'
     b'"templateId":"solanaWalletFilter","templateArgs":{"accounts":[]}}', WEBHOOK, "Webhook"),
    # Path parameters are one percent-encoded segment each.
    (lambda w: w.get_webhook("a/b"), "GET", "webhooks/a%2Fb", NO_BODY, WEBHOOK, "Webhook"),
    (lambda w: w.get_webhook("x?y=1#f"), "GET", "webhooks/x%3Fy%3D1%23f", NO_BODY, WEBHOOK, "Webhook"),
    (lambda w: w.delete_webhook("a b%2e\u00e9"), "DELETE", "webhooks/a%20b%252e%C3%A9", NO_BODY, "", None),
    (lambda w: w.pause_webhook("..."), "POST", "webhooks/.../pause", NO_BODY, "", None),
    (lambda w: w.update_webhook_template("a\\b", solana()), "PATCH", "webhooks/a%5Cb/template/solanaWalletFilter",
     b'{"templateId":"solanaWalletFilter","templateArgs":{"accounts":[]}}', WEBHOOK, "Webhook"),
]


@pytest.mark.parametrize("call, method, target, body, reply, result", OPERATIONS)
async def test_operation_sends_its_request(webhooks, server, call, method, target, body, reply, result):
    await check_operation(webhooks, server, call, reply=reply, method=method, target=BASE + target, body=body,
                          result=result, api_key="test-key")


# Every wrapper: (wrapper, template, template id, "templateArgs" text).
TEMPLATES = [
    (core.EvmWalletFilterArgs, core.EvmWalletFilterTemplate(["0xa", "0xb"]), "evmWalletFilter",
     '{"wallets":["0xa","0xb"]}'),
    (core.EvmContractEventsArgs, core.EvmContractEventsTemplate(["0xc"], ("0xt1", "0xt2")), "evmContractEvents",
     '{"contracts":["0xc"],"eventHashes":["0xt1","0xt2"]}'),
    (core.EvmAbiFilterArgs, core.EvmAbiFilterTemplate("not json", []), "evmAbiFilter",
     '{"abi":"not json","contracts":[]}'),
    (core.SolanaWalletFilterArgs, core.SolanaWalletFilterTemplate(["S"]), "solanaWalletFilter",
     '{"accounts":["S"]}'),
    (core.BitcoinWalletFilterArgs, core.BitcoinWalletFilterTemplate(["bc1"]), "bitcoinWalletFilter",
     '{"wallets":["bc1"]}'),
    (core.XrplWalletFilterArgs, core.XrplWalletFilterTemplate(["r1"]), "xrplWalletFilter", '{"wallets":["r1"]}'),
    (core.HyperliquidWalletEventsFilterArgs, core.HyperliquidWalletEventsFilterTemplate([]),
     "hyperliquidWalletEventsFilter", '{"wallets":[]}'),
    (core.StellarWalletTransactionsFilterArgs, core.StellarWalletTransactionsFilterTemplate(["G1"]),
     "stellarWalletTransactionsSourceAccountFilter", '{"wallets":["G1"]}'),
    (core.EvmWalletFilterByListArgs, core.EvmWalletFilterByListTemplate("wl"), "evmWalletFilter",
     '{"walletsListName":"wl"}'),
    (core.EvmContractEventsByListArgs, core.EvmContractEventsByListTemplate("c"), "evmContractEvents",
     '{"contractsListName":"c"}'),
    (core.EvmContractEventsByListArgs, core.EvmContractEventsByListTemplate("c", ""), "evmContractEvents",
     '{"contractsListName":"c","eventHashesListName":""}'),
    (core.EvmAbiFilterByListArgs, core.EvmAbiFilterByListTemplate("[]"), "evmAbiFilter", '{"abiJson":"[]"}'),
    (core.EvmAbiFilterByListArgs, core.EvmAbiFilterByListTemplate("[]", "cl"), "evmAbiFilter",
     '{"abiJson":"[]","contractsListName":"cl"}'),
    (core.SolanaWalletFilterByListArgs, core.SolanaWalletFilterByListTemplate("al"), "solanaWalletFilter",
     '{"accountsListName":"al"}'),
    (core.BitcoinWalletFilterByListArgs, core.BitcoinWalletFilterByListTemplate("bl"), "bitcoinWalletFilter",
     '{"walletsListName":"bl"}'),
    (core.XrplWalletFilterByListArgs, core.XrplWalletFilterByListTemplate("xl"), "xrplWalletFilter",
     '{"walletsListName":"xl"}'),
    (core.HyperliquidWalletEventsFilterByListArgs, core.HyperliquidWalletEventsFilterByListTemplate(""),
     "hyperliquidWalletEventsFilter", '{"walletsListName":""}'),
    (core.StellarWalletTransactionsFilterByListArgs, core.StellarWalletTransactionsFilterByListTemplate("sl"),
     "stellarWalletTransactionsSourceAccountFilter", '{"walletsListName":"sl"}'),
]


@pytest.mark.parametrize("wrapper, template, template_id, args_text", TEMPLATES,
                         ids=[f"{w.__name__}-{i}" for i, (w, *_) in enumerate(TEMPLATES)])
async def test_every_template_kind_names_its_template_in_path_and_body(
        webhooks, server, wrapper, template, template_id, args_text):
    reply_json(server, WEBHOOK)
    await webhooks.create_webhook_from_template("n", "net", dest(), wrapper(template))
    await webhooks.update_webhook_template("w1", wrapper(attrs=template))
    create, update = server.requests
    assert create.target == f"{BASE}webhooks/template/{template_id}"
    assert create.body == ('{"name":"n","network":"net","destination_attributes":{"url":"U","compression":"none"},'
                           f'"templateId":"{template_id}","templateArgs":{args_text}}}').encode()
    assert update.target == f"{BASE}webhooks/w1/template/{template_id}"
    assert update.body == f'{{"templateId":"{template_id}","templateArgs":{args_text}}}'.encode()


@pytest.mark.parametrize("call", [
    lambda w: w.get_webhook(""),
    lambda w: w.get_webhook("."),
    lambda w: w.update_webhook(".."),
    lambda w: w.delete_webhook(".."),
    lambda w: w.pause_webhook(""),
    lambda w: w.activate_webhook(".", "latest"),
    lambda w: w.update_webhook_template("..", solana()),
])
async def test_unusable_path_parameter_is_refused_before_any_request(webhooks, server, call):
    await check_refused_before_request(webhooks, server, call, WEBHOOK)


async def test_arguments_are_copied_at_the_call(webhooks, server):
    reply_json(server, WEBHOOK)
    d = dest("before")
    template = core.EvmWalletFilterTemplate(["a"])
    wrapper = core.EvmWalletFilterArgs(template)
    template.wallets = ["changed"]
    first = webhooks.update_webhook("w1", destination_attributes=d)
    second = webhooks.update_webhook_template("w1", wrapper)
    d.url = "after"
    del wrapper, webhooks  # the running operations own what they need
    await first
    await second
    # The two requests run at once and may arrive in either order.
    a, b = sorted(server.requests, key=lambda r: r.target)
    assert a.json() == {"destination_attributes": {"url": "before", "compression": "none"}}
    assert b.json()["templateArgs"] == {"wallets": ["a"]}


# ---------------------------------------------------------------------------
# Argument problems raise at the call, before anything is sent

TEMPLATE_ERROR = f"template_args must be one of the inline `*Args` or `*ByListArgs` wrappers {EM_DASH} got "


@pytest.mark.parametrize("call, error, message", [
    (lambda w: w.activate_webhook("w1", "Latest"), ValueError,
     "unknown variant `Latest`, expected `last` or `latest`"),
    (lambda w: w.activate_webhook("w1", " latest"), ValueError,
     "unknown variant ` latest`, expected `last` or `latest`"),
    (lambda w: w.activate_webhook("w1", ""), ValueError, "unknown variant ``, expected `last` or `latest`"),
    (lambda w: w.activate_webhook("w1", 1), TypeError, "argument 'start_from': 'int' object cannot be cast as 'str'"),
    (lambda w: w.create_webhook_from_template("n", "net", dest(), core.EvmWalletFilterTemplate(["a"])), TypeError,
     TEMPLATE_ERROR + "EvmWalletFilterTemplate"),
    (lambda w: w.update_webhook_template("w1", None), TypeError, TEMPLATE_ERROR + "NoneType"),
    (lambda w: w.update_webhook_template("w1", {"wallets": []}), TypeError, TEMPLATE_ERROR + "dict"),
    (lambda w: w.update_webhook_template("w1", core.EvmWalletFilterArgs), TypeError, TEMPLATE_ERROR + "type"),
    # The template is converted after every other argument.
    (lambda w: w.create_webhook_from_template("n", "net", dest(), None, notification_email=1), TypeError,
     "argument 'notification_email': 'int' object cannot be cast as 'str'"),
    (lambda w: w.update_webhook_template("w1", None, name=1), TypeError,
     "argument 'name': 'int' object cannot be cast as 'str'"),
    (lambda w: w.create_webhook_from_template("n", "net", None, solana()), TypeError,
     "argument 'destination_attributes': 'NoneType' object cannot be cast as 'WebhookDestinationAttributes'"),
    (lambda w: w.update_webhook("w1", destination_attributes={"url": "u"}), TypeError,
     "argument 'destination_attributes': 'dict' object cannot be cast as 'WebhookDestinationAttributes'"),
    (lambda w: w.list_webhooks(limit=1.5), TypeError, "argument 'limit': "),
    (lambda w: w.list_webhooks(offset=2**63), OverflowError, None),
    (lambda w: w.get_webhook(123), TypeError, "argument 'id': 'int' object cannot be cast as 'str'"),
    (lambda w: w.get_webhook(), TypeError, "missing 1 required positional argument"),
    (lambda w: w.get_webhook("a", id="b"), TypeError, "multiple values for argument 'id'"),
    (lambda w: w.update_webhook_template(webhook_id="w1"), TypeError, "'template_args'"),
    (lambda w: w.delete_all_webhooks(1), TypeError, None),
    (lambda w: w.get_enabled_count(limit=1), TypeError, None),
])
async def test_bad_arguments_raise_at_the_call(webhooks, server, call, error, message):
    raised = check_raises_at_call(webhooks, server, call, error, message)
    if message is not None and (error is ValueError or message.startswith("template_args")):
        assert str(raised) == message


def test_client_class_cannot_be_instantiated_and_each_read_is_a_new_client(server):
    with pytest.raises(TypeError):
        core.WebhooksApiClient()
    sdk = core.VelmoraSdk(core.SdkFullConfig(webhooks=core.WebhooksConfig(base_url=server.url(BASE))))
    assert sdk.webhooks is not sdk.webhooks
    assert type(sdk.webhooks) is core.WebhooksApiClient


def test_method_text_signatures():
    c = core.WebhooksApiClient
    assert [(name, getattr(c, name).__text_signature__) for name in (
        "list_webhooks", "delete_all_webhooks", "get_webhook", "update_webhook", "delete_webhook",
        "pause_webhook", "activate_webhook", "get_enabled_count", "create_webhook_from_template",
        "update_webhook_template")] == [
        ("list_webhooks", "($self, limit=None, offset=None)"),
        ("delete_all_webhooks", "($self)"),
        ("get_webhook", "($self, id)"),
        ("update_webhook", "($self, id, name=None, notification_email=None, destination_attributes=None)"),
        ("delete_webhook", "($self, id)"),
        ("pause_webhook", "($self, id)"),
        ("activate_webhook", "($self, id, start_from)"),
        ("get_enabled_count", "($self)"),
        ("create_webhook_from_template",
         "($self, name, network, destination_attributes, template_args, notification_email=None)"),
        ("update_webhook_template",
         "($self, webhook_id, template_args, name=None, notification_email=None, destination_attributes=None)"),
    ]
    methods = [k for k, v in vars(c).items() if callable(v) and not k.startswith("_")]
    assert methods == ["list_webhooks", "delete_all_webhooks", "get_webhook", "update_webhook",
                       "delete_webhook", "pause_webhook", "activate_webhook", "get_enabled_count",
                       "create_webhook_from_template", "update_webhook_template"]


# ---------------------------------------------------------------------------
# The endings and the service's errors

@pytest.mark.parametrize("call", [
    lambda w: w.get_webhook("w1"),
    lambda w: w.delete_webhook("w1"),
    lambda w: w.activate_webhook("w1", "last"),
    lambda w: w.list_webhooks(),
])
async def test_service_error_status_is_api_error(webhooks, server, call):
    server.set_default(Reply(404, "not found", {"Content-Type": "text/plain"}))
    with pytest.raises(core.ApiError) as info:
        await call(webhooks)
    assert (info.value.status, info.value.body) == (404, "not found")
    assert str(info.value).startswith("API error (status 404")
    assert str(info.value).endswith("): not found")


@pytest.mark.parametrize("call", [
    lambda w: w.delete_all_webhooks(),
    lambda w: w.delete_webhook("w1"),
    lambda w: w.pause_webhook("w1"),
    lambda w: w.activate_webhook("w1", "latest"),
])
@pytest.mark.parametrize("reply", [Reply(204, b""), Reply(200, "<html>not json"), Reply(202, "false"),
                                   Reply(200, "never sent", stall=math.inf)])
async def test_unit_operations_never_read_a_2xx_body(webhooks, server, call, reply):
    server.set_default(reply)
    assert await call(webhooks) is None


async def test_any_2xx_status_decodes_the_result(webhooks, server):
    reply_json(server, WEBHOOK, status=201)
    out = await webhooks.create_webhook_from_template("n", "net", dest(), solana("A"))
    assert (out.id, out.name, out.status) == ("w1", "n", "active")


# A webhook reply may carry its destination's token: its text is withheld.
@pytest.mark.parametrize("call, body", [(lambda w: w.get_webhook("w1"), "(withheld: the reply may carry credentials)"),
                                        (lambda w: w.get_enabled_count(), "")])
async def test_empty_2xx_body_is_a_decode_error(webhooks, server, call, body):
    server.set_default(Reply(200, b""))
    with pytest.raises(core.DecodeError) as info:
        await call(webhooks)
    assert info.value.body == body
    assert str(info.value).startswith("Failed to decode response: EOF while parsing a value")


# ---------------------------------------------------------------------------
# Records: presence rules, the destination text, array forms, duplicates

GET = lambda w: w.get_webhook("w1")  # noqa: E731
LIST = lambda w: w.list_webhooks()  # noqa: E731
COUNT = lambda w: w.get_enabled_count()  # noqa: E731
OPTIONAL = ("updated_at", "template_id", "notification_email", "destination_attributes")


@pytest.mark.parametrize("extra", [{}, {k: None for k in OPTIONAL}])
async def test_webhook_optional_members(webhooks, server, extra):
    out = await decode(webhooks, server, GET, dict(WEBHOOK, **extra, unknown={"x": [1, None]}, seq=7))
    assert (out.id, out.name, out.status, out.network, out.created_at) == tuple(WEBHOOK.values())
    assert [getattr(out, k) for k in OPTIONAL] == [None] * 4


async def test_webhook_all_members_and_array_forms(webhooks, server):
    full = dict(WEBHOOK, updated_at="u", template_id="evmWalletFilter", notification_email="e",
                destination_attributes={"url": "U"})
    out = await decode(webhooks, server, GET, full)
    assert (out.updated_at, out.template_id, out.notification_email, out.destination_attributes) == (
        "u", "evmWalletFilter", "e", '{"url":"U"}')
    eight = list(WEBHOOK.values()) + ["u", None, "e"]
    out = await decode(webhooks, server, GET, eight)
    assert (out.id, out.updated_at, out.template_id, out.notification_email, out.destination_attributes) == (
        "w1", "u", None, "e", None)
    out = await decode(webhooks, server, GET, eight + [[1, {"b": 2, "a": 1}]])
    assert out.destination_attributes == '[1,{"a":1,"b":2}]'


@pytest.mark.parametrize("raw, text", [
    ('{"b":1,"a":{"d":null,"c":[true,1.5,"x"]}}', '{"a":{"c":[true,1.5,"x"],"d":null},"b":1}'),
    ('{ }', "{}"),
    ('"abc"', '"abc"'),
    ("7", "7"),
    ("1.50", "1.5"),
    ("-12", "-12"),
    ("18446744073709551615", "18446744073709551615"),
    ("2.5e-3", "0.0025"),
    ('{"B":0,"b":0,"a":0}', '{"B":0,"a":0,"b":0}'),
    ('"\\u0001\\t\\/\\u00e9\\ud83d\\ude00\\""', '"\\u0001\\t/\u00e9\U0001F600\\""'),
])
async def test_destination_attributes_become_compact_sorted_text(webhooks, server, raw, text):
    body = '{"id":"w1","name":"n","status":"s","network":"x","created_at":"c","destination_attributes":%s}' % raw
    out = await decode(webhooks, server, GET, body)
    assert out.destination_attributes == text


@pytest.mark.parametrize("call, body, message", [
    (GET, dict(WEBHOOK, status=None), "invalid type: null, expected a string at line 1 column"),
    (GET, {k: v for k, v in WEBHOOK.items() if k != "created_at"}, "missing field `created_at`"),
    (GET, {"updated_at": "u"}, "missing field `id`"),
    (GET, '{"id":"a","id":"a","name":"n","status":"s","network":"x","created_at":"c"}', "duplicate field `id`"),
    (GET, dict(WEBHOOK, notification_email=5), "invalid type: integer, expected a string"),
    (GET, list(WEBHOOK.values()) + ["u", None], "invalid length 7, expected struct Webhook with 9 elements"),
    (GET, list(WEBHOOK.values()) + [None] * 5, "trailing characters"),
    (GET, "5", "invalid type: integer, expected struct Webhook"),
    (GET, '{"id":"w1","destination_attributes":' + "[" * 127 + "]" * 127 + "}", "recursion limit exceeded"),
    (LIST, {"data": [], "page_info": {"limit": 1, "offset": 0, "total": 0}}, "missing field `pageInfo`"),
    (LIST, {"data": [WEBHOOK, dict(WEBHOOK, id=None)], "pageInfo": [1, 0, 0]},
     "invalid type: null, expected a string"),
    (LIST, {"data": None, "pageInfo": [1, 0, 0]}, "invalid type: null, expected a sequence"),
    (LIST, {"data": [], "pageInfo": {"limit": 1, "offset": 0, "total": "5"}},
     "invalid type: string, expected i64"),
    (LIST, {"data": [], "pageInfo": {"limit": 1, "offset": 0, "total": 5.0}},
     "invalid type: floating point, expected i64"),
    (LIST, {"data": [], "pageInfo": {"limit": 9223372036854775808, "offset": 0, "total": 0}},
     "invalid value: integer, expected i64"),
    (LIST, {"data": [], "pageInfo": [1, 0]}, "invalid length 2, expected struct WebhookPageInfo with 3 elements"),
    (LIST, {"data": [], "pageInfo": None}, "invalid type: null, expected struct WebhookPageInfo"),
    (LIST, [[]], "invalid length 1, expected struct ListWebhooksResponse with 2 elements"),
    (COUNT, [], "invalid length 0, expected struct WebhookEnabledCountResponse with 1 element"),
    (COUNT, {"total": -1.5}, "invalid type: floating point `-1.5`, expected i64"),
])
async def test_decode_failures(webhooks, server, call, body, message):
    assert message in await decode_error(webhooks, server, call, body)


async def test_listing_and_count(webhooks, server):
    out = await decode(webhooks, server, LIST, {"pageInfo": {"total": 10000000000, "offset": -1, "limit": 0},
                                                "data": [WEBHOOK, list(WEBHOOK.values()) + [None] * 3]})
    assert [w.id for w in out.data] == ["w1", "w1"]
    p = out.page_info
    assert (p.limit, p.offset, p.total) == (0, -1, 10000000000)
    out = await decode(webhooks, server, LIST, {"data": [], "pageInfo": [1, 2, 3]})
    assert out.data == [] and (out.page_info.limit, out.page_info.offset, out.page_info.total) == (1, 2, 3)
    assert (await decode(webhooks, server, COUNT, {"total": 42, "enabled": True})).total == 42


# ---------------------------------------------------------------------------
# Python classes: constructors, conversion, copies

CONSTRUCTORS = {
    "WebhookDestinationAttributes": "(url, compression, security_token=None)",
    "GetWebhooksParams": "(limit=None, offset=None)",
    "UpdateWebhookParams": "(name=None, notification_email=None, destination_attributes=None)",
    "EvmWalletFilterTemplate": "(wallets)",
    "EvmWalletFilterByListTemplate": "(wallets_list_name)",
    "EvmContractEventsTemplate": "(contracts, event_hashes)",
    "EvmContractEventsByListTemplate": "(contracts_list_name, event_hashes_list_name=None)",
    "EvmAbiFilterTemplate": "(abi, contracts)",
    "EvmAbiFilterByListTemplate": "(abi_json, contracts_list_name=None)",
    "SolanaWalletFilterTemplate": "(accounts)",
    "SolanaWalletFilterByListTemplate": "(accounts_list_name)",
    "StellarWalletTransactionsFilterByListTemplate": "(wallets_list_name)",
}


def test_constructor_signatures_and_classes():
    for name, sig in CONSTRUCTORS.items():
        cls = getattr(core, name)
        assert cls.__text_signature__ == sig, name
        assert cls.__module__ == "builtins"
    for wrapper, *_ in TEMPLATES:
        assert wrapper.__text_signature__ == "(attrs)"
        assert wrapper.__doc__ in (None, "")
    for name in ("Webhook", "ListWebhooksResponse", "WebhookPageInfo", "WebhookEnabledCountResponse"):
        with pytest.raises(TypeError):
            getattr(core, name)()
    for cls in (core.Webhook, core.EvmWalletFilterTemplate, core.EvmWalletFilterArgs):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert core.UpdateWebhookParams.__doc__.startswith("Parameters for `update_webhook`.")
    assert core.EvmContractEventsByListTemplate.event_hashes_list_name.__doc__ == (
        "Optional name of a pre-created event-hashes list; when omitted, all\n"
        "events from the listed contracts match.")


@pytest.mark.parametrize("make, error, message", [
    (lambda: core.EvmWalletFilterTemplate("0xa"), TypeError, "argument 'wallets': Can't extract `str` to `Vec`"),
    (lambda: core.EvmWalletFilterTemplate({"0xa"}), TypeError,
     "argument 'wallets': 'set' object cannot be cast as 'Sequence'"),
    (lambda: core.EvmWalletFilterTemplate(["0xa", 1]), TypeError,
     "argument 'wallets': 'int' object cannot be cast as 'str'"),
    (lambda: core.EvmWalletFilterTemplate(None), TypeError,
     "argument 'wallets': 'NoneType' object cannot be cast as 'Sequence'"),
    (lambda: core.EvmAbiFilterByListTemplate(None), TypeError,
     "argument 'abi_json': 'NoneType' object cannot be cast as 'str'"),
    (lambda: core.WebhookDestinationAttributes("u", 1), TypeError,
     "argument 'compression': 'int' object cannot be cast as 'str'"),
    (lambda: core.WebhookDestinationAttributes("u\ud800", "none"), UnicodeEncodeError, None),
    (lambda: core.GetWebhooksParams(limit=1.5), TypeError, "argument 'limit': "),
    (lambda: core.GetWebhooksParams(offset=2**63), OverflowError, None),
    (lambda: core.EvmWalletFilterArgs(core.EvmWalletFilterByListTemplate("l")), TypeError,
     "argument 'attrs': 'EvmWalletFilterByListTemplate' object cannot be cast as 'EvmWalletFilterTemplate'"),
    (lambda: core.EvmWalletFilterArgs(core.EvmWalletFilterArgs(core.EvmWalletFilterTemplate([]))), TypeError,
     "argument 'attrs': "),
    (lambda: core.EvmWalletFilterArgs(), TypeError, "missing 1 required positional argument: 'attrs'"),
    (lambda: core.UpdateWebhookParams(destination_attributes="u"), TypeError,
     "argument 'destination_attributes': 'str' object cannot be cast as 'WebhookDestinationAttributes'"),
])
def test_constructor_conversion_errors(make, error, message):
    with pytest.raises(error) as info:
        make()
    if message is not None:
        assert message in str(info.value)


def test_request_records_store_what_they_are_given():
    t = core.EvmWalletFilterTemplate(("0xa", "0xb"))
    assert t.wallets == ["0xa", "0xb"] and type(t.wallets) is list
    t.wallets.append("0xc")
    assert t.wallets == ["0xa", "0xb"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del t.wallets
    assert t.wallets == ["0xa", "0xb"]
    t.wallets = []
    assert t.wallets == []

    d = core.WebhookDestinationAttributes("u", "br")
    assert (d.url, d.compression, d.security_token) == ("u", "br", None)
    p = core.UpdateWebhookParams(destination_attributes=d)
    d.url = "changed"
    p.destination_attributes.url = "lost"
    assert p.destination_attributes.url == "u"
    assert [core.UpdateWebhookParams().name, core.UpdateWebhookParams().destination_attributes] == [None, None]

    b = core.EvmContractEventsByListTemplate("c", event_hashes_list_name=None)
    assert b.event_hashes_list_name is None
    b.event_hashes_list_name = ""
    assert b.event_hashes_list_name == ""
    b.event_hashes_list_name = None
    assert b.event_hashes_list_name is None

    g = core.GetWebhooksParams(limit=True, offset=-5)
    assert (g.limit, g.offset) == (1, -5)


def test_wrappers_hold_a_private_copy():
    t = core.EvmWalletFilterTemplate(["0xa"])
    w = core.EvmWalletFilterArgs(t)
    t.wallets = ["0xb"]
    first, second = w.attributes, w.attributes
    assert first is not second and type(first) is core.EvmWalletFilterTemplate
    first.wallets = ["0xc"]
    assert w.attributes.wallets == ["0xa"]
    with pytest.raises(AttributeError):
        w.attributes = t
    with pytest.raises(AttributeError):
        del w.attributes
    with pytest.raises(AttributeError):
        w.other = 1
    b = core.EvmAbiFilterByListArgs(core.EvmAbiFilterByListTemplate("abi"))
    assert (b.attributes.abi_json, b.attributes.contracts_list_name) == ("abi", None)


async def test_response_record_attributes(webhooks, server):
    out = await decode(webhooks, server, LIST, LISTING)
    other = await decode(webhooks, server, LIST, {"data": [], "pageInfo": [5, 6, 7]})
    w = out.data[0]
    with pytest.raises(TypeError, match="argument 'id'"):
        w.id = None
    w.updated_at = "x"
    w.updated_at = None
    assert w.updated_at is None
    with pytest.raises(TypeError, match="argument 'data': 'str' object cannot be cast as 'Webhook'"):
        out.data = [w, "w"]
    assert [x.id for x in out.data] == ["w1"]
    out.data = [w, w]
    assert len(out.data) == 2 and out.data[0] is not out.data[1]
    out.page_info = other.page_info
    other.page_info.total = 0
    assert out.page_info.total == 7
    with pytest.raises(TypeError, match="argument 'page_info': 'NoneType' object cannot be cast as 'WebhookPageInfo'"):
        out.page_info = None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del out.page_info
