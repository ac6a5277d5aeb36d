// Classes written by hand (not generated from schema/).
#pragma once

#include "python/pycore.hpp"

namespace velmora::py {

PyTypeObject* create_type_VelmoraSdk();

// Generated registry (py/registry_py.cpp).
extern const ClassEntry kClassOrder[];
extern const std::size_t kClassCount;
extern PyMethodDef* const kFunctions[];

}  // namespace velmora::py
