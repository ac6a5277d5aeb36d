// Suites that run transfers are skipped, with the reason, on a libcurl the
// module refuses to load (curl_quirks.hpp): what they would test never runs
// there, and its fault would take the test process with it.
#include "core/http/curl_quirks.hpp"

#include <gtest/gtest.h>

namespace {

class RefusedLibcurl : public testing::Environment {
 public:
  void SetUp() override {
    if (const char* why = velmora::http::detail::loaded_curl_quirks().refused) GTEST_SKIP() << why;
  }
};

[[maybe_unused]] testing::Environment* const g_refused = testing::AddGlobalTestEnvironment(new RefusedLibcurl);

}  // namespace
