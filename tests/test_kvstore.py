"""Key-value store client against a loopback stand-in of the service: the
request each method sends (paged reads always open the query), the
status-first unit ending, the service's errors, the records' decoding rules
and the record classes' copy and conversion rules."""
import math
from collections import ChainMap
from types import MappingProxyType

import pytest

import velmora_sdk._core as core
from fixtures import Reply
from fixtures.rest import (check_operation, check_raises_at_call, check_refused_before_request, decode_failure,
                           failure_message, reply_json, reply_text)

BASE = "/kv/rest/v1/"


def make_sdk(server, **http):
    config = core.SdkFullConfig(
        api_key="kv-key",
        kvstore=core.KvStoreConfig(base_url=server.url(BASE)),
        http=core.HttpConfig(**http) if http else None,
    )
    return core.VelmoraSdk(config)


@pytest.fixture
def kv(server):
    return make_sdk(server).kvstore


# ---------------------------------------------------------------------------
# What each operation sends

NO_BODY = b""
SETS = {"data": [], "cursor": ""}
LISTS = {"data": {"keys": []}, "cursor": ""}
LIST = {"data": {"items": []}, "cursor": ""}
VALUE = {"data": {"value": "v"}}
EXISTS = {"data": {"exists": True}}
UNIT = "not json"  # a unit operation never looks at a 2xx body

class Entries(dict):
    """A dict subclass: a map argument takes one as it takes a dict."""


