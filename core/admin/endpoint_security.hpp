// Endpoint security operations of the Admin API: the security option
// toggles, tokens, referrers, IP allow-list entries, domain masks, JWT keys,
// request filters and the IP custom header of one endpoint, and the whole
// security configuration at once. Every id is one path segment.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/admin/client.hpp"
#include "core/json/reader.hpp"
#include "velmora/records/admin_endpoints.hpp"
#include "velmora/records/admin_security.hpp"

namespace velmora::admin {

// GET "endpoints/{id}/security_options".
rt::Task<Result<GetSecurityOptionsResponse>> get_security_options(SdkConfig cfg, std::string id);
// PATCH "endpoints/{id}/security_options" with {"options":{...given toggles...}}.
rt::Task<Result<UpdateSecurityOptionsResponse>> update_security_options(
    SdkConfig cfg, std::string id, std::optional<std::string> tokens,
    std::optional<std::string> referrers, std::optional<std::string> jwts,
    std::optional<std::string> ips, std::optional<std::string> domain_masks,
    std::optional<std::string> hsts, std::optional<std::string> cors,
    std::optional<std::string> request_filters, std::optional<std::string> ip_custom_header);

// POST "endpoints/{id}/security/tokens" with no body; the reply is dropped.
rt::Task<Result<void>> create_token(SdkConfig cfg, std::string id);
// DELETE "endpoints/{id}/security/tokens/{token_id}".
rt::Task<Result<DeleteBoolResponse>> delete_token(SdkConfig cfg, std::string id,
                                                  std::string token_id);

// POST "endpoints/{id}/security/referrers"; the reply is dropped.
rt::Task<Result<void>> create_referrer(SdkConfig cfg, std::string id, std::string referrer);
// DELETE "endpoints/{id}/security/referrers/{referrer_id}".
rt::Task<Result<DeleteBoolResponse>> delete_referrer(SdkConfig cfg, std::string id,
                                                     std::string referrer_id);

// POST "endpoints/{id}/security/ips"; the reply is dropped.
rt::Task<Result<void>> create_ip(SdkConfig cfg, std::string id, std::string ip);
// DELETE "endpoints/{id}/security/ips/{ip_id}".
rt::Task<Result<DeleteBoolResponse>> delete_ip(SdkConfig cfg, std::string id, std::string ip_id);

// POST "endpoints/{id}/security/domain_masks"; the reply is dropped.
rt::Task<Result<void>> create_domain_mask(SdkConfig cfg, std::string id,
                                          std::optional<std::string> domain_mask);
// DELETE "endpoints/{id}/security/domain_masks/{domain_mask_id}".
rt::Task<Result<DeleteBoolResponse>> delete_domain_mask(SdkConfig cfg, std::string id,
                                                        std::string domain_mask_id);

// POST "endpoints/{id}/security/jwts"; the body lists public_key, kid, name.
rt::Task<Result<void>> create_jwt(SdkConfig cfg, std::string id, std::string kid,
                                  std::string public_key, std::string name);
// DELETE "endpoints/{id}/security/jwts/{jwt_id}"; the reply is dropped.
rt::Task<Result<void>> delete_jwt(SdkConfig cfg, std::string id, std::string jwt_id);

// POST "endpoints/{id}/security/request_filters".
rt::Task<Result<CreateRequestFilterResponse>> create_request_filter(
    SdkConfig cfg, std::string id, std::vector<std::string> method);
// PUT "endpoints/{id}/security/request_filters/{request_filter_id}"; the reply is dropped.
rt::Task<Result<void>> update_request_filter(SdkConfig cfg, std::string id,
                                             std::string request_filter_id,
                                             std::optional<std::vector<std::string>> method);
// DELETE "endpoints/{id}/security/request_filters/{request_filter_id}"; the reply is dropped.
rt::Task<Result<void>> delete_request_filter(SdkConfig cfg, std::string id,
                                             std::string request_filter_id);

// PATCH "endpoints/{id}/ip_custom_header".
rt::Task<Result<CreateOrUpdateIpCustomHeaderResponse>> create_or_update_ip_custom_header(
    SdkConfig cfg, std::string id, std::string header_name);
// DELETE "endpoints/{id}/ip_custom_header".
rt::Task<Result<DeleteBoolResponse>> delete_ip_custom_header(SdkConfig cfg, std::string id);

// GET "endpoints/{id}/security". The reply carries the endpoint's token
// secrets, so a reply that does not decode is reported without its text.
rt::Task<Result<GetEndpointSecurityResponse>> get_endpoint_security(SdkConfig cfg, std::string id);

}  // namespace velmora::admin
