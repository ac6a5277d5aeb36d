/*
 * Turns a Python template wrapper into the core's TemplateArgs variant by type-testing it against
 * each wrapper class. take_form expands one test per variant alternative, inline wrappers (form 0)
 * before by-list ones (form 1), and the first match ends the chain. When nothing matches,
 * wrong_type raises TypeError with the object's type name appended to a fixed message.
 */
#include "python/webhooks_template.hpp"

#include <cstddef>
#include <utility>
#include <variant>

#include "py/py_records.hpp"

namespace velmora::py {

namespace {

// Kind: the template's position in TemplateArgs; Form: 0 inline, 1 by list.
template <std::size_t Kind, std::size_t Form, class Wrapper>
bool take(PyObject* o, webhooks::TemplateArgs& out) {
  // An unregistered wrapper class gives nullptr, which counts as no match rather than as an error.
  PyTypeObject* type = type_of<Wrapper>();
  if (type == nullptr || !PyObject_TypeCheck(o, type)) return false;
  using Input = std::variant_alternative_t<Kind, webhooks::TemplateArgs>;
  const auto& held = reinterpret_cast<RecordObject<Wrapper>*>(o)->value.attributes;
  // Builds the alternative at index Kind, itself a variant whose index Form picks inline or
  // by-list, from a copy of the wrapper's attributes.
  out.template emplace<Kind>(Input(std::in_place_index<Form>, held));
  return true;
}

// The wrappers of one form, one per template kind in kind order.
template <std::size_t Form, class... Wrappers, std::size_t... Kind>
bool take_form(PyObject* o, webhooks::TemplateArgs& out, std::index_sequence<Kind...>) {
  // The fold over || stops at the first wrapper that matches. Kind pairs each wrapper with a
  // variant alternative by position, so the Wrappers pack must follow the variant's order.
  return (take<Kind, Form, Wrappers>(o, out) || ...);
}

bool wrong_type(PyObject* o) {
  // If the type name cannot be read, that error is cleared and a placeholder is used. A failure to
  // build any string leaves its Python error set and still returns false.
  Object name = Object::steal(PyType_GetName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    name = Object::steal(PyUnicode_FromString("<unknown>"));
    if (!name) return false;
  }
  static const char kPrefix[] =
      "template_args must be one of the inline `*Args` or `*ByListArgs` wrappers \xE2\x80\x94 got ";
  Object prefix = Object::steal(PyUnicode_DecodeUTF8(kPrefix, sizeof(kPrefix) - 1, "strict"));
  if (!prefix) return false;
  Object msg = Object::steal(PyUnicode_Concat(prefix.get(), name.get()));
  if (!msg) return false;
  PyErr_SetObject(PyExc_TypeError, msg.get());
  return false;
}

}  // namespace

bool extract_template_args(PyObject* o, webhooks::TemplateArgs& out) {
  // A null object is reported as though None had been passed.
  if (o == nullptr) return wrong_type(Py_None);
  constexpr auto kinds = std::make_index_sequence<std::variant_size_v<webhooks::TemplateArgs>>{};
  const bool found =
      take_form<0, EvmWalletFilterArgs, EvmContractEventsArgs, EvmAbiFilterArgs,
                SolanaWalletFilterArgs, BitcoinWalletFilterArgs, XrplWalletFilterArgs,
                HyperliquidWalletEventsFilterArgs, StellarWalletTransactionsFilterArgs>(o, out, kinds) ||
      take_form<1, EvmWalletFilterByListArgs, EvmContractEventsByListArgs, EvmAbiFilterByListArgs,
                SolanaWalletFilterByListArgs, BitcoinWalletFilterByListArgs,
                XrplWalletFilterByListArgs, HyperliquidWalletEventsFilterByListArgs,
                StellarWalletTransactionsFilterByListArgs>(o, out, kinds);
  return found || wrong_type(o);
}

}  // namespace velmora::py
