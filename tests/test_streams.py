"""Streams client against a loopback stand-in of the Streams service: the
request each method sends, argument conversion (destination wrappers and
enumeration names), the stream record with its destinations, the response
records' decoding rules and the record classes."""
import json

import pytest

import velmora_sdk._core as core
from fixtures import Reply
from fixtures.rest import (check_operation, check_raises_at_call, check_refused_before_request, decode,
                           decode_error, reply_json)

BASE = "/streams/rest/v1/"

STREAM = {
    "id": "s1", "name": "n", "status": "active", "created_at": "c", "updated_at": "u", "sequence": 7,
    "network": "ethereum-mainnet", "dataset": "block", "region": "usa_east", "start_range": 1, "end_range": -1,
}
WEBHOOK = {"url": "https://h", "max_retry": 3, "retry_interval_sec": 1, "post_timeout_sec": 10}
S3 = {"endpoint": "s3.example", "access_key": "AKIA-SECRET-ACCESS", "secret_key": "S3-SECRET-KEY",
      "bucket": "b", "object_prefix": "p/", "compression": "gzip", "file_type": ".json", "max_retry": 2,
      "retry_interval_sec": 5, "use_ssl": False}
AZURE = {"storage_account": "acct", "sas_token": "AZURE-SAS-SECRET", "container": "c", "compression": "none",
         "file_type": ".json", "max_retry": 1, "retry_interval_sec": 2, "blob_prefix": "bp"}
POSTGRES = {"host": "db", "port": 5432, "database": "d", "username": "u", "password": "PG-SECRET-PASS",
            "table_name": "t", "sslmode": "require", "max_retry": 1, "retry_interval_sec": 2}
KAFKA = {"bootstrap_servers": "a:1,b:2", "topic_name": "t", "compression_type": "gzip", "batch_size": 10,
         "linger_ms": 5, "max_message_bytes": 1000, "timeout_sec": 3, "max_retry": 1, "retry_interval_sec": 2,
         "username": "user", "password": "KAFKA-SECRET-PASS", "protocol": "SASL_SSL", "mechanisms": "PLAIN"}
SECRETS = ["AKIA-SECRET-ACCESS", "S3-SECRET-KEY", "AZURE-SAS-SECRET", "PG-SECRET-PASS", "KAFKA-SECRET-PASS"]

# kind name, JSON record, attribute class, wrapper class
KINDS = [
    ("webhook", WEBHOOK, core.WebhookAttributes, core.StreamWebhookDestination),
    ("s3", S3, core.S3Attributes, core.StreamS3Destination),
    ("azure", AZURE, core.AzureAttributes, core.StreamAzureDestination),
    ("postgres", POSTGRES, core.PostgresAttributes, core.StreamPostgresDestination),
    ("kafka", KAFKA, core.KafkaAttributes, core.StreamKafkaDestination),
]
KIND_IDS = [k[0] for k in KINDS]
FIELDS = {"webhook": 6, "s3": 10, "azure": 8, "postgres": 9, "kafka": 13}
DATASETS = ["block", "block_with_receipts", "transactions", "logs", "receipts", "trace_blocks", "debug_traces",
            "block_with_receipts_debug_trace", "block_with_receipts_trace_block", "blob_sidecars",
            "programs_with_logs", "ledger", "events", "orders", "trades", "book_updates", "twap", "writer_actions"]


def variants(names):
    quoted = [f"`{n}`" for n in names]
    return f"{quoted[0]} or {quoted[1]}" if len(names) == 2 else "one of " + ", ".join(quoted)


def unknown(text, names):
    return f"unknown variant `{text}`, expected {variants(names)}"


def attrs_from(cls, record):
    return cls(**record)


def wrapper(kind="webhook", record=None):
    _, rec, cls, wrap = KINDS[KIND_IDS.index(kind)]
    return wrap(attrs_from(cls, record or rec))


def as_dict(attrs, record):
    return {k: getattr(attrs, k) for k in record}


@pytest.fixture
def streams(server):
    config = core.SdkFullConfig(api_key="test-key", streams=core.StreamsConfig(base_url=server.url(BASE)))
    return core.VelmoraSdk(config).streams