# (call, method, raw target under the base path, body, reply, result class or None)
OPERATIONS = [
    (lambda k: k.create_set("k", "v"), "POST", "sets", b'{"key":"k","value":"v"}', UNIT, None),
    (lambda k: k.create_set("k", 'q"b\\s\n\u00e9/'), "POST", "sets",
     '{"key":"k","value":"q\\"b\\\\s\\n\u00e9/"}'.encode(), UNIT, None),
    (lambda k: k.create_set("", ""), "POST", "sets", b'{"key":"","value":""}', UNIT, None),
    (lambda k: k.get_sets(), "GET", "sets?", NO_BODY, SETS, "GetSetsResponse"),
    (lambda k: k.get_sets(10), "GET", "sets?limit=10", NO_BODY, SETS, "GetSetsResponse"),
    (lambda k: k.get_sets(10, "a b&c"), "GET", "sets?limit=10&cursor=a+b%26c", NO_BODY, SETS,
     "GetSetsResponse"),
    (lambda k: k.get_sets(cursor="\u00e9*-._~", limit=None), "GET", "sets?cursor=%C3%A9*-._%7E", NO_BODY,
     SETS, "GetSetsResponse"),
    (lambda k: k.get_sets(limit=True), "GET", "sets?limit=1", NO_BODY, SETS, "GetSetsResponse"),
    (lambda k: k.get_sets(limit=-(2 ** 63)), "GET", "sets?limit=-9223372036854775808", NO_BODY, SETS,
     "GetSetsResponse"),
    (lambda k: k.get_set("k"), "GET", "sets/k", NO_BODY, VALUE, "GetSetResponse"),
    (lambda k: k.bulk_sets(), "POST", "sets/bulk", b"{}", UNIT, None),
    (lambda k: k.bulk_sets({"a": "1"}, ["x", "a"]), "POST", "sets/bulk",
     b'{"addSets":{"a":"1"},"deleteSets":["x","a"]}', UNIT, None),
    (lambda k: k.bulk_sets(add_sets={}), "POST", "sets/bulk", b'{"addSets":{}}', UNIT, None),
    (lambda k: k.bulk_sets(Entries(b="2", a="1")), "POST", "sets/bulk", b'{"addSets":{"a":"1","b":"2"}}', UNIT,
     None),
    (lambda k: k.bulk_sets(delete_sets=("a", "b")), "POST", "sets/bulk", b'{"deleteSets":["a","b"]}', UNIT,
     None),
    (lambda k: k.bulk_sets(None, []), "POST", "sets/bulk", b'{"deleteSets":[]}', UNIT, None),
    (lambda k: k.delete_set("k"), "DELETE", "sets/k", NO_BODY, UNIT, None),
    (lambda k: k.create_list("k", ()), "POST", "lists", b'{"key":"k","items":[]}', UNIT, None),
    (lambda k: k.create_list("k", ["y", "x", "y"]), "POST", "lists", b'{"key":"k","items":["y","x","y"]}',
     UNIT, None),
    (lambda k: k.get_lists(), "GET", "lists?", NO_BODY, LISTS, "GetListsResponse"),
    (lambda k: k.get_lists(cursor=""), "GET", "lists?cursor=", NO_BODY, LISTS, "GetListsResponse"),
    (lambda k: k.get_lists(0, "c"), "GET", "lists?limit=0&cursor=c", NO_BODY, LISTS, "GetListsResponse"),
    (lambda k: k.get_list("k"), "GET", "lists/k?", NO_BODY, LIST, "GetListResponse"),
    (lambda k: k.get_list("k", -1), "GET", "lists/k?limit=-1", NO_BODY, LIST, "GetListResponse"),
    (lambda k: k.get_list("k", cursor="n x", limit=5), "GET", "lists/k?limit=5&cursor=n+x", NO_BODY, LIST,
     "GetListResponse"),
    (lambda k: k.update_list("k"), "PATCH", "lists/k", b"{}", UNIT, None),
    (lambda k: k.update_list("k", ["x"], []), "PATCH", "lists/k", b'{"addItems":["x"],"removeItems":[]}',
     UNIT, None),
    (lambda k: k.update_list("k", remove_items=["r"]), "PATCH", "lists/k", b'{"removeItems":["r"]}', UNIT,
     None),
    (lambda k: k.add_list_item("k", "i"), "POST", "lists/k/items", b'{"item":"i"}', UNIT, None),
    (lambda k: k.list_contains_item("k", "i"), "GET", "lists/k/contains/i", NO_BODY, EXISTS,
     "ListContainsItemResponse"),
    (lambda k: k.delete_list_item("k", "i"), "DELETE", "lists/k/items/i", NO_BODY, UNIT, None),
    (lambda k: k.delete_list("k"), "DELETE", "lists/k", NO_BODY, UNIT, None),
    # Keys and items are one percent-encoded path segment each: "/", "?", "#",
    # "\", "%", spaces (even a trailing one) and non-ASCII text cannot change
    # which resource is addressed.
    (lambda k: k.get_set("a/b"), "GET", "sets/a%2Fb", NO_BODY, VALUE, "GetSetResponse"),
    (lambda k: k.get_set("a?b"), "GET", "sets/a%3Fb", NO_BODY, VALUE, "GetSetResponse"),
    (lambda k: k.delete_set("a#b"), "DELETE", "sets/a%23b", NO_BODY, UNIT, None),
    (lambda k: k.delete_set("a b "), "DELETE", "sets/a%20b%20", NO_BODY, UNIT, None),
    (lambda k: k.delete_list("a\\..\t\u00e9%41"), "DELETE", "lists/a%5C..%09%C3%A9%2541", NO_BODY, UNIT,
     None),
    (lambda k: k.get_list("a?x=1", 5), "GET", "lists/a%3Fx%3D1?limit=5", NO_BODY, LIST, "GetListResponse"),
    (lambda k: k.update_list("../sets"), "PATCH", "lists/..%2Fsets", b"{}", UNIT, None),
    (lambda k: k.add_list_item("a/b", "x/y"), "POST", "lists/a%2Fb/items", b'{"item":"x/y"}', UNIT, None),
    (lambda k: k.list_contains_item("k/1", "x?y"), "GET", "lists/k%2F1/contains/x%3Fy", NO_BODY, EXISTS,
     "ListContainsItemResponse"),
    (lambda k: k.delete_list_item("k", "x/y"), "DELETE", "lists/k/items/x%2Fy", NO_BODY, UNIT, None),
    (lambda k: k.delete_list_item("...", "~a-b_c.d"), "DELETE", "lists/.../items/~a-b_c.d", NO_BODY, UNIT,
     None),
]


