/*
 * Table tests for sdk_full_config_from_env, which builds an SdkFullConfig from a list of EnvVar
 * name/value pairs or, with no argument, from the process environment. summary flattens each
 * result into one string: either the set fields in declared order or the error message. That
 * string is compared with the case's expected text. The table pins down how names are matched, how
 * numeric settings are coerced, which seed fields are required, and which values error messages
 * show or withhold.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/env.hpp"

using velmora::EnvVar;
using velmora::SdkFullConfig;

namespace {

// One line per set field, "key=value", in declared order; unset sections and
// fields are left out. An error shows as "error: <message>".
std::string summary(const velmora::Result<SdkFullConfig>& r) {
  // An error short-circuits the rest, so a case expects either one error line or the flattened
  // fields, never both.
  if (!r) return "error: " + r.error().message();
  const SdkFullConfig& c = r.value();
  std::string out;
  // put and section both join with "; ", so "api_key=k; [http]; timeout_secs=30" comes from one
  // put, one section, then one put.
  auto put = [&](const std::string& key, const std::string& value) {
    if (!out.empty()) out += "; ";
    out += key + "=" + value;
  };
  auto section = [&](const std::string& key) {
    if (!out.empty()) out += "; ";
    out += "[" + key + "]";
  };
  if (c.api_key) put("api_key", *c.api_key);
  if (c.http) {
    section("http");
    if (c.http->timeout_secs) put("timeout_secs", std::to_string(*c.http->timeout_secs));
    if (c.http->pool_max_idle_per_host) put("pool", std::to_string(*c.http->pool_max_idle_per_host));
    if (c.http->headers) {
      section("headers");
      // The expected texts list headers and networks sorted by name (x-id before x-price), so they
      // rely on the map yielding them in that order.
      for (const auto& [k, v] : *c.http->headers) put(k, v);
    }
  }
  // A present service prints its section header even when base_url is unset; the generic lambda
  // lets one body serve all five service types.
  auto service = [&](const char* name, const auto& s) {
    if (!s) return;
    section(name);
    if (s->base_url) put("base_url", *s->base_url);
  };
  service("admin", c.admin);
  service("streams", c.streams);
  service("webhooks", c.webhooks);
  service("kvstore", c.kvstore);
  service("sql", c.sql);
  if (c.rpc) {
    section("rpc");
    if (c.rpc->endpoint_url) put("endpoint_url", *c.rpc->endpoint_url);
    if (c.rpc->seed) {
      put("seed", c.rpc->seed->endpoint_url + "," + c.rpc->seed->token + "," +
                      std::to_string(c.rpc->seed->exp_unix));
    }
    if (c.rpc->refresh_margin_secs) put("refresh_margin_secs", std::to_string(*c.rpc->refresh_margin_secs));
    if (c.rpc->networks) {
      section("networks");
      for (const auto& [k, v] : *c.rpc->networks) put(k, v);
    }
    // Only the presence of payment is printed; unknown_keys_ignored shows that payment keys in the
    // environment do not even make rpc present.
    if (c.rpc->payment) section("payment");
  }
  return out;
}

// name labels the generated test, env is the exact ordered variable list passed in, and expected
// is summary's output.
struct Case {
  const char* name;
  std::vector<EnvVar> env;
  std::string expected;
};

// Most cases need a key; K(...) prepends it.
std::vector<EnvVar> K(std::vector<EnvVar> rest) {
  // The key goes first, so a variable in rest can still override it: as later_variable_wins shows,
  // the last assignment of a name wins.
  rest.insert(rest.begin(), {"VL_SDK__API_KEY", "k"});
  return rest;
}

// Expected for every case without a usable key, including a key set to an empty value.
const std::string kNeedKey = "error: api_key is required (set VL_SDK__API_KEY)";

// Names need the prefix and exactly two underscores per separator and match case-insensitively.
// Numeric fields take signs, decimals rounded half away from zero, exponents and words such as yes
// or OFF; timeouts clamp to the 64-bit limits, but the 32-bit pool fails instead: "-2147483648.6"
// rounds to -2147483649, then fails the range. A type error is reported before a missing key. A
// plain value where a section belongs names only its kind, unless keys below it are also set.
// Non-UTF-8 values fail whenever their name matches.
const Case kCases[] = {
    // The API key and the names that count.
    {"no_variables", {{"PATH", "/bin"}, {"VL_SDKX__API_KEY", "k"}}, kNeedKey},
    {"empty_key", {{"VL_SDK__API_KEY", ""}}, kNeedKey},
    {"one_underscore_after_prefix", {{"VL_SDK_API_KEY", "k"}}, kNeedKey},
    {"lower_case_name", {{"vl_sdk__api_key", "k"}}, "api_key=k"},
    {"mixed_case_name", {{"Vl_Sdk__Api_Key", "k"}}, "api_key=k"},
    {"kelvin_sign_lower_cases_to_k", {{"VL_SD\xE2\x84\xAA__API_KEY", "k"}}, "api_key=k"},
    {"key_keeps_exact_text", {{"VL_SDK__API_KEY", "0042"}}, "api_key=0042"},
    {"key_that_looks_boolean", {{"VL_SDK__API_KEY", "TRUE"}}, "api_key=TRUE"},
    {"later_variable_wins", {{"VL_SDK__API_KEY", "a"}, {"vl_sdk__api_key", "b"}}, "api_key=b"},
    {"empty_value_counts_as_set", K({{"VL_SDK__ADMIN__BASE_URL", ""}}), "api_key=k; [admin]; base_url="},
    {"unknown_keys_ignored",
     K({{"VL_SDK__FOO", "1"}, {"VL_SDK__HTTP__RETRIES", "abc"}, {"VL_SDK__RPC__PAYMENT__SCHEME", "x402"},
        {"VL_SDK__RPC__PAYMENT__KEY", "0xabc"}}),
     "api_key=k"},
    {"three_underscores_match_nothing", K({{"VL_SDK__HTTP___TIMEOUT_SECS", "abc"}, {"VL_SDK___API_KEY", "x"}}),
     "api_key=k"},
    {"bad_characters_match_nothing", K({{"VL_SDK__HTTP__TIMEOUT SECS", "abc"}, {"VL_SDK__HTTP____X", "1"}}),
     "api_key=k"},
    {"non_utf8_name_skipped", K({{"VL_SDK__HTTP__TIMEOUT_SECS\xFF", "abc"}}), "api_key=k"},
    {"non_utf8_value_without_prefix", K({{"OTHER", "\xFF"}}), "api_key=k"},

    // Text settings keep the variable's string exactly.
    {"all_text_settings",
     K({{"VL_SDK__ADMIN__BASE_URL", "http://a/"},
        {"VL_SDK__STREAMS__BASE_URL", "http://s"},
        {"VL_SDK__WEBHOOKS__BASE_URL", "1e3"},
        {"VL_SDK__KVSTORE__BASE_URL", "007"},
        {"VL_SDK__SQL__BASE_URL", "false"},
        {"VL_SDK__RPC__ENDPOINT_URL", "http://node"}}),
     "api_key=k; [admin]; base_url=http://a/; [streams]; base_url=http://s; [webhooks]; base_url=1e3; "
     "[kvstore]; base_url=007; [sql]; base_url=false; [rpc]; endpoint_url=http://node"},
    {"headers_lower_cased_names_exact_values",
     K({{"VL_SDK__HTTP__HEADERS__X-Trace-Id", "abc"},
        {"VL_SDK__HTTP__HEADERS__X_TRACE", "TRUE"},
        {"VL_SDK__HTTP__HEADERS__X-PRICE", "1.50"},
        {"VL_SDK__HTTP__HEADERS__X-ID", "007"}}),
     "api_key=k; [http]; [headers]; x-id=007; x-price=1.50; x-trace-id=abc; x_trace=TRUE"},
    {"networks", K({{"VL_SDK__RPC__NETWORKS__POLYGON", "https://p/"}, {"VL_SDK__RPC__NETWORKS__solana-mainnet", "x"}}),
     "api_key=k; [rpc]; [networks]; polygon=https://p/; solana-mainnet=x"},

    // Numeric settings are typed.
    {"timeout_integer", K({{"VL_SDK__HTTP__TIMEOUT_SECS", "+30"}}), "api_key=k; [http]; timeout_secs=30"},
    {"timeout_negative_loads", K({{"VL_SDK__HTTP__TIMEOUT_SECS", "-5"}}), "api_key=k; [http]; timeout_secs=-5"},
    {"timeout_float_rounds", K({{"VL_SDK__HTTP__TIMEOUT_SECS", "2.5"}}), "api_key=k; [http]; timeout_secs=3"},
    {"timeout_negative_half_rounds_away", K({{"VL_SDK__HTTP__TIMEOUT_SECS", "-2.5"}}),
     "api_key=k; [http]; timeout_secs=-3"},
    {"timeout_exponent", K({{"VL_SDK__HTTP__TIMEOUT_SECS", "1e3"}}), "api_key=k; [http]; timeout_secs=1000"},
    {"timeout_yes", K({{"VL_SDK__HTTP__TIMEOUT_SECS", "yes"}}), "api_key=k; [http]; timeout_secs=1"},
    {"timeout_off", K({{"VL_SDK__HTTP__TIMEOUT_SECS", "OFF"}}), "api_key=k; [http]; timeout_secs=0"},
    {"timeout_boolean", K({{"VL_SDK__HTTP__TIMEOUT_SECS", "True"}}), "api_key=k; [http]; timeout_secs=1"},
    {"timeout_too_big_clamps", K({{"VL_SDK__HTTP__TIMEOUT_SECS", "99999999999999999999"}}),
     "api_key=k; [http]; timeout_secs=9223372036854775807"},
    {"timeout_minus_infinity_clamps", K({{"VL_SDK__HTTP__TIMEOUT_SECS", "-inf"}}),
     "api_key=k; [http]; timeout_secs=-9223372036854775808"},
    {"timeout_nan_is_zero", K({{"VL_SDK__HTTP__TIMEOUT_SECS", "NaN"}}), "api_key=k; [http]; timeout_secs=0"},
    {"timeout_abc",
     K({{"VL_SDK__HTTP__TIMEOUT_SECS", "abc"}}),
     "error: invalid type: string \"abc\", expected an integer for key `http.timeout_secs` in the environment"},
    {"timeout_empty",
     K({{"VL_SDK__HTTP__TIMEOUT_SECS", ""}}),
     "error: invalid type: string \"\", expected an integer for key `http.timeout_secs` in the environment"},
    {"timeout_not_quite_numbers",
     K({{"VL_SDK__HTTP__TIMEOUT_SECS", "1e"}}),
     "error: invalid type: string \"1e\", expected an integer for key `http.timeout_secs` in the environment"},
    {"timeout_hex_is_text",
     K({{"VL_SDK__HTTP__TIMEOUT_SECS", "0x10"}}),
     "error: invalid type: string \"0x10\", expected an integer for key `http.timeout_secs` in the environment"},
    {"timeout_escaped_in_message",
     K({{"VL_SDK__HTTP__TIMEOUT_SECS", "a\"b\\\n\x01"}}),
     "error: invalid type: string \"a\\\"b\\\\\\n\\u{1}\", expected an integer for key `http.timeout_secs` in the "
     "environment"},
    {"timeout_below_section_is_map",
     K({{"VL_SDK__HTTP__TIMEOUT_SECS__X", "1"}}),
     "error: invalid type: map, expected an integer for key `http.timeout_secs`"},
    {"type_error_before_missing_key",
     {{"VL_SDK__RPC__REFRESH_MARGIN_SECS", "soon"}},
     "error: invalid type: string \"soon\", expected an integer for key `rpc.refresh_margin_secs` in the "
     "environment"},
    {"refresh_margin", K({{"VL_SDK__RPC__REFRESH_MARGIN_SECS", "120"}}), "api_key=k; [rpc]; refresh_margin_secs=120"},
    {"pool_largest", K({{"VL_SDK__HTTP__POOL_MAX_IDLE_PER_HOST", "2147483647"}}), "api_key=k; [http]; pool=2147483647"},
    {"pool_negative", K({{"VL_SDK__HTTP__POOL_MAX_IDLE_PER_HOST", "-2147483648"}}),
     "api_key=k; [http]; pool=-2147483648"},
    {"pool_out_of_range",
     K({{"VL_SDK__HTTP__POOL_MAX_IDLE_PER_HOST", "3000000000"}}),
     "error: invalid type: 64-bit integer `3000000000`, expected an signed 32 bit integer for key "
     "`http.pool_max_idle_per_host`"},
    {"pool_float_out_of_range",
     K({{"VL_SDK__HTTP__POOL_MAX_IDLE_PER_HOST", "-2147483648.6"}}),
     "error: invalid type: 64-bit integer `-2147483649`, expected an signed 32 bit integer for key "
     "`http.pool_max_idle_per_host`"},
    {"pool_text",
     K({{"VL_SDK__HTTP__POOL_MAX_IDLE_PER_HOST", "many"}}),
     "error: invalid type: string \"many\", expected an integer for key `http.pool_max_idle_per_host` in the "
     "environment"},

    // The seed needs all three keys.
    {"seed_loaded",
     K({{"VL_SDK__RPC__SEED__ENDPOINT_URL", "https://e/"},
        {"VL_SDK__RPC__SEED__TOKEN", "0042"},
        {"VL_SDK__RPC__SEED__EXP_UNIX", "1700000000"}}),
     "api_key=k; [rpc]; seed=https://e/,0042,1700000000"},
    {"seed_without_endpoint",
     K({{"VL_SDK__RPC__SEED__TOKEN", "t"}, {"VL_SDK__RPC__SEED__EXP_UNIX", "1"}}),
     "error: missing configuration field \"rpc.seed.endpoint_url\""},
    {"seed_without_exp",
     K({{"VL_SDK__RPC__SEED__TOKEN", "t"}, {"VL_SDK__RPC__SEED__ENDPOINT_URL", "e"}}),
     "error: missing configuration field \"rpc.seed.exp_unix\""},
    {"seed_only_unknown_key", K({{"VL_SDK__RPC__SEED__FOO", "1"}}),
     "error: missing configuration field \"rpc.seed.endpoint_url\""},
    {"seed_bad_exp_before_missing",
     K({{"VL_SDK__RPC__SEED__EXP_UNIX", "later"}}),
     "error: invalid type: string \"later\", expected an integer for key `rpc.seed.exp_unix` in the environment"},

    // Plain values where a section or a map belongs: the kind of value is
    // named, the value withheld (every section holds a URL or a secret).
    {"section_plain_value",
     K({{"VL_SDK__HTTP", "5"}}),
     "error: invalid type: 64-bit integer <redacted>, expected struct HttpConfig for key `http`"},
    {"service_plain_value",
     K({{"VL_SDK__SQL", "1.5e1"}}),
     "error: invalid type: floating point <redacted>, expected struct SqlConfig for key `sql`"},
    {"rpc_plain_value",
     K({{"VL_SDK__RPC", "on"}}),
     "error: invalid type: string <redacted>, expected struct RpcConfig for key `rpc`"},
    {"networks_plain_value",
     K({{"VL_SDK__RPC__NETWORKS", "false"}}),
     "error: invalid type: boolean <redacted>, expected a map for key `rpc.networks`"},
    {"keys_below_plain_section_win",
     K({{"VL_SDK__HTTP__TIMEOUT_SECS", "30"}, {"VL_SDK__HTTP", "1"}}),
     "api_key=k; [http]; timeout_secs=30"},
    {"nested_header_is_map",
     K({{"VL_SDK__HTTP__HEADERS__A__B", "1"}}),
     "error: invalid type: map, expected a string for key `http.headers.a`"},
    {"key_as_table",
     {{"VL_SDK__API_KEY__X", "1"}},
     "error: invalid type: map, expected a string for key `api_key`"},

    // Secrets never appear in messages.
    {"seed_plain_value_redacted",
     K({{"VL_SDK__RPC__SEED", "eyJhbGci.secret"}}),
     "error: invalid type: string <redacted>, expected struct CachedToken for key `rpc.seed`"},
    {"headers_plain_value_redacted",
     K({{"VL_SDK__HTTP__HEADERS", "Bearer s3cret"}}),
     "error: invalid type: string <redacted>, expected a map for key `http.headers`"},
    {"non_unicode_numeric_shows_value",
     K({{"VL_SDK__HTTP__TIMEOUT_SECS", "1\xFF\xE2\x82x\n"}}),
     "error: env variable \"http__timeout_secs\" contains non-Unicode data: \"1\\xFF\\xE2\\x82x\\n\""},
    {"non_unicode_key_redacted",
     {{"Vl_Sdk__Api_Key", "s3cret\xFF"}},
     "error: env variable \"api_key\" contains non-Unicode data: <redacted>"},
    {"non_unicode_token_redacted",
     K({{"VL_SDK__RPC__SEED__TOKEN", "s3cret\xC0\xAF"}}),
     "error: env variable \"rpc__seed__token\" contains non-Unicode data: <redacted>"},
    {"non_unicode_header_redacted",
     K({{"VL_SDK__HTTP__HEADERS__Authorization", "Bearer \xED\xA0\x80"}}),
     "error: env variable \"http__headers__authorization\" contains non-Unicode data: <redacted>"},
    {"non_unicode_network_url_redacted",
     K({{"VL_SDK__RPC__NETWORKS__ETHEREUM-MAINNET", "https://eth.example/v2/s3cret\xFF"}}),
     "error: env variable \"rpc__networks__ethereum-mainnet\" contains non-Unicode data: <redacted>"},
    {"non_unicode_seed_url_redacted",
     K({{"VL_SDK__RPC__SEED__ENDPOINT_URL", "https://node.example/s3cret\xFF"}}),
     "error: env variable \"rpc__seed__endpoint_url\" contains non-Unicode data: <redacted>"},
    {"non_unicode_refresh_margin_shows_value",
     K({{"VL_SDK__RPC__REFRESH_MARGIN_SECS", "6\xFF"}}),
     "error: env variable \"rpc__refresh_margin_secs\" contains non-Unicode data: \"6\\xFF\""},
    // An unknown key may be a secret misspelt: it still fails, and its value
    // is withheld.
    {"non_unicode_unknown_key_fails",
     K({{"VL_SDK__FOO", "\xF5"}}),
     "error: env variable \"foo\" contains non-Unicode data: <redacted>"},
};

// Lets gtest print the case name instead of the struct's raw bytes when a case fails.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FromEnv : public ::testing::TestWithParam<Case> {};

TEST_P(FromEnv, Loads) { EXPECT_EQ(summary(velmora::sdk_full_config_from_env(GetParam().env)), GetParam().expected); }

// The generated test names are the case names, so each must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, FromEnv, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// This is the same failure as timeout_abc, checked through the error object: it must be the Config
// case, and display() adds the "Configuration error: " prefix.
TEST(FromEnv, ErrorIsConfig) {
  const auto r = velmora::sdk_full_config_from_env({{"VL_SDK__HTTP__TIMEOUT_SECS", "abc"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().which(), velmora::SdkError::Case::Config);
  EXPECT_EQ(r.error().display(),
            "Configuration error: invalid type: string \"abc\", expected an integer for key `http.timeout_secs` in "
            "the environment");
}

// The no-argument overload reads the real environment; the mixed-case network name comes out
// lower-cased as "base".
TEST(FromEnv, ReadsProcessEnvironment) {
  // Nothing else in the test environment is expected to carry the prefix.
  ASSERT_EQ(::setenv("VL_SDK__API_KEY", "0042", 1), 0);
  ASSERT_EQ(::setenv("vl_sdk__rpc__networks__Base", "https://b/", 1), 0);
  // The variables are unset right after loading, before any expectation, so later tests do not see
  // them.
  const auto r = velmora::sdk_full_config_from_env();
  ::unsetenv("VL_SDK__API_KEY");
  ::unsetenv("vl_sdk__rpc__networks__Base");
  EXPECT_EQ(summary(r), "api_key=0042; [rpc]; [networks]; base=https://b/");
  // Loading again after unsetting must fail for lack of a key, so each call reflects the
  // environment at that moment.
  EXPECT_EQ(summary(velmora::sdk_full_config_from_env()), kNeedKey);
}

}  // namespace
