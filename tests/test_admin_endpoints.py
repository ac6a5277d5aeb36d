"""Admin API endpoint operations against a loopback stand-in of the service:
the request each method sends, the three endings, the service's errors, the
records' decoding rules and the encoding of path parameters."""
import json

import pytest

import velmora_sdk._core as core
from fixtures import Reply
from fixtures.rest import (check_operation, check_raises_at_call, check_refused_before_request, decode,
                           decode_error, reply_json)

BASE = "/v0/"
ENDPOINT = {"id": "e1", "chain": "ethereum", "network": "mainnet", "http_url": "https://h"}
LIST_ARRAY = ["e1", "sub", None, "active", "ethereum", "mainnet", False, True, "https://h", None]
LIST_ENTRY = {
    "id": "e1", "name": "sub", "status": "active", "chain": "ethereum", "network": "mainnet",
    "is_dedicated": False, "is_flat_rate": True, "http_url": "https://h",
}


@pytest.fixture
def admin(server):
    config = core.SdkFullConfig(api_key="test-key", admin=core.AdminConfig(base_url=server.url(BASE)))
    return core.VelmoraSdk(config).admin


# ---------------------------------------------------------------------------
# What each operation sends

NO_BODY = b""

# (call, method, raw target under the base path, body, reply, result class or None)
OPERATIONS = [
    (lambda a: a.get_endpoints(), "GET", "endpoints", NO_BODY, {}, "GetEndpointsResponse"),
    (lambda a: a.get_endpoints(limit=10), "GET", "endpoints?limit=10", NO_BODY, {}, "GetEndpointsResponse"),
    (lambda a: a.get_endpoints(offset=20, limit=10), "GET", "endpoints?limit=10&offset=20", NO_BODY, {},
     "GetEndpointsResponse"),
    (lambda a: a.get_endpoints(10, 20), "GET", "endpoints?limit=10&offset=20", NO_BODY, {}, "GetEndpointsResponse"),
    (lambda a: a.get_endpoints(networks=["a", "b"], dedicated=False), "GET",
     "endpoints?networks%5B%5D=a&networks%5B%5D=b&dedicated=false", NO_BODY, {}, "GetEndpointsResponse"),
    (lambda a: a.get_endpoints(search="", networks=[], limit=None), "GET", "endpoints?search=", NO_BODY, {},
     "GetEndpointsResponse"),
    (lambda a: a.get_endpoints(search="a b&c"), "GET", "endpoints?search=a+b%26c", NO_BODY, {},
     "GetEndpointsResponse"),
    (lambda a: a.get_endpoints(tag_labels=["t"], tag_ids=(1, -2), is_flat_rate=True, dedicated=True,
                               labels=["l"], statuses=["s"], networks=("n",), sort_direction="desc",
                               sort_by="label", search="x", offset=-1, limit=5),
     "GET",
     "endpoints?limit=5&offset=-1&search=x&sort_by=label&sort_direction=desc&networks%5B%5D=n"
     "&statuses%5B%5D=s&labels%5B%5D=l&dedicated=true&is_flat_rate=true&tag_ids%5B%5D=1"
     "&tag_ids%5B%5D=-2&tag_labels%5B%5D=t",
     NO_BODY, {}, "GetEndpointsResponse"),
    (lambda a: a.create_endpoint(), "POST", "endpoints", b"{}", {"data": ENDPOINT}, "CreateEndpointResponse"),
    (lambda a: a.create_endpoint(chain="ethereum"), "POST", "endpoints", b'{"chain":"ethereum"}',
     {"data": ENDPOINT}, "CreateEndpointResponse"),
    (lambda a: a.create_endpoint(network="m", chain="e/\u00e9\""), "POST", "endpoints",
     '{"chain":"e/\u00e9\\"","network":"m"}'.encode(), {"data": ENDPOINT}, "CreateEndpointResponse"),
    (lambda a: a.show_endpoint("abc"), "GET", "endpoints/abc", NO_BODY, {}, "ShowEndpointResponse"),
    (lambda a: a.update_endpoint("abc"), "PATCH", "endpoints/abc", b"{}", False, None),
    (lambda a: a.update_endpoint("abc", label="prod"), "PATCH", "endpoints/abc", b'{"label":"prod"}', {}, None),
    (lambda a: a.archive_endpoint("abc"), "DELETE", "endpoints/abc", NO_BODY, "", None),
    (lambda a: a.update_endpoint_status("abc", "frozen"), "PATCH", "endpoints/abc/status",
     b'{"status":"frozen"}', {}, "UpdateEndpointStatusResponse"),
    (lambda a: a.create_tag("abc"), "POST", "endpoints/abc/tags", b"{}", "not json", None),
    (lambda a: a.create_tag("abc", "prod"), "POST", "endpoints/abc/tags", b'{"label":"prod"}', {}, None),
    (lambda a: a.delete_tag("abc", "7"), "DELETE", "endpoints/abc/tags/7", NO_BODY, {}, None),
    (lambda a: a.get_endpoint_logs("abc", "2024-01-01T00:00:00+00:00", "b"), "GET",
     "endpoints/abc/logs?from=2024-01-01T00%3A00%3A00%2B00%3A00&to=b", NO_BODY, {}, "GetEndpointLogsResponse"),
    (lambda a: a.get_endpoint_logs("abc", "", "", False, 50, "cur"), "GET",
     "endpoints/abc/logs?from=&to=&include_details=false&limit=50&next_at=cur", NO_BODY, {},
     "GetEndpointLogsResponse"),
    (lambda a: a.get_endpoint_logs("abc", "a", "b", include_details=True, limit=-1), "GET",
     "endpoints/abc/logs?from=a&to=b&include_details=true&limit=-1", NO_BODY, {}, "GetEndpointLogsResponse"),
    (lambda a: a.get_log_details("abc", "r-1 2"), "GET", "endpoints/abc/log_details?request_id=r-1+2", NO_BODY,
     {}, "GetLogDetailsResponse"),
    (lambda a: a.get_log_details("abc", ""), "GET", "endpoints/abc/log_details?request_id=", NO_BODY, {},
     "GetLogDetailsResponse"),
    (lambda a: a.enable_multichain("abc"), "POST", "endpoints/abc/enable_multichain", NO_BODY, {}, None),
    (lambda a: a.disable_multichain("abc"), "POST", "endpoints/abc/disable_multichain", NO_BODY, {}, None),
    (lambda a: a.get_endpoint_urls("abc"), "GET", "endpoints/abc/urls", NO_BODY, {}, "GetEndpointUrlsResponse"),
    (lambda a: a.get_endpoint_metrics("abc", "hour", "method_calls_over_time"), "GET",
     "endpoints/abc/metrics?period=hour&metric=method_calls_over_time", NO_BODY, {},
     "GetEndpointMetricsResponse"),
    (lambda a: a.get_account_metrics("day", "credits_over_time"), "GET",
     "metrics?period=day&metric=credits_over_time", NO_BODY, {}, "GetAccountMetricsResponse"),
    (lambda a: a.get_account_metrics("day", "a b&c", percentile=""), "GET",
     "metrics?period=day&metric=a+b%26c&percentile=", NO_BODY, {}, "GetAccountMetricsResponse"),
    (lambda a: a.bulk_update_endpoint_status(["a", "a", ""], "frozen"), "POST", "endpoints/bulk/status",
     b'{"ids":["a","a",""],"status":"frozen"}', {}, "BulkUpdateEndpointStatusResponse"),
    (lambda a: a.bulk_add_tag(("e1", "e2"), "prod"), "POST", "endpoints/bulk/tags",
     b'{"ids":["e1","e2"],"label":"prod"}', {}, "BulkAddTagResponse"),
    (lambda a: a.bulk_remove_tag(["e1"], -5), "DELETE", "endpoints/bulk/tags", b'{"ids":["e1"],"tag_id":-5}', {},
     "BulkRemoveTagResponse"),
    (lambda a: a.list_tags(), "GET", "endpoints/tags", NO_BODY, {}, "ListTagsResponse"),
    (lambda a: a.rename_tag(-7, "new"), "PATCH", "endpoints/tags/-7", b'{"label":"new"}', {}, "RenameTagResponse"),
    (lambda a: a.rename_tag(3, ""), "PATCH", "endpoints/tags/3", b'{"label":""}', {}, "RenameTagResponse"),
    (lambda a: a.delete_account_tag(3), "DELETE", "endpoints/tags/3", NO_BODY, {}, "DeleteAccountTagResponse"),
    # Path parameters are one percent-encoded segment each.
    (lambda a: a.show_endpoint("abc/def"), "GET", "endpoints/abc%2Fdef", NO_BODY, {}, "ShowEndpointResponse"),
    (lambda a: a.show_endpoint("x?y=1#f"), "GET", "endpoints/x%3Fy%3D1%23f", NO_BODY, {}, "ShowEndpointResponse"),
    (lambda a: a.show_endpoint("a b%2e\u00e9"), "GET", "endpoints/a%20b%252e%C3%A9", NO_BODY, {},
     "ShowEndpointResponse"),
    (lambda a: a.show_endpoint("..."), "GET", "endpoints/...", NO_BODY, {}, "ShowEndpointResponse"),
    (lambda a: a.delete_tag("a\\b", "t/1"), "DELETE", "endpoints/a%5Cb/tags/t%2F1", NO_BODY, {}, None),
    (lambda a: a.get_endpoint_urls("~a-b_c.d"), "GET", "endpoints/~a-b_c.d/urls", NO_BODY, {},
     "GetEndpointUrlsResponse"),
]


