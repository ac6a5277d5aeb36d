// The Python side of the Streams client: destination wrappers into and out of
// the core's destination choice, the read-only classes Stream and
// ListStreamsResponse (whose destination wrappers and streams are Python
// objects made once, when the result is delivered), and the method bodies
// that convert destinations and enumeration names before the awaitable exists.
#pragma once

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

// The binding converts the arguments that need nothing more straight into the
// body; these take the rest: the destinations and the enumeration names,
// converted before the awaitable exists (nothing when one fails, with the
// Python exception set).
std::optional<rt::Task<Result<Stream>>> streams_create_stream(
    SdkConfig cfg, std::string dataset, std::string region, Object destination_attributes,
    OptStr filter_language, OptStr include_stream_metadata, OptStr product_type, OptStr status,
    std::optional<Object> extra_destinations, CreateStreamParams body);

std::optional<rt::Task<Result<Stream>>> streams_update_stream(
    SdkConfig cfg, std::string id, OptStr dataset, OptStr region,
    std::optional<Object> destination_attributes, OptStr filter_language,
    OptStr include_stream_metadata, OptStr status, std::optional<Object> extra_destinations,
    UpdateStreamParams body);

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
