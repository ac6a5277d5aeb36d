"""Streams API: the stream enumerations, the destination attribute records and
their wrappers, the address book link, the response records and the Streams
client with its methods in the order of its method table.

The stream record and the list response hold a destination choice and Python
objects; they are written by hand (core/streams/, python/streams_destination.cpp)
and only described here. The create/update bodies are in streams_bodies.py."""
from _dsl import client, enum, field, includes, method, param, pyclass, record

includes(
    "core/streams/client.hpp",
    "python/streams_destination.hpp",
)

# ---------------------------------------------------------------------------
# Enumerations, by their JSON names

enum("StreamDataset", [
    ("Block", "block"),
    ("BlockWithReceipts", "block_with_receipts"),
    ("Transactions", "transactions"),
    ("Logs", "logs"),
    ("Receipts", "receipts"),
    ("TraceBlocks", "trace_blocks"),
    ("DebugTraces", "debug_traces"),
    ("BlockWithReceiptsDebugTrace", "block_with_receipts_debug_trace"),
    ("BlockWithReceiptsTraceBlock", "block_with_receipts_trace_block"),
    ("BlobSidecars", "blob_sidecars"),
    ("ProgramsWithLogs", "programs_with_logs"),
    ("Ledger", "ledger"),
    ("Events", "events"),
    ("Orders", "orders"),
    ("Trades", "trades"),
    ("BookUpdates", "book_updates"),
    ("Twap", "twap"),
    ("WriterActions", "writer_actions"),
])
enum("StreamRegion", [("UsaEast", "usa_east"), ("EuropeCentral", "europe_central"), ("AsiaEast", "asia_east")])
enum("FilterLanguage", [("Javascript", "javascript"), ("Go", "go"), ("Wasm", "wasm")])
enum("StreamMetadataLocation", [("Body", "body"), ("Header", "header"), ("None_", "none")])
enum("ProductType", [("Stream", "stream"), ("Webhook", "webhook")])
enum("StreamStatus", [("Active", "active"), ("Paused", "paused"), ("Terminated", "terminated"),
                      ("Completed", "completed"), ("Blocked", "blocked")])

# ---------------------------------------------------------------------------
# Destination attribute records

RETRY_WAIT = "Seconds to wait between retry attempts."

record("WebhookAttributes", "Configuration for delivering stream batches to an HTTP webhook endpoint.", [
    field("url", "str", "Destination URL that receives batched stream payloads."),
    field("max_retry", "i32",
          "Maximum number of retry attempts for a failed delivery. Must be in the range 1\u201310."),
    field("retry_interval_sec", "i32", RETRY_WAIT),
    field("post_timeout_sec", "i32", "Timeout in seconds for each POST request."),
    field("security_token", "opt[str]",
          "Optional token included with each request so the receiver can verify authenticity. "
          "When supplied, must be at least 32 bytes (256 bits)."),
    field("compression", "opt[str]",
          "Compression applied to the payload (e.g. `none`, `gzip`). "
          "When omitted the server defaults to no compression."),
], ctor=True, write=True,
   signature="WebhookAttributes(url, max_retry, retry_interval_sec, post_timeout_sec, "
             "compression=None, security_token=None)")

record("S3Attributes", "Configuration for delivering stream batches to an S3-compatible object store.", [
    field("endpoint", "str", "S3 service endpoint (e.g. `s3.amazonaws.com`)."),
    field("access_key", "str", "Access key used to authenticate with the S3 endpoint."),
    field("secret_key", "str", "Secret key used to authenticate with the S3 endpoint."),
    field("bucket", "str", "Target bucket name."),
    field("object_prefix", "str", "Key prefix prepended to each written object."),
    field("compression", "str", "Compression applied to written objects (e.g. `none`, `gzip`)."),
    field("file_type", "str", "File format/extension for written objects (e.g. `.json`)."),
    field("max_retry", "i32", "Maximum number of retry attempts for a failed write."),
    field("retry_interval_sec", "i32", RETRY_WAIT),
    field("use_ssl", "opt[bool]", "Whether to use TLS when connecting to the endpoint."),
], ctor=True, write=True)

