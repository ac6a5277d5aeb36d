// Where a response's body ends, by its own framing (RFC 9112 §6.3), judged
// from the bytes the transport was handed and never from libcurl's return
// code: a connection cut inside a body is a cut answer on every libcurl,
// whatever its head says beside its framing.
//   - no body: a 204, a 304, the answer to a HEAD;
//   - chunked: whole once its last chunk, trailer lines and closing blank
//     line were read; libcurl hands the chunks over undecoded
//     (CURLOPT_HTTP_TRANSFER_DECODING off: it still frames the connection by
//     them) and the transport decodes them here;
//   - a Content-Length: whole once that many bytes were read;
//   - neither: whole at the connection's close; over TLS on HTTP/1, only a
//     close the peer announced with its close_notify (tls_close.hpp).
// A transfer coding other than "chunked" frames nothing a client that asked
// for no coding can read (RFC 9110 §10.1.4): the head is malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::http::detail {

struct BodyFraming {
  enum class Kind : std::uint8_t { None, Chunked, Length, Close };
  Kind kind = Kind::Close;
  std::uint64_t length = 0;  // Kind::Length
  // The head frames its body in no way that can be trusted (a transfer
  // coding other than chunked, or Content-Length fields that are not one
  // plain length): no answer.
  bool invalid = false;
};

// The framing of a final head (`headers`: lower-case names) answering a
// request with `method`.
BodyFraming body_framing(std::uint16_t status, const std::string& method,
                         const std::vector<std::pair<std::string, std::string>>& headers);

// The chunked coding read as libcurl reads it, so that both agree where the
// body ends: a size of 1 to 16 hex digits, anything after it to the line's
// LF taken as extensions, the chunk's data, then CRs and an LF; after the
// last (zero) chunk, trailer lines up to a blank one (a CR in them only
// before their LF). A trailer line that some libcurl refuses is refused
// here on every release, wherever its bytes fall among the reads (libcurl
// fails the transfer on it, and whether the end of the body came in that
// read or a later one would otherwise decide the outcome): one of more
// than 4,093 bytes (every release), one with a NUL, one without a colon
// (8.21.0 and later), or one that begins with a blank, folding the line
// before it (8.21.0 refuses one without a colon after a head of one field
// line, and takes it after more).
class ChunkedBody {
 public:
  enum class Status : std::uint8_t {
    Open,     // more is due
    Done,     // the closing blank line was read
    Bad,      // not the chunked coding
    Refused,  // the sink took no more
  };
  // Where the chunks' data goes: false stops the reading.
  using Sink = bool (*)(void* ctx, const char* p, std::size_t n);
  // Reads `in`, handing each run of chunk data to `sink`. Bytes after the
  // body's end are no part of it and are passed over.
  Status feed(std::string_view in, Sink sink, void* ctx);
  bool done() const { return state_ == State::Done; }

 private:
  enum class State : std::uint8_t {
    Size,         // a hex digit is due (the first of a size)
    SizeDigits,   // more digits, or the rest of the size line
    SizeLine,     // extensions, up to the LF
    Data,
    DataEnd,      // CRs, then the LF after a chunk's data
    TrailerLine,  // the first byte of a trailer line, or the blank line
    TrailerText,  // inside a trailer line
    TrailerLf,    // the LF after a CR
    FinalLf,      // the LF of the blank line, after its CR
    Done,
    Bad,
  };
  State state_ = State::Size;
  int digits_ = 0;
  std::uint64_t size_ = 0;  // of the chunk being read: what is left of it
  // The trailer line being read: its bytes so far, whether it has a colon.
  std::uint32_t line_ = 0;
  bool colon_ = false;
};

}  // namespace velmora::http::detail
