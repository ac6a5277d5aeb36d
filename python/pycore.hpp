// The binding layer's toolkit: object layouts, argument matching, value
// conversions between Python and the core's types, and the entry points of
// the asyncio bridge. Generated class code (py/*_py.cpp) is written in terms
// of this header only.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json/document.hpp"
#include "core/json/value.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/task.hpp"

namespace velmora::py {

// ---------------------------------------------------------------------------
// Owned reference

class Object {
 public:
  Object() = default;
  static Object steal(PyObject* o) { Object r; r.p_ = o; return r; }
  static Object borrow(PyObject* o) { Py_XINCREF(o); return steal(o); }
  Object(const Object& o) : p_(o.p_) { Py_XINCREF(p_); }
  Object(Object&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Object& operator=(Object o) noexcept { std::swap(p_, o.p_); return *this; }
  ~Object() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { PyObject* r = p_; p_ = nullptr; return r; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Instances that hold one C++ value

template <class T>
struct RecordObject {
  PyObject_HEAD
  T value;
};

template <class T>
void record_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<RecordObject<T>*>(self)->value.~T();
  tp->tp_free(self);
  Py_DECREF(tp);
}

template <class T>
PyObject* wrap_record(PyTypeObject* type, T&& value) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  new (&reinterpret_cast<RecordObject<std::decay_t<T>>*>(o)->value) std::decay_t<T>(std::forward<T>(value));
  return o;
}

int refuse_delete();

// ---------------------------------------------------------------------------
// Argument matching

struct ParamSpec {
  const char* cls;     // class name, or nullptr for a module function
  const char* name;    // method name ("__new__" for constructors)
  const char* const* params;
  int count;
  int required;
};

// Fills out[0..count) with borrowed references (nullptr when not given).
bool match_fast_args(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out);
bool match_tuple_args(const ParamSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out);

// Rewrites a pending exception that is exactly TypeError as
// "argument '<name>': <message>"; other exceptions are left as they are.
void wrap_argument_error(const char* name);

// ---------------------------------------------------------------------------
// Conversions from Python. Each returns false with a Python exception set.

bool cast_error(PyObject* o, const char* target);
bool enum_value_error(const std::string& text, const std::string_view* names, std::size_t n);

bool from_py(PyObject* o, std::string& out);
bool from_py(PyObject* o, bool& out);
bool from_py(PyObject* o, std::int32_t& out);
bool from_py(PyObject* o, std::int64_t& out);
bool from_py(PyObject* o, std::uint64_t& out);
bool from_py(PyObject* o, double& out);
bool from_py(PyObject* o, Object& out);
bool from_py(PyObject* o, json::Value& out);

bool list_check(PyObject* o);  // refuses str and non-sequences

// Declared before they are defined so that each finds the others.
template <class T> bool from_py(PyObject* o, std::optional<T>& out);
template <class T> bool from_py(PyObject* o, std::vector<T>& out);
template <class T> bool from_py(PyObject* o, std::map<std::string, T>& out);

template <class T>
bool from_py(PyObject* o, std::optional<T>& out) {
  if (o == Py_None) {
    out.reset();
    return true;
  }
  T v{};
  if (!from_py(o, v)) return false;
  out = std::move(v);
  return true;
}

template <class T>
bool from_py(PyObject* o, std::vector<T>& out) {
  if (!list_check(o)) return false;
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  std::vector<T> v;
  v.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Object item = Object::steal(PySequence_GetItem(o, i));
    if (!item) return false;
    T x{};
    if (!from_py(item.get(), x)) return false;
    v.push_back(std::move(x));
  }
  out = std::move(v);
  return true;
}

template <class T>
bool from_py(PyObject* o, std::map<std::string, T>& out) {
  if (!PyDict_Check(o)) return cast_error(o, "dict");
  std::map<std::string, T> m;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(o, &pos, &k, &v)) {
    std::string key;
    if (!from_py(k, key)) return false;
    T val{};
    if (!from_py(v, val)) return false;
    m.insert_or_assign(std::move(key), std::move(val));
  }
  out = std::move(m);
  return true;
}

