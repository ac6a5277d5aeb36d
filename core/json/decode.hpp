// Response decoding for the REST road: bytes to text (invalid UTF-8 becomes
// U+FFFD), then one value of T; a failure is SdkError::Decode carrying the
// reader's message with its position and the whole text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/json/reader.hpp"

namespace velmora::json {

// Decodes text that is already valid UTF-8.
template <class T>
Result<T> decode_text(std::string text) {
  T out{};
  if (auto err = from_text(text, out)) return SdkError::decode(err->display(), std::move(text));
  return Result<T>(std::move(out));
}

// Decodes a response body as received.
template <class T>
Result<T> decode_body(std::string_view body) {
  return decode_text<T>(to_text_lossy(body));
}

}  // namespace velmora::json
