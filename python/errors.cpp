// The module's exception hierarchy and the one conversion of an SdkError
// into an exception of it.
#include "python/errors.hpp"

namespace velmora::py {
namespace {

struct ExcDef {
  const char* qualified;
  int base;  // index into kExceptions, or -1 for Exception
};

constexpr ExcDef kDefs[kExceptionCount] = {
    {"_core.VelmoraError", -1},
    {"_core.ConfigError", 0},
    {"_core.HttpError", 0},
    {"_core.TimeoutError", 2},
    {"_core.ConnectionError", 2},
    {"_core.ApiError", 0},
    {"_core.DecodeError", 0},
    {"_core.RpcError", 0},
    {"_core.PaymentError", 0},
    {"_core.PaymentUnsupportedError", 8},
    {"_core.PaymentRejectedError", 8},
    {"_core.PaymentIndeterminateError", 8},
};

PyObject* g_exceptions[kExceptionCount] = {};
PyObject* g_panic = nullptr;           // BaseException: a fault inside a synchronous call
PyObject* g_operation_panic = nullptr;  // Exception: a fault inside an operation

}  // namespace

bool ensure_exceptions() {
  for (int i = 0; i < kExceptionCount; ++i) {
    if (g_exceptions[i]) continue;
    PyObject* base = kDefs[i].base < 0 ? PyExc_Exception : g_exceptions[kDefs[i].base];
    g_exceptions[i] = PyErr_NewException(kDefs[i].qualified, base, nullptr);
    if (!g_exceptions[i]) {
      PyErr_Clear();
      PyErr_SetString(panic_type(), "Failed to initialize new exception type.");
      return false;
    }
  }
  return true;
}

PyObject* exception_type(Exc e) { return g_exceptions[static_cast<int>(e)]; }

const char* exception_name(int i) { return kDefs[i].qualified + 6; }

PyObject* panic_type() {
  if (!g_panic) {
    g_panic = PyErr_NewExceptionWithDoc("velmora_sdk.PanicException",
                                        "An internal fault inside a synchronous call of the SDK.",
                                        PyExc_BaseException, nullptr);
  }
  return g_panic;
}

PyObject* operation_panic_type() {
  if (!g_operation_panic) {
    g_operation_panic = PyErr_NewExceptionWithDoc("velmora_sdk.OperationPanic",
                                                  "An internal fault inside an asynchronous operation of the SDK.",
                                                  PyExc_Exception, nullptr);
  }
  return g_operation_panic;
}

PyObject* make_exception(PyObject* type, const std::string& message) {
  Object msg = Object::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!msg) return nullptr;
  return PyObject_CallOneArg(type, msg.get());
}

namespace {
void set_attr(PyObject* exc, const char* name, PyObject* value) {
  if (value && PyObject_SetAttrString(exc, name, value) == 0) {
    Py_DECREF(value);
    return;
  }
  Py_XDECREF(value);
  PyErr_Clear();  // a failed attribute is dropped; the exception is still raised
}
}  // namespace

PyObject* map_sdk_err(SdkError& e) {
  Exc cls = Exc::VelmoraError;
  switch (e.which()) {
    case SdkError::Case::Http:
      switch (e.http_kind()) {
        case 0: cls = Exc::TimeoutError; break;
        case 1: cls = Exc::ConnectionError; break;
        default: cls = Exc::HttpError; break;
      }
      break;
    case SdkError::Case::Api: cls = Exc::ApiError; break;
    case SdkError::Case::Decode: cls = Exc::DecodeError; break;
    case SdkError::Case::InvalidUrl:
    case SdkError::Case::Config: cls = Exc::ConfigError; break;
    case SdkError::Case::Rpc: cls = Exc::RpcError; break;
    case SdkError::Case::PaymentUnsupported: cls = Exc::PaymentUnsupportedError; break;
    case SdkError::Case::PaymentRejected: cls = Exc::PaymentRejectedError; break;
    case SdkError::Case::PaymentIndeterminate: cls = Exc::PaymentIndeterminateError; break;
  }
  const bool has_body = e.which() == SdkError::Case::Api || e.which() == SdkError::Case::Decode ||
                        e.which() == SdkError::Case::PaymentRejected;
  PyObject* exc = nullptr;
  if (has_body) {
    // The message ends with the whole body and `body` is the body again:
    // two Python strings. The core's copy is released before the message is
    // joined, so a large body is never held three times.
    Object body = Object::steal(to_py(e.take_body()));
    if (!body) return nullptr;
    Object head = Object::steal(to_py(e.display_head()));
    if (!head) return nullptr;
    Object msg = Object::steal(PyUnicode_Concat(head.get(), body.get()));
    if (!msg) return nullptr;
    head = Object();
    exc = PyObject_CallOneArg(exception_type(cls), msg.get());
    if (!exc) return nullptr;
    msg = Object();
    if (e.which() != SdkError::Case::Decode) set_attr(exc, "status", PyLong_FromLong(e.status()));
    set_attr(exc, "body", body.release());
    return exc;
  }
  exc = make_exception(exception_type(cls), e.display());
  if (!exc) return nullptr;
  switch (e.which()) {
    case SdkError::Case::Rpc:
      set_attr(exc, "code", PyLong_FromLongLong(e.code()));
      set_attr(exc, "message", to_py(e.message()));
      // The error's "data" member converted as a result is; None when absent
      // or when it cannot become a Python value (code and message stay).
      {
        PyObject* data = e.rpc_data() ? to_py(*e.rpc_data()) : Py_NewRef(Py_None);
        if (!data) {
          PyErr_Clear();
          data = Py_NewRef(Py_None);
        }
        set_attr(exc, "data", data);
      }
      break;
    case SdkError::Case::PaymentIndeterminate: {
      const PaymentReconcile& r = e.reconcile();
      set_attr(exc, "channel_id", to_py(r.channel_id));
      set_attr(exc, "channel", r.channel ? to_py(*r.channel) : Py_NewRef(Py_None));
      set_attr(exc, "amount", to_py(r.amount));
      break;
    }
    default:
      break;
  }
  return exc;
}

PyObject* raise_panic(const char* text) {
  PyErr_SetString(panic_type(), text && *text ? text : "internal fault without a message");
  return nullptr;
}

PyObject* raise_sdk_err(SdkError& e) {
  PyObject* exc = map_sdk_err(e);
  if (exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
  }
  return nullptr;
}

}  // namespace velmora::py
