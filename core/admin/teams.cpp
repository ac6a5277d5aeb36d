/*
 * Sends the team calls of the Admin API. Every path starts at teams and adds numeric segments from
 * url::path_segment_int, so no call has a path-check failure to return. None of these functions is
 * a coroutine: each builds its AdminRequest at call time and returns send_for's task unawaited.
 * Each overload taking loose arguments only packs them into the request record and forwards to the
 * record-taking overload.
 */
#include "core/admin/teams.hpp"

#include <utility>

#include "core/url/url.hpp"

namespace velmora::admin {

namespace {

// rest is appended raw after the id, so it must carry its own leading slash, as "/endpoints" and
// "/members/" do; the default empty rest gives teams/{id}.
std::string team_path(std::int64_t id, const char* rest = "") {
  return "teams/" + url::path_segment_int(id) + rest;
}

// Nests under team_path with "/members/" so the user segment follows directly, giving
// teams/{id}/members/{user_id}{rest}, for example ending in /resend_invite.
std::string member_path(std::int64_t id, std::int64_t user_id, const char* rest = "") {
  return team_path(id, "/members/") + url::path_segment_int(user_id) + rest;
}

}  // namespace

rt::Task<Result<ListTeamsResponse>> list_teams(SdkConfig cfg) {
  return send_for<ListTeamsResponse>(std::move(cfg), {"GET", "teams", {}, std::nullopt});
}

// The record is encoded as the JSON body; the name-only overload below wraps its name in a
// CreateTeamRequest by brace initialisation.
rt::Task<Result<CreateTeamResponse>> create_team(SdkConfig cfg, CreateTeamRequest req) {
  return send_for<CreateTeamResponse>(std::move(cfg), {"POST", "teams", {}, encode_json(req)});
}

rt::Task<Result<CreateTeamResponse>> create_team(SdkConfig cfg, std::string name) {
  return create_team(std::move(cfg), CreateTeamRequest{std::move(name)});
}

rt::Task<Result<GetTeamResponse>> get_team(SdkConfig cfg, std::int64_t id) {
  return send_for<GetTeamResponse>(std::move(cfg), {"GET", team_path(id), {}, std::nullopt});
}

rt::Task<Result<DeleteTeamResponse>> delete_team(SdkConfig cfg, std::int64_t id) {
  return send_for<DeleteTeamResponse>(std::move(cfg),
                                      {"DELETE", team_path(id), {}, std::nullopt});
}

rt::Task<Result<ListTeamEndpointsResponse>> list_team_endpoints(SdkConfig cfg, std::int64_t id) {
  return send_for<ListTeamEndpointsResponse>(
      std::move(cfg), {"GET", team_path(id, "/endpoints"), {}, std::nullopt});
}

rt::Task<Result<UpdateTeamEndpointsResponse>> update_team_endpoints(
    SdkConfig cfg, std::int64_t id, UpdateTeamEndpointsRequest req) {
  return send_for<UpdateTeamEndpointsResponse>(
      std::move(cfg), {"PATCH", team_path(id, "/endpoints"), {}, encode_json(req)});
}

rt::Task<Result<UpdateTeamEndpointsResponse>> update_team_endpoints(
    SdkConfig cfg, std::int64_t id, std::vector<std::string> endpoint_ids) {
  return update_team_endpoints(std::move(cfg), id,
                               UpdateTeamEndpointsRequest{std::move(endpoint_ids)});
}

rt::Task<Result<InviteTeamMemberResponse>> invite_team_member(SdkConfig cfg, std::int64_t id,
                                                              InviteTeamMemberRequest req) {
  return send_for<InviteTeamMemberResponse>(
      std::move(cfg), {"POST", team_path(id, "/members"), {}, encode_json(req)});
}

// The fields are given in the order email, full_name, role to brace-initialise the request by
// position, so reordering InviteTeamMemberRequest's members would mismatch full_name and role
// without a compile error.
rt::Task<Result<InviteTeamMemberResponse>> invite_team_member(SdkConfig cfg, std::int64_t id,
                                                              std::string email,
                                                              std::optional<std::string> full_name,
                                                              std::optional<std::string> role) {
  return invite_team_member(
      std::move(cfg), id,
      InviteTeamMemberRequest{std::move(email), std::move(full_name), std::move(role)});
}

// member_path places user_id after the team id; the removal options travel in the encoded body
// rather than the query, so this DELETE, unlike delete_team, carries encode_json(req).
rt::Task<Result<RemoveTeamMemberResponse>> remove_team_member(SdkConfig cfg, std::int64_t id,
                                                              std::int64_t user_id,
                                                              RemoveTeamMemberRequest req) {
  return send_for<RemoveTeamMemberResponse>(
      std::move(cfg), {"DELETE", member_path(id, user_id), {}, encode_json(req)});
}

rt::Task<Result<RemoveTeamMemberResponse>> remove_team_member(SdkConfig cfg, std::int64_t id,
                                                              std::int64_t user_id,
                                                              std::optional<bool> destroy_user) {
  return remove_team_member(std::move(cfg), id, user_id, RemoveTeamMemberRequest{destroy_user});
}

rt::Task<Result<ResendTeamInviteResponse>> resend_team_invite(SdkConfig cfg, std::int64_t id,
                                                              std::int64_t user_id) {
  return send_for<ResendTeamInviteResponse>(
      std::move(cfg), {"POST", member_path(id, user_id, "/resend_invite"), {}, std::nullopt});
}

}  // namespace velmora::admin
