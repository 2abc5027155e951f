// loopback - the tests' own TCP peers on 127.0.0.1: a listener on a port the
// system chooses, and a scripted SMTP server for the faults a real server
// will not produce on demand.
//
// Listener owns one socket bound to 127.0.0.1 (port 0, read back), listening
// unless made bound-only: a connection to a bound-only port is refused, and
// the port stays taken while the Listener lives, so no other test gets it.
//
// SmtpPeer answers one SMTP client from a script, in a thread of its own.
// The first entry is the greeting; each later entry answers the next command
// line, or, after a reply starting with 354, the end of data. Some entries
// are actions, or say how the reply goes out:
//   "<close>"        close the connection instead of answering;
//   "<trickle>"      send "250-x" lines every 200 ms, for up to 10 s, then
//                    close;
//   "<after MS>text" the reply text after MS milliseconds;
//   "<drip>text"     the reply text one byte every 100 ms.
// When the script is used up the peer answers nothing more and reads until
// the client closes, or until it has been silent for quiet_ms (10 s unless
// given: a shorter one for a client that waits for something the peer
// never sends, such as a TLS handshake). An empty entry is a mistake in the test (it would send
// nothing and wait) and fails the test. Every wait is bounded: 10 s for the
// client to connect and for each line; the destructor stops the waits at once.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace pvtest {

class Listener {
 public:
  enum Mode { kListen, kBoundOnly };
  /// rcvbuf > 0 sets the socket's receive buffer (inherited by accepted
  /// connections) before it listens.
  explicit Listener(Mode mode = kListen, int rcvbuf = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  /// "127.0.0.1:<port>"
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  /// The next connection, waiting at most timeout_ms (0: only one already
  /// waiting) in slices of at most 100 ms, and giving up early once *stop is
  /// set. -1 when none came.
  int accept_within(int timeout_ms, const std::atomic<bool>* stop = nullptr) const;
  /// Closes the socket now (nothing more can connect; a bound-only port is
  /// free again).
  void close_now();
  /// The socket, handed to the caller, who closes it.
  int release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// A listening socket on 127.0.0.1, port chosen by the system, owned by the
/// caller (for tests that drive the socket themselves). -1 on failure (which
/// fails the test).
int listen_loopback(int* port);

class SmtpPeer {
 public:
  explicit SmtpPeer(std::vector<std::string> script, int quiet_ms = 10000);
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  int port() const { return listener_.port(); }
  std::string host() const { return listener_.host(); }
  /// Every byte the client sent; waits for the connection to end.
  const std::string& raw();
  /// The command lines the client sent, without their CR LF (not the
  /// message data between a 354 reply and its end); waits for the
  /// connection to end.
  const std::vector<std::string>& commands();

 private:
  void serve();
  bool wait_in(int fd, int ms);
  bool say(int fd, const std::string& s);
  bool line(int fd, std::string* out, int wait_ms);
  bool step(int fd);
  void join();

  Listener listener_;
  std::vector<std::string> script_;
  int quiet_ms_;
  size_t next_ = 0;
  bool in_data_ = false;
  std::string pending_;
  std::string got_;
  std::vector<std::string> commands_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// Relay - a TCP relay on 127.0.0.1 between a client and the server on
/// 127.0.0.1:target_port that counts the server's flights: each time bytes
/// come from the server after the client spoke last (or first: the
/// greeting), the client has waited for the server once more, one round
/// trip. A TLS handshake's flights count the same way (the server must send
/// no session tickets after it, which a client never waits for). With tls
/// set, the client's last piece of data is its closing alert, sent without
/// waiting for anything: it is left out, so that the server's own closing
/// alert, which may come just before or just after it, belongs to the
/// server's last flight either way. Pieces the client sends within 30 ms
/// of each other are one piece of talk, so a message the server sends that
/// the client never waits for (a session ticket) can't split the client's
/// talk into two and count as a round trip. Serves one connection after another;
/// every wait is bounded (10 s for a connection to come, 10 s of silence
/// ends one).
class Relay {
 public:
  explicit Relay(int target_port, bool tls = false);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return listener_.port(); }
  /// "127.0.0.1:<port>" (or the name given, e.g. "localhost", with the port).
  std::string host(const std::string& name = "127.0.0.1") const { return name + ":" + std::to_string(port()); }
  /// The server's flights in each connection that has ended, in order;
  /// waits up to 10 s for n of them to end.
  std::vector<int> flights(size_t n);

 private:
  void serve();
  int relay(int client, int server);
  bool coalesce_client(int client, int server, const bool* open);

  Listener listener_;
  int target_;
  bool tls_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> ended_{0};
  std::vector<int> flights_;  // written by the thread before ended_ grows
  std::thread thread_;
};

}  // namespace pvtest
