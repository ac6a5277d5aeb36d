// x402 payments on Solana: the two reads from a Solana JSON-RPC node (the
// mint's token program and decimals, a recent blockhash) and the signed
// transfer transaction wrapped into the x402 credential.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/rpc/payment/config.hpp"
#include "core/runtime/task.hpp"

namespace velmora::rpc::payment {

struct MintMetadata {
  std::string token_program;  // the mint's owning program, base58 as received
  std::uint8_t decimals = 0;
};

// The credential text for an offer on a solana: network.
rt::Task<Result<std::string>> authorize_x402_svm(std::shared_ptr<http::HttpClient> client,
                                                 ResolvedPayment resolved, std::uint32_t x402_version,
                                                 json::Value offer);

// getAccountInfo (jsonParsed, finalized) of the mint.
rt::Task<Result<MintMetadata>> fetch_mint_metadata(std::shared_ptr<http::HttpClient> client,
                                                   std::string rpc_url, std::string mint);

// getLatestBlockhash (finalized).
rt::Task<Result<std::string>> fetch_latest_blockhash(std::shared_ptr<http::HttpClient> client,
                                                     std::string rpc_url);

}  // namespace velmora::rpc::payment
