// Conversions of plain values between Python and the core.
#include <cstring>

#include "core/json/reader.hpp"
#include "python/pycore.hpp"

namespace velmora::py {

// Always returns false so that callers can write `return cast_error(...)`; if the type's qualified
// name cannot be fetched, the error from that lookup stays set instead of the TypeError.
bool cast_error(PyObject* o, const char* target) {
  Object qual = Object::steal(PyType_GetQualName(Py_TYPE(o)));
  if (!qual) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", qual.get(), target);
  return false;
}

bool enum_value_error(const std::string& text, const std::string_view* names, std::size_t n) {
  // The JSON reader's own text ("`a` or `b`" for two names), without a
  // position; built as a str object so that a NUL in `text` survives.
  std::string msg = json::unknown_variant_message(text, names, n);
  Object m = Object::steal(
      PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace"));
  // If the str cannot be built, the error from building it stays set; false is returned either
  // way.
  if (m) PyErr_SetObject(PyExc_ValueError, m.get());
  return false;
}

bool from_py(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) return cast_error(o, "str");
  Py_ssize_t n = 0;
  // The length is taken from `n`, not from a NUL, so embedded NULs are kept; a str that has no
  // UTF-8 form returns null with the error set.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return false;
  out.assign(s, static_cast<std::size_t>(n));
  return true;
}

bool from_py(PyObject* o, bool& out) {
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  const char* tn = Py_TYPE(o)->tp_name;
  // Numpy booleans are matched by type name, so numpy is never imported; both spellings are
  // accepted.
  if (std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0) {
    int t = PyObject_IsTrue(o);
    if (t < 0) return false;
    out = t != 0;
    return true;
  }
  return cast_error(o, "bool");
}

bool from_py(PyObject* o, std::int64_t& out) {
  long long v = PyLong_AsLongLong(o);
  // -1 is a valid result, so only a pending error marks failure.
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool from_py(PyObject* o, std::int32_t& out) {
  std::int64_t v = 0;
  if (!from_py(o, v)) return false;
  // Example: 2**31 passes the 64-bit step and is rejected here.
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

bool from_py(PyObject* o, std::uint64_t& out) {
  Object idx = Object::steal(PyNumber_Index(o));
  if (!idx) return false;
  // A negative index, such as -1, raises OverflowError here.
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool from_py(PyObject* o, double& out) {
  double v = PyFloat_AsDouble(o);
  // -1.0 is a valid value, so only a pending error marks failure.
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool from_py(PyObject* o, Object& out) {
  out = Object::borrow(o);
  return true;
}

bool list_check(PyObject* o) {
  // A str is itself a sequence, so it is refused before the sequence check rather than being split
  // into characters.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(o)) return cast_error(o, "Sequence");
  return true;
}

PyObject* to_py(const std::string& s) {
  // "replace" turns invalid UTF-8 from the core into U+FFFD instead of raising.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
PyObject* to_py(bool b) { return PyBool_FromLong(b ? 1 : 0); }
PyObject* to_py(std::int32_t v) { return PyLong_FromLong(v); }
PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
PyObject* to_py(const Object& o) {
  // An empty Object becomes None; either way a new reference is returned.
  PyObject* p = o.get() ? o.get() : Py_None;
  Py_INCREF(p);
  return p;
}

}  // namespace velmora::py
