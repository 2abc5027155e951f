// tcplib_test - TCP channels against real loopback connections.
//
// Each test that needs a peer starts a Peer: a listening socket on
// 127.0.0.1 (port 0, read back) and a thread that accepts one connection
// and runs a script on it (send, trickle, read, stall, close).  Every wait
// in a script and in the library calls under test is bounded; the
// channel's read_timeout / write_timeout are set to small values so that
// the time-out paths take well under a second.

#include "tcplib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emsg.h"
#include "loopback.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------

std::vector<std::string> g_errors;  // what the library sent to its error hook

[[gnu::format(printf, 1, 2)]] int capture_err(const char *fmt, ...) {
  char bf[2000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(bf, sizeof bf, fmt, ap);
  va_end(ap);
  g_errors.emplace_back(bf);
  return 0;
}

long long ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void send_all(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Set in a peer's thread: the test is over, stop waiting for the client.
thread_local const std::atomic<bool> *t_stop = nullptr;

// Wait up to timeout_ms for fd to be readable, in short slices so that a
// peer whose test has ended stops at once.
bool wait_readable(int fd, long long end) {
  while (ms_now() < end) {
    if (t_stop != nullptr && *t_stop) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min(20LL, end - ms_now())));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

// Read until the client closes or timeout_ms pass.
std::string recv_until_close(int fd, int timeout_ms) {
  std::string got;
  const long long end = ms_now() + timeout_ms;
  char bf[65536];
  while (ms_now() < end) {
    if (!wait_readable(fd, end)) break;
    ssize_t n = recv(fd, bf, sizeof bf, 0);
    if (n <= 0) break;
    got.append(bf, static_cast<size_t>(n));
  }
  return got;
}

// Read exactly n bytes (or less at close / after timeout_ms).
std::string recv_n(int fd, size_t n, int timeout_ms) {
  std::string got;
  const long long end = ms_now() + timeout_ms;
  char bf[65536];
  while (got.size() < n && ms_now() < end) {
    if (!wait_readable(fd, end)) break;
    ssize_t r = recv(fd, bf, std::min(sizeof bf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(bf, static_cast<size_t>(r));
  }
  return got;
}

// Close so that the client sees a reset rather than an orderly end.
void reset_close(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// A one-connection loopback peer running a script in a thread.
class Peer {
 public:
  using Script = std::function<void(int fd)>;

  explicit Peer(Script script, int rcvbuf = 0) : listener_(pvtest::Listener::kListen, rcvbuf) {
    thread_ = std::thread([this, script = std::move(script)] {
      // Signals meant for the code under test are not taken here.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      t_stop = &stop_;
      int fd = listener_.accept_within(5000, &stop_);  // nobody came: give up
      if (fd < 0) return;
      script(fd);
      if (!closed_by_script_) close(fd);
    });
  }
  ~Peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_.port(); }
  std::string host() const { return listener_.host(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // The script closed (or reset) the connection itself.
  void closed() { closed_by_script_ = true; }

 private:
  pvtest::Listener listener_;
  std::atomic<bool> closed_by_script_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens.
int dead_port() {
  pvtest::Listener bound(pvtest::Listener::kBoundOnly);
  return bound.port();
}

std::string err_text(Chan *c) {
  char bf[200];
  return tcp_error(c, bf);
}

class TcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.file("t.log");
    emsg_set_flush(1);
    ASSERT_EQ(emsg_open(log_.c_str()), 1);
    tcp_init(capture_err);
    g_errors.clear();
  }
  void TearDown() override {
    if (c_ != nullptr) tcp_free(&c_);
  }
  // Message-log text (every line).
  std::string log() const { return pvtest::read_file(log_); }
  bool logged(const std::string &s) const { return log().find(s) != std::string::npos; }
  int count_logged(const std::string &s) const {
    std::string l = log();
    int n = 0;
    for (size_t p = l.find(s); p != std::string::npos; p = l.find(s, p + 1)) n++;
    return n;
  }
  // A new channel connected to the peer, with short time-outs.
  void connect_to(const Peer &peer, int read_ms = 300, int write_ms = 300) {
    tcp_new(&c_);
    c_->read_timeout = read_ms;
    c_->write_timeout = write_ms;
    ASSERT_EQ(tcp_open(c_, peer.host().c_str(), 25, nullptr), 1) << err_text(c_);
  }
  std::string readline(int len = 999) {
    std::vector<char> out(static_cast<size_t>(len) + 8, 'X');
    last_ok_ = tcp_readline(c_, out.data(), len);
    return last_ok_ ? std::string(out.data()) : std::string("<fail>");
  }

  pvtest::TempDir dir_;
  pvtest::InDir in_{dir_.path()};
  std::string log_;
  Chan *c_ = nullptr;
  int last_ok_ = 0;
};

// ---------------------------------------------------------------------
// Channel record and library state
// ---------------------------------------------------------------------

TEST_F(TcpTest, NewChannelStartsEmptyAndFreesOnce) {
  tcp_new(&c_);
  ASSERT_NE(c_, nullptr);
  EXPECT_EQ(c_->sk, -1);
  EXPECT_EQ(c_->id, 88);
  EXPECT_EQ(c_->block, 1);
  EXPECT_EQ(c_->maxinbf, 2000);
  EXPECT_NE(c_->inbf, nullptr);
  EXPECT_EQ(c_->inupto + c_->inlen + c_->xerrno + c_->total_sent + c_->total_read, 0);
  EXPECT_EQ(c_->noblock + c_->isbuffer + c_->buffer_len + c_->buffer_len_malloced, 0);
  EXPECT_EQ(c_->read_timeout + c_->write_timeout + c_->in_close + c_->notfree, 0);
  EXPECT_EQ(c_->buffer, nullptr);
  EXPECT_EQ(c_->ssl, nullptr);
  EXPECT_EQ(c_->out_fn, nullptr);
  EXPECT_STREQ(c_->erradd, "");
  EXPECT_EQ(tcp_isopen(c_), 0);
  EXPECT_EQ(err_text(c_), "Err Code Zero");

  // A non-NULL target is reported and a fresh channel made all the same.
  Chan *keep = c_;
  tcp_new(&c_);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0], "tcp_new, not passed null pointer\n");
  EXPECT_NE(c_, keep);
  EXPECT_EQ(tcp_free(&keep), 1);

  EXPECT_EQ(tcp_free(&c_), 1);  // never connected: freed without a close
  EXPECT_EQ(c_, nullptr);
  EXPECT_EQ(tcp_free(&c_), 0);
  EXPECT_EQ(tcp_isopen(nullptr), 0);
}

TEST_F(TcpTest, PoolReusesBuffersOfExactlyTheSameSize) {
  // Sizes no channel uses, so that the pool holds none of them yet.
  const int before = tcp_bf_total();
  char *a = tcp_bf_get(3000);
  char *b = tcp_bf_get(3000);
  EXPECT_NE(a, b);
  EXPECT_EQ(tcp_bf_total(), before + 6000);
  std::memcpy(a, "kept", 5);
  EXPECT_EQ(tcp_bf_free(a), 1);
  EXPECT_EQ(tcp_bf_free(nullptr), 1);
  char *again = tcp_bf_get(3000);
  EXPECT_EQ(again, a);
  EXPECT_STREQ(again, "kept");  // a reused buffer keeps its contents
  EXPECT_EQ(tcp_bf_total(), before + 6000);
  tcp_bf_free(b);
  char *other = tcp_bf_get(3001);  // b is free, but not of that size
  EXPECT_NE(other, b);
  EXPECT_EQ(tcp_bf_total(), before + 9001);
  tcp_bf_free(again);
  tcp_bf_free(other);
}

// A millisecond sleep longer than an int holds in microseconds must not wrap
// around to a negative time and return at once. The sleep is cut short by a
// timer signal after 200 ms, so the test waits no longer than that.
TEST(TcpSleep, LongMillisecondSleepDoesNotWrap) {
  struct sigaction quiet {};
  struct sigaction old {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &quiet, &old), 0);
  itimerval once{};
  once.it_value.tv_usec = 200000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &once, nullptr), 0);
  const auto start = std::chrono::steady_clock::now();
  tcp_lib_msleep(2200000);  // 2.2e9 microseconds
  const auto slept = std::chrono::steady_clock::now() - start;
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_GE(slept, 150ms);
}

