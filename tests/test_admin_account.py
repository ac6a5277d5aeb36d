"""Admin API account operations against a loopback stand-in of the service:
usage, chains, account information, API credits, billing, teams and Tooling
Access. What each method sends, the Tooling Access endings (which look inside
the envelope), the token mint's secrecy in its failures, the records' decoding
rules and the behaviour of their Python classes."""
import json

import pytest

import velmora_sdk._core as core
from fixtures import Reply
from fixtures.rest import (check_operation, check_raises_at_call, check_refused_before_request, decode,
                           decode_error, reply_json)

BASE = "/v0/"
NO_BODY = b""
I64_MAX = 2**63 - 1

SECRET = "eyJhbGciOiJFUzI1NiJ9.c2VjcmV0LXRva2Vu.c2lnbmF0dXJl"
TOKEN_DATA = {"endpoint_url": "https://tooling.example/rpc", "token": SECRET,
              "expires_at": "2025-01-01T00:00:00Z"}
STATUS = {"data": {"enabled": True}}


@pytest.fixture
def admin(server):
    config = core.SdkFullConfig(api_key="test-key", admin=core.AdminConfig(base_url=server.url(BASE)))
    return core.VelmoraSdk(config).admin


# ---------------------------------------------------------------------------
# What each operation sends

