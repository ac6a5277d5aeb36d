// The Python side of the Streams client: destination wrappers into and out of
// the core's destination choice, the read-only classes Stream and
// ListStreamsResponse (whose destination wrappers and streams are Python
// objects made once, when the result is delivered), and the method bodies
// that convert destinations and enumeration names before the awaitable exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/streams/client.hpp"
#include "python/pycore.hpp"

namespace velmora {
// Require the interpreter lock. A failure returns nullptr with the Python
// exception set; nothing partial is kept.
PyObject* to_py(Stream&& s);
PyObject* to_py(ListStreamsResponse&& r);
}  // namespace velmora

namespace velmora::py {

PyTypeObject* create_type_Stream();
PyTypeObject* create_type_ListStreamsResponse();

// A wrapper object (StreamWebhookDestination, ...) to the core destination.
// TypeError naming the accepted classes otherwise.
bool extract_destination_attributes(PyObject* o, DestinationAttributes& out);
// Any iterable of wrappers; an absent argument or None gives no list.
bool extract_extra_destinations(const std::optional<Object>& o,
                                std::optional<std::vector<DestinationAttributes>>& out);
// A new wrapper object of the destination's kind.
PyObject* destination_attributes_to_py(DestinationAttributes&& d);

using OptStr = std::optional<std::string>;
using OptI64 = std::optional<std::int64_t>;
using OptI32 = std::optional<std::int32_t>;
using OptBool = std::optional<bool>;

std::optional<rt::Task<Result<Stream>>> streams_create_stream(
    SdkConfig cfg, std::string name, std::string network, std::string dataset, std::string region,
    std::int64_t start_range, std::int64_t end_range, Object destination_attributes,
    std::int64_t dataset_batch_size, bool elastic_batch_enabled, OptStr plan,
    OptI64 threshold_fetch_buffer, OptI64 max_batch_size, OptI64 max_buffer_range_size,
    OptI64 max_buffer_processing_workers, OptI64 keep_distance_from_tip, OptStr filter_function,
    OptStr filter_language, OptStr include_stream_metadata, OptStr product_type, OptStr status,
    OptStr notification_email, OptI32 charge_min_cap, OptI32 fix_block_reorgs,
    std::optional<Object> extra_destinations);

std::optional<rt::Task<Result<Stream>>> streams_update_stream(
    SdkConfig cfg, std::string id, OptStr name, OptStr network, OptStr dataset, OptStr region,
    OptI64 start_range, OptI64 end_range, std::optional<Object> destination_attributes, OptStr plan,
    OptI64 threshold_fetch_buffer, OptI64 dataset_batch_size, OptI64 max_batch_size,
    OptI64 max_buffer_range_size, OptI64 max_buffer_processing_workers,
    OptI64 keep_distance_from_tip, OptStr filter_function, OptStr filter_language,
    OptStr include_stream_metadata, OptStr notification_email, OptI32 charge_min_cap,
    OptI32 fix_block_reorgs, OptBool elastic_batch_enabled, OptStr status, OptStr memo,
    std::optional<Object> extra_destinations);

// The filter test names its dataset and language as texts, parsed when the
// operation runs: an unknown name ends it with ValueError, before any request.
struct TestFilterOutcome {
  std::optional<TestFilterResponse> response;
  std::string value_error;
};
PyObject* to_py(TestFilterOutcome&& o);

rt::Task<Result<TestFilterOutcome>> streams_test_filter(SdkConfig cfg, std::string network,
                                                        std::string dataset, std::string block,
                                                        std::string filter_function,
                                                        OptStr filter_language);

}  // namespace velmora::py