# ---------------------------------------------------------------------------
# What each operation sends

NO_BODY = b""
REQUIRED = ("n", "eth", "block", "usa_east", 1, 2)
CREATE_MIN = ('{"name":"n","region":"usa_east","network":"eth","dataset":"block","start_range":1,"end_range":2,'
              '"destination":"webhook","destination_attributes":{"url":"https://h","max_retry":3,'
              '"retry_interval_sec":1,"post_timeout_sec":10},"dataset_batch_size":5,"elastic_batch_enabled":false}')
COUNT = {"total": 3}
FILTER = {"result": {"b": 1, "a": [2.50, "x"]}, "logs": ["l1"]}
PAGE = {"data": [], "pageInfo": {"limit": 10, "offset": 0, "total": 0}}

# (call, method, raw target under the base path, body, reply, result class or None)
OPERATIONS = [
    (lambda s: s.create_stream(*REQUIRED, wrapper(), 5, False), "POST", "streams", CREATE_MIN.encode(), STREAM,
     "Stream"),
    (lambda s: s.create_stream(
        "n", "eth", "writer_actions", "europe_central", -5, 0, wrapper("s3"), 1, True, plan="p",
        threshold_fetch_buffer=2, max_batch_size=3, max_buffer_range_size=4, max_buffer_processing_workers=5,
        keep_distance_from_tip=6, filter_function="Zg==", filter_language="go", include_stream_metadata="none",
        product_type="webhook", status="paused", notification_email="a@b", charge_min_cap=0, fix_block_reorgs=-1,
        extra_destinations=[wrapper("azure"), wrapper("kafka")]),
     "POST", "streams",
     ('{"name":"n","region":"europe_central","network":"eth","dataset":"writer_actions","start_range":-5,'
      '"end_range":0,"destination":"s3","destination_attributes":' + json.dumps(S3, separators=(",", ":")) +
      ',"plan":"p","threshold_fetch_buffer":2,"dataset_batch_size":1,"max_batch_size":3,'
      '"max_buffer_range_size":4,"max_buffer_processing_workers":5,"keep_distance_from_tip":6,'
      '"filter_function":"Zg==","filter_language":"go","include_stream_metadata":"none",'
      '"product_type":"webhook","status":"paused","notification_email":"a@b","charge_min_cap":0,'
      '"fix_block_reorgs":-1,"elastic_batch_enabled":true,"extra_destinations":['
      '{"destination":"azure","destination_attributes":' + json.dumps(AZURE, separators=(",", ":")) + '},'
      '{"destination":"kafka","destination_attributes":' + json.dumps(KAFKA, separators=(",", ":")) + '}]}'
      ).encode(), STREAM, "Stream"),
    (lambda s: s.list_streams(), "GET", "streams?", NO_BODY, PAGE, "ListStreamsResponse"),
    (lambda s: s.list_streams(limit=0, offset=-1), "GET", "streams?offset=-1&limit=0", NO_BODY, PAGE,
     "ListStreamsResponse"),
    (lambda s: s.list_streams(order_direction="desc", stream_type="a b&c"), "GET",
     "streams?type=a+b%26c&order_direction=desc", NO_BODY, PAGE, "ListStreamsResponse"),
    (lambda s: s.list_streams("webhook", 0, 5, "name", "asc"), "GET",
     "streams?type=webhook&offset=0&limit=5&order_by=name&order_direction=asc", NO_BODY, PAGE,
     "ListStreamsResponse"),
    (lambda s: s.delete_all_streams(), "DELETE", "streams", NO_BODY, "", None),
    (lambda s: s.get_stream("s1"), "GET", "streams/s1", NO_BODY, STREAM, "Stream"),
    (lambda s: s.update_stream("s1"), "PATCH", "streams/s1", b"{}", STREAM, "Stream"),
    (lambda s: s.update_stream("s1", memo="m"), "PATCH", "streams/s1", b'{"memo":"m"}', STREAM, "Stream"),
    (lambda s: s.update_stream("s1", destination_attributes=None, extra_destinations=[]), "PATCH", "streams/s1",
     b'{"extra_destinations":[]}', STREAM, "Stream"),
    (lambda s: s.update_stream("s1", memo="m", status="blocked", elastic_batch_enabled=False, dataset="twap",
                               region="asia_east", include_stream_metadata="body", filter_language="wasm",
                               destination_attributes=wrapper("postgres"), name="x\"\\\n\u00e9"),
     "PATCH", "streams/s1",
     ('{"name":"x\\"\\\\\\n\u00e9","region":"asia_east","dataset":"twap","destination":"postgres",'
      '"destination_attributes":' + json.dumps(POSTGRES, separators=(",", ":")) +
      ',"filter_language":"wasm","include_stream_metadata":"body","elastic_batch_enabled":false,'
      '"status":"blocked","memo":"m"}').encode(), STREAM, "Stream"),
    (lambda s: s.delete_stream("s1"), "DELETE", "streams/s1", NO_BODY, "", None),
    (lambda s: s.activate_stream("s1"), "POST", "streams/s1/activate", NO_BODY, "", None),
    (lambda s: s.pause_stream("s1"), "POST", "streams/s1/pause", NO_BODY, "", None),
    (lambda s: s.test_filter("eth", "logs", "0x10", "Zg=="), "POST", "streams/test_filter",
     b'{"network":"eth","dataset":"logs","block":"0x10","filter_function":"Zg=="}', FILTER, "TestFilterResponse"),
    (lambda s: s.test_filter("eth", "block", "1", "f", "javascript"), "POST", "streams/test_filter",
     b'{"network":"eth","dataset":"block","block":"1","filter_function":"f","filter_language":"javascript"}',
     FILTER, "TestFilterResponse"),
    (lambda s: s.get_enabled_count(), "GET", "streams/enabled_count", NO_BODY, COUNT, "EnabledCountResponse"),
    (lambda s: s.get_enabled_count(""), "GET", "streams/enabled_count?type=", NO_BODY, COUNT,
     "EnabledCountResponse"),
    (lambda s: s.get_enabled_count(stream_type="webhook"), "GET", "streams/enabled_count?type=webhook", NO_BODY,
     COUNT, "EnabledCountResponse"),
    # A stream id is one percent-encoded path segment.
    (lambda s: s.get_stream("a/b"), "GET", "streams/a%2Fb", NO_BODY, STREAM, "Stream"),
    (lambda s: s.delete_stream("x?y=1#f"), "DELETE", "streams/x%3Fy%3D1%23f", NO_BODY, "", None),
    (lambda s: s.pause_stream("a b\u00e9"), "POST", "streams/a%20b%C3%A9/pause", NO_BODY, "", None),
]


