/*
 * Implements member lookup and JSON Pointer walks over Value. pointer splits the path on '/',
 * unescapes each token, and then steps through object keys or array indices until the last token
 * or a dead end.
 */
#include "core/json/value.hpp"

#include <charconv>

namespace velmora::json {

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

namespace {

// An array index token: decimal digits, no sign, no leading zero.
bool parse_index(std::string_view s, std::size_t& out) {
  // Refuses the empty token and leading zeros such as "01", while "0" alone is accepted.
  if (s.empty() || s[0] == '+' || (s[0] == '0' && s.size() != 1)) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole token must parse and fit std::size_t, so "1a" or an overflowing index gives false.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

const Value* Value::pointer(std::string_view ptr) const {
  if (ptr.empty()) return this;
  if (ptr[0] != '/') return nullptr;
  const Value* target = this;
  std::string token;
  std::size_t pos = 1;
  for (;;) {
    std::size_t end = ptr.find('/', pos);
    // The token runs up to the next '/' or the end, so "/a/" ends with an empty token that is
    // looked up as the key "".
    std::string_view raw = ptr.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // "~1" becomes "/" first, then "~0" becomes "~".
    std::string step;
    // Decoding "~1" before "~0" makes "~01" become "~1" rather than "/".
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '~' && k + 1 < raw.size() && raw[k + 1] == '1') {
        step.push_back('/');
        ++k;
      } else {
        step.push_back(raw[k]);
      }
    }
    token.clear();
    for (std::size_t k = 0; k < step.size(); ++k) {
      if (step[k] == '~' && k + 1 < step.size() && step[k + 1] == '0') {
        token.push_back('~');
        ++k;
      } else {
        token.push_back(step[k]);
      }
    }
    // The token is a key for objects and an index for arrays; reaching a scalar before the last
    // token gives nullptr.
    if (const Object* o = target->if_object()) {
      auto it = o->find(token);
      if (it == o->end()) return nullptr;
      target = &it->second;
    } else if (const Array* a = target->if_array()) {
      std::size_t idx;
      if (!parse_index(token, idx) || idx >= a->size()) return nullptr;
      target = &(*a)[idx];
    } else {
      return nullptr;
    }
    // Reaching the last token returns the value found for it.
    if (end == std::string_view::npos) return target;
    pos = end + 1;
  }
}

}  // namespace velmora::json