@pytest.mark.parametrize("call, method, target, body, reply, result", OPERATIONS)
async def test_operation_sends_its_request(admin, server, call, method, target, body, reply, result):
    await check_operation(admin, server, call, reply=reply, method=method, target=BASE + target, body=body,
                          result=result, api_key="test-key")


@pytest.mark.parametrize("call", [
    lambda a: a.show_endpoint(""),
    lambda a: a.show_endpoint("."),
    lambda a: a.show_endpoint(".."),
    lambda a: a.update_endpoint("..", label="x"),
    lambda a: a.archive_endpoint("."),
    lambda a: a.delete_tag("abc", ".."),
    lambda a: a.delete_tag("", "1"),
    lambda a: a.get_endpoint_logs("", "a", "b"),
    lambda a: a.get_log_details("..", "r"),
    lambda a: a.enable_multichain(""),
    lambda a: a.get_endpoint_urls("."),
    lambda a: a.get_endpoint_metrics("..", "day", "m"),
])
async def test_unusable_path_parameter_is_refused_before_any_request(admin, server, call):
    await check_refused_before_request(admin, server, call, {})


@pytest.mark.parametrize("call, name", [
    (lambda a: a.bulk_update_endpoint_status([], "active"), "bulk_update_endpoint_status"),
    (lambda a: a.bulk_add_tag((), "prod"), "bulk_add_tag"),
    (lambda a: a.bulk_remove_tag([], 1), "bulk_remove_tag"),
])
async def test_bulk_operations_refuse_an_empty_id_list(admin, server, call, name):
    error = await check_refused_before_request(admin, server, call, {})
    assert str(error) == f"Configuration error: {name} requires at least one id"


