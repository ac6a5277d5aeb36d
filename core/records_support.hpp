// Glue between the generated records and the JSON layer: decoding a response
// text into a record (a failure is the Decode case with the whole text) and
// writing a request record as a compact JSON body.
#pragma once

#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace velmora {

template <class T>
Result<T> decode_json(std::string text) {
  T value{};
  if (auto err = json::from_text(text, value)) {
    return SdkError::decode(err->display(), std::move(text));
  }
  return value;
}

template <class T>
std::string encode_json(const T& value) {
  json::Writer w;
  write(w, value);
  return std::move(w).take();
}

}  // namespace velmora
