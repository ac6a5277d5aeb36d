// The CPU work the transport does per transfer outside libcurl and the
// kernel, alone, in ns:
//
//   head     reading a response head line by line as the header callback
//            does (core/http/io.cpp: header_cb) on a plain HTTP/1.1
//            connection: each line through head_line, the status line
//            through status_of, each field line through field_of into the
//            response's list of headers, the blank line's content_length
//            (core/http/head.cpp). The heads are those bench/run.sh's nginx
//            sends (/rpc: 7 lines; the Admin endpoint: 9 lines). Beside it,
//            the reading the callback made before the strict reader (commit
//            ee5ac24: the line end trimmed, a status taken from the digits
//            after the first space, a field split at its colon, its name
//            lower-cased, no check of the bytes), for comparison.
//   route    request_route (core/http/request_route.cpp), which each
//            transfer calls once before it starts: the URL of the Admin
//            road, no proxy (no parse); a URL whose query is empty (parsed,
//            a target built); a proxy and a NO_PROXY list (parsed, the list
//            matched); both.
//
// Each figure is the median per call over ROUNDS rounds of CALLS calls, with
// the rounds' range.
//
//   head_route_bench [CALLS [ROUNDS]]     (1000000, 11)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/head.hpp"
#include "core/http/request_route.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;
namespace d = velmora::http::detail;

// Every line with its line end, as libcurl hands it to the callback.
std::vector<std::string> lines_of(std::string_view head) {
  std::vector<std::string> out;
  while (!head.empty()) {
    const std::size_t nl = head.find('\n');
    out.emplace_back(head.substr(0, nl + 1));
    head.remove_prefix(nl + 1);
  }
  return out;
}

// The strict reader, line by line as header_cb uses it (HTTP/1.1, no 1xx).
// Returns the status, or 0 where a line is refused.
std::uint16_t read_strict(const std::vector<std::string>& lines, Headers& headers) {
  bool status_due = true;
  std::uint16_t status = 0;
  for (const std::string& raw : lines) {
    const std::optional<std::string_view> line = d::head_line(raw);
    if (!line) return 0;
    if (status_due) {
      status = d::status_of(*line, false);
      if (status == 0 || status == 101) return 0;
      headers.clear();
      status_due = false;
      continue;
    }
    if (line->empty()) {
      if (d::content_length(headers).invalid) return 0;
      return status;
    }
    auto field = d::field_of(*line);
    if (!field) return 0;
    headers.emplace_back(std::move(field->first), std::string(field->second));
  }
  return 0;
}

// The Content-Length the reading before the strict reader took: each item
// plain digits (at most 18), else no length; two that differ conflict.
struct OldLength {
  std::optional<std::uint64_t> value;
  bool conflict = false;
};

OldLength old_content_length(const Headers& headers) {
  OldLength out;
  bool readable = true;
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    std::size_t i = 0;
    while (i <= value.size()) {
      std::size_t end = value.find(',', i);
      if (end == std::string::npos) end = value.size();
      std::size_t b = i, e = end;
      while (b < e && (value[b] == ' ' || value[b] == '\t')) ++b;
      while (e > b && (value[e - 1] == ' ' || value[e - 1] == '\t')) --e;
      std::uint64_t n = 0;
      bool ok = e > b && e - b <= 18;
      for (std::size_t k = b; ok && k < e; ++k) {
        if (value[k] < '0' || value[k] > '9') ok = false;
        else n = n * 10 + static_cast<std::uint64_t>(value[k] - '0');
      }
      if (!ok) {
        readable = false;
      } else if (out.value && *out.value != n) {
        out.conflict = true;
      } else {
        out.value = n;
      }
      i = end + 1;
    }
  }
  if (!readable) out.value.reset();
  return out;
}

bool old_ieq_prefix(const char* p, std::size_t n, const char* lit) {
  const std::size_t m = std::strlen(lit);
  if (n < m) return false;
  for (std::size_t i = 0; i < m; ++i) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lit[i]) return false;
  }
  return true;
}