@pytest.mark.parametrize("call, error", [
    (lambda a: a.get_endpoints(networks="ab"), TypeError),
    (lambda a: a.get_endpoints(limit=2147483648), OverflowError),
    (lambda a: a.get_endpoints(dedicated=1), TypeError),
    (lambda a: a.show_endpoint(123), TypeError),
    (lambda a: a.delete_tag("abc", 7), TypeError),
    (lambda a: a.rename_tag(2147483648, "x"), OverflowError),
    (lambda a: a.bulk_remove_tag("e1", 1), TypeError),
    (lambda a: a.get_endpoint_logs("abc", "a", "b", include_details=1), TypeError),
])
async def test_bad_arguments_raise_at_the_call(admin, server, call, error):
    check_raises_at_call(admin, server, call, error)


# ---------------------------------------------------------------------------
# The endings and the service's errors

HTML = "<html><body>Not here</body></html>"


@pytest.mark.parametrize("call, reply, error, text", [
    (lambda a: a.show_endpoint("abc"), Reply(404, HTML, {"Content-Type": "text/html"}), core.ApiError,
     f"API error (status 404 Not Found): {HTML}"),
    (lambda a: a.archive_endpoint("abc"), Reply(404, HTML, {"Content-Type": "text/html"}), core.ApiError,
     f"API error (status 404 Not Found): {HTML}"),
    (lambda a: a.list_tags(), Reply(500, '{"error":"boom"}'), core.ApiError,
     'API error (status 500 Internal Server Error): {"error":"boom"}'),
    (lambda a: a.update_endpoint("abc"), Reply(409, ""), core.ApiError, "API error (status 409 Conflict): "),
    (lambda a: a.get_endpoints(), Reply(200, HTML, {"Content-Type": "text/html"}), core.DecodeError,
     "expected value at line 1 column 1"),
    (lambda a: a.get_endpoints(), Reply(204, b""), core.DecodeError,
     "EOF while parsing a value at line 1 column 0"),
    (lambda a: a.delete_account_tag(1), Reply(200, b""), core.DecodeError,
     "EOF while parsing a value at line 1 column 0"),
    (lambda a: a.get_endpoints(), Reply(200, '{"data":['), core.DecodeError,
     "EOF while parsing a list at line 1 column 9"),
    (lambda a: a.get_endpoint_urls("abc"), Reply(200, '{"data":null}x'), core.DecodeError,
     "trailing characters at line 1 column 14"),
    (lambda a: a.get_endpoints(), Reply(200, '{"data":[],"data":[]}'), core.DecodeError,
     "duplicate field `data`"),
])
async def test_service_errors(admin, server, call, reply, error, text):
    server.set_default(reply)
    with pytest.raises(error) as info:
        await call(admin)
    exc = info.value
    assert text in str(exc)
    body = reply.encoded_body().decode()
    assert exc.body == body
    if error is core.ApiError:
        assert exc.status == reply.status
        assert str(exc) == text
    else:
        assert str(exc).startswith("Failed to decode response: ")
        assert str(exc).endswith("\nBody: " + body)


