/*
 * Bulk endpoint operations, each sent as one request whose JSON body lists many endpoint ids.
 * Every public overload ends in the shared bulk template. That template refuses an empty id list
 * with a Config error; otherwise it encodes the whole request record as the body. The overloads
 * that take loose fields only assemble the record and forward it.
 */
#include "core/admin/bulk.hpp"

#include <utility>

namespace velmora::admin {
namespace {

// Shared by all three operations. The name parameter only labels the error, so an empty list in
// bulk_add_tag gives "bulk_add_tag requires at least one id".
template <class Resp, class Req>
rt::Task<Result<Resp>> bulk(SdkConfig cfg, Req req, const char* name, const char* verb,
                            const char* path) {
  // Checked here, so an empty list returns its error without sending anything.
  if (req.ids.empty()) {
    co_return SdkError::config(std::string(name) + " requires at least one id");
  }
  AdminRequest r{verb, path, {}, encode_json(req)};
  co_return co_await send_for<Resp>(std::move(cfg), std::move(r));
}

}  // namespace

rt::Task<Result<BulkUpdateEndpointStatusResponse>> bulk_update_endpoint_status(
    SdkConfig cfg, BulkUpdateEndpointStatusRequest req) {
  return bulk<BulkUpdateEndpointStatusResponse>(std::move(cfg), std::move(req),
                                                "bulk_update_endpoint_status", "POST",
                                                "endpoints/bulk/status");
}

// Builds the request from loose fields; the empty-id check still runs in the forwarded call.
rt::Task<Result<BulkUpdateEndpointStatusResponse>> bulk_update_endpoint_status(
    SdkConfig cfg, std::vector<std::string> ids, std::string status) {
  BulkUpdateEndpointStatusRequest req;
  req.ids = std::move(ids);
  req.status = std::move(status);
  return bulk_update_endpoint_status(std::move(cfg), std::move(req));
}

rt::Task<Result<BulkAddTagResponse>> bulk_add_tag(SdkConfig cfg, BulkAddTagRequest req) {
  return bulk<BulkAddTagResponse>(std::move(cfg), std::move(req), "bulk_add_tag", "POST",
                                  "endpoints/bulk/tags");
}

rt::Task<Result<BulkAddTagResponse>> bulk_add_tag(SdkConfig cfg, std::vector<std::string> ids,
                                                  std::string label) {
  BulkAddTagRequest req;
  req.ids = std::move(ids);
  req.label = std::move(label);
  return bulk_add_tag(std::move(cfg), std::move(req));
}

rt::Task<Result<BulkRemoveTagResponse>> bulk_remove_tag(SdkConfig cfg, BulkRemoveTagRequest req) {
  return bulk<BulkRemoveTagResponse>(std::move(cfg), std::move(req), "bulk_remove_tag", "DELETE",
                                     "endpoints/bulk/tags");
}

// tag_id is a number here, unlike the label string used when adding a tag.
rt::Task<Result<BulkRemoveTagResponse>> bulk_remove_tag(SdkConfig cfg,
                                                        std::vector<std::string> ids,
                                                        std::int32_t tag_id) {
  BulkRemoveTagRequest req;
  req.ids = std::move(ids);
  req.tag_id = tag_id;
  return bulk_remove_tag(std::move(cfg), std::move(req));
}

}  // namespace velmora::admin