record("AzureAttributes", "Configuration for delivering stream batches to Azure Blob Storage.", [
    field("storage_account", "str", "Azure storage account name."),
    field("sas_token", "str", "SAS token used to authorize writes."),
    field("container", "str", "Container that receives written blobs."),
    field("compression", "str", "Compression applied to written blobs (e.g. `none`, `gzip`)."),
    field("file_type", "str", "File format/extension for written blobs (e.g. `.json`)."),
    field("max_retry", "i32", "Maximum number of retry attempts for a failed write."),
    field("retry_interval_sec", "i32", RETRY_WAIT),
    field("blob_prefix", "opt[str]", "Optional name prefix prepended to each written blob."),
], ctor=True, write=True)

record("PostgresAttributes", "Configuration for delivering stream batches to a PostgreSQL database.", [
    field("host", "str", "Database host."),
    field("port", "i32", "Database port."),
    field("database", "str", "Database name."),
    field("username", "str", "Username used to authenticate."),
    field("password", "str", "Password used to authenticate."),
    field("table_name", "str", "Destination table for inserted rows."),
    field("sslmode", "str", "Postgres SSL mode. The Velmora API accepts only `disable` or `require`."),
    field("max_retry", "i32", "Maximum number of retry attempts for a failed write."),
    field("retry_interval_sec", "i32", RETRY_WAIT),
], ctor=True, write=True)

record("KafkaAttributes", "Configuration for delivering stream batches to a Kafka topic.", [
    field("bootstrap_servers", "str", "Comma-separated list of Kafka broker addresses (host:port)."),
    field("topic_name", "str", "Destination topic."),
    field("compression_type", "str", "Compression codec applied to produced messages (e.g. `none`, `gzip`)."),
    field("batch_size", "i32", "Maximum number of messages grouped per produce request."),
    field("linger_ms", "i32", "Milliseconds the producer waits to batch additional messages."),
    field("max_message_bytes", "i32", "Maximum size in bytes of a single Kafka message (`max_message_bytes`)."),
    field("timeout_sec", "i32", "Request timeout in seconds."),
    field("max_retry", "i32", "Maximum number of retry attempts for a failed produce."),
    field("retry_interval_sec", "i32", RETRY_WAIT),
    field("username", "opt[str]", "Optional SASL username."),
    field("password", "opt[str]", "Optional SASL password."),
    field("protocol", "opt[str]", "Optional security protocol (e.g. `SASL_SSL`)."),
    field("mechanisms", "opt[str]", "Optional SASL mechanism (e.g. `PLAIN`, `SCRAM-SHA-256`)."),
], ctor=True, write=True)

record("AddressBookConfig",
       "Links a stream's filter to an address book so JSON paths resolve against its\nmanaged address set.", [
           field("address_book_id", "str", "Identifier of the address book to use."),
           field("objects_filter_path", "opt[str]",
                 "Optional JSON path that resolves to an object whose fields are matched against the book."),
           field("elements_filter_paths", "list[str]",
                 "JSON paths whose resolved values are matched against the book's addresses."),
       ], ctor=True, write=True,
       signature="AddressBookConfig(address_book_id, elements_filter_paths, objects_filter_path=None)")

# The destination wrappers: the class names the kind, `attributes` holds a copy
# of the settings.
DESTINATIONS = [
    ("StreamWebhookDestination", "WebhookAttributes"),
    ("StreamS3Destination", "S3Attributes"),
    ("StreamAzureDestination", "AzureAttributes"),
    ("StreamPostgresDestination", "PostgresAttributes"),
    ("StreamKafkaDestination", "KafkaAttributes"),
]
for _name, _attrs in DESTINATIONS:
    record(_name, "", [field("attributes", _attrs, arg="attrs")], ctor=True, read=False, readonly=True)

DESTINATION_UNION = "typing.Union[" + ", ".join(n for n, _ in DESTINATIONS) + "]"

# ---------------------------------------------------------------------------
# Response records

record("PageInfo", "Pagination metadata returned alongside a paginated result set.", [
    field("limit", "i64", "Page size used for this response."),
    field("offset", "i64", "Starting index of this page within the full result set."),
    field("total", "i64", "Total number of items matching the query across all pages."),
])

