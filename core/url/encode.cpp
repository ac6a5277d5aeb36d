// Query building, path-segment encoding and base URL resolution.
#include <string>
#include <string_view>

#include "core/url/detail.hpp"

namespace velmora::url {

namespace {

// Escapes every byte except ASCII letters, digits and the bytes in keep, so every byte from 0x80
// up is escaped.
constexpr detail::EncodeSet make_unreserved_complement(std::string_view keep) {
  detail::EncodeSet s{};
  for (int i = 0; i < 256; ++i) s[i] = true;
  for (int c = 'a'; c <= 'z'; ++c) s[c] = false;
  for (int c = 'A'; c <= 'Z'; ++c) s[c] = false;
  for (int c = '0'; c <= '9'; ++c) s[c] = false;
  for (char c : keep) s[static_cast<unsigned char>(c)] = false;
  return s;
}

// Bytes the form serializer escapes (the space is handled on its own).
constexpr detail::EncodeSet kForm = make_unreserved_complement("*-._");
// Bytes escaped in a single path segment.
constexpr detail::EncodeSet kSegment = make_unreserved_complement("-._~");

}  // namespace

// A space becomes '+', so a literal '+' has to be escaped: "a b+c" gives "a+b%2Bc". '~' is escaped
// here but kept by kSegment.
void form_urlencode_into(std::string& out, std::string_view text) {
  for (char ch : text) {
    const unsigned char b = static_cast<unsigned char>(ch);
    if (b == ' ') {
      out.push_back('+');
    } else if (kForm[b]) {
      out.push_back('%');
      out.push_back(detail::kHexUpper[b >> 4]);
      out.push_back(detail::kHexUpper[b & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  form_urlencode_into(out, text);
  return out;
}

void append_query_pairs(Url& url, const std::vector<std::pair<std::string, std::string>>& pairs,
                        bool keep_empty_query) {
  std::string& s = detail::Parser::text(url);
  detail::Layout& l = detail::Parser::layout(url);
  constexpr std::uint32_t npos = detail::Layout::npos;

  // The fragment is set aside while the query grows, then put back.
  std::string fragment;
  if (l.fragment_start != npos) {
    fragment.assign(s, l.fragment_start, std::string::npos);
    s.resize(l.fragment_start);
    l.fragment_start = npos;
  }
  if (l.query_start == npos) {
    l.query_start = static_cast<std::uint32_t>(s.size());
    s.push_back('?');
  }
  const std::size_t start = std::size_t{l.query_start} + 1;
  for (const auto& [key, value] : pairs) {
    // '&' is added only once the query already has content, so a newly added '?' gets no leading
    // separator.
    if (s.size() > start) s.push_back('&');
    form_urlencode_into(s, key);
    s.push_back('=');
    form_urlencode_into(s, value);
  }
  // With nothing appended, this also drops a '?' that was already there with an empty query.
  if (!keep_empty_query && s.size() == start) {
    s.pop_back();
    l.query_start = npos;
  }
  // The saved fragment starts with '#', so it is non-empty whenever one was cut off.
  if (!fragment.empty()) {
    l.fragment_start = static_cast<std::uint32_t>(s.size());
    s += fragment;
  }
}

// Rejects segments that a URL parser would treat as empty or as dot segments. Every byte outside
// letters, digits and "-._~" is escaped, so "a/b c" becomes "a%2Fb%20c" and stays one segment.
Result<std::string> path_segment(std::string_view param_name, std::string_view value) {
  if (value.empty() || value == "." || value == "..") {
    std::string msg(param_name);
    msg += " must be a non-empty path segment other than \".\" and \"..\"";
    return SdkError::config(std::move(msg));
  }
  std::string out;
  out.reserve(value.size());
  detail::percent_encode_into(out, value, kSegment);
  return out;
}

std::string path_segment_int(std::int64_t value) { return std::to_string(value); }

Result<Url> resolve_base_url(const std::optional<std::string>& configured,
                             std::string_view default_url, bool config_error_case) {
  // A configured value is used even when it is an empty string.
  const std::string_view text = configured ? std::string_view(*configured) : default_url;
  Result<Url> parsed = Url::parse(text);
  if (!parsed) {
    const UrlErrorKind kind = parsed.error().url_kind();
    if (config_error_case) return SdkError::config(url_error_text(kind));
    return SdkError::invalid_url(kind);
  }
  Url url = std::move(parsed).value();
  const std::string_view path = url.path();
  if (path.empty() || path.back() != '/') {
    std::string& s = detail::Parser::text(url);
    detail::Layout& l = detail::Parser::layout(url);
    const std::uint32_t at = l.path_start + static_cast<std::uint32_t>(path.size());
    s.insert(s.begin() + at, '/');
    if (l.query_start != detail::Layout::npos) ++l.query_start;
    if (l.fragment_start != detail::Layout::npos) ++l.fragment_start;
  }
  return url;
}

}  // namespace velmora::url
