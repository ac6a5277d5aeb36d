// The Python class of a query result: read-only, holding its rows as Python
// objects built once when the query ended.
#pragma once

#include "core/sql/sql.hpp"
#include "python/pycore.hpp"

namespace velmora::py {
PyTypeObject* create_type_QueryResponse();
}  // namespace velmora::py

namespace velmora::sql {
// A new QueryResponse instance; the rows become Python objects here (the
// interpreter lock held). A row that cannot be converted raises ValueError.
PyObject* to_py(QueryResponse&& v);
}  // namespace velmora::sql
