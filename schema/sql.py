"""SQL API: the query body, the schema and statistics records, the client
and the read-only class of a query result (written by hand in python/sql.cpp,
since its rows are Python objects built once when the query ends)."""
from _dsl import client, field, includes, method, param, pyclass, record

includes("core/sql/sql.hpp", "python/sql.hpp")

record("QueryParams", "Body of a query request.", [
    field("query", "str"),
    field("cluster_id", "str", key="clusterId"),
], py=False, read=False, write=True)

record("ColumnMeta", "Metadata describing a single column in a query result set.", [
    field("name", "str", "Column name as it appears in the result set."),
    field("column_type", "str",
          "Column data type (e.g. `\"DateTime('UTC')\"`, `\"LowCardinality(String)\"`).", key="type"),
], ctor=True)

record("QueryStatistics", "Execution statistics returned alongside query results.", [
    field("elapsed", "f64", "Total query execution time in seconds."),
    field("rows_read", "i64", "Total number of rows scanned during execution."),
    field("bytes_read", "i64", "Total data scanned in bytes."),
], ctor=True)

record("ColumnSchema", "A single column in a table schema.", [
    field("name", "str", "Column name."),
    field("column_type", "str", "Column data type (e.g. `\"UInt64\"`, `\"FixedString(42)\"`).", key="type"),
], ctor=True)

record("TableSchema", "Schema for a single table.", [
    field("name", "str", "Table name."),
    field("engine", "str", "Storage engine backing the table."),
    field("total_rows", "i64", "Approximate total number of rows in the table."),
    field("partition_key", "str", "Partition key expression; empty string for views."),
    field("sorting_key", "list[str]", "Sorting key columns; empty for views."),
    field("columns", "list[ColumnSchema]", "Columns in the table."),
], ctor=True)

record("ChainSchema", "Response from `get_schema`: the schema for a single chain/cluster.", [
    field("chain", "str", "Human-readable chain name (e.g. `\"Hyperliquid (HyperCore)\"`)."),
    field("cluster_id", "str", "Cluster identifier the schema belongs to."),
    field("tables", "list[TableSchema]", "Tables available in this cluster."),
], ctor=True)

pyclass("QueryResponse", attrs=[
    ("meta", "builtins.list[ColumnMeta]"),
    ("data", "list[dict[str, typing.Any]]"),
    ("rows", "builtins.int"),
    ("rows_before_limit_at_least", "builtins.int"),
    ("statistics", "QueryStatistics"),
    ("credits", "builtins.int"),
])

client("SqlApiClient", methods=[
    method("query", [param("query", "str"), param("cluster_id", "str")], returns="QueryResponse",
           doc="Executes a SQL query against the given cluster and returns the result\nset.",
           op="velmora::sql::query"),
    method("get_schema", [param("cluster_id", "str")], returns="ChainSchema",
           doc="Fetches the database schema for a cluster, including table names,\n"
               "columns, types, sort keys, and partition strategies.",
           op="velmora::sql::get_schema"),
])
