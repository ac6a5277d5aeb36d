// Field reader that keeps any JSON value as its compact JSON text (members in
// ascending key order, a repeated key keeping its last value, no white
// space). Header-only so that the generated record readers can call it
// without a link dependency on the Streams operations.
#pragma once

#include <string>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace velmora::streams {

inline bool deserialize_as_json_string(json::Reader& r, std::string& out) {
  json::Value v;
  if (!json::read(r, v)) return false;
  json::Writer w;
  json::write(w, v);
  out = w.take();
  return true;
}

}  // namespace velmora::streams
