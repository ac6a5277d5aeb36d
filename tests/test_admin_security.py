"""Admin API endpoint security and rate limits against a loopback stand-in of
the service: the request each method sends, the endings, the records'
decoding and writing rules, and the credentials a security reply carries."""

import pytest

import velmora_sdk._core as core
from fixtures import Reply
from fixtures.rest import (check_operation, check_raises_at_call, check_refused_before_request, decode,
                           decode_failure, failure_message, reply_json, reply_text)

BASE = "/v0/"
NO_BODY = b""


@pytest.fixture
def admin(server):
    config = core.SdkFullConfig(api_key="test-key", admin=core.AdminConfig(base_url=server.url(BASE)))
    return core.VelmoraSdk(config).admin


# ---------------------------------------------------------------------------
# What each operation sends

SO = "endpoints/e1/security_options"
LIMITER = {"id": "m1", "interval": "second", "methods": ["eth_call"], "rate": 5, "status": "enabled",
           "created": "2024-01-01"}

# (call, method, raw target under the base path, body, reply, result class or None)
OPERATIONS = [
    # Security options: toggles go out in a fixed order under the service's keys.
    (lambda a: a.get_security_options("e1"), "GET", SO, NO_BODY, {}, "GetSecurityOptionsResponse"),
    (lambda a: a.update_security_options("e1"), "PATCH", SO, b'{"options":{}}', {},
     "UpdateSecurityOptionsResponse"),
    (lambda a: a.update_security_options("e1", cors="disabled", tokens="enabled"), "PATCH", SO,
     b'{"options":{"tokens":"enabled","cors":"disabled"}}', {}, "UpdateSecurityOptionsResponse"),
    (lambda a: a.update_security_options("e1", ip_custom_header="x", domain_masks="", hsts="maybe"), "PATCH", SO,
     b'{"options":{"domainMasks":"","hsts":"maybe","ipCustomHeader":"x"}}', {}, "UpdateSecurityOptionsResponse"),
    (lambda a: a.update_security_options("e1", "1", "2", "3", "4", "5", "6", "7", "8", "9"), "PATCH", SO,
     b'{"options":{"tokens":"1","referrers":"2","jwts":"3","ips":"4","domainMasks":"5","hsts":"6","cors":"7",'
     b'"requestFilters":"8","ipCustomHeader":"9"}}', {}, "UpdateSecurityOptionsResponse"),
    # Tokens: the create sends no body and drops the reply (which holds the new token).
    (lambda a: a.create_token("e1"), "POST", "endpoints/e1/security/tokens", NO_BODY, {"data": {"token": "s"}},
     None),
    (lambda a: a.delete_token("e1", "t1"), "DELETE", "endpoints/e1/security/tokens/t1", NO_BODY, {},
     "DeleteBoolResponse"),
    (lambda a: a.create_referrer("e1", "https://a.example/x?y"), "POST", "endpoints/e1/security/referrers",
     b'{"referrer":"https://a.example/x?y"}', "created", None),
    (lambda a: a.delete_referrer("e1", "r1"), "DELETE", "endpoints/e1/security/referrers/r1", NO_BODY, {},
     "DeleteBoolResponse"),
    (lambda a: a.create_ip("e1", "10.0.0.1"), "POST", "endpoints/e1/security/ips", b'{"ip":"10.0.0.1"}', {},
     None),
    (lambda a: a.delete_ip("e1", "i1"), "DELETE", "endpoints/e1/security/ips/i1", NO_BODY, {},
     "DeleteBoolResponse"),
    (lambda a: a.create_domain_mask("e1"), "POST", "endpoints/e1/security/domain_masks", b"{}", {}, None),
    (lambda a: a.create_domain_mask("e1", "rpc.example.com"), "POST", "endpoints/e1/security/domain_masks",
     b'{"domain_mask":"rpc.example.com"}', {}, None),
    (lambda a: a.delete_domain_mask("e1", "d1"), "DELETE", "endpoints/e1/security/domain_masks/d1", NO_BODY, {},
     "DeleteBoolResponse"),
    # create_jwt takes kid first; the body lists public_key first.
    (lambda a: a.create_jwt("e1", "K", "P", "N"), "POST", "endpoints/e1/security/jwts",
     b'{"public_key":"P","kid":"K","name":"N"}', {}, None),
    (lambda a: a.create_jwt("e1", name="N", public_key="-----BEGIN\n\"k\\\x01", kid=""),
     "POST", "endpoints/e1/security/jwts",
     b'{"public_key":"-----BEGIN\\n\\"k\\\\\\u0001","kid":"","name":"N"}', {}, None),
    (lambda a: a.delete_jwt("e1", "j1"), "DELETE", "endpoints/e1/security/jwts/j1", NO_BODY, "false", None),
    # Request filters.
    (lambda a: a.create_request_filter("e1", []), "POST", "endpoints/e1/security/request_filters",
     b'{"method":[]}', {}, "CreateRequestFilterResponse"),
    (lambda a: a.create_request_filter("e1", ("b", "a", "b")), "POST", "endpoints/e1/security/request_filters",
     b'{"method":["b","a","b"]}', {}, "CreateRequestFilterResponse"),
    (lambda a: a.update_request_filter("e1", "f1"), "PUT", "endpoints/e1/security/request_filters/f1", b"{}",
     {}, None),
    (lambda a: a.update_request_filter("e1", "f1", []), "PUT", "endpoints/e1/security/request_filters/f1",
     b'{"method":[]}', {}, None),
    (lambda a: a.update_request_filter("e1", "f1", method=["eth_call"]), "PUT",
     "endpoints/e1/security/request_filters/f1", b'{"method":["eth_call"]}', {}, None),
    (lambda a: a.delete_request_filter("e1", "f1"), "DELETE", "endpoints/e1/security/request_filters/f1",
     NO_BODY, {}, None),
    # IP custom header and the whole configuration.
    (lambda a: a.create_or_update_ip_custom_header("e1", "X-Forwarded-For"), "PATCH",
     "endpoints/e1/ip_custom_header", b'{"header_name":"X-Forwarded-For"}', {},
     "CreateOrUpdateIpCustomHeaderResponse"),
    (lambda a: a.delete_ip_custom_header("e1"), "DELETE", "endpoints/e1/ip_custom_header", NO_BODY, {},
     "DeleteBoolResponse"),
    (lambda a: a.get_endpoint_security("e1"), "GET", "endpoints/e1/security", NO_BODY, {},
     "GetEndpointSecurityResponse"),
    # Method rate limiters.
    (lambda a: a.get_method_rate_limits("e1"), "GET", "endpoints/e1/method-rate-limits", NO_BODY, {},
     "GetMethodRateLimitsResponse"),
    (lambda a: a.create_method_rate_limit("e1", "second", ["eth_blockNumber"], 5), "POST",
     "endpoints/e1/method-rate-limits", b'{"interval":"second","methods":["eth_blockNumber"],"rate":5}', {},
     "CreateMethodRateLimitResponse"),
    (lambda a: a.create_method_rate_limit("e1", "", (), -1), "POST", "endpoints/e1/method-rate-limits",
     b'{"interval":"","methods":[],"rate":-1}', {}, "CreateMethodRateLimitResponse"),
    (lambda a: a.create_method_rate_limit("e1", "minute", ["a"], True), "POST", "endpoints/e1/method-rate-limits",
     b'{"interval":"minute","methods":["a"],"rate":1}', {}, "CreateMethodRateLimitResponse"),
    (lambda a: a.update_method_rate_limit("e1", "m1"), "PATCH", "endpoints/e1/method-rate-limits/m1", b"{}", {},
     "UpdateMethodRateLimitResponse"),
    (lambda a: a.update_method_rate_limit("e1", "m1", rate=-2147483648, methods=[]), "PATCH",
     "endpoints/e1/method-rate-limits/m1", b'{"methods":[],"rate":-2147483648}', {},
     "UpdateMethodRateLimitResponse"),
    (lambda a: a.update_method_rate_limit("e1", "m1", ["eth_blockNumber"], "disabled", 5), "PATCH",
     "endpoints/e1/method-rate-limits/m1", b'{"methods":["eth_blockNumber"],"status":"disabled","rate":5}', {},
     "UpdateMethodRateLimitResponse"),
    (lambda a: a.delete_method_rate_limit("e1", "m1"), "DELETE", "endpoints/e1/method-rate-limits/m1", NO_BODY,
     "not json", None),
    # Endpoint-wide limits.
    (lambda a: a.update_rate_limits("e1"), "PATCH", "endpoints/e1/rate-limits", b'{"rate_limits":{}}', {}, None),
    (lambda a: a.update_rate_limits("e1", rpm=600), "PATCH", "endpoints/e1/rate-limits",
     b'{"rate_limits":{"rpm":600}}', {}, None),
    (lambda a: a.update_rate_limits("e1", rpd=900, rps=10, rpm=60), "PATCH", "endpoints/e1/rate-limits",
     b'{"rate_limits":{"rps":10,"rpm":60,"rpd":900}}', {}, None),
    (lambda a: a.get_rate_limits("e1"), "GET", "endpoints/e1/rate-limits", NO_BODY, {}, "GetRateLimitsResponse"),
    (lambda a: a.delete_rate_limit_override("E", "O"), "DELETE", "endpoints/E/rate-limits/O", NO_BODY, "", None),
    # Every id is one percent-encoded path segment.
    (lambda a: a.delete_token("a/b", "t?x#y"), "DELETE", "endpoints/a%2Fb/security/tokens/t%3Fx%23y", NO_BODY, {},
     "DeleteBoolResponse"),
    (lambda a: a.update_request_filter("e 1", "..f"), "PUT", "endpoints/e%201/security/request_filters/..f", b"{}",
     {}, None),
    (lambda a: a.delete_rate_limit_override("e1", "../x"), "DELETE", "endpoints/e1/rate-limits/..%2Fx", NO_BODY,
     {}, None),
    (lambda a: a.update_method_rate_limit("\u00e9", "m%1"), "PATCH", "endpoints/%C3%A9/method-rate-limits/m%251",
     b"{}", {}, "UpdateMethodRateLimitResponse"),
]


