/*
 * Builds a Python dict for a newly generated payment wallet. The core generator makes the wallet,
 * the key is moved out of it and converted to a Python string, and the native key text is wiped
 * before the dict is filled.
 */
#include "python/wallet.hpp"

#include "core/crypto/secret.hpp"
#include "core/rpc/payment/signer/signer.hpp"

namespace velmora::py {

Result<Object> generate_payment_wallet_dict(std::string chain) {
  Result<payment::GeneratedWallet> w = payment::generate_payment_wallet(chain);
  if (!w.ok()) return std::move(w).error();
  std::string key = std::move(w.value()).into_key();
  Object dict = Object::steal(PyDict_New());
  Object address = Object::steal(to_py(w.value().address));
  Object name = Object::steal(PyUnicode_FromString(payment::chain_name(w.value().chain)));
  Object key_obj = Object::steal(to_py(key));
  // The native key text is wiped as soon as the Python string holds it, whether or not the dict
  // below gets built.
  crypto::wipe(key.data(), key.size());
  if (!dict || !address || !name || !key_obj || PyDict_SetItemString(dict.get(), "address", address.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "chain", name.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "key", key_obj.get()) < 0) {
    // Only memory exhaustion gets here; the pending Python error is raised.
    return Object();
  }
  return dict;
}

}  // namespace velmora::py