# (call, method, raw target under the base path, body, reply, result class)
OPERATIONS = [
    # Usage: the window as query pairs, start_time first, only those set.
    (lambda a: a.get_usage(), "GET", "usage/rpc", NO_BODY, {}, "GetUsageResponse"),
    (lambda a: a.get_usage(0), "GET", "usage/rpc?start_time=0", NO_BODY, {}, "GetUsageResponse"),
    (lambda a: a.get_usage(True), "GET", "usage/rpc?start_time=1", NO_BODY, {}, "GetUsageResponse"),
    (lambda a: a.get_usage(end_time=200, start_time=100), "GET", "usage/rpc?start_time=100&end_time=200",
     NO_BODY, {}, "GetUsageResponse"),
    (lambda a: a.get_usage_by_endpoint(I64_MAX, -I64_MAX - 1), "GET",
     f"usage/rpc/by-endpoint?start_time={I64_MAX}&end_time={-I64_MAX - 1}", NO_BODY, {},
     "GetUsageByEndpointResponse"),
    (lambda a: a.get_usage_by_method(5, 3), "GET", "usage/rpc/by-method?start_time=5&end_time=3", NO_BODY, {},
     "GetUsageByMethodResponse"),
    (lambda a: a.get_usage_by_chain(None, 200), "GET", "usage/rpc/by-chain?end_time=200", NO_BODY, {},
     "GetUsageByChainResponse"),
    (lambda a: a.get_usage_by_tag(-1), "GET", "usage/rpc/by-tag?start_time=-1", NO_BODY, {},
     "GetUsageByTagResponse"),
    # Catalogue, account, billing.
    (lambda a: a.list_chains(), "GET", "chains", NO_BODY, {}, "ListChainsResponse"),
    (lambda a: a.account_info(), "GET", "account/info", NO_BODY, {}, "AccountInfoResponse"),
    (lambda a: a.list_invoices(), "GET", "billing/invoices", NO_BODY, {}, "ListInvoicesResponse"),
    (lambda a: a.list_payments(), "GET", "billing/payments", NO_BODY, {}, "ListPaymentsResponse"),
    (lambda a: a.get_api_credits("ethereum"), "GET", "api-credits/ethereum", NO_BODY, {},
     "GetApiCreditsResponse"),
    # The slug is one path segment: nothing in it reaches the query, the
    # fragment or another path.
    (lambda a: a.get_api_credits("eth?x=1#f"), "GET", "api-credits/eth%3Fx%3D1%23f", NO_BODY, {},
     "GetApiCreditsResponse"),
    (lambda a: a.get_api_credits("../chains"), "GET", "api-credits/..%2Fchains", NO_BODY, {},
     "GetApiCreditsResponse"),
    (lambda a: a.get_api_credits("a b\u00e9"), "GET", "api-credits/a%20b%C3%A9", NO_BODY, {},
     "GetApiCreditsResponse"),
    # Teams.
    (lambda a: a.list_teams(), "GET", "teams", NO_BODY, {}, "ListTeamsResponse"),
    (lambda a: a.create_team(""), "POST", "teams", b'{"name":""}', {}, "CreateTeamResponse"),
    (lambda a: a.create_team('a"\\\n\u00e9'), "POST", "teams", '{"name":"a\\"\\\\\\n\u00e9"}'.encode(), {},
     "CreateTeamResponse"),
    (lambda a: a.get_team(-5), "GET", "teams/-5", NO_BODY, {}, "GetTeamResponse"),
    (lambda a: a.get_team(0), "GET", "teams/0", NO_BODY, {}, "GetTeamResponse"),
    (lambda a: a.get_team(True), "GET", "teams/1", NO_BODY, {}, "GetTeamResponse"),
    (lambda a: a.delete_team(I64_MAX), "DELETE", f"teams/{I64_MAX}", NO_BODY, {}, "DeleteTeamResponse"),
    (lambda a: a.list_team_endpoints(9), "GET", "teams/9/endpoints", NO_BODY, {}, "ListTeamEndpointsResponse"),
    (lambda a: a.update_team_endpoints(9, []), "PATCH", "teams/9/endpoints", b'{"endpoint_ids":[]}', {},
     "UpdateTeamEndpointsResponse"),
    (lambda a: a.update_team_endpoints(9, ("b", "a")), "PATCH", "teams/9/endpoints",
     b'{"endpoint_ids":["b","a"]}', {}, "UpdateTeamEndpointsResponse"),
    (lambda a: a.invite_team_member(7, "e@x"), "POST", "teams/7/members", b'{"email":"e@x"}', {},
     "InviteTeamMemberResponse"),
    (lambda a: a.invite_team_member(7, "e@x", role="viewer", full_name=None), "POST", "teams/7/members",
     b'{"email":"e@x","role":"viewer"}', {}, "InviteTeamMemberResponse"),
    (lambda a: a.invite_team_member(7, "e", "", "owner"), "POST", "teams/7/members",
     b'{"email":"e","full_name":"","role":"owner"}', {}, "InviteTeamMemberResponse"),
    (lambda a: a.remove_team_member(1, 2), "DELETE", "teams/1/members/2", b"{}", {}, "RemoveTeamMemberResponse"),
    (lambda a: a.remove_team_member(1, 2, True), "DELETE", "teams/1/members/2", b'{"destroy_user":true}', {},
     "RemoveTeamMemberResponse"),
    (lambda a: a.remove_team_member(1, -2, destroy_user=False), "DELETE", "teams/1/members/-2",
     b'{"destroy_user":false}', {}, "RemoveTeamMemberResponse"),
    (lambda a: a.resend_team_invite(3, 4), "POST", "teams/3/members/4/resend_invite", NO_BODY, {},
     "ResendTeamInviteResponse"),
    # Tooling Access.
    (lambda a: a.tooling_access_status(), "GET", "tooling-access", NO_BODY, STATUS, "ToolingAccessStatus"),
    (lambda a: a.enable_tooling_access(), "PATCH", "tooling-access", b'{"enabled":true}', STATUS,
     "ToolingAccessStatus"),
    (lambda a: a.disable_tooling_access(), "PATCH", "tooling-access", b'{"enabled":false}', STATUS,
     "ToolingAccessStatus"),
    (lambda a: a.mint_tooling_token(), "POST", "tooling-access/token", NO_BODY, {"data": TOKEN_DATA},
     "CachedToken"),
]


@pytest.mark.parametrize("call, method, target, body, reply, result", OPERATIONS)
async def test_operation_sends_its_request(admin, server, call, method, target, body, reply, result):
    await check_operation(admin, server, call, reply=reply, method=method, target=BASE + target, body=body,
                          result=result, api_key="test-key")


