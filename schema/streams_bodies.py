"""Streams API request bodies: POST "streams" and PATCH "streams/{id}".

The primary destination stands in the body itself as "destination" and
"destination_attributes" (written by core/streams/destination.cpp), so these
bodies name the hand-written destination choice; that choice builds on the
attribute records of schema/streams.py, hence an area of their own."""
from _dsl import field, record

DESTINATION = "::velmora::DestinationAttributes"
DESTINATION_HEADER = "core/streams/destination.hpp"


def _opt(name, type):
    return field(name, "opt[" + type + "]")


def _head(kind):
    """name .. end_range: required in a new stream, optional in a change."""
    return [kind("name", "str"), kind("region", "StreamRegion"), kind("network", "str"),
            kind("dataset", "StreamDataset"), kind("start_range", "i64"), kind("end_range", "i64")]


def _destination(type):
    return field("destination", type, write_members="velmora::streams::write_destination_members",
                 header=DESTINATION_HEADER)


def _settings(dataset_batch_size):
    """plan .. include_stream_metadata."""
    return [_opt("plan", "str"), _opt("threshold_fetch_buffer", "i64"),
            field("dataset_batch_size", dataset_batch_size), _opt("max_batch_size", "i64"),
            _opt("max_buffer_range_size", "i64"), _opt("max_buffer_processing_workers", "i64"),
            _opt("keep_distance_from_tip", "i64"), _opt("filter_function", "str"),
            _opt("filter_language", "FilterLanguage"), _opt("address_book_config", "AddressBookConfig"),
            _opt("include_stream_metadata", "StreamMetadataLocation")]


_NOTIFY = [_opt("notification_email", "str"), _opt("charge_min_cap", "i32"), _opt("fix_block_reorgs", "i32")]
# An array of objects, each holding "destination" and "destination_attributes".
_EXTRA = _opt("extra_destinations", "list[" + DESTINATION + "]")

# POST "streams".
record("CreateStreamParams", fields=[
    *_head(field), _destination(DESTINATION), *_settings("i64"),
    _opt("product_type", "ProductType"), _opt("status", "StreamStatus"), *_NOTIFY,
    field("elastic_batch_enabled", "bool"), _EXTRA,
], py=False, read=False, write=True)

# PATCH "streams/{id}": only the fields given are sent.
record("UpdateStreamParams", fields=[
    *_head(_opt), _destination("opt[" + DESTINATION + "]"), *_settings("opt[i64]"), *_NOTIFY,
    _opt("elastic_batch_enabled", "bool"), _opt("status", "StreamStatus"), _opt("memo", "str"), _EXTRA,
], py=False, read=False, write=True)
