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

// The reader's message without the content of a string value it quotes
// ("invalid type: string \"...\", expected X" becomes "invalid type:
// string, expected X"), for replies whose strings may be secrets.
std::string without_quoted_string(std::string reader_message);

// decode_json for a reply that may carry credentials: a failure keeps the
// reader's message (less any quoted string) and position, and `withheld`
// stands in for the reply text, so no secret reaches an exception.
template <class T>
Result<T> decode_json_withheld(const std::string& text, const char* withheld) {
  T value{};
  if (auto err = json::from_text(text, value)) {
    err->message = without_quoted_string(std::move(err->message));
    return SdkError::decode(err->display(), withheld);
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