@pytest.mark.parametrize("call, method, target, body, reply, result", OPERATIONS)
async def test_operation_sends_its_request(kv, server, call, method, target, body, reply, result):
    await check_operation(kv, server, call, reply=reply, status=201 if result is None else 200, method=method,
                          target=BASE + target, body=body, result=result, api_key="kv-key")


async def test_bulk_sets_sends_every_entry_once(kv, server):
    reply_json(server, "")
    await kv.bulk_sets({"b": "2", "a": "1", "c": ""})
    sent = server.single().json()
    assert sent == {"addSets": {"a": "1", "b": "2", "c": ""}}
    assert list(sent) == ["addSets"]


@pytest.mark.parametrize("call", [
    lambda k: k.get_set(""),
    lambda k: k.get_set("."),
    lambda k: k.delete_set(".."),
    lambda k: k.get_list("", 1),
    lambda k: k.update_list("..", ["x"]),
    lambda k: k.add_list_item(".", "i"),
    lambda k: k.delete_list(""),
    lambda k: k.list_contains_item("k", ""),
    lambda k: k.list_contains_item("..", "i"),
    lambda k: k.delete_list_item("k", ".."),
    lambda k: k.delete_list_item(".", "i"),
])
async def test_unusable_key_or_item_is_refused_before_any_request(kv, server, call):
    error = await check_refused_before_request(kv, server, call, UNIT)
    assert str(error).startswith("Configuration error: ")


async def test_refusal_names_the_parameter(kv, server):
    with pytest.raises(core.ConfigError) as info:
        await kv.delete_list_item("k", ".")
    assert str(info.value) == 'Configuration error: item must be a non-empty path segment other than "." and ".."'
    with pytest.raises(core.ConfigError, match="^Configuration error: key must"):
        await kv.get_set("")


@pytest.mark.parametrize("call, error, message", [
    (lambda k: k.create_list("k", "ab"), TypeError, "argument 'items': Can't extract `str` to `Vec`"),
    (lambda k: k.create_list("k", iter(["a"])), TypeError, "argument 'items': "),
    (lambda k: k.create_list("k", ["a", 1]), TypeError, "argument 'items': "),
    (lambda k: k.create_list("k"), TypeError, "missing 1 required positional argument"),
    (lambda k: k.bulk_sets([("a", "b")]), TypeError, "argument 'add_sets': 'list' object cannot be cast as 'dict'"),
    (lambda k: k.bulk_sets({"a": 1}), TypeError, "argument 'add_sets': "),
    # A Mapping that is not a dict is refused, as the stub's dict[str, str] says.
    (lambda k: k.bulk_sets(MappingProxyType({"a": "1"})), TypeError,
     "argument 'add_sets': 'mappingproxy' object cannot be cast as 'dict'"),
    (lambda k: k.bulk_sets(ChainMap({"a": "1"})), TypeError,
     "argument 'add_sets': 'ChainMap' object cannot be cast as 'dict'"),
    (lambda k: k.bulk_sets(delete_sets="ab"), TypeError, "argument 'delete_sets': Can't extract `str` to `Vec`"),
    (lambda k: k.update_list("k", remove_items={"a"}), TypeError, "argument 'remove_items': "),
    (lambda k: k.get_list("k", 1.5), TypeError, "argument 'limit': "),
    (lambda k: k.get_sets("10"), TypeError, "argument 'limit': "),
    (lambda k: k.get_lists(cursor=5), TypeError, "argument 'cursor': "),
    (lambda k: k.get_list("k", 2 ** 63), OverflowError, ""),
    (lambda k: k.create_set(None, "v"), TypeError, "argument 'key': "),
    (lambda k: k.create_set("k"), TypeError, "create_set() missing 1 required positional argument: 'value'"),
    (lambda k: k.add_list_item("k", item=b"x"), TypeError, "argument 'item': "),
    (lambda k: k.delete_set("k", "x"), TypeError, "takes 1 positional argument"),
    (lambda k: k.get_set(key="k", value="v"), TypeError, "got an unexpected keyword argument 'value'"),
    (lambda k: k.create_set("\ud800", "v"), UnicodeEncodeError, ""),
])
async def test_bad_arguments_raise_at_the_call(kv, server, call, error, message):
    check_raises_at_call(kv, server, call, error, message)


