// The descriptors the transport opens for libcurl: close-on-exec, and a TCP
// stream keeps its urgent bytes inline whatever flags libcurl adds to the
// socket type it names (from 8.19.0 it adds SOCK_CLOEXEC).
#include "core/http/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::http::detail {
namespace {

struct Kind {
  const char* name;
  int socktype;
  int protocol;
  bool stream;
};

class OpenSocket : public testing::TestWithParam<Kind> {};

TEST_P(OpenSocket, UrgentBytesInlineOnEveryTcpStream) {
  curl_sockaddr addr{};
  addr.family = AF_INET;
  addr.socktype = GetParam().socktype;
  addr.protocol = GetParam().protocol;
  const curl_socket_t s = open_socket(addr);
  ASSERT_NE(s, CURL_SOCKET_BAD);
  int inline_urgent = -1;
  socklen_t len = sizeof inline_urgent;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_OOBINLINE, &inline_urgent, &len), 0);
  EXPECT_EQ(inline_urgent != 0, GetParam().stream);
  int type = 0;
  len = sizeof type;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type == SOCK_STREAM, GetParam().stream);
  EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
  close(s);
}

INSTANTIATE_TEST_SUITE_P(
    Types, OpenSocket,
    testing::Values(Kind{"stream", SOCK_STREAM, IPPROTO_TCP, true},
                    Kind{"stream_cloexec", SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP, true},
                    Kind{"stream_nonblock_cloexec", SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP, true},
                    Kind{"datagram_cloexec", SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::http::detail
