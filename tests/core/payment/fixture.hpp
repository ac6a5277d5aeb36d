// Shared helpers of the payment tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/codec.hpp"
#include "core/json/json.hpp"
#include "core/rpc/payment/config.hpp"

namespace paytest {

namespace pay = velmora::rpc::payment;
using velmora::payment::SignerKind;

// The scheme follows the signer kind: Tempo gets Mpp and every other kind gets X402. The aggregate
// fields are positional, so their order must match ResolvedPayment's declaration, and the fifth is
// always left empty.
inline pay::ResolvedPayment resolved(SignerKind kind, std::string key, std::string pay_network,
                                     std::string asset, pay::u128 max_amount,
                                     std::optional<std::string> svm_rpc_url = std::nullopt) {
  return pay::ResolvedPayment{pay::Signer(kind, key), max_amount, std::move(pay_network), std::move(asset),
                              std::nullopt, std::move(svm_rpc_url),
                              kind == SignerKind::Tempo ? pay::PaymentScheme::Mpp : pay::PaymentScheme::X402};
}

// Throws rather than recording an expectation, so a bad fixture stops the test at once.
inline velmora::json::Value parse(std::string_view text) {
  velmora::json::Value v;
  auto err = velmora::json::from_text(text, v);
  if (err) throw std::runtime_error("bad test JSON: " + err->display());
  return v;
}

// Decodes a padded standard base64 or unpadded base64url credential to text.
inline std::string decode_credential(std::string_view text, bool url) {
  // url selects unpadded base64url; otherwise padded standard base64 is used.
  auto bytes = url ? velmora::crypto::base64_url_nopad_decode(text) : velmora::crypto::base64_std_decode(text);
  if (!bytes) throw std::runtime_error("credential is not base64");
  // Bytes are copied into the string as they are, with no UTF-8 check.
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace paytest
