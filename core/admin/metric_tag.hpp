// Reader of the `tag` member of a metric series. The service sends the tag as
// a lone string, an array of strings or null; all three become a list.
// Header-only so that the generated record readers can call it without a
// link dependency on the Admin operations.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace velmora::admin {

inline std::string compact_json(const json::Value& v) {
  json::Writer w;
  json::write(w, v);
  return w.take();
}

// null -> [], "x" -> ["x"], ["a", "b"] -> ["a", "b"]; anything else fails.
inline bool read_metric_tag(json::Reader& r, std::vector<std::string>& out) {
  json::Value v;
  if (!json::read(r, v)) return false;
  std::vector<std::string> tags;
  if (const auto* s = v.if_string()) {
    tags.push_back(*s);
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      const auto* es = e.if_string();
      if (es == nullptr) {
        r.fail_custom("expected string in tag array, got " + compact_json(e));
        return false;
      }
      tags.push_back(*es);
    }
  } else if (!v.is_null()) {
    r.fail_custom("expected string or array of strings for tag, got " + compact_json(v));
    return false;
  }
  out = std::move(tags);
  return true;
}

}  // namespace velmora::admin
