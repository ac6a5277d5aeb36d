/*
 * Tests two readers of a response body. body_framing takes a status, a method and the header pairs
 * and picks how the body ends (None, Close, Length or Chunked), or sets invalid. ChunkedBody
 * decodes the chunked coding as bytes arrive in pieces. It hands chunk data to a sink callback and
 * reports Open, Done, Bad or Refused. Every chunked case goes through read_chunks, so a wire must
 * decode the same whole and one byte at a time.
 */
#include "core/http/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::http::detail {
namespace {

using Kind = BodyFraming::Kind;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The order of checks these cases pin down: a 204, a 304 or a HEAD gives None first. Otherwise a
// chunked transfer-encoding wins over any content-length, even an unparsable one. With no framing
// field the body runs to the close.
TEST(BodyFraming, TheHeadSaysHowTheBodyEnds) {
  struct Case {
    std::uint16_t status;
    const char* method;
    Headers headers;
    Kind kind;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {200, "GET", {}, Kind::Close, 0},
      {200, "GET", {{"content-length", "12"}}, Kind::Length, 12},
      {200, "GET", {{"content-length", "0"}}, Kind::Length, 0},
      {200, "GET", {{"transfer-encoding", "chunked"}}, Kind::Chunked, 0},
      {200, "GET", {{"transfer-encoding", " Chunked\t"}}, Kind::Chunked, 0},
      // Named again, or beside empty items: the one coding, read once.
      {200, "GET", {{"transfer-encoding", "chunked, chunked"}}, Kind::Chunked, 0},
      {200, "GET", {{"transfer-encoding", "chunked"}, {"transfer-encoding", "chunked"}}, Kind::Chunked, 0},
      {200, "GET", {{"transfer-encoding", ", chunked,"}}, Kind::Chunked, 0},
      // A field that names no coding frames nothing.
      {200, "GET", {{"transfer-encoding", ""}, {"content-length", "3"}}, Kind::Length, 3},
      // Both framings: the chunks frame the body, whatever the length says.
      {404, "GET", {{"content-length", "0"}, {"transfer-encoding", "chunked"}}, Kind::Chunked, 0},
      {404, "GET", {{"transfer-encoding", "chunked"}, {"content-length", "0"}, {"content-length", "0"}}, Kind::Chunked,
       0},
      {200, "GET", {{"transfer-encoding", "chunked"}, {"content-length", "x"}}, Kind::Chunked, 0},
      // Nothing follows these heads, whatever their fields say.
      {204, "GET", {{"transfer-encoding", "gzip"}}, Kind::None, 0},
      {304, "GET", {{"content-length", "99"}}, Kind::None, 0},
      {200, "HEAD", {{"transfer-encoding", "chunked"}}, Kind::None, 0},
  };
  for (const Case& c : cases) {
    // Names here are lower case. The second status 404 shows that the chunked rule does not depend
    // on a success status.
    const BodyFraming f = body_framing(c.status, c.method, c.headers);
    EXPECT_FALSE(f.invalid) << c.status << " " << testing::PrintToString(c.headers);
    EXPECT_EQ(f.kind, c.kind) << testing::PrintToString(c.headers);
    EXPECT_EQ(f.length, c.length) << testing::PrintToString(c.headers);
  }
}

// A non-chunked coding, chunked followed by another coding, or chunked with a parameter all make
// the body unreadable. So do two different lengths, or a length with a sign.
TEST(BodyFraming, ACodingOtherThanChunkedFramesNothingReadable) {
  for (const Headers& h : std::vector<Headers>{
           {{"transfer-encoding", "gzip"}},
           {{"transfer-encoding", "gzip, chunked"}},
           {{"transfer-encoding", "chunked, gzip"}},
           {{"transfer-encoding", "chunked"}, {"transfer-encoding", "identity"}},
           {{"transfer-encoding", "identity"}},
           {{"transfer-encoding", "chunked;q=1"}},
           {{"content-length", "1"}, {"content-length", "2"}},
           {{"content-length", "+1"}},
       }) {
    EXPECT_TRUE(body_framing(200, "GET", h).invalid) << testing::PrintToString(h);
  }
}

// Sink that appends each piece to the std::string passed as ctx. Returning true lets the reader go
// on; the test at the end uses one that returns false.
bool collect(void* ctx, const char* p, std::size_t n) {
  static_cast<std::string*>(ctx)->append(p, n);
  return true;
}

// Feeds `wire` one byte at a time and whole; both readings must agree.
ChunkedBody::Status read_chunks(const std::string& wire, std::string& body) {
  // The whole feed gives the status and body returned to the caller; the bytewise reader is only a
  // cross-check.
  ChunkedBody whole;
  const ChunkedBody::Status all = whole.feed(wire, &collect, &body);
  ChunkedBody bytewise;
  std::string again;
  ChunkedBody::Status last = ChunkedBody::Status::Open;
  for (char c : wire) {
    last = bytewise.feed(std::string_view(&c, 1), &collect, &again);
    // Stops at the first Bad, so the compared status is where the bytewise reader first failed,
    // not what later bytes would give.
    if (last == ChunkedBody::Status::Bad) break;
  }
  if (wire.empty()) last = ChunkedBody::Status::Open;
  // Partly read chunks must come out the same in both readings, not only whole ones.
  EXPECT_EQ(all, last) << testing::PrintToString(wire);
  EXPECT_EQ(body, again) << testing::PrintToString(wire);
  return all;
}

// Data reaches the sink as soon as it is read. "5\r\nab" yields "ab" while still Open, and
// "2\r\nabc" yields "ab" before the stray c turns it Bad.
TEST(ChunkedBody, WholeOnlyOnceTheBlankLineAfterTheLastChunkIsRead) {
  struct Case {
    std::string wire;
    ChunkedBody::Status status;
    std::string body;
  };
  using S = ChunkedBody::Status;
  // The trailer limit traced: "T:" plus 4091 bytes is a 4093-byte line and is Done. With 4092
  // bytes the line is 4094 and is Bad, even before its line end arrives.
  const std::vector<Case> cases = {
      {"5\r\nhello\r\n0\r\n\r\n", S::Done, "hello"},
      {"2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", S::Done, "abcde"},
      {"0\r\n\r\n", S::Done, ""},
      {"000\r\n\r\n", S::Done, ""},
      {"A\r\n0123456789\r\n0\r\n\r\n", S::Done, "0123456789"},
      {"5;name=value\r\nhello\r\n0;x\r\n\r\n", S::Done, "hello"},
      {"5\nhello\n0\n\n", S::Done, "hello"},
      {"5\r\nhello\r\n0\r\nTrailer: a\r\nOther: b\r\n\r\n", S::Done, "hello"},
      {"5\r\nhello\r\n0\r\nTrailer: a\n\n", S::Done, "hello"},
      // The longest trailer line every libcurl takes.
      {"0\r\nT:" + std::string(4091, 'v') + "\r\n\r\n", S::Done, ""},
      // Bytes after the end are not the body's.
      {"1\r\na\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", S::Done, "a"},
      // Cut anywhere before the blank line: not whole.
      {"", S::Open, ""},
      {"5", S::Open, ""},
      {"5\r\nab", S::Open, "ab"},
      {"5\r\nhello", S::Open, "hello"},
      {"5\r\nhello\r", S::Open, "hello"},
      {"2\r\nab\r\n3\r\nc", S::Open, "abc"},
      {"2\r\nab\r\n", S::Open, "ab"},
      {"0", S::Open, ""},
      {"0\r", S::Open, ""},
      {"0\r\n", S::Open, ""},
      {"0\r\n\r", S::Open, ""},
      {"0\r\nTrailer: a\r\n", S::Open, ""},
      // Not the chunked coding.
      {"x\r\n", S::Bad, ""},
      {"\r\n", S::Bad, ""},
      {"2\r\nabc\r\n", S::Bad, "ab"},
      {"0\r\nTrailer\rx", S::Bad, ""},
      {"0\r\n\rx", S::Bad, ""},
      // Trailer lines some libcurl refuses, refused however they arrive.
      {"0\r\nT:" + std::string(4092, 'v') + "\r\n\r\n", S::Bad, ""},
      {"0\r\nT:" + std::string(4092, 'v'), S::Bad, ""},
      {"0\r\nno colon\r\n\r\n", S::Bad, ""},
      {"0\r\nno colon\n\n", S::Bad, ""},
      {std::string("0\r\nT: a\0b\r\n\r\n", 13), S::Bad, ""},
      {"0\r\nT: a\rb\r\n\r\n", S::Bad, ""},
      // A folded trailer line (a blank first), whatever follows the blank:
      // 8.21.0 takes one or not by the head before it.
      {"0\r\nTrailer: a\r\n b\r\n\r\n", S::Bad, ""},
      {"0\r\nTrailer: a\r\n\tb: c\r\n\r\n", S::Bad, ""},
      {"0\r\nTrailer: a\n b\n\n", S::Bad, ""},
      {"0\r\n T: a\r\n\r\n", S::Bad, ""},
      {"0\r\n\t\r\n\r\n", S::Bad, ""},
      {"0\r\nTrailer: a\r\n ", S::Bad, ""},
      {"11111111111111111\r\n", S::Bad, ""},  // 17 digits
      {"8000000000000000\r\n", S::Bad, ""},   // past a signed 64-bit size
  };
  for (const Case& c : cases) {
    std::string body;
    EXPECT_EQ(read_chunks(c.wire, body), c.status) << testing::PrintToString(c.wire);
    EXPECT_EQ(body, c.body) << testing::PrintToString(c.wire);
  }
}

// Checks that a sink returning false ends the reading at once.
TEST(ChunkedBody, ASinkThatTakesNoMoreStopsTheReading) {
  ChunkedBody chunks;
  const auto refuse = [](void*, const char*, std::size_t) { return false; };
  // Refused is reported in place of Done. done() stays false although the wire holds the final
  // blank line.
  EXPECT_EQ(chunks.feed("3\r\nabc\r\n0\r\n\r\n", refuse, nullptr), ChunkedBody::Status::Refused);
  EXPECT_FALSE(chunks.done());
}

}  // namespace
}  // namespace velmora::http::detail