@pytest.mark.parametrize("chain", ["", ".", ".."])
async def test_unusable_chain_slug_is_refused_before_any_request(admin, server, chain):
    await check_refused_before_request(admin, server, lambda a: a.get_api_credits(chain), {})


@pytest.mark.parametrize("call, error, message", [
    (lambda a: a.get_team(2**63), OverflowError, None),
    (lambda a: a.get_team("5"), TypeError, "argument 'id': "),
    (lambda a: a.get_team(5.0), TypeError, "argument 'id': "),
    (lambda a: a.get_team(), TypeError, None),
    (lambda a: a.remove_team_member(1, 2, destroy_user=1), TypeError, "argument 'destroy_user': "),
    (lambda a: a.update_team_endpoints(9, "ab"), TypeError, "argument 'endpoint_ids': Can't extract `str` to `Vec`"),
    (lambda a: a.update_team_endpoints(9, ["a", 1]), TypeError, "argument 'endpoint_ids': "),
    (lambda a: a.invite_team_member(7, "e", full_name=1), TypeError, "argument 'full_name': "),
    (lambda a: a.get_usage(2**63), OverflowError, None),
    (lambda a: a.get_usage("1"), TypeError, "argument 'start_time': "),
    (lambda a: a.get_usage(None, 1.0), TypeError, "argument 'end_time': "),
    (lambda a: a.get_usage(1, 2, 3), TypeError, None),
    (lambda a: a.get_usage_by_tag(until=1), TypeError, None),
    (lambda a: a.get_api_credits(1), TypeError, "argument 'chain': "),
    (lambda a: a.list_teams(1), TypeError, None),
    (lambda a: a.list_invoices(x=1), TypeError, None),
    (lambda a: a.mint_tooling_token(1), TypeError, None),
])
async def test_bad_arguments_raise_at_the_call(admin, server, call, error, message):
    raised = check_raises_at_call(admin, server, call, error)
    if message is not None:
        assert str(raised).startswith(message)
    elif error is OverflowError:
        assert not str(raised).startswith("argument")


def test_text_signatures():
    cls = core.AdminApiClient
    assert cls.get_usage.__text_signature__ == "($self, start_time=None, end_time=None)"
    assert cls.invite_team_member.__text_signature__ == "($self, id, email, full_name=None, role=None)"
    assert cls.mint_tooling_token.__doc__.startswith("Mints a short-lived session JWT")


# ---------------------------------------------------------------------------
# Service errors of the envelope-returning operations

@pytest.mark.parametrize("call, reply, error", [
    (lambda a: a.get_team(1), Reply(404, '{"data":null,"error":"no team"}'), core.ApiError),
    (lambda a: a.create_team("x"), Reply(409, '{"error":"exists"}'), core.ApiError),
    (lambda a: a.get_api_credits("nope"), Reply(404, '{"error":"unknown chain"}'), core.ApiError),
    (lambda a: a.delete_team(1), Reply(204, b""), core.DecodeError),
    (lambda a: a.remove_team_member(1, 2), Reply(200, b""), core.DecodeError),
    (lambda a: a.account_info(), Reply(200, '{"data":null} x'), core.DecodeError),
])
async def test_service_errors_carry_the_whole_body(admin, server, call, reply, error):
    server.set_default(reply)
    with pytest.raises(error) as info:
        await call(admin)
    assert info.value.body == reply.encoded_body().decode()
    if error is core.ApiError:
        assert info.value.status == reply.status


async def test_error_envelopes_are_returned_whole(admin, server):
    out = await decode(admin, server, lambda a: a.delete_team(1), {"data": None, "error": "busy"})
    assert (out.data, out.error) == (None, "busy")
    out = await decode(admin, server, lambda a: a.list_teams(), {"error": "e", "pagination": {"x": [1]}})
    assert (out.data, out.error) == ([], "e")


# ---------------------------------------------------------------------------
# Tooling Access: the status road looks inside the envelope

