/*
 * Converts stream destinations, streams and stream listings between the core records and Python.
 * An incoming destination must be an instance of one of five wrapper record types, and its
 * attributes are copied into the DestinationAttributes variant; an outgoing variant is wrapped
 * back into the matching type through std::visit. Stream and ListStreamsResponse become read-only
 * Python classes whose destination objects are built once at conversion and shared by later reads.
 * The create and update bodies convert destinations first and then enumeration names, returning
 * std::nullopt with a Python exception set on the first failure. test_filter instead reports a bad
 * name as an outcome that becomes a ValueError when the result reaches Python.
 */
#include "python/streams_destination.hpp"

#include <utility>

#include "core/json/reader.hpp"
#include "py/py_records.hpp"

namespace velmora::py {

namespace {

// ---------------------------------------------------------------------------
// Destination wrappers

template <class W>
bool take_wrapped(PyObject* o, DestinationAttributes& out) {
  // A null type fails the check quietly, so the next candidate is tried with no exception set.
  // Subclass instances also pass, since PyObject_TypeCheck accepts subtypes.
  PyTypeObject* type = type_of<W>();
  if (type == nullptr || !PyObject_TypeCheck(o, type)) return false;
  // The attributes are copied out of the wrapper, so the Python object keeps its own value
  // unchanged.
  out.attrs = reinterpret_cast<RecordObject<W>*>(o)->value.attributes;
  return true;
}

std::string type_name(PyObject* o) {
  // Any failure along the way falls through to a fixed placeholder and the error is cleared, so
  // building the TypeError message never leaves a second exception pending.
  Object name = Object::steal(PyType_GetName(Py_TYPE(o)));
  if (name) {
    Object text = Object::steal(PyObject_Str(name.get()));
    if (text) {
      Py_ssize_t n = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n)) {
        return std::string(s, static_cast<std::size_t>(n));
      }
    }
  }
  PyErr_Clear();
  return "<unknown>";
}

PyObject* wrap(WebhookAttributes&& a) { return to_py(StreamWebhookDestination{std::move(a)}); }
PyObject* wrap(S3Attributes&& a) { return to_py(StreamS3Destination{std::move(a)}); }
PyObject* wrap(AzureAttributes&& a) { return to_py(StreamAzureDestination{std::move(a)}); }
PyObject* wrap(PostgresAttributes&& a) { return to_py(StreamPostgresDestination{std::move(a)}); }
PyObject* wrap(KafkaAttributes&& a) { return to_py(StreamKafkaDestination{std::move(a)}); }

// ---------------------------------------------------------------------------
// Enumeration names of the create and update arguments

template <class E, std::size_t N>
bool parse_name(const std::string& text, E& out, int (*parse)(std::string_view),
                const std::string_view (&names)[N]) {
  // A negative index means an unknown name. Otherwise the index is cast straight to E, so the
  // parser's numbering must match E's values.
  const int i = parse(text);
  if (i < 0) return enum_value_error(text, names, N);
  out = static_cast<E>(i);
  return true;
}

template <class E, std::size_t N>
bool parse_name(const OptStr& text, std::optional<E>& out, int (*parse)(std::string_view),
                const std::string_view (&names)[N]) {
  // An absent name counts as success and leaves `out` as it was.
  if (!text) return true;
  E v{};
  if (!parse_name(*text, v, parse, names)) return false;
  out = v;
  return true;
}

}  // namespace