@pytest.mark.parametrize("call", [
    lambda a: a.archive_endpoint("abc"),
    lambda a: a.update_endpoint("abc", "x"),
    lambda a: a.create_tag("abc"),
    lambda a: a.delete_tag("abc", "1"),
    lambda a: a.enable_multichain("abc"),
])
@pytest.mark.parametrize("reply", [Reply(204, b""), Reply(200, HTML), Reply(202, "false")])
async def test_unit_operations_ignore_any_2xx_body(admin, server, call, reply):
    server.set_default(reply)
    assert await call(admin) is None


async def test_invalid_utf8_in_a_string_becomes_replacement_characters(admin, server):
    reply_json(server, b'{"error":"a\xffb"}')
    out = await admin.show_endpoint("abc")
    assert out.data is None and out.error == "a\ufffdb"


# ---------------------------------------------------------------------------
# Records: presence rules, array form, duplicates, nesting


async def test_endpoint_list_entry_defaults(admin, server):
    out = await decode(admin, server, lambda a: a.get_endpoints(),
                       {"data": [LIST_ENTRY], "pagination": None, "extra": {"x": [1, {"y": None}]}})
    (e,) = out.data
    assert (e.id, e.name, e.status, e.is_dedicated, e.is_flat_rate) == ("e1", "sub", "active", False, True)
    assert (e.label, e.wss_url, e.tags, e.is_multichain) == (None, None, [], False)
    assert out.pagination is None and out.error is None


async def test_empty_listing_reply(admin, server):
    for body in ({}, {"data": []}):
        out = await decode(admin, server, lambda a: a.get_endpoints(), body)
        assert (out.data, out.pagination, out.error) == ([], None, None)


def without(d, *keys):
    return {k: v for k, v in d.items() if k not in keys}


@pytest.mark.parametrize("body, message", [
    ({"data": None}, "invalid type: null, expected a sequence"),
    ({"data": [without(LIST_ENTRY, "is_dedicated")]}, "missing field `is_dedicated`"),
    ({"data": [without(LIST_ENTRY, "name", "is_flat_rate")]}, "missing field `name`"),
    ({"data": [dict(LIST_ENTRY, tags=None)]}, "invalid type: null, expected a sequence"),
    ({"data": [dict(LIST_ENTRY, is_multichain=None)]}, "invalid type: null, expected a boolean"),
    ({"data": [dict(LIST_ENTRY, tags=[{"tag_id": "1", "label": "x"}])]}, "invalid type: string \"1\", expected i32"),
    ({"data": [dict(LIST_ENTRY, tags=[{"tag_id": 2147483648, "label": "x"}])]},
     "invalid value: integer `2147483648`, expected i32"),
    ({"data": [dict(LIST_ENTRY, tags=[{"tag_id": 1}])]}, "missing field `label`"),
    ('{"data":[{"id":"a","id":"b"}]}', "duplicate field `id`"),
    ({"data": [], "pagination": {"offset": 0}}, "missing field `total`"),
    ({"data": [], "pagination": {"total": 1, "limit": 3000000000, "offset": 0}},
     "invalid value: integer `3000000000`, expected i32"),
    ({"data": [], "pagination": [25, 10]}, "invalid length 2, expected struct Pagination with 3 elements"),
    ({"data": [], "pagination": [25, 10, 0, 1]}, "trailing characters"),
    ({"data": [], "pagination": 5}, "invalid type: integer `5`, expected struct Pagination"),
    ({"data": [LIST_ARRAY[:9]]},
     "invalid length 9, expected struct Endpoint with 12 elements"),
    ([], "invalid length 1, expected struct GetEndpointsResponse with 3 elements"),
])
async def test_endpoint_listing_decode_failures(admin, server, body, message):
    assert message in await decode_error(admin, server, lambda a: a.get_endpoints(), body)