@pytest.mark.parametrize("call", [
    lambda a: a.tooling_access_status(),
    lambda a: a.enable_tooling_access(),
    lambda a: a.disable_tooling_access(),
])
@pytest.mark.parametrize("status, body, expected", [
    (200, {}, "missing status data"),
    (201, {"data": None, "error": "not eligible"}, "not eligible"),
    (202, {"error": ""}, ""),
])
async def test_status_without_data_is_an_api_error_with_the_2xx_status(admin, server, call, status, body,
                                                                       expected):
    reply_json(server, body, status)
    with pytest.raises(core.ApiError) as info:
        await call(admin)
    assert (info.value.status, info.value.body) == (status, expected)


async def test_status_fields_and_dropped_error(admin, server):
    body = {"data": {"enabled": False, "endpoint_url": "https://e", "enabled_at": "not a time",
                     "endpoint_id": 12345}, "error": "ignored"}
    out = await decode(admin, server, lambda a: a.tooling_access_status(), body)
    assert (out.enabled, out.endpoint_url, out.enabled_at, out.endpoint_id) == (
        False, "https://e", "not a time", "12345")
    # The array form may stop after `enabled`.
    out = await decode(admin, server, lambda a: a.enable_tooling_access(), {"data": [True, None]})
    assert (out.enabled, out.endpoint_url, out.enabled_at, out.endpoint_id) == (True, None, None, None)


@pytest.mark.parametrize("raw, expected", [
    ("12345", "12345"), ("-7", "-7"), (str(I64_MAX), str(I64_MAX)), (str(-I64_MAX - 1), str(-I64_MAX - 1)),
    ('"0042"', "0042"), ("null", None),
])
async def test_endpoint_id_forms(admin, server, raw, expected):
    out = await decode(admin, server, lambda a: a.tooling_access_status(),
                       '{"data":{"enabled":true,"endpoint_id":%s}}' % raw)
    assert out.endpoint_id == expected


@pytest.mark.parametrize("raw", ["9223372036854775808", "-9223372036854775809", "1.5", "5.0", "1e3", "true",
                                 "[]", "{}"])
async def test_endpoint_id_refuses_other_values(admin, server, raw):
    message = await decode_error(admin, server, lambda a: a.tooling_access_status(),
                                 '{"data":{"enabled":true,"endpoint_id":%s}}' % raw)
    assert message.startswith("data did not match any variant of untagged enum StringOrNum")


@pytest.mark.parametrize("body, message", [
    ({"data": {"endpoint_url": "u"}}, "missing field `enabled`"),
    ({"data": {"enabled": None}}, "invalid type: null, expected a boolean"),
    ({"data": []}, "invalid length 0, expected struct StatusData with 4 elements"),
    ({"data": [True, None, None, None, None]}, "trailing characters"),
    ([STATUS["data"]], "invalid length 1, expected struct Envelope with 2 elements"),
    ('{"data":{"enabled":true},"data":null}', "duplicate field `data`"),
])
async def test_status_decode_failures(admin, server, body, message):
    assert message in await decode_error(admin, server, lambda a: a.tooling_access_status(), body)


def test_tooling_access_status_is_read_only():
    assert core.ToolingAccessStatus.__doc__ == (
        "Current Tooling Access status for the account. `enabled` is the source of\n"
        "truth \u2014 a previously-provisioned-but-disabled account may still report a\n"
        "non-null `endpoint_url`.")
    assert core.ToolingAccessStatus.endpoint_id.__doc__.startswith("The provisioned endpoint's id.")
    with pytest.raises(TypeError):
        core.ToolingAccessStatus()


async def test_tooling_access_status_refuses_assignment(admin, server):
    out = await decode(admin, server, lambda a: a.tooling_access_status(), STATUS)
    with pytest.raises(AttributeError):
        out.enabled = False
    with pytest.raises(AttributeError):
        del out.endpoint_id
    assert out.enabled is True


# ---------------------------------------------------------------------------
# The token mint

