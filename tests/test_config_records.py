"""Configuration records: construction, copy semantics and the conversion
rules every record class shares."""
from collections import ChainMap
from types import MappingProxyType

import pytest

from velmora_sdk._core import (
    AdminConfig,
    CachedToken,
    HttpConfig,
    PaymentConfig,
    RpcConfig,
    SdkFullConfig,
)


def test_nested_record_reads_are_copies():
    cfg = SdkFullConfig(http=HttpConfig(timeout_secs=10))
    cfg.http.timeout_secs = 5  # changes a temporary copy only
    assert cfg.http.timeout_secs == 10
    assert cfg.http is not cfg.http
    h = cfg.http
    h.timeout_secs = 5
    cfg.http = h
    assert cfg.http.timeout_secs == 5


def test_construction_copies_its_arguments():
    tok = CachedToken("https://e", "t1", 100)
    rpc = RpcConfig(seed=tok)
    tok.token = "t2"
    assert rpc.seed.token == "t1"
    headers = {"a": "1"}
    http = HttpConfig(headers=headers)
    headers["b"] = "2"
    assert http.headers == {"a": "1"}
    got = http.headers
    got["c"] = "3"
    assert http.headers == {"a": "1"}


@pytest.mark.parametrize(
    "make,exc,message",
    [
        (lambda: HttpConfig(pool_max_idle_per_host=2**31), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: HttpConfig(timeout_secs=2**70), OverflowError, None),
        (lambda: HttpConfig(timeout_secs=1.5), TypeError, "argument 'timeout_secs': "),
        (lambda: HttpConfig(headers={"a": 1}), TypeError,
         "argument 'headers': 'int' object cannot be cast as 'str'"),
        (lambda: HttpConfig(headers=[("a", "b")]), TypeError,
         "argument 'headers': 'list' object cannot be cast as 'dict'"),
        (lambda: SdkFullConfig(http={}), TypeError,
         "argument 'http': 'dict' object cannot be cast as 'HttpConfig'"),
        (lambda: SdkFullConfig(api_key=5), TypeError, "argument 'api_key': 'int' object cannot be cast as 'str'"),
        (lambda: PaymentConfig(None, "k", "n", "a", "1"), TypeError,
         "argument 'scheme': 'NoneType' object cannot be cast as 'str'"),
        (lambda: CachedToken("e", "t"), TypeError,
         "CachedToken.__new__() missing 1 required positional argument: 'exp_unix'"),
        (lambda: CachedToken(), TypeError,
         "CachedToken.__new__() missing 3 required positional arguments: 'endpoint_url', 'token', and 'exp_unix'"),
        (lambda: AdminConfig("a", "b"), TypeError,
         "AdminConfig.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: CachedToken("e", "t", 1, 2), TypeError,
         "CachedToken.__new__() takes 3 positional arguments but 4 were given"),
        (lambda: AdminConfig(url="x"), TypeError, "AdminConfig.__new__() got an unexpected keyword argument 'url'"),
        (lambda: AdminConfig("x", base_url="y"), TypeError,
         "AdminConfig.__new__() got multiple values for argument 'base_url'"),
    ],
)
def test_bad_arguments(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value).startswith(message)


class Entries(dict):
    """A dict subclass: a map field takes one as it takes a dict."""


@pytest.mark.parametrize("cls, name", [(HttpConfig, "headers"), (RpcConfig, "networks")])
def test_map_fields_take_a_dict_or_a_subclass_only(cls, name):
    made = cls(**{name: Entries(b="2", a="1")})
    assert getattr(made, name) == {"a": "1", "b": "2"} and type(getattr(made, name)) is dict
    setattr(made, name, Entries(c="3"))
    assert getattr(made, name) == {"c": "3"}
    # Any other Mapping is refused, as the stub's dict[str, str] says, by the
    # constructor and the setter alike; a refused value changes nothing.
    for other in (MappingProxyType({"a": "1"}), ChainMap({"a": "1"})):
        message = f"argument '{name}': '{type(other).__name__}' object cannot be cast as 'dict'"
        with pytest.raises(TypeError) as info:
            cls(**{name: other})
        assert str(info.value) == message
        with pytest.raises(TypeError) as info:
            setattr(made, name, other)
        assert str(info.value) == message
        assert getattr(made, name) == {"c": "3"}


def test_accepted_values():
    http = HttpConfig(timeout_secs=True, pool_max_idle_per_host=2**31 - 1)
    assert http.timeout_secs == 1
    assert HttpConfig(timeout_secs=-1).timeout_secs == -1  # refused only when an SDK is built
    p = PaymentConfig("nope", "not a key", "x", "y", "lots")
    assert (p.scheme, p.max_amount, p.svm_rpc_url) == ("nope", "lots", None)


def test_attribute_assignment_rules():
    cfg = SdkFullConfig(api_key="k")
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del cfg.api_key
    cfg.api_key = None
    assert cfg.api_key is None
    tok = CachedToken("e", "t", 1)
    with pytest.raises(TypeError, match=r"^argument 'token': 'NoneType' object cannot be cast as 'str'$"):
        tok.token = None
    assert tok.token == "t"


def test_docstrings_carry_text_signatures():
    assert HttpConfig.__text_signature__ == "(timeout_secs=None, pool_max_idle_per_host=None, headers=None)"
    assert PaymentConfig.__text_signature__ == (
        "(scheme, key, pay_network, asset, max_amount, svm_rpc_url=None, base_url_override=None)"
    )
    assert CachedToken.__text_signature__ == "(endpoint_url, token, exp_unix)"
    assert CachedToken.__doc__.startswith("A minted session token")
    assert [a for a in vars(SdkFullConfig) if not a.startswith("__")] == [
        "api_key", "http", "admin", "streams", "webhooks", "kvstore", "sql", "rpc"]


def test_secrets_do_not_show_in_repr():
    p = PaymentConfig("x402", "0xdeadbeefsecret", "eip155:84532", "0xa", "1")
    t = CachedToken("https://e", "secret-token", 1)
    assert "deadbeef" not in repr(p)
    assert "secret-token" not in repr(t)
    assert "k-secret" not in repr(SdkFullConfig(api_key="k-secret"))
