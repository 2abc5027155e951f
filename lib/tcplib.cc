// tcplib - TCP channels.  The contract is in tcplib.h.
//
// Every wait is made with poll(), not select(), so that a handle above
// FD_SETSIZE works as well as any.  A read or write that must not wait in
// the system call is made, on a blocking socket the library made itself,
// with MSG_DONTWAIT (no mode switch); any other handle is switched to
// non-blocking for the operation and back to blocking after it.

#include "tcplib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "emsg.h"
#include "lib.h"
#include "lprintf.h"
#include "safelib.h"

namespace {

constexpr const char *kSrc = "tcplib";  // source name given to the fatal stop
constexpr int kChanId = 88;
constexpr int kInbfSize = 2000;        // a new channel's input buffer
constexpr int kReadTimeout = 540000;   // ms, when read_timeout is 0
constexpr int kWriteTimeout = 600000;  // ms, when write_timeout is <= 0
constexpr int kPrintfArea = 4000;      // tcp_printf's working area
constexpr int kBufferMin = 32000;      // smallest output buffer
constexpr int kRawskSize = 1024;       // handles the open-socket table holds
constexpr int kHostName = 190;         // characters asked of gethostname
constexpr int kHostCache = 1000;
constexpr int kHostCopy = 100;  // characters a cached name gives
constexpr int kNameMax = 200;   // characters of a host text used
constexpr int kErrText = 100;   // characters of an error text
constexpr int kLingerSecs = 10;
constexpr int kTrafficMax = 5000000;  // tcp.log is rotated above this
constexpr int kPiece = 100;           // logged bytes per traffic line
constexpr int kCleanArea = 1000;      // tcp_clean's destination
constexpr int kReadRetries = 5;       // reads after a wait said readable
static_assert(2 * kPiece < kCleanArea, "an escaped piece always fits");

// What select() would mark readable: poll reports a pending error or a
// hang-up separately, select reports them as ready so that the next read
// meets them.  (For writing, any event but the exceptional one counts as
// writable for the same reason.)
constexpr short kReadable = POLLIN | POLLHUP | POLLERR;

// One node of the input-buffer pool.
struct Blist {
  char *data;
  int isfree;
  int len;
  Blist *next;
};

Tcp_report_fn err_hook = nullptr;  // error-level reports (tcp_init)
Tcp_report_fn dbg_hook = nullptr;  // debug-level reports (fake_dmsg)
Blist *blist = nullptr;            // the pool, newest first
int blist_tot = 0;                 // bytes ever allocated for the pool
// What the library knows of a handle (0..1023): kOwnSocket for a socket
// it made (tcp_dupsocket; such a socket starts blocking), kNonBlocking
// while tcp_setblockraw has left it non-blocking.  A blocking socket of
// the library's own is read and written without waiting by asking each
// call not to wait (MSG_DONTWAIT), which saves the two mode switches
// around every call and leaves the socket in its mode; any other handle
// gets the switches.
enum : unsigned char { kOwnSocket = 1, kNonBlocking = 2 };
// What is kept of each handle, in one table so that the few low handles a
// run uses share one page of memory.
struct Handle {
  int open;  // 1 while the socket is open
  // The send time-out (SO_SNDTIMEO, ms) last given to the handle, 0 none:
  // tcp_write sets it again only when the channel's write_timeout changed.
  int sndtimeo_ms;
  unsigned char mode;  // kOwnSocket, kNonBlocking
  // Whether the peer has sent data since this process last wrote on the
  // handle (read straight from the socket). The library's use is lockstep,
  // a reply after each command, so everything written has then been
  // acknowledged and a close has nothing to linger for.
  bool answered;
};
Handle handle[kRawskSize];
void mark_answered(int fd, bool on) {
  if (fd >= 0 && fd < kRawskSize) handle[fd].answered = on;
}
// The handle whose writes tcp_write_timed is making without waiting, -1
// none (single-threaded: one timed write at a time).
int dontwait_sk = -1;
char host_cache[kHostCache];  // tcp_hostname's remembered name
FILE *traffic = nullptr;      // tcp.log, once opened

// The reports keep errno: callers record it after reporting in places.
#define REPORT_ERR(...)                  \
  do {                                   \
    int saved_errno_ = errno;            \
    if (err_hook) err_hook(__VA_ARGS__); \
    errno = saved_errno_;                \
  } while (0)
#define REPORT_DBG(...)                  \
  do {                                   \
    int saved_errno_ = errno;            \
    if (dbg_hook) dbg_hook(__VA_ARGS__); \
    errno = saved_errno_;                \
  } while (0)
#define REPORT_INFO(...)      \
  do {                        \
    int saved_errno_ = errno; \
    imsg(__VA_ARGS__);        \
    errno = saved_errno_;     \
  } while (0)

// Durations are measured on the monotonic clock, so a change of the
// wall clock can neither cut a wait short nor stretch it.
int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int now_sec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int>(ts.tv_sec);
}

// Wait up to msec for events on fd.  poll() takes any handle, where
// select()'s sets end at 1024.  A signal does not end the wait early: it is
// resumed with the time left.  Returns 1 with *revents set, 0 on time-out
// (errno 0), -1 on failure (errno set; EBADF for a handle that is not open).
int wait_fd(int fd, short events, int msec, short *revents) {
  if (msec < 0) msec = 0;  // select() refuses a negative time; poll() would wait forever
  const int64_t deadline = now_ms() + msec;
  for (;;) {
    pollfd p{};
    p.fd = fd;
    p.events = events;
    const int64_t left = std::max<int64_t>(0, deadline - now_ms());
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    *revents = p.revents;
    if (r > 0 && (p.revents & POLLNVAL)) {
      errno = EBADF;
      return -1;
    }
    if (r == 0) errno = 0;
    return r;
  }
}

// bounded - msec, or the time left before the channel's deadline when that
// is shorter (0 once it has passed).
int bounded(const Chan *c, int msec) {
  const int left = tcp_time_left(c);
  if (left < 0) return msec;
  return msec < left ? msec : left;
}

