#pragma once

#include <string>

#include "python/pycore.hpp"

namespace velmora::py {

// {"address", "chain", "key"} for a new wallet of `chain`. Holds the lock.
Result<Object> generate_payment_wallet_dict(std::string chain);

}  // namespace velmora::py