async def test_listing_array_forms_and_wide_numbers(admin, server):
    # Ten elements reach wss_url; tags and is_multichain take their defaults.
    out = await decode(admin, server, lambda a: a.get_endpoints(),
                       '{"data":[%s],"pagination":[10000000000,10,0],"u":1,"u":[{}]}' % json.dumps(LIST_ARRAY))
    e = out.data[0]
    assert (e.id, e.label, e.status, e.http_url, e.tags, e.is_multichain) == ("e1", None, "active", "https://h", [], False)
    p = out.pagination
    assert (p.total, p.limit, p.offset) == (10000000000, 10, 0)


async def test_single_endpoint_with_security_and_rate_limits(admin, server):
    security = {
        "options": {"tokens": True, "domain_masks": True, "requestFilters": False, "hsts": True,
                    "ipCustomHeader": {}},
        "tokens": [],
        "jwts": [["j1", "pk", "kid", "name"]],
        "referrers": [{"id": "r1", "referrer": None}],
        "request_filters": [{"id": "f1"}, ["f2"]],
        "domainMasks": [{"id": "ignored"}],
    }
    body = {"data": dict(ENDPOINT, name="x", is_dedicated=True, security=security,
                         rate_limits={"rps": -1, "rpd": None}, tags=[{"tag_id": -3, "label": "t"}])}
    d = (await decode(admin, server, lambda a: a.show_endpoint("e1"), body)).data
    assert (d.status, d.label, d.wss_url, d.is_multichain) == (None, None, None, False)
    assert [(t.tag_id, t.label) for t in d.tags] == [(-3, "t")]
    s = d.security
    o = s.options
    assert (o.tokens, o.jwts, o.domain_masks, o.request_filters) == (True, None, None, False)
    assert o.ip_custom_header.value is None
    assert s.tokens == [] and s.ips is None and s.domain_masks is None
    assert [(j.id, j.public_key, j.kid, j.name) for j in s.jwts] == [("j1", "pk", "kid", "name")]
    assert s.referrers[0].referrer is None
    assert [f.method for f in s.request_filters] == [[], []]
    rl = d.rate_limits
    assert (rl.rps, rl.rpm, rl.rpd, rl.rate_limit_by_ip, rl.account) == (-1, None, None, None, None)


@pytest.mark.parametrize("security, message", [
    ({"options": {"tokens": "enabled"}}, "invalid type: string \"enabled\", expected a boolean"),
    ({"tokens": [{"id": "t"}]}, "missing field `token`"),
    ({"jwts": [{"id": "j", "public_key": "p"}]}, "missing field `kid`"),
    ({"referrers": [{"referrer": "r"}]}, "missing field `id`"),
    ({"request_filters": [{"id": "f", "method": None}]}, "invalid type: null, expected a sequence"),
    ({"ips": [["i", "1.2.3.4", "x"]]}, "trailing characters"),
    ({"referrers": [["r"]]}, "invalid length 1, expected struct EndpointReferrer with 2 elements"),
    ('{"tokens":[],"tokens":[]}', "duplicate field `tokens`"),
    ('{"options":{"domainMasks":true,"domainMasks":true}}', "duplicate field `domainMasks`"),
])
async def test_security_decode_failures(admin, server, security, message):
    # The reply carries token secrets: quoted values are left out of the
    # message and the text is withheld.
    message = message.replace('string "enabled"', "string")
    if isinstance(security, str):
        body = '{"data":{"id":"e","chain":"c","network":"n","http_url":"h","security":%s}}' % security
    else:
        body = {"data": dict(ENDPOINT, security=security)}
    assert message in await decode_error(admin, server, lambda a: a.show_endpoint("e1"), body)


@pytest.mark.parametrize("rate_limits", [{"rps": 2147483648}, {"rps": 10.5}, {"rps": "1"}])
async def test_rate_limit_values_outside_i32_fail(admin, server, rate_limits):
    await decode_error(admin, server, lambda a: a.show_endpoint("e1"),
                       {"data": dict(ENDPOINT, rate_limits=rate_limits)})


async def test_show_and_create_differ_on_a_missing_payload(admin, server):
    out = await decode(admin, server, lambda a: a.show_endpoint("e1"), {"data": None, "error": "gone"})
    assert (out.data, out.error) == (None, "gone")
    assert "missing field `data`" in await decode_error(admin, server, lambda a: a.create_endpoint(),
                                                        {"error": "gone"})
    assert "invalid type: null, expected struct SingleEndpoint" in await decode_error(
        admin, server, lambda a: a.create_endpoint(), {"data": None})
    assert "missing field `http_url`" in await decode_error(
        admin, server, lambda a: a.show_endpoint("e1"), {"data": without(ENDPOINT, "http_url")})