@pytest.mark.parametrize("call, method, target, body, reply, result", OPERATIONS)
async def test_operation_sends_its_request(admin, server, call, method, target, body, reply, result):
    await check_operation(admin, server, call, reply=reply, method=method, target=BASE + target, body=body,
                          result=result, api_key="test-key")


@pytest.mark.parametrize("call", [
    lambda a: a.get_security_options(""),
    lambda a: a.update_security_options(".", tokens="enabled"),
    lambda a: a.create_token(".."),
    lambda a: a.delete_token("e1", ""),
    lambda a: a.delete_referrer("e1", "."),
    lambda a: a.delete_ip("e1", ".."),
    lambda a: a.delete_domain_mask("", "d"),
    lambda a: a.delete_jwt("e1", ".."),
    lambda a: a.update_request_filter("e1", "", ["m"]),
    lambda a: a.delete_request_filter("e1", "."),
    lambda a: a.create_or_update_ip_custom_header("..", "X"),
    lambda a: a.get_endpoint_security("."),
    lambda a: a.update_method_rate_limit("e1", "..", rate=1),
    lambda a: a.delete_method_rate_limit("e1", ""),
    lambda a: a.update_rate_limits("", rps=1),
    lambda a: a.delete_rate_limit_override("e1", ".."),
])
async def test_unusable_path_parameter_is_refused_before_any_request(admin, server, call):
    await check_refused_before_request(admin, server, call, {})


