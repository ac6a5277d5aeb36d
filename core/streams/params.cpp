/*
 * Writes the create and update bodies as one JSON object, with members in call order. Each field
 * goes through the member overloads: plain fields are always written, and an unset optional leaves
 * its key out. The primary destination is spliced in as two top-level members, and extra
 * destinations are written only when present. The two writers order their members differently:
 * create puts status before notification_email, while update writes status and then memo at the
 * end.
 */
#include "core/streams/params.hpp"

namespace velmora {

namespace {

// For non-optional fields, so the key and value are written even when the value is zero, false or
// empty.
template <class T>
void member(json::Writer& w, const char* key, const T& value) {
  w.key(key);
  write(w, value);
}

// Picked over the plain overload for any std::optional because it is more specialized; an unset
// value writes no key at all rather than null.
template <class T>
void member(json::Writer& w, const char* key, const std::optional<T>& value) {
  if (!value) return;
  w.key(key);
  write(w, *value);
}

// An absent list writes nothing, but a present empty vector is still passed to
// write_extra_destinations.
void extras(json::Writer& w, const std::optional<std::vector<DestinationAttributes>>& list) {
  if (list) streams::write_extra_destinations(w, *list);
}

}  // namespace

void write(json::Writer& w, const CreateStreamParams& v) {
  w.begin_object();
  member(w, "name", v.name);
  member(w, "region", v.region);
  member(w, "network", v.network);
  member(w, "dataset", v.dataset);
  member(w, "start_range", v.start_range);
  member(w, "end_range", v.end_range);
  // The destination goes into the body itself as "destination" and "destination_attributes", not
  // nested in an object.
  streams::write_destination_members(w, v.destination);
  member(w, "plan", v.plan);
  member(w, "threshold_fetch_buffer", v.threshold_fetch_buffer);
  member(w, "dataset_batch_size", v.dataset_batch_size);
  member(w, "max_batch_size", v.max_batch_size);
  member(w, "max_buffer_range_size", v.max_buffer_range_size);
  member(w, "max_buffer_processing_workers", v.max_buffer_processing_workers);
  member(w, "keep_distance_from_tip", v.keep_distance_from_tip);
  member(w, "filter_function", v.filter_function);
  member(w, "filter_language", v.filter_language);
  member(w, "address_book_config", v.address_book_config);
  member(w, "include_stream_metadata", v.include_stream_metadata);
  member(w, "product_type", v.product_type);
  member(w, "status", v.status);
  member(w, "notification_email", v.notification_email);
  member(w, "charge_min_cap", v.charge_min_cap);
  member(w, "fix_block_reorgs", v.fix_block_reorgs);
  member(w, "elastic_batch_enabled", v.elastic_batch_enabled);
  extras(w, v.extra_destinations);
  w.end_object();
}

void write(json::Writer& w, const UpdateStreamParams& v) {
  w.begin_object();
  member(w, "name", v.name);
  member(w, "region", v.region);
  member(w, "network", v.network);
  member(w, "dataset", v.dataset);
  member(w, "start_range", v.start_range);
  member(w, "end_range", v.end_range);
  // Both destination members are written together or not at all.
  if (v.destination) streams::write_destination_members(w, *v.destination);
  member(w, "plan", v.plan);
  member(w, "threshold_fetch_buffer", v.threshold_fetch_buffer);
  member(w, "dataset_batch_size", v.dataset_batch_size);
  member(w, "max_batch_size", v.max_batch_size);
  member(w, "max_buffer_range_size", v.max_buffer_range_size);
  member(w, "max_buffer_processing_workers", v.max_buffer_processing_workers);
  member(w, "keep_distance_from_tip", v.keep_distance_from_tip);
  member(w, "filter_function", v.filter_function);
  member(w, "filter_language", v.filter_language);
  member(w, "address_book_config", v.address_book_config);
  member(w, "include_stream_metadata", v.include_stream_metadata);
  member(w, "notification_email", v.notification_email);
  member(w, "charge_min_cap", v.charge_min_cap);
  member(w, "fix_block_reorgs", v.fix_block_reorgs);
  member(w, "elastic_batch_enabled", v.elastic_batch_enabled);
  member(w, "status", v.status);
  member(w, "memo", v.memo);
  extras(w, v.extra_destinations);
  w.end_object();
}

}  // namespace velmora