@pytest.mark.parametrize("expires_at, exp_unix", [
    ("2025-01-01T00:00:00Z", 1735689600),
    ("2025-01-01T05:30:00+05:30", 1735689600),
    ("2025-01-01T00:00:00.999Z", 1735689600),
    ("1969-12-31T23:59:59Z", -1),
])
async def test_mint_gives_the_token_and_its_expiry(admin, server, expires_at, exp_unix):
    out = await decode(admin, server, lambda a: a.mint_tooling_token(),
                       {"data": dict(TOKEN_DATA, expires_at=expires_at), "error": "dropped"})
    assert (out.endpoint_url, out.token, out.exp_unix) == (TOKEN_DATA["endpoint_url"], SECRET, exp_unix)
    assert SECRET not in repr(out)


@pytest.mark.parametrize("status, body, expected", [
    (200, {}, "missing token data"),
    (201, {"data": None, "error": "tooling access disabled"}, "tooling access disabled"),
])
async def test_mint_without_data_is_an_api_error(admin, server, status, body, expected):
    reply_json(server, body, status)
    with pytest.raises(core.ApiError) as info:
        await admin.mint_tooling_token()
    assert (info.value.status, info.value.body) == (status, expected)


async def test_mint_with_an_unreadable_expiry_is_withheld(admin, server):
    # The reply holds the token: the expiry is quoted no more than the rest
    # (tests/test_withheld_replies.py has the cases).
    reply_json(server, {"data": dict(TOKEN_DATA, expires_at="2025-01-01 00:00:00Z")})
    with pytest.raises(core.DecodeError) as info:
        await admin.mint_tooling_token()
    withheld = "(withheld: the reply may carry credentials)"
    assert str(info.value) == "Failed to decode response: invalid expires_at timestamp\nBody: " + withheld
    assert info.value.body == withheld


async def test_mint_refusal_keeps_the_service_text(admin, server):
    reply_json(server, {"error": "forbidden"}, 403)
    with pytest.raises(core.ApiError) as info:
        await admin.mint_tooling_token()
    assert (info.value.status, info.value.body) == (403, '{"error": "forbidden"}')


# Replies that carry the token but do not decode: the failure names what was
# wrong, never the token (neither the reply text nor a quoted value).
@pytest.mark.parametrize("body, message", [
    ({"data": dict(TOKEN_DATA, expires_at=1735689600)}, "invalid type: integer, expected a string"),
    ({"data": dict(TOKEN_DATA, token=None)}, "invalid type: null, expected a string"),
    ({"data": {"token": SECRET}}, "missing field `endpoint_url`"),
    ({"data": SECRET}, "invalid type: string, expected struct TokenData"),
    ({"data": [TOKEN_DATA["endpoint_url"], SECRET]}, "invalid length 2, expected struct TokenData with 3 elements"),
    ({"data": TOKEN_DATA, "error": 5}, "invalid type: integer, expected a string"),
    ({"data": TOKEN_DATA, "error": {"token": SECRET}}, "invalid type: map, expected a string"),
    ({"data": dict(TOKEN_DATA, endpoint_url=[SECRET])}, "invalid type: sequence, expected a string"),
    (json.dumps({"data": TOKEN_DATA}) + " " + SECRET, "trailing characters"),
    ('{"data":{"token":"%s","token":"%s"}}' % (SECRET, SECRET), "duplicate field `token`"),
    ('{"data":{"endpoint_url":"u","token":"%s' % SECRET, "EOF while parsing a string"),
])
async def test_mint_failures_never_show_the_token(admin, server, body, message):
    reply_json(server, body)
    with pytest.raises(core.DecodeError) as info:
        await admin.mint_tooling_token()
    exc = info.value
    for text in (str(exc), repr(exc), exc.body, repr(exc.args)):
        assert SECRET not in text
    assert message in str(exc)


# ---------------------------------------------------------------------------
# Records: presence rules, array forms, duplicates, ranges