@pytest.mark.parametrize("call, error, message", [
    (lambda a: a.create_method_rate_limit("e1", "second", "eth_call", 1), TypeError,
     "argument 'methods': Can't extract `str` to `Vec`"),
    (lambda a: a.create_request_filter("e1", "eth_call"), TypeError,
     "argument 'method': Can't extract `str` to `Vec`"),
    (lambda a: a.update_request_filter("e1", "f", {"eth_call"}), TypeError, "argument 'method': "),
    (lambda a: a.update_method_rate_limit("e1", "m", methods=["a", 1]), TypeError, "argument 'methods': "),
    (lambda a: a.create_method_rate_limit("e1", "second", [], 2147483648), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda a: a.update_rate_limits("e1", rpd=-2147483649), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda a: a.update_rate_limits("e1", rps="1"), TypeError, "argument 'rps': "),
    (lambda a: a.update_security_options("e1", hsts=True), TypeError, "argument 'hsts': "),
    (lambda a: a.create_referrer("e1", None), TypeError, "argument 'referrer': "),
    (lambda a: a.create_jwt("e1", "k", "p"), TypeError, "name"),
    (lambda a: a.delete_rate_limit_override("e1", override_id="o", extra=1), TypeError,
     "got an unexpected keyword argument 'extra'"),
    (lambda a: a.create_ip("e1", "\ud800"), UnicodeEncodeError, ""),
])
async def test_bad_arguments_raise_at_the_call(admin, server, call, error, message):
    check_raises_at_call(admin, server, call, error, message)


