// What a libcurl easy handle costs per transfer, set up as the transport
// sets one up (core/http/io.cpp: new_easy, IoLoop::launch), two ways:
//
//   fresh   curl_easy_init, the handle's options, the request's options,
//           curl_easy_cleanup: a brand-new handle for every transfer;
//   reset   curl_easy_reset of one kept handle, then the same options.
//
// Both handles join one share of connections, DNS and TLS sessions, as a
// lane's handles do. Without a URL no transfer is made: the figures are the
// handle's own cost, in ns per call, over ROUNDS rounds of CALLS calls each
// (the two ways alternate round by round), with the difference. With a URL,
// both ways also make GET transfers to it, one at a time on one multi handle
// (the connection kept between them through the share), in ROUNDS rounds of
// TRANSFERS each, so that the difference can be set against a whole
// transfer; the connections each way opened are printed too.
//
//   easy_handle_bench [CALLS [ROUNDS [URL [TRANSFERS]]]]     (200000, 7, none, 5000)
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  CURL* easy = nullptr;
  std::size_t body = 0;
};

std::size_t write_cb(char*, std::size_t size, std::size_t n, void* userp) {
  static_cast<Transfer*>(userp)->body += size * n;
  return size * n;
}

// The blank line that ends the head: the transport lets the connection be
// pooled from here on (IoLoop::head_complete).
std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* userp) {
  if (size * n == 2 && data[0] == '\r' && data[1] == '\n') {
    curl_easy_setopt(static_cast<Transfer*>(userp)->easy, CURLOPT_FORBID_REUSE, 0L);
  }
  return size * n;
}

curl_socket_t open_cb(void*, curlsocktype, curl_sockaddr* a) { return socket(a->family, a->socktype, a->protocol); }

int close_cb(void*, curl_socket_t s) { return close(s); }

int prereq_cb(void*, char*, char*, int, int) { return CURL_PREREQFUNC_OK; }

// new_easy and the callbacks IoLoop::launch adds to a new handle.
void handle_options(CURL* e, CURLSH* share) {
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_cb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &close_cb);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &prereq_cb);
}

struct Request {
  std::string url;
  curl_slist* headers = nullptr;
  std::string body;  // empty: a GET
};

// The options IoLoop::launch sets for each request.
void request_options(CURL* e, Transfer* t, const Request& rq) {
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
  curl_easy_setopt(e, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 0L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, rq.headers);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  if (!rq.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, rq.body.c_str());
  }
}

// One transfer on the multi handle that all transfers share, as a lane's
// transfers share its I/O thread's (curl_easy_perform would make a multi
// handle of its own for every new easy handle). A failure is reported once.
CURLM* g_multi = nullptr;

bool performed(CURL* e) {
  curl_multi_add_handle(g_multi, e);
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(g_multi, &running) != CURLM_OK) break;
    if (running > 0) curl_multi_poll(g_multi, nullptr, 0, 1000, nullptr);
  }
  CURLcode c = CURLE_RECV_ERROR;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(g_multi, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == e) c = m->data.result;
  }
  curl_multi_remove_handle(g_multi, e);
  static bool told = false;
  if (c != CURLE_OK && !told) {
    told = true;
    std::fprintf(stderr, "a transfer failed: %s\n", curl_easy_strerror(c));
  }
  return c == CURLE_OK;
}

// One transfer's handle, the fresh way: made, set up, (used,) cleaned up.
bool fresh(CURLSH* share, const Request& rq, bool perform, long* connects) {
  Transfer t;
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return false;
  handle_options(t.easy, share);
  request_options(t.easy, &t, rq);
  bool ok = true;
  if (perform) {
    ok = performed(t.easy);
    long n = 0;
    curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &n);
    *connects += n;
  }
  curl_easy_cleanup(t.easy);
  return ok;
}

// The same with one kept handle, reset for each transfer.
bool reset(CURL* kept, CURLSH* share, const Request& rq, bool perform, long* connects) {
  Transfer t;
  t.easy = kept;
  curl_easy_reset(kept);
  handle_options(kept, share);
  request_options(kept, &t, rq);
  if (!perform) return true;
  const bool ok = performed(kept);
  long n = 0;
  curl_easy_getinfo(kept, CURLINFO_NUM_CONNECTS, &n);
  *connects += n;
  return ok;
}

