// Holders for secret material that overwrite their bytes with zeros when
// they are dropped, moved from or reassigned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::crypto {

// Overwrites n bytes at p with zeros in a way the compiler cannot elide.
void wipe(void* p, std::size_t n);

inline void wipe(std::string& s) {
  wipe(s.data(), s.capacity());
  s.clear();
}
inline void wipe(std::vector<std::uint8_t>& v) {
  wipe(v.data(), v.capacity());
  v.clear();
}

// A fixed number of secret bytes.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(o.b_) { o.clear(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) b_ = o.b_;
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      b_ = o.b_;
      o.clear();
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  std::uint8_t* data() { return b_.data(); }
  const std::uint8_t* data() const { return b_.data(); }
  static constexpr std::size_t size() { return N; }
  std::array<std::uint8_t, N>& bytes() { return b_; }
  const std::array<std::uint8_t, N>& bytes() const { return b_; }
  void clear() { wipe(b_.data(), N); }

 private:
  std::array<std::uint8_t, N> b_{};
};

// A secret text (a key as configured). The buffer is wiped whenever the
// value is dropped, moved from or replaced.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) { s_.reserve(text.size()); s_.assign(text); }
  SecretString(const SecretString& o) : SecretString(std::string_view(o.s_)) {}
  SecretString(SecretString&& o) noexcept : SecretString(std::string_view(o.s_)) { o.clear(); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) assign(o.s_);
    return *this;
  }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      assign(o.s_);
      o.clear();
    }
    return *this;
  }
  ~SecretString() { wipe(s_); }

  std::string_view view() const { return s_; }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  void clear() { wipe(s_); }
  // Builds the text in place; the caller appends with `append`.
  void reserve(std::size_t n) { s_.reserve(n); }
  void append(std::string_view t) {
    if (s_.size() + t.size() > s_.capacity()) {
      std::string bigger;
      bigger.reserve((s_.size() + t.size()) * 2);
      bigger.assign(s_);
      wipe(s_);
      s_.swap(bigger);
    }
    s_.append(t);
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }

 private:
  void assign(std::string_view t) {
    wipe(s_);
    s_.reserve(t.size());
    s_.assign(t);
  }
  std::string s_;
};

}  // namespace velmora::crypto
