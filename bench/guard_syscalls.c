/* The system calls the transport adds to a call, alone, on this machine's
 * kernel:
 *   - the kernel's byte count taken before a request with a body is written
 *     on a plain-HTTP connection (kernel_count in core/http/guards.cpp):
 *     getsockopt(TCP_INFO), ioctl(SIOCINQ), getsockopt(TCP_INFO) on a
 *     connected loopback TCP socket;
 *   - a descriptor taken out of epoll before it is closed: K sockets
 *     registered with one epoll set, then epoll_ctl(DEL) for each (close()
 *     would otherwise drop the registration itself, so the DEL adds at most
 *     its own time per closed connection);
 *   - the look at what libcurl will read next while a head is being read,
 *     with a libcurl that drops bytes after a line end and a NUL
 *     (IoLoop::look_for_dropped_bytes in core/http/io.cpp): one
 *     recv(MSG_PEEK | MSG_DONTWAIT) into a 16 KiB buffer on a connected
 *     loopback TCP socket holding an answer of the size bench/run.sh's nginx
 *     sends (199 bytes for /rpc, 1,289 for the Admin endpoint), holding
 *     16 KiB or more (the first read of a large answer fills the buffer),
 *     and holding nothing (EAGAIN). An answer is a head of nginx's form
 *     (seven lines) and body bytes without a line end. The scan of the
 *     peeked bytes for a line end followed by a NUL is timed apart: with
 *     memmem, as the transport makes it, and with memchr for each line end
 *     and a look at the byte after it, for comparison.
 * Each is timed in R rounds, and the median per call is printed with the
 * rounds' range.
 *
 *   cc -O2 bench/guard_syscalls.c -o /tmp/guard_syscalls
 *   /tmp/guard_syscalls [N=200000] [R=11] [K=1000]
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

static int cmp(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

/* A line end followed by a NUL in p[0, n), found line end by line end. */
static int nul_after_line_end(const char *p, size_t n) {
  const char *end = p + n;
  for (const char *q = memchr(p, '\n', n); q != NULL && q + 1 < end; q = memchr(q + 1, '\n', (size_t)(end - q - 1))) {
    if (q[1] == '\0') return 1;
  }
  return 0;
}

static void report(const char *what, double *v, int r) {
  qsort(v, r, sizeof *v, cmp);
  printf("  %-44s %8.0f ns (median; rounds %.0f to %.0f)\n", what, v[r / 2], v[0], v[r - 1]);
}