@pytest.mark.parametrize("call, method, target, body, reply, result", OPERATIONS)
async def test_operation_sends_its_request(streams, server, call, method, target, body, reply, result):
    await check_operation(streams, server, call, reply=reply, method=method, target=BASE + target, body=body,
                          result=result, api_key="test-key")


@pytest.mark.parametrize("call", [
    lambda s: s.get_stream(""),
    lambda s: s.update_stream("..", memo="m"),
    lambda s: s.delete_stream("."),
    lambda s: s.activate_stream(""),
    lambda s: s.pause_stream(".."),
])
async def test_unusable_stream_id_is_refused_before_any_request(streams, server, call):
    await check_refused_before_request(streams, server, call, STREAM)


# ---------------------------------------------------------------------------
# Argument conversion at the call

DATASET_ERR = unknown("Block", DATASETS)


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.create_stream(*REQUIRED, core.WebhookAttributes(**WEBHOOK), 5, True), TypeError,
     "destination_attributes must be one of StreamWebhookDestination, StreamS3Destination, StreamAzureDestination, "
     "StreamPostgresDestination, StreamKafkaDestination \u2014 got WebhookAttributes"),
    (lambda s: s.create_stream(*REQUIRED, None, 5, True), TypeError, "\u2014 got NoneType"),
    (lambda s: s.update_stream("s1", destination_attributes={}), TypeError, "\u2014 got dict"),
    (lambda s: s.update_stream("s1", extra_destinations=(wrapper(), 5, object())), TypeError, "\u2014 got int"),
    (lambda s: s.update_stream("s1", extra_destinations="ab"), TypeError, "\u2014 got str"),
    (lambda s: s.update_stream("s1", extra_destinations=5), TypeError, "'int' object is not iterable"),
    # Destinations are converted before enumeration names, whatever their position.
    (lambda s: s.create_stream(*REQUIRED, 7, 5, True, status="x"), TypeError, "got int"),
    (lambda s: s.update_stream("s1", dataset="x", destination_attributes=7), TypeError, "got int"),
    (lambda s: s.create_stream("n", "eth", "Block", "mars", 1, 2, wrapper(), 5, True), ValueError, DATASET_ERR),
    (lambda s: s.create_stream("n", "eth", "block", "mars", 1, 2, wrapper(), 5, True), ValueError,
     "unknown variant `mars`, expected one of `usa_east`, `europe_central`, `asia_east`"),
    (lambda s: s.create_stream(*REQUIRED, wrapper(), 5, True, product_type="web"), ValueError,
     "unknown variant `web`, expected `stream` or `webhook`"),
    (lambda s: s.create_stream(*REQUIRED, wrapper(), 5, True, filter_language="Go"), ValueError,
     unknown("Go", ["javascript", "go", "wasm"])),
    (lambda s: s.update_stream("s1", status="Paused"), ValueError,
     unknown("Paused", ["active", "paused", "terminated", "completed", "blocked"])),
    (lambda s: s.update_stream("s1", include_stream_metadata=""), ValueError,
     unknown("", ["body", "header", "none"])),
    (lambda s: s.update_stream("s1", region=" usa_east"), ValueError,
     unknown(" usa_east", ["usa_east", "europe_central", "asia_east"])),
    (lambda s: s.create_stream(*REQUIRED, wrapper(), 5), TypeError, "missing 1 required positional argument"),
    (lambda s: s.create_stream(*REQUIRED, wrapper(), 5, 1), TypeError, "argument 'elastic_batch_enabled'"),
    (lambda s: s.create_stream(*REQUIRED, wrapper(), 5, True, charge_min_cap=2**31), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda s: s.list_streams(offset=2**63), OverflowError, ""),
    (lambda s: s.get_stream(5), TypeError, "argument 'id'"),
])
async def test_bad_arguments_raise_at_the_call(streams, server, call, error, message):
    check_raises_at_call(streams, server, call, error, message)


