// Reader of the `endpoint_id` of the Tooling Access status: the service sends
// the id as a string or as a number. Header-only so that the generated record
// readers can call it without a link dependency on the Admin operations.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace velmora::admin {

// null -> none; "x" -> "x"; an integer within the signed 64-bit range -> its
// decimal text. Anything else (a fraction or exponent, a wider integer, a
// boolean, an array, an object) fails.
inline bool read_optional_id(json::Reader& r, std::optional<std::string>& out) {
  json::Value v;
  if (!json::read(r, v)) return false;
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (auto* s = v.if_string()) {
    out = std::move(*s);
    return true;
  }
  char buf[24];
  if (const auto* i = v.if_i64()) {
    auto end = std::to_chars(buf, buf + sizeof buf, *i).ptr;
    out = std::string(buf, end);
    return true;
  }
  if (const auto* u = v.if_u64(); u != nullptr && *u <= static_cast<std::uint64_t>(INT64_MAX)) {
    auto end = std::to_chars(buf, buf + sizeof buf, *u).ptr;
    out = std::string(buf, end);
    return true;
  }
  r.fail_custom("data did not match any variant of untagged enum StringOrNum");
  return false;
}

}  // namespace velmora::admin
