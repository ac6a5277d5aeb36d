#include "python/webhooks_template.hpp"

#include <cstddef>
#include <utility>
#include <variant>

#include "py/py_records.hpp"

namespace velmora::py {

namespace {

// Kind: the template's position in TemplateArgs; Form: 0 inline, 1 by list.
template <std::size_t Kind, std::size_t Form, class Wrapper>
bool take(PyObject* o, PyTypeObject* type, webhooks::TemplateArgs& out) {
  if (type == nullptr || !PyObject_TypeCheck(o, type)) return false;
  using Input = std::variant_alternative_t<Kind, webhooks::TemplateArgs>;
  const auto& held = reinterpret_cast<RecordObject<Wrapper>*>(o)->value.attributes;
  out.template emplace<Kind>(Input(std::in_place_index<Form>, held));
  return true;
}

bool wrong_type(PyObject* o) {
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
  if (o == nullptr) return wrong_type(Py_None);
  bool found =
      take<0, 0, EvmWalletFilterArgs>(o, type_EvmWalletFilterArgs, out) ||
      take<1, 0, EvmContractEventsArgs>(o, type_EvmContractEventsArgs, out) ||
      take<2, 0, EvmAbiFilterArgs>(o, type_EvmAbiFilterArgs, out) ||
      take<3, 0, SolanaWalletFilterArgs>(o, type_SolanaWalletFilterArgs, out) ||
      take<4, 0, BitcoinWalletFilterArgs>(o, type_BitcoinWalletFilterArgs, out) ||
      take<5, 0, XrplWalletFilterArgs>(o, type_XrplWalletFilterArgs, out) ||
      take<6, 0, HyperliquidWalletEventsFilterArgs>(o, type_HyperliquidWalletEventsFilterArgs, out) ||
      take<7, 0, StellarWalletTransactionsFilterArgs>(o, type_StellarWalletTransactionsFilterArgs,
                                                      out) ||
      take<0, 1, EvmWalletFilterByListArgs>(o, type_EvmWalletFilterByListArgs, out) ||
      take<1, 1, EvmContractEventsByListArgs>(o, type_EvmContractEventsByListArgs, out) ||
      take<2, 1, EvmAbiFilterByListArgs>(o, type_EvmAbiFilterByListArgs, out) ||
      take<3, 1, SolanaWalletFilterByListArgs>(o, type_SolanaWalletFilterByListArgs, out) ||
      take<4, 1, BitcoinWalletFilterByListArgs>(o, type_BitcoinWalletFilterByListArgs, out) ||
      take<5, 1, XrplWalletFilterByListArgs>(o, type_XrplWalletFilterByListArgs, out) ||
      take<6, 1, HyperliquidWalletEventsFilterByListArgs>(
          o, type_HyperliquidWalletEventsFilterByListArgs, out) ||
      take<7, 1, StellarWalletTransactionsFilterByListArgs>(
          o, type_StellarWalletTransactionsFilterByListArgs, out);
  return found || wrong_type(o);
}

}  // namespace velmora::py