@pytest.mark.parametrize("call, body, message", [
    # Teams
    (lambda a: a.list_teams(), {"data": None}, "invalid type: null, expected a sequence"),
    (lambda a: a.list_teams(), {"data": [None]}, "invalid type: null, expected struct TeamSummary"),
    (lambda a: a.list_teams(), [], "invalid length 1, expected struct ListTeamsResponse with 2 elements"),
    (lambda a: a.get_team(1), [], "invalid length 0, expected struct GetTeamResponse with 2 elements"),
    (lambda a: a.invite_team_member(1, "e"), {"data": {}}, "missing field `id`"),
    (lambda a: a.invite_team_member(1, "e"), {"data": {"id": 1}}, "missing field `email`"),
    (lambda a: a.invite_team_member(1, "e"), {"data": {"ID": 1, "email": "e"}}, "missing field `id`"),
    (lambda a: a.list_teams(), '{"data":[{"id":1,"name":"a","name":"a"}]}', "duplicate field `name`"),
    (lambda a: a.list_team_endpoints(1), {"data": [[1, "s"]]},
     "invalid length 2, expected struct TeamEndpoint with 4 elements"),
    (lambda a: a.create_team("x"), {"data": {"id": 1, "name": "a", "members_count": 1.5}},
     "invalid type: floating point `1.5`, expected i64"),
    (lambda a: a.get_team(1), {"data": {"id": 2**63, "name": "a"}}, "expected i64"),
    (lambda a: a.update_team_endpoints(1, []), {"data": {"success": 1}},
     "invalid type: integer `1`, expected a boolean"),
    # Usage
    (lambda a: a.get_usage(), {"data": {"credits_used": 1, "start_time": 0}}, "missing field `end_time`"),
    (lambda a: a.get_usage(), {"data": {}}, "missing field `credits_used`"),
    (lambda a: a.get_usage(), {"data": {"credits_used": 1.0, "start_time": 0, "end_time": 1}}, "expected i64"),
    (lambda a: a.get_usage(), [], "invalid length 0, expected struct GetUsageResponse with 2 elements"),
    (lambda a: a.get_usage(), '{"data":null,"data":null}', "duplicate field `data`"),
    (lambda a: a.get_usage_by_chain(), {"data": {"chains": None}}, "invalid type: null, expected a sequence"),
    (lambda a: a.get_usage_by_tag(), {"data": {"tags": [{"tag_id": 2147483648, "label": "t", "credits_used": 1,
                                                         "requests": 1}]}}, "expected i32"),
    (lambda a: a.get_usage_by_tag(), {"data": {"tags": [{"label": "t", "credits_used": 1}]}},
     "missing field `requests`"),
    (lambda a: a.get_usage_by_endpoint(), {"data": {"endpoints": [{"name": "n", "credits_used": 1,
                                                                   "methods_breakdown": [{"method_name": "m"}]}]}},
     "missing field `credits_used`"),
    # Billing and account
    (lambda a: a.list_invoices(), {"data": {"invoices": None}}, "invalid type: null, expected a sequence"),
    (lambda a: a.list_invoices(), {"data": {"invoices": [["i", "paid", "r"]]}},
     "invalid length 4, expected struct Invoice with 10 elements"),
    (lambda a: a.list_invoices(), {"data": {"invoices": [{"status": "s"}]}}, "missing field `id`"),
    (lambda a: a.list_invoices(), {"data": {"invoices": [{"id": "i", "status": "s", "billing_reason": "r",
                                                          "amount_due": 2**63}]}}, "expected i64"),
    (lambda a: a.list_payments(), {"data": {"payments": [{"amount": 12.5}]}},
     "invalid type: floating point `12.5`, expected a string"),
    (lambda a: a.account_info(), {"data": []}, "invalid length 0, expected struct AccountInfo with 5 elements"),
    (lambda a: a.account_info(), {"data": {"id": "42", "name": "n", "created_at": "x"}},
     'invalid type: string "42", expected i64'),
    (lambda a: a.account_info(), {"error": {"m": 1}}, "invalid type: map, expected a string"),
    # Chains and API credits
    (lambda a: a.list_chains(), {"data": None}, "invalid type: null, expected a sequence"),
    (lambda a: a.list_chains(), {"data": [None]}, "invalid type: null, expected struct Chain"),
    (lambda a: a.list_chains(), {"data": [["ethereum"]]}, "invalid length 2, expected struct Chain with 3 elements"),
    (lambda a: a.list_chains(), [], "invalid length 1, expected struct ListChainsResponse with 2 elements"),
    (lambda a: a.list_chains(), {"data": [{"slug": "e", "networks": None}]}, "invalid type: null, expected a sequence"),
    (lambda a: a.list_chains(), {"data": [{"networks": [{}]}]}, "missing field `slug`"),
    (lambda a: a.list_chains(), {"data": [{"slug": "e", "networks": [{"slug": "m", "name": "M", "chain_id": "1"}]}]},
     'invalid type: string "1", expected i64'),
    (lambda a: a.list_chains(), {"data": [{"slug": "e", "is_select_chain": 1}]}, "expected a boolean"),
    (lambda a: a.list_chains(), '{"data":[{"slug":"a","slug":"b"}]}', "duplicate field `slug`"),
    (lambda a: a.get_api_credits("e"), {"data": {}}, "invalid type: map, expected a sequence"),
    (lambda a: a.get_api_credits("e"), {"data": [{}]}, "missing field `method`"),
    (lambda a: a.get_api_credits("e"), {"data": [{"method": "m", "credits": 2**63}]}, "expected i64"),
])
async def test_decode_failures(admin, server, call, body, message):
    assert message in await decode_error(admin, server, call, body)


