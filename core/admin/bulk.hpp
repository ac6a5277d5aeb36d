// Bulk endpoint operations: one request acting on many endpoints. Each
// refuses an empty id list before anything is sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/admin/client.hpp"
#include "velmora/records/admin_endpoints.hpp"

namespace velmora::admin {

// POST "endpoints/bulk/status".
rt::Task<Result<BulkUpdateEndpointStatusResponse>> bulk_update_endpoint_status(
    SdkConfig cfg, BulkUpdateEndpointStatusRequest req);
rt::Task<Result<BulkUpdateEndpointStatusResponse>> bulk_update_endpoint_status(
    SdkConfig cfg, std::vector<std::string> ids, std::string status);
// POST "endpoints/bulk/tags".
rt::Task<Result<BulkAddTagResponse>> bulk_add_tag(SdkConfig cfg, BulkAddTagRequest req);
rt::Task<Result<BulkAddTagResponse>> bulk_add_tag(SdkConfig cfg, std::vector<std::string> ids,
                                                  std::string label);
// DELETE "endpoints/bulk/tags" with a JSON body.
rt::Task<Result<BulkRemoveTagResponse>> bulk_remove_tag(SdkConfig cfg, BulkRemoveTagRequest req);
rt::Task<Result<BulkRemoveTagResponse>> bulk_remove_tag(SdkConfig cfg,
                                                        std::vector<std::string> ids,
                                                        std::int32_t tag_id);

}  // namespace velmora::admin