def test_calls_without_a_running_loop_raise_at_once(server):
    kv = make_sdk(server).kvstore
    with pytest.raises(RuntimeError):
        kv.get_sets()
    with pytest.raises(RuntimeError):
        kv.delete_set("k")
    assert server.requests == []


# ---------------------------------------------------------------------------
# The endings and the service's errors

UNIT_CALLS = [
    lambda k: k.create_set("k", "v"),
    lambda k: k.bulk_sets(),
    lambda k: k.delete_set("k"),
    lambda k: k.create_list("k", []),
    lambda k: k.update_list("k"),
    lambda k: k.add_list_item("k", "i"),
    lambda k: k.delete_list_item("k", "i"),
    lambda k: k.delete_list("k"),
]


@pytest.mark.parametrize("call", UNIT_CALLS)
@pytest.mark.parametrize("reply", [
    Reply(201, "{bad json"),
    Reply(204, b""),
    # The status decides before the body is read: a body that never arrives
    # does not hold up or fail a successful unit operation.
    Reply(200, "x" * 1000, stall=math.inf),
])
async def test_unit_operations_end_on_a_2xx_status(server, call, reply):
    server.set_default(reply)
    kv = make_sdk(server, timeout_secs=3).kvstore
    assert await call(kv) is None


async def test_json_results_and_failed_unit_operations_read_the_body(server):
    server.set_default(Reply(200, "x" * 1000, stall=math.inf))
    kv = make_sdk(server, timeout_secs=1).kvstore
    with pytest.raises(core.TimeoutError):
        await kv.get_set("k")
    server.set_default(Reply(409, "x" * 1000, stall=math.inf))
    with pytest.raises(core.TimeoutError):
        await kv.delete_set("k")


HTML = "<html><body>Not here</body></html>"


@pytest.mark.parametrize("call, reply", [
    (lambda k: k.create_set("k", "v"), Reply(409, '{"error":"exists"}')),
    (lambda k: k.delete_list("k"), Reply(404, HTML, {"Content-Type": "text/html"})),
    (lambda k: k.bulk_sets(), Reply(500, "")),
    (lambda k: k.get_set("k"), Reply(404, '{"data":{"value":"v"}}')),
    (lambda k: k.get_sets(), Reply(503, HTML)),
    (lambda k: k.list_contains_item("k", "i"), Reply(400, "not json at all")),
    (lambda k: k.get_list("k"), Reply(401, "unauthorised")),
])
async def test_service_refusals_are_api_errors_with_the_whole_body(kv, server, call, reply):
    server.set_default(reply)
    with pytest.raises(core.ApiError) as info:
        await call(kv)
    exc = info.value
    body = reply.encoded_body().decode()
    assert (exc.status, exc.body) == (reply.status, body)
    assert str(exc).startswith(f"API error (status {reply.status}")
    assert str(exc).endswith("): " + body)
    assert len(server.requests) == 1


# ---------------------------------------------------------------------------
# Decoding: null-tolerant pages, the single-value wrapper, array forms


def get_sets(k):
    return k.get_sets()


def get_lists(k):
    return k.get_lists()


def get_list(k):
    return k.get_list("k")


def get_set(k):
    return k.get_set("k")


def contains(k):
    return k.list_contains_item("k", "i")


def sets_view(out):
    return [(e.key, e.value) for e in out.data], out.cursor