record("TestFilterResponse", "Result of a `test_filter` call.", [
    field("result", "str",
          "Filter output as a JSON string. Shape depends on the dataset and the user's filter function.",
          read_with="velmora::streams::deserialize_as_json_string",
          read_with_header="core/streams/json_string.hpp"),
    field("logs", "list[str]", "Log lines emitted by the filter function during evaluation."),
])

record("EnabledCountResponse", "Result of `get_enabled_count`.", [
    field("total", "i64", "Total count of currently enabled streams."),
])

# Filter and paging values of `list_streams` (its query; "type" carries
# `stream_type`).
record("ListStreamsParams", fields=[
    field("stream_type", "opt[str]"),
    field("offset", "opt[i64]"),
    field("limit", "opt[i64]"),
    field("order_by", "opt[str]"),
    field("order_direction", "opt[str]"),
], py=False, read=False)

# Body of POST "streams/test_filter".
record("TestFilterParams", fields=[
    field("network", "str"),
    field("dataset", "StreamDataset"),
    field("block", "str"),
    field("filter_function", "str"),
    field("filter_language", "opt[FilterLanguage]"),
    field("address_book_config", "opt[AddressBookConfig]"),
], py=False, read=False, write=True)

# ---------------------------------------------------------------------------
# The read-only stream classes (python/streams_destination.cpp)

_STREAM_ATTRS = [
    ("id", "builtins.str"), ("name", "builtins.str"), ("status", "builtins.str"),
    ("created_at", "builtins.str"), ("updated_at", "builtins.str"), ("sequence", "builtins.int"),
    ("network", "builtins.str"), ("dataset", "builtins.str"), ("region", "builtins.str"),
    ("start_range", "builtins.int"), ("end_range", "builtins.int"),
    ("plan", "typing.Optional[builtins.str]"),
    ("threshold_fetch_buffer", "typing.Optional[builtins.int]"),
    ("dataset_batch_size", "typing.Optional[builtins.int]"),
    ("max_batch_size", "typing.Optional[builtins.int]"),
    ("max_buffer_range_size", "typing.Optional[builtins.int]"),
    ("max_buffer_processing_workers", "typing.Optional[builtins.int]"),
    ("keep_distance_from_tip", "typing.Optional[builtins.int]"),
    ("filter_function", "typing.Optional[builtins.str]"),
    ("filter_language", "typing.Optional[builtins.str]"),
    ("include_stream_metadata", "typing.Optional[builtins.str]"),
    ("product_type", "typing.Optional[builtins.str]"),
    ("notification_email", "typing.Optional[builtins.str]"),
    ("fix_block_reorgs", "typing.Optional[builtins.int]"),
    ("current_hash", "typing.Optional[builtins.str]"),
    ("elastic_batch_enabled", "typing.Optional[builtins.bool]"),
    ("vl_account_id", "typing.Optional[builtins.str]"),
    ("charge_min_cap", "typing.Optional[builtins.int]"),
    ("memo", "typing.Optional[builtins.str]"),
    ("address_book_config", "typing.Optional[AddressBookConfig]"),
    ("destination_attributes", f"typing.Optional[{DESTINATION_UNION}]"),
    ("extra_destinations", f"typing.Optional[typing.List[{DESTINATION_UNION}]]"),
]
pyclass("Stream", _STREAM_ATTRS)
pyclass("ListStreamsResponse", [("data", "builtins.list[Stream]"), ("page_info", "PageInfo")])

# ---------------------------------------------------------------------------
# The client

ID = param("id", "str")
DEST = param("destination_attributes", "any", annotation=DESTINATION_UNION)
OPT_DEST = param("destination_attributes", "opt[any]", annotation=f"typing.Optional[{DESTINATION_UNION}]")
EXTRA = param("extra_destinations", "opt[any]",
              annotation=f"typing.Optional[typing.Iterable[{DESTINATION_UNION}]]")


def _opt(*names_types):
    return [param(n, "opt[" + t + "]") for n, t in names_types]


