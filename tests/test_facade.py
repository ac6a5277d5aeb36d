"""VelmoraSdk: construction checks and their order, base-URL joining, client
objects, copying of the configuration, and VelmoraSdk.from_env() with the
environment loader's rules and messages. Outcomes that only a request can
show are read off the loopback server."""
from __future__ import annotations

import pytest

import velmora_sdk._core as core
from fixtures import Reply

OK = Reply(200, body={})
SECRET = "s3cr3t-value"


def full(api_key="k", http=None, **sections):
    classes = {"admin": core.AdminConfig, "streams": core.StreamsConfig, "webhooks": core.WebhooksConfig,
               "kvstore": core.KvStoreConfig, "sql": core.SqlConfig}
    kwargs = {name: classes[name](base_url=url) for name, url in sections.items()}
    return core.SdkFullConfig(api_key=api_key, http=http, **kwargs)


# ---------------------------------------------------------------------------
# Construction checks, in their order

BAD_HEADER_NAME = 'Configuration error: invalid header name "Bad Name": invalid HTTP header name'
BAD_HEADER_VALUE = 'Configuration error: invalid header value for "X-Trace": failed to parse header value'
BAD_KEY = "Configuration error: failed to parse header value"
NEGATIVE = "Configuration error: timeout_secs must be non-negative"
NO_BASE = "relative URL without a base"

CONSTRUCTION_CASES = [
    ("negative timeout", full(http=core.HttpConfig(timeout_secs=-1)), NEGATIVE),
    ("negative timeout before a bad header",
     full(http=core.HttpConfig(timeout_secs=-5, headers={"Bad Name": "v"}), admin=""), NEGATIVE),
    ("header name with a space", full(http=core.HttpConfig(headers={"Bad Name": "v"})), BAD_HEADER_NAME),
    ("empty header name", full(http=core.HttpConfig(headers={"": "v"})),
     'Configuration error: invalid header name "": invalid HTTP header name'),
    ("header name with a colon", full(http=core.HttpConfig(headers={"X:Y": "v"})),
     'Configuration error: invalid header name "X:Y": invalid HTTP header name'),
    ("header value with a line feed", full(http=core.HttpConfig(headers={"X-Trace": SECRET + "\n"})),
     BAD_HEADER_VALUE),
    ("header value with a DEL", full(http=core.HttpConfig(headers={"X-Trace": SECRET + "\x7f"})),
     BAD_HEADER_VALUE),
    ("bad header value before a bad api key",
     full(api_key=SECRET + "\n", http=core.HttpConfig(headers={"X-Trace": "\r"})), BAD_HEADER_VALUE),
    # libcurl leaves a header line longer than 300 KiB after its colon out
    # of the request, without a word.
    ("header value too long to be sent", full(http=core.HttpConfig(headers={"X-Trace": SECRET * (1 << 16)})),
     'Configuration error: invalid header value for "X-Trace": longer than 307199 bytes, which libcurl would not send'),
    ("header value a byte too long", full(http=core.HttpConfig(headers={"X-Trace": "v" * 307200})),
     'Configuration error: invalid header value for "X-Trace": longer than 307199 bytes, which libcurl would not send'),
    ("header name too long to be sent", full(http=core.HttpConfig(headers={"X" * 307200: "v"})),
     "Configuration error: invalid header name: longer than 307199 bytes, which libcurl would not send"),
    ("api key too long to be sent", full(api_key=SECRET * (1 << 16)),
     "Configuration error: the API key is longer than 307199 bytes, which libcurl would not send"),
    ("api key with a line feed", full(api_key=SECRET + "\nx"), BAD_KEY),
    ("api key with a NUL", full(api_key="\x00" + SECRET), BAD_KEY),
    ("bad api key before a bad base url", full(api_key="\n", admin="nope"), BAD_KEY),
    ("header before base url", full(http=core.HttpConfig(headers={"Bad Name": "v"}), admin="nope"), BAD_HEADER_NAME),
    ("bad admin base url", full(admin="not a url"), "Invalid URL: " + NO_BASE),
    ("empty admin base url", full(admin=""), "Invalid URL: " + NO_BASE),
    ("bad streams base url", full(streams="x"), "Invalid URL: " + NO_BASE),
    ("bad webhooks port", full(webhooks="http://h:99999/"), "Invalid URL: invalid port number"),
    ("bad kvstore base url", full(kvstore="kv.example"), "Configuration error: " + NO_BASE),
    ("empty sql base url", full(sql=""), "Configuration error: " + NO_BASE),
    ("admin reported before sql", full(admin="a", sql="b"), "Invalid URL: " + NO_BASE),
    ("kvstore reported before sql", full(kvstore="http://h:x/", sql="b"), "Configuration error: invalid port number"),
]


