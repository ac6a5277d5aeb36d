// libFuzzer harness for the JSON layer: arbitrary bytes go through the
// lossy UTF-8 conversion, the generic value reader, the compact writer (whose
// output must read back to the same value), the document form (which must
// read as the value reader does), record readers and enum lookup.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/document.hpp"
#include "core/json/json.hpp"
#include "records.hpp"

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                      : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::json;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string text = to_text_lossy(bytes);
  check(to_text_lossy(text) == text);
  check(valid_utf8(text));

  Value v;
  auto err = from_text(text, v);
  if (!err) {
    std::string out = to_canonical(v);
    Value back;
    auto err2 = from_text(out, back);
    check(!err2);
    check(back == v);
    check(to_canonical(back) == out);
    v.pointer(text);
    v.pointer("/" + text);
  } else {
    check(err->line >= 1);
    check(!err->message.empty());
  }

  // The document form reads every text as the value reader does: the same
  // value, or the same message at the same position.
  {
    Reader r(text);
    Document d;
    bool ok = read_document(r, d) && r.finish();
    check(ok == !err);
    if (ok) check(d.to_value() == v);
    else check(r.take_error().display() == err->display());
    Reader exact(text);
    Document e;
    if (read_document(exact, e, true) && exact.finish() && !err) check(e.nodes().size() == d.nodes().size());
  }

  jt::Envelope env;
  if (auto e = from_text(text, env)) check(e->line >= 1);
  jt::Listing listing;
  if (auto e = from_text(text, listing)) check(e->line >= 1);
  std::vector<jt::Picky> picky;
  if (auto e = from_text(text, picky)) check(e->line >= 1);

  static constexpr std::string_view kNames[] = {"usa_east", "europe_central", "asia_east"};
  std::size_t idx = 0;
  Reader r(text);
  if (read_enum(r, kNames, 3, idx) && r.finish()) check(idx < 3);
  return 0;
}
