#include "core/records_support.hpp"

namespace velmora {

std::string without_quoted_string(std::string message) {
  constexpr std::string_view kLead = "string \"";
  auto at = message.find(kLead);
  if (at == std::string::npos) return message;
  std::size_t open = at + kLead.size() - 1;
  std::size_t i = open + 1;
  while (i < message.size() && message[i] != '"') i += (message[i] == '\\') ? 2 : 1;
  if (i >= message.size()) return message.substr(0, open - 1);
  message.erase(open - 1, i + 1 - (open - 1));
  return message;
}

}  // namespace velmora
