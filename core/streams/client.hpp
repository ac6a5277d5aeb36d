// Streams operations: create, list, read, change, pause, activate and delete
// streams, count the enabled ones and test a filter function. Every request
// goes to the Streams base URL through the keyed client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/runtime/task.hpp"
#include "core/streams/stream.hpp"
#include "velmora/records/streams.hpp"
#include "velmora/records/streams_bodies.hpp"

namespace velmora::streams {

using OptStr = std::optional<std::string>;

// POST "streams".
rt::Task<Result<Stream>> create_stream(SdkConfig cfg, CreateStreamParams params);
// GET "streams?..." (the query is always opened).
rt::Task<Result<ListStreamsResponse>> list_streams(SdkConfig cfg, ListStreamsParams params);
// DELETE "streams".
rt::Task<Result<void>> delete_all_streams(SdkConfig cfg);
// GET "streams/{id}".
rt::Task<Result<Stream>> get_stream(SdkConfig cfg, std::string id);
// PATCH "streams/{id}".
rt::Task<Result<Stream>> update_stream(SdkConfig cfg, std::string id, UpdateStreamParams params);
// DELETE "streams/{id}".
rt::Task<Result<void>> delete_stream(SdkConfig cfg, std::string id);
// POST "streams/{id}/activate" and "streams/{id}/pause", no body.
rt::Task<Result<void>> activate_stream(SdkConfig cfg, std::string id);
rt::Task<Result<void>> pause_stream(SdkConfig cfg, std::string id);
// POST "streams/test_filter".
rt::Task<Result<TestFilterResponse>> test_filter(SdkConfig cfg, TestFilterParams params);
// GET "streams/enabled_count", with "type" only when given.
rt::Task<Result<EnabledCountResponse>> get_enabled_count(SdkConfig cfg, OptStr stream_type);

}  // namespace velmora::streams
