#include "core/http/framing.hpp"

#include "core/http/head.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <limits>

namespace velmora::http::detail {

namespace {

// The most digits of a chunk size (a signed 64-bit count, as libcurl reads
// it), leading zeros included.
constexpr int kMaxSizeDigits = 16;

// The longest trailer line libcurl takes (its bytes before the CR or LF):
// it keeps a line with a CRLF of its own in a buffer of 4,095 bytes, and
// fails the transfer on a longer one.
constexpr std::uint32_t kMaxTrailerLine = 4093;

}  // namespace

BodyFraming body_framing(std::uint16_t status, const std::string& method,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  BodyFraming f;
  // A body-less answer's fields frame nothing.
  if (status == 204 || status == 304 || method == "HEAD") {
    f.kind = BodyFraming::Kind::None;
    return f;
  }
  // Every coding named, across all the Transfer-Encoding fields: "chunked",
  // or none at all. Empty list items name nothing (RFC 9110 §5.6.1), and
  // "chunked" named again is the same coding, read once (as libcurl reads it).
  bool chunked = false;
  for (const auto& [name, value] : headers) {
    if (name != "transfer-encoding") continue;
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = blanks_trimmed(rest.substr(0, comma));
      if (!item.empty()) {
        if (!ascii_iequals(item, "chunked")) {
          f.invalid = true;
          return f;
        }
        chunked = true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (chunked) {
    // A Content-Length beside it frames nothing (RFC 9112 §6.3).
    f.kind = BodyFraming::Kind::Chunked;
    return f;
  }
  const Length n = content_length(headers);
  if (n.invalid) {
    f.invalid = true;
  } else if (n.value) {
    f.kind = BodyFraming::Kind::Length;
    f.length = *n.value;
  }
  return f;
}

ChunkedBody::Status ChunkedBody::feed(std::string_view in, Sink sink, void* ctx) {
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    switch (state_) {
      case State::Size:
      case State::SizeDigits: {
        const int v = hex_digit_value(c);
        if (v < 0) {
          if (state_ == State::Size) {
            state_ = State::Bad;
            return Status::Bad;
          }
          state_ = State::SizeLine;  // this byte is read there
          continue;
        }
        if (digits_ == kMaxSizeDigits ||
            size_ > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) >> 4)) {
          state_ = State::Bad;
          return Status::Bad;
        }
        size_ = (size_ << 4) | static_cast<std::uint64_t>(v);
        ++digits_;
        state_ = State::SizeDigits;
        ++i;
        break;
      }
      case State::SizeLine:
        ++i;
        if (c == '\n') {
          digits_ = 0;
          state_ = size_ == 0 ? State::TrailerLine : State::Data;
        }
        break;
      case State::Data: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size_, in.size() - i));
        if (!sink(ctx, in.data() + i, take)) return Status::Refused;
        i += take;
        size_ -= take;
        if (size_ == 0) state_ = State::DataEnd;
        break;
      }
      case State::DataEnd:
        if (c == '\n') {
          state_ = State::Size;
        } else if (c != '\r') {
          state_ = State::Bad;
          return Status::Bad;
        }
        ++i;
        break;
      case State::TrailerLine:
        if (c == '\r' || c == '\n') {
          state_ = c == '\r' ? State::FinalLf : State::Done;
          ++i;
          break;
        }
        // A line that begins with a blank folds the one before into it
        // (obsolete line folding, RFC 9112 §5.2): 8.21.0 takes one without
        // a colon, or not, by how many lines the head before it had, so it
        // is refused here whatever the head.
        if (c == ' ' || c == '\t') {
          state_ = State::Bad;
          return Status::Bad;
        }
        line_ = 0;
        colon_ = false;
        state_ = State::TrailerText;
        continue;  // this byte is read there
      case State::TrailerText:
        if (c == '\r' || c == '\n') {
          // A field line has its colon.
          if (!colon_) {
            state_ = State::Bad;
            return Status::Bad;
          }
          state_ = c == '\r' ? State::TrailerLf : State::TrailerLine;
        } else if (c == '\0' || ++line_ > kMaxTrailerLine) {
          state_ = State::Bad;
          return Status::Bad;
        } else if (c == ':') {
          colon_ = true;
        }
        ++i;
        break;
      case State::TrailerLf:
      case State::FinalLf:
        if (c != '\n') {
          state_ = State::Bad;
          return Status::Bad;
        }
        state_ = state_ == State::FinalLf ? State::Done : State::TrailerLine;
        ++i;
        break;
      case State::Done:
        return Status::Done;
      case State::Bad:
        return Status::Bad;
    }
  }
  return state_ == State::Done ? Status::Done : state_ == State::Bad ? Status::Bad : Status::Open;
}

}  // namespace velmora::http::detail