@pytest.mark.parametrize("config, message", [c[1:] for c in CONSTRUCTION_CASES],
                         ids=[c[0] for c in CONSTRUCTION_CASES])
def test_construction_checks_in_order(config, message):
    with pytest.raises(core.ConfigError) as info:
        core.VelmoraSdk(config)
    assert str(info.value) == message
    assert info.value.args == (message,)
    assert SECRET not in repr(info.value)


@pytest.mark.parametrize("config", [
    full(api_key=None),
    full(api_key=""),
    full(http=core.HttpConfig(timeout_secs=0, pool_max_idle_per_host=-1)),
    full(http=core.HttpConfig(headers={"X-Ok": "tab\tand \u00e9", "x-ok": "later"})),
    full(admin="http://h:8080/x?q=1#f", kvstore="https://kv.example", sql="http://[::1]/"),
    core.SdkFullConfig(),
], ids=["no key", "empty key", "zero timeout", "tab and non-ascii header", "odd but valid urls", "empty"])
def test_construction_accepts(config):
    core.VelmoraSdk(config)


def test_constructor_arguments():
    with pytest.raises(TypeError, match=r"^argument 'config': 'dict' object cannot be cast as 'SdkFullConfig'$"):
        core.VelmoraSdk({})
    with pytest.raises(TypeError):
        core.VelmoraSdk()
    assert core.VelmoraSdk(config=core.SdkFullConfig()) is not None


# ---------------------------------------------------------------------------
# Base URLs and client objects


@pytest.mark.parametrize("base, target", [
    ("/api", "/api/endpoints/abc"),
    ("/api/", "/api/endpoints/abc"),
    ("", "/endpoints/abc"),
    ("/api?token=1", "/api/endpoints/abc"),
    ("/a/./b/../api#frag", "/a/api/endpoints/abc"),
])
async def test_requests_join_the_base_url(server, base, target):
    server.set_default(OK)
    await core.VelmoraSdk(full(admin=server.origin + base)).admin.show_endpoint("abc")
    assert server.single().target == target


def test_admin_returns_a_new_client_on_every_read():
    sdk = core.VelmoraSdk(core.SdkFullConfig())
    a, b = sdk.admin, sdk.admin
    assert a is not b and type(a) is type(b) and type(a).__name__ == "AdminApiClient"


async def test_clients_outlive_their_facade(server):
    server.set_default(OK)
    admin = core.VelmoraSdk(full(admin=server.url("/v0/"))).admin  # the facade is gone at once
    await admin.show_endpoint("abc")
    assert server.single().header("x-api-key") == "k"


async def test_configuration_is_copied_at_construction(make_server):
    first, second = make_server(), make_server()
    first.set_default(OK)
    second.set_default(OK)
    http = core.HttpConfig(headers={"x-trace": "a"})
    config = full(api_key="original", http=http, admin=first.url("/v0/"))
    sdk = core.VelmoraSdk(config)
    config.api_key = "changed"
    config.admin = core.AdminConfig(base_url=second.url("/v0/"))
    http.headers = {"x-trace": "b"}
    config.http = core.HttpConfig(timeout_secs=0)
    await sdk.admin.show_endpoint("abc")
    req = first.single()
    assert req.header("x-api-key") == "original" and req.header("x-trace") == "a"
    assert second.requests == []


# ---------------------------------------------------------------------------
# from_env

REQUIRED = "Configuration error: api_key is required (set VL_SDK__API_KEY)"

