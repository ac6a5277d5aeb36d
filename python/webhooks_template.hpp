// The `template_args` argument of the Webhooks client: one of the sixteen
// template wrapper classes, turned into the core's TemplateArgs.
#pragma once

#include "core/webhooks/webhook.hpp"
#include "python/pycore.hpp"

namespace velmora::py {

// Tries the inline wrappers, then the by-list ones, each in template order,
// and copies the first match's template. Anything else raises TypeError
// naming the given type (not prefixed with the argument's name).
bool extract_template_args(PyObject* o, webhooks::TemplateArgs& out);

}  // namespace velmora::py
