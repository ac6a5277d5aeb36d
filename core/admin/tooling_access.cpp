#include "core/admin/tooling_access.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/http/client.hpp"
#include "core/http/rest.hpp"
#include "core/json/reader.hpp"
#include "core/records_support.hpp"
#include "core/text.hpp"

namespace velmora::admin {

namespace {

// The reply of both Tooling Access routes: the payload, then the service's
// message. Unlike the other Admin envelopes, the operations here look inside.
template <class T>
struct Envelope {
  std::optional<T> data;
  std::optional<std::string> error;
};

template <class T>
bool read_envelope_field(void* ctx, json::Reader& r, std::size_t i) {
  auto& v = *static_cast<Envelope<T>*>(ctx);
  return i == 0 ? read(r, v.data) : read(r, v.error);
}

template <class T>
void default_envelope_field(void* ctx, std::size_t i) {
  auto& v = *static_cast<Envelope<T>*>(ctx);
  if (i == 0) {
    v.data.reset();
  } else {
    v.error.reset();
  }
}

template <class T>
bool read(json::Reader& r, Envelope<T>& out) {
  static const json::FieldSpec fields[] = {{"data", json::Presence::Optional},
                                           {"error", json::Presence::Optional}};
  return r.read_record("struct Envelope", fields, 2, &read_envelope_field<T>,
                       &default_envelope_field<T>, &out);
}

// A 2xx reply: its status is kept, because a reply without payload is
// reported with it.
struct Reply {
  std::uint16_t status = 0;
  std::string text;
};

rt::Task<Result<Reply>> send(SdkConfig cfg, const char* verb, std::string path,
                             std::optional<std::string> body) {
  auto u = rest::request_url(cfg->admin_base, path, {});
  if (!u.ok()) co_return std::move(u).error();
  http::HttpRequest request;
  request.method = verb;
  request.url = u->href();
  request.body = std::move(body);
  Result<http::HttpResponse> r = co_await cfg->keyed_client->send(std::move(request));
  if (!r.ok()) co_return std::move(r).error();
  http::HttpResponse& resp = r.value();
  if (resp.body_error) co_return SdkError::http(std::move(*resp.body_error));
  std::string text = velmora::utf8_lossy(std::move(resp.body));
  if (resp.status < 200 || resp.status > 299) co_return SdkError::api(resp.status, std::move(text));
  co_return Reply{resp.status, std::move(text)};
}

// The ending of the three status operations.
Result<ToolingAccessStatus> parse_status(Reply reply) {
  Envelope<StatusData> env;
  if (auto err = json::from_text(reply.text, env)) {
    return SdkError::decode(err->display(), std::move(reply.text));
  }
  if (!env.data) {
    return SdkError::api(reply.status, env.error ? std::move(*env.error) : "missing status data");
  }
  StatusData& d = *env.data;
  return ToolingAccessStatus{d.enabled, std::move(d.endpoint_url), std::move(d.enabled_at),
                             std::move(d.endpoint_id)};
}

}  // namespace

rt::Task<Result<ToolingAccessStatus>> tooling_access_status(SdkConfig cfg) {
  auto reply = co_await send(std::move(cfg), "GET", "tooling-access", std::nullopt);
  if (!reply.ok()) co_return std::move(reply).error();
  co_return parse_status(std::move(reply).value());
}

rt::Task<Result<ToolingAccessStatus>> set_tooling_access_enabled(SdkConfig cfg, bool enabled) {
  std::string body = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  auto reply = co_await send(std::move(cfg), "PATCH", "tooling-access", std::move(body));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return parse_status(std::move(reply).value());
}

rt::Task<Result<ToolingAccessStatus>> enable_tooling_access(SdkConfig cfg) {
  return set_tooling_access_enabled(std::move(cfg), true);
}

rt::Task<Result<ToolingAccessStatus>> disable_tooling_access(SdkConfig cfg) {
  return set_tooling_access_enabled(std::move(cfg), false);
}

rt::Task<Result<CachedToken>> mint_tooling_token(SdkConfig cfg) {
  auto reply = co_await send(std::move(cfg), "POST", "tooling-access/token", std::nullopt);
  if (!reply.ok()) co_return std::move(reply).error();
  auto decoded = decode_json_withheld<Envelope<TokenData>>(reply->text);
  if (!decoded.ok()) co_return std::move(decoded).error();
  Envelope<TokenData>& env = decoded.value();
  if (!env.data) {
    co_return SdkError::api(reply->status,
                            env.error ? std::move(*env.error) : "missing token data");
  }
  TokenData& d = *env.data;
  // The reply holds the token: an unreadable expiry is withheld like the rest.
  auto exp = parse_rfc3339_to_unix(d.expires_at);
  if (!exp.ok()) co_return withheld_decode(exp.error().message());
  co_return CachedToken{std::move(d.endpoint_url), std::move(d.token), exp.value()};
}

// ---- timestamps -------------------------------------------------------------

namespace {

using I64 = std::int64_t;

// An optional single "+" or "-", then one or more ASCII digits and nothing
// else, within the signed 64-bit range.
std::optional<I64> parse_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  I64 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    I64 digit = c - '0';
    // Accumulate towards the sign so that the most negative value fits.
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(v, digit, &v) : __builtin_add_overflow(v, digit, &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// The `index`-th piece of `s` split at every `sep`, if there is one.
std::optional<std::string_view> piece(std::string_view s, char sep, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) return std::nullopt;
    s.remove_prefix(at + 1);
  }
  return s.substr(0, s.find(sep));
}

std::optional<I64> int_piece(std::string_view s, char sep, std::size_t index) {
  auto p = piece(s, sep, index);
  if (!p) return std::nullopt;
  return parse_int(*p);
}

// Checked a * b + c.
bool mul_add(I64 a, I64 b, I64 c, I64& out) {
  return !__builtin_mul_overflow(a, b, &out) && !__builtin_add_overflow(out, c, &out);
}

// Days from 1970-01-01 to the civil date, counting years from March in
// 400-year eras of 146097 days; months and days outside their ranges carry
// into the neighbouring fields.
std::optional<I64> days_from_civil(I64 year, I64 month, I64 day) {
  I64 y = year;
  if (month <= 2 && __builtin_sub_overflow(y, 1, &y)) return std::nullopt;
  I64 era = 0;
  if (y >= 0) {
    era = y / 400;
  } else {
    if (__builtin_sub_overflow(y, 399, &era)) return std::nullopt;
    era /= 400;
  }
  I64 yoe = y - era * 400;  // 0..399; era * 400 lies between y - 399 and y
  I64 mp = 0;
  if (month > 2 ? __builtin_sub_overflow(month, 3, &mp) : __builtin_add_overflow(month, 9, &mp)) {
    return std::nullopt;
  }
  I64 doy = 0;
  if (!mul_add(mp, 153, 2, doy)) return std::nullopt;
  doy /= 5;
  if (__builtin_add_overflow(doy, day, &doy) || __builtin_sub_overflow(doy, 1, &doy)) {
    return std::nullopt;
  }
  I64 doe = yoe * 365 + yoe / 4 - yoe / 100;
  if (__builtin_add_overflow(doe, doy, &doe)) return std::nullopt;
  I64 days = 0;
  if (!mul_add(era, 146097, doe, days) || __builtin_sub_overflow(days, 719468, &days)) {
    return std::nullopt;
  }
  return days;
}

std::optional<I64> to_unix(std::string_view text) {
  auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  std::string_view date = text.substr(0, t);
  std::string_view time = text.substr(t + 1);

  auto year = int_piece(date, '-', 0);
  auto month = int_piece(date, '-', 1);
  auto day = int_piece(date, '-', 2);
  if (!year || !month || !day) return std::nullopt;

  // Zone: a final "Z", else the last sign, else none (UTC).
  std::string_view clock = time;
  I64 offset = 0;
  bool ahead = false;  // a "+" zone: local time is ahead of UTC
  if (!time.empty() && time.back() == 'Z') {
    clock.remove_suffix(1);
  } else if (auto sign = time.find_last_of("+-"); sign != std::string_view::npos) {
    clock = time.substr(0, sign);
    ahead = time[sign] == '+';
    std::string_view zone = time.substr(sign + 1);
    auto colon = zone.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto hours = parse_int(zone.substr(0, colon));
    auto minutes = parse_int(zone.substr(colon + 1));
    if (!hours || !minutes) return std::nullopt;
    I64 h = 0;
    I64 m = 0;
    if (__builtin_mul_overflow(*hours, 3600, &h) || __builtin_mul_overflow(*minutes, 60, &m) ||
        __builtin_add_overflow(h, m, &offset)) {
      return std::nullopt;
    }
  }

  // Clock: the fraction is dropped; the second is optional and an
  // unreadable one counts as 0.
  clock = clock.substr(0, clock.find('.'));
  auto hour = int_piece(clock, ':', 0);
  auto minute = int_piece(clock, ':', 1);
  if (!hour || !minute) return std::nullopt;
  I64 second = int_piece(clock, ':', 2).value_or(0);

  auto days = days_from_civil(*year, *month, *day);
  if (!days) return std::nullopt;
  I64 out = 0;
  if (!mul_add(*days, 86400, 0, out) || !mul_add(*hour, 3600, out, out) ||
      !mul_add(*minute, 60, out, out) || __builtin_add_overflow(out, second, &out)) {
    return std::nullopt;
  }
  if (ahead ? __builtin_sub_overflow(out, offset, &out) : __builtin_add_overflow(out, offset, &out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

Result<std::int64_t> parse_rfc3339_to_unix(std::string_view text) {
  if (auto v = to_unix(text)) return *v;
  return SdkError::decode("invalid expires_at timestamp", std::string(text));
}

}  // namespace velmora::admin
