/*
 * Reads and writes DestinationAttributes, a variant of five destination records whose index equals
 * the kind's position in kDestinationNames. Writing emits a "destination" name member, then a
 * "destination_attributes" record member. Reading accepts an object holding both members in either
 * order, or a two-element array of kind then record. read_held_record and read_primary_destination
 * apply the same rules to members already held as text.
 */
#include "core/streams/destination.hpp"

#include <utility>

namespace velmora {
namespace streams {

const std::string_view kDestinationNames[kDestinationKinds] = {"webhook", "s3", "azure", "postgres",
                                                               "kafka"};

namespace {

using Variant = decltype(DestinationAttributes::attrs);

// Field count of each record, in the order of kDestinationNames; used only to refuse an over-long
// array form, such as a webhook record given 7 elements.
constexpr std::size_t kFieldCounts[kDestinationKinds] = {6, 10, 8, 9, 13};
constexpr std::string_view kEnumText = "adjacently tagged enum DestinationAttributes";

template <std::size_t K>
bool read_kind(json::Reader& r, DestinationAttributes& out) {
  // The record is read into a temporary and moved in only on success, so out keeps its earlier
  // alternative when reading fails.
  std::variant_alternative_t<K, Variant> rec{};
  if (!read(r, rec)) return false;
  out.attrs.template emplace<K>(std::move(rec));
  return true;
}

using KindReader = bool (*)(json::Reader&, DestinationAttributes&);
constexpr KindReader kReaders[kDestinationKinds] = {&read_kind<0>, &read_kind<1>, &read_kind<2>,
                                                    &read_kind<3>, &read_kind<4>};

// A kind name held as text: a JSON string, or an object holding the name
// mapped to null or to an empty object.
std::optional<std::size_t> held_kind(std::string_view text) {
  std::size_t index = 0;
  {
    json::Reader r(text);
    // First try: the whole text is one JSON string naming a kind, and finish() makes any trailing
    // content fail this try.
    if (r.read_enum(kDestinationNames, kDestinationKinds, index) && r.finish()) return index;
  }
  json::Reader r(text);
  std::string name;
  if (!r.begin_map() || !r.next_key(name) || r.peek() != json::Peek::Object || !r.begin_map()) {
    return std::nullopt;
  }
  // The inner object must have no keys and the outer object no second key, with nothing after it;
  // the name is then matched exactly against the five kind names.
  if (r.next_key(name) || !r.ok() || r.next_key(name) || !r.ok() || !r.finish()) return std::nullopt;
  for (std::size_t i = 0; i < kDestinationKinds; ++i) {
    if (kDestinationNames[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string_view kind_name(const DestinationAttributes& d) {
  return kDestinationNames[d.attrs.index()];
}

std::optional<std::string> read_held_record(std::size_t kind, std::string_view text,
                                            DestinationAttributes& out) {
  // An array longer than the record is refused by its length, as a value that
  // was already read would be.
  {
    json::Reader c(text);
    // An array record is pre-scanned to count its elements: kind 0 with 7 elements returns
    // "invalid length 7, expected 6 elements in sequence". Shorter arrays and other faults are
    // left to the record reader.
    if (c.peek() == json::Peek::Array && c.begin_seq()) {
      std::size_t n = 0;
      while (c.next_element()) {
        ++n;
        if (!c.skip_value()) break;
      }
      if (c.ok() && n > kFieldCounts[kind]) {
        return "invalid length " + std::to_string(n) + ", expected " +
               std::to_string(kFieldCounts[kind]) + " elements in sequence";
      }
    }
  }
  json::Reader r(text);
  if (kReaders[kind](r, out) && r.finish()) return std::nullopt;
  return r.take_error().message;
}

std::optional<DestinationAttributes> read_primary_destination(const std::vector<HeldMember>& m) {
  // Exactly two members, one of each key; anything else is no destination.
  if (m.size() != 2 || m[0].key == m[1].key) return std::nullopt;
  // The member keyed "destination" holds the kind and the other holds the record; when m[0] has
  // another key, m[1] is taken as the kind.
  const bool kind_first = m[0].key == "destination";
  const HeldMember& kind_text = kind_first ? m[0] : m[1];
  const HeldMember& record_text = kind_first ? m[1] : m[0];
  auto kind = held_kind(kind_text.value);
  if (!kind) return std::nullopt;
  DestinationAttributes out;
  if (read_held_record(*kind, record_text.value, out)) return std::nullopt;
  return out;
}

void write_destination_members(json::Writer& w, const DestinationAttributes& d) {
  // No braces are written here, so these two members can sit inside a larger object; write adds
  // them for the standalone form.
  w.key("destination");
  w.string(kind_name(d));
  w.key("destination_attributes");
  std::visit([&w](const auto& rec) { write(w, rec); }, d.attrs);
}

}  // namespace streams

void write(json::Writer& w, const DestinationAttributes& d) {
  w.begin_object();
  streams::write_destination_members(w, d);
  w.end_object();
}

namespace {

bool fail(json::Reader& r, std::string message) {
  r.fail_custom(std::move(message));
  return false;
}

bool read_object_form(json::Reader& r, DestinationAttributes& out) {
  using streams::kDestinationKinds;
  using streams::kDestinationNames;
  if (!r.begin_map()) return false;
  // A kind seen first lets the record parse in place; a record seen first is kept as raw text
  // until the kind arrives.
  enum { None, HaveKind, HaveRecordText, Done } state = None;
  std::size_t kind = 0;
  std::string held;
  std::string key;
  while (r.next_key(key)) {
    if (key == "destination") {
      if (state == HaveKind || state == Done) {
        r.fail_custom("duplicate field `destination`");
        return r.abort_map();
      }
      if (!r.read_enum(kDestinationNames, kDestinationKinds, kind)) return r.abort_map();
      if (state == HaveRecordText) {
        // The held record text is parsed now that its kind is known, and its error message becomes
        // the reader's error.
        if (auto err = streams::read_held_record(kind, held, out)) {
          r.fail_custom(std::move(*err));
          return r.abort_map();
        }
        state = Done;
      } else {
        state = HaveKind;
      }
    } else if (key == "destination_attributes") {
      if (state == HaveRecordText || state == Done) {
        r.fail_custom("duplicate field `destination_attributes`");
        return r.abort_map();
      }
      if (state == HaveKind) {
        if (!streams::kReaders[kind](r, out)) return r.abort_map();
        state = Done;
      } else {
        // peek comes before taking the offset, so the slice starts at the value itself rather than
        // at any whitespace before it.
        r.peek();
        const std::size_t begin = r.offset();
        if (!r.skip_value()) return r.abort_map();
        held.assign(r.source().substr(begin, r.offset() - begin));
        state = HaveRecordText;
      }
    } else if (!r.skip_value()) {
      return r.abort_map();
    }
  }
  if (!r.ok()) return false;
  // A kind without a record fails here; a record without a kind, or neither member, fails on the
  // next line.
  if (state == HaveKind) return fail(r, "missing field `destination_attributes`");
  if (state != Done) return fail(r, "missing field `destination`");
  return true;
}

bool read_array_form(json::Reader& r, DestinationAttributes& out) {
  if (!r.begin_seq()) return false;
  if (!r.next_element()) {
    // Checking r.ok() first keeps an earlier reader error instead of replacing it with the length
    // message.
    return r.ok() && fail(r, "invalid length 0, expected " + std::string(streams::kEnumText));
  }
  if (r.peek() != json::Peek::String) {
    r.fail_invalid_type("variant identifier");
    return r.abort_seq();
  }
  std::size_t kind = 0;
  if (!r.read_enum(streams::kDestinationNames, streams::kDestinationKinds, kind)) return r.abort_seq();
  if (!r.next_element()) {
    return r.ok() && fail(r, "invalid length 1, expected " + std::string(streams::kEnumText));
  }
  if (!streams::kReaders[kind](r, out)) return r.abort_seq();
  // A third element is refused, so the array must be exactly [kind, record].
  if (r.next_element()) {
    r.fail_custom("trailing characters");
    return r.abort_seq();
  }
  return r.ok();
}

}  // namespace

bool read(json::Reader& r, DestinationAttributes& out) {
  switch (r.peek()) {
    case json::Peek::Object:
      return read_object_form(r, out);
    case json::Peek::Array:
      return read_array_form(r, out);
    default:
      return r.fail_invalid_type(streams::kEnumText);
  }
}

}  // namespace velmora
