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

}  // namespace velmora::admin