SIGNATURES = {
    "get_security_options": "($self, id)",
    "update_security_options": "($self, id, tokens=None, referrers=None, jwts=None, ips=None, domain_masks=None, "
                               "hsts=None, cors=None, request_filters=None, ip_custom_header=None)",
    "create_token": "($self, id)",
    "delete_token": "($self, id, token_id)",
    "create_referrer": "($self, id, referrer)",
    "delete_referrer": "($self, id, referrer_id)",
    "create_ip": "($self, id, ip)",
    "delete_ip": "($self, id, ip_id)",
    "create_domain_mask": "($self, id, domain_mask=None)",
    "delete_domain_mask": "($self, id, domain_mask_id)",
    "create_jwt": "($self, id, kid, public_key, name)",
    "delete_jwt": "($self, id, jwt_id)",
    "create_request_filter": "($self, id, method)",
    "update_request_filter": "($self, id, request_filter_id, method=None)",
    "delete_request_filter": "($self, id, request_filter_id)",
    "create_or_update_ip_custom_header": "($self, id, header_name)",
    "delete_ip_custom_header": "($self, id)",
    "get_method_rate_limits": "($self, id)",
    "create_method_rate_limit": "($self, id, interval, methods, rate)",
    "update_method_rate_limit": "($self, id, method_rate_limit_id, methods=None, status=None, rate=None)",
    "delete_method_rate_limit": "($self, id, method_rate_limit_id)",
    "update_rate_limits": "($self, id, rps=None, rpm=None, rpd=None)",
    "get_rate_limits": "($self, id)",
    "delete_rate_limit_override": "($self, id, override_id)",
    "get_endpoint_security": "($self, id)",
}


def test_method_places_and_signatures():
    names = [n for n in vars(core.AdminApiClient) if not n.startswith("__")]
    mine = list(SIGNATURES)
    assert names[14:29] == mine[:15]
    assert names[31:40] == mine[15:24]
    assert names[68] == "get_endpoint_security"
    for name, sig in SIGNATURES.items():
        assert getattr(core.AdminApiClient, name).__text_signature__ == sig


# ---------------------------------------------------------------------------
# Endings

UNIT_CALLS = [
    lambda a: a.create_token("e1"),
    lambda a: a.create_referrer("e1", "r"),
    lambda a: a.create_ip("e1", "i"),
    lambda a: a.create_domain_mask("e1"),
    lambda a: a.create_jwt("e1", "k", "p", "n"),
    lambda a: a.delete_jwt("e1", "j"),
    lambda a: a.update_request_filter("e1", "f"),
    lambda a: a.delete_request_filter("e1", "f"),
    lambda a: a.delete_method_rate_limit("e1", "m"),
    lambda a: a.update_rate_limits("e1"),
    lambda a: a.delete_rate_limit_override("e1", "o"),
]


@pytest.mark.parametrize("call", UNIT_CALLS)
@pytest.mark.parametrize("reply", [Reply(204, b""), Reply(200, b"<html>\xff</html>"), Reply(201, '{"data":[')])
async def test_unit_operations_ignore_any_2xx_body(admin, server, call, reply):
    server.set_default(reply)
    assert await call(admin) is None


@pytest.mark.parametrize("call", UNIT_CALLS[:3] + UNIT_CALLS[-3:])
async def test_unit_operations_report_other_statuses(admin, server, call):
    server.set_default(Reply(422, b'{"error":"bad \xff"}'))
    with pytest.raises(core.ApiError) as info:
        await call(admin)
    assert (info.value.status, info.value.body) == (422, '{"error":"bad \ufffd"}')


async def decode_error(admin, server, call, body):
    """The message of the decode failure, which carries the reply's text whole."""
    error = await decode_failure(admin, server, call, body)
    assert error.body == reply_text(body)
    return failure_message(error)


