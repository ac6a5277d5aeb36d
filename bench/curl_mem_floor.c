/* The memory libcurl alone needs for many transfers at once: N GETs added
 * to one multi handle together and run to the end, no SDK around them.
 * Prints the growth of the peak RSS; the Admin benchmark's memory figure is
 * to be read against it.
 *
 *   cc -O2 bench/curl_mem_floor.c -o /tmp/curl_mem_floor -lcurl
 *   ulimit -n 65536; /tmp/curl_mem_floor URL [N=10000] [CURLOPT_BUFFERSIZE]
 *   LD_PRELOAD=libmimalloc.so.2 /tmp/curl_mem_floor URL   # with the SDK's allocator
 */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

static size_t discard(char *p, size_t size, size_t n, void *ud) {
  (void)p;
  (void)ud;
  return size * n;
}

static long peak_kib(void) {
  struct rusage r;
  getrusage(RUSAGE_SELF, &r);
  return r.ru_maxrss;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s URL [N] [buffer size]\n", argv[0]);
    return 2;
  }
  const int n = argc > 2 ? atoi(argv[2]) : 10000;
  const long buffer = argc > 3 ? atol(argv[3]) : 0;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM *multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 0L);
  const long before = peak_kib();
  for (int i = 0; i < n; i++) {
    CURL *e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, argv[1]);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    if (buffer > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, buffer);
    curl_multi_add_handle(multi, e);
  }
  const long added = peak_kib();
  int running = 1;
  while (running) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, NULL, 0, 100, NULL);
  }
  const long after = peak_kib();
  int left = 0, ok = 0;
  CURLMsg *msg;
  while ((msg = curl_multi_info_read(multi, &left)) != NULL)
    if (msg->msg == CURLMSG_DONE && msg->data.result == CURLE_OK) ok++;
  printf("%d transfers, %d ok: easy handles added %.1f MiB, peak growth %.1f MiB (%.2f KiB per transfer)\n",
         n, ok, (added - before) / 1024.0, (after - before) / 1024.0, (after - before) / (double)n);
  return ok == n ? 0 : 1;
}
