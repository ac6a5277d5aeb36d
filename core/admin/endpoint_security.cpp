/*
 * Endpoint security operations of the Admin API. They cover the whole set of security options and
 * the full security view. They also cover tokens, referrers, IPs, domain masks, JWTs, request
 * filters and the IP custom header one at a time. Every call builds its path with build_path, so a
 * refused id ends the call with a Config error before anything is sent. Two local helpers take
 * that path result unchecked and do the early return themselves, so non-coroutine callers can pass
 * build_path's output straight in. Five of the seven deletes decode a flag reply; calls through
 * send_unit read the body and drop it after a 2xx status.
 */
#include "core/admin/endpoint_security.hpp"

#include <string_view>
#include <utility>

namespace velmora::admin {

namespace {

// DELETE with the JSON-result ending, for the deletes that answer with a flag.
rt::Task<Result<DeleteBoolResponse>> delete_for_flag(SdkConfig cfg, Result<std::string> path) {
  // Taking the path as a Result lets callers pass build_path's output straight in; a refused id
  // returns here, so no request is sent.
  if (!path) co_return std::move(path).error();
  AdminRequest r{"DELETE", std::move(path.value()), {}, std::nullopt};
  co_return co_await send_for<DeleteBoolResponse>(std::move(cfg), std::move(r));
}

// Sends `verb` to `path` with the text-first unit ending.
rt::Task<Result<void>> send_unit(SdkConfig cfg, const char* verb, Result<std::string> path,
                                 std::optional<std::string> body) {
  // Same early return as delete_for_flag; a body is attached only when the caller gives one.
  if (!path) co_return std::move(path).error();
  AdminRequest r{verb, std::move(path.value()), {}, std::move(body)};
  co_return co_await send_for_unit(std::move(cfg), std::move(r));
}

}  // namespace

// Reads the endpoint's security options with a bodiless GET.
rt::Task<Result<GetSecurityOptionsResponse>> get_security_options(SdkConfig cfg, std::string id) {
  auto path = build_path({"endpoints/", {"id", id}, "/security_options"});
  if (!path) co_return std::move(path).error();
  AdminRequest r{"GET", std::move(path.value()), {}, std::nullopt};
  co_return co_await send_for<GetSecurityOptionsResponse>(std::move(cfg), std::move(r));
}

// The nine optional strings are moved into body.options under the same names and sent in one
// PATCH, whose JSON reply is decoded.
rt::Task<Result<UpdateSecurityOptionsResponse>> update_security_options(
    SdkConfig cfg, std::string id, std::optional<std::string> tokens,
    std::optional<std::string> referrers, std::optional<std::string> jwts,
    std::optional<std::string> ips, std::optional<std::string> domain_masks,
    std::optional<std::string> hsts, std::optional<std::string> cors,
    std::optional<std::string> request_filters, std::optional<std::string> ip_custom_header) {
  auto path = build_path({"endpoints/", {"id", id}, "/security_options"});
  if (!path) co_return std::move(path).error();
  UpdateSecurityOptionsRequest body;
  body.options.tokens = std::move(tokens);
  body.options.referrers = std::move(referrers);
  body.options.jwts = std::move(jwts);
  body.options.ips = std::move(ips);
  body.options.domain_masks = std::move(domain_masks);
  body.options.hsts = std::move(hsts);
  body.options.cors = std::move(cors);
  body.options.request_filters = std::move(request_filters);
  body.options.ip_custom_header = std::move(ip_custom_header);
  AdminRequest r{"PATCH", std::move(path.value()), {}, encode_json(body)};
  co_return co_await send_for<UpdateSecurityOptionsResponse>(std::move(cfg), std::move(r));
}

// Creation sends a POST with no body; the reply is read and dropped, and any 2xx status counts as
// success.
rt::Task<Result<void>> create_token(SdkConfig cfg, std::string id) {
  // create_token is not a coroutine: build_path finishes here and hands send_unit an owned string,
  // which send_unit takes by value.
  return send_unit(std::move(cfg), "POST", build_path({"endpoints/", {"id", id}, "/security/tokens"}),
                   std::nullopt);
}

// Token deletion decodes the flag reply through delete_for_flag; a refused token_id fails without
// a request.
rt::Task<Result<DeleteBoolResponse>> delete_token(SdkConfig cfg, std::string id,
                                                  std::string token_id) {
  return delete_for_flag(std::move(cfg), build_path({"endpoints/", {"id", id}, "/security/tokens/",
                                                     {"token_id", token_id}}));
}

// The referrer travels in a JSON body, not in the path.
rt::Task<Result<void>> create_referrer(SdkConfig cfg, std::string id, std::string referrer) {
  CreateReferrerRequest body;
  body.referrer = std::move(referrer);
  return send_unit(std::move(cfg), "POST",
                   build_path({"endpoints/", {"id", id}, "/security/referrers"}), encode_json(body));
}

// Referrer deletion puts referrer_id in its own segment and decodes the reply as a flag.
rt::Task<Result<DeleteBoolResponse>> delete_referrer(SdkConfig cfg, std::string id,
                                                     std::string referrer_id) {
  return delete_for_flag(std::move(cfg), build_path({"endpoints/", {"id", id},
                                                     "/security/referrers/",
                                                     {"referrer_id", referrer_id}}));
}

// Same shape as create_referrer, with an ip field instead.
rt::Task<Result<void>> create_ip(SdkConfig cfg, std::string id, std::string ip) {
  CreateIpRequest body;
  body.ip = std::move(ip);
  return send_unit(std::move(cfg), "POST", build_path({"endpoints/", {"id", id}, "/security/ips"}),
                   encode_json(body));
}

rt::Task<Result<DeleteBoolResponse>> delete_ip(SdkConfig cfg, std::string id, std::string ip_id) {
  return delete_for_flag(std::move(cfg), build_path({"endpoints/", {"id", id}, "/security/ips/",
                                                     {"ip_id", ip_id}}));
}

// domain_mask is optional and is copied into the body as given.
rt::Task<Result<void>> create_domain_mask(SdkConfig cfg, std::string id,
                                          std::optional<std::string> domain_mask) {
  CreateDomainMaskRequest body;
  body.domain_mask = std::move(domain_mask);
  return send_unit(std::move(cfg), "POST",
                   build_path({"endpoints/", {"id", id}, "/security/domain_masks"}),
                   encode_json(body));
}

rt::Task<Result<DeleteBoolResponse>> delete_domain_mask(SdkConfig cfg, std::string id,
                                                        std::string domain_mask_id) {
  return delete_for_flag(std::move(cfg), build_path({"endpoints/", {"id", id},
                                                     "/security/domain_masks/",
                                                     {"domain_mask_id", domain_mask_id}}));
}

// Parameters arrive as kid, public_key, then name; all three are strings, so a swapped order still
// compiles.
rt::Task<Result<void>> create_jwt(SdkConfig cfg, std::string id, std::string kid,
                                  std::string public_key, std::string name) {
  CreateJwtRequest body;
  body.public_key = std::move(public_key);
  body.kid = std::move(kid);
  body.name = std::move(name);
  return send_unit(std::move(cfg), "POST", build_path({"endpoints/", {"id", id}, "/security/jwts"}),
                   encode_json(body));
}

// Unlike the token, referrer, IP and domain-mask deletes, this one uses the unit ending, so no
// flag is decoded.
rt::Task<Result<void>> delete_jwt(SdkConfig cfg, std::string id, std::string jwt_id) {
  return send_unit(std::move(cfg), "DELETE",
                   build_path({"endpoints/", {"id", id}, "/security/jwts/", {"jwt_id", jwt_id}}),
                   std::nullopt);
}

// Creation decodes a reply here, unlike the create calls for tokens, referrers, IPs, domain masks
// and JWTs.
rt::Task<Result<CreateRequestFilterResponse>> create_request_filter(
    SdkConfig cfg, std::string id, std::vector<std::string> method) {
  auto path = build_path({"endpoints/", {"id", id}, "/security/request_filters"});
  if (!path) co_return std::move(path).error();
  CreateRequestFilterRequest body;
  body.method = std::move(method);
  AdminRequest r{"POST", std::move(path.value()), {}, encode_json(body)};
  co_return co_await send_for<CreateRequestFilterResponse>(std::move(cfg), std::move(r));
}

// Updates with PUT rather than PATCH; the optional method list goes into the body as given, and
// the reply is dropped.
rt::Task<Result<void>> update_request_filter(SdkConfig cfg, std::string id,
                                             std::string request_filter_id,
                                             std::optional<std::vector<std::string>> method) {
  UpdateRequestFilterRequest body;
  body.method = std::move(method);
  return send_unit(std::move(cfg), "PUT",
                   build_path({"endpoints/", {"id", id}, "/security/request_filters/",
                               {"request_filter_id", request_filter_id}}),
                   encode_json(body));
}

// Uses the unit ending like delete_jwt, so no flag is decoded.
rt::Task<Result<void>> delete_request_filter(SdkConfig cfg, std::string id,
                                             std::string request_filter_id) {
  return send_unit(std::move(cfg), "DELETE",
                   build_path({"endpoints/", {"id", id}, "/security/request_filters/",
                               {"request_filter_id", request_filter_id}}),
                   std::nullopt);
}

// PATCHes the header name to one fixed path under the endpoint, so no second id is needed; the
// reply is decoded.
rt::Task<Result<CreateOrUpdateIpCustomHeaderResponse>> create_or_update_ip_custom_header(
    SdkConfig cfg, std::string id, std::string header_name) {
  auto path = build_path({"endpoints/", {"id", id}, "/ip_custom_header"});
  if (!path) co_return std::move(path).error();
  CreateOrUpdateIpCustomHeaderRequest body;
  body.header_name = std::move(header_name);
  AdminRequest r{"PATCH", std::move(path.value()), {}, encode_json(body)};
  co_return co_await send_for<CreateOrUpdateIpCustomHeaderResponse>(std::move(cfg), std::move(r));
}

// Deletes at the same path and answers with a flag.
rt::Task<Result<DeleteBoolResponse>> delete_ip_custom_header(SdkConfig cfg, std::string id) {
  return delete_for_flag(std::move(cfg), build_path({"endpoints/", {"id", id}, "/ip_custom_header"}));
}

// Read with send_for_withholding, unlike every other call in this file, because this reply can
// carry credentials.
rt::Task<Result<GetEndpointSecurityResponse>> get_endpoint_security(SdkConfig cfg, std::string id) {
  auto path = build_path({"endpoints/", {"id", id}, "/security"});
  if (!path) co_return std::move(path).error();
  AdminRequest r{"GET", std::move(path.value()), {}, std::nullopt};
  co_return co_await send_for_withholding<GetEndpointSecurityResponse>(std::move(cfg), std::move(r));
}

}  // namespace velmora::admin