TEST_F(TcpTest, SmallRoutines) {
  EXPECT_EQ(tcp_save_sk(-1, 1), 0);
  EXPECT_EQ(tcp_save_sk(1024, 1), 0);
  EXPECT_EQ(tcp_sk_isopen(1024), 0);
  EXPECT_EQ(tcp_save_sk(1023, 1), 1);
  EXPECT_EQ(tcp_sk_isopen(1023), 1);
  EXPECT_EQ(tcp_save_sk(1023, 0), 1);
  EXPECT_EQ(tcp_sk_isopen(1023), 0);

  char dst[8];
  std::memset(dst, 'X', sizeof dst);
  tcplib_ncpy(dst, "abcdef", 3);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(dst[3], 0);

  struct {
    const char *s;
    int isip;
  } ips[] = {{"127.0.0.1", 1}, {"", 1}, {"1.2.3.4.5", 1}, {"localhost", 0}, {"10.0.0.1:25", 0}};
  for (const auto &row : ips) {
    SCOPED_TRACE(row.s);
    EXPECT_EQ(tcp_isip(row.s), row.isip);
  }
  char name[] = "Mail.EXAMPLE.org\xC4";
  EXPECT_STREQ(tcplib_strlwr(name), "mail.example.org\xC4");

  tcp_new(&c_);
  struct {
    int code;
    int wouldblock;
  } codes[] = {{EAGAIN, 1}, {EINPROGRESS, 1}, {ENOTCONN, 1}, {0, 0}, {-1, 0}, {EPIPE, 0}, {ECONNREFUSED, 0}};
  for (const auto &row : codes) {
    SCOPED_TRACE(row.code);
    c_->xerrno = row.code;
    EXPECT_EQ(tcp_wouldblock(c_), row.wouldblock);
  }
  c_->xerrno = -1;
  EXPECT_EQ(err_text(c_), "Connection was closed.");
  c_->xerrno = ECONNREFUSED;
  EXPECT_EQ(err_text(c_), strerror(ECONNREFUSED));
  EXPECT_EQ(err_text(nullptr), "Channel structure is NULL");
  errno = ETIMEDOUT;
  EXPECT_EQ(tcp_lasterror(c_), ETIMEDOUT);
  tcp_set_closed(c_);
  EXPECT_EQ(c_->xerrno, -1);
  tcp_set_closed(nullptr);
}

