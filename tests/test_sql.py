"""SQL API against a loopback stand-in of the service: the request each
method sends, how result rows become Python objects (big integers exact, keys
sorted, nesting kept), the decoding rules of the records, the service's errors
and the schema classes."""
import asyncio
import json
import math

import pytest

import velmora_sdk._core as core
from fixtures.rest import check_operation, reply_json

BASE = "/sql/rest/v1/"
META = [{"name": "n", "type": "UInt64"}, {"name": "a", "type": "String"}]
STATS = {"elapsed": 0.5, "rows_read": 10, "bytes_read": 2048}
TABLE = {"name": "blocks", "engine": "MergeTree", "total_rows": 12, "partition_key": "toYYYYMM(ts)",
         "sorting_key": ["number"], "columns": [{"name": "number", "type": "UInt64"}]}
SCHEMA = {"chain": "Hyperliquid (HyperCore)", "cluster_id": "c1", "tables": [TABLE]}


def query_body(data="[]", **overrides):
    """A query response text with `data` spliced in as raw JSON."""
    fields = {"meta": json.dumps(META), "data": data, "rows": "1", "rows_before_limit_at_least": "1",
              "statistics": json.dumps(STATS), "credits": "3"}
    fields.update(overrides)
    return "{" + ",".join(f'"{k}":{v}' for k, v in fields.items() if v is not None) + "}"


@pytest.fixture
def sql(server):
    config = core.SdkFullConfig(api_key="test-key", sql=core.SqlConfig(base_url=server.url(BASE)))
    return core.VelmoraSdk(config).sql


async def rows_of(sql, server, data):
    reply_json(server, query_body(data))
    return (await sql.query("SELECT 1", "c")).data


# ---------------------------------------------------------------------------
# What each method sends

# (call, method, raw target under the base path, body, reply, result class)
OPERATIONS = [
    (lambda s: s.query("SELECT 1", "c1"), "POST", "query", b'{"query":"SELECT 1","clusterId":"c1"}',
     query_body(), "QueryResponse"),
    (lambda s: s.query(cluster_id="x", query="SELECT '\"a\"\\\\' -- \u00e9\n\t;"), "POST", "query",
     '{"query":"SELECT \'\\"a\\"\\\\\\\\\' -- \u00e9\\n\\t;","clusterId":"x"}'.encode(), query_body(),
     "QueryResponse"),
    (lambda s: s.query("", ""), "POST", "query", b'{"query":"","clusterId":""}', query_body(), "QueryResponse"),
    (lambda s: s.get_schema("c1"), "GET", "schema/c1", b"", json.dumps(SCHEMA), "ChainSchema"),
    # The cluster id is one percent-encoded path segment.
    (lambda s: s.get_schema("a/b?c#d"), "GET", "schema/a%2Fb%3Fc%23d", b"", json.dumps(SCHEMA), "ChainSchema"),
    (lambda s: s.get_schema(" \u00e9..%"), "GET", "schema/%20%C3%A9..%25", b"", json.dumps(SCHEMA),
     "ChainSchema"),
]


@pytest.mark.parametrize("call, method, target, body, text, result", OPERATIONS)
async def test_method_sends_its_request(sql, server, call, method, target, body, text, result):
    await check_operation(sql, server, call, reply=text, method=method, target=BASE + target, body=body,
                          result=result, api_key="test-key")


@pytest.mark.parametrize("cluster_id", ["", ".", ".."])
async def test_unusable_cluster_id_is_refused_before_any_request(sql, server, cluster_id):
    awaitable = sql.get_schema(cluster_id)
    with pytest.raises(core.ConfigError, match="cluster_id"):
        await awaitable
    assert server.requests == []


