#include "core/env.hpp"
#include "core/text.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

extern char** environ;

namespace velmora {
namespace {

constexpr std::string_view kPrefix = "vl_sdk__";
constexpr std::string_view kRedacted = "<redacted>";

// ---------------------------------------------------------------------------
// Text helpers

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c == 0xE0) {
    n = 3, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    n = 3;
  } else if (c == 0xED) {
    n = 3, hi = 0x9F;
  } else if (c == 0xF0) {
    n = 4, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    n = 4;
  } else if (c == 0xF4) {
    n = 4, hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t n) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (n == 1) return c;
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Double-quoted form used in messages: quotes, backslashes and control
// characters are escaped; bytes that are not UTF-8 show as \xNN.
std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHexUpper[b >> 4];
      out += kHexUpper[b & 0xF];
      ++i;
      continue;
    }
    const char32_t cp = decode_utf8(s, i, n);
    switch (cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += "\\u{";
          if (cp >= 0x10) out += kHex[(cp >> 4) & 0xF];
          out += kHex[cp & 0xF];
          out += '}';
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Lower-cases a variable name. Of all characters, only ASCII letters and the
// KELVIN SIGN (U+212A, lower case 'k') lower-case to characters a key can
// hold; every other character keeps the variable from matching any setting
// whatever its case, so it is left as it is.
std::string lower_name(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------
// Typing of values (numeric settings only; text settings keep the string)

struct Typed {
  enum class Kind { Bool, Int, Float, Text } kind = Kind::Text;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
};

std::optional<std::int64_t> parse_integer(std::string_view s) {
  std::size_t start = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) start = 1;
  if (start == s.size()) return std::nullopt;
  for (std::size_t i = start; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
  }
  if (s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;  // too big
  return v;
}

bool float_syntax(std::string_view s) {
  std::size_t p = 0;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
  const std::string_view word = s.substr(p);
  if (ascii_iequals(word, "inf") || ascii_iequals(word, "infinity") || ascii_iequals(word, "nan")) {
    return true;
  }
  std::size_t digits = 0;
  while (p < s.size() && is_digit(s[p])) ++p, ++digits;
  if (p < s.size() && s[p] == '.') {
    ++p;
    while (p < s.size() && is_digit(s[p])) ++p, ++digits;
  }
  if (digits == 0) return false;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    std::size_t exp_digits = 0;
    while (p < s.size() && is_digit(s[p])) ++p, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return p == s.size();
}

double parse_float(std::string_view s) {
  // strtod is correctly rounded and turns overflow into infinity; the "C"
  // locale keeps the decimal point a '.' whatever the process locale is.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string text(s);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

Typed type_value(std::string_view raw) {
  Typed t;
  if (ascii_iequals(raw, "true") || ascii_iequals(raw, "false")) {
    t.kind = Typed::Kind::Bool;
    t.boolean = ascii_iequals(raw, "true");
  } else if (auto i = parse_integer(raw)) {
    t.kind = Typed::Kind::Int;
    t.integer = *i;
  } else if (float_syntax(raw)) {
    t.kind = Typed::Kind::Float;
    t.real = parse_float(raw);
  }
  return t;
}

// Shortest decimal form that reads back to the same number, never with an
// exponent.
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Whether a message may quote the value found at a key path: only at a number
// setting. Every other path is a text setting (the API key, a header value,
// the seed token, or a URL, and network and endpoint URLs often carry an
// access token), a section or map that holds such settings (a plain value
// given to `http`, a service, `rpc`, `rpc.seed` or `rpc.networks` is most
// likely one of them set one level too high), or a key the SDK does not know,
// which may be one of them misspelt.
bool may_quote(std::string_view path) {
  static constexpr std::string_view kNumbers[] = {
      "http.timeout_secs", "http.pool_max_idle_per_host", "rpc.refresh_margin_secs", "rpc.seed.exp_unix"};
  for (const auto n : kNumbers) {
    if (path == n) return true;
  }
  return false;
}

// Describes the plain value found at `key` the way type errors show it; the
// value itself only where may_quote allows.
std::string describe(std::string_view raw, std::string_view key) {
  const Typed t = type_value(raw);
  std::string kind, shown;
  switch (t.kind) {
    case Typed::Kind::Bool:
      kind = "boolean";
      shown = "`" + std::string(t.boolean ? "true" : "false") + "`";
      break;
    case Typed::Kind::Int:
      kind = "64-bit integer";
      shown = "`" + std::to_string(t.integer) + "`";
      break;
    case Typed::Kind::Float:
      kind = "floating point";
      shown = "`" + format_float(t.real) + "`";
      break;
    case Typed::Kind::Text:
      kind = "string";
      shown = quoted(raw);
      break;
  }
  return kind + " " + (may_quote(key) ? shown : std::string(kRedacted));
}

std::int64_t round_to_i64(double d) {
  if (std::isnan(d)) return 0;
  const double r = std::round(d);  // halves away from zero
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// ---------------------------------------------------------------------------
// Key paths and the settings tree

// "a__b__c" -> "a.b.c", scanning left to right without overlap.
std::string dotted(std::string_view rest) {
  std::string out;
  out.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '_' && i + 1 < rest.size() && rest[i + 1] == '_') {
      out += '.';
      ++i;
    } else {
      out += rest[i];
    }
  }
  return out;
}

std::vector<std::string_view> split_dots(std::string_view path) {
  std::vector<std::string_view> levels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    levels.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return levels;
    start = dot + 1;
  }
}

bool valid_level(std::string_view level) {
  if (level.empty()) return false;
  for (const char c : level) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

struct Node {
  bool table = false;
  std::string value;  // a plain value, when not a table
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;

  const Node* child(std::string_view key) const {
    const auto it = children.find(key);
    return it == children.end() ? nullptr : it->second.get();
  }
  bool has_any(std::initializer_list<std::string_view> keys) const {
    for (const auto k : keys) {
      if (child(k)) return true;
    }
    return false;
  }
};

// Stores `value` under `levels`. A key below a plain value turns it into a
// table; the paths arrive sorted, so a plain value always comes before the
// keys below it and the keys win.
void insert(Node& root, const std::vector<std::string_view>& levels, std::string value) {
  Node* node = &root;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    auto it = node->children.find(levels[k]);
    if (it == node->children.end()) {
      it = node->children.emplace(std::string(levels[k]), std::make_unique<Node>()).first;
    }
    Node* next = it->second.get();
    if (k + 1 < levels.size()) {
      if (!next->table) {
        next->table = true;
        next->value.clear();
      }
    } else if (!next->table) {
      next->value = std::move(value);
    }
    node = next;
  }
}

// ---------------------------------------------------------------------------
// Reading the tree into the records

SdkError type_error(std::string_view found, std::string_view expected, std::string_view key,
                    bool from_environment) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  m += " for key `";
  m += key;
  m += '`';
  if (from_environment) m += " in the environment";
  return SdkError::config(std::move(m));
}