@pytest.mark.parametrize("dataset, language, message", [
    ("Block", None, DATASET_ERR),
    ("block_with_receipts_trace", "JS", unknown("block_with_receipts_trace", DATASETS)),
    ("block", "JS", unknown("JS", ["javascript", "go", "wasm"])),
])
async def test_filter_test_names_are_parsed_when_awaited(streams, server, dataset, language, message):
    awaitable = streams.test_filter("eth", dataset, "1", "f", language)
    with pytest.raises(ValueError) as info:
        await awaitable
    assert str(info.value) == message
    assert server.requests == []


async def test_extra_destinations_take_any_iterable_and_copy_the_settings(streams, server):
    reply_json(server, STREAM)
    attrs = core.S3Attributes(**S3)
    dest = core.StreamS3Destination(attrs)
    attrs.bucket = "changed-after-wrapping"
    await streams.update_stream("s1", extra_destinations=(d for d in [dest]))
    body = server.single().json()
    assert body == {"extra_destinations": [{"destination": "s3", "destination_attributes": S3}]}


# ---------------------------------------------------------------------------
# The stream record and its destinations


GET = lambda s: s.get_stream("s1")  # noqa: E731


@pytest.mark.parametrize("kind, record, cls, wrap", KINDS, ids=KIND_IDS)
async def test_primary_and_extra_destinations_of_every_kind(streams, server, kind, record, cls, wrap):
    settings_first = {"destination_attributes": record, **STREAM, "destination": kind}
    body = {**settings_first, "extra_destinations": [
        {"destination": kind, "destination_attributes": record},
        {"x": {"y": [1]}, "destination_attributes": record, "z": None, "destination": kind},
        [kind, list(record.values()) + [None] * (FIELDS[kind] - len(record))],
    ]}
    s = await decode(streams, server, GET, body)
    assert type(s.destination_attributes) is wrap
    assert s.destination_attributes is s.destination_attributes
    assert type(s.destination_attributes.attributes) is cls
    assert as_dict(s.destination_attributes.attributes, record) == record
    extras = s.extra_destinations
    assert extras is not s.extra_destinations and extras == s.extra_destinations
    assert [type(e) for e in extras] == [wrap] * 3
    assert all(as_dict(e.attributes, record) == record for e in extras)