ENV_FAILURES = [
    ({}, REQUIRED),
    ({"VL_SDK__API_KEY": ""}, REQUIRED),
    ({"VL_SDK_API_KEY": "k"}, REQUIRED),
    ({"VL_SDK___API_KEY": "k"}, REQUIRED),
    ({"VL_SDK__API_KEY": "k", "VL_SDK__HTTP__TIMEOUT_SECS": "abc"},
     'Configuration error: invalid type: string "abc", expected an integer for key `http.timeout_secs` '
     "in the environment"),
    ({"VL_SDK__HTTP__TIMEOUT_SECS": "abc"},
     'Configuration error: invalid type: string "abc", expected an integer for key `http.timeout_secs` '
     "in the environment"),
    ({"VL_SDK__API_KEY": "k", "VL_SDK__HTTP__POOL_MAX_IDLE_PER_HOST": "3000000000"},
     "Configuration error: invalid type: 64-bit integer `3000000000`, expected an signed 32 bit integer "
     "for key `http.pool_max_idle_per_host`"),
    ({"VL_SDK__API_KEY": "k", "VL_SDK__RPC__SEED__TOKEN": "t", "VL_SDK__RPC__SEED__EXP_UNIX": "1"},
     'Configuration error: missing configuration field "rpc.seed.endpoint_url"'),
    ({"VL_SDK__API_KEY": "k", "VL_SDK__HTTP__TIMEOUT_SECS": "-5"}, "Configuration error: timeout_secs must be non-negative"),
    ({"VL_SDK__API_KEY": "k", "VL_SDK__ADMIN__BASE_URL": ""}, "Invalid URL: relative URL without a base"),
    ({"VL_SDK__API_KEY": "k", "VL_SDK__SQL__BASE_URL": "sql"}, "Configuration error: relative URL without a base"),
    ({"VL_SDK__API_KEY": "k", "VL_SDK__HTTP": "5"},
     "Configuration error: invalid type: 64-bit integer <redacted>, expected struct HttpConfig for key `http`"),
    ({"VL_SDK__API_KEY": "k", "VL_SDK__HTTP__HEADERS__Bad!Name": "v"}, None),  # not a level: ignored
]


@pytest.mark.parametrize("env, message", ENV_FAILURES)
def test_from_env_failures(monkeypatch, env, message):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    if message is None:
        core.VelmoraSdk.from_env()
        return
    with pytest.raises(core.ConfigError) as info:
        core.VelmoraSdk.from_env()
    assert str(info.value) == message and info.value.args == (message,)


# (environment besides the admin base URL, headers expected on the request; None: not sent)
ENV_LOADS = [
    ({"VL_SDK__API_KEY": "0042"}, {"x-api-key": "0042"}),
    ({"VL_SDK__API_KEY": "TRUE"}, {"x-api-key": "TRUE"}),
    ({"VL_SDK__API_KEY": "1.50"}, {"x-api-key": "1.50"}),
    ({"vl_sdk__api_key": "lower"}, {"x-api-key": "lower"}),
    ({"Vl_Sdk__Api_Key": "mixed"}, {"x-api-key": "mixed"}),
    ({"VL_SDK__API_KEY": "k", "VL_SDK__HTTP__HEADERS__X-Trace-Id": "abc", "VL_SDK__HTTP__HEADERS__X_TRACE": "007"},
     {"x-trace-id": "abc", "x_trace": "007"}),
    ({"VL_SDK__API_KEY": "k", "VL_SDK__HTTP__HEADERS__X-API-KEY": "from-header"}, {"x-api-key": "from-header"}),
    ({"VL_SDK__API_KEY": "k", "VL_SDK__HTTP__HEADERS__USER-AGENT": "agent"}, {"user-agent": "agent"}),
    ({"VL_SDK__API_KEY": "k", "VL_SDK__RPC__PAYMENT__SCHEME": "x402", "VL_SDK__FOO": "1",
      "VL_SDK__HTTP__RETRIES": "3", "VL_SDK__HTTP__TIMEOUT_SECS": "yes"}, {"x-api-key": "k"}),
    ({"VL_SDK__API_KEY": "k", "VL_SDK__HTTP__TIMEOUT_SECS": "2.5", "VL_SDK__HTTP__POOL_MAX_IDLE_PER_HOST": "-1"},
     {"x-api-key": "k"}),
    ({"VL_SDK__API_KEY": "k", "VL_SDK__RPC__SEED__TOKEN": "t", "VL_SDK__RPC__SEED__EXP_UNIX": "1",
      "VL_SDK__RPC__SEED__ENDPOINT_URL": "https://e", "VL_SDK__RPC__NETWORKS__POLYGON": "https://p"},
     {"x-api-key": "k"}),
]


