#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace pvtest {

namespace {

constexpr int kWaitMs = 10000;  // for the client to connect, and for each line
// A client's pieces this close together are one piece of talk (Relay).
constexpr int kTalkMs = 30;
constexpr int kSliceMs = 100;  // a wait looks at its stop flag this often

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Waits up to timeout_ms for fd to be readable, in slices, giving up once
// *stop is set.
bool readable_within(int fd, int timeout_ms, const std::atomic<bool>* stop) {
  // The end is fixed once on the monotonic clock, so interrupted or sliced waits do not extend the
  // total.
  const long long end = now_ms() + timeout_ms;
  for (;;) {
    if (stop != nullptr && *stop) return false;
    const long long left = end - now_ms();
    pollfd p{fd, POLLIN, 0};
    // With 250 ms left the polls last about 100, 100 and 50 ms. Once nothing is left the timeout
    // is 0, not negative, since poll takes a negative timeout as endless; a timeout_ms of 0 thus
    // still gets one look.
    const int r = poll(&p, 1, static_cast<int>(left < kSliceMs ? (left > 0 ? left : 0) : kSliceMs));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (left <= 0) return false;
  }
}

}  // namespace

Listener::Listener(Mode mode, int rcvbuf) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (mode == kListen && listen(fd_, 8) != 0)) {
    ADD_FAILURE() << "bind/listen on 127.0.0.1: " << std::strerror(errno);
    return;
  }
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() { close_now(); }