@pytest.mark.parametrize("call, body, view, expected", [
    (get_sets, {"data": None, "cursor": ""}, sets_view, ([], "")),
    (get_sets, {"cursor": "next"}, sets_view, ([], "next")),
    (get_sets, '{"cursor":"c","data":[{"key":"k","value":"v","ttl":[1,{}]},["k2","v2"]],"x":null}', sets_view,
     ([("k", "v"), ("k2", "v2")], "c")),
    (get_sets, '[[["k","v"]],"c"]', sets_view, ([("k", "v")], "c")),
    (get_sets, '  [null, ""]  ', sets_view, ([], "")),
    (get_lists, {"data": None, "cursor": ""}, lambda o: (o.data.keys, o.cursor), ([], "")),
    (get_lists, {"cursor": "c"}, lambda o: (o.data.keys, o.cursor), ([], "c")),
    (get_lists, {"data": {"keys": ["a", "b"]}, "cursor": "c"}, lambda o: (o.data.keys, o.cursor),
     (["a", "b"], "c")),
    (get_lists, '[[["a"]],""]', lambda o: (o.data.keys, o.cursor), (["a"], "")),
    (get_list, {"data": {"items": []}, "cursor": ""}, lambda o: (o.data.items, o.cursor), ([], "")),
    (get_list, '{"data":[["x","\\u00e9"]],"cursor":"c"}', lambda o: (o.data.items, o.cursor),
     (["x", "\u00e9"], "c")),
    (get_set, {"data": {"value": "v"}, "error": "ignored"}, lambda o: o.value, "v"),
    (get_set, '[["v"]]', lambda o: o.value, "v"),
    (contains, {"data": {"exists": False, "extra": [1, 2]}}, lambda o: o.exists, False),
    (contains, {"data": [True]}, lambda o: o.exists, True),
])
async def test_decoded_results(kv, server, call, body, view, expected):
    reply_json(server, body)
    assert view(await call(kv)) == expected


@pytest.mark.parametrize("call, body, message", [
    (get_sets, {"data": []}, "missing field `cursor` at line 1 column 12"),
    (get_sets, {"data": [], "cursor": None}, "invalid type: null, expected a string"),
    (get_sets, '{"data":nul,"cursor":""}', "expected ident"),
    (get_sets, {"data": {}, "cursor": ""}, "invalid type: map, expected a sequence"),
    (get_sets, {"data": [["k"]], "cursor": ""}, "invalid length 1, expected struct KvSetEntry with 2 elements"),
    (get_sets, {"data": [["k", "v", "x"]], "cursor": ""}, "trailing characters"),
    (get_sets, '{"data":[{"key":"a","key":"a","value":"v"}],"cursor":""}', "duplicate field `key`"),
    (get_sets, '{"data":null,"data":[],"cursor":""}', "duplicate field `data`"),
    (get_sets, {"data": [{"key": "k", "value": None}], "cursor": ""}, "invalid type: null, expected a string"),
    (get_sets, {"data": [5], "cursor": ""}, "invalid type: integer `5`, expected struct KvSetEntry"),
    (get_sets, [], "invalid length 1, expected struct GetSetsResponse with 2 elements"),
    (get_sets, "5", "invalid type: integer `5`, expected struct GetSetsResponse"),
    (get_lists, {"data": {}, "cursor": ""}, "missing field `keys`"),
    (get_lists, {"data": {"keys": None}, "cursor": ""}, "invalid type: null, expected a sequence"),
    (get_lists, {"data": {"keys": [1]}, "cursor": ""}, "invalid type: integer `1`, expected a string"),
    (get_lists, {"data": [], "cursor": ""}, "invalid length 0, expected struct GetListsData with 1 element"),
    (get_lists, {"data": "x", "cursor": ""}, 'invalid type: string "x", expected struct GetListsData'),
    (get_list, {"data": None, "cursor": ""}, "invalid type: null, expected struct GetListData"),
    (get_list, {"cursor": ""}, "missing field `data`"),
    (get_list, {"data": {"items": ["a"]}}, "missing field `cursor`"),
    (get_list, [], "invalid length 0, expected struct GetListResponse with 2 elements"),
    (get_set, {"error": "not found"}, "missing field `data`"),
    (get_set, {"data": None}, "invalid type: null, expected struct GetSetResponse"),
    (get_set, {"data": {}}, "missing field `value`"),
    (get_set, [], "invalid length 0, expected struct ApiResponse with 1 element"),
    (get_set, "true", "invalid type: boolean `true`, expected struct ApiResponse"),
    (get_set, '{"data":{"value":"v"}} x', "trailing characters at line 1 column 24"),
    (get_set, "", "EOF while parsing a value at line 1 column 0"),
    (contains, {"data": {"exists": 1}}, "invalid type: integer `1`, expected a boolean"),
    (contains, {"data": None}, "invalid type: null, expected struct ListContainsItemResponse"),
    (contains, {"data": []}, "invalid length 0, expected struct ListContainsItemResponse with 1 element"),
])
async def test_decode_failures(kv, server, call, body, message):
    error = await decode_failure(kv, server, call, body)
    text = reply_text(body)
    assert error.body == text
    assert str(error).partition("\nBody: ")[2] == text
    assert message in failure_message(error)