// A given argument (nullptr: omitted, keeps the default) converted with the
// argument-name prefix on TypeError.
template <class T>
bool arg_from_py(PyObject* o, T& out, const char* name) {
  if (o == nullptr) return true;
  if (from_py(o, out)) return true;
  wrap_argument_error(name);
  return false;
}

template <class T>
bool from_py_named(PyObject* o, T& out, const char* name) {
  if (from_py(o, out)) return true;
  wrap_argument_error(name);
  return false;
}

// ---------------------------------------------------------------------------
// Conversions to Python. Each returns a new reference or nullptr.

PyObject* to_py(const std::string& s);
PyObject* to_py(bool b);
PyObject* to_py(std::int32_t v);
PyObject* to_py(std::int64_t v);
PyObject* to_py(std::uint64_t v);
PyObject* to_py(double v);
PyObject* to_py(const Object& o);
PyObject* to_py(const json::Value& v);  // json_to_py
PyObject* to_py(const json::Document& d);  // json_to_py of a value read whole

template <class T> PyObject* to_py(const std::optional<T>& v);
template <class T> PyObject* to_py(const std::vector<T>& v);
template <class T> PyObject* to_py(std::vector<T>&& v);
template <class T> PyObject* to_py(const std::map<std::string, T>& m);

template <class T>
PyObject* to_py(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

template <class T>
PyObject* to_py(const std::vector<T>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = to_py(v[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

template <class T>
PyObject* to_py(const std::map<std::string, T>& m) {
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  for (const auto& [k, v] : m) {
    Object key = Object::steal(to_py(k));
    Object val = Object::steal(to_py(v));
    if (!key || !val || PyDict_SetItem(d, key.get(), val.get()) < 0) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d;
}

// Moves out of an rvalue container of records without copying each element.
template <class T>
PyObject* to_py(std::vector<T>&& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = to_py(std::move(v[i]));
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// ---------------------------------------------------------------------------
// Errors

// The exception for an SdkError (a new instance; never fails short of
// memory exhaustion). Requires the interpreter lock. Consumes the error's
// body, which moves into the exception.
PyObject* map_sdk_err(SdkError& e);
// Raises map_sdk_err(e) and returns nullptr.
PyObject* raise_sdk_err(SdkError& e);

// The pending exception, normalised, as a new reference, and clears it;
// nullptr when none is pending. Before 3.12 its traceback is dropped.
inline PyObject* take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

// ---------------------------------------------------------------------------
// The asyncio bridge

// A finished operation whose outcome becomes a Python value on the loop's
// thread.
struct Completion {
  virtual ~Completion() = default;
  // Builds the result (is_error false) or the exception (is_error true).
  virtual PyObject* build(bool& is_error) = 0;
};

template <class R>
struct TypedCompletion final : Completion {
  explicit TypedCompletion(Result<R>&& r) : result(std::move(r)) {}
  Result<R> result;
  PyObject* build(bool& is_error) override {
    if (!result.ok()) {
      is_error = true;
      return map_sdk_err(result.error());
    }
    is_error = false;
    if constexpr (std::is_same_v<R, Object>) {
      return result.value().release();
    } else {
      return to_py(std::move(result).value());
    }
  }
};

template <>
struct TypedCompletion<void> final : Completion {
  explicit TypedCompletion(Result<void>&& r) : result(std::move(r)) {}
  Result<void> result;
  PyObject* build(bool& is_error) override {
    if (!result.ok()) {
      is_error = true;
      return map_sdk_err(result.error());
    }
    is_error = false;
    Py_RETURN_NONE;
  }
};

// One call in flight, owned by the operation: created on the caller's thread
// with the future of the running loop, completed (or, when the operation was
// cancelled, released) from a runtime thread. Everything Python happens on
// the loop's thread when the loop drains its channel.
class PendingCall;

// Synchronous half: finds the running loop, creates the future, registers
// the cancellation callback. nullptr with a Python exception set on failure.
PendingCall* begin_call(PyObject** future_out, std::shared_ptr<rt::CancelToken>* token_out);
// Hands the outcome to the loop (consumes `outcome`). Any thread.
void complete_call(PendingCall* call, Completion* outcome);
// Releases a call whose operation ended without an outcome. Any thread.
void drop_call(PendingCall* call);
// Hands a prepared operation to the runtime's workers (loop thread, right
// after begin_call). The operations started during one turn of the loop
// are handed over together when it ends (one wake-up for all of them).
void queue_start(rt::Job* start);
// An internal fault inside the operation: delivered as OperationPanic.
Completion* panic_completion(std::string text);
// Raises the panic exception for a runtime that could not be started.
PyObject* runtime_failed(const char* what);

// Owns a PendingCall until it is completed; releases it otherwise.
class CallOwner {
 public:
  explicit CallOwner(PendingCall* c) : call_(c) {}
  CallOwner(CallOwner&& o) noexcept : call_(std::exchange(o.call_, nullptr)) {}
  CallOwner(const CallOwner&) = delete;
  ~CallOwner() {
    if (call_) drop_call(call_);
  }
  void complete(Completion* c) {
    if (call_) complete_call(std::exchange(call_, nullptr), c);
    else delete c;
  }

 private:
  PendingCall* call_;
};

template <class R>
PyObject* start_async(rt::Task<Result<R>> op) {
  PyObject* future = nullptr;
  std::shared_ptr<rt::CancelToken> token;
  PendingCall* call = begin_call(&future, &token);
  if (!call) return nullptr;
  // The owner lives in the done-callback; the panic callback only runs
  // while it is still alive (both belong to the same operation frame).
  auto owner = std::make_shared<CallOwner>(call);
  try {
    rt::Runtime::get();  // started here, so that a failure reaches the caller
    // The operation runs on the runtime's workers, never on the loop's thread.
    queue_start(rt::prepare_operation<R>(
        std::move(op), std::move(token),
        [owner](Result<R>&& r) { owner->complete(new TypedCompletion<R>(std::move(r))); },
        [owner](std::string text) { owner->complete(panic_completion(std::move(text))); }));
  } catch (const std::exception& e) {
    Py_DECREF(future);
    return runtime_failed(e.what());
  }
  return future;
}

// An operation whose arguments were prepared on the caller's thread: an
// empty optional means the preparation failed with a Python exception set,
// and no awaitable is made.
template <class R>
PyObject* start_async(std::optional<rt::Task<Result<R>>> op) {
  if (!op) return nullptr;
  return start_async(std::move(*op));
}

template <class R>
PyObject* finish_sync(Result<R>&& r) {
  TypedCompletion<R> c(std::move(r));
  bool is_error = false;
  PyObject* v = c.build(is_error);
  if (is_error) {
    if (v) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(v)), v);
      Py_DECREF(v);
    }
    return nullptr;
  }
  return v;
}

// ---------------------------------------------------------------------------
// Internal faults. A C++ exception must never cross into the interpreter:
// every entry point catches it and raises the panic exception instead.

PyObject* raise_panic(const char* text);

#define VELMORA_PY_TRY try {
#define VELMORA_PY_CATCH                                    \
  }                                                         \
  catch (const std::exception& e) {                         \
    return ::velmora::py::raise_panic(e.what());            \
  }                                                         \
  catch (...) {                                             \
    return ::velmora::py::raise_panic(nullptr);             \
  }

// ---------------------------------------------------------------------------
// Registration

struct ClassEntry {
  const char* name;
  PyTypeObject* (*create)();
};

}  // namespace velmora::py