bool extract_destination_attributes(PyObject* o, DestinationAttributes& out) {
  // The wrapper types are tried in a fixed order and the first match wins. None of them sets an
  // exception on a miss, so the TypeError below is the only one raised.
  if (take_wrapped<StreamWebhookDestination>(o, out) || take_wrapped<StreamS3Destination>(o, out) ||
      take_wrapped<StreamAzureDestination>(o, out) || take_wrapped<StreamPostgresDestination>(o, out) ||
      take_wrapped<StreamKafkaDestination>(o, out)) {
    return true;
  }
  const std::string msg =
      "destination_attributes must be one of StreamWebhookDestination, StreamS3Destination, "
      "StreamAzureDestination, StreamPostgresDestination, StreamKafkaDestination \xE2\x80\x94 got " +
      type_name(o);
  // Decoding with "replace" keeps odd bytes in a type name from turning the TypeError into a
  // decoding error. If decoding fails anyway, that failure is the exception left pending.
  Object m = Object::steal(
      PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace"));
  if (m) PyErr_SetObject(PyExc_TypeError, m.get());
  return false;
}

bool extract_extra_destinations(const std::optional<Object>& o,
                                std::optional<std::vector<DestinationAttributes>>& out) {
  // An omitted argument and None both mean no extra destinations. An empty iterable is different:
  // it gives an empty list.
  if (!o || o->get() == Py_None) {
    out.reset();
    return true;
  }
  Object it = Object::steal(PyObject_GetIter(o->get()));
  if (!it) return false;
  std::vector<DestinationAttributes> list;
  // PyIter_Next returns null both at the end and on error, and the PyErr_Occurred check after the
  // loop tells the two apart. A bad item stops the loop with its TypeError, and the partial list
  // is discarded.
  while (Object item = Object::steal(PyIter_Next(it.get()))) {
    list.emplace_back();
    if (!extract_destination_attributes(item.get(), list.back())) return false;
  }
  if (PyErr_Occurred()) return false;
  out = std::move(list);
  return true;
}

PyObject* destination_attributes_to_py(DestinationAttributes&& d) {
  // Each alternative of the variant resolves to one wrap overload, so a new attributes type needs
  // a matching wrap.
  return std::visit([](auto&& rec) { return wrap(std::move(rec)); }, std::move(d.attrs));
}

// ---------------------------------------------------------------------------
// Stream and ListStreamsResponse

namespace {

struct PyStream {
  Stream core;  // destination and extra destinations moved out
  Object destination;
  std::optional<std::vector<Object>> extra_destinations;

  // Returns false with the conversion's Python exception set. The stream's remaining fields are
  // moved into out.core only after every destination has converted.
  static bool from_core(Stream&& s, PyStream& out) {
    if (s.destination) {
      out.destination = Object::steal(destination_attributes_to_py(std::move(*s.destination)));
      if (!out.destination) return false;
    }
    if (s.extra_destinations) {
      std::vector<Object> list;
      list.reserve(s.extra_destinations->size());
      for (auto& d : *s.extra_destinations) {
        list.push_back(Object::steal(destination_attributes_to_py(std::move(d))));
        if (!list.back()) return false;
      }
      out.extra_destinations = std::move(list);
    }
    // The destinations now live only as Python objects in `out`, so they are emptied before the
    // rest of the stream is moved into `core`.
    s.destination.reset();
    s.extra_destinations.reset();
    out.core = std::move(s);
    return true;
  }
};

struct PyListStreamsResponse {
  std::vector<Object> data;
  PageInfo page_info;
};

PyTypeObject* type_Stream = nullptr;
PyTypeObject* type_ListStreamsResponse = nullptr;

using StreamObj = RecordObject<PyStream>;
using ListObj = RecordObject<PyListStreamsResponse>;

PyObject* new_list(const std::vector<Object>& items) {
  // PyList_SET_ITEM steals a reference, so each item gets a new one while the record keeps its
  // own. Every read builds a fresh list.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(items[i].get()));
  }
  return list;
}

template <auto M>
PyObject* get_stream_field(PyObject* self, void*) {
  // M is a pointer to a Stream member; each read converts that field anew through its to_py
  // overload.
  return to_py(reinterpret_cast<StreamObj*>(self)->value.core.*M);
}

PyObject* get_stream_destination(PyObject* self, void*) {
  const Object& d = reinterpret_cast<StreamObj*>(self)->value.destination;
  // A stream without a destination reads as None.
  if (!d) Py_RETURN_NONE;
  return Py_NewRef(d.get());
}

PyObject* get_stream_extra(PyObject* self, void*) {
  const auto& extra = reinterpret_cast<StreamObj*>(self)->value.extra_destinations;
  // Gives None when the core stream had no extra destinations, and [] when it had an empty set.
  if (!extra) Py_RETURN_NONE;
  return new_list(*extra);
}

// The macro uses one token both as the Python attribute name and as the Stream member, so the two
// always match.
#define VELMORA_STREAM_FIELD(name) \
  {#name, &get_stream_field<&Stream::name>, nullptr, nullptr, nullptr}

PyGetSetDef getset_Stream[] = {
    VELMORA_STREAM_FIELD(id),
    VELMORA_STREAM_FIELD(name),
    VELMORA_STREAM_FIELD(status),
    VELMORA_STREAM_FIELD(created_at),
    VELMORA_STREAM_FIELD(updated_at),
    VELMORA_STREAM_FIELD(sequence),
    VELMORA_STREAM_FIELD(network),
    VELMORA_STREAM_FIELD(dataset),
    VELMORA_STREAM_FIELD(region),
    VELMORA_STREAM_FIELD(start_range),
    VELMORA_STREAM_FIELD(end_range),
    VELMORA_STREAM_FIELD(plan),
    VELMORA_STREAM_FIELD(threshold_fetch_buffer),
    VELMORA_STREAM_FIELD(dataset_batch_size),
    VELMORA_STREAM_FIELD(max_batch_size),
    VELMORA_STREAM_FIELD(max_buffer_range_size),
    VELMORA_STREAM_FIELD(max_buffer_processing_workers),
    VELMORA_STREAM_FIELD(keep_distance_from_tip),
    VELMORA_STREAM_FIELD(filter_function),
    VELMORA_STREAM_FIELD(filter_language),
    VELMORA_STREAM_FIELD(include_stream_metadata),
    VELMORA_STREAM_FIELD(product_type),
    VELMORA_STREAM_FIELD(notification_email),
    VELMORA_STREAM_FIELD(fix_block_reorgs),
    VELMORA_STREAM_FIELD(current_hash),
    VELMORA_STREAM_FIELD(elastic_batch_enabled),
    VELMORA_STREAM_FIELD(vl_account_id),
    VELMORA_STREAM_FIELD(charge_min_cap),
    VELMORA_STREAM_FIELD(memo),
    VELMORA_STREAM_FIELD(address_book_config),
    {"destination_attributes", &get_stream_destination, nullptr, nullptr, nullptr},
    {"extra_destinations", &get_stream_extra, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

#undef VELMORA_STREAM_FIELD

PyObject* get_list_data(PyObject* self, void*) {
  return new_list(reinterpret_cast<ListObj*>(self)->value.data);
}

PyObject* get_list_page_info(PyObject* self, void*) {
  return to_py(reinterpret_cast<ListObj*>(self)->value.page_info);
}

PyGetSetDef getset_ListStreamsResponse[] = {
    {"data", &get_list_data, nullptr, nullptr, nullptr},
    {"page_info", &get_list_page_info, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// These types do not set Py_TPFLAGS_HAVE_GC, so their instances are not tracked by the cycle
// collector.
PyType_Slot slots_Stream[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&record_dealloc<PyStream>)},
    {Py_tp_getset, getset_Stream},
    {0, nullptr}};
PyType_Spec spec_Stream = {"builtins.Stream", sizeof(StreamObj), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                               Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           slots_Stream};

PyType_Slot slots_ListStreamsResponse[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&record_dealloc<PyListStreamsResponse>)},
    {Py_tp_getset, getset_ListStreamsResponse},
    {0, nullptr}};
PyType_Spec spec_ListStreamsResponse = {"builtins.ListStreamsResponse",
                                        sizeof(ListObj), 0,
                                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                                            Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                        slots_ListStreamsResponse};

}  // namespace

// Created once and cached. to_py reads this cached pointer, so the type has to be created before
// any stream is converted.
PyTypeObject* create_type_Stream() {
  if (!type_Stream) type_Stream = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec_Stream));
  return type_Stream;
}

