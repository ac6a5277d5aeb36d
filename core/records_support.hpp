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

// What stands in for the text of a reply that may carry credentials (tokens,
// passwords, a destination's attributes) when it does not decode: the one
// placeholder for every withheld reply.
inline constexpr const char* kWithheldReply = "(withheld: the reply may carry credentials)";

// The reader's message without the input values it quotes ("invalid type:
// string \"...\", expected X" becomes "invalid type: string, expected X";
// likewise an integer, floating point or boolean value and the name of an
// unknown variant), for replies whose values may be secrets. Field names and
// expected names are kept.
std::string without_quoted_values(std::string reader_message);

// The one failure of a reply that may carry credentials and does not read,
// whether its JSON or a value read from it afterwards (an expiry timestamp)
// is at fault: the Decode case with `reader_error` less the values it quotes,
// and kWithheldReply in place of any text of the reply.
SdkError withheld_decode(std::string reader_error);

// decode_json for a reply that may carry credentials: a failure keeps the
// reader's message (less the values it quotes) and position, and
// kWithheldReply stands in for the whole reply text, so no secret reaches an
// exception.
template <class T>
Result<T> decode_json_withheld(const std::string& text) {
  T value{};
  if (auto err = json::from_text(text, value)) return withheld_decode(err->display());
  return value;
}

template <class T>
std::string encode_json(const T& value) {
  json::Writer w;
  write(w, value);
  return std::move(w).take();
}

}  // namespace velmora