ENVELOPE_CALLS = [
    lambda a: a.delete_token("e1", "t"),
    lambda a: a.delete_referrer("e1", "r"),
    lambda a: a.delete_ip("e1", "i"),
    lambda a: a.delete_domain_mask("e1", "d"),
    lambda a: a.delete_ip_custom_header("e1"),
    lambda a: a.create_request_filter("e1", ["m"]),
    lambda a: a.create_or_update_ip_custom_header("e1", "X"),
    lambda a: a.get_endpoint_security("e1"),
    lambda a: a.get_method_rate_limits("e1"),
    lambda a: a.create_method_rate_limit("e1", "second", ["m"], 1),
    lambda a: a.update_method_rate_limit("e1", "m"),
    lambda a: a.get_rate_limits("e1"),
]


@pytest.mark.parametrize("call", ENVELOPE_CALLS)
async def test_envelopes_are_returned_whole(admin, server, call):
    out = await decode(admin, server, call, {"data": None, "error": "denied"})
    assert (out.data, out.error) == (None, "denied")
    out = await decode(admin, server, call, {})
    assert (out.data, out.error) == (None, None)


@pytest.mark.parametrize("call", [
    lambda a: a.get_security_options("e1"),
    lambda a: a.update_security_options("e1"),
])
async def test_security_option_lists_may_be_absent_but_not_null(admin, server, call):
    out = await decode(admin, server, call, {"error": "denied"})
    assert (out.data, out.error) == ([], "denied")
    assert await decode_error(admin, server, call, {"data": None, "error": "denied"}) == \
        "invalid type: null, expected a sequence at line 1 column 13"
    assert "EOF while parsing a value" in await decode_error(admin, server, call, "")


# ---------------------------------------------------------------------------
# Security records

async def test_security_options_reply(admin, server):
    body = {"data": [{"option": "tokens", "status": "enabled", "id": {"x": [1]}},
                     ["cors", "weird", None], ["ipCustomHeader", "enabled", "X-Real-IP"],
                     {"status": "disabled", "option": "ips", "value": None}]}
    out = await decode(admin, server, lambda a: a.get_security_options("e1"), body)
    assert [(o.option, o.status, o.value) for o in out.data] == [
        ("tokens", "enabled", None), ("cors", "weird", None), ("ipCustomHeader", "enabled", "X-Real-IP"),
        ("ips", "disabled", None)]
    first = out.data
    first[0].status = "changed"
    assert out.data[0].status == "enabled" and out.data is not first and out.data[0] is not first[0]


@pytest.mark.parametrize("body, message", [
    ({"data": [{"value": "v"}]}, "missing field `option`"),
    ({"data": [{"option": "o"}]}, "missing field `status`"),
    ({"data": [{"option": "o", "status": None}]}, "invalid type: null, expected a string"),
    ({"data": [{"option": "o", "status": "s", "value": 1}]}, "invalid type: integer `1`, expected a string"),
    ({"data": [{"option": "o", "status": "s", "value": {}}]}, "invalid type: map, expected a string"),
    ({"data": [["o", "s"]]}, "invalid length 2, expected struct SecurityOption with 3 elements"),
    ({"data": [["o", "s", None, None]]}, "trailing characters"),
    ({"data": [None]}, "invalid type: null, expected struct SecurityOption"),
    ({"data": ["tokens"]}, "invalid type: string \"tokens\", expected struct SecurityOption"),
    ([[]], "invalid length 1, expected struct GetSecurityOptionsResponse with 2 elements"),
    ('{"data":[],"data":[]}', "duplicate field `data`"),
    ({"Data": None, "data": {}}, "invalid type: map, expected a sequence"),
])
async def test_security_option_decode_failures(admin, server, body, message):
    assert message in await decode_error(admin, server, lambda a: a.get_security_options("e1"), body)


@pytest.mark.parametrize("body, data", [
    ({"data": True}, True),
    ({"data": False, "error": None}, False),
    ([None, "x"], None),
])
async def test_delete_flag(admin, server, body, data):
    out = await decode(admin, server, lambda a: a.delete_ip("e1", "i"), body)
    assert out.data is data