client("StreamsApiClient", [
    method("create_stream", [
        param("name", "str"), param("network", "str"), param("dataset", "str"), param("region", "str"),
        param("start_range", "i64"), param("end_range", "i64"), DEST,
        param("dataset_batch_size", "i64"), param("elastic_batch_enabled", "bool"),
        *_opt(("plan", "str"), ("threshold_fetch_buffer", "i64"), ("max_batch_size", "i64"),
              ("max_buffer_range_size", "i64"), ("max_buffer_processing_workers", "i64"),
              ("keep_distance_from_tip", "i64"), ("filter_function", "str"), ("filter_language", "str"),
              ("include_stream_metadata", "str"), ("product_type", "str"), ("status", "str"),
              ("notification_email", "str"), ("charge_min_cap", "i32"), ("fix_block_reorgs", "i32")),
        EXTRA,
    ], "Stream",
        "Creates a stream that delivers batches of `dataset` on `network` to the configured\n"
        "destination. Delivery starts at `start_range` (a past block backfills) or at the\n"
        "chain tip, and ends at `end_range`. An optional base64-encoded JavaScript filter\n"
        "(`filter_function`) shapes each batch. `status` creates the stream active or\n"
        "paused; `fix_block_reorgs`, `keep_distance_from_tip`, `elastic_batch_enabled`,\n"
        "`notification_email` and `extra_destinations` set reorg handling, the distance\n"
        "kept from the tip, elastic batching, notification e-mails and further\n"
        "destinations that every batch must reach.",
        op="velmora::py::streams_create_stream", body="CreateStreamParams"),
    method("list_streams", _opt(("stream_type", "str"), ("offset", "i64"), ("limit", "i64"),
                                ("order_by", "str"), ("order_direction", "str")),
           "ListStreamsResponse",
           "Returns a page of the account's streams with their full configuration. Page\n"
           "with `offset` and `limit`, sort with `order_by` and `order_direction`, and\n"
           "filter by `stream_type`.",
           op="velmora::streams::list_streams", body="ListStreamsParams"),
    method("delete_all_streams", [], None,
           "Deletes every stream of the account. Takes no filter and cannot be undone.",
           op="velmora::streams::delete_all_streams"),
    method("get_stream", [ID], "Stream", "Returns one stream by ID.",
           op="velmora::streams::get_stream"),
    method("update_stream", [
        ID,
        *_opt(("name", "str"), ("network", "str"), ("dataset", "str"), ("region", "str"),
              ("start_range", "i64"), ("end_range", "i64")),
        OPT_DEST,
        *_opt(("plan", "str"), ("threshold_fetch_buffer", "i64"), ("dataset_batch_size", "i64"),
              ("max_batch_size", "i64"), ("max_buffer_range_size", "i64"),
              ("max_buffer_processing_workers", "i64"), ("keep_distance_from_tip", "i64"),
              ("filter_function", "str"), ("filter_language", "str"), ("include_stream_metadata", "str"),
              ("notification_email", "str"), ("charge_min_cap", "i32"), ("fix_block_reorgs", "i32"),
              ("elastic_batch_enabled", "bool"), ("status", "str"), ("memo", "str")),
        EXTRA,
    ], "Stream",
        "Changes a stream. Only the fields given are changed; the others keep their\n"
        "values.",
        op="velmora::py::streams_update_stream", body="UpdateStreamParams"),
    method("delete_stream", [ID], None, "Deletes one stream by ID.",
           op="velmora::streams::delete_stream"),
    method("activate_stream", [ID], None,
           "Activates a paused stream; delivery resumes from its current position.",
           op="velmora::streams::activate_stream"),
    method("pause_stream", [ID], None,
           "Pauses a stream; delivery halts until the stream is activated again.",
           op="velmora::streams::pause_stream"),
    method("test_filter", [param("network", "str"), param("dataset", "str"), param("block", "str"),
                           param("filter_function", "str"), param("filter_language", "opt[str]")],
           "TestFilterResponse",
           "Runs a filter function against one block of `network` and `dataset` and\n"
           "returns its output and logs, to check a filter before it is attached to a\n"
           "live stream.",
           op="velmora::py::streams_test_filter"),
    method("get_enabled_count", _opt(("stream_type", "str")), "EnabledCountResponse",
           "Returns the number of enabled (active) streams, optionally of one stream type.",
           op="velmora::streams::get_enabled_count"),
])
