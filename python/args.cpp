// Matching call arguments to a parameter list, with the fixed error texts.
#include <string>

#include "python/pycore.hpp"

namespace velmora::py {
namespace {

// Gives "Cls.name()" when spec.cls is set and "name()" otherwise, as the prefix of every error
// text.
std::string full_name(const ParamSpec& spec) {
  std::string s;
  if (spec.cls) {
    s += spec.cls;
    s += '.';
  }
  s += spec.name;
  s += "()";
  return s;
}

void too_many_positional(const ParamSpec& spec, Py_ssize_t given) {
  // "was" is used only when exactly one argument was given.
  const char* was = given == 1 ? "was" : "were";
  std::string msg;
  // When some parameters are optional, the range form is used. With required 1, count 3 and 4
  // given, the text is "f() takes from 1 to 3 positional arguments but 4 were given".
  if (spec.required != spec.count) {
    msg = full_name(spec) + " takes from " + std::to_string(spec.required) + " to " + std::to_string(spec.count) +
          " positional arguments but " + std::to_string(given) + " " + was + " given";
  } else {
    msg = full_name(spec) + " takes " + std::to_string(spec.count) + " positional arguments but " +
          std::to_string(given) + " " + was + " given";
  }
  PyErr_SetString(PyExc_TypeError, msg.c_str());
}

// Only the first spec.required slots are checked. A null slot counts as missing, so unfilled slots
// of `out` must start out null.
bool missing_required(const ParamSpec& spec, PyObject** out) {
  std::vector<const char*> missing;
  for (int i = 0; i < spec.required; ++i) {
    if (out[i] == nullptr) missing.push_back(spec.params[i]);
  }
  if (missing.empty()) return true;
  std::string msg = full_name(spec) + " missing " + std::to_string(missing.size()) + " required positional " +
                    (missing.size() == 1 ? "argument" : "arguments") + ": ";
  const std::size_t n = missing.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) {
      // Two names read "'a' and 'b'", while three read "'a', 'b', and 'c'", since the comma comes
      // before the final " and " too.
      if (n > 2) msg += ',';
      msg += (i == n - 1) ? " and " : " ";
    }
    msg += '\'';
    msg += missing[i];
    msg += '\'';
  }
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

// Places one keyword argument; false with TypeError set on a problem.
bool place_keyword(const ParamSpec& spec, PyObject* key, PyObject* value, Py_ssize_t npos, PyObject** out) {
  Py_ssize_t len = 0;
  const char* k = PyUnicode_AsUTF8AndSize(key, &len);
  // A key that is not a str leaves the conversion's error set.
  if (!k) return false;
  std::string_view kv(k, static_cast<std::size_t>(len));
  for (int i = 0; i < spec.count; ++i) {
    if (kv == spec.params[i]) {
      // A slot below npos was already filled positionally, and a non-null slot was already set by
      // an earlier keyword.
      if (i < npos || out[i] != nullptr) {
        std::string msg = full_name(spec) + " got multiple values for argument '" + spec.params[i] + "'";
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        return false;
      }
      // The reference is borrowed from the caller's arguments.
      out[i] = value;
      return true;
    }
  }
  std::string msg = full_name(spec) + " got an unexpected keyword argument '" + std::string(kv) + "'";
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

}  // namespace

bool match_fast_args(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out) {
  // PyVectorcall_NARGS strips the offset flag from nargs, leaving only the positional count.
  Py_ssize_t npos = PyVectorcall_NARGS(nargs);
  if (npos > spec.count) {
    too_many_positional(spec, npos);
    return false;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      // Keyword values follow the positional ones in args, in kwnames order.
      if (!place_keyword(spec, PyTuple_GET_ITEM(kwnames, j), args[npos + j], npos, out)) return false;
    }
  }
  return missing_required(spec, out);
}

bool match_tuple_args(const ParamSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out) {
  // Null args counts as no positional arguments.
  Py_ssize_t npos = args ? PyTuple_GET_SIZE(args) : 0;
  if (npos > spec.count) {
    too_many_positional(spec, npos);
    return false;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      if (!place_keyword(spec, k, v, npos, out)) return false;
    }
  }
  return missing_required(spec, out);
}

// Only a pending exception of exactly TypeError is replaced. It becomes a TypeError "argument
// '<name>': <old text>" that keeps the old cause. Any other exception is restored unchanged, and
// with none pending nothing happens.
void wrap_argument_error(const char* name) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  // The exact type is compared, so a subclass of TypeError passes through untouched.
  if (Py_TYPE(exc) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_SetRaisedException(exc);
    return;
  }
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, tb);
    return;
  }
  // Normalizing turns value into an exception instance, so str() and the cause can be read from
  // it.
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyObject* exc = value;
#endif
  Object text = Object::steal(PyObject_Str(exc));
  Object cause = Object::steal(PyException_GetCause(exc));
  // From this point the old exception is released, and a step that fails returns with its own
  // error pending.
  Py_DECREF(exc);
  if (!text) return;
  Object msg = Object::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!msg) return;
  Object err = Object::steal(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
  if (!err) return;
  // release() hands the reference to PyException_SetCause, which takes it over.
  if (cause) PyException_SetCause(err.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, err.get());
}

// The -1 tells the setter protocol that deleting the attribute failed with AttributeError set.
int refuse_delete() {
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

}  // namespace velmora::py