async def test_stream_with_required_fields_only(streams, server):
    s = await decode(streams, server, GET, STREAM)
    assert (s.id, s.sequence, s.start_range, s.end_range, s.dataset) == ("s1", 7, 1, -1, "block")
    assert s.destination_attributes is None and s.extra_destinations is None and s.address_book_config is None
    assert s.plan is None and s.elastic_batch_enabled is None and s.fix_block_reorgs is None


async def test_stream_optional_fields_and_read_only_attributes(streams, server):
    book = {"address_book_id": "ab", "objects_filter_path": None, "elements_filter_paths": ["$.a"]}
    s = await decode(streams, server, GET, {**STREAM, "status": "weird", "fix_block_reorgs": -2147483648,
                                            "charge_min_cap": 0, "elastic_batch_enabled": True,
                                            "address_book_config": book, "extra_destinations": [],
                                            "owner": {"nested": [1, 2]}, "memo": None})
    assert (s.status, s.fix_block_reorgs, s.charge_min_cap, s.elastic_batch_enabled) == ("weird", -2**31, 0, True)
    assert s.extra_destinations == [] and s.memo is None
    abc = s.address_book_config
    assert (abc.address_book_id, abc.objects_filter_path, abc.elements_filter_paths) == ("ab", None, ["$.a"])
    abc.address_book_id = "changed"
    assert s.address_book_config.address_book_id == "ab"
    with pytest.raises(AttributeError):
        s.status = "x"
    with pytest.raises(AttributeError):
        del s.memo
    with pytest.raises(TypeError):
        core.Stream()


@pytest.mark.parametrize("extra", [
    {},
    {"destination": "webhook"},
    {"destination_attributes": WEBHOOK},
    {"destination": None, "destination_attributes": WEBHOOK},
    {"destination": "sftp", "destination_attributes": WEBHOOK},
    {"destination": "S3", "destination_attributes": S3},
    {"destination": "s3", "destination_attributes": {k: v for k, v in S3.items() if k != "bucket"}},
    {"destination": "webhook", "destination_attributes": {**WEBHOOK, "max_retry": 2147483648}},
    {"destination": "webhook", "destination_attributes": {**WEBHOOK, "max_retry": 3.0}},
    {"destination": "webhook", "destination_attributes": list(WEBHOOK.values()) + [None, None, None]},
    {"destination": "webhook", "destination_attributes": None},
])
async def test_unreadable_primary_destination_leaves_the_stream_without_one(streams, server, extra):
    s = await decode(streams, server, GET, {**STREAM, **extra})
    assert s.destination_attributes is None and s.id == "s1"


async def test_repeated_primary_destination_keys_give_no_destination(streams, server):
    text = json.dumps(STREAM)[:-1] + ', "destination": "webhook", "destination": "webhook", ' \
        '"destination_attributes": ' + json.dumps(WEBHOOK) + "}"
    assert (await decode(streams, server, GET, text)).destination_attributes is None
    dup_inside = json.dumps(STREAM)[:-1] + ', "destination": "webhook", "destination_attributes": ' \
        '{"url": "a", "url": "b", "max_retry": 1, "retry_interval_sec": 1, "post_timeout_sec": 1}}'
    assert (await decode(streams, server, GET, dup_inside)).destination_attributes is None


