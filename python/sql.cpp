/*
 * Defines the read-only Python class QueryResponse and the conversion that fills it from a core
 * QueryResponse. The rows are converted to a Python list once, at conversion time, and the core
 * rows are then dropped. The other fields are moved or copied into the object's C++ members, which
 * are placement-constructed after tp_alloc and destroyed by hand in dealloc. Each getter builds a
 * fresh Python value on access, and the data getter hands out a shallow copy of the stored list.
 * to_py allocates from the cached type pointer that create_type_QueryResponse sets.
 */
#include "python/sql.hpp"

#include <new>
#include <utility>
#include <vector>

#include "py/py_records.hpp"

namespace velmora::py {

PyTypeObject* type_QueryResponse = nullptr;

namespace {

struct QueryResponseObject {
  PyObject_HEAD
  std::vector<ColumnMeta> meta;
  PyObject* data;  // list of the row objects; never handed out itself
  std::int64_t rows;
  std::int64_t rows_before_limit_at_least;
  QueryStatistics statistics;
  std::int64_t credits;
};

QueryResponseObject* as_response(PyObject* self) { return reinterpret_cast<QueryResponseObject*>(self); }

// The pending exception becomes a ValueError carrying its text.
void as_value_error() {
  // Ownership of the pending exception is taken so PyObject_Str can run with no exception pending.
  // If either step fails, a fixed message is used instead.
  PyObject* value = take_raised_exception();
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  Py_XDECREF(value);
  if (!text) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "a row could not be converted");
    return;
  }
  PyErr_SetObject(PyExc_ValueError, text);
  Py_DECREF(text);
}

// ---- the class

PyObject* get_meta(PyObject* self, void*) { return to_py(as_response(self)->meta); }
PyObject* get_data(PyObject* self, void*) {
  PyObject* list = as_response(self)->data;
  // A slice of the full length is a new list sharing the row objects. Callers cannot change which
  // rows the response holds, but each row itself stays mutable.
  return PyList_GetSlice(list, 0, PyList_GET_SIZE(list));
}
PyObject* get_rows(PyObject* self, void*) { return to_py(as_response(self)->rows); }
PyObject* get_rows_before(PyObject* self, void*) { return to_py(as_response(self)->rows_before_limit_at_least); }
PyObject* get_statistics(PyObject* self, void*) { return to_py(as_response(self)->statistics); }
PyObject* get_credits(PyObject* self, void*) { return to_py(as_response(self)->credits); }

PyGetSetDef getset_QueryResponse[] = {
    {"meta", &get_meta, nullptr, nullptr, nullptr},
    {"data", &get_data, nullptr, nullptr, nullptr},
    {"rows", &get_rows, nullptr, nullptr, nullptr},
    {"rows_before_limit_at_least", &get_rows_before, nullptr, nullptr, nullptr},
    {"statistics", &get_statistics, nullptr, nullptr, nullptr},
    {"credits", &get_credits, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Row dicts are ordinary mutable objects: a program may store the response
// inside one of its own rows, so the class takes part in garbage collection.
int traverse_QueryResponse(PyObject* self, visitproc visit, void* arg) {
  // Heap-type instances hold a reference to their type, so the type is visited as the GC protocol
  // for such types expects.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_response(self)->data);
  return 0;
}

int clear_QueryResponse(PyObject* self) {
  Py_CLEAR(as_response(self)->data);
  return 0;
}

void dealloc_QueryResponse(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // Untracking first keeps the collector from visiting the object while the teardown below runs.
  PyObject_GC_UnTrack(self);
  auto* o = as_response(self);
  Py_CLEAR(o->data);
  // These members were placement-constructed in to_py, and tp_free does not run C++ destructors,
  // so they are called explicitly here.
  o->meta.~vector();
  o->statistics.~QueryStatistics();
  tp->tp_free(self);
  // The instance held a reference to its heap type. It is released last because tp_free is read
  // through that type.
  Py_DECREF(tp);
}

PyType_Slot slots_QueryResponse[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_QueryResponse)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse_QueryResponse)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear_QueryResponse)},
    {Py_tp_getset, getset_QueryResponse},
    {0, nullptr}};

PyType_Spec spec_type_QueryResponse = {
    "builtins.QueryResponse", sizeof(QueryResponseObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    slots_QueryResponse};

}  // namespace

PyTypeObject* create_type_QueryResponse() {
  if (!type_QueryResponse) {
    type_QueryResponse = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec_type_QueryResponse));
  }
  return type_QueryResponse;
}

}  // namespace velmora::py

namespace velmora::sql {

PyObject* to_py(QueryResponse&& v) {
  using namespace velmora::py;
  PyObject* data = velmora::py::to_py(v.data);  // the root is the array of rows
  if (!data) {
    as_value_error();
    return nullptr;
  }
  // The core rows are cleared once converted, so the same data is not held twice.
  v.data = Rows{};  // the rows now live as Python objects only
  PyTypeObject* type = type_QueryResponse;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) {
    Py_DECREF(data);
    return nullptr;
  }
  auto* o = as_response(self);
  new (&o->meta) std::vector<ColumnMeta>(std::move(v.meta));
  new (&o->statistics) QueryStatistics(std::move(v.statistics));
  o->data = data;
  o->rows = v.rows;
  o->rows_before_limit_at_least = v.rows_before_limit_at_least;
  o->credits = v.credits;
  return self;
}

}  // namespace velmora::sql
