/*
 * Pays an x402 offer on Solana by reading the mint's owning program and decimals and a finalized
 * blockhash from a Solana JSON-RPC node, having the signer build the token transfer, and wrapping
 * the base64 transaction into the x402 credential. Both node reads go through node_read with a
 * request from rpc_request, and their answers are read by JSON pointer paths. authorize_x402_svm
 * checks the offer fields before any network call, then fetches the mint data before the
 * blockhash.
 */
#include "core/rpc/payment/svm_pay.hpp"

#include <utility>

#include "core/crypto/codec.hpp"
#include "core/crypto/u128.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/rpc/payment/challenge.hpp"
#include "core/rpc/payment/signer/text.hpp"
#include "core/rpc/payment/x402.hpp"

namespace velmora::rpc::payment {

namespace {

// Null when the key is absent or its value is not a string.
const std::string* member_str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m == nullptr ? nullptr : m->if_string();
}

// One JSON-RPC read from the node: POST the request, read the text and parse
// it. The HTTP status is not looked at: a node's error answer is read like
// any other. Both the text and its parsed value are returned.
struct NodeAnswer {
  std::string text;
  json::Value value;
};

// Errors come only from the send itself, a failed body read or a body that is not JSON; a node's
// JSON error object is returned as success and left to the caller's path lookups.
rt::Task<Result<NodeAnswer>> node_read(std::shared_ptr<http::HttpClient> client, std::string rpc_url,
                                       json::Value::Object request) {
  http::HttpRequest req;
  req.method = "POST";
  req.url = std::move(rpc_url);
  req.secret_url = true;  // a node URL may hold its access token in the path
  req.body = json::to_canonical(json::Value(std::move(request)));
  auto sent = co_await client->send(std::move(req));
  if (!sent) co_return std::move(sent).error();
  const http::HttpResponse& response = sent.value();
  if (response.body_error) co_return SdkError::http(*response.body_error);
  NodeAnswer answer;
  answer.text = response.text();
  if (auto err = json::from_text(answer.text, answer.value)) {
    co_return SdkError::config("could not parse the Solana RPC response as JSON: " + err->display());
  }
  co_return answer;
}

// The id is always 1; each call sends one request and reads one answer.
json::Value::Object rpc_request(std::string_view method, json::Value::Array params) {
  json::Value::Object request;
  request.emplace("id", 1);
  request.emplace("jsonrpc", "2.0");
  request.emplace("method", method);
  request.emplace("params", std::move(params));
  return request;
}

}  // namespace

rt::Task<Result<MintMetadata>> fetch_mint_metadata(std::shared_ptr<http::HttpClient> client,
                                                   std::string rpc_url, std::string mint) {
  json::Value::Object options;
  options.emplace("commitment", "finalized");
  options.emplace("encoding", "jsonParsed");
  json::Value::Array params;
  params.emplace_back(mint);
  params.emplace_back(std::move(options));
  auto answer = co_await node_read(std::move(client), std::move(rpc_url),
                                   rpc_request("getAccountInfo", std::move(params)));
  if (!answer) co_return std::move(answer).error();

  // A node error answer has no /result/value, so it also ends here with the not-found message.
  const json::Value* value = answer->value.pointer("/result/value");
  if (value == nullptr) {
    co_return SdkError::config("Solana mint " + mint + " was not found (asset may be wrong for this network)");
  }
  const std::string* owner = member_str(*value, "owner");
  if (owner == nullptr) co_return SdkError::config("could not read the owning program of mint " + mint);
  const json::Value* decimals = value->pointer("/data/parsed/info/decimals");
  // Decimals must be an unsigned integer that fits the uint8_t field; 256 or more is refused
  // rather than truncated.
  if (decimals == nullptr || decimals->if_u64() == nullptr || *decimals->if_u64() > 255) {
    co_return SdkError::config("could not read decimals of mint " + mint);
  }
  MintMetadata out;
  out.token_program = *owner;
  out.decimals = static_cast<std::uint8_t>(*decimals->if_u64());
  co_return out;
}

rt::Task<Result<std::string>> fetch_latest_blockhash(std::shared_ptr<http::HttpClient> client,
                                                     std::string rpc_url) {
  json::Value::Object options;
  options.emplace("commitment", "finalized");
  json::Value::Array params;
  params.emplace_back(std::move(options));
  auto answer = co_await node_read(std::move(client), std::move(rpc_url),
                                   rpc_request("getLatestBlockhash", std::move(params)));
  if (!answer) co_return std::move(answer).error();
  const json::Value* hash = answer->value.pointer("/result/value/blockhash");
  if (hash == nullptr || hash->if_string() == nullptr) {
    // The whole response text goes into the message, since the node's error object is not
    // otherwise reported.
    co_return SdkError::config("could not read blockhash from Solana RPC: " + answer->text);
  }
  co_return *hash->if_string();
}

rt::Task<Result<std::string>> authorize_x402_svm(std::shared_ptr<http::HttpClient> client,
                                                 ResolvedPayment resolved, std::uint32_t x402_version,
                                                 json::Value offer) {
  const std::string* pay_to = member_str(offer, "payTo");
  if (pay_to == nullptr) co_return SdkError::config("x402 Solana entry missing payTo");
  const json::Value* extra = offer.find("extra");
  const std::string* fee_payer = extra == nullptr ? nullptr : member_str(*extra, "feePayer");
  if (fee_payer == nullptr) co_return SdkError::config("x402 Solana entry missing extra.feePayer");
  const std::string* amount_text = member_str(offer, "amount");
  if (amount_text == nullptr) co_return SdkError::config("x402 Solana entry missing amount");
  // The amount must fit a u64 here; a larger decimal that a u128 would take is refused.
  const auto amount = crypto::parse_u64_decimal(*amount_text);
  if (!amount) {
    co_return SdkError::config("x402 Solana amount " + velmora::payment::quoted_form(*amount_text) +
                               " is not a valid u64 base-unit integer");
  }
  // Checked after the offer fields, so a malformed offer is reported before a missing RPC URL.
  if (!resolved.svm_rpc_url) co_return SdkError::config("x402/Solana requires a resolved Solana RPC URL");

  // The configured asset is used as the mint address; the offer's own asset is not read here.
  auto mint = co_await fetch_mint_metadata(client, *resolved.svm_rpc_url, resolved.asset);
  if (!mint) co_return std::move(mint).error();
  auto blockhash = co_await fetch_latest_blockhash(client, *resolved.svm_rpc_url);
  if (!blockhash) co_return std::move(blockhash).error();

  velmora::payment::SvmTransferRequest request;
  request.mint = resolved.asset;
  request.pay_to = *pay_to;
  request.fee_payer = *fee_payer;
  request.recent_blockhash = std::move(blockhash).value();
  request.token_program = mint->token_program;
  // extra is non-null at this point because fee_payer was found inside it; without an offer memo a
  // random nonce is used, copied byte for byte.
  const std::string* memo = member_str(*extra, "memo");
  const std::string memo_text = memo != nullptr ? *memo : random_memo_nonce();
  request.memo.assign(memo_text.begin(), memo_text.end());
  request.amount = *amount;
  request.decimals = mint->decimals;

  // Signing is synchronous; only the two node reads above await.
  auto tx = resolved.signer.sign_svm_transfer(request);
  if (!tx) co_return std::move(tx).error();

  json::Value::Object payload;
  payload.emplace("transaction", base64_std(tx.value()));
  co_return x402_credential_text(offer, json::Value(std::move(payload)), x402_version);
}

}  // namespace velmora::rpc::payment