// The socket's pending error (SO_ERROR), 0 when none.
int so_error(int fd) {
  int err = 0;
  socklen_t sl = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &sl) != 0) return 0;
  return err;
}

// The port after the colon of "host:port", read like atoi; a text that is
// not a number, or a number that is not a port, gives 0 (the connect then
// fails) rather than a port wrapped to some other value.
int parse_port(const char *s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
  if (*s == '+') s++;
  int v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    v = v * 10 + (*s - '0');
    if (v > 65535) return 0;
  }
  return v;
}

// Whether fd is one of the library's own sockets, made non-blocking.
bool is_nonblocking(int fd) { return fd >= 0 && fd < kRawskSize && handle[fd].mode == (kOwnSocket | kNonBlocking); }

// A blocking connect interrupted by a signal goes on in the kernel; wait
// for it to finish and take its outcome (connect again would say EALREADY).
// msec below 0 waits as long as it takes; otherwise a connect still under
// way after msec fails with ETIMEDOUT.
int connect_finish(int sk, int msec) {
  const int64_t end = now_ms() + msec;
  for (;;) {
    pollfd p{};
    p.fd = sk;
    p.events = POLLOUT;
    const int wait = msec < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, end - now_ms()));
    const int r = poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    // Writable with neither error nor hang-up: the connection is made,
    // and there is no pending error to ask for.
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && (p.revents & POLLOUT) != 0) return 0;
    const int err = so_error(sk);
    if (err == 0) return 0;
    errno = err;
    return -1;
  }
}