async def test_team_records(admin, server):
    out = await decode(admin, server, lambda a: a.get_team(1), {"data": {"id": -1, "name": "core"}})
    d = out.data
    assert (d.id, d.name, d.default_role, d.members_count, d.users, d.pending_invites) == (
        -1, "core", None, None, [], [])
    out = await decode(admin, server, lambda a: a.get_team(1), {"data": [1, "s", None, None]})
    assert (out.data.users, out.data.pending_invites) == ([], [])
    out = await decode(admin, server, lambda a: a.list_team_endpoints(1),
                       {"data": [[1, "s", None, None], {"id": 2, "subdomain": "t", "chain": "c", "u": [{}]}]})
    assert [(e.id, e.subdomain, e.chain, e.network) for e in out.data] == [(1, "s", None, None), (2, "t", "c", None)]
    out = await decode(admin, server, lambda a: a.list_teams(),
                       {"data": [{"id": 1, "name": "a", "users": [{"id": 5, "email": "e", "account_primary_user": True}]}]})
    (team,) = out.data
    assert (team.members_count, team.users[0].email, team.users[0].account_primary_user) == (None, "e", True)


async def test_usage_records(admin, server):
    out = await decode(admin, server, lambda a: a.get_usage(),
                       {"data": {"credits_used": 5, "start_time": 1, "end_time": 2}})
    d = out.data
    assert (d.credits_used, d.credits_remaining, d.limit, d.overages) == (5, None, None, None)
    out = await decode(admin, server, lambda a: a.get_usage(), [None, "later"])
    assert (out.data, out.error) == (None, "later")
    out = await decode(admin, server, lambda a: a.get_usage_by_method(), {"data": {}})
    assert (out.data.methods, out.data.start_time, out.data.end_time) == ([], None, None)
    out = await decode(admin, server, lambda a: a.get_usage_by_endpoint(),
                       {"data": {"endpoints": [{"name": "n", "credits_used": 3,
                                                "methods_breakdown": [["m", 2, None, None, None]]}]}})
    row = out.data.endpoints[0]
    assert (row.chain, row.label, row.requests) == (None, None, None)
    assert [(m.method_name, m.credits_used, m.archive) for m in row.methods_breakdown] == [("m", 2, None)]
    out = await decode(admin, server, lambda a: a.get_usage_by_tag(),
                       {"data": {"tags": [{"tag_id": None, "label": "t", "credits_used": 1, "requests": 2},
                                          {"tag_id": -2147483648, "label": "u", "credits_used": 1, "requests": 2}]}})
    assert [t.tag_id for t in out.data.tags] == [None, -2147483648]