// The reading before the strict reader, as ee5ac24's header_cb made it.
std::uint16_t read_old(const std::vector<std::string>& lines, Headers& headers) {
  std::uint16_t status = 0;
  for (const std::string& raw : lines) {
    const char* p = raw.data();
    std::size_t l = raw.size();
    while (l > 0 && (p[l - 1] == '\n' || p[l - 1] == '\r')) --l;
    if (old_ieq_prefix(p, l, "http/")) {
      headers.clear();
      status = 0;
      const char* sp = static_cast<const char*>(std::memchr(p, ' ', l));
      if (sp != nullptr) {
        unsigned v = 0;
        int digits = 0;
        for (const char* q = sp + 1; q < p + l && *q >= '0' && *q <= '9' && digits < 3; ++q, ++digits)
          v = v * 10 + static_cast<unsigned>(*q - '0');
        status = static_cast<std::uint16_t>(v);
      }
      continue;
    }
    if (l == 0) {
      if (old_content_length(headers).conflict) return 0;
      return status;
    }
    const char* colon = static_cast<const char*>(std::memchr(p, ':', l));
    if (colon == nullptr) continue;
    std::string name(p, static_cast<std::size_t>(colon - p));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const char* v = colon + 1;
    const char* e = p + l;
    while (v < e && (*v == ' ' || *v == '\t')) ++v;
    while (e > v && (e[-1] == ' ' || e[-1] == '\t')) --e;
    headers.emplace_back(std::move(name), std::string(v, e));
  }
  return 0;
}

template <class F>
void time_it(const char* what, long calls, int rounds, F&& f) {
  std::vector<double> ns;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (long i = 0; i < calls; ++i) f();
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(calls));
  }
  std::sort(ns.begin(), ns.end());
  std::printf("  %-58s %7.1f ns (median; rounds %.1f to %.1f)\n", what, ns[ns.size() / 2], ns.front(), ns.back());
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
  if (calls < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [CALLS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> rpc = lines_of(
      "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 14 Dec 2026 08:50:28 GMT\r\n"
      "Content-Type: application/json\r\nContent-Length: 45\r\nConnection: keep-alive\r\n\r\n");
  const std::vector<std::string> admin = lines_of(
      "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 14 Dec 2026 08:50:28 GMT\r\n"
      "Content-Type: application/json\r\nContent-Length: 1065\r\n"
      "Last-Modified: Mon, 14 Dec 2026 08:50:28 GMT\r\nConnection: keep-alive\r\n"
      "Accept-Ranges: bytes\r\n\r\n");
  long sink = 0;
  {
    Headers a, b;
    if (read_strict(rpc, a) != 200 || read_old(rpc, b) != 200 || a != b || read_strict(admin, a) != 200) {
      std::fprintf(stderr, "the heads were not read as 200 with the same headers\n");
      return 1;
    }
  }

  // A fresh list per head, as every transfer's response has one.
  std::printf("a response head, read line by line (%d x %ld heads):\n", rounds, calls);
  time_it("/rpc head (7 lines), strict reader", calls, rounds, [&] {
    Headers h;
    sink += read_strict(rpc, h);
  });
  time_it("/rpc head (7 lines), the reading before it (ee5ac24)", calls, rounds, [&] {
    Headers h;
    sink += read_old(rpc, h);
  });
  time_it("Admin head (9 lines), strict reader", calls, rounds, [&] {
    Headers h;
    sink += read_strict(admin, h);
  });
  time_it("Admin head (9 lines), the reading before it (ee5ac24)", calls, rounds, [&] {
    Headers h;
    sink += read_old(admin, h);
  });

  d::ProxySettings none;
  d::ProxySettings proxied;
  proxied.http = "http://127.0.0.1:3128";
  proxied.no_proxy = "localhost, .internal.example, 10.0.0.0/8";
  const std::string plain = "http://127.0.0.1:8080/v0/endpoints/6f1c2a9e-3b7d-4c55-9a0e-8d2f41b7c3e1";
  const std::string empty_query = "http://127.0.0.1:8080/v0/endpoints?";
  std::printf("request_route per transfer (%d x %ld calls):\n", rounds, calls);
  time_it("no proxy, no '?' (the benchmarks' roads)", calls, rounds,
          [&] { sink += static_cast<long>(d::request_route(none, plain).target.size()); });
  time_it("no proxy, an empty query (parse, target)", calls, rounds,
          [&] { sink += static_cast<long>(d::request_route(none, empty_query).target.size()); });
  time_it("a proxy and NO_PROXY (3 entries), no '?' (parse, match)", calls, rounds,
          [&] { sink += static_cast<long>(d::request_route(proxied, plain).target.size()); });
  time_it("a proxy and NO_PROXY, an empty query", calls, rounds,
          [&] { sink += static_cast<long>(d::request_route(proxied, empty_query).target.size()); });
  return sink == 42 ? 3 : 0;
}
