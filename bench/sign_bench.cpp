// Cost of one EIP-712 transfer authorisation as a paid call makes it: the
// payer's address and the signature over the authorisation, with the key of
// the payment configuration (derived on its first use) and, for comparison,
// with a key parsed afresh for every authorisation.
//
//   sign_bench [iterations]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/rpc/payment/signer/signer.hpp"

using namespace velmora::payment;
using Clock = std::chrono::steady_clock;

namespace {

// A fixed test key (never a real wallet).
constexpr const char* kKey = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

Eip712Domain domain() {
  return Eip712Domain{"USD Coin", "2", 84532, "0x036CbD53842c5426634e7929541eC2318f3dCF7e"};
}

TransferWithAuthorization authorisation(const std::string& from, unsigned i) {
  TransferWithAuthorization a;
  a.from = from;
  a.to = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C";
  a.value = 10000;
  a.validAfter = 0;
  a.validBefore = 1900000000;
  a.nonce[0] = static_cast<std::uint8_t>(i);
  a.nonce[1] = static_cast<std::uint8_t>(i >> 8);
  return a;
}

unsigned sink = 0;

// One authorisation: the payer's address, then the signature.
void authorise(const Signer& s, unsigned i) {
  auto from = s.address();
  if (!from) std::abort();
  auto sig = s.sign_eip712(domain(), authorisation(*from, i));
  if (!sig) std::abort();
  sink += (*sig)[0];
}

template <class F>
double best_us(unsigned n, F&& f) {
  double best = 1e18;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    for (unsigned i = 0; i < n; ++i) f(i);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
    if (us < best) best = us;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned n = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 2000;
  const Signer configured(SignerKind::Evm, kKey);
  authorise(configured, 0);  // the first use derives the key
  const double kept = best_us(n, [&](unsigned i) { authorise(configured, i); });
  const double fresh = best_us(n, [&](unsigned i) { authorise(Signer(SignerKind::Evm, kKey), i); });
  std::printf("EIP-712 authorisation (address + signature), best of 5 x %u:\n", n);
  std::printf("  key derived once per configuration  %7.1f us\n", kept);
  std::printf("  key parsed for every authorisation  %7.1f us\n", fresh);
  std::printf("target <= 40 us: %s (%.1f us)\n", kept <= 40.0 ? "met" : "NOT met", kept);
  return sink == 12345678 ? 1 : 0;
}