async def test_billing_and_account_records(admin, server):
    invoice = {"id": "in_1", "status": "paid", "billing_reason": "r", "amount_due": -1, "amount_paid": 5,
               "period_start": 2, "period_end": 1, "created": 0, "subtotal": 9}
    out = await decode(admin, server, lambda a: a.list_invoices(), {"data": {"invoices": [invoice]}})
    assert (out.data.invoices[0].lines, out.data.invoices[0].amount_due) == ([], -1)
    out = await decode(admin, server, lambda a: a.list_invoices(), {"data": []})
    assert out.data.invoices == []
    out = await decode(admin, server, lambda a: a.list_payments(),
                       {"data": {"payments": [{"amount": "12.50", "card_last_4": None, "created_at": "t",
                                               "currency": "usd", "status": "ok"}]}})
    p = out.data.payments[0]
    assert (p.amount, p.card_last_4, p.marketplace_amount) == ("12.50", None, None)
    out = await decode(admin, server, lambda a: a.account_info(),
                       {"data": {"id": -1, "name": "n", "created_at": "x", "subscription": {}}})
    d = out.data
    assert (d.id, d.created_at, d.billing_version) == (-1, "x", None)
    assert (d.subscription.plan_name, d.subscription.status, d.subscription.interval) == (None, None, None)


async def test_chain_and_credit_records(admin, server):
    out = await decode(admin, server, lambda a: a.list_chains(),
                       {"data": [["ethereum", [], True], {"slug": "s", "networks": [{"slug": "m", "name": "M"},
                                                                                    ["t", "T", -1]]}]})
    eth, other = out.data
    assert (eth.slug, eth.networks, eth.is_select_chain) == ("ethereum", [], True)
    assert [(n.slug, n.chain_id) for n in other.networks] == [("m", None), ("t", -1)]
    for body, data in [({}, None), ({"data": None}, None), ({"data": []}, [])]:
        out = await decode(admin, server, lambda a: a.get_api_credits("e"), body)
        assert out.data == data
    out = await decode(admin, server, lambda a: a.get_api_credits("e"), {"data": [["eth_chainId", I64_MAX]]})
    assert [(c.method, c.credits) for c in out.data] == [("eth_chainId", I64_MAX)]


# ---------------------------------------------------------------------------
# Python classes

@pytest.mark.parametrize("name", ["TeamUser", "CreateTeamRequest", "GetUsageRequest", "UsageData", "Invoice",
                                  "AccountInfo", "Chain", "GetApiCreditsResponse"])
def test_record_classes_have_no_constructor(name):
    with pytest.raises(TypeError):
        getattr(core, name)()


async def test_attribute_conversions_and_copies(admin, server):
    out = await decode(admin, server, lambda a: a.get_team(1),
                       {"data": {"id": 1, "name": "a", "users": [{"id": 2, "email": "e", "role": "admin"}]}})
    team = out.data
    team.name = "changed"
    assert out.data.name == "a"  # a read returns a copy
    users = team.users
    users[0].email = "x"
    assert team.users[0].email == "e"
    team.members_count = None
    team.id = True
    assert (team.members_count, team.id) == (None, 1)
    with pytest.raises(TypeError) as info:
        team.users = "ab"
    assert str(info.value) == "argument 'users': Can't extract `str` to `Vec`"
    with pytest.raises(TypeError) as info:
        team.id = None
    assert str(info.value).startswith("argument 'id': ")
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del team.name
    with pytest.raises(TypeError) as info:
        out.data = users  # a list, not a TeamDetail
    assert str(info.value).startswith("argument 'data': ")
    out.data = team
    assert (out.data.id, out.data.members_count) == (1, None)

    tags = await decode(admin, server, lambda a: a.get_usage_by_tag(),
                        {"data": {"tags": [{"tag_id": 1, "label": "t", "credits_used": 1, "requests": 2}]}})
    row = tags.data.tags[0]
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        row.tag_id = 2**31
    row.tag_id = -2**31
    assert row.tag_id == -2**31

    credits = await decode(admin, server, lambda a: a.get_api_credits("e"), {"data": None})
    credits.data = []
    assert credits.data == []
    credits.data = None
    assert credits.data is None
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        credits.data = "x"
