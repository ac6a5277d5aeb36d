// Internals of the transport: the per-client core and the one I/O thread
// that drives every transfer through a libcurl multi handle.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/http/client.hpp"
#include "core/runtime/runtime.hpp"

namespace velmora::http::detail {

struct ProxySettings {
  std::string http, https, all;  // empty: none
  std::string no_proxy;
};

// What a client shares with its transfers. Immutable after creation except
// for the members marked I/O thread, which only the I/O thread touches.
struct ClientCore {
  HttpClientOptions options;
  long timeout_ms = 0;  // 0: no limit (only for limits too large to express)
  bool zero_timeout = false;
  bool forbid_reuse = false;
  curl_slist* default_slist = nullptr;
  ProxySettings proxy;
  std::string cainfo, capath;
  std::atomic<bool> used{false};

  // I/O thread.
  CURLSH* share = nullptr;
  std::vector<CURL*> idle_easy;

  ~ClientCore();
};

// The party waiting for a transfer. Lives until its job has run.
struct Waiter {
  rt::ResumeJob job;
  std::atomic<bool> cancel_requested{false};
  std::optional<Result<HttpResponse>> result;
  // Receives the request back when the transfer ends (not after an early
  // answer), so that a redirect can be followed.
  HttpRequest* request_back = nullptr;
};

struct Transfer {
  std::shared_ptr<ClientCore> core;
  std::uint64_t id = 0;
  HttpRequest request;
  long timeout_ms = 0;
  curl_slist* own_slist = nullptr;  // when the request sets headers itself
  CURL* easy = nullptr;
  Waiter* waiter = nullptr;  // null once the waiter was answered
  HttpResponse response;
  bool head_done = false;
  bool early_done = false;  // status-first: answered at the head
  bool aborted_on_purpose = false;

  ~Transfer();
};

class IoLoop {
 public:
  static IoLoop& get();
  // Started already (so clients must release their curl state through it).
  static bool started() noexcept;

  void submit(Transfer* t);
  void cancel(std::uint64_t id);
  void release_client(CURLSH* share, std::vector<CURL*> easies);

 private:
  IoLoop();
  struct Cmd {
    enum Kind : std::uint8_t { Submit, Cancel, Release } kind = Submit;
    Transfer* t = nullptr;
    std::uint64_t id = 0;
    CURLSH* share = nullptr;
    std::vector<CURL*> easies;
  };
  void push(Cmd&& c);
  void run();
  void start(Transfer* t);
  void finish(Transfer* t, CURLcode code, bool cancelled);
  void answer(Transfer* t, Result<HttpResponse>&& r);
  void flush();

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::vector<Cmd> cmds_;
  std::vector<Cmd> work_;  // I/O thread
  std::unordered_map<std::uint64_t, Transfer*> live_;
  // Wake-ups gathered during one turn of the loop, one chain per executor.
  struct Batch {
    rt::Executor* executor;
    rt::Job* head;
    rt::Job* tail;
    std::size_t count;
  };
  std::vector<Batch> batches_;
  bool http2_ = false;
  std::thread thread_;


 public:
  // Answers the waiter with the head alone (I/O thread, status-first).
  void answer_early(Transfer* t);
};

// Global libcurl setup, once per process.
void global_init();
// libcurl 8 or later: HTTP/2 through ALPN; older: HTTP/1.1 only.
bool use_http2();

}  // namespace velmora::http::detail