# ---------------------------------------------------------------------------
# Record classes

CLASSES = [
    ("KvSetEntry", "KvSetEntry(key, value)", "A single key/value entry returned by `get_sets`."),
    ("GetSetsResponse", "GetSetsResponse(data, cursor)", "Response from `get_sets`."),
    ("GetSetResponse", "GetSetResponse(value)", "Response from `get_set`."),
    ("GetListsData", "GetListsData(keys)", "Inner data for `get_lists` responses."),
    ("GetListsResponse", "GetListsResponse(data, cursor)", "Response from `get_lists`."),
    ("GetListData", "GetListData(items)", "Inner data for `get_list` responses."),
    ("GetListResponse", "GetListResponse(data, cursor)", "Response from `get_list`."),
    ("ListContainsItemResponse", "ListContainsItemResponse(exists)", "Response from `list_contains_item`."),
]

NEXT_PAGE = "Cursor for the next page; empty string when there are no more pages."
ATTRIBUTE_DOCS = {
    ("KvSetEntry", "key"): "Key identifying the set.",
    ("KvSetEntry", "value"): "Stored string value.",
    ("GetSetsResponse", "data"): "Key/value entries on the current page.",
    ("GetSetsResponse", "cursor"): NEXT_PAGE,
    ("GetSetResponse", "value"): "Stored string value.",
    ("GetListsData", "keys"): "List keys on the current page.",
    ("GetListsResponse", "data"): "List keys on the current page.",
    ("GetListsResponse", "cursor"): NEXT_PAGE,
    ("GetListData", "items"): "Items in the list on the current page.",
    ("GetListResponse", "data"): "Items for the list on the current page.",
    ("GetListResponse", "cursor"): NEXT_PAGE,
    ("ListContainsItemResponse", "exists"): "`true` when the item is present in the list.",
}


@pytest.mark.parametrize("name, signature, doc", CLASSES)
def test_class_signature_and_docstring(name, signature, doc):
    cls = getattr(core, name)
    # The interpreter splits the docstring into the text signature and the rest.
    assert cls.__doc__ == doc
    assert cls.__text_signature__ == signature[len(name):]
    attrs = sorted(a for (c, a) in ATTRIBUTE_DOCS if c == name)
    assert sorted(a for a in vars(cls) if not a.startswith("__")) == attrs
    for attr in attrs:
        assert getattr(cls, attr).__doc__ == ATTRIBUTE_DOCS[(name, attr)]


def test_client_methods_in_order_with_signatures():
    cls = core.KvStoreApiClient
    sigs = {
        "create_set": "($self, key, value)",
        "get_sets": "($self, limit=None, cursor=None)",
        "get_set": "($self, key)",
        "bulk_sets": "($self, add_sets=None, delete_sets=None)",
        "delete_set": "($self, key)",
        "create_list": "($self, key, items)",
        "get_lists": "($self, limit=None, cursor=None)",
        "get_list": "($self, key, limit=None, cursor=None)",
        "update_list": "($self, key, add_items=None, remove_items=None)",
        "add_list_item": "($self, key, item)",
        "list_contains_item": "($self, key, item)",
        "delete_list_item": "($self, key, item)",
        "delete_list": "($self, key)",
    }
    assert [m for m in vars(cls) if not m.startswith("__")] == list(sigs)
    for name, sig in sigs.items():
        assert getattr(cls, name).__text_signature__ == sig
    assert cls.__doc__ is None
    with pytest.raises(TypeError):
        cls()


