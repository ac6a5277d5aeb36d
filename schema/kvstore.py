"""Key-value store: sets (a key holding one string value) and lists (a key
holding an ordered sequence of string items), their records, the request
bodies and paged queries, and the client with its methods in order."""
from _dsl import client, field, includes, method, param, record

includes("core/kvstore/client.hpp")

NEXT_PAGE = "Cursor for the next page; empty string when there are no more pages."
OR_EMPTY = "velmora::kvstore::read_or_empty"
OR_EMPTY_HEADER = "core/kvstore/read_or_empty.hpp"

# ---------------------------------------------------------------------------
# Response records

record("KvSetEntry", "A single key/value entry returned by `get_sets`.", [
    field("key", "str", "Key identifying the set."),
    field("value", "str", "Stored string value."),
], ctor=True)

# `data` is null-tolerant: absent or null both give an empty page.
record("GetSetsResponse", "Response from `get_sets`.", [
    field("data", "list[KvSetEntry]", "Key/value entries on the current page.", default=True,
          read_with=OR_EMPTY, read_with_header=OR_EMPTY_HEADER),
    field("cursor", "str", NEXT_PAGE),
], ctor=True)

record("GetSetResponse", "Response from `get_set`.", [
    field("value", "str", "Stored string value."),
], ctor=True)

record("GetListsData", "Inner data for `get_lists` responses.", [
    field("keys", "list[str]", "List keys on the current page."),
], ctor=True)

record("GetListsResponse", "Response from `get_lists`.", [
    field("data", "GetListsData", "List keys on the current page.", default=True,
          read_with=OR_EMPTY, read_with_header=OR_EMPTY_HEADER),
    field("cursor", "str", NEXT_PAGE),
], ctor=True)

record("GetListData", "Inner data for `get_list` responses.", [
    field("items", "list[str]", "Items in the list on the current page."),
], ctor=True)

record("GetListResponse", "Response from `get_list`.", [
    field("data", "GetListData", "Items for the list on the current page."),
    field("cursor", "str", NEXT_PAGE),
], ctor=True)

record("ListContainsItemResponse", "Response from `list_contains_item`.", [
    field("exists", "bool", "`true` when the item is present in the list."),
], ctor=True)

# ---------------------------------------------------------------------------
# Request bodies (core only)

record("CreateSetParams", "Body of `create_set`.", [
    field("key", "str"),
    field("value", "str"),
], py=False, read=False, write=True)

record("BulkSetsParams", "Body of `bulk_sets`.", [
    field("add_sets", "opt[map[str]]", key="addSets"),
    field("delete_sets", "opt[list[str]]", key="deleteSets"),
], py=False, read=False, write=True)

record("CreateListParams", "Body of `create_list`.", [
    field("key", "str"),
    field("items", "list[str]"),
], py=False, read=False, write=True)

record("UpdateListParams", "Body of `update_list`.", [
    field("add_items", "opt[list[str]]", key="addItems"),
    field("remove_items", "opt[list[str]]", key="removeItems"),
], py=False, read=False, write=True)

record("AddListItemParams", "Body of `add_list_item`.", [
    field("item", "str"),
], py=False, read=False, write=True)

# Paged queries (sent as query pairs, never as JSON)

for _name, _doc in (("GetSetsParams", "Query of `get_sets`."),
                    ("GetListsParams", "Query of `get_lists`."),
                    ("GetListParams", "Query of `get_list`.")):
    record(_name, _doc, [
        field("limit", "opt[i64]"),
        field("cursor", "opt[str]"),
    ], py=False, read=False)

# ---------------------------------------------------------------------------
# The client

KEY = param("key", "str")
ITEM = param("item", "str")
LIMIT = param("limit", "opt[i64]")
CURSOR = param("cursor", "opt[str]")
K = "velmora::kvstore::"

client("KvStoreApiClient", [
    method("create_set", [KEY, param("value", "str")], None,
           "Creates a new set, storing a single string value under the given key.",
           op=K + "create_set"),
    method("get_sets", [LIMIT, CURSOR], "GetSetsResponse",
           "Returns a paginated page of key/value entries from the store. Use the\n"
           "response `cursor` to fetch subsequent pages.",
           op=K + "get_sets"),
    method("get_set", [KEY], "GetSetResponse",
           "Returns the string value stored for a single set by key.",
           op=K + "get_set"),
    method("bulk_sets", [param("add_sets", "opt[map[str]]"), param("delete_sets", "opt[list[str]]")],
           None,
           "Adds and removes multiple sets in a single request. Either `add_sets`,\n"
           "`delete_sets`, or both may be supplied.",
           op=K + "bulk_sets"),
    method("delete_set", [KEY], None, "Removes a single set by key.",
           op=K + "delete_set"),
    method("create_list", [KEY, param("items", "list[str]")], None,
           "Creates a new list under the given key, seeded with the provided items.",
           op=K + "create_list"),
    method("get_lists", [LIMIT, CURSOR], "GetListsResponse",
           "Returns a paginated page of list keys from the store. Use the response\n"
           "`cursor` to fetch subsequent pages.",
           op=K + "get_lists"),
    method("get_list", [KEY, LIMIT, CURSOR], "GetListResponse",
           "Returns a paginated page of items from the list identified by `key`.\n"
           "Use the response `cursor` to fetch subsequent pages.",
           op=K + "get_list"),
    method("update_list", [KEY, param("add_items", "opt[list[str]]"),
                           param("remove_items", "opt[list[str]]")], None,
           "Updates an existing list by adding and/or removing items in a single\n"
           "operation. Either `add_items`, `remove_items`, or both may be supplied.",
           op=K + "update_list"),
    method("add_list_item", [KEY, ITEM], None,
           "Appends a single item to the list identified by `key`.",
           op=K + "add_list_item"),
    method("list_contains_item", [KEY, ITEM], "ListContainsItemResponse",
           "Checks whether the specified list contains the given item.",
           op=K + "list_contains_item"),
    method("delete_list_item", [KEY, ITEM], None,
           "Removes a specific item from the list identified by `key`.",
           op=K + "delete_list_item"),
    method("delete_list", [KEY], None, "Removes a list and all of its items by key.",
           op=K + "delete_list"),
])
