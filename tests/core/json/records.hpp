// Small hand-written records in the shape the generated readers take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

namespace jt {

using velmora::json::FieldSpec;
using velmora::json::Presence;
using velmora::json::Reader;
using velmora::json::read;

// The reader's full message for `text` read as T, or "<ok>".
template <class T>
std::string error_of(std::string_view text) {
  // Value-initialized so every call starts from the same default record; only the error is kept
  // and the record is discarded.
  T out{};
  // A null result means the whole text read as T; otherwise display() gives the full message that
  // the tables compare against.
  auto err = velmora::json::from_text(text, out);
  return err ? err->display() : std::string("<ok>");
}

// A row of a message table.
struct Case {
  // JSON input handed to error_of.
  const char* text;
  // Expected result of error_of for text: either a full message or "<ok>".
  const char* message;
};


// All three fields are listed as Presence::Required, and no reset callback is passed, so there is
// nothing to restore on any field.
struct Pagination {
  std::int64_t total = 0;
  std::int32_t limit = 0;
  std::int32_t offset = 0;
};

inline bool read(Reader& r, Pagination& p) {
  // The order of this table fixes the indices 0 to 2 that the switch below dispatches on, and the
  // count 3 passed next must match its length.
  static constexpr FieldSpec kFields[] = {
      {"total", Presence::Required}, {"limit", Presence::Required}, {"offset", Presence::Required}};
  // The callbacks capture nothing and get the record through the void* context passed last, so the
  // cast inside must name the same type as that pointer.
  return r.read_record(
      "struct Pagination", kFields, 3,
      [](void* ctx, Reader& r, std::size_t i) {
        auto& o = *static_cast<Pagination*>(ctx);
        switch (i) {
          case 0: return read(r, o.total);
          case 1: return read(r, o.limit);
          // Index 2 lands here, as would any index past the table.
          default: return read(r, o.offset);
        }
      },
      nullptr, &p);
}

struct Envelope {
  std::optional<Pagination> data;
  std::optional<std::string> error;
};

// Unlike Pagination, this passes a second callback that takes a field index and empties that
// optional.
inline bool read(Reader& r, Envelope& e) {
  static constexpr FieldSpec kFields[] = {{"data", Presence::Optional},
                                          {"error", Presence::Optional}};
  return r.read_record(
      "struct Envelope", kFields, 2,
      [](void* ctx, Reader& r, std::size_t i) {
        auto& o = *static_cast<Envelope*>(ctx);
        // Index 0 is data; every other index is error.
        return i == 0 ? read(r, o.data) : read(r, o.error);
      },
      [](void* ctx, std::size_t i) {
        auto& o = *static_cast<Envelope*>(ctx);
        if (i == 0) o.data.reset(); else o.error.reset();
      },
      &e);
}

// A list defaulting to empty, an optional without default, a flag defaulting to false.
struct Listing {
  std::vector<std::string> data;
  std::optional<std::int64_t> total;
  bool active = false;
};

// Both Default fields and the Optional field get a reset that puts back the value the struct
// declares: an empty list, no total and false.
inline bool read(Reader& r, Listing& l) {
  static constexpr FieldSpec kFields[] = {{"data", Presence::Default},
                                          {"total", Presence::Optional},
                                          {"active", Presence::Default}};
  return r.read_record(
      "struct Listing", kFields, 3,
      [](void* ctx, Reader& r, std::size_t i) {
        auto& o = *static_cast<Listing*>(ctx);
        switch (i) {
          case 0: return read(r, o.data);
          case 1: return read(r, o.total);
          default: return read(r, o.active);
        }
      },
      [](void* ctx, std::size_t i) {
        // These are separate ifs rather than an else chain, so an index outside 0 to 2 resets
        // nothing.
        auto& o = *static_cast<Listing*>(ctx);
        if (i == 0) o.data.clear();
        if (i == 1) o.total.reset();
        if (i == 2) o.active = false;
      },
      &l);
}

struct One {
  std::string id;
};

inline bool read(Reader& r, One& o) {
  static constexpr FieldSpec kFields[] = {{"id", Presence::Required}};
  // With one field the index is ignored.
  return r.read_record(
      "struct One", kFields, 1,
      [](void* ctx, Reader& r, std::size_t) { return read(r, static_cast<One*>(ctx)->id); },
      nullptr, &o);
}

// A field whose reader accepts a value and then rejects it as a visitor
// would, without a position of its own.
struct Picky {
  std::optional<std::string> id;
};

inline bool read(Reader& r, Picky& p) {
  static constexpr FieldSpec kFields[] = {{"id", Presence::Optional}};
  return r.read_record(
      "struct Picky", kFields, 1,
      [](void* ctx, Reader& r, std::size_t) {
        auto& o = *static_cast<Picky*>(ctx);
        // A string is read normally into the optional.
        if (r.peek() == velmora::json::Peek::String) return read(r, o.id);
        // Any other value is skipped first so the reader sits past it; if skipping fails, false is
        // returned with no custom message.
        if (!r.skip_value()) return false;
        // The custom failure carries only this text and no position of the field.
        r.fail_custom("data did not match any variant of untagged enum StringOrNum");
        return false;
      },
      nullptr, &p);
}

}  // namespace jt