async def test_primary_destination_kind_may_be_an_object_naming_it(streams, server):
    for kind in ({"webhook": None}, {"webhook": {}}):
        s = await decode(streams, server, GET, {**STREAM, "destination": kind, "destination_attributes": WEBHOOK})
        assert type(s.destination_attributes) is core.StreamWebhookDestination


@pytest.mark.parametrize("element, message", [
    ({"destination": "webhook"}, "missing field `destination_attributes`"),
    ({"destination_attributes": WEBHOOK}, "missing field `destination`"),
    ({}, "missing field `destination`"),
    ({"destination": "webhook", "destination_attributes": WEBHOOK, "destination": "s3"},
     "duplicate field `destination`"),
    ({"destination": "sftp", "destination_attributes": WEBHOOK},
     "unknown variant, expected one of `webhook`, `s3`, `azure`, `postgres`, `kafka`"),
    ({"destination": "webhook", "destination_attributes": None},
     "invalid type: null, expected struct WebhookAttributes"),
    ({"destination": "s3", "destination_attributes": "x"}, "invalid type: string, expected struct S3Attributes"),
    ({"destination_attributes": "x", "destination": "s3"}, "invalid type: string, expected struct S3Attributes"),
    ({"destination": "webhook", "destination_attributes": {"URL": "h", "max_retry": 1}}, "missing field `url`"),
    ({"destination_attributes": list(WEBHOOK.values()), "destination": "webhook"},
     "invalid length 4, expected struct WebhookAttributes with 6 elements"),
    ({"destination_attributes": list(WEBHOOK.values()) + [None, None, None], "destination": "webhook"},
     "invalid length 7, expected 6 elements in sequence"),
    ({"destination_attributes": {**WEBHOOK, "max_retry": -2147483649}, "destination": "webhook"},
     "invalid value: integer, expected i32"),
    (["webhook"], "invalid length 1, expected adjacently tagged enum DestinationAttributes"),
    ([], "invalid length 0, expected adjacently tagged enum DestinationAttributes"),
    ([1, WEBHOOK], "invalid type: integer, expected variant identifier"),
    (["webhook", WEBHOOK, 1], "trailing characters"),
    ("webhook", "invalid type: string, expected adjacently tagged enum DestinationAttributes"),
])
async def test_faulty_extra_destination_fails_the_whole_response(streams, server, element, message):
    body = json.dumps({**STREAM, "extra_destinations": [element]})
    if message == "duplicate field `destination`":
        body = json.dumps(STREAM)[:-1] + ', "extra_destinations": [{"destination": "webhook", ' \
            '"destination_attributes": ' + json.dumps(WEBHOOK) + ', "destination": "s3"}]}'
    assert (await decode_error(streams, server, GET, body)).startswith(message + " at line ")
    reply_json(server, {"data": [json.loads(body)], "pageInfo": PAGE["pageInfo"]})
    with pytest.raises(core.DecodeError):
        await streams.list_streams()


@pytest.mark.parametrize("body, message", [
    ([], "invalid type: sequence, expected struct Stream"),
    ({k: v for k, v in STREAM.items() if k != "sequence"}, "missing field `sequence`"),
    ({k: v for k, v in STREAM.items() if k not in ("name", "network")}, "missing field `name`"),
    (json.dumps(STREAM)[:-1] + ', "id": "again"}', "duplicate field `id`"),
    (json.dumps(STREAM)[:-1] + ', "plan": null, "plan": "p"}', "duplicate field `plan`"),
    ({**STREAM, "sequence": "5"}, "invalid type: string, expected i64"),
    ({**STREAM, "sequence": 5.0}, "invalid type: floating point, expected i64"),
    ({**STREAM, "address_book_config": {"address_book_id": "a"}}, "missing field `elements_filter_paths`"),
    (json.dumps(STREAM)[:-1] + ', "address_book_config": nul}', "expected ident"),
])
async def test_stream_record_faults(streams, server, body, message):
    assert (await decode_error(streams, server, GET, body)).startswith(message)