std::string join(std::string_view section, std::string_view key) {
  std::string out(section);
  if (!out.empty()) out += '.';
  out += key;
  return out;
}

Result<std::string> read_text(const Node& n, std::string_view key) {
  if (n.table) return type_error("map", "a string", key, false);
  return n.value;
}

Result<std::int64_t> read_i64(const Node& n, std::string_view key) {
  if (n.table) return type_error("map", "an integer", key, false);
  const Typed t = type_value(n.value);
  switch (t.kind) {
    case Typed::Kind::Int: return t.integer;
    case Typed::Kind::Bool: return std::int64_t{t.boolean ? 1 : 0};
    case Typed::Kind::Float: return round_to_i64(t.real);
    case Typed::Kind::Text: break;
  }
  if (ascii_iequals(n.value, "on") || ascii_iequals(n.value, "yes")) return std::int64_t{1};
  if (ascii_iequals(n.value, "off") || ascii_iequals(n.value, "no")) return std::int64_t{0};
  return type_error(describe(n.value, key), "an integer", key, true);
}

Result<std::int32_t> read_i32(const Node& n, std::string_view key) {
  auto v = read_i64(n, key);
  if (!v) return std::move(v).error();
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return type_error("64-bit integer `" + std::to_string(*v) + "`", "an signed 32 bit integer", key, false);
  }
  return static_cast<std::int32_t>(*v);
}

// The table of a section or map, nullptr when absent.
Result<const Node*> read_table(const Node& parent, std::string_view name, std::string_view key,
                               std::string_view expected) {
  const Node* n = parent.child(name);
  if (n && !n->table) return type_error(describe(n->value, key), expected, key, false);
  return n;
}

using TextMap = std::map<std::string, std::string>;

Result<std::optional<TextMap>> read_map(const Node& parent, std::string_view name, std::string_view section) {
  const std::string key = join(section, name);
  auto table = read_table(parent, name, key, "a map");
  if (!table) return std::move(table).error();
  if (!*table) return std::optional<TextMap>();
  TextMap out;
  for (const auto& [entry, node] : (*table)->children) {
    auto text = read_text(*node, join(key, entry));
    if (!text) return std::move(text).error();
    out.emplace(entry, std::move(*text));
  }
  return std::optional<TextMap>(std::move(out));
}

// Reads an optional field with `read` when the table holds its key.
template <class T, class F>
Result<void> field(const Node& table, std::string_view section, std::string_view name, std::optional<T>& out,
                   F read) {
  const Node* n = table.child(name);
  if (!n) return {};
  auto v = read(*n, join(section, name));
  if (!v) return std::move(v).error();
  out = std::move(*v);
  return {};
}

#define VL_TRY(expr)                                 \
  do {                                               \
    if (auto vl_r = (expr); !vl_r) return std::move(vl_r).error(); \
  } while (0)

template <class ServiceConfig>
Result<void> read_service(const Node& root, std::string_view name, std::string_view record,
                          std::optional<ServiceConfig>& out) {
  auto table = read_table(root, name, name, record);
  if (!table) return std::move(table).error();
  if (!*table || !(*table)->has_any({"base_url"})) return {};
  ServiceConfig c;
  VL_TRY(field(**table, name, "base_url", c.base_url, read_text));
  out = std::move(c);
  return {};
}

