// Reader of the page payloads that the store sends as null when a page is
// empty: null gives the field's empty value, anything else is read as usual.
// Header-only so that the generated record readers can call it without a
// link dependency on the key-value operations.
#pragma once

#include "core/json/reader.hpp"

namespace velmora::kvstore {

template <class T>
bool read_or_empty(json::Reader& r, T& out) {
  if (r.take_null()) {
    out = T{};
    return true;
  }
  if (!r.ok()) return false;  // a misspelt null
  return read(r, out);
}

}  // namespace velmora::kvstore