def test_record_construction_copies_and_reads_copies():
    entry = core.KvSetEntry("k", "v")
    page = core.GetSetsResponse([entry], "")
    entry.key = "changed"
    page.data[0].key = "changed too"
    page.data.append(core.KvSetEntry("x", "y"))
    assert [(e.key, e.value) for e in page.data] == [("k", "v")]
    assert page.data[0] is not page.data[0]

    lists = core.GetListsResponse(core.GetListsData(("a", "b")), "c")
    lists.data.keys.append("z")
    lists.data.keys = ["nope"]
    assert (lists.data.keys, lists.cursor) == (["a", "b"], "c")

    inner = core.GetListData(["i"])
    one = core.GetListResponse(data=inner, cursor="")
    inner.items = []
    assert one.data.items == ["i"]
    one.data = core.GetListData([])
    assert one.data.items == []


@pytest.mark.parametrize("make, message", [
    (lambda: core.GetListData("ab"), "argument 'items': Can't extract `str` to `Vec`"),
    (lambda: core.GetListsData(iter(["a"])), "argument 'keys': "),
    (lambda: core.GetListsData({"a"}), "argument 'keys': "),
    (lambda: core.ListContainsItemResponse(1), "argument 'exists': 'int' object cannot be cast as 'bool'"),
    (lambda: core.GetSetsResponse([core.GetSetResponse("v")], ""),
     "argument 'data': 'GetSetResponse' object cannot be cast as 'KvSetEntry'"),
    (lambda: core.GetSetsResponse(None, ""), "argument 'data': "),
    (lambda: core.GetListsResponse(core.GetListData([]), ""),
     "argument 'data': 'GetListData' object cannot be cast as 'GetListsData'"),
    (lambda: core.GetListResponse(None, ""), "argument 'data': "),
    (lambda: core.KvSetEntry("k", None), "argument 'value': "),
    (lambda: core.KvSetEntry("k"), "missing 1 required positional argument: 'value'"),
    (lambda: core.GetSetResponse(value="v", cursor=""), "unexpected keyword argument 'cursor'"),
])
def test_constructor_refusals(make, message):
    with pytest.raises(TypeError) as info:
        make()
    assert message in str(info.value)


def test_assignment_conversions_and_deletion():
    r = core.ListContainsItemResponse(True)
    assert r.exists is True
    with pytest.raises(TypeError, match="^argument 'exists': "):
        r.exists = 0
    assert r.exists is True
    page = core.GetSetsResponse([], "c")
    with pytest.raises(TypeError, match="^argument 'data': Can't extract `str` to `Vec`$"):
        page.data = "ab"
    with pytest.raises(UnicodeEncodeError):
        page.cursor = "\udc80"
    assert (page.data, page.cursor) == ([], "c")
    page.data = (core.KvSetEntry("a", "b"),)
    assert [(e.key, e.value) for e in page.data] == [("a", "b")]
    for obj, attr in [(r, "exists"), (page, "data"), (page, "cursor"), (core.GetListData([]), "items")]:
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(obj, attr)


# ---------------------------------------------------------------------------
# The facade's attribute and the base URL


async def test_each_read_of_kvstore_is_a_new_client_on_the_same_handle(server):
    sdk = make_sdk(server)
    first, second = sdk.kvstore, sdk.kvstore
    assert first is not second and type(first) is core.KvStoreApiClient
    server.set_default(Reply(204, b""))
    del sdk
    await first.delete_set("a")
    await second.delete_set("b")
    reqs = server.requests
    assert [r.target for r in reqs] == [BASE + "sets/a", BASE + "sets/b"]
    assert [r.header("x-api-key") for r in reqs] == ["kv-key", "kv-key"]
    assert reqs[0].header("user-agent") == reqs[1].header("user-agent")


async def test_base_url_without_trailing_slash_and_without_api_key(server):
    config = core.SdkFullConfig(kvstore=core.KvStoreConfig(base_url=server.url("/kv/rest/v1?q=1#f")))
    kv = core.VelmoraSdk(config).kvstore
    reply_json(server, SETS)
    await kv.get_sets()
    req = server.single()
    assert req.target == "/kv/rest/v1/sets?"
    assert req.header("x-api-key") is None


def test_unparsable_base_url_is_a_configuration_error():
    with pytest.raises(core.ConfigError, match="^Configuration error: "):
        core.VelmoraSdk(core.SdkFullConfig(kvstore=core.KvStoreConfig(base_url="not a url")))
