"""The conversion rules shared by every record attribute and method
argument, checked on records the SDK returns."""
import pytest

from fixtures import Reply
from velmora_sdk._core import AdminConfig, EndpointTag, SdkFullConfig, VelmoraSdk

ENDPOINT = {
    "id": "e1", "name": "sub", "label": None, "status": "active", "chain": "ethereum",
    "network": "mainnet", "is_dedicated": False, "is_flat_rate": False, "http_url": "https://h",
    "wss_url": None, "tags": [{"tag_id": 1, "label": "t"}], "is_multichain": False,
}


@pytest.fixture
async def page(server):
    server.route("GET", "*", Reply(body={"data": [ENDPOINT], "pagination": {"total": 1, "limit": 10, "offset": 0}}))
    sdk = VelmoraSdk(SdkFullConfig(api_key="k", admin=AdminConfig(base_url=server.url("/v0/"))))
    return await sdk.admin.get_endpoints()


@pytest.mark.parametrize(
    "attr,value,exc,message",
    [
        ("is_dedicated", 1, TypeError, "argument 'is_dedicated': 'int' object cannot be cast as 'bool'"),
        ("is_dedicated", None, TypeError, "argument 'is_dedicated': 'NoneType' object cannot be cast as 'bool'"),
        ("tags", "ab", TypeError, "argument 'tags': Can't extract `str` to `Vec`"),
        ("tags", {"a": 1}, TypeError, "argument 'tags': 'dict' object cannot be cast as 'Sequence'"),
        ("tags", [1], TypeError, "argument 'tags': 'int' object cannot be cast as 'EndpointTag'"),
        ("id", None, TypeError, "argument 'id': 'NoneType' object cannot be cast as 'str'"),
        ("id", b"x", TypeError, "argument 'id': 'bytes' object cannot be cast as 'str'"),
        ("id", "\ud800", UnicodeEncodeError, None),
    ],
)
async def test_refused_assignments_leave_the_record_unchanged(page, attr, value, exc, message):
    ep = page.data[0]
    before = getattr(ep, attr)
    with pytest.raises(exc) as info:
        setattr(ep, attr, value)
    assert type(info.value) is exc
    if message:
        assert str(info.value) == message
    after = getattr(ep, attr)
    assert after == before or [(t.tag_id, t.label) for t in after] == [(t.tag_id, t.label) for t in before]


@pytest.mark.parametrize(
    "value,exc,message",
    [
        (2**31, OverflowError, "out of range integral type conversion attempted"),
        (2**64, OverflowError, None),
        ("5", TypeError, "argument 'limit': "),
        (1.0, TypeError, "argument 'limit': "),
    ],
)
async def test_integer_attributes(page, value, exc, message):
    p = page.pagination
    with pytest.raises(exc) as info:
        p.limit = value
    if message:
        assert str(info.value).startswith(message)
    p.limit = True
    assert p.limit == 1
    p.total = 2**63 - 1
    assert p.total == 2**63 - 1


async def test_reads_are_copies(page):
    ep = page.data[0]
    tags = ep.tags
    tags.append("x")
    tags[0].label = "changed"
    assert len(ep.tags) == 1 and ep.tags[0].label == "t"
    assert ep.tags[0] is not ep.tags[0]
    assert page.data[0] is not page.data[0]
    ep.tags = (ep.tags[0], ep.tags[0])  # any sequence of the right class
    assert [t.tag_id for t in ep.tags] == [1, 1]
    ep.wss_url = "wss://h"
    ep.wss_url = None
    assert ep.wss_url is None


async def test_response_classes_cannot_be_built_or_deleted_from(page):
    with pytest.raises(TypeError):
        EndpointTag()
    for name in ("id", "tags", "wss_url"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(page.data[0], name)


@pytest.mark.parametrize(
    "kwargs,exc,message",
    [
        ({"limit": 2**31}, OverflowError, "out of range integral type conversion attempted"),
        ({"limit": 2**70}, OverflowError, None),
        ({"limit": "5"}, TypeError, "argument 'limit': "),
        ({"networks": "eth"}, TypeError, "argument 'networks': Can't extract `str` to `Vec`"),
        ({"dedicated": 1}, TypeError, "argument 'dedicated': 'int' object cannot be cast as 'bool'"),
        ({"tag_ids": [1, "2"]}, TypeError, "argument 'tag_ids': "),
    ],
)
async def test_method_arguments_are_checked_before_anything_starts(server, kwargs, exc, message):
    sdk = VelmoraSdk(SdkFullConfig(api_key="k", admin=AdminConfig(base_url=server.url("/v0/"))))
    with pytest.raises(exc) as info:
        sdk.admin.get_endpoints(**kwargs)
    assert type(info.value) is exc
    if message:
        assert str(info.value).startswith(message)
    assert server.requests == []


async def test_none_means_omitted_and_tuples_are_sequences(server):
    server.route("GET", "*", Reply(body={"data": []}))
    sdk = VelmoraSdk(SdkFullConfig(api_key="k", admin=AdminConfig(base_url=server.url("/v0/"))))
    await sdk.admin.get_endpoints(limit=None, networks=("a", "b"))
    assert server.single().target == "/v0/endpoints?networks%5B%5D=a&networks%5B%5D=b"
