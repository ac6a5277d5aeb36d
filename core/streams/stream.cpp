/*
 * Reads a stream object key by key. Each known key is matched to its index in one table, read into
 * the matching Stream field, and marked in a bitset that catches repeats and, once the map ends,
 * missing required keys. The "destination" and "destination_attributes" members are kept as raw
 * JSON text and parsed only at the end, so a bad destination never fails the stream. The list
 * response goes through the reader's generic record path with a per-field callback.
 */
#include "core/streams/stream.hpp"

#include <bitset>
#include <string_view>
#include <utility>

namespace velmora {

namespace {

constexpr std::size_t kStreamFields = 31;
// The required keys are the table's first eleven, id through end_range. The table order must match
// both the switch in read_stream_field and the bitset indices.
constexpr std::size_t kRequiredFields = 11;  // the first eleven keys

constexpr std::string_view kStreamKeys[kStreamFields] = {
    "id", "name", "status", "created_at", "updated_at", "sequence", "network", "dataset",
    "region", "start_range", "end_range", "plan", "threshold_fetch_buffer", "dataset_batch_size",
    "max_batch_size", "max_buffer_range_size", "max_buffer_processing_workers",
    "keep_distance_from_tip", "filter_function", "filter_language", "include_stream_metadata",
    "product_type", "notification_email", "fix_block_reorgs", "current_hash",
    "elastic_batch_enabled", "vl_account_id", "charge_min_cap", "memo", "address_book_config",
    "extra_destinations"};

// Linear search that returns -1 for a key outside the table.
int stream_key(std::string_view key) {
  for (std::size_t i = 0; i < kStreamFields; ++i) {
    if (kStreamKeys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

bool read_stream_field(json::Reader& r, Stream& s, int i) {
  using json::read;
  switch (i) {
    case 0: return read(r, s.id);
    case 1: return read(r, s.name);
    case 2: return read(r, s.status);
    case 3: return read(r, s.created_at);
    case 4: return read(r, s.updated_at);
    case 5: return read(r, s.sequence);
    case 6: return read(r, s.network);
    case 7: return read(r, s.dataset);
    case 8: return read(r, s.region);
    case 9: return read(r, s.start_range);
    case 10: return read(r, s.end_range);
    case 11: return read(r, s.plan);
    case 12: return read(r, s.threshold_fetch_buffer);
    case 13: return read(r, s.dataset_batch_size);
    case 14: return read(r, s.max_batch_size);
    case 15: return read(r, s.max_buffer_range_size);
    case 16: return read(r, s.max_buffer_processing_workers);
    case 17: return read(r, s.keep_distance_from_tip);
    case 18: return read(r, s.filter_function);
    case 19: return read(r, s.filter_language);
    case 20: return read(r, s.include_stream_metadata);
    case 21: return read(r, s.product_type);
    case 22: return read(r, s.notification_email);
    case 23: return read(r, s.fix_block_reorgs);
    case 24: return read(r, s.current_hash);
    case 25: return read(r, s.elastic_batch_enabled);
    case 26: return read(r, s.vl_account_id);
    case 27: return read(r, s.charge_min_cap);
    case 28: return read(r, s.memo);
    case 29: return read(r, s.address_book_config);
    case 30: return read(r, s.extra_destinations);
    default: return false;
  }
}

}  // namespace

bool read(json::Reader& r, Stream& out) {
  if (r.peek() != json::Peek::Object) return r.fail_invalid_type("struct Stream");
  if (!r.begin_map()) return false;
  std::bitset<kStreamFields> seen;
  std::vector<streams::HeldMember> held;
  std::string_view key;
  while (r.next_key(key)) {
    const int i = stream_key(key);
    if (i >= 0) {
      // A second occurrence of a known key fails the whole read instead of overwriting the first
      // value.
      if (seen[static_cast<std::size_t>(i)]) {
        r.fail_custom("duplicate field `" + std::string(key) + "`");
        return r.abort_map();
      }
      seen.set(static_cast<std::size_t>(i));
      if (!read_stream_field(r, out, i)) return r.abort_map();
    } else if (key == "destination" || key == "destination_attributes") {
      // Both keys are held in document order, repeats included, so read_primary_destination can
      // see a repeat. The value's exact text is the source span that skip_value passes over.
      streams::HeldMember m{std::string(key), {}};
      r.peek();
      const std::size_t begin = r.offset();
      if (!r.skip_value()) return r.abort_map();
      m.value.assign(r.source().substr(begin, r.offset() - begin));
      held.push_back(std::move(m));
    } else if (!r.skip_value()) {
      return r.abort_map();
    }
  }
  // next_key also stops on an error, and ok() tells that apart from the end of the map.
  if (!r.ok()) return false;
  // Keys are checked in table order, so a stream missing both sequence and network reports
  // sequence.
  for (std::size_t i = 0; i < kRequiredFields; ++i) {
    if (!seen[i]) {
      r.fail_custom("missing field `" + std::string(kStreamKeys[i]) + "`");
      return false;
    }
  }
  out.destination = streams::read_primary_destination(held);
  return true;
}

namespace {

bool read_list_field(void* ctx, json::Reader& r, std::size_t i) {
  auto& v = *static_cast<ListStreamsResponse*>(ctx);
  if (i == 0) return read(r, v.data);
  return read(r, v.page_info);
}

}  // namespace

bool read(json::Reader& r, ListStreamsResponse& out) {
  // Both members are required; read_list_field reads data for index 0 and pageInfo for any other
  // index.
  static const json::FieldSpec fields[] = {{"data", json::Presence::Required},
                                           {"pageInfo", json::Presence::Required}};
  return r.read_record("struct ListStreamsResponse", fields, 2, &read_list_field, nullptr, &out);
}

}  // namespace velmora