Result<void> read_http(const Node& root, std::optional<HttpConfig>& out) {
  auto table = read_table(root, "http", "http", "struct HttpConfig");
  if (!table) return std::move(table).error();
  const Node* t = *table;
  if (!t || !t->has_any({"timeout_secs", "pool_max_idle_per_host", "headers"})) return {};
  HttpConfig c;
  VL_TRY(field(*t, "http", "timeout_secs", c.timeout_secs, read_i64));
  VL_TRY(field(*t, "http", "pool_max_idle_per_host", c.pool_max_idle_per_host, read_i32));
  auto headers = read_map(*t, "headers", "http");
  if (!headers) return std::move(headers).error();
  c.headers = std::move(*headers);
  out = std::move(c);
  return {};
}

Result<void> read_seed(const Node& rpc, std::optional<CachedToken>& out) {
  auto table = read_table(rpc, "seed", "rpc.seed", "struct CachedToken");
  if (!table) return std::move(table).error();
  const Node* t = *table;
  if (!t) return {};
  std::optional<std::string> endpoint_url, token;
  std::optional<std::int64_t> exp_unix;
  VL_TRY(field(*t, "rpc.seed", "endpoint_url", endpoint_url, read_text));
  VL_TRY(field(*t, "rpc.seed", "token", token, read_text));
  VL_TRY(field(*t, "rpc.seed", "exp_unix", exp_unix, read_i64));
  for (const auto& [present, name] : {std::pair{endpoint_url.has_value(), "endpoint_url"},
                                      std::pair{token.has_value(), "token"},
                                      std::pair{exp_unix.has_value(), "exp_unix"}}) {
    if (!present) return SdkError::config(std::string("missing configuration field \"rpc.seed.") + name + "\"");
  }
  out = CachedToken{std::move(*endpoint_url), std::move(*token), *exp_unix};
  return {};
}

Result<void> read_rpc(const Node& root, std::optional<RpcConfig>& out) {
  auto table = read_table(root, "rpc", "rpc", "struct RpcConfig");
  if (!table) return std::move(table).error();
  const Node* t = *table;
  // `payment` is deliberately not a key here: it is only ever set in code.
  if (!t || !t->has_any({"endpoint_url", "seed", "refresh_margin_secs", "networks"})) return {};
  RpcConfig c;
  VL_TRY(field(*t, "rpc", "endpoint_url", c.endpoint_url, read_text));
  VL_TRY(read_seed(*t, c.seed));
  VL_TRY(field(*t, "rpc", "refresh_margin_secs", c.refresh_margin_secs, read_i64));
  auto networks = read_map(*t, "networks", "rpc");
  if (!networks) return std::move(networks).error();
  c.networks = std::move(*networks);
  out = std::move(c);
  return {};
}

Result<SdkFullConfig> read_config(const Node& root) {
  SdkFullConfig c;
  VL_TRY(field(root, "", "api_key", c.api_key, read_text));
  VL_TRY(read_http(root, c.http));
  VL_TRY(read_service(root, "admin", "struct AdminConfig", c.admin));
  VL_TRY(read_service(root, "streams", "struct StreamsConfig", c.streams));
  VL_TRY(read_service(root, "webhooks", "struct WebhooksConfig", c.webhooks));
  VL_TRY(read_service(root, "kvstore", "struct KvStoreConfig", c.kvstore));
  VL_TRY(read_service(root, "sql", "struct SqlConfig", c.sql));
  VL_TRY(read_rpc(root, c.rpc));
  if (!c.api_key || c.api_key->empty()) {
    return SdkError::config("api_key is required (set VL_SDK__API_KEY)");
  }
  return c;
}

#undef VL_TRY

}  // namespace

Result<SdkFullConfig> sdk_full_config_from_env(const std::vector<EnvVar>& vars) {
  // Key path -> value; a later variable replaces an earlier one.
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : vars) {
    if (!valid_utf8(name)) continue;
    std::string key = lower_name(name);
    if (key.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    key.erase(0, kPrefix.size());
    std::string path = dotted(key);
    if (!valid_utf8(value)) {
      return SdkError::config("env variable " + quoted(key) + " contains non-Unicode data: " +
                              (may_quote(path) ? quoted(value) : std::string(kRedacted)));
    }
    values.insert_or_assign(std::move(path), value);
  }

  Node root;
  root.table = true;
  for (auto& [path, value] : values) {
    const auto levels = split_dots(path);
    bool ok = true;
    for (const auto level : levels) ok = ok && valid_level(level);
    // A path that is not a sequence of levels addresses no setting.
    if (ok) insert(root, levels, std::move(value));
  }
  return read_config(root);
}

Result<SdkFullConfig> sdk_full_config_from_env() {
  std::vector<EnvVar> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // A name may begin with '='; the first '=' after that ends it.
    const std::size_t eq = entry.empty() ? std::string_view::npos : entry.find('=', 1);
    if (eq == std::string_view::npos) continue;
    vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return sdk_full_config_from_env(vars);
}

}  // namespace velmora