@pytest.mark.parametrize("env, headers", ENV_LOADS)
async def test_from_env_loads(server, monkeypatch, env, headers):
    server.set_default(OK)
    monkeypatch.setenv("vl_sdk__admin__base_url", server.url("/v0/"))
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    await core.VelmoraSdk.from_env().admin.show_endpoint("abc")
    req = server.single()
    assert req.target == "/v0/endpoints/abc"
    for name, value in headers.items():
        assert req.header_all(name) == [value], name


@pytest.mark.parametrize("value", ["0", "0.4", "no", "off", "false"])
async def test_from_env_numeric_typing_reaches_the_timeout(server, monkeypatch, value):
    # Each of these reads as a zero-second limit, which fails every call.
    server.set_default(OK)
    monkeypatch.setenv("VL_SDK__API_KEY", "k")
    monkeypatch.setenv("VL_SDK__ADMIN__BASE_URL", server.url("/v0/"))
    monkeypatch.setenv("VL_SDK__HTTP__TIMEOUT_SECS", value)
    with pytest.raises(core.TimeoutError):
        await core.VelmoraSdk.from_env().admin.show_endpoint("abc")


def test_from_env_reads_the_environment_afresh(monkeypatch):
    with pytest.raises(core.ConfigError):
        core.VelmoraSdk.from_env()
    monkeypatch.setenv("VL_SDK__API_KEY", "k")
    core.VelmoraSdk.from_env()
    monkeypatch.setenv("VL_SDK__API_KEY", "")
    with pytest.raises(core.ConfigError, match=r"api_key is required"):
        core.VelmoraSdk.from_env()


# ---------------------------------------------------------------------------
# Secrets never reach a message

SECRET_ENVS = [
    {"VL_SDK__API_KEY": SECRET + "\n"},
    {"VL_SDK__API_KEY": SECRET + "\udcff"},  # not UTF-8 on the wire
    {"VL_SDK__API_KEY": "k", "VL_SDK__HTTP__HEADERS__X-Auth": SECRET + "\r\n"},
    {"VL_SDK__API_KEY": "k", "VL_SDK__HTTP__HEADERS__X-Auth": SECRET + "\udcff"},
    {"VL_SDK__API_KEY": "k", "VL_SDK__HTTP__HEADERS": SECRET},
    {"VL_SDK__API_KEY": "k", "VL_SDK__RPC__SEED": SECRET},
    {"VL_SDK__API_KEY": "k", "VL_SDK__RPC__SEED__TOKEN": SECRET + "\udcff"},
]


@pytest.mark.parametrize("env", SECRET_ENVS)
def test_secret_values_never_appear_in_messages(monkeypatch, env):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(core.ConfigError) as info:
        core.VelmoraSdk.from_env()
    text = str(info.value) + repr(info.value.args)
    assert "s3cr3t" not in text
    assert text.startswith("Configuration error: ")


# A URL with an access token in it, as node providers hand them out.
TOKEN_URL = "https://user:" + SECRET + "@eth.example/v2/" + SECRET
NOT_UTF8 = TOKEN_URL + "\udcff"  # the byte 0xFF in the environment


def not_utf8(variable, key):
    return (variable, NOT_UTF8, f'env variable "{key}" contains non-Unicode data: <redacted>')


