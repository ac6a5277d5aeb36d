/*
 * Sends the tag calls: per-endpoint tags, whose text ids go through build_path, and account-level
 * tags, whose numeric id becomes a path segment through url::path_segment_int.
 */
#include "core/admin/tags.hpp"

#include <utility>

#include "core/url/url.hpp"

namespace velmora::admin {

// The label goes into a CreateTagRequest body that is encoded even when the label is unset;
// send_for_unit keeps no reply data.
rt::Task<Result<void>> create_tag(SdkConfig cfg, std::string id, std::optional<std::string> label) {
  auto path = build_path({"endpoints/", {"id", id}, "/tags"});
  if (!path) co_return std::move(path).error();
  CreateTagRequest body;
  body.label = std::move(label);
  AdminRequest r{"POST", std::move(path.value()), {}, encode_json(body)};
  co_return co_await send_for_unit(std::move(cfg), std::move(r));
}

rt::Task<Result<void>> delete_tag(SdkConfig cfg, std::string id, std::string tag_id) {
  // Both ids are checked segments; a failure in either returns before anything is sent.
  auto path = build_path({"endpoints/", {"id", id}, "/tags/", {"tag_id", tag_id}});
  if (!path) co_return std::move(path).error();
  AdminRequest r{"DELETE", std::move(path.value()), {}, std::nullopt};
  co_return co_await send_for_unit(std::move(cfg), std::move(r));
}

rt::Task<Result<ListTagsResponse>> list_tags(SdkConfig cfg) {
  AdminRequest r{"GET", "endpoints/tags", {}, std::nullopt};
  co_return co_await send_for<ListTagsResponse>(std::move(cfg), std::move(r));
}

// No build_path here: the int id is turned into a segment directly, so the rename and the
// account-tag delete have no early error path, and their path is plain concatenation onto
// endpoints/tags/.
rt::Task<Result<RenameTagResponse>> rename_tag(SdkConfig cfg, std::int32_t id, std::string label) {
  RenameTagRequest body;
  body.label = std::move(label);
  AdminRequest r{"PATCH", "endpoints/tags/" + url::path_segment_int(id), {}, encode_json(body)};
  co_return co_await send_for<RenameTagResponse>(std::move(cfg), std::move(r));
}

rt::Task<Result<DeleteAccountTagResponse>> delete_account_tag(SdkConfig cfg, std::int32_t id) {
  AdminRequest r{"DELETE", "endpoints/tags/" + url::path_segment_int(id), {}, std::nullopt};
  co_return co_await send_for<DeleteAccountTagResponse>(std::move(cfg), std::move(r));
}

}  // namespace velmora::admin