async def test_single_endpoint_array_form(admin, server):
    nine = ["e", None, None, "c", "n", "h", None, None, None]
    out = await decode(admin, server, lambda a: a.show_endpoint("e"), {"data": nine})
    assert out.data.tags == [] and out.data.is_multichain is False
    assert "invalid length 8, expected struct SingleEndpoint with 11 elements" in await decode_error(
        admin, server, lambda a: a.show_endpoint("e"), {"data": nine[:8]})


async def test_update_endpoint_status_reply(admin, server):
    out = await decode(admin, server, lambda a: a.update_endpoint_status("e", "active"), {"data": "ok"})
    assert (out.data, out.error) == ("ok", None)


async def test_records_read_by_copy(admin, server):
    body = {"data": dict(ENDPOINT, tags=[{"tag_id": 1, "label": "t"}], security={"options": {}})}
    out = await decode(admin, server, lambda a: a.show_endpoint("e1"), body)
    out.data.label = "changed"
    out.data.tags.append(out.data.tags[0])
    out.data.security.options.tokens = True
    assert out.data.label is None and len(out.data.tags) == 1 and out.data.security.options.tokens is None
    with pytest.raises(OverflowError):
        out.data.tags[0].tag_id = 2147483648


# Tags

@pytest.mark.parametrize("body, tags", [
    ({"data": {"tags": []}}, []),
    ({"data": {}}, []),
    ({"data": {"tags": [{"id": 2, "label": "b", "usage_count": 0}, [1, "a", 5]]}}, [(2, "b", 0), (1, "a", 5)]),
])
async def test_list_tags(admin, server, body, tags):
    out = await decode(admin, server, lambda a: a.list_tags(), body)
    assert [(t.id, t.label, t.usage_count) for t in out.data.tags] == tags


@pytest.mark.parametrize("body, message", [
    ({"data": {"tags": None}}, "invalid type: null, expected a sequence"),
    ({"data": {"tags": [{"id": 1, "label": "a"}]}}, "missing field `usage_count`"),
    ({"data": {"tags": [{"id": 3000000000, "label": "a", "usage_count": 0}]}},
     "invalid value: integer `3000000000`, expected i32"),
    ({"data": {"tags": [[1, "a"]]}}, "invalid length 2, expected struct AccountTag with 3 elements"),
])
async def test_list_tags_decode_failures(admin, server, body, message):
    assert message in await decode_error(admin, server, lambda a: a.list_tags(), body)


async def test_tag_envelopes_are_returned_whole(admin, server):
    out = await decode(admin, server, lambda a: a.list_tags(), {"data": None})
    assert (out.data, out.error) == (None, None)
    out = await decode(admin, server, lambda a: a.rename_tag(1, "x"), {"error": "nope"})
    assert (out.data, out.error) == (None, "nope")
    out = await decode(admin, server, lambda a: a.delete_account_tag(1), {"data": {"success": False}})
    assert out.data.success is False
    assert "missing field `success`" in await decode_error(admin, server, lambda a: a.delete_account_tag(1),
                                                           {"data": {}})
    assert "invalid length 0, expected struct DeleteAccountTagData with 1 element" in await decode_error(
        admin, server, lambda a: a.delete_account_tag(1), {"data": []})


# Bulk

BULK_DATA = {"total": 2, "updated_count": 0, "failed_count": 2,
             "results": [{"id": "a", "success": False}, ["b", False]]}


async def test_bulk_replies(admin, server):
    out = await decode(admin, server, lambda a: a.bulk_update_endpoint_status(["a", "b"], "paused"),
                       {"data": BULK_DATA, "tag": "skipped"})
    d = out.data
    assert (d.total, d.updated_count, d.failed_count) == (2, 0, 2)
    assert [(r.id, r.success) for r in d.results] == [("a", False), ("b", False)]
    assert d.results is not d.results
    out = await decode(admin, server, lambda a: a.bulk_remove_tag(["a"], 1),
                       {"data": without(BULK_DATA, "results"), "error": "partial"})
    assert out.data.results == [] and out.error == "partial"
    out = await decode(admin, server, lambda a: a.bulk_add_tag(["a"], "t"),
                       {"data": dict(BULK_DATA, tag={"tag_id": 4, "label": "t"})})
    assert (out.data.tag.tag_id, out.data.tag.label) == (4, "t")
    out = await decode(admin, server, lambda a: a.bulk_remove_tag(["a"], 1), {"data": [2, 0, 2]})
    assert (out.data.total, out.data.failed_count, out.data.results) == (2, 2, [])
    out = await decode(admin, server, lambda a: a.bulk_add_tag(["a"], "t"), [None, None])
    assert (out.data, out.error) == (None, None)
    out = await decode(admin, server, lambda a: a.bulk_add_tag(["a"], "t"), {"data": None, "error": "e"})
    assert (out.data, out.error) == (None, "e")