STREAM_TEXT = json.dumps(STREAM)[:-1]


# An empty body, and bodies that end where a value of each kind of record
# should begin: the reader reports the end of the text, never "expected value".
@pytest.mark.parametrize("call, body", [
    (lambda s: s.get_stream("s1"), ""),                                             # struct
    (lambda s: s.get_stream("s1"), " \n"),
    (lambda s: s.get_stream("s1"), '{"id": '),
    (lambda s: s.get_stream("s1"), STREAM_TEXT + ', "extra_destinations": [{"destination": '),  # tagged enum
    (lambda s: s.get_stream("s1"), STREAM_TEXT + ', "extra_destinations": [{"destination": "webhook", '
                                                 '"destination_attributes": '),
    (lambda s: s.get_stream("s1"), STREAM_TEXT + ', "destination_attributes": '),   # held value
    (lambda s: s.get_stream("s1"), STREAM_TEXT + ', "destination": '),
    (lambda s: s.list_streams(), ""),                                               # list
    (lambda s: s.list_streams(), '{"data": '),
    (lambda s: s.list_streams(), '{"data": [], "pageInfo": '),
    (lambda s: s.get_enabled_count(), ""),
    (lambda s: s.test_filter("eth", "block", "1", "f"), '{"result": '),
], ids=["struct", "struct-blank", "struct-field", "tagged-enum-tag", "tagged-enum-content", "held-value",
        "held-kind", "list", "list-field", "list-record", "count", "filter-result"])
async def test_end_of_text_where_a_value_belongs(streams, server, call, body):
    reply_json(server, body)
    with pytest.raises(core.DecodeError) as info:
        await call(streams)
    line = body.count("\n") + 1
    column = len(body) - (body.rfind("\n") + 1)
    assert str(info.value).startswith(
        f"Failed to decode response: EOF while parsing a value at line {line} column {column}\nBody: ")


async def test_decode_error_withholds_destination_credentials(streams, server):
    for kind, record, _, _ in KINDS:
        body = {**STREAM, "destination": kind, "destination_attributes": record,
                "extra_destinations": [{"destination": kind, "destination_attributes": record}, 5]}
        reply_json(server, body)
        with pytest.raises(core.DecodeError) as info:
            await streams.get_stream("s1")
        text = str(info.value) + info.value.body + repr(info.value)
        assert not [s for s in SECRETS if s in text]
        assert info.value.body == "(withheld: the reply may carry credentials)"
    for kind, record, cls, wrap in KINDS:
        attrs = attrs_from(cls, record)
        text = repr(attrs) + repr(wrap(attrs)) + str(attrs)
        assert not [s for s in SECRETS if s in text]


@pytest.mark.parametrize("status", [404, 500])
async def test_service_status_errors(streams, server, status):
    reply_json(server, "<html>nope</html>", status)
    with pytest.raises(core.ApiError) as info:
        await streams.delete_stream("s1")
    assert (info.value.status, info.value.body) == (status, "<html>nope</html>")
    reply_json(server, STREAM, status)  # a valid record is not read on an error status
    with pytest.raises(core.ApiError):
        await streams.create_stream(*REQUIRED, wrapper(), 5, True)


async def test_unit_endings_ignore_a_2xx_body(streams, server):
    server.set_default(Reply(200, b"not json at all"))
    assert await streams.delete_stream("s1") is None
    assert await streams.delete_all_streams() is None


# ---------------------------------------------------------------------------
# Response records


async def test_list_response(streams, server):
    reply_json(server, {"data": [STREAM, {**STREAM, "id": "s2", "destination": "kafka",
                                          "destination_attributes": KAFKA}],
                        "pageInfo": {"limit": 2, "offset": 4, "total": 10}})
    out = await streams.list_streams()
    assert [s.id for s in out.data] == ["s1", "s2"]
    assert out.data[0] is out.data[0] and out.data is not out.data
    assert type(out.data[1].destination_attributes) is core.StreamKafkaDestination
    info = out.page_info
    assert (info.limit, info.offset, info.total) == (2, 4, 10)
    info.limit = 99
    assert out.page_info.limit == 2
    reply_json(server, [[], [1, 0, 0]])
    assert (await streams.list_streams()).data == []
    reply_json(server, {"data": [], "page_info": {"limit": 1, "offset": 0, "total": 0}})
    with pytest.raises(core.DecodeError, match="missing field `pageInfo`"):
        await streams.list_streams()