TEST_F(TcpTest, FreedChannelAndForeignBufferAreFatal) {
  tcp_new(&c_);
  c_->notfree = 7;
  EXPECT_EXIT(tcp_check_chan(c_), testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(pvtest::read_file(dir_.file("startstop.log")).find("lib_abort called tcplib:"), std::string::npos);
  c_->notfree = 0;
  char foreign[16];
  EXPECT_EXIT(tcp_bf_free(foreign), testing::KilledBySignal(SIGABRT), "");
}

// ---------------------------------------------------------------------
// Connecting and closing
// ---------------------------------------------------------------------

TEST_F(TcpTest, ConnectsToHostColonPortAndClosesOnce) {
  Peer peer([](int fd) { recv_until_close(fd, 3000); });
  tcp_new(&c_);
  // The port after the colon wins over the one passed.
  ASSERT_EQ(tcp_open(c_, peer.host().c_str(), 25, nullptr), 1) << err_text(c_);
  EXPECT_GE(c_->sk, 0);
  EXPECT_EQ(tcp_isopen(c_), 1);
  EXPECT_EQ(tcp_sk_isopen(c_->sk), 1);
  EXPECT_FALSE(logged("tcp_open_raw("));  // an address text is not looked up
  EXPECT_EQ(fcntl(c_->sk, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(tcp_check_open(c_), 1);  // idle and connected

  const int sk = c_->sk;
  EXPECT_EQ(tcp_close_nice(c_), 1);
  EXPECT_EQ(c_->sk, -1);
  EXPECT_EQ(c_->in_close, 1);
  EXPECT_EQ(tcp_sk_isopen(sk), 0);
  EXPECT_EQ(tcp_close_nice(c_), 1);  // a second close does nothing
  EXPECT_EQ(tcp_check_open(c_), 0);
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(TcpTest, NameIsLookedUpInLowerCase) {
  Peer peer([](int fd) { send_all(fd, "220 hi\r\n"); });
  tcp_new(&c_);
  c_->read_timeout = 500;
  const std::string host = "LOCALHOST:" + std::to_string(peer.port());
  ASSERT_EQ(tcp_open(c_, host.c_str(), 25, nullptr), 1) << err_text(c_);
  EXPECT_TRUE(logged("tcp_open_raw(localhost)\n"));
  EXPECT_EQ(readline(), "220 hi");
}

TEST_F(TcpTest, RefusedConnectionIsReportedAndLeavesNoSocket) {
  const int port = dead_port();
  tcp_new(&c_);
  EXPECT_EQ(tcp_open(c_, "127.0.0.1", port, nullptr), 0);
  EXPECT_EQ(c_->sk, -1);
  EXPECT_STREQ(c_->erradd, "0 osec");
  EXPECT_EQ(err_text(c_), strerror(ECONNREFUSED));
  const std::string want =
      "Connect failed 0sec (127.0.0.1:" + std::to_string(port) + ") bind=() " + strerror(ECONNREFUSED) + "\n";
  EXPECT_EQ(count_logged(want), 1) << log();
  // The host text is named exactly as it was passed.
  const std::string colon = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(tcp_open(c_, colon.c_str(), 25, nullptr), 0);
  EXPECT_TRUE(logged("Connect failed 0sec (" + colon + ":" + std::to_string(port) + ")"));
  // The same through the connect bounded by a deadline (non-blocking
  // socket, waited for with poll): the peer's refusal, not a time-out.
  tcp_free(&c_);
  tcp_new(&c_);
  tcp_set_deadline(c_, 5000);
  EXPECT_EQ(tcp_open(c_, "127.0.0.1", port, nullptr), 0);
  EXPECT_EQ(c_->sk, -1);
  EXPECT_EQ(err_text(c_), strerror(ECONNREFUSED));
}

TEST_F(TcpTest, EmptyHostMakesNoSocket) {
  tcp_new(&c_);
  EXPECT_EQ(tcp_open(c_, "", 25, nullptr), 0);
  EXPECT_EQ(c_->sk, -1);
  EXPECT_EQ(err_text(c_), "Err Code Zero");
  EXPECT_EQ(log(), "");
}

TEST_F(TcpTest, OpeningAnOpenChannelWarnsAndLeavesTheFirstSocket) {
  Peer peer([](int fd) { recv_until_close(fd, 2000); });
  Peer peer2([](int fd) { recv_until_close(fd, 2000); });
  connect_to(peer);
  const int first = c_->sk;
  const int line = __LINE__ + 1;
  ASSERT_EQ(tcp_open(c_, peer2.host().c_str(), 25, nullptr), 1);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0], "tcp: tcp_opena called with sk member set to " + std::to_string(first) + " " + __FILE__ + ":" +
                             std::to_string(line) + "\n");
  EXPECT_NE(c_->sk, first);
  EXPECT_NE(fcntl(first, F_GETFD), -1);  // still open
  close(first);
}

TEST_F(TcpTest, BindsToTheGivenLocalAddressOrGoesOnWithout) {
  Peer peer([](int fd) { recv_until_close(fd, 2000); });
  tcp_new(&c_);
  ASSERT_EQ(tcp_open(c_, peer.host().c_str(), 25, "127.0.0.1"), 1);
  sockaddr_in me{};
  socklen_t sl = sizeof me;
  getsockname(c_->sk, reinterpret_cast<sockaddr *>(&me), &sl);
  EXPECT_EQ(ntohl(me.sin_addr.s_addr), INADDR_LOOPBACK);
  tcp_close_nice(c_);

  // An address that is not local: reported, and the connect goes on.
  Peer peer2([](int fd) { recv_until_close(fd, 2000); });
  ASSERT_EQ(tcp_open(c_, peer2.host().c_str(), 25, "192.0.2.1"), 1);
  EXPECT_TRUE(
      logged("LCL Bind failed - " + std::string(strerror(EADDRNOTAVAIL)) + " - will bind to free port instead\n"))
      << log();
}

TEST_F(TcpTest, NonBlockingConnectThenReads) {
  Peer peer([](int fd) {
    std::this_thread::sleep_for(50ms);
    send_all(fd, "220 later\r\n");
  });
  tcp_new(&c_);
  c_->noblock = 1;
  c_->read_timeout = 1000;
  ASSERT_EQ(tcp_open(c_, peer.host().c_str(), 25, nullptr), 1) << err_text(c_);
  EXPECT_EQ(readline(), "220 later");
}

TEST_F(TcpTest, PeerThatClosedStillLooksOpenUntilTheRead) {
  Peer peer([](int) {});
  connect_to(peer);
  peer.join();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tcp_check_open(c_), 1);  // readable: the end is found by the read
  EXPECT_EQ(c_->sk != -1, true);
  EXPECT_EQ(readline(), "<fail>");
  EXPECT_EQ(c_->sk, -1);
}

TEST_F(TcpTest, HostNameIsAskedOnceAndRemembered) {
  char sys[256] = {};
  gethostname(sys, 190);
  char first[300];
  char second[300];
  std::memset(second, 'X', sizeof second);
  tcp_hostname(first);
  tcp_hostname(second);
  std::string want = sys;
  if (want.empty()) want = "127.0.0.1";
  EXPECT_EQ(std::string(first), want.substr(0, want.find(' ')));
  EXPECT_EQ(std::string(second), want.substr(0, 100));
  EXPECT_EQ(second[100], 0);
}

// ---------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------

struct LineCase {
  const char *name;
  std::vector<std::string> segments;  // sent with a short pause between
  std::vector<std::string> want;      // lines expected, in order
};

TEST_F(TcpTest, ReadsLinesHoweverTheyArrive) {
  const LineCase cases[] = {
      {"crlf", {"250 OK\r\n"}, {"250 OK"}},
      {"bare lf", {"250 OK\n"}, {"250 OK"}},
      {"cr inside stays", {"a\rb\r\n"}, {"a\rb"}},
      {"bare cr does not end a line", {"a\rb\n"}, {"a\rb"}},
      {"empty line", {"\r\n"}, {""}},
      {"two in one segment", {"220 a\r\n250 b\r\n"}, {"220 a", "250 b"}},
      {"trickled", {"2", "50", " O", "K\r", "\n"}, {"250 OK"}},
      {"joined across segments", {"a\r\nb", "c\r\nd\r", "\n"}, {"a", "bc", "d"}},
      {"lf alone is its own segment", {"x", "\n", "y\n"}, {"x", "y"}},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    g_errors.clear();
    Peer peer([&row](int fd) {
      for (const auto &s : row.segments) {
        send_all(fd, s);
        std::this_thread::sleep_for(15ms);
      }
      recv_until_close(fd, 3000);
    });
    connect_to(peer, 3000);  // sliced one-second waits; data comes at once
    for (const auto &want : row.want) EXPECT_EQ(readline(), want);
    tcp_free(&c_);
  }
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(TcpTest, LinesAlreadyBufferedNeedNoRead) {
  Peer peer([](int fd) {
    send_all(fd, "220 a\r\n250 b\r\n1\r\n2\r\n3\r\n4\r\n5\r\n");
    recv_until_close(fd, 3000);
  });
  connect_to(peer);
  std::this_thread::sleep_for(50ms);  // all of it arrives before the first read
  EXPECT_EQ(readline(), "220 a");
  const int read_so_far = c_->total_read;
  EXPECT_EQ(read_so_far, 29);
  const long long t0 = ms_now();
  EXPECT_EQ(readline(), "250 b");
  EXPECT_LT(ms_now() - t0, 200);  // served from memory, no wait
  EXPECT_EQ(c_->total_read, read_so_far);
  // Lines served one by one swap the same two pool buffers.
  const int pool = tcp_bf_total();
  for (int i = 1; i <= 5; i++) EXPECT_EQ(readline(), std::to_string(i));
  EXPECT_LE(tcp_bf_total() - pool, 2000);
}

TEST_F(TcpTest, LongLinesAreCutAndOverfullBuffersDropped) {
  const std::string l1500(1500, 'a');
  const std::string l2500 = std::string(1998, 'b') + std::string(502, 'c');
  const std::string l4500(4500, 'd');
  Peer peer([&](int fd) {
    send_all(fd, l1500 + "\r\nnext\r\n");
    send_all(fd, l2500 + "\r\nafter\r\n");
    send_all(fd, l4500 + "\r\n");
    recv_until_close(fd, 3000);
  });
  connect_to(peer, 3000);
  // The caller's limit: len-1 characters, the rest of the line dropped.
  EXPECT_EQ(readline(999), std::string(998, 'a'));
  EXPECT_EQ(readline(999), "next");
  // A full 2000-byte buffer without a line feed is reported and dropped.
  EXPECT_EQ(readline(999), std::string(502, 'c'));
  EXPECT_EQ(count_logged("No end of line in input buffer inupto=0 inlen=1998 maxinbf=2000 "
                         "max=1099\n"),
            1)
      << log();
  EXPECT_EQ(readline(999), "after");
  // A larger limit grows the buffer instead.
  EXPECT_EQ(readline(5000), l4500);
  EXPECT_EQ(count_logged("No end of line"), 1);
}

TEST_F(TcpTest, ZeroByteEndsTheLineTextButNotTheLine) {
  Peer peer([](int fd) {
    send_all(fd, std::string("ab\0cd\r\nnext\r\n", 13));
    recv_until_close(fd, 3000);
  });
  connect_to(peer, 800);
  const long long t0 = ms_now();
  EXPECT_EQ(readline(), "ab");  // the line feed after the 0 byte is found
  EXPECT_EQ(readline(), "next");
  EXPECT_LT(ms_now() - t0, 400);  // no time-out was waited for
  EXPECT_FALSE(logged("Found nulls"));
}

TEST_F(TcpTest, FixnullsStoresZeroBytesAsN) {
  Peer peer([](int fd) {
    send_all(fd, std::string("ab\0cd\r\n", 7));
    recv_until_close(fd, 3000);
  });
  connect_to(peer);
  c_->fixnulls = 1;
  EXPECT_EQ(readline(), "abNcd");
}

TEST_F(TcpTest, EndOfStreamBeforeAndAfterALine) {
  {
    Peer peer([](int fd) { send_all(fd, "220 bye\r\npartial"); });
    connect_to(peer);
    std::this_thread::sleep_for(50ms);  // the end is there before the read
    EXPECT_EQ(readline(), "220 bye");
    EXPECT_EQ(readline(), "<fail>");  // a last line without LF is not returned
    EXPECT_EQ(c_->sk, -1);
    EXPECT_EQ(err_text(c_), "Connection was closed.");
    EXPECT_STREQ(c_->erradd, "CloseOnRead");
    tcp_free(&c_);
  }
  {
    Peer peer([&peer](int fd) {
      recv_n(fd, 4, 2000);  // wait until the client is reading
      reset_close(fd);
      peer.closed();
    });
    connect_to(peer, 1000);
    ASSERT_EQ(tcp_printf(c_, "EHLO"), 1);
    EXPECT_EQ(readline(), "<fail>");
    EXPECT_EQ(c_->sk, -1);
    EXPECT_EQ(err_text(c_), strerror(ECONNRESET));
  }
}

TEST_F(TcpTest, ReadTimeOutLeavesTheChannelOpen) {
  std::atomic<bool> done{false};
  Peer peer([&done](int) {
    while (!done) std::this_thread::sleep_for(5ms);
  });
  connect_to(peer, 200);
  const long long t0 = ms_now();
  EXPECT_EQ(readline(), "<fail>");
  const long long took = ms_now() - t0;
  EXPECT_GE(took, 190);
  EXPECT_LT(took, 900);
  EXPECT_NE(c_->sk, -1);
  EXPECT_EQ(c_->xerrno, EAGAIN);
  EXPECT_EQ(err_text(c_), strerror(EAGAIN));
  // Whole seconds since the wait began: 0, or 1 across a second's edge.
  EXPECT_TRUE(std::string(c_->erradd) == "after 0 seconds" || std::string(c_->erradd) == "after 1 seconds")
      << c_->erradd;
  EXPECT_EQ(c_->block, 1);
  EXPECT_EQ(fcntl(c_->sk, F_GETFL) & O_NONBLOCK, 0);  // back in blocking mode

  // A negative time-out does not wait (rather than forever).
  c_->read_timeout = -5;
  const long long t1 = ms_now();
  EXPECT_EQ(readline(), "<fail>");
  EXPECT_LT(ms_now() - t1, 150);
  done = true;
}

TEST_F(TcpTest, ReadingWithoutASocket) {
  tcp_new(&c_);
  EXPECT_EQ(readline(), "<fail>");
  EXPECT_EQ(err_text(c_), "Err Code Zero");
  // The sliced wait of the default time-out notes its seconds last.
  EXPECT_STREQ(c_->erradd, "after 0 seconds");
  c_->read_timeout = 300;
  EXPECT_EQ(readline(), "<fail>");
  EXPECT_STREQ(c_->erradd, "socket invalid");
  EXPECT_EQ(log(), "");
  char out[4];
  EXPECT_EQ(tcp_readline(c_, out, 0), 0);
}

// Waits take any handle: a socket moved above 1024 (where select()'s
// descriptor sets end) is read and written like any other.
TEST_F(TcpTest, HandleAbove1024IsServed) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 2100) {
    rl.rlim_cur = std::min<rlim_t>(4096, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 2100) GTEST_SKIP() << "cannot raise the handle limit";
  Peer peer([](int fd) {
    std::string got = recv_n(fd, 6, 2000);
    std::this_thread::sleep_for(100ms);  // the reader has to wait
    send_all(fd, "250 " + got.substr(0, 4) + "\r\n");
    recv_until_close(fd, 3000);
  });
  connect_to(peer, 1000);
  const int high = 2000;
  ASSERT_EQ(dup2(c_->sk, high), high);
  close(c_->sk);
  c_->sk = high;
  ASSERT_EQ(tcp_printf(c_, "NOOP\r\n"), 1);
  EXPECT_EQ(readline(), "250 NOOP");
  EXPECT_EQ(tcp_check_open(c_), 1);
  // And the time-out path.
  c_->read_timeout = 100;
  EXPECT_EQ(readline(), "<fail>");
  EXPECT_EQ(c_->sk, high);
  tcp_close_nice(c_);
  EXPECT_EQ(fcntl(high, F_GETFD), -1);
}

void on_alarm(int) {}

// A signal arriving while the reader waits does not end the wait or close
// the channel.
TEST_F(TcpTest, SignalDuringAWaitIsNotAnError) {
  struct sigaction sa {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: poll and read see EINTR
  struct sigaction old {};
  sigaction(SIGALRM, &sa, &old);
  Peer peer([](int fd) {
    std::this_thread::sleep_for(250ms);
    send_all(fd, "220 late\r\n");
    recv_until_close(fd, 3000);
  });
  connect_to(peer, 1000);
  itimerval it{};
  it.it_value.tv_usec = 50000;
  it.it_interval.tv_usec = 50000;
  setitimer(ITIMER_REAL, &it, nullptr);
  EXPECT_EQ(readline(), "220 late");
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_NE(c_->sk, -1);
  EXPECT_FALSE(logged("tcp_waitfor error"));
}

// ---------------------------------------------------------------------
// Writing and output buffering
// ---------------------------------------------------------------------

TEST_F(TcpTest, PrintfSendsTheWholeTextUpTo3999Characters) {
  std::string got;
  Peer peer([&got](int fd) { got = recv_until_close(fd, 3000); });
  connect_to(peer);
  EXPECT_EQ(tcp_printf(c_, "HELO %s\r\n", "example.org"), 1);
  EXPECT_EQ(c_->total_sent, 18);
  EXPECT_EQ(tcp_printf(c_, "%s", ""), 1);  // empty: nothing sent
  EXPECT_EQ(c_->total_sent, 18);
  const std::string big(5000, 'x');
  EXPECT_EQ(tcp_printf(c_, "%s", big.c_str()), 1);
  EXPECT_EQ(c_->total_sent, 18 + 3999);
  EXPECT_EQ(tcp_write(c_, "QUIT\r\n", 6), 6);
  tcp_close_nice(c_);
  peer.join();
  EXPECT_EQ(got, "HELO example.org\r\n" + std::string(3999, 'x') + "QUIT\r\n");
  EXPECT_EQ(log(), "");
}

TEST_F(TcpTest, WritesWithoutASocketFailQuietly) {
  tcp_new(&c_);
  EXPECT_EQ(tcp_printf(c_, "HELO x\r\n"), 0);
  EXPECT_EQ(tcp_write(c_, "x", 1), 0);
  EXPECT_EQ(tcp_write_timed(c_, "x", 1, 100), 0);
  EXPECT_EQ(c_->xerrno, -1);
  EXPECT_EQ(log(), "");
}

// A counting destination that replaces the socket.
struct Sink {
  std::string data;
  int calls = 0;
  int take = 1 << 30;  // at most this many bytes per call
  int fail = 0;        // return -1
};

int sink_fn(void *p1, const char *data, int len) {
  auto *s = static_cast<Sink *>(p1);
  s->calls++;
  if (s->fail) return -1;
  const int n = std::min(len, s->take);
  s->data.append(data, static_cast<size_t>(n));
  return n;
}

TEST_F(TcpTest, OutputBufferGrowsAndFlushesInOneWrite) {
  std::string got;
  Peer peer([&got](int fd) { got = recv_until_close(fd, 3000); });
  connect_to(peer);
  c_->isbuffer = 1;
  EXPECT_EQ(tcp_write(c_, "0123456789", 10), 10);
  EXPECT_EQ(c_->buffer_len, 10);
  EXPECT_EQ(c_->buffer_len_malloced, 32000);
  EXPECT_EQ(c_->total_sent, 0);
  const std::string big(40000, 'b');
  EXPECT_EQ(tcp_write(c_, big.data(), 40000), 40000);
  EXPECT_EQ(c_->buffer_len, 40010);
  EXPECT_EQ(c_->buffer_len_malloced, 80520);
  EXPECT_EQ(tcp_printf(c_, "%s\r\n", "tail"), 1);  // printf is buffered too
  EXPECT_EQ(c_->buffer_len, 40016);

  Sink sink;
  c_->out_fn = sink_fn;
  c_->out_p1 = &sink;
  tcp_buffer_flush(c_);
  EXPECT_EQ(sink.calls, 1);  // one write, though isbuffer is set
  EXPECT_EQ(sink.data, "0123456789" + big + "tail\r\n");
  EXPECT_EQ(c_->buffer, nullptr);
  EXPECT_EQ(c_->buffer_len, 0);
  EXPECT_EQ(c_->buffer_len_malloced, 0);
  EXPECT_EQ(c_->isbuffer, 1);
  EXPECT_EQ(c_->total_sent, 40016);
  tcp_buffer_flush(c_);  // empty: nothing
  EXPECT_EQ(sink.calls, 1);

  // The close flushes what is held to the socket.
  c_->out_fn = nullptr;
  EXPECT_EQ(tcp_printf(c_, "DATA\r\n"), 1);
  EXPECT_EQ(tcp_write(c_, "x\r\n.\r\n", 6), 6);
  EXPECT_EQ(c_->total_sent, 40016);  // held, not sent
  tcp_close_nice(c_);
  peer.join();
  EXPECT_EQ(got, "DATA\r\nx\r\n.\r\n");
  EXPECT_EQ(c_->buffer, nullptr);
}

TEST_F(TcpTest, WriteRoutingShortWritesAndTls) {
  Peer peer([](int fd) { recv_until_close(fd, 3000); });
  connect_to(peer);
  Sink sink;
  sink.take = 3;
  c_->out_fn = sink_fn;
  c_->out_p1 = &sink;
  // A destination that takes less than offered gets the rest after it.
  EXPECT_EQ(tcp_write(c_, "0123456789", 10), 10);
  EXPECT_EQ(sink.data, "0123456789");
  EXPECT_EQ(sink.calls, 4);
  EXPECT_EQ(c_->total_sent, 10);
  EXPECT_EQ(tcp_printf(c_, "%s", "abcde"), 1);
  EXPECT_EQ(sink.data, "0123456789abcde");
  sink.fail = 1;
  EXPECT_LT(tcp_write(c_, "x", 1), 0);
  EXPECT_EQ(c_->total_sent, 15);

  c_->out_fn = nullptr;
  Myssl tls{};
  c_->ssl = &tls;
  EXPECT_EQ(tcp_write(c_, "x", 1), -1);
  EXPECT_EQ(tcp_socket_write(c_, "x", 1), -1);
  c_->ssl = nullptr;
}

TEST_F(TcpTest, FlushThatCannotSendClosesTheChannel) {
  Peer peer([](int fd) { recv_until_close(fd, 3000); });
  connect_to(peer);
  c_->isbuffer = 1;
  EXPECT_EQ(tcp_printf(c_, "Subject: x\r\n"), 1);
  Sink sink;
  sink.fail = 1;
  c_->out_fn = sink_fn;
  c_->out_p1 = &sink;
  tcp_buffer_flush(c_);
  EXPECT_EQ(c_->sk, -1);  // nothing can follow the lost bytes
  EXPECT_EQ(c_->buffer, nullptr);
  EXPECT_TRUE(logged("tcp_buffer_flush: sent only 0 of 12 bytes")) << log();
  EXPECT_EQ(tcp_write(c_, ".\r\n", 3), 0);
}

TEST_F(TcpTest, PeerThatResetsFailsThePrintf) {
  Peer peer([&peer](int fd) {
    reset_close(fd);
    peer.closed();
  });
  connect_to(peer);
  peer.join();
  std::this_thread::sleep_for(20ms);
  int ok = 1;
  for (int i = 0; i < 3 && ok; i++) ok = tcp_printf(c_, "RSET\r\n");
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(c_->sk, -1);
  EXPECT_TRUE(logged("Closing as error on socket_write ")) << log();
  EXPECT_TRUE(logged("tcp_printf: failed only 0 sent ")) << log();
}

// The close lingers only when something may be unsent: a reply read
// before the last write spares nothing. Here the peer answered once, then
// stopped reading a large write; the close waits until the peer drops the
// connection (about 1.5 s after it began), where a close that skipped the
// linger would return at once.
TEST_F(TcpTest, CloseLingersWhenDataWrittenAfterTheLastReply) {
  Peer peer(
      [&peer](int fd) {
        send_all(fd, "220 hi\r\n");
        std::this_thread::sleep_for(1500ms);
        close(fd);
        peer.closed();
      },
      4096);
  connect_to(peer, 300, 200);
  EXPECT_EQ(readline(), "220 hi");
  int sndbuf = 4096;
  setsockopt(c_->sk, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  const std::string big(1 << 20, 'u');
  EXPECT_LT(tcp_write(c_, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
  ASSERT_NE(c_->sk, -1);
  const long long t0 = ms_now();
  tcp_close_nice(c_);
  const long long took = ms_now() - t0;
  EXPECT_EQ(c_->sk, -1);
  EXPECT_GT(took, 500);
  EXPECT_LT(took, 3000);
}

// A peer that stops reading: the timed write gives up after write_timeout
// and closes the channel.  The peer drops the connection later, which ends
// the close's linger (a lingering close waits for unsent data).
TEST_F(TcpTest, PeerThatStopsReadingTimesOutTheWrite) {
  Peer peer(
      [&peer](int fd) {
        std::this_thread::sleep_for(2000ms);
        close(fd);
        peer.closed();
      },
      4096);
  connect_to(peer, 300, 200);
  int sndbuf = 4096;
  setsockopt(c_->sk, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  const std::string chunk(3000, 'z');
  int ok = 1;
  int sent = 0;
  const long long t0 = ms_now();
  for (int i = 0; i < 2000 && ok; i++) {
    ok = tcp_printf(c_, "%s", chunk.c_str());
    if (ok) sent++;
  }
  EXPECT_EQ(ok, 0);
  EXPECT_LT(ms_now() - t0, 3500);
  EXPECT_EQ(c_->sk, -1);
  EXPECT_GT(sent, 0);
  // Normally the wait for writability runs out (code 0).  The system may
  // also call a nearly full socket writable while the write still finds no
  // room; then the write's own clock gives up after a whole second.
  if (c_->done_open == 0) {
    EXPECT_TRUE(logged("Closing as error on tcp_wait_write 0\n")) << log();
    EXPECT_TRUE(logged(" sent Err Code Zero\n")) << log();
  } else {
    EXPECT_TRUE(logged("Closing as timeout on write 1 0 seconds\n")) << log();
    EXPECT_TRUE(logged(std::string(" sent ") + strerror(EAGAIN) + "\n")) << log();
  }
}

// The plain write is bounded by the write time-out too, also when the
// time-out is set after connecting (as a caller of a session that connects
// for it must do).
TEST_F(TcpTest, PlainWriteToAStalledPeerEnds) {
  for (const bool set_after : {false, true}) {
    SCOPED_TRACE(set_after ? "time-out set after connecting" : "time-out set before");
    Peer peer(
        [&peer](int fd) {
          std::this_thread::sleep_for(1500ms);
          close(fd);
          peer.closed();
        },
        4096);
    connect_to(peer, 300, set_after ? 0 : 200);
    c_->write_timeout = 200;
    int sndbuf = 4096;
    setsockopt(c_->sk, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    const std::string big(4 << 20, 'q');
    const long long t0 = ms_now();
    const int r = tcp_write(c_, big.data(), static_cast<int>(big.size()));
    EXPECT_LT(ms_now() - t0, 1100);
    EXPECT_LT(r, static_cast<int>(big.size()));
    EXPECT_EQ(c_->xerrno, EAGAIN);
    tcp_free(&c_);
  }
}

// Reads and timed writes do not wait inside the system call, whichever way
// the socket is told so, and between operations the socket is blocking:
// the library's own socket, one it connected without blocking, and a
// handle it did not make (here non-blocking when handed over).
TEST_F(TcpTest, SocketIsBlockingBetweenOperations) {
  const auto nonblocking = [](int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; };
  {
    Peer peer([](int fd) {
      send_all(fd, "220 hi\r\n");
      recv_n(fd, 6, 2000);
      send_all(fd, "250 ok\r\n");
      recv_until_close(fd, 2000);
    });
    connect_to(peer);
    EXPECT_FALSE(nonblocking(c_->sk));
    EXPECT_EQ(readline(), "220 hi");
    EXPECT_FALSE(nonblocking(c_->sk));
    EXPECT_EQ(tcp_printf(c_, "HELO\r\n"), 1);
    EXPECT_FALSE(nonblocking(c_->sk));
    EXPECT_EQ(readline(), "250 ok");
    EXPECT_FALSE(nonblocking(c_->sk));
    EXPECT_EQ(c_->block, 1);
    tcp_free(&c_);
  }
  {
    Peer peer([](int fd) {
      std::this_thread::sleep_for(50ms);
      send_all(fd, "220 later\r\n");
    });
    tcp_new(&c_);
    c_->noblock = 1;
    c_->read_timeout = 1000;
    ASSERT_EQ(tcp_open(c_, peer.host().c_str(), 25, nullptr), 1) << err_text(c_);
    EXPECT_TRUE(nonblocking(c_->sk));
    EXPECT_EQ(readline(), "220 later");
    EXPECT_FALSE(nonblocking(c_->sk));  // the first read leaves it blocking
    tcp_free(&c_);
  }
  {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    send_all(sv[1], "one\r\n");
    tcp_new(&c_);
    c_->read_timeout = 300;
    c_->sk = static_cast<int16_t>(sv[0]);
    EXPECT_EQ(readline(), "one");
    EXPECT_FALSE(nonblocking(sv[0]));
    send_all(sv[1], "two\r\n");
    EXPECT_EQ(readline(), "two");
    EXPECT_FALSE(nonblocking(sv[0]));
    tcp_free(&c_);
    close(sv[1]);
  }
}

// A timed write with mean set gives up at once when the peer's window is
// full: the system write itself must not wait.
TEST_F(TcpTest, TimedWriteNeverWaitsInTheSystemWrite) {
  Peer peer(
      [&peer](int fd) {
        std::this_thread::sleep_for(400ms);
        close(fd);
        peer.closed();
      },
      4096);
  connect_to(peer, 300, 5000);
  int sndbuf = 4096;
  setsockopt(c_->sk, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  c_->mean = 1;
  const std::string big(4 << 20, 'm');
  const long long t0 = ms_now();
  const int sent = tcp_write_timed(c_, big.data(), static_cast<int>(big.size()), 5000);
  EXPECT_LT(ms_now() - t0, 1000);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(big.size()));
  EXPECT_EQ(c_->xerrno, EAGAIN);
  EXPECT_EQ(fcntl(c_->sk, F_GETFL) & O_NONBLOCK, 0);
}

// ---------------------------------------------------------------------
// Traffic log
// ---------------------------------------------------------------------

TEST_F(TcpTest, CleanEscapesControlBytes) {
  struct {
    const char *name;
    std::string in;
    std::string want;
  } rows[] = {
      {"crlf", "220 ready\r\n", "220 ready\\m\\j"},
      {"nul", std::string("a\0b", 3), "a\\_b"},
      {"tab esc us", "\t\x1b\x1f", "\\i\\{\\\x7f"},
      {"high and del unchanged", "\x7f\xc3\xa9", "\x7f\xc3\xa9"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    char tmp[1000];
    EXPECT_EQ(tcp_clean(row.in.data(), static_cast<int>(row.in.size()), tmp), 1);
    EXPECT_EQ(std::string(tmp), row.want);
  }
  // Stops before the area overflows.
  const std::string ctl(600, '\x01');
  char tmp[1000];
  tcp_clean(ctl.data(), 600, tmp);
  EXPECT_EQ(std::strlen(tmp), 998u);
}

TEST_F(TcpTest, TrafficIsLoggedAndTheFileRotated) {
  const std::string body(250, 'r');
  Peer peer([&](int fd) {
    send_all(fd, "220 ready\r\n");
    recv_n(fd, 6, 2000);
    send_all(fd, std::string("\0", 1) + body + "\n");
  });
  connect_to(peer, 1000);
  c_->log_read = 1;
  c_->log_write = 1;
  // Each read is made once its data is there, so that no would-block read
  // ("tcp_read: -1 bytes") enters the log.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(readline(), "220 ready");
  EXPECT_EQ(tcp_printf(c_, "NOOP\r\n"), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(readline(), "");  // stops at the 0 byte
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(readline(), "<fail>");

  const std::string want =
      "tcp_read: [11] 220 ready\\m\\j\n"
      "tcp_write: [6] NOOP\\m\\j\n"
      "tcp_read: [100] \\_" +
      std::string(99, 'r') + "\n" + "tcp_read: [100] " + std::string(100, 'r') + "\n" + "tcp_read: [52] " +
      std::string(51, 'r') + "\\j\n" + "tcp_read: 0 bytes\n";
  EXPECT_EQ(pvtest::read_file(dir_.file("tcp.log")), want);
  EXPECT_TRUE(logged("Info:p=" + std::to_string(getpid()) + "  tcp_read: [11] 220 ready\\m\\j\n")) << log();
  EXPECT_TRUE(logged("  tcp_read: 0 bytes\n"));

  // Past 5000000 bytes the next call starts a new file, keeping one old.
  pvtest::write_file(dir_.file("tcp2.log"), "older\n");
  {
    FILE *f = fopen(dir_.file("tcp.log").c_str(), "a");
    ASSERT_NE(f, nullptr);
    const std::string fill(5000000, '.');
    fwrite(fill.data(), 1, fill.size(), f);
    fclose(f);
  }
  tcp_log_data("write", "x", 1);
  EXPECT_EQ(pvtest::read_file(dir_.file("tcp2.log")).substr(0, want.size()), want);
  tcp_log_data("write", "y", -1);
  EXPECT_EQ(pvtest::read_file(dir_.file("tcp.log")), "tcp_write: [1] x\ntcp_write: -1 bytes\n");
}

}  // namespace