int Listener::accept_within(int timeout_ms, const std::atomic<bool>* stop) const {
  if (fd_ < 0 || !readable_within(fd_, timeout_ms, stop)) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void Listener::close_now() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int Listener::release() {
  const int fd = fd_;
  // Forgetting the descriptor keeps the destructor from closing the socket the caller now owns.
  fd_ = -1;
  return fd;
}

int listen_loopback(int* port) {
  Listener l;
  *port = l.port();
  return l.release();
}

SmtpPeer::SmtpPeer(std::vector<std::string> script, int quiet_ms) : script_(std::move(script)), quiet_ms_(quiet_ms) {
  for (const std::string& s : script_) {
    if (s.empty()) ADD_FAILURE() << "empty SmtpPeer script entry: write \"<close>\" to close";
  }
  thread_ = std::thread([this] { serve(); });
}

SmtpPeer::~SmtpPeer() {
  // Set before the join, or the join could sit out a full wait for a client that never comes.
  stop_ = true;
  join();
}

const std::string& SmtpPeer::raw() {
  join();
  return got_;
}

const std::vector<std::string>& SmtpPeer::commands() {
  join();
  return commands_;
}

void SmtpPeer::join() {
  // raw(), commands() and the destructor may each come here; after the first join the thread is no
  // longer joinable and the call does nothing.
  if (thread_.joinable()) thread_.join();
}

bool SmtpPeer::wait_in(int fd, int ms) { return readable_within(fd, ms, &stop_); }

bool SmtpPeer::say(int fd, const std::string& s) {
  // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return instead
  // of a SIGPIPE that would end the test program.
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// One line (up to its LF) from the connection; false at its end.
bool SmtpPeer::line(int fd, std::string* out, int wait_ms) {
  for (;;) {
    // One recv may bring several lines or part of one. What follows the LF stays in pending_ for
    // the next call, while got_ keeps the whole stream.
    const size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      *out = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      return true;
    }
    char bf[4096];
    if (!wait_in(fd, wait_ms)) return false;
    const ssize_t n = recv(fd, bf, sizeof bf, 0);
    if (n <= 0) return false;
    got_.append(bf, static_cast<size_t>(n));
    pending_.append(bf, static_cast<size_t>(n));
  }
}

// Plays the next entry; false when the connection is to end.
bool SmtpPeer::step(int fd) {
  if (next_ >= script_.size()) return true;
  const std::string& s = script_[next_++];
  if (s == "<close>" || s.empty()) return false;
  if (s.rfind("<after ", 0) == 0) {
    const size_t gt = s.find('>');
    // For "<after 300>250 ok", the number starts at offset 7, atoi stops at the ">" at offset 10,
    // and the reply is the text from offset 11.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(s.c_str() + 7)));
    say(fd, s.substr(gt + 1));
    in_data_ = s.compare(gt + 1, 3, "354") == 0;
    return true;
  }
  if (s.rfind("<drip>", 0) == 0) {
    for (size_t i = 6; i < s.size() && !stop_ && say(fd, s.substr(i, 1)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    in_data_ = s.compare(6, 3, "354") == 0;
    return true;
  }
  if (s == "<trickle>") {
    // 50 lines at 200 ms make the 10 s; a failed send or the stop flag ends it sooner.
    for (int i = 0; i < 50 && !stop_ && say(fd, "250-x\r\n"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  say(fd, s);
  in_data_ = s.rfind("354", 0) == 0;
  return true;
}

void SmtpPeer::serve() {
  const int fd = listener_.accept_within(kWaitMs, &stop_);
  // One client only: the port stops listening as soon as the wait is over, whether or not a
  // connection came.
  listener_.close_now();
  if (fd < 0) return;
  if (step(fd)) {
    std::string l;
    while (line(fd, &l, next_ < script_.size() ? kWaitMs : quiet_ms_)) {
      // Message lines are passed over until the lone dot, which draws the next reply but is not
      // recorded as a command.
      if (in_data_ && l != ".\r\n") continue;
      if (!in_data_) {
        std::string cmd = l.substr(0, l.size() - 1);
        if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
        commands_.push_back(cmd);
      }
      // Cleared before step(), which sets it again if the new reply is a 354.
      in_data_ = false;
      if (!step(fd)) break;
    }
  }
  close(fd);
}

Relay::Relay(int target_port, bool tls) : target_(target_port), tls_(tls) {
  thread_ = std::thread([this] { serve(); });
}

Relay::~Relay() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<int> Relay::flights(size_t n) {
  const long long end = now_ms() + kWaitMs;
  while (ended_ < n && now_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const size_t k = ended_;
  return std::vector<int>(flights_.begin(), flights_.begin() + static_cast<long>(k));
}

void Relay::serve() {
  while (!stop_) {
    const int client = listener_.accept_within(kWaitMs, &stop_);
    if (client < 0) continue;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    int n = -1;
    if (server >= 0 && connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      n = relay(client, server);
    }
    if (server >= 0) close(server);
    close(client);
    flights_.push_back(n);
    ++ended_;
  }
}

// Copies both ways until both sides have ended (or 10 s of silence, or
// stop); returns the server's flights.
// coalesce_client - forward what the client sends within kTalkMs of its
// last piece, as part of that piece. False when the client's side ended.
bool Relay::coalesce_client(int client, int server, const bool* open) {
  for (;;) {
    pollfd p{client, POLLIN, 0};
    const int r = poll(&p, 1, kTalkMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !*open) return true;
    char bf[16384];
    const ssize_t got = recv(client, bf, sizeof bf, 0);
    if (got <= 0) {
      shutdown(server, SHUT_WR);
      return false;
    }
    if (send(server, bf, static_cast<size_t>(got), MSG_NOSIGNAL) != got) return false;
  }
}

int Relay::relay(int client, int server) {
  std::string sides;            // who sent each piece of data, in order: 'C' or 'S'
  bool open[2] = {true, true};  // client, server still sending
  const int fds[2] = {client, server};
  while ((open[0] || open[1]) && !stop_) {
    pollfd p[2] = {{client, static_cast<short>(open[0] ? POLLIN : 0), 0},
                   {server, static_cast<short>(open[1] ? POLLIN : 0), 0}};
    const int r = poll(p, 2, kWaitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char bf[16384];
      const ssize_t got = recv(fds[i], bf, sizeof bf, 0);
      const int to = fds[1 - i];
      if (got <= 0) {
        open[i] = false;
        shutdown(to, SHUT_WR);
        continue;
      }
      sides.push_back(i == 1 ? 'S' : 'C');
      if (send(to, bf, static_cast<size_t>(got), MSG_NOSIGNAL) != got) open[i] = false;
      // What the client sends without waiting (a handshake's last message
      // and the command after it, or a write the kernel handed over in two
      // pieces) is one piece of talk, whatever the server sent meanwhile
      // that the client did not wait for: the client's pieces that follow
      // within kTalkMs are taken before the server's side is looked at
      // again. A client that waits for a reply sends nothing in that time.
      if (i == 0 && open[0] && !coalesce_client(client, server, &open[0])) open[0] = false;
    }
  }
  if (tls_) {
    const size_t last = sides.rfind('C');
    if (last != std::string::npos) sides.erase(last, 1);
  }
  int flights = 0;
  for (size_t i = 0; i < sides.size(); ++i) flights += sides[i] == 'S' && (i == 0 || sides[i - 1] == 'C');
  return flights;
}

}  // namespace pvtest