@pytest.mark.parametrize("result, text", [
    ({"b": 1, "a": 2.50}, '{"a":2.5,"b":1}'),
    (None, "null"),
    ("abc", '"abc"'),
    ([1, {"y": True, "x": None}], '[1,{"x":null,"y":true}]'),
])
async def test_filter_result_is_kept_as_compact_json_text(streams, server, result, text):
    reply_json(server, json.dumps({"result": result, "logs": ["a", "b"]}, indent=2))
    out = await streams.test_filter("eth", "block", "1", "f")
    assert (out.result, out.logs) == (text, ["a", "b"])


async def test_count_and_filter_faults(streams, server):
    reply_json(server, [3])
    assert (await streams.get_enabled_count()).total == 3
    reply_json(server, '{"result": {"b": 1, "b": 2}, "logs": []}')
    assert (await streams.test_filter("eth", "block", "1", "f")).result == '{"b":2}'
    for body, message in (({"logs": []}, "missing field `result`"), ({"result": 1, "logs": None},
                          "invalid type: null, expected a sequence")):
        reply_json(server, body)
        with pytest.raises(core.DecodeError, match=message):
            await streams.test_filter("eth", "block", "1", "f")
    with pytest.raises(TypeError):
        core.EnabledCountResponse()


# ---------------------------------------------------------------------------
# Record classes


def test_attribute_constructors_and_conversions():
    w = core.WebhookAttributes("u", 1, 2, 3, "gzip", "t" * 32)
    assert (w.compression, w.security_token) == ("gzip", "t" * 32)
    assert core.WebhookAttributes("u", 1, 2, 3).compression is None
    assert core.WebhookAttributes.__text_signature__ == \
        "(url, max_retry, retry_interval_sec, post_timeout_sec, compression=None, security_token=None)"
    assert core.AddressBookConfig.__text_signature__ == \
        "(address_book_id, elements_filter_paths, objects_filter_path=None)"
    book = core.AddressBookConfig("id", ("a", "b"))
    paths = book.elements_filter_paths
    paths.append("c")
    assert book.elements_filter_paths == ["a", "b"] and book.objects_filter_path is None
    with pytest.raises(TypeError, match="argument 'elements_filter_paths': Can't extract `str` to `Vec`"):
        core.AddressBookConfig("id", "ab")
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        core.WebhookAttributes("u", 2**31, 1, 1)
    w.max_retry = -2**31
    assert w.max_retry == -2**31
    with pytest.raises(TypeError, match="argument 'use_ssl': 'int' object cannot be cast as 'bool'"):
        core.S3Attributes(*[S3[k] for k in list(S3)[:9]], use_ssl=1)
    with pytest.raises(TypeError, match=r"PostgresAttributes.__new__\(\) missing 1 required positional argument"):
        core.PostgresAttributes(*list(POSTGRES.values())[:8])
    with pytest.raises(TypeError, match="argument 'url'"):
        w.url = None
    assert w.url == "u"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del w.compression


def test_destination_wrappers():
    attrs = core.S3Attributes(**S3)
    by_kw, by_pos = core.StreamS3Destination(attrs=attrs), core.StreamS3Destination(attrs)
    assert as_dict(by_kw.attributes, S3) == as_dict(by_pos.attributes, S3) == S3
    attrs.bucket = "x"
    copy = by_kw.attributes
    copy.bucket = "y"
    assert by_kw.attributes.bucket == "b"
    assert core.StreamS3Destination.__text_signature__ == "(attrs)"
    with pytest.raises(TypeError, match="argument 'attrs'"):
        core.StreamS3Destination(core.WebhookAttributes(**WEBHOOK))
    with pytest.raises(AttributeError):
        by_kw.attributes = attrs
