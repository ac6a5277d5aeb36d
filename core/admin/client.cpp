#include "core/admin/client.hpp"

#include "core/http/rest.hpp"
#include "core/url/url.hpp"

namespace velmora::admin {

// Each coroutine keeps `cfg` in its frame, so the base URL it lends to the
// REST road stays alive until the road ends.
rt::Task<Result<std::string>> send_for_text(SdkConfig cfg, AdminRequest request) {
  co_return co_await rest::json_text(cfg->keyed_client, cfg->admin_base, request.verb,
                                     std::move(request.path), std::move(request.query),
                                     std::move(request.body));
}

rt::Task<Result<void>> send_for_unit(SdkConfig cfg, AdminRequest request) {
  co_return co_await rest::text_first_unit(cfg->keyed_client, cfg->admin_base, request.verb,
                                           std::move(request.path), std::move(request.query),
                                           std::move(request.body));
}

Result<std::string> build_path(std::initializer_list<PathPart> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!p.param) {
      out.append(p.text);
      continue;
    }
    auto seg = url::path_segment(*p.param, p.text);
    if (!seg) return std::move(seg).error();
    out.append(seg.value());
  }
  return out;
}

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

}  // namespace velmora::admin
