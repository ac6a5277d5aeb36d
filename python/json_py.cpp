// Generic JSON values to and from plain Python objects.
#include <cmath>

#include "python/pycore.hpp"

namespace velmora::py {

PyObject* to_py(const json::Value& v) {
  using K = json::Value::Kind;
  switch (v.kind()) {
    case K::Null:
      Py_RETURN_NONE;
    case K::Bool:
      return PyBool_FromLong(*v.if_bool() ? 1 : 0);
    case K::U64:
      return PyLong_FromUnsignedLongLong(*v.if_u64());
    case K::I64:
      return PyLong_FromLongLong(*v.if_i64());
    case K::F64:
      return PyFloat_FromDouble(*v.if_f64());
    case K::String:
      return to_py(*v.if_string());
    case K::Array: {
      const auto& a = *v.if_array();
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(a.size()));
      if (!list) return nullptr;
      for (std::size_t i = 0; i < a.size(); ++i) {
        PyObject* item = to_py(a[i]);
        if (!item) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
      }
      return list;
    }
    case K::Object: {
      PyObject* d = PyDict_New();
      if (!d) return nullptr;
      for (const auto& [k, val] : *v.if_object()) {
        Object key = Object::steal(to_py(k));
        Object value = Object::steal(to_py(val));
        if (!key || !value || PyDict_SetItem(d, key.get(), value.get()) < 0) {
          Py_DECREF(d);
          return nullptr;
        }
      }
      return d;
    }
  }
  Py_RETURN_NONE;
}

namespace {

bool value_error(const char* msg) {
  PyErr_SetString(PyExc_ValueError, msg);
  return false;
}

bool to_json(PyObject* o, json::Value& out, int depth) {
  if (depth > 128) return value_error("recursion limit exceeded");
  if (o == Py_None) {
    out = nullptr;
    return true;
  }
  if (PyBool_Check(o)) {
    out = json::Value(o == Py_True);
    return true;
  }
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) return false;
      out = json::Value(static_cast<std::int64_t>(v));
      return true;
    }
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = json::Value(static_cast<std::uint64_t>(u));
        return true;
      }
      PyErr_Clear();
    }
    return value_error("integer out of range for JSON");
  }
  if (PyFloat_Check(o)) {
    double d = PyFloat_AS_DOUBLE(o);
    if (!std::isfinite(d)) {
      out = nullptr;  // as JSON writers do: no NaN or infinity in JSON
      return true;
    }
    out = json::Value(d);
    return true;
  }
  if (PyUnicode_Check(o)) {
    std::string s;
    if (!from_py(o, s)) return false;
    out = json::Value(std::move(s));
    return true;
  }
  if (PyDict_Check(o)) {
    json::Value::Object obj;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!PyUnicode_Check(k)) return value_error("key must be a string");
      std::string key;
      if (!from_py(k, key)) return false;
      json::Value val;
      if (!to_json(v, val, depth + 1)) return false;
      obj.insert_or_assign(std::move(key), std::move(val));
    }
    out = json::Value(std::move(obj));
    return true;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Object seq = Object::steal(PySequence_Fast(o, "expected a sequence"));
    if (!seq) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    json::Value::Array arr;
    arr.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      json::Value item;
      if (!to_json(PySequence_Fast_GET_ITEM(seq.get(), i), item, depth + 1)) return false;
      arr.push_back(std::move(item));
    }
    out = json::Value(std::move(arr));
    return true;
  }
  Object qual = Object::steal(PyType_GetQualName(Py_TYPE(o)));
  if (!qual) return false;
  PyErr_Format(PyExc_ValueError, "unsupported type: %U", qual.get());
  return false;
}

}  // namespace

bool from_py(PyObject* o, json::Value& out) { return to_json(o, out, 0); }

}  // namespace velmora::py
