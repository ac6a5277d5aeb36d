#include "core/http/curl_quirks.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace velmora::http::detail {
namespace {

struct Case {
  unsigned version;
  bool fresh_easy;
};

class CurlQuirksByVersion : public testing::TestWithParam<Case> {};

TEST_P(CurlQuirksByVersion, FreshHandleWhileAHandleKeepsStateOfItsLastTransfer) {
  EXPECT_EQ(curl_quirks(GetParam().version).fresh_easy_per_transfer, GetParam().fresh_easy);
}

INSTANTIATE_TEST_SUITE_P(Versions, CurlQuirksByVersion,
                         testing::Values(Case{0x075801, true},    // 7.88.1, Debian 12
                                         Case{0x080100, true},    // 8.1.0: unfolding fixed, retries not
                                         Case{0x081000, true},    // 8.16.0
                                         Case{0x081100, false},   // 8.17.0
                                         Case{0x090000, false}),
                         [](const auto& info) { return "v" + std::to_string(info.param.version); });

TEST(CurlQuirks, TheLoadedLibraryIsJudgedByItsOwnVersion) {
  const unsigned v = curl_version_info(CURLVERSION_NOW)->version_num;
  EXPECT_EQ(loaded_curl_quirks().fresh_easy_per_transfer, curl_quirks(v).fresh_easy_per_transfer);
}

}  // namespace
}  // namespace velmora::http::detail
