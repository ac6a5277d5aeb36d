// Loading the whole SDK configuration from VL_SDK__* environment variables.
//
// Variable names are matched without regard to case; "__" separates levels
// (VL_SDK__HTTP__TIMEOUT_SECS is `http.timeout_secs`). Text settings keep the
// variable's exact string; numeric settings accept integers, booleans, floats
// (rounded) and on/yes/off/no. No defaults are applied here: a setting that no
// variable names stays unset. The payment lane is never read from the
// environment.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "velmora/records/config.hpp"

namespace velmora {

// One environment entry: the raw bytes of its name and of its value.
using EnvVar = std::pair<std::string, std::string>;

// Reads a fresh snapshot of the process environment. Fails with a Config
// error on a bad value and when no non-empty API key is given.
Result<SdkFullConfig> sdk_full_config_from_env();

// The same, from the given entries in environment order (a later entry for the
// same key replaces an earlier one).
Result<SdkFullConfig> sdk_full_config_from_env(const std::vector<EnvVar>& vars);

}  // namespace velmora