double ns_per_call(Clock::time_point t0, long calls) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) /
         static_cast<double>(calls);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_way(const char* name, const std::vector<double>& v, const char* unit) {
  std::printf("  %-6s %9.0f ns per %s (median; rounds %.0f to %.0f)\n", name, median(v), unit,
              *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::string url = argc > 3 ? argv[3] : "";
  const long transfers = argc > 4 ? std::atol(argv[4]) : 5000;
  if (calls <= 0 || rounds <= 0 || transfers <= 0) {
    std::fprintf(stderr, "usage: %s [CALLS [ROUNDS [URL [TRANSFERS]]]]\n", argv[0]);
    return 2;
  }
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return 1;
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  CURL* kept = curl_easy_init();
  g_multi = curl_multi_init();

  // The SDK's default headers and a JSON-RPC body.
  Request rq;
  rq.url = url.empty() ? "http://127.0.0.1:9/rpc" : url;
  for (const char* h : {"accept: application/json", "content-type: application/json",
                        "user-agent: velmora-sdk-python/0.8.2 (linux-x86_64; python-3.11.7)", "x-api-key: bench"}) {
    rq.headers = curl_slist_append(rq.headers, h);
  }
  rq.body = R"({"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]})";

  std::printf("libcurl %s; the handle's setup alone, %ld calls x %d rounds each way:\n", curl_version_info(CURLVERSION_NOW)->version,
              calls, rounds);
  long unused = 0;
  for (long i = 0; i < calls / 10; ++i) {  // warm-up
    fresh(share, rq, false, &unused);
    reset(kept, share, rq, false, &unused);
  }
  std::vector<double> f, r;
  for (int round = 0; round < rounds; ++round) {
    Clock::time_point t0 = Clock::now();
    for (long i = 0; i < calls; ++i) fresh(share, rq, false, &unused);
    f.push_back(ns_per_call(t0, calls));
    t0 = Clock::now();
    for (long i = 0; i < calls; ++i) reset(kept, share, rq, false, &unused);
    r.push_back(ns_per_call(t0, calls));
  }
  print_way("fresh", f, "call");
  print_way("reset", r, "call");
  std::printf("  fresh - reset: %.0f ns per call\n", median(f) - median(r));

  int status = 0;
  if (!url.empty()) {
    Request get = rq;
    get.body.clear();
    std::printf("GET %s, %ld transfers one at a time x %d rounds each way:\n", url.c_str(), transfers, rounds);
    long cf = 0, cr = 0;
    bool ok = true;
    for (int i = 0; i < 200; ++i) ok = fresh(share, get, true, &unused) && reset(kept, share, get, true, &unused) && ok;
    f.clear();
    r.clear();
    for (int round = 0; round < rounds; ++round) {
      Clock::time_point t0 = Clock::now();
      for (long i = 0; i < transfers; ++i) ok = fresh(share, get, true, &cf) && ok;
      f.push_back(ns_per_call(t0, transfers));
      t0 = Clock::now();
      for (long i = 0; i < transfers; ++i) ok = reset(kept, share, get, true, &cr) && ok;
      r.push_back(ns_per_call(t0, transfers));
    }
    print_way("fresh", f, "transfer");
    print_way("reset", r, "transfer");
    std::printf("  fresh - reset: %.0f ns per transfer (%.1f %% of a transfer); connections opened: fresh %ld, "
                "reset %ld\n",
                median(f) - median(r), 100.0 * (median(f) - median(r)) / median(r), cf, cr);
    if (!ok) {
      std::fprintf(stderr, "some transfers failed\n");
      status = 1;
    }
  }
  curl_multi_cleanup(g_multi);
  curl_easy_cleanup(kept);
  curl_slist_free_all(rq.headers);
  curl_share_cleanup(share);
  curl_global_cleanup();
  return status;
}