// connect_within - connect, waiting at most the time left before the
// channel's deadline: the socket is non-blocking for the connect and
// blocking again afterwards.
int connect_within(Chan *c, int sk, const sockaddr_in *dst) {
  const int left = tcp_time_left(c);
  if (left < 0 || c->noblock) {
    int r = connect(sk, reinterpret_cast<const sockaddr *>(dst), sizeof *dst);
    if (r != 0 && errno == EINTR) r = connect_finish(sk, -1);
    return r;
  }
  if (left == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (!is_nonblocking(sk)) tcp_setblockraw(sk, 0);
  int r = connect(sk, reinterpret_cast<const sockaddr *>(dst), sizeof *dst);
  if (r != 0 && (errno == EINPROGRESS || errno == EINTR)) r = connect_finish(sk, left);
  const int err = errno;
  tcp_setblockraw(sk, 1);
  errno = err;
  return r;
}

void set_text(char *dst, int size, const char *text) { tcplib_ncpy(dst, text, size - 1); }

// expired - the channel's deadline has passed: the operation gives up with
// ETIMEDOUT, so the caller's reason tells a deadline from a peer's error.
bool expired(Chan *c) {
  if (tcp_time_left(c) != 0) return false;
  c->xerrno = ETIMEDOUT;
  set_text(c->erradd, sizeof c->erradd, "deadline");
  return true;
}

void set_mode(int fd, unsigned char mode) {
  if (fd >= 0 && fd < kRawskSize) handle[fd].mode = mode;
}
void set_nonblocking(int fd, bool on) {
  if (fd < 0 || fd >= kRawskSize) return;
  handle[fd].mode =
      static_cast<unsigned char>(on ? (handle[fd].mode | kNonBlocking) : (handle[fd].mode & ~kNonBlocking));
}

// bound_writes - make every blocking system write on sk give up after the
// channel's write time-out (write_timeout, or 600000 ms when it is 0 or
// less), so that a peer that stops reading cannot hold the process
// forever. Set once per handle and again when the time-out changes, so a
// caller that sets write_timeout after connecting gets it too.
void bound_writes(int sk, int write_timeout) {
  const int wt = write_timeout > 0 ? write_timeout : kWriteTimeout;
  const bool known = sk >= 0 && sk < kRawskSize;
  if (known && handle[sk].sndtimeo_ms == wt) return;
  timeval tv{};
  tv.tv_sec = wt / 1000;
  tv.tv_usec = (wt % 1000) * 1000;
  const int saved = errno;
  if (setsockopt(sk, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 && known) handle[sk].sndtimeo_ms = wt;
  errno = saved;
}

// Whether fd is a blocking socket of the library's own.
bool per_call_dontwait(int fd) {
#ifdef MSG_DONTWAIT
  return fd >= 0 && fd < kRawskSize && handle[fd].mode == kOwnSocket;
#else
  (void)fd;
  return false;
#endif
}

// tcp_read for a read that must not wait, made on a blocking socket with
// MSG_DONTWAIT: the same result codes, count and traffic log as tcp_read.
int read_dontwait(Chan *c, char *s, int len) {
#ifdef MSG_DONTWAIT
  errno = 0;
  if (len < 0) len = 0;
  ssize_t got;
  do {
    got = recv(c->sk, s, static_cast<size_t>(len), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  const int n = static_cast<int>(got);
  const int err = errno;
  if (n > 0) {
    c->total_read += n;
    mark_answered(c->sk, true);
  }
  if (c->log_read) tcp_log_data("read", s, n);
  errno = err;
  if (n == 0)
    tcp_set_closed(c);
  else if (n < 0)
    tcp_lasterror(c);
  return n;
#else
  return tcp_read(c, s, len);
#endif
}

// read_hook - tcp_read_timed_raw through the channel's read source (a TLS
// layer): the same results, counters, traffic log and closing.
int read_hook(Chan *c, char *s, int len, int msecs) {
  errno = 0;
  const int r = c->in_fn(c->in_p1, s, len < 0 ? 0 : len, msecs);
  const int err = errno;
  if (r > 0) {
    c->total_read += r;
    mark_answered(c->sk, true);
  }
  if (c->log_read) tcp_log_data("read", s, r);
  if (r > 0) return r;
  if (r == -2) {
    c->xerrno = EAGAIN;
    lprintf(c->erradd, sizeof c->erradd, "after %d seconds", msecs / 1000);
    return -2;
  }
  if (r == 0)
    tcp_set_closed(c);
  else
    c->xerrno = err != 0 ? err : EIO;
  set_text(c->erradd, sizeof c->erradd, "CloseOnRead");
  tcp_close_nice(c);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------
// Start-up, channel records, buffer pool, small routines
// ---------------------------------------------------------------------

void tcp_init(Tcp_report_fn vemsg) {
  err_hook = vemsg;
  if (dbg_hook == nullptr) dbg_hook = fake_dmsg;
  lib_block_write_signals();
}

int fake_dmsg(const char *, ...) { return 0; }

void tcp_new_do(Chan **c, const char *file, int line) {
  (void)file;
  (void)line;
  if (*c != nullptr) REPORT_ERR("tcp_new, not passed null pointer\n");
  Chan *n = static_cast<Chan *>(calloc(1, sizeof(Chan)));
  if (n == nullptr) lib_abort_real(kSrc, __LINE__);
  *c = n;
  n->id = kChanId;
  n->sk = -1;
  n->block = 1;
  tcp_grow_inbf(n, kInbfSize);
}

int tcp_free(Chan **cc) {
  if (cc == nullptr || *cc == nullptr) return 0;
  Chan *c = *cc;
  if (c->sk != -1) {
    tcp_close_nice(c);
    tcp_check_chan(c);
    c->sk = -1;
  }
  if (c->inbf != nullptr) {
    tcp_bf_free(c->inbf);
    c->inbf = nullptr;
  }
  // Only bytes buffered on a channel that never had a socket are left here;
  // a close has already flushed and released the buffer.
  free(c->buffer);
  *cc = nullptr;
  free(c);
  return 1;
}

char *tcp_bf_get(int len) {
  tcp_mutex_wait();
  for (Blist *b = blist; b != nullptr; b = b->next) {
    if (b->isfree && b->len == len) {
      b->isfree = 0;
      tcp_mutex_release();
      return b->data;
    }
  }
  Blist *b = static_cast<Blist *>(calloc(1, sizeof(Blist)));
  char *data = static_cast<char *>(calloc(1, len > 0 ? static_cast<size_t>(len) : 1));
  if (b == nullptr || data == nullptr) lib_abort_real(kSrc, __LINE__);
  b->data = data;
  b->len = len;
  b->isfree = 0;
  b->next = blist;
  blist = b;
  blist_tot += len;
  tcp_mutex_release();
  return data;
}

int tcp_bf_free(char *bf) {
  if (bf == nullptr) return 1;
  tcp_mutex_wait();
  for (Blist *b = blist; b != nullptr; b = b->next) {
    if (b->data == bf) {
      b->isfree = 1;
      tcp_mutex_release();
      return 1;
    }
  }
  tcp_mutex_release();
  REPORT_ERR("tcp_bf_free failed\n");
  abort();
}

int tcp_bf_total() { return blist_tot; }

int tcp_grow_inbf(Chan *c, int len) {
  char *nb = tcp_bf_get(len);
  if (c->inbf != nullptr) {
    // Callers never shrink; should one do so, keep what fits.
    const int keep = std::min(c->maxinbf, len);
    safe_memcpy_real(nb, c->inbf, keep, nb, len, __FILE__, __LINE__);
  }
  tcp_bf_free(c->inbf);
  c->inbf = nb;
  c->maxinbf = len;
  return 1;
}

int tcp_save_sk(int16_t sk, int isopen) {
  if (sk < 0 || sk >= kRawskSize) return 0;
  handle[sk].open = isopen;
  return 1;
}

int tcp_sk_isopen(int sk) {
  if (sk < 0 || sk >= kRawskSize) return 0;
  return handle[sk].open;
}

void tcp_mutex_wait() {}
void tcp_mutex_release() {}
void tcp_mutex_wait2() {}
void tcp_mutex_release2() {}

void tcp_set_deadline(Chan *c, int msec) { c->deadline = msec > 0 ? now_ms() + msec : 0; }

int tcp_time_left(const Chan *c) {
  if (c == nullptr || c->deadline == 0) return -1;
  const int64_t left = c->deadline - now_ms();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

int tcp_lasterror(Chan *c) {
  c->xerrno = errno;
  return c->xerrno;
}

int tcp_wouldblock(Chan *c) {
  const int e = c->xerrno;
  return (e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS || e == ENOTCONN) ? 1 : 0;
}

void tcp_set_closed(Chan *c) {
  if (c != nullptr) c->xerrno = -1;
}

int tcp_isopen(Chan *c) { return (c == nullptr || c->sk == -1) ? 0 : 1; }

int tcp_check_chan(Chan *c) {
  if (c == nullptr) lib_abort_real(kSrc, __LINE__);
  if (c->notfree) {
    REPORT_ERR("Aborting because channel structure has been freed I think %d %d\n", c->sk, c->notfree);
    lib_abort_real(kSrc, __LINE__);
  }
  return 1;
}

char *tcp_error(Chan *c, char *bf) {
  if (c == nullptr) return tcplib_ncpy(bf, "Channel structure is NULL", kErrText);
  if (c->xerrno == 0) return tcplib_ncpy(bf, "Err Code Zero", kErrText);
  if (c->xerrno == -1) return tcplib_ncpy(bf, "Connection was closed.", kErrText);
  const char *t = strerror(c->xerrno);
  return tcplib_ncpy(bf, t != nullptr ? t : "Invalid error code", kErrText);
}

// The channel library's own names for the utility library's copy and
// sleeps: one body each, in safelib and lib.
char *tcplib_ncpy(char *dst, const char *src, int len) { return ncpy(dst, src, len); }

void tcp_lib_msleep(int msec) { lib_msleep(msec); }

void tcp_lib_usleep(int usec) { lib_usleep(usec); }

// ---------------------------------------------------------------------
// Connecting and closing
// ---------------------------------------------------------------------

int tcp_open_x(Chan *cc, const char *hostname, int port, const char *bindout, const char *src, int line) {
  tcp_check_chan(cc);
  if (cc->sk != 0 && cc->sk != -1)
    REPORT_ERR("tcp: tcp_opena called with sk member set to %d %s:%d\n", cc->sk, src, line);
  cc->in_close = 0;
  cc->never_close = 0;
  cc->sk = tcp_open_raw(cc, hostname, port, 0, bindout);
  return cc->sk != -1 ? 1 : 0;
}

int16_t tcp_open_raw(Chan *c, const char *xname, int dst_port, int reuse, const char *bindout) {
  const int start = now_sec();
  c->myname[0] = 0;
  c->theirname[0] = 0;
  if (xname == nullptr || xname[0] == 0) return -1;

  char name[kNameMax + 1];
  tcplib_ncpy(name, xname, kNameMax);
  tcplib_strlwr(name);
  int port = dst_port;
  if (char *colon = strchr(name, ':'); colon != nullptr) {
    *colon = 0;
    port = parse_port(colon + 1);
  }

  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (tcp_isip(name)) {
    dst.sin_addr.s_addr = inet_addr(name);
  } else {
    // getaddrinfo limited to IPv4 gives what gethostbyname gave (the
    // first IPv4 address of the name) without its static result area.
    tcp_mutex_wait2();
    REPORT_INFO("tcp_open_raw(%s)\n", name);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    errno = 0;
    const int rc = getaddrinfo(name, nullptr, &hints, &res);
    tcp_lasterror(c);
    tcp_mutex_release2();
    const int took = now_sec() - start;
    if (took > 4) REPORT_INFO("gethostbyname2 (%s) took %d seconds, disable g_lookup_names\n", name, took);
    if (rc != 0 || res == nullptr || res->ai_addr == nullptr || res->ai_family != AF_INET) {
      if (res != nullptr) freeaddrinfo(res);
      return -1;
    }
    const auto *sin = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
    safe_memcpy_real(&dst.sin_addr, &sin->sin_addr, 4, &dst.sin_addr, sizeof dst.sin_addr, __FILE__, __LINE__);
    dst.sin_family = static_cast<sa_family_t>(res->ai_family);
    freeaddrinfo(res);
  }

  // A connect bounded by the deadline (or a channel that never blocks)
  // starts with a non-blocking socket: no mode switch before it.
  int type = SOCK_STREAM;
#ifdef SOCK_NONBLOCK
  if (c->noblock || tcp_time_left(c) > 0) type |= SOCK_NONBLOCK;
#endif
  const int16_t sk = tcp_dupsocket(dst.sin_family, type, 0);
  c->never_close = 0;
  c->in_close = 0;
  tcp_lasterror(c);
  if (sk == -1) {
    REPORT_INFO("Can't dupsocket connect to {%s} \n", name);
    return -1;
  }
  char etext[kErrText + 1];
  if (c->noblock && !is_nonblocking(sk) && !tcp_setblockraw(sk, 0)) tcp_lasterror(c);
  if (reuse || c->lclport) {
    const int on = 1;
    const int r = setsockopt(sk, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    tcp_lasterror(c);
    if (r != 0) REPORT_INFO("set reuseaddress failed  %.200s \n", tcp_error(c, etext));
  }
  const char *bind_text = bindout != nullptr ? bindout : "";
  if (c->lclport || bind_text[0] != 0) {
    REPORT_DBG("Binding outgoing connection to port %s:%d\n", bind_text, c->lclport);
    sockaddr_in lcl{};
    lcl.sin_family = AF_INET;
    lcl.sin_port = htons(static_cast<uint16_t>(c->lclport));
    lcl.sin_addr.s_addr = bind_text[0] != 0 ? inet_addr(bind_text) : htonl(INADDR_ANY);
    if (bind(sk, reinterpret_cast<const sockaddr *>(&lcl), sizeof lcl) != 0) {
      tcp_lasterror(c);
      REPORT_INFO("LCL Bind failed - %.200s - will bind to free port instead\n", tcp_error(c, etext));
    }
  }

  const int cstart = now_sec();
  const int r = connect_within(c, sk, &dst);
  tcp_lasterror(c);
  if (r == 0 || tcp_wouldblock(c)) {
    // No send time-out yet: tcp_write sets it before any write that can
    // block (most need none: the system takes them at once), and
    // tcp_write_timed never blocks in the system call.
    return sk;
  }

  const int secs = now_sec() - cstart;
  REPORT_INFO("Connect failed %dsec (%s:%d) bind=(%s) %s\n", secs, xname, port, bind_text, tcp_error(c, etext));
  tcp_save_sk(sk, 0);
  if (tcp_socket_close(sk, __FILE__, __LINE__) != 0)
    REPORT_ERR("tcp_socket_close: Socket close failed will retry - notblock\n");
  else
    hcount_close_real(sk, __FILE__, __LINE__);
  lprintf(c->erradd, sizeof c->erradd, "%d osec", secs);
  return -1;
}

int tcp_isip(const char *s) {
  for (; *s != 0; s++)
    if (!((*s >= '0' && *s <= '9') || *s == '.')) return 0;
  return 1;
}

char *tcplib_strlwr(char *s) {
  for (char *p = s; *p != 0; p++)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return s;
}

int16_t tcp_dupsocket(int af, int type, int protocol) {
#ifdef SOCK_CLOEXEC
  // Close-on-exec from the start: one system call instead of two.
  const int fd = socket(af, type | SOCK_CLOEXEC, protocol);
#else
  const int fd = socket(af, type, protocol);
#endif
  if (fd < 0) return -1;
  if (fd > INT16_MAX) {
    // The channel keeps its handle in 16 bits; a larger one would be
    // stored as some other handle.
    close(fd);
    errno = EMFILE;
    return -1;
  }
#ifndef SOCK_CLOEXEC
  tcp_close_on_exec_raw(fd);
#endif
  set_mode(fd, kOwnSocket);  // a new socket blocks, unless asked otherwise
#ifdef SOCK_NONBLOCK
  if ((type & SOCK_NONBLOCK) != 0) set_nonblocking(fd, true);
#endif
  hcount_open_real(fd, __FILE__, __LINE__);
  tcp_save_sk(static_cast<int16_t>(fd), 1);
  return static_cast<int16_t>(fd);
}

int tcp_close_on_exec(Chan *c) {
  if (c->sk == -1) return 0;
  return tcp_close_on_exec_raw(c->sk);
}

int tcp_close_on_exec_raw(int fd) {
  if (fd == -1) return 0;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return 1;
}

int tcp_setblockraw(int fd, int t) {
  int nonblock = t == 0 ? 1 : 0;
  if (fd == -1) return 0;
  if (ioctl(fd, FIONBIO, &nonblock) != 0) {
    // The mode is now unknown: no longer treated as blocking.
    set_nonblocking(fd, true);
    REPORT_DBG("socket_ioctl failed (%s)", strerror(errno));
    return 0;
  }
  set_nonblocking(fd, nonblock != 0);
  return 1;
}

int tcp_setblock(Chan *c, int t) {
  c->block = t;
  if (tcp_setblockraw(c->sk, t)) return 1;
  if (!tcp_isopen(c)) return 0;
  REPORT_INFO("Cant set blocking to %d for socket %d %s\n", t, c->sk, strerror(errno));
  return 0;
}

int tcp_set_nodelay(Chan *c, int on) {
  if (c->sk == -1) return 0;
  const int v = on ? 1 : 0;
  if (setsockopt(c->sk, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    tcp_lasterror(c);
    return 0;
  }
  return 1;
}

int tcp_check_open(Chan *c) { return tcp_check_open_real(c, 0); }

int tcp_check_open_real(Chan *c, int noclose) {
  if (c->sk == -1) return 0;
  short rev = 0;
  // The probe must not wait: a zero time-out (the few microseconds a
  // select() would allow are below poll's resolution).
  const int saved = errno;
  const int r = wait_fd(c->sk, POLLIN | POLLPRI, 0, &rev);
  errno = saved;  // what is recorded below is the caller's last error
  if (r <= 0) return 1;
  if (rev & kReadable) return 1;
  tcp_lasterror(c);
  if (tcp_wouldblock(c)) return 1;
  char etext[kErrText + 1];
  REPORT_ERR("tcp_check_open got except event on socket (%s)\n", tcp_error(c, etext));
  if (!noclose) tcp_close_nice(c);
  return 0;
}

char *tcp_hostname(char *host) {
  if (host_cache[0] == 0) {
    if (gethostname(host, kHostName) != 0) set_text(host, kHostName + 1, "127.0.0.1");
    host[kHostName] = 0;  // a cut name need not be terminated
    tcplib_ncpy(host_cache, host, kHostCache - 1);
    if (char *blank = strchr(host, ' '); blank != nullptr) *blank = 0;
  } else {
    tcplib_ncpy(host, host_cache, kHostCopy);
  }
  return host;
}

int tcp_close_nice(Chan *c) {
  if (c->sk == -1 || c->in_close) return 1;
  c->in_close = 1;
  tcp_buffer_flush(c);
  // The linger waits for the peer to take what is still unsent: never
  // past the deadline, and not at all once it has passed. When the peer
  // has answered since the last write nothing is unsent: no linger.
  const bool all_taken = c->sk >= 0 && c->sk < kRawskSize && handle[c->sk].answered;
  const int left = tcp_time_left(c);
  if (!all_taken) {
    if (left < 0 || left >= kLingerSecs * 1000)
      tcp_setlinger(c, 1, kLingerSecs);
    else
      tcp_setlinger(c, left >= 1000 ? 1 : 0, left / 1000);
  }
#ifndef __linux__
  // Elsewhere a non-blocking close returns at once instead of lingering.
  tcp_setblockraw(c->sk, 0);
#endif
  tcp_save_sk(c->sk, 0);
  const int sk = c->sk;
  if (tcp_socket_close(sk, __FILE__, __LINE__) != 0)
    REPORT_ERR("tcp_socket_close: Socket close failed will retry %s\n", strerror(errno));
  hcount_close_real(sk, __FILE__, __LINE__);
  tcp_check_chan(c);
  c->sk = -1;
  return 1;
}

void tcp_setlinger(Chan *c, int xon, int hunds) {
  linger l{};
  l.l_onoff = xon ? 1 : 0;
  l.l_linger = hunds;
  if (setsockopt(c->sk, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
    REPORT_INFO("Unable to set socket to linger, not serious\n");
}

int tcp_socket_close(int sk, const char *src, int line) {
  (void)src;
  (void)line;
  // Not retried on EINTR: on Linux the handle is gone either way.
  set_mode(sk, 0);
  if (sk >= 0 && sk < kRawskSize) handle[sk].sndtimeo_ms = 0;
  mark_answered(sk, false);
  return close(sk);
}

// ---------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------

int tcp_readline(Chan *c, char *out, int len) {
  if (len < 1) return 0;  // no room even for the terminator
  const int work = len < kInbfSize ? kInbfSize : len;
  const int timeout = c->read_timeout != 0 ? c->read_timeout : kReadTimeout;
  const int max = len > INT_MAX - 100 ? INT_MAX : len + 100;
  int start = 0;
  bool started = false;
  for (;;) {
    if (c->maxinbf < work) tcp_grow_inbf(c, work);
    c->inbf[c->inlen] = 0;
    // The line end is searched by byte count: a 0 byte received inside the
    // line must not hide the line feed after it.
    char *line = c->inbf + c->inupto;
    const int avail = c->inlen - c->inupto;
    char *lf = avail > 0 ? static_cast<char *>(memchr(line, '\n', static_cast<size_t>(avail))) : nullptr;
    if (lf != nullptr) {
      *lf = 0;
      if (lf > line && lf[-1] == '\r') lf[-1] = 0;
      tcplib_ncpy(out, line, len - 1);  // stops at the first 0 byte
      c->inupto = static_cast<int>(lf - c->inbf) + 1;
      return 1;
    }
    if (expired(c)) return 0;
    if (!tcp_readbf(c, bounded(c, timeout), max)) return 0;
    // The limit counts from the first data this call received.
    if (!started) {
      start = now_sec();
      started = true;
    }
    const int secs = now_sec() - start;
    if (secs > timeout / 1000) {
      lprintf(c->erradd, sizeof c->erradd, "after %d seconds", secs);
      return 0;
    }
  }
}

int tcp_readbf(Chan *c, int msec, int max) {
  if (c->inupto > 0) {
    safe_memmove_real(c->inbf, c->inbf + c->inupto, c->inlen - c->inupto + 1, c->inbf, c->maxinbf, __FILE__, __LINE__);
    c->inlen -= c->inupto;
    c->inupto = 0;
  }
  // Two bytes are kept back: one for the 0 byte after the data, one spare.
  int room = c->maxinbf - c->inlen - 2;
  if (room < 1 && c->maxinbf <= max) {
    tcp_grow_inbf(c, c->maxinbf * 2);
    room = c->maxinbf - c->inlen - 2;
  }
  if (room < 1) {
    // A full buffer without a line feed: the line cannot be framed, so it
    // is dropped and reading goes on with whatever follows.
    REPORT_INFO("No end of line in input buffer inupto=%d inlen=%d maxinbf=%d max=%d\n", c->inupto, c->inlen,
                c->maxinbf, max);
    c->inupto = 0;
    c->inlen = 0;
    room = c->maxinbf - 10;
  }

  char *dst = c->inbf + c->inlen;
  int r;
  if (msec > 1000) {
    // A long wait is cut into one-second slices so that close_now is
    // looked at in between.
    const int start = now_sec();
    const int64_t end = now_ms() + msec;
    r = -2;
    for (;;) {
      const int64_t left = end - now_ms();
      if (left <= 0) break;
      const int sec = now_sec();
      r = tcp_read_timed_raw(c, dst, room, static_cast<int>(std::min<int64_t>(1000, left)));
      if (r >= 0) break;
      // An immediate would-block must not turn the slices into a spin.
      if (tcp_wouldblock(c) && now_sec() == sec) tcp_lib_msleep(100);
      if (r != -2 && !tcp_wouldblock(c)) break;
      if (c->close_now) {
        REPORT_INFO("Fake channel close for tcp_set_exit\n");
        r = 0;
        break;
      }
    }
    if (r <= 0) lprintf(c->erradd, sizeof c->erradd, "after %d seconds", now_sec() - start);
  } else {
    r = tcp_read_timed_raw(c, dst, room, msec);
  }
  if (r <= 0) return 0;
  if (c->fixnulls)
    for (int i = 0; i < r; i++)
      if (dst[i] == 0) dst[i] = 'N';
  c->inlen += r;
  c->inbf[c->inlen] = 0;
  return 1;
}

int tcp_read_timed_raw(Chan *c, char *s, int len, int msecs) {
  c->xerrno = 0;
  msecs = bounded(c, msecs);
  if (c->sk == -1) {
    set_text(c->erradd, sizeof c->erradd, "socket invalid");
    return 0;
  }
  if (c->in_fn != nullptr) return read_hook(c, s, len, msecs);
  // The reads below must not wait.  A socket known to be blocking stays
  // so and each read asks not to wait; any other handle is switched to
  // non-blocking here and back to blocking at the end.
  const bool dontwait = per_call_dontwait(c->sk);
  if (dontwait)
    c->block = 0;
  else
    tcp_setblock(c, 0);
  int r = dontwait ? read_dontwait(c, s, len) : tcp_read(c, s, len);
  if (r <= 0) {
    if (!tcp_wouldblock(c)) {
      set_text(c->erradd, sizeof c->erradd, "CloseOnRead");
      tcp_close_nice(c);
      return 0;
    }
    // The liveness probe (tcp_check_open) would be asked here, but right
    // after a read that would block it cannot say no: it returns 1 when it
    // sees nothing, or something readable, and otherwise judges the code
    // just recorded, which is a would-block code.  So it is not asked.
  }
  if (r < 0) {
    const int start = now_sec();
    if (tcp_waitfor(c, msecs)) {
      r = -2;
      for (int i = 0; i < kReadRetries; i++) {
        const int n = dontwait ? read_dontwait(c, s, len) : tcp_read(c, s, len);
        if (n > 0) {
          r = n;
          break;
        }
        if (!tcp_wouldblock(c)) {
          tcp_close_nice(c);
          r = n;
          break;
        }
        tcp_lib_msleep(100);
      }
      if (r == -2) lprintf(c->erradd, sizeof c->erradd, "after %d seconds", now_sec() - start);
    } else {
      r = -2;
      lprintf(c->erradd, sizeof c->erradd, "after %d seconds", now_sec() - start);
    }
  }
  if (dontwait)
    c->block = 1;
  else
    tcp_setblock(c, 1);
  if (r == 0) tcp_close_nice(c);
  return r;
}

int tcp_read(Chan *c, char *s, int len) {
  errno = 0;
  if (c->sk == -1) {
    c->xerrno = -1;
    return 0;
  }
  if (len < 0) len = 0;
  ssize_t got;
  do {
    got = read(c->sk, s, static_cast<size_t>(len));
  } while (got < 0 && errno == EINTR);
  const int n = static_cast<int>(got);
  const int err = errno;
  if (n > 0) {
    c->total_read += n;
    mark_answered(c->sk, true);
  }
  if (c->log_read) tcp_log_data("read", s, n);
  errno = err;  // the traffic log's file calls must not change the code recorded
  if (n == 0)
    tcp_set_closed(c);
  else if (n < 0)
    tcp_lasterror(c);
  return n;
}

int tcp_waitfor(Chan *c, int msec) {
  if (c->sk == -1) return 1;
  char etext[kErrText + 1];
  for (int attempt = 1;; attempt++) {
    short rev = 0;
    const int r = wait_fd(c->sk, POLLIN | POLLPRI, msec, &rev);
    if (r < 0) {
      tcp_lasterror(c);
      REPORT_INFO("tcp_waitfor error so closing socket %d %s\n", r, tcp_error(c, etext));
      tcp_close_nice(c);
      return 0;
    }
    if (r == 0) return 0;
    if (rev & kReadable) return 1;
    if (so_error(c->sk) == 0 && attempt <= 3) {
      REPORT_ERR("tcp: got except event with error value zero, so trying select again sk=%d\n", c->sk);
      continue;
    }
    return 1;
  }
}

// ---------------------------------------------------------------------
// Writing and output buffering
// ---------------------------------------------------------------------

int tcp_printf(Chan *c, const char *fmt, ...) {
  if (c->sk == -1) return 0;
  char bf[kPrintfArea];
  va_list ap;
  va_start(ap, fmt);
  lvprintf(bf, sizeof bf, fmt, ap);
  va_end(ap);
  bf[kPrintfArea - 1] = 0;
  return tcp_send(c, bf, static_cast<int>(strlen(bf)));
}

int tcp_send(Chan *c, const char *bf, int len) {
  int timeout = kWriteTimeout;
  if (c->sk == -1) return 0;
  if (c->write_timeout > 0) timeout = c->write_timeout;
  if (len <= 0) return 1;
  const int sent = tcp_write_timed(c, bf, len, timeout);
  if (sent < len) {
    char etext[kErrText + 1];
    REPORT_INFO("tcp_printf: failed only %d sent %s\n", sent, tcp_error(c, etext));
    tcp_close_nice(c);
    return 0;
  }
  return sent > 0 ? 1 : 0;
}

int tcp_write(Chan *c, const char *s, int len) {
  if (c->sk == -1) return 0;
  if (c->isbuffer) return tcp_buffer_add(c, s, len);
  if (expired(c)) return -1;
  int done = 0;
  if (c->out_fn == nullptr && c->ssl == nullptr) {
    if (per_call_dontwait(c->sk)) {
      // First without waiting: what the system takes at once (usually
      // all of a mail) needs no send time-out set for it.
      const int before = dontwait_sk;
      dontwait_sk = c->sk;
      const int r = tcp_socket_write(c, s, len);
      const int err = errno;
      dontwait_sk = before;
      errno = err;
      if (r >= len) return len;
      if (r > 0) {
        done = r;
      } else if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        tcp_lasterror(c);
        return r;
      }
    }
    bound_writes(c->sk, bounded(c, c->write_timeout > 0 ? c->write_timeout : kWriteTimeout));
  }
  // A blocking write normally takes everything; when the system takes
  // less (a signal, the send time-out) the rest is written after it, so a
  // count below len always means a failure.
  do {
    const int r = tcp_socket_write(c, s + done, len - done);
    if (r <= 0) {
      tcp_lasterror(c);
      return done > 0 ? done : r;
    }
    done += std::min(r, len - done);
  } while (done < len);
  return done;
}

int tcp_write_timed(Chan *c, const char *s, int len, int msecs) {
  int progress = now_sec();
  const int first = progress;
  int sent = 0;
  c->xerrno = 0;
  if (c->sk == -1) {
    c->xerrno = -1;
    return 0;
  }
  if (c->close_now) return 0;
  if (c->isbuffer) return tcp_buffer_add(c, s, len);
  // The writes below must not wait (the waiting is done here, with the
  // time-out); see tcp_read_timed_raw for the two ways of doing that. A
  // write destination of the owner's (out_fn: TLS) owns the socket and its
  // mode, and makes its own bounded waits: the mode is not touched, or a
  // socket it keeps non-blocking would be left blocking and its next wait
  // would be one in the system call, with no time-out at all.
  const bool hooked = c->out_fn != nullptr;
  const bool dontwait = !hooked && per_call_dontwait(c->sk);
  if (dontwait)
    dontwait_sk = c->sk;
  else if (!hooked)
    tcp_setblockraw(c->sk, 0);
  char etext[kErrText + 1];
  while (sent < len) {
    errno = 0;
    const int r = tcp_socket_write(c, s + sent, len - sent);
    if (r <= 0) tcp_lasterror(c);
    if (r > 0) {
      progress = now_sec();
      sent += std::min(r, len - sent);
      continue;
    }
    if (c->mean) break;
    if (tcp_wouldblock(c) && expired(c)) {
      REPORT_INFO("Closing as the deadline passed on write, %d/%d bytes sent\n", sent, len);
      break;
    }
    if (!tcp_wouldblock(c)) {
      REPORT_INFO("Closing as error on socket_write %d %s %p %d %d\n", c->xerrno, tcp_error(c, etext),
                  static_cast<const void *>(s), sent, len - sent);
      tcp_close_nice(c);
      break;
    }
    tcp_lib_msleep(1);
    if (!tcp_wait_write_nice(c, bounded(c, msecs))) {
      tcp_lasterror(c);
      if (expired(c) || tcp_wouldblock(c)) break;
      // A wait that ran out of time leaves errno 0: reported with code 0.
      REPORT_INFO("Closing as error on tcp_wait_write %d\n", c->xerrno);
      tcp_close_nice(c);
      break;
    }
    const int idle = now_sec() - progress;
    if (idle > msecs / 1000) {
      REPORT_INFO("Closing as timeout on write %d %d seconds\n", idle, msecs / 1000);
      break;
    }
    if (c->close_now) {
      REPORT_INFO("tcp: Closing channel on write due to close_now setting\n");
      break;
    }
    if (!tcp_check_open(c)) {
      set_text(c->erradd, sizeof c->erradd, "writeopencheck");
      tcp_close_nice(c);
      break;
    }
  }
  if (dontwait)
    dontwait_sk = -1;
  else if (!hooked)
    tcp_setblockraw(c->sk, 1);
  const int now = now_sec();
  if (sent == 0)
    REPORT_INFO("Unable to send any data upto=0 len=%d, waited %d (%d) seconds\n", len, now - progress, now - first);
  if (sent < len && now - progress > 10)
    REPORT_INFO("tcp: Slow write %d (%d) seconds, %d/%d bytes sent\n", now - progress, now - first, sent, len);
  return sent;
}

int tcp_wait_write_nice(Chan *c, int msec) {
  const int64_t end = now_ms() + msec;
  errno = 0;
  if (msec <= 999) return tcp_wait_write(c, msec);
  int r = 0;
  for (;;) {
    const int64_t left = end - now_ms();
    if (left <= 0) break;
    r = tcp_wait_write(c, static_cast<int>(std::min<int64_t>(1000, left)));
    if (c->sk == -1 || r == 1 || c->close_now) break;
  }
  return r;
}

int tcp_wait_write(Chan *c, int msec) {
  if (c->sk == -1) return 0;
  errno = 0;
  short rev = 0;
  const int r = wait_fd(c->sk, POLLOUT | POLLPRI, msec, &rev);
  if (r <= 0) {
    c->done_open = 0;
    return 0;
  }
  c->done_open = 1;
  if (rev & POLLPRI) {
    const int err = so_error(c->sk);
    if (err != 0) {
      c->xerrno = err;
      return 0;
    }
  }
  return 1;
}

int tcp_socket_write(Chan *c, const char *s, int len) {
  const int r = tcp_socket_write_acc(c, s, len);
  if (r > 0) {
    c->total_sent += r;
    mark_answered(c->sk, false);
  }
  if (c->log_write) {
    const int err = errno;
    tcp_log_data("write", s, r);
    errno = err;
  }
  return r;
}

int tcp_socket_write_acc(Chan *c, const char *s, int len) {
  if (c->out_fn != nullptr) return c->out_fn(c->out_p1, s, len);
  if (c->isbuffer) return tcp_buffer_add(c, s, len);
  if (c->ssl != nullptr) return tcp_write_ssl(c, s, len);
  return tcp_socket_write_raw(c, s, len);
}

int tcp_socket_write_raw(Chan *c, const char *s, int len) {
  if (len < 0) len = 0;
  // send() with MSG_NOSIGNAL: a closed peer gives EPIPE even where the
  // broken-pipe signal has not been ignored yet.
  int flags = MSG_NOSIGNAL;
#ifdef MSG_DONTWAIT
  if (c->sk == dontwait_sk) flags |= MSG_DONTWAIT;
#endif
  ssize_t r;
  do {
    r = send(c->sk, s, static_cast<size_t>(len), flags);
  } while (r < 0 && errno == EINTR);
  return static_cast<int>(r);
}

int tcp_write_ssl(Chan *c, const char *bf, int len) {
  (void)c;
  (void)bf;
  (void)len;
  return -1;
}

int tcp_buffer_add(Chan *c, const char *bf, int len) {
  const int64_t need = static_cast<int64_t>(c->buffer_len) + len;
  if (need > INT_MAX) {
    REPORT_ERR("tcp_buffer_add: output buffer cannot grow by %d bytes\n", len);
    c->xerrno = ENOMEM;  // the reason a caller reports through tcp_error
    return -1;
  }
  if (c->buffer_len_malloced < need) {
    // Geometric growth, so that many small writes cause few resizes.
    int64_t size = 2 * need + 500;
    if (size < kBufferMin) size = kBufferMin;
    if (size < need) size = need;
    if (size > INT_MAX) size = INT_MAX;
    char *nb = static_cast<char *>(realloc(c->buffer, static_cast<size_t>(size)));
    if (nb == nullptr) {
      REPORT_ERR("tcp_buffer_add: output buffer cannot grow to %d bytes\n", static_cast<int>(size));
      c->xerrno = ENOMEM;
      return -1;
    }
    c->buffer = nb;
    c->buffer_len_malloced = static_cast<int>(size);
  }
  if (len != 0)
    safe_memcpy_real(c->buffer + c->buffer_len, bf, len, c->buffer, c->buffer_len_malloced, __FILE__, __LINE__);
  c->buffer_len = static_cast<int>(need);
  return len;
}

void tcp_buffer_flush(Chan *c) {
  if (c->buffer_len == 0) return;
  const int was = c->isbuffer;
  c->isbuffer = 0;
  const int held = c->buffer_len;
  const int r = tcp_write(c, c->buffer, held);
  free(c->buffer);
  c->buffer = nullptr;
  c->buffer_len = 0;
  c->buffer_len_malloced = 0;
  c->isbuffer = was;
  if (r != held) {
    // Part of the collected data is lost: close, so that nothing written
    // later can follow the gap as if the stream were whole.
    char etext[kErrText + 1];
    REPORT_INFO("tcp_buffer_flush: sent only %d of %d bytes %s\n", r > 0 ? r : 0, held, tcp_error(c, etext));
    tcp_close_nice(c);
  }
}

// ---------------------------------------------------------------------
// Traffic log
// ---------------------------------------------------------------------

int tcp_log_data(const char *mode, const char *data, int len) {
  tcp_mutex_wait();
  if (traffic == nullptr) {
    traffic = fopen("tcp.log", "a");
  } else if (lib_file_osize_x(traffic, __FILE__, __LINE__) > kTrafficMax) {
    // Keep exactly one predecessor.
    fclose(traffic);
    remove("tcp2.log");
    rename("tcp.log", "tcp2.log");
    traffic = fopen("tcp.log", "w");
  }
  tcp_mutex_release();

  if (len <= 0) {
    imsg("tcp_%s: %d bytes\n", mode, len);
    if (traffic != nullptr) {
      fprintf(traffic, "tcp_%s: %d bytes\n", mode, len);
      fflush(traffic);
    }
    return 1;
  }
  char tmp[kCleanArea];
  for (int off = 0; off < len; off += kPiece) {
    const int n = std::min(kPiece, len - off);
    tcp_clean(data + off, n, tmp);
    imsg("tcp_%s: [%d] %s\n", mode, n, tmp);
    if (traffic != nullptr) fprintf(traffic, "tcp_%s: [%d] %s\n", mode, n, tmp);
  }
  return 1;
}

int tcp_clean(const char *data, int len, char *tmp) {
  int o = 0;
  for (int i = 0; i < len; i++) {
    const auto b = static_cast<unsigned char>(data[i]);
    const int need = b < 32 ? 2 : 1;
    if (o + need > kCleanArea - 1) break;  // keep room for the 0 byte
    if (b < 32) {
      tmp[o++] = '\\';
      tmp[o++] = b == 0 ? '_' : static_cast<char>(b + 96);
    } else {
      tmp[o++] = static_cast<char>(b);
    }
  }
  tmp[o] = 0;
  return 1;
}