@pytest.mark.parametrize("call, body, message", [
    (lambda a: a.delete_ip("e1", "i"), {"data": "true"}, "invalid type: string \"true\", expected a boolean"),
    (lambda a: a.delete_ip("e1", "i"), {"data": 1}, "invalid type: integer `1`, expected a boolean"),
    (lambda a: a.delete_ip("e1", "i"), '{"data":null,"data":true}', "duplicate field `data`"),
    (lambda a: a.create_request_filter("e1", []), {"data": {"id": 7}}, "invalid type: integer `7`, expected a string"),
    (lambda a: a.create_request_filter("e1", []), {"data": {}}, "missing field `id`"),
    (lambda a: a.create_request_filter("e1", []), {"data": []},
     "invalid length 0, expected struct CreateRequestFilterData with 1 element"),
    (lambda a: a.create_or_update_ip_custom_header("e1", "X"), {"data": {"header_name": None}},
     "invalid type: null, expected a string"),
    (lambda a: a.create_or_update_ip_custom_header("e1", "X"), {"data": []},
     "invalid length 0, expected struct IpCustomHeaderData with 1 element"),
])
async def test_security_envelope_decode_failures(admin, server, call, body, message):
    assert message in await decode_error(admin, server, call, body)


async def test_created_filter_and_header(admin, server):
    out = await decode(admin, server, lambda a: a.create_request_filter("e1", ["m"]), {"data": ["f-1"]})
    assert out.data.id == "f-1"
    out = await decode(admin, server, lambda a: a.create_or_update_ip_custom_header("e1", "X"),
                       {"data": {"header_name": "X-Real-IP", "id": 3}})
    assert out.data.header_name == "X-Real-IP"


# The reply of get_endpoint_security carries token secrets: a reply that does
# not decode is reported without its text and without any string it quotes.

SECRET = "tok-SECRET-0123"


async def test_endpoint_security_reply(admin, server):
    body = {"data": {"tokens": [{"id": "t1", "token": SECRET}], "options": {"tokens": True},
                     "request_filters": [{"id": "f"}]}}
    out = await decode(admin, server, lambda a: a.get_endpoint_security("e1"), body)
    assert [(t.id, t.token) for t in out.data.tokens] == [("t1", SECRET)]
    assert out.data.options.tokens is True and out.data.request_filters[0].method == []
    assert SECRET not in repr(out) and SECRET not in repr(out.data.tokens[0])


@pytest.mark.parametrize("body, message", [
    ({"data": {"tokens": [{"id": "t1", "token": SECRET}], "ips": 5}},
     "invalid type: integer, expected a sequence at line 1 column 72"),
    ({"data": {"tokens": [SECRET]}}, "invalid type: string, expected struct EndpointToken at line 1 column 38"),
    ({"data": {"tokens": ["\\\"" + SECRET + "\"\u00e9"]}},
     "invalid type: string, expected struct EndpointToken at line 1 column 50"),
    ({"data": {"tokens": [{"id": SECRET}]}}, "missing field `token` at line 1 column 46"),
    ('{"data":{"tokens":[{"id":"t","token":"%s' % SECRET, "EOF while parsing a string at line 1 column 53"),
])
async def test_endpoint_security_decode_failure_withholds_the_reply(admin, server, body, message):
    reply_json(server, body)
    with pytest.raises(core.DecodeError) as info:
        await admin.get_endpoint_security("e1")
    exc = info.value
    assert SECRET not in str(exc) and SECRET not in exc.body and SECRET not in repr(exc)
    assert str(exc) == f"Failed to decode response: {message}\nBody: {exc.body}"
    assert exc.body == "(withheld: the reply may carry credentials)"


async def test_endpoint_security_service_error_keeps_its_body(admin, server):
    server.set_default(Reply(403, '{"error":"forbidden"}'))
    with pytest.raises(core.ApiError) as info:
        await admin.get_endpoint_security("e1")
    assert (info.value.status, info.value.body) == (403, '{"error":"forbidden"}')


# ---------------------------------------------------------------------------
# Rate-limit records