@pytest.mark.parametrize("call, name", [
    (lambda s: s.query(1, "c"), "query"),
    (lambda s: s.query("q", None), "cluster_id"),
    (lambda s: s.query("q", cluster_id=b"c"), "cluster_id"),
    (lambda s: s.get_schema(None), "cluster_id"),
])
async def test_non_str_arguments_raise_at_the_call(sql, server, call, name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        call(sql)
    await asyncio.sleep(0)
    assert server.requests == []


def test_methods_need_a_running_loop(sql):
    for call in (lambda: sql.query("q", "c"), lambda: sql.get_schema("c")):
        with pytest.raises(RuntimeError):
            call()


def test_facade_gives_a_new_client_on_every_read(server):
    sdk = core.VelmoraSdk(core.SdkFullConfig(sql=core.SqlConfig(base_url=server.url(BASE))))
    assert sdk.sql is not sdk.sql
    assert type(sdk.sql) is core.SqlApiClient
    with pytest.raises(TypeError):
        core.SqlApiClient()


async def test_without_an_api_key_no_key_header_is_sent(server):
    sdk = core.VelmoraSdk(core.SdkFullConfig(sql=core.SqlConfig(base_url=server.url(BASE))))
    reply_json(server, query_body())
    await sdk.sql.query("q", "c")
    assert server.single().header("x-api-key") is None


# ---------------------------------------------------------------------------
# Rows into Python objects

# (row text, expected value); values are compared with their types.
ROWS = [
    ("null", None),
    ("true", True),
    ("0", 0),
    ("18446744073709551615", 18446744073709551615),
    ("-9223372036854775808", -9223372036854775808),
    # Beyond 64 bits: exact ints, never floats.
    ("18446744073709551616", 18446744073709551616),
    ("-9223372036854775809", -9223372036854775809),
    ("123456789012345678901234567890123456789", 123456789012345678901234567890123456789),
    ("1" + "0" * 308, 10 ** 308),
    ("1.5", 1.5),
    ("1e2", 100.0),
    ("-1.0E-2", -0.01),
    ("18446744073709551616.0", 1.8446744073709552e19),
    ('"plain"', "plain"),
    ('"\\u00e9\\ud83d\\ude00 \\"q\\" \\\\ \\n\u00e9"', "\u00e9\U0001F600 \"q\" \\ \n\u00e9"),
    ("[]", []),
    ("{}", {}),
    ('[1, "a", [null, {"k": -5}], 2.5]', [1, "a", [None, {"k": -5}], 2.5]),
    ('{"\\u0062": 1, "a": {"z": [18446744073709551616], "y": false}}',
     {"a": {"y": False, "z": [18446744073709551616]}, "b": 1}),
    # A repeated key keeps the value that came last.
    ('{"a": 1, "a": 2}', {"a": 2}),
    ('{"b": 1, "a": {"x": 1}, "b": [3], "c": null}', {"a": {"x": 1}, "b": [3], "c": None}),
]


def same(a, b):
    """Equal values of the same types, all the way down."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


@pytest.mark.parametrize("text, expected", ROWS)
async def test_row_becomes_python_object(sql, server, text, expected):
    [row] = await rows_of(sql, server, f"[{text}]")
    assert same(row, expected), row


@pytest.mark.parametrize("text", [
    "1" + "0" * 400,                    # 401 digits
    "-" + "9" * 401,
    "184467440737095516160",            # 21 digits, the first length beyond 64 bits
    "-92233720368547758080",
    "7" * 4300,                         # the interpreter's own limit for int(text)
    '{"v": [' + "3" * 1000 + "]}",
])
async def test_integers_of_any_length_are_exact_ints(sql, server, text):
    [row] = await rows_of(sql, server, f"[{text}]")
    assert same(row, json.loads(text)), row


async def test_integer_beyond_the_interpreters_limit_fails_as_json_loads_does(sql, server):
    text = "7" * 4301
    with pytest.raises(ValueError) as expected:
        json.loads(text)
    reply_json(server, query_body(f"[{text}]"))
    with pytest.raises(ValueError) as info:
        await sql.query("q", "c")
    assert str(info.value) == str(expected.value)


async def test_object_keys_are_sorted_by_utf8_bytes_at_every_level(sql, server):
    rows = await rows_of(sql, server, '[{"b": 1, "\u00e9": 2, "a": {"z": 1, "B": 2}, "Z": 3}, {"b": 0, "a": 0}]')
    assert [list(r) for r in rows] == [["Z", "a", "b", "\u00e9"], ["a", "b"]]
    assert list(rows[0]["a"]) == ["B", "z"]


async def test_rows_of_changing_shapes(sql, server):
    # Keys, their order and their nesting change from row to row.
    data = ('[{"b": 1, "a": 2}, {"b": 1, "a": 2, "b": 3}, {"a": 0, "b": {"d": 1, "c": 2}}, {"b": 1, "a": 2},'
            ' {"c": [{"y": 1, "x": 2}, {"x": 3}], "b": {"c": 2, "d": 1}}, {"b": 9}, {}]')
    rows = await rows_of(sql, server, data)
    expected = [{"a": 2, "b": 1}, {"a": 2, "b": 3}, {"a": 0, "b": {"c": 2, "d": 1}}, {"a": 2, "b": 1},
                {"b": {"c": 2, "d": 1}, "c": [{"x": 2, "y": 1}, {"x": 3}]}, {"b": 9}, {}]
    assert same(rows, expected), rows
    assert all(same(r, json.loads(json.dumps(e, sort_keys=True))) for r, e in zip(rows, expected))


async def test_minus_zero_is_a_float(sql, server):
    [row] = await rows_of(sql, server, "[-0]")
    assert type(row) is float and math.copysign(1.0, row) == -1.0


async def test_many_rows_share_nothing_but_keys(sql, server):
    data = [{"n": i, "s": f"v{i}", "big": 2 ** 70 + i} for i in range(1000)]
    rows = await rows_of(sql, server, json.dumps(data))
    assert rows == [dict(sorted(d.items())) for d in data]
    rows[0]["n"] = -1
    assert rows[1]["n"] == 1


async def test_result_attributes(sql, server):
    reply_json(server, query_body('[{"b": 1, "a": 2}]', rows="7", rows_before_limit_at_least="9", credits="-4"))
    out = await sql.query("q", "c")
    assert [(m.name, m.column_type) for m in out.meta] == [("n", "UInt64"), ("a", "String")]
    assert (out.rows, out.rows_before_limit_at_least, out.credits) == (7, 9, -4)
    s = out.statistics
    assert (s.elapsed, s.rows_read, s.bytes_read) == (0.5, 10, 2048)


async def test_data_reads_share_row_objects_but_not_lists(sql, server):
    reply_json(server, query_body('[{"a": 1}, [2], "x"]'))
    out = await sql.query("q", "c")
    first, second = out.data, out.data
    assert first is not second
    assert all(a is b for a, b in zip(first, second, strict=True))
    first[0]["a"] = 99
    first.append("extra")
    assert out.data == [{"a": 99}, [2], "x"]


async def test_result_is_read_only_and_copies_its_records(sql, server):
    reply_json(server, query_body())
    out = await sql.query("q", "c")
    out.statistics.elapsed = 9.0
    out.meta[0].name = "changed"
    assert out.statistics.elapsed == 0.5 and out.meta[0].name == "n"
    for attr in ("meta", "data", "rows", "rows_before_limit_at_least", "statistics", "credits"):
        with pytest.raises(AttributeError):
            setattr(out, attr, None)
        with pytest.raises(AttributeError):
            delattr(out, attr)
    with pytest.raises(TypeError):
        core.QueryResponse()


async def test_response_stored_in_its_own_row_is_collected(sql, server):
    import gc
    import weakref

    class Probe:
        pass

    reply_json(server, query_body('[{"a": 1}]'))
    out = await sql.query("q", "c")
    probe = Probe()
    out.data[0]["cycle"] = (out, probe)
    gone = weakref.ref(probe)
    del out, probe
    await asyncio.sleep(0)  # the finished future lets go of the result
    gc.collect()
    assert gone() is None


# ---------------------------------------------------------------------------
# Decoding rules of the query result and the schema

# (response text, expected DecodeError message part); None: decodes
QUERY_DECODING = [
    ("", "EOF while parsing a value at line 1 column 0"),
    ('{"meta": [], "data": ', "EOF while parsing a value at line 1 column 21"),
    (query_body(credits=None), "missing field `credits`"),
    (query_body(credits="null"), "invalid type: null, expected i64"),
    (query_body(rows="10.0"), "invalid type"),
    (query_body(rows="9223372036854775808"), "invalid value"),
    (query_body(data="null"), "invalid type: null, expected a sequence"),
    (query_body(meta='[{"name": "n"}]'), "missing field `type`"),
    (query_body(meta='[{"name": "n", "name": "n", "type": "t"}]'), "duplicate field `name`"),
    (query_body(meta='[["n"]]'), "expected struct ColumnMeta with 2 elements"),
    (query_body(meta='["n"]'), "expected struct ColumnMeta"),
    (query_body(statistics='[1, 2]'), "expected struct QueryStatistics with 3 elements"),
    (query_body(data='[{"a": 1e400}]'), "number out of range"),
    (query_body(data='["\\ud800"]'), "unexpected end of hex escape"),
    (query_body(data='[{"a": 1,}]'), "trailing comma"),
    (query_body() + " {}", "trailing characters"),
    (query_body() + "x", "trailing characters"),
    ("[[], [], 1, 1]", "expected struct QueryResponse with 6 elements"),
    ('"text"', "expected struct QueryResponse"),
    # The response object is level 1, data level 2, the row level 3.
    (query_body(data="[" + "[" * 125 + "]" * 125 + "]"), None),
    (query_body(data="[" + "[" * 126 + "]" * 126 + "]"), "recursion limit exceeded"),
    (query_body(data='[{"a": 1}]', extra='{"any": [1, {"x": null}]}', rows="99"), None),
    (query_body(statistics='{"elapsed": 1, "rows_read": 0, "bytes_read": 0}') + " \r\n\t", None),
]


@pytest.mark.parametrize("text, error", QUERY_DECODING)
async def test_query_result_decoding(sql, server, text, error):
    reply_json(server, text)
    if error is None:
        out = await sql.query("q", "c")
        assert type(out) is core.QueryResponse
        return
    with pytest.raises(core.DecodeError) as info:
        await sql.query("q", "c")
    assert error in str(info.value) and " at line " in str(info.value)
    assert info.value.body == text


async def test_query_result_in_array_form(sql, server):
    reply_json(server, '[[["n", "UInt64"]], [{"b": 2, "a": 1}, 18446744073709551616], 2, 2, [1, 5, 6], 0]')
    out = await sql.query("q", "c")
    assert out.data == [{"a": 1, "b": 2}, 18446744073709551616]
    assert out.meta[0].column_type == "UInt64"
    s = out.statistics
    assert (type(s.elapsed), s.elapsed, s.rows_read, s.bytes_read) == (float, 1.0, 5, 6)


async def test_schema_decoding(sql, server):
    view = dict(TABLE, partition_key="", sorting_key=[])
    reply_json(server, json.dumps(dict(SCHEMA, tables=[TABLE, view], extra=1)))
    out = await sql.get_schema("c1")
    assert (out.chain, out.cluster_id) == ("Hyperliquid (HyperCore)", "c1")
    assert [(t.name, t.partition_key, t.sorting_key) for t in out.tables] == [
        ("blocks", "toYYYYMM(ts)", ["number"]), ("blocks", "", [])]
    assert [(c.name, c.column_type) for c in out.tables[0].columns] == [("number", "UInt64")]

    missing = {k: v for k, v in TABLE.items() if k != "partition_key"}
    reply_json(server, json.dumps(dict(SCHEMA, tables=[missing])))
    with pytest.raises(core.DecodeError, match="missing field `partition_key`"):
        await sql.get_schema("c1")


# ---------------------------------------------------------------------------
# Service errors

HTML = "<html>not found</html>"


@pytest.mark.parametrize("call", [lambda s: s.query("q", "c"), lambda s: s.get_schema("c")])
@pytest.mark.parametrize("status, text", [(404, HTML), (400, '{"error": "syntax error"}'), (500, "")])
async def test_error_status_raises_api_error(sql, server, call, status, text):
    reply_json(server, text, status)
    with pytest.raises(core.ApiError) as info:
        await call(sql)
    assert (info.value.status, info.value.body) == (status, text)


@pytest.mark.parametrize("call", [lambda s: s.query("q", "c"), lambda s: s.get_schema("c")])
async def test_non_json_success_raises_decode_error(sql, server, call):
    reply_json(server, HTML)
    with pytest.raises(core.DecodeError, match="expected value at line 1 column 1") as info:
        await call(sql)
    assert info.value.body == HTML


# ---------------------------------------------------------------------------
# Schema and statistics classes

@pytest.mark.parametrize("cls, signature, doc", [
    (core.ColumnMeta, "(name, column_type)", "Metadata describing a single column in a query result set."),
    (core.ColumnSchema, "(name, column_type)", "A single column in a table schema."),
    (core.TableSchema, "(name, engine, total_rows, partition_key, sorting_key, columns)",
     "Schema for a single table."),
    (core.ChainSchema, "(chain, cluster_id, tables)",
     "Response from `get_schema`: the schema for a single chain/cluster."),
    (core.QueryStatistics, "(elapsed, rows_read, bytes_read)",
     "Execution statistics returned alongside query results."),
])
def test_record_class_signature_and_doc(cls, signature, doc):
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc


def test_method_docs():
    assert core.SqlApiClient.query.__doc__ == ("Executes a SQL query against the given cluster and returns "
                                               "the result\nset.")
    assert core.SqlApiClient.query.__text_signature__ == "($self, query, cluster_id)"
    assert core.SqlApiClient.get_schema.__text_signature__ == "($self, cluster_id)"


def test_table_schema_construction_and_copies():
    col = core.ColumnSchema("number", "UInt64")
    t = core.TableSchema("v", "View", 1, "", ("a", "b"), [col])
    assert t.sorting_key == ["a", "b"]
    t.columns.append(core.ColumnSchema("x", "y"))
    t.columns[0].name = "changed"
    col.name = "also changed"
    assert [c.name for c in t.columns] == ["number"]
    chain = core.ChainSchema("c", "id", [t])
    assert chain.tables[0].columns[0].column_type == "UInt64"


@pytest.mark.parametrize("build, error, message", [
    (lambda: core.TableSchema("v", "e", 1.5, "", [], []), TypeError, "argument 'total_rows'"),
    (lambda: core.TableSchema("v", "e", 1, "", "ab", []), TypeError, "argument 'sorting_key'"),
    (lambda: core.TableSchema("v", "e", 2 ** 63, "", [], []), OverflowError, None),
    (lambda: core.TableSchema("v", "e", 1, "", [], [core.ColumnMeta("a", "b")]), TypeError,
     "argument 'columns'"),
    (lambda: core.ColumnMeta("a"), TypeError, "missing 1 required"),
    (lambda: core.QueryStatistics("1", 0, 0), TypeError, "argument 'elapsed'"),
])
def test_record_constructor_refusals(build, error, message):
    with pytest.raises(error, match=message):
        build()


def test_record_attributes_assign_and_refuse_deletion():
    s = core.QueryStatistics(1, 2, 3)
    assert type(s.elapsed) is float
    s.elapsed = 2
    assert s.elapsed == 2.0
    with pytest.raises(TypeError, match="argument 'rows_read'"):
        s.rows_read = 1.5
    assert s.rows_read == 2
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del s.bytes_read
