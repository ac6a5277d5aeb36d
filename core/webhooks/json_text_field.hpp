// A record field that holds whatever JSON value the service sent, kept as
// compact text: object keys in ascending byte order at every depth, numbers
// as the reader parsed them, strings minimally escaped. JSON null (or a
// missing key) leaves the field empty.
#pragma once

#include <optional>
#include <string>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace velmora::webhooks {

inline bool read_json_as_text(json::Reader& r, std::optional<std::string>& out) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  if (!r.ok()) return false;
  json::Value v;
  if (!r.read_value(v)) return false;
  out = json::to_canonical(v);
  return true;
}

}  // namespace velmora::webhooks