async def test_method_rate_limits_reply(admin, server):
    body = {"data": {"rate_limiters": [
        LIMITER,
        {"id": "m2", "interval": "fortnight", "rate": -2147483648, "status": "?", "created": "not a time",
         "extra": [{"deep": None}]},
        ["m3", "minute", ["a", "b"], 2147483647, "disabled", "c"],
    ]}, "error": None}
    out = await decode(admin, server, lambda a: a.get_method_rate_limits("e1"), body)
    assert [(m.id, m.interval, m.methods, m.rate, m.status, m.created) for m in out.data.rate_limiters] == [
        ("m1", "second", ["eth_call"], 5, "enabled", "2024-01-01"),
        ("m2", "fortnight", [], -2147483648, "?", "not a time"),
        ("m3", "minute", ["a", "b"], 2147483647, "disabled", "c"),
    ]
    out = await decode(admin, server, lambda a: a.get_method_rate_limits("e1"), {"data": {}})
    assert out.data.rate_limiters == []
    out = await decode(admin, server, lambda a: a.get_method_rate_limits("e1"), {"data": []})
    assert out.data.rate_limiters == []
    out = await decode(admin, server, lambda a: a.create_method_rate_limit("e1", "s", [], 1), {"data": LIMITER})
    assert out.data.id == "m1"
    out = await decode(admin, server, lambda a: a.update_method_rate_limit("e1", "m1"), {"data": LIMITER})
    assert out.data.rate == 5


def limiter(**changes):
    return {"data": {"rate_limiters": [{**{k: v for k, v in LIMITER.items() if k not in changes},
                                        **{k: v for k, v in changes.items() if v is not ...}}]}}


@pytest.mark.parametrize("body, message", [
    (limiter(id=..., created=...), "missing field `id`"),
    (limiter(methods=None), "invalid type: null, expected a sequence"),
    (limiter(rate=2147483648), "invalid value: integer `2147483648`, expected i32"),
    (limiter(rate=5.0), "expected i32"),
    (limiter(rate="5"), "invalid type: string \"5\", expected i32"),
    (limiter(status=None), "invalid type: null, expected a string"),
    ({"data": {"rate_limiters": [["m", "second", ["a"], 5, "enabled"]]}},
     "invalid length 5, expected struct MethodRateLimiter with 6 elements"),
    ({"data": {"rate_limiters": [["m", "second"]]}},
     "invalid length 3, expected struct MethodRateLimiter with 6 elements"),
    ({"data": {"rate_limiters": None}}, "invalid type: null, expected a sequence"),
    ("not json", "expected ident at line 1 column 2"),
])
async def test_method_rate_limit_decode_failures(admin, server, body, message):
    assert message in await decode_error(admin, server, lambda a: a.get_method_rate_limits("e1"), body)


async def test_rate_limits_reply(admin, server):
    body = {"data": {"rate_limits": [
        {"bucket": "rps", "rate_limit": 100, "source": "plan_default"},
        {"bucket": "rpm", "rate_limit": -1, "source": "user_override", "id": "o-1"},
        {"bucket": "rpd", "rate_limit": 0, "source": "user_override", "id": None, "override_id": "ignored"},
        ["rps", 100, "plan_default"],
        ["x", 1, "y", "z"],
    ]}}
    out = await decode(admin, server, lambda a: a.get_rate_limits("e1"), body)
    assert [(r.bucket, r.rate_limit, r.source, r.id) for r in out.data.rate_limits] == [
        ("rps", 100, "plan_default", None), ("rpm", -1, "user_override", "o-1"),
        ("rpd", 0, "user_override", None), ("rps", 100, "plan_default", None), ("x", 1, "y", "z")]
    out = await decode(admin, server, lambda a: a.get_rate_limits("e1"), [None, None])
    assert (out.data, out.error) == (None, None)
    out = await decode(admin, server, lambda a: a.get_rate_limits("e1"), {"data": {}})
    assert out.data.rate_limits == []


@pytest.mark.parametrize("body, message", [
    ({"data": {"rate_limits": None}}, "invalid type: null, expected a sequence"),
    ({"data": {"rate_limits": [{"bucket": "rps", "rate_limit": 1}]}}, "missing field `source`"),
    ({"data": {"rate_limits": [["rps", 100]]}}, "invalid length 2, expected struct RateLimitEntry with 4 elements"),
    ({"data": {"rate_limits": [["rps", 100, "s", None, 1]]}}, "trailing characters"),
    ({"data": {"rate_limits": [{"bucket": "rps", "rate_limit": 1, "source": "s", "id": 5}]}},
     "invalid type: integer `5`, expected a string"),
    ([None], "invalid length 1, expected struct GetRateLimitsResponse with 2 elements"),
    ([None, None, None], "trailing characters"),
    ('{"data":null,"data":null}', "duplicate field `data`"),
])
async def test_rate_limit_decode_failures(admin, server, body, message):
    assert message in await decode_error(admin, server, lambda a: a.get_rate_limits("e1"), body)


