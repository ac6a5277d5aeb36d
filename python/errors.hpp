#pragma once

#include <string>

#include "python/pycore.hpp"

namespace velmora::py {

enum class Exc : int {
  VelmoraError,
  ConfigError,
  HttpError,
  TimeoutError,
  ConnectionError,
  ApiError,
  DecodeError,
  RpcError,
  PaymentError,
  PaymentUnsupportedError,
  PaymentRejectedError,
  PaymentIndeterminateError,
};
constexpr int kExceptionCount = 12;

// Creates the twelve classes once per process; false with the panic
// exception set when the interpreter refuses one.
bool ensure_exceptions();
PyObject* exception_type(Exc e);
const char* exception_name(int index);  // bare class name
PyObject* panic_type();
PyObject* operation_panic_type();
PyObject* make_exception(PyObject* type, const std::string& message);

}  // namespace velmora::py