@pytest.mark.parametrize("call, body, message", [
    (lambda a: a.bulk_add_tag(["a"], "t"), {"data": BULK_DATA}, "missing field `tag`"),
    (lambda a: a.bulk_add_tag(["a"], "t"), [None], "invalid length 1, expected struct BulkAddTagResponse with 2 elements"),
    (lambda a: a.bulk_remove_tag(["a"], 1), {"data": dict(BULK_DATA, results=None)},
     "invalid type: null, expected a sequence"),
    (lambda a: a.bulk_remove_tag(["a"], 1), {"data": dict(BULK_DATA, results=[{"id": "a"}])},
     "missing field `success`"),
    (lambda a: a.bulk_update_endpoint_status(["a"], "s"), {"data": {"updated_count": 1}}, "missing field `total`"),
    (lambda a: a.bulk_update_endpoint_status(["a"], "s"), {"data": [1, 1]},
     "invalid length 2, expected struct BulkUpdateEndpointStatusData with 4 elements"),
])
async def test_bulk_decode_failures(admin, server, call, body, message):
    assert message in await decode_error(admin, server, call, body)


# Logs

async def test_log_page(admin, server):
    entry = {"timestamp": "t", "method": "eth_call", "status": 200, "error_code": -32000,
             "request_id": "r", "details": {"request": '{"a": 1}', "response": "[]"}}
    out = await decode(admin, server, lambda a: a.get_endpoint_logs("e", "a", "b"),
                       {"data": [entry, {"timestamp": "u", "error_code": 5000000000, "details": None}],
                        "next_at": "cur", "error": "skipped"})
    first, second = out.data
    assert (first.status, first.error_code, first.network, first.url) == (200, -32000, None, None)
    assert (first.details.request, first.details.response) == ('{"a": 1}', "[]")
    assert (second.error_code, second.details, second.method) == (5000000000, None, None)
    assert out.next_at == "cur"
    out = await decode(admin, server, lambda a: a.get_endpoint_logs("e", "a", "b"), {"error": "x"})
    assert (out.data, out.next_at) == ([], None)
    out = await decode(admin, server, lambda a: a.get_log_details("e", "r"), {})
    assert out.data is None
    out = await decode(admin, server, lambda a: a.get_log_details("e", "r"), {"data": {}})
    assert (out.data.request, out.data.response) == (None, None)


@pytest.mark.parametrize("body, message", [
    ({"data": None}, "invalid type: null, expected a sequence"),
    ({"data": [{"method": "m"}]}, "missing field `timestamp`"),
    ({"data": [{"timestamp": "t", "status": 5000000000}]}, "invalid value: integer `5000000000`, expected i32"),
    ({"data": [{"timestamp": "t", "details": {"request": {"a": 1}}}]}, "invalid type: map, expected a string"),
    ([[]], "invalid length 1, expected struct GetEndpointLogsResponse with 2 elements"),
])
async def test_log_decode_failures(admin, server, body, message):
    assert message in await decode_error(admin, server, lambda a: a.get_endpoint_logs("e", "a", "b"), body)


# URLs

async def test_endpoint_urls(admin, server):
    out = await decode(admin, server, lambda a: a.get_endpoint_urls("e"), {"data": {"http_url": "H1", "wss_url": None}})
    assert (out.data.http_url, out.data.wss_url, out.data.multichain_urls, out.error) == ("H1", None, None, None)
    out = await decode(admin, server, lambda a: a.get_endpoint_urls("e"),
                       '{"data":{"http_url":"H","multichain_urls":{"net-a":{"http_url":"A","wss_url":"wA"},'
                       '"net-b":["B","wB"],"net-a":{"http_url":"A2"}}}}')
    urls = out.data.multichain_urls
    assert sorted(urls) == ["net-a", "net-b"]
    assert (urls["net-a"].http_url, urls["net-a"].wss_url) == ("A2", None)
    assert (urls["net-b"].http_url, urls["net-b"].wss_url) == ("B", "wB")
    urls["net-a"].http_url = "changed"
    assert out.data.multichain_urls["net-a"].http_url == "A2"
    out = await decode(admin, server, lambda a: a.get_endpoint_urls("e"), {"error": "not found"})
    assert (out.data, out.error) == (None, "not found")