# ---------------------------------------------------------------------------
# Python classes

CLASSES = [
    "SecurityOption", "GetSecurityOptionsResponse", "SecurityOptionsUpdate", "UpdateSecurityOptionsRequest",
    "UpdateSecurityOptionsResponse", "CreateReferrerRequest", "CreateIpRequest", "CreateDomainMaskRequest",
    "CreateJwtRequest", "CreateRequestFilterRequest", "CreateRequestFilterData", "CreateRequestFilterResponse",
    "UpdateRequestFilterRequest", "CreateOrUpdateIpCustomHeaderRequest", "IpCustomHeaderData",
    "CreateOrUpdateIpCustomHeaderResponse", "DeleteBoolResponse", "MethodRateLimiter", "GetMethodRateLimitsData",
    "GetMethodRateLimitsResponse", "CreateMethodRateLimitRequest", "CreateMethodRateLimitResponse",
    "UpdateMethodRateLimitRequest", "UpdateMethodRateLimitResponse", "RateLimitSettings", "UpdateRateLimitsRequest",
    "RateLimitEntry", "GetRateLimitsData", "GetRateLimitsResponse",
]


def test_classes_in_module_order():
    classes = [n for n in vars(core) if isinstance(getattr(core, n), type) and n in CLASSES]
    assert classes == CLASSES
    for name in CLASSES:
        with pytest.raises(TypeError):
            getattr(core, name)()
    assert core.SecurityOptionsUpdate.__doc__ == \
        "Per-feature toggles for `update_security_options`. Each field accepts\n`enabled` or `disabled`."
    assert list(k for k in vars(core.SecurityOptionsUpdate) if not k.startswith("__")) == [
        "tokens", "referrers", "jwts", "ips", "domain_masks", "hsts", "cors", "request_filters", "ip_custom_header"]
    assert core.RateLimitEntry.id.__doc__.startswith("Row identifier. Present on `user_override` rows \u2014 pass")


async def test_attribute_assignment(admin, server):
    out = await decode(admin, server, lambda a: a.get_security_options("e1"),
                       {"data": [{"option": "o", "status": "s", "value": "v"}]})
    option = out.data[0]
    option.value = None
    assert option.value is None
    with pytest.raises(TypeError, match=r"^argument 'status': "):
        option.status = None
    with pytest.raises(TypeError, match=r"^argument 'data': Can't extract `str` to `Vec`$"):
        out.data = "o"
    out.data = (option, option)
    assert [o.option for o in out.data] == ["o", "o"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del option.option

    flag = await decode(admin, server, lambda a: a.delete_ip("e1", "i"), {"data": True})
    flag.data = None
    assert flag.data is None
    with pytest.raises(TypeError):
        flag.data = 1

    rows = await decode(admin, server, lambda a: a.get_rate_limits("e1"),
                        {"data": {"rate_limits": [["rps", 1, "user_override", "o"]]}})
    row = rows.data.rate_limits[0]
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        row.rate_limit = 2147483648
    with pytest.raises(TypeError, match=r"^argument 'rate_limit': "):
        row.rate_limit = "5"
    row.rate_limit = True
    row.id = None
    assert (row.rate_limit, row.id) == (1, None)
    with pytest.raises(TypeError):
        row.bucket = None
    data = rows.data
    data.rate_limits = []
    assert len(rows.data.rate_limits) == 1 and rows.data is not rows.data

    limiters = await decode(admin, server, lambda a: a.get_method_rate_limits("e1"),
                            {"data": {"rate_limiters": [LIMITER]}})
    limiter = limiters.data.rate_limiters[0]
    with pytest.raises(TypeError, match=r"^argument 'methods': Can't extract `str` to `Vec`$"):
        limiter.methods = "eth_blockNumber"
    assert limiter.methods == ["eth_call"]
    limiter.methods = ("a", "b")
    assert limiter.methods == ["a", "b"]
