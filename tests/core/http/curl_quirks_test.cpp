#include "core/http/curl_quirks.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace velmora::http::detail {
namespace {

// Which long heads a release stops writing part way: a CONNECT's and one
// without a body, one without a body alone, or none; AndWait: a CONNECT it
// stops writing while it waits for the answer alone.
enum class Cut { None, Bodiless, BodilessAndConnect, BodilessAndWait };

struct Case {
  const char* name;
  unsigned version;
  bool fresh_easy;
  bool drains;
  bool refused = false;
  bool wakeup_unread = false;
  Cut head_cut = Cut::None;
  // Watches a connection for reading as well as writing while a CONNECT is
  // part written.
  bool connect_reads_too = false;
  // Retries a TLS write of a head without a body from its upload buffer's
  // first chunk, cut to the chunk's length.
  bool tls_retry_cut = false;
};

class CurlQuirksByVersion : public testing::TestWithParam<Case> {};

TEST_P(CurlQuirksByVersion, FreshHandleWhileAHandleKeepsStateOfItsLastTransfer) {
  EXPECT_EQ(curl_quirks(GetParam().version).fresh_easy_per_transfer, GetParam().fresh_easy);
}

TEST_P(CurlQuirksByVersion, WhatIsKeptOfAnEarlyAnswerWhereTheCloseReadsTheConnection) {
  EXPECT_EQ(curl_quirks(GetParam().version).drains_at_close, GetParam().drains);
}

TEST_P(CurlQuirksByVersion, TheWakeupSignalIsReadByTheLoopWhereLibcurlLeavesIt) {
  EXPECT_EQ(curl_quirks(GetParam().version).wakeup_left_unread, GetParam().wakeup_unread);
}

TEST_P(CurlQuirksByVersion, ALongHeadIsCutWhereItsReleaseStopsWritingIt) {
  const CurlQuirks q = curl_quirks(GetParam().version);
  const Cut cut = GetParam().head_cut;
  EXPECT_EQ(q.bodiless_head_cut, cut == Cut::Bodiless || cut == Cut::BodilessAndConnect || cut == Cut::BodilessAndWait);
  EXPECT_EQ(q.connect_head_cut, cut == Cut::BodilessAndConnect);
  // A small body is built with the head where the head's writing is the old one.
  EXPECT_EQ(q.body_built_with_head, q.bodiless_head_cut);
}

TEST_P(CurlQuirksByVersion, AHeadWithoutABodyFitsTheBufferWhereItsReleaseRetriesATlsWriteCutToIt) {
  EXPECT_EQ(curl_quirks(GetParam().version).bodiless_tls_retry_cut, GetParam().tls_retry_cut);
}

TEST_P(CurlQuirksByVersion, AConnectIsWatchedForWritingAloneWhereItsReleaseWatchesForReading) {
  EXPECT_EQ(curl_quirks(GetParam().version).connect_watched_for_reading,
            GetParam().head_cut == Cut::BodilessAndWait || GetParam().connect_reads_too);
}

TEST_P(CurlQuirksByVersion, RefusedOnlyWhereNoWorkaroundHelps) {
  const char* why = curl_quirks(GetParam().version).refused;
  EXPECT_EQ(why != nullptr, GetParam().refused);
  // The refusal names its release, the fault, and the release that fixed it.
  if (why != nullptr) {
    const unsigned v = GetParam().version;
    const std::string release =
        "libcurl " + std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
    EXPECT_EQ(std::string(why).rfind(release + " ", 0), 0u) << why;
    EXPECT_NE(std::string(why).find("fixed in libcurl"), std::string::npos) << why;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, CurlQuirksByVersion,
                         testing::Values(Case{"v7_88_1", 0x075801, true, false, false, false,  // Debian 12
                                              Cut::BodilessAndConnect},
                                         Case{"v8_0_1", 0x080001, true, false, false, false, Cut::BodilessAndConnect},
                                         // unfolding fixed, retries not
                                         Case{"v8_1_0", 0x080100, true, false, false, false, Cut::BodilessAndConnect},
                                         Case{"v8_2_1", 0x080201, true, false, false, false, Cut::BodilessAndConnect},
                                         Case{"v8_3_0", 0x080300, true, false, false, false, Cut::BodilessAndConnect},
                                         // a CONNECT written from a buffer of its own
                                         Case{"v8_4_0", 0x080400, true, false, false, false, Cut::BodilessAndWait},
                                         Case{"v8_5_0", 0x080500, true, false, false, false, Cut::BodilessAndWait},
                                         Case{"v8_6_0", 0x080600, true, false, false, false, Cut::BodilessAndWait},
                                         // a request written another way; a CONNECT's rest asked for
                                         Case{"v8_7_0", 0x080700, true, false},
                                         Case{"v8_7_1", 0x080701, true, false},
                                         Case{"v8_8_0", 0x080800, true, false},
                                         Case{"v8_9_0", 0x080900, true, true, true},  // drains at close; spins
                                         Case{"v8_9_1", 0x080901, true, true, true},  // SIGPIPE at SIG_DFL
                                         // watched for reading too while a CONNECT is written;
                                         // a TLS write retried cut to the upload buffer
                                         Case{"v8_10_0", 0x080a00, true, true, false, false, Cut::None, true, true},
                                         // Debian 13
                                         Case{"v8_14_1", 0x080e01, true, true, false, false, Cut::None, true, true},
                                         Case{"v8_15_9", 0x080f09, true, true, false, false, Cut::None, true, true},
                                         // a TLS write retried with the length that blocked
                                         Case{"v8_16_0", 0x081000, true, true, false, false, Cut::None, true},
                                         Case{"v8_17_0", 0x081100, false, true, false, false, Cut::None, true},
                                         Case{"v8_19_0", 0x081300, false, true, false, false, Cut::None, true},
                                         // wakeup unread
                                         Case{"v8_20_0", 0x081400, false, true, false, true, Cut::None, true},
                                         Case{"v8_20_9", 0x081409, false, true, false, true, Cut::None, true},
                                         Case{"v8_21_0", 0x081500, false, true, false, false, Cut::None, true},
                                         Case{"v9_0_0", 0x090000, false, true, false, false, Cut::None, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CurlQuirks, TheLoadedLibraryIsJudgedByItsOwnVersion) {
  const unsigned v = curl_version_info(CURLVERSION_NOW)->version_num;
  EXPECT_EQ(loaded_curl_quirks().fresh_easy_per_transfer, curl_quirks(v).fresh_easy_per_transfer);
  EXPECT_EQ(loaded_curl_quirks().drains_at_close, curl_quirks(v).drains_at_close);
  EXPECT_EQ(loaded_curl_quirks().refused != nullptr, curl_quirks(v).refused != nullptr);
  EXPECT_EQ(loaded_curl_quirks().wakeup_left_unread, curl_quirks(v).wakeup_left_unread);
  EXPECT_EQ(loaded_curl_quirks().bodiless_head_cut, curl_quirks(v).bodiless_head_cut);
  EXPECT_EQ(loaded_curl_quirks().bodiless_tls_retry_cut, curl_quirks(v).bodiless_tls_retry_cut);
  EXPECT_EQ(loaded_curl_quirks().connect_head_cut, curl_quirks(v).connect_head_cut);
  EXPECT_EQ(loaded_curl_quirks().connect_watched_for_reading, curl_quirks(v).connect_watched_for_reading);
  EXPECT_EQ(loaded_curl_quirks().body_built_with_head, curl_quirks(v).body_built_with_head);
}

}  // namespace
}  // namespace velmora::http::detail
