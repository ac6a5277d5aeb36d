// Teams of the account: the teams themselves, the endpoints each may use and
// their members and pending invitations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/admin/client.hpp"
#include "velmora/records/admin_account.hpp"

namespace velmora::admin {

// GET "teams".
rt::Task<Result<ListTeamsResponse>> list_teams(SdkConfig cfg);
// POST "teams".
rt::Task<Result<CreateTeamResponse>> create_team(SdkConfig cfg, CreateTeamRequest req);
rt::Task<Result<CreateTeamResponse>> create_team(SdkConfig cfg, std::string name);
// GET / DELETE "teams/{id}".
rt::Task<Result<GetTeamResponse>> get_team(SdkConfig cfg, std::int64_t id);
rt::Task<Result<DeleteTeamResponse>> delete_team(SdkConfig cfg, std::int64_t id);
// GET / PATCH "teams/{id}/endpoints".
rt::Task<Result<ListTeamEndpointsResponse>> list_team_endpoints(SdkConfig cfg, std::int64_t id);
rt::Task<Result<UpdateTeamEndpointsResponse>> update_team_endpoints(
    SdkConfig cfg, std::int64_t id, UpdateTeamEndpointsRequest req);
rt::Task<Result<UpdateTeamEndpointsResponse>> update_team_endpoints(
    SdkConfig cfg, std::int64_t id, std::vector<std::string> endpoint_ids);
// POST "teams/{id}/members".
rt::Task<Result<InviteTeamMemberResponse>> invite_team_member(SdkConfig cfg, std::int64_t id,
                                                              InviteTeamMemberRequest req);
rt::Task<Result<InviteTeamMemberResponse>> invite_team_member(SdkConfig cfg, std::int64_t id,
                                                              std::string email,
                                                              std::optional<std::string> full_name,
                                                              std::optional<std::string> role);
// DELETE "teams/{id}/members/{user_id}"; the body is sent on every call
// ("{}" when destroy_user is unset).
rt::Task<Result<RemoveTeamMemberResponse>> remove_team_member(SdkConfig cfg, std::int64_t id,
                                                              std::int64_t user_id,
                                                              RemoveTeamMemberRequest req);
rt::Task<Result<RemoveTeamMemberResponse>> remove_team_member(SdkConfig cfg, std::int64_t id,
                                                              std::int64_t user_id,
                                                              std::optional<bool> destroy_user);
// POST "teams/{id}/members/{user_id}/resend_invite", no body.
rt::Task<Result<ResendTeamInviteResponse>> resend_team_invite(SdkConfig cfg, std::int64_t id,
                                                              std::int64_t user_id);

}  // namespace velmora::admin