int main(int argc, char **argv) {
  int n = argc > 1 ? atoi(argv[1]) : 200000;
  int r = argc > 2 ? atoi(argv[2]) : 11;
  int k = argc > 3 ? atoi(argv[3]) : 1000;
  if (n < 1 || r < 1 || r > 99 || k < 1) {
    fprintf(stderr, "usage: %s [N] [R] [K]\n", argv[0]);
    return 2;
  }

  /* A connected loopback pair that has carried a request and an answer. */
  int lst = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t al = sizeof a;
  if (lst < 0 || bind(lst, (struct sockaddr *)&a, sizeof a) || listen(lst, 1) ||
      getsockname(lst, (struct sockaddr *)&a, &al)) {
    perror("listen");
    return 1;
  }
  int cli = socket(AF_INET, SOCK_STREAM, 0);
  if (cli < 0 || connect(cli, (struct sockaddr *)&a, sizeof a)) {
    perror("connect");
    return 1;
  }
  int srv = accept(lst, NULL, NULL);
  char buf[1024] = {0};
  if (srv < 0 || write(cli, buf, 200) != 200 || read(srv, buf, sizeof buf) != 200 ||
      write(srv, buf, 1000) != 1000 || read(cli, buf, sizeof buf) != 1000) {
    perror("exchange");
    return 1;
  }

  double v[99];
  long sink = 0;
  for (int i = 0; i < r; ++i) {
    double t0 = now_ns();
    for (int j = 0; j < n; ++j) {
      struct tcp_info x, y;
      socklen_t lx = sizeof x, ly = sizeof y;
      int queued = 0;
      getsockopt(cli, IPPROTO_TCP, TCP_INFO, &x, &lx);
      ioctl(cli, SIOCINQ, &queued);
      getsockopt(cli, IPPROTO_TCP, TCP_INFO, &y, &ly);
      sink += (long)(x.tcpi_bytes_received - y.tcpi_bytes_received) + queued;
    }
    v[i] = (now_ns() - t0) / n;
  }
  printf("kernel syscalls on this machine (%d x %d calls; %d descriptors per round taken out of epoll):\n", r, n, k);
  report("TCP_INFO, SIOCINQ, TCP_INFO (one reading)", v, r);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  int *fds = malloc(sizeof *fds * k);
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < k; ++j) {
      fds[j] = socket(AF_INET, SOCK_STREAM, 0);
      struct epoll_event ev = {.events = EPOLLIN, .data.fd = fds[j]};
      if (fds[j] < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fds[j], &ev)) {
        perror("epoll_ctl ADD");
        return 1;
      }
    }
    double t0 = now_ns();
    for (int j = 0; j < k; ++j) {
      struct epoll_event ev = {0};
      epoll_ctl(ep, EPOLL_CTL_DEL, fds[j], &ev);
    }
    v[i] = (now_ns() - t0) / k;
    for (int j = 0; j < k; ++j) close(fds[j]);
  }
  report("epoll_ctl(DEL) of a registered socket", v, r);
  free(fds);

  /* The peek: the client's socket holds an answer the server wrote (the
   * peek leaves it queued), then nothing. */
  static char peek[16384];
  static char answer[sizeof peek];
  static const int sizes[] = {199, 1289, (int)sizeof peek, 0};
  for (size_t z = 0; z < sizeof sizes / sizeof *sizes; ++z) {
    const int size = sizes[z];
    if (size > 0) {
      static const char head[] = "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 14 Dec 2026 08:50:28 GMT\r\n"
                                 "Content-Type: application/json\r\nContent-Length: 45\r\nConnection: keep-alive\r\n\r\n";
      memset(answer, 'a', sizeof answer);
      memcpy(answer, head, sizeof head - 1);
      if (write(srv, answer, size) != size) {
        perror("answer");
        return 1;
      }
      /* Until the whole answer is queued on the client's side. */
      while (recv(cli, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT) < size) {
      }
    }
    for (int i = 0; i < r; ++i) {
      double t0 = now_ns();
      for (int j = 0; j < n; ++j) {
        const ssize_t got = recv(cli, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
        if (got != (size > 0 ? size : -1) || (got < 0 && errno != EAGAIN)) {
          perror("peek");
          return 1;
        }
        sink += got;
      }
      v[i] = (now_ns() - t0) / n;
    }
    char what[64];
    if (size > 0) {
      snprintf(what, sizeof what, "recv(MSG_PEEK), %d bytes queued", size);
    } else {
      snprintf(what, sizeof what, "recv(MSG_PEEK), nothing queued (EAGAIN)");
    }
    report(what, v, r);
    if (size > 0) {
      for (int i = 0; i < r; ++i) {
        double t0 = now_ns();
        for (int j = 0; j < n; ++j) {
          /* What the compiler cannot drop: the last byte changes. */
          peek[size - 1] ^= 1;
          sink += memmem(peek, (size_t)size, "\n\0", 2) != NULL;
        }
        v[i] = (now_ns() - t0) / n;
      }
      snprintf(what, sizeof what, "memmem over the %d bytes peeked", size);
      report(what, v, r);
      for (int i = 0; i < r; ++i) {
        double t0 = now_ns();
        for (int j = 0; j < n; ++j) {
          peek[size - 1] ^= 1;
          sink += nul_after_line_end(peek, (size_t)size);
        }
        v[i] = (now_ns() - t0) / n;
      }
      snprintf(what, sizeof what, "the same with memchr per line end");
      report(what, v, r);
      int left = size;
      while (left > 0) {
        const ssize_t got = read(cli, peek, (size_t)left);
        if (got <= 0) {
          perror("drain");
          return 1;
        }
        left -= (int)got;
      }
    }
  }
  return sink == 42 ? 3 : 0;
}