PyTypeObject* create_type_ListStreamsResponse() {
  if (!type_ListStreamsResponse) {
    type_ListStreamsResponse =
        reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec_ListStreamsResponse));
  }
  return type_ListStreamsResponse;
}

// ---------------------------------------------------------------------------
// Method bodies

namespace {

bool take_destination(const Object& o, DestinationAttributes& out) {
  return extract_destination_attributes(o.get(), out);
}

// An optional destination: absent or None gives none.
bool take_destination(const std::optional<Object>& o, std::optional<DestinationAttributes>& out) {
  if (!o || o->get() == Py_None) return true;
  // When a destination is given, `out` is emplaced before extraction, so on failure it holds a
  // default value while false is returned.
  return extract_destination_attributes(o->get(), out.emplace());
}

// What a new stream and a change convert themselves (the binding has put the
// other arguments into the body already): the destinations first, then the
// enumeration names, each in this order; the callers parse the names that
// follow.
template <class P, class Dest, class Str>
bool take_converted(P& p, const Dest& destination, const std::optional<Object>& extra_destinations,
                    const Str& dataset, const Str& region, const OptStr& filter_language,
                    const OptStr& include_stream_metadata) {
  // The steps short-circuit in this order, so the first failing argument decides the exception:
  // destination, extra destinations, dataset, region, filter language, then metadata location. For
  // creation, dataset and region are required strings; for an update they are optional and skipped
  // when absent.
  return take_destination(destination, p.destination) &&
         extract_extra_destinations(extra_destinations, p.extra_destinations) &&
         parse_name(dataset, p.dataset, &parse_StreamDataset, StreamDataset_names) &&
         parse_name(region, p.region, &parse_StreamRegion, StreamRegion_names) &&
         parse_name(filter_language, p.filter_language, &parse_FilterLanguage,
                    FilterLanguage_names) &&
         parse_name(include_stream_metadata, p.include_stream_metadata,
                    &parse_StreamMetadataLocation, StreamMetadataLocation_names);
}

}  // namespace

