// Tag operations of the Admin API: per-endpoint tags (named by the endpoint's
// text id) and account-level tags (named by their numeric id).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/admin/client.hpp"
#include "velmora/records/admin_endpoints.hpp"

namespace velmora::admin {

// POST "endpoints/{id}/tags"; the reply body is discarded.
rt::Task<Result<void>> create_tag(SdkConfig cfg, std::string id, std::optional<std::string> label);
// DELETE "endpoints/{id}/tags/{tag_id}".
rt::Task<Result<void>> delete_tag(SdkConfig cfg, std::string id, std::string tag_id);
// GET "endpoints/tags".
rt::Task<Result<ListTagsResponse>> list_tags(SdkConfig cfg);
// PATCH "endpoints/tags/{id}".
rt::Task<Result<RenameTagResponse>> rename_tag(SdkConfig cfg, std::int32_t id, std::string label);
// DELETE "endpoints/tags/{id}".
rt::Task<Result<DeleteAccountTagResponse>> delete_account_tag(SdkConfig cfg, std::int32_t id);

}  // namespace velmora::admin
