// The module's entry point: one module object per process, built once, with
// the exception classes, the module function and the classes in their fixed
// order.
#include <atomic>
#include <mutex>

#include "core/http/curl_quirks.hpp"
#include "python/errors.hpp"
#include "python/handwritten.hpp"
#include "python/pycore.hpp"

namespace velmora::py {
namespace {

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "",  // no module docstring
    0,   // no per-module state; a re-import calls the entry again
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<std::int64_t> g_interpreter{-1};
PyObject* g_module = nullptr;

bool add_body(PyObject* m) {
  if (!ensure_exceptions()) return false;
  for (int i = 0; i < kExceptionCount; ++i) {
    PyObject* t = exception_type(static_cast<Exc>(i));
    if (PyModule_AddObjectRef(m, exception_name(i), t) < 0) return false;
  }
  Object modname = Object::steal(PyModule_GetNameObject(m));
  if (!modname) return false;
  for (PyMethodDef* const* f = kFunctions; *f; ++f) {
    Object fn = Object::steal(PyCFunction_NewEx(*f, nullptr, modname.get()));
    if (!fn || PyModule_AddObjectRef(m, (*f)->ml_name, fn.get()) < 0) return false;
  }
  for (const ClassEntry* c = kClassOrder; c->name; ++c) {
    PyTypeObject* t = c->create();
    if (!t) {
      PyObject* cause = take_raised_exception();
      PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", c->name);
      if (cause) {
#if PY_VERSION_HEX >= 0x030C0000
        PyObject* err = PyErr_GetRaisedException();
        PyException_SetCause(err, cause);
        PyErr_SetRaisedException(err);
#else
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        PyException_SetCause(v2, cause);
        PyErr_Restore(t2, v2, tb2);
#endif
      }
      return false;
    }
    if (PyModule_AddObjectRef(m, c->name, reinterpret_cast<PyObject*>(t)) < 0) return false;
  }
  return true;
}

}  // namespace
}  // namespace velmora::py

PyMODINIT_FUNC PyInit__core(void) {
  using namespace velmora::py;
  // A libcurl with a fault that reaches past the SDK into the rest of the
  // process is refused before anything runs on it.
  if (const char* why = velmora::http::detail::loaded_curl_quirks().refused) {
    PyErr_Format(PyExc_ImportError,
                 "velmora_sdk._core cannot run on the libcurl this process loaded: %s; load libcurl 8.10.0 or "
                 "later, or one before 8.9.0",
                 why);
    return nullptr;
  }
  PyInterpreterState* interp = PyInterpreterState_Get();
  std::int64_t id = PyInterpreterState_GetID(interp);
  if (id < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return nullptr;
  }
  std::int64_t expected = -1;
  if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "velmora_sdk._core does not support subinterpreters: it is already loaded in another "
                    "interpreter of this process");
    return nullptr;
  }
  // Import runs under the import lock of this module name, so no second
  // thread builds the module at the same time.
  if (g_module) return Py_NewRef(g_module);
  PyObject* m = PyModule_Create(&g_def);
  if (!m) return nullptr;
  if (!add_body(m)) {
    Py_DECREF(m);
    return nullptr;
  }
  g_module = Py_NewRef(m);
  return m;
}