std::optional<rt::Task<Result<Stream>>> streams_create_stream(
    SdkConfig cfg, std::string dataset, std::string region, Object destination_attributes,
    OptStr filter_language, OptStr include_stream_metadata, OptStr product_type, OptStr status,
    std::optional<Object> extra_destinations, CreateStreamParams body) {
  // product_type and status are parsed only after the shared conversions succeed.
  if (!take_converted(body, destination_attributes, extra_destinations, dataset, region,
                      filter_language, include_stream_metadata) ||
      !parse_name(product_type, body.product_type, &parse_ProductType, ProductType_names) ||
      !parse_name(status, body.status, &parse_StreamStatus, StreamStatus_names)) {
    return std::nullopt;
  }
  // The core task is returned only after every conversion succeeded, so no request is made when an
  // argument is bad.
  return streams::create_stream(std::move(cfg), std::move(body));
}

std::optional<rt::Task<Result<Stream>>> streams_update_stream(
    SdkConfig cfg, std::string id, OptStr dataset, OptStr region,
    std::optional<Object> destination_attributes, OptStr filter_language,
    OptStr include_stream_metadata, OptStr status, std::optional<Object> extra_destinations,
    UpdateStreamParams body) {
  if (!take_converted(body, destination_attributes, extra_destinations, dataset, region,
                      filter_language, include_stream_metadata) ||
      !parse_name(status, body.status, &parse_StreamStatus, StreamStatus_names)) {
    return std::nullopt;
  }
  return streams::update_stream(std::move(cfg), std::move(id), std::move(body));
}

PyObject* to_py(TestFilterOutcome&& o) {
  // The ValueError for a bad name is raised here, at conversion to Python, not when the task runs;
  // the Result error path carries only core errors.
  if (o.response) return to_py(std::move(*o.response));
  Object m = Object::steal(PyUnicode_DecodeUTF8(
      o.value_error.data(), static_cast<Py_ssize_t>(o.value_error.size()), "replace"));
  if (m) PyErr_SetObject(PyExc_ValueError, m.get());
  return nullptr;
}

rt::Task<Result<TestFilterOutcome>> streams_test_filter(SdkConfig cfg, std::string network,
                                                        std::string dataset, std::string block,
                                                        std::string filter_function,
                                                        OptStr filter_language) {
  TestFilterParams p;
  // Unlike create and update, an unknown name does not fail the call at once. The coroutine
  // completes with a message built from the valid names, and to_py raises it.
  const int d = parse_StreamDataset(dataset);
  if (d < 0) {
    co_return TestFilterOutcome{std::nullopt,
                                json::unknown_variant_message(dataset, StreamDataset_names, 18)};
  }
  p.dataset = static_cast<StreamDataset>(d);
  // An omitted filter language leaves p.filter_language at its default.
  if (filter_language) {
    const int l = parse_FilterLanguage(*filter_language);
    if (l < 0) {
      co_return TestFilterOutcome{
          std::nullopt, json::unknown_variant_message(*filter_language, FilterLanguage_names, 3)};
    }
    p.filter_language = static_cast<FilterLanguage>(l);
  }
  p.network = std::move(network);
  p.block = std::move(block);
  p.filter_function = std::move(filter_function);
  auto r = co_await streams::test_filter(std::move(cfg), std::move(p));
  // Core failures stay in the Result error channel; only a success fills `response`.
  if (!r) co_return std::move(r).error();
  co_return TestFilterOutcome{std::move(r.value()), {}};
}

}  // namespace velmora::py

namespace velmora {

PyObject* to_py(Stream&& s) {
  py::PyStream value;
  // wrap_record receives type_Stream, so create_type_Stream must have run first.
  if (!py::PyStream::from_core(std::move(s), value)) return nullptr;
  return py::wrap_record(py::type_Stream, std::move(value));
}

PyObject* to_py(ListStreamsResponse&& r) {
  py::PyListStreamsResponse value;
  value.data.reserve(r.data.size());
  for (auto& s : r.data) {
    // Each stream goes through the Stream conversion. A failure returns null with its exception
    // set, and the Objects already built are released when `value` goes out of scope.
    value.data.push_back(py::Object::steal(to_py(std::move(s))));
    if (!value.data.back()) return nullptr;
  }
  // page_info is copied, while the streams in r.data were moved out above.
  value.page_info = r.page_info;
  return py::wrap_record(py::type_ListStreamsResponse, std::move(value));
}

}  // namespace velmora