# (variable, value, message after "Configuration error: "): a section or map
# given a plain value, a URL or other text that is not UTF-8, and keys the
# SDK does not know (a secret misspelt). None quotes the value; each names
# the key path.
WITHHELD_VALUES = [
    ("VL_SDK__HTTP", TOKEN_URL, "invalid type: string <redacted>, expected struct HttpConfig for key `http`"),
    ("VL_SDK__HTTP__HEADERS", "Bearer " + SECRET,
     "invalid type: string <redacted>, expected a map for key `http.headers`"),
    ("VL_SDK__ADMIN", TOKEN_URL, "invalid type: string <redacted>, expected struct AdminConfig for key `admin`"),
    ("VL_SDK__STREAMS", TOKEN_URL,
     "invalid type: string <redacted>, expected struct StreamsConfig for key `streams`"),
    ("VL_SDK__WEBHOOKS", TOKEN_URL,
     "invalid type: string <redacted>, expected struct WebhooksConfig for key `webhooks`"),
    ("VL_SDK__KVSTORE", TOKEN_URL,
     "invalid type: string <redacted>, expected struct KvStoreConfig for key `kvstore`"),
    ("VL_SDK__SQL", TOKEN_URL, "invalid type: string <redacted>, expected struct SqlConfig for key `sql`"),
    ("VL_SDK__RPC", TOKEN_URL, "invalid type: string <redacted>, expected struct RpcConfig for key `rpc`"),
    ("VL_SDK__RPC__NETWORKS", TOKEN_URL,
     "invalid type: string <redacted>, expected a map for key `rpc.networks`"),
    ("VL_SDK__RPC__SEED", TOKEN_URL,
     "invalid type: string <redacted>, expected struct CachedToken for key `rpc.seed`"),
    ("VL_SDK__RPC__NETWORKS", "4711", "invalid type: 64-bit integer <redacted>, expected a map for key `rpc.networks`"),
    not_utf8("VL_SDK__RPC__NETWORKS__ETHEREUM-MAINNET", "rpc__networks__ethereum-mainnet"),
    not_utf8("VL_SDK__RPC__ENDPOINT_URL", "rpc__endpoint_url"),
    not_utf8("VL_SDK__RPC__SEED__ENDPOINT_URL", "rpc__seed__endpoint_url"),
    not_utf8("VL_SDK__ADMIN__BASE_URL", "admin__base_url"),
    not_utf8("VL_SDK__STREAMS__BASE_URL", "streams__base_url"),
    not_utf8("VL_SDK__WEBHOOKS__BASE_URL", "webhooks__base_url"),
    not_utf8("VL_SDK__KVSTORE__BASE_URL", "kvstore__base_url"),
    not_utf8("VL_SDK__SQL__BASE_URL", "sql__base_url"),
    not_utf8("VL_SDK__RPC__NETWORKS", "rpc__networks"),
    not_utf8("VL_SDK__HTTP__HEADER__AUTHORIZATION", "http__header__authorization"),
    not_utf8("VL_SDK__APIKEY", "apikey"),
]


@pytest.mark.parametrize("variable, value, message", WITHHELD_VALUES, ids=[
    variable + {TOKEN_URL: "=url", NOT_UTF8: "=not-utf8"}.get(value, "=other") for variable, value, _ in WITHHELD_VALUES])
def test_env_messages_withhold_values_that_may_be_urls_or_secrets(monkeypatch, variable, value, message):
    monkeypatch.setenv("VL_SDK__API_KEY", "k")
    monkeypatch.setenv(variable, value)
    with pytest.raises(core.ConfigError) as info:
        core.VelmoraSdk.from_env()
    assert str(info.value) == "Configuration error: " + message
    text = str(info.value) + repr(info.value.args)
    assert SECRET not in text and "eth.example" not in text and "4711" not in text


@pytest.mark.parametrize("variable, key", [
    ("VL_SDK__HTTP__TIMEOUT_SECS", "http.timeout_secs"),
    ("VL_SDK__HTTP__POOL_MAX_IDLE_PER_HOST", "http.pool_max_idle_per_host"),
    ("VL_SDK__RPC__REFRESH_MARGIN_SECS", "rpc.refresh_margin_secs"),
    ("VL_SDK__RPC__SEED__EXP_UNIX", "rpc.seed.exp_unix"),
])
def test_env_messages_quote_number_settings(monkeypatch, variable, key):
    monkeypatch.setenv("VL_SDK__API_KEY", "k")
    monkeypatch.setenv(variable, "soon")
    with pytest.raises(core.ConfigError) as info:
        core.VelmoraSdk.from_env()
    assert str(info.value) == (
        f'Configuration error: invalid type: string "soon", expected an integer for key `{key}` in the environment')


def test_header_value_error_names_the_header_only():
    with pytest.raises(core.ConfigError) as info:
        core.VelmoraSdk(full(http=core.HttpConfig(headers={"X-Api-Key": SECRET + "\n"})))
    assert str(info.value) == 'Configuration error: invalid header value for "X-Api-Key": failed to parse header value'