@pytest.mark.parametrize("data, message", [
    ({"http_url": "H", "multichain_urls": {"n": {"wss_url": "w"}}}, "missing field `http_url`"),
    ({"http_url": "H", "multichain_urls": []}, "invalid type: sequence, expected a map"),
    ({"wss_url": "w"}, "missing field `http_url`"),
    ({"http_url": None}, "invalid type: null, expected a string"),
])
async def test_endpoint_urls_decode_failures(admin, server, data, message):
    assert message in await decode_error(admin, server, lambda a: a.get_endpoint_urls("e"), {"data": data})


# Metrics

@pytest.mark.parametrize("tag, expected", [
    ("total", ["total"]),
    (None, []),
    (["network", "arbitrum-mainnet"], ["network", "arbitrum-mainnet"]),
    ([], []),
])
async def test_metric_tag_forms(admin, server, tag, expected):
    out = await decode(admin, server, lambda a: a.get_account_metrics("day", "m"),
                       {"data": [{"data": [[1, 5], [2], [3, 4, 5]], "tag": tag}]})
    (series,) = out.data
    assert series.tag == expected and series.data == [[1, 5], [2], [3, 4, 5]]
    series.tag.append("x")
    assert out.data[0].tag == expected


@pytest.mark.parametrize("body, message", [
    ({"data": [{"data": [], "tag": [1]}]}, "expected string in tag array, got 1"),
    ({"data": [{"data": [], "tag": ["a", [1, 2]]}]}, "expected string in tag array, got [1,2]"),
    ({"data": [{"data": [], "tag": {"a": 1}}]}, 'expected string or array of strings for tag, got {"a":1}'),
    ({"data": [{"data": [], "tag": True}]}, "expected string or array of strings for tag, got true"),
    ({"data": [{"data": []}]}, "missing field `tag`"),
    ({"data": [{"data": [[1, 2.5]], "tag": "x"}]}, "invalid type: floating point `2.5`, expected i64"),
    ({"data": None}, "invalid type: null, expected a sequence"),
])
async def test_metric_decode_failures(admin, server, body, message):
    assert message in await decode_error(admin, server, lambda a: a.get_endpoint_metrics("e", "day", "m"), body)


async def test_metric_tag_error_is_placed_where_the_series_ends(admin, server):
    body = '{"data":[{"data":[],"tag":[1]}]}'
    assert await decode_error(admin, server, lambda a: a.get_endpoint_metrics("e", "day", "m"), body) == \
        "expected string in tag array, got 1 at line 1 column 30"


# ---------------------------------------------------------------------------
# Classes


@pytest.mark.parametrize("name", [
    "GetEndpointsRequest", "Endpoint", "SingleEndpoint", "Pagination", "EndpointSecurity",
    "BulkAddTagRequest", "GetEndpointLogsRequest", "EndpointMetric", "GetEndpointUrlsResponse",
])
def test_record_classes_have_no_constructor(name):
    with pytest.raises(TypeError):
        getattr(core, name)()


def test_admin_client_method_order():
    names = [n for n in vars(core.AdminApiClient) if not n.startswith("__")]
    assert names[:8] == ["get_endpoints", "create_endpoint", "show_endpoint", "update_endpoint",
                         "archive_endpoint", "update_endpoint_status", "create_tag", "delete_tag"]
    assert len(names) == 69
    assert names[40:43] == ["get_endpoint_urls", "get_endpoint_metrics", "get_account_metrics"]
    assert names[61:67] == ["bulk_update_endpoint_status", "bulk_add_tag", "bulk_remove_tag", "list_tags",
                            "rename_tag", "delete_account_tag"]
    assert core.AdminApiClient.get_endpoint_logs.__text_signature__ == \
        "($self, id, from_time, to_time, include_details=None, limit=None, next_at=None)"


@pytest.mark.parametrize("call", [lambda a: a.show_endpoint("e1"), lambda a: a.create_endpoint()])
async def test_endpoint_token_secrets_stay_out_of_decode_errors(admin, server, call):
    security = {"tokens": [{"id": "t1", "token": "SECRET-TOKEN-1"}, {"id": "t2", "token": 5}]}
    reply_json(server, {"data": dict(ENDPOINT, security=security)})
    with pytest.raises(core.DecodeError) as info:
        await call(admin)
    exc = info.value
    assert "invalid type: integer, expected a string" in str(exc)
    assert "SECRET-TOKEN-1" not in str(exc) + exc.body + repr(exc)
    assert exc.body == "(withheld: the reply may carry credentials)"
