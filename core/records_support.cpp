#include "core/records_support.hpp"

#include <string_view>

namespace velmora {

namespace {

// Removes " <quoted value>" after `lead` ("string", "integer", ...), `open`
// being the quote that starts the value. False when `lead` does not occur.
bool drop_value(std::string& m, std::string_view lead, char open) {
  std::string at_lead(lead);
  at_lead += ' ';
  at_lead += open;
  const std::size_t at = m.find(at_lead);
  if (at == std::string::npos) return false;
  const std::size_t from = at + lead.size();  // the space before the value
  std::size_t end = std::string::npos;       // one past the closing quote
  if (open == '"') {
    std::size_t i = from + 2;
    while (i < m.size() && m[i] != '"') i += (m[i] == '\\') ? 2 : 1;
    if (i < m.size()) end = i + 1;
  } else if (lead == "unknown variant") {
    // The name may itself hold backquotes: the text after it is ours.
    std::size_t tail = m.rfind("`, expected ");
    if (tail == std::string::npos || tail < from) tail = m.rfind("`, there are no variants");
    if (tail != std::string::npos && tail >= from + 2) end = tail + 1;
  } else {
    const std::size_t close = m.find('`', from + 2);
    if (close != std::string::npos) end = close + 1;
  }
  m.erase(from, end == std::string::npos ? std::string::npos : end - from);
  return true;
}

}  // namespace

std::string without_quoted_values(std::string message) {
  drop_value(message, "string", '"') || drop_value(message, "integer", '`') ||
      drop_value(message, "floating point", '`') || drop_value(message, "boolean", '`') ||
      drop_value(message, "unknown variant", '`');
  return message;
}

SdkError withheld_decode(std::string reader_error) {
  return SdkError::decode(without_quoted_values(std::move(reader_error)), kWithheldReply);
}

}  // namespace velmora
