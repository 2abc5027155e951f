// tls - TLS over a connected tcplib channel; see tls.h.
#include "tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "emsg.h"
#include "lprintf.h"
#include "tcplib.h"

struct Tls {
  SSL_CTX *ctx = nullptr;
  SSL *ssl = nullptr;
  Chan *c = nullptr;
  bool up = false;  // the handshake finished
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadDefault = 540000;  // the channel's read time-out when 0
// Key exchange: X25519 first (the one key share sent, and the cheapest to
// make and use), then the NIST curves a server without it may want (it
// then asks for one with a HelloRetryRequest, one more round trip).
constexpr const char *kGroups = "X25519:P-256:P-384";
constexpr int kWriteDefault = 600000;  // its write time-out when 0 or less

// The channel's own time-out, or the time left before its deadline when
// that is shorter (tcp_set_deadline).
int within_deadline(const Chan *c, int ms) {
  const int left = tcp_time_left(c);
  return left >= 0 && left < ms ? left : ms;
}
int read_limit(const Chan *c) {
  if (c->read_timeout == 0) return within_deadline(c, kReadDefault);
  return within_deadline(c, c->read_timeout < 0 ? 0 : c->read_timeout);
}
int write_limit(const Chan *c) { return within_deadline(c, c->write_timeout > 0 ? c->write_timeout : kWriteDefault); }

int ms_left(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// wait_for - wait until the socket can do what OpenSSL asked for (read or
// write), at most until end. 1 ready, 0 time-out, -1 a failing wait.
int wait_for(int fd, int want, Clock::time_point end) {
  for (;;) {
    pollfd p{};
    p.fd = fd;
    p.events = want == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    const int left = ms_left(end);
    const int r = poll(&p, 1, left);
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// The end of a stream without the closing alert: OpenSSL 3 reports it as
// an error of its own; for this program it is the peer going away.
bool unexpected_eof() {
  const unsigned long e = ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

const char *ssl_reason() {
  const char *r = ERR_reason_error_string(ERR_peek_last_error());
  return r ? r : "protocol error";
}

// tls_in - the channel's read source: tcp_read_timed_raw's results.
int tls_in(void *p1, char *s, int len, int msecs) {
  Tls *t = static_cast<Tls *>(p1);
  const auto end = Clock::now() + std::chrono::milliseconds(msecs < 0 ? 0 : msecs);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read(t->ssl, s, len);
    if (r > 0) return r;
    const int e = SSL_get_error(t->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      const int w = wait_for(SSL_get_fd(t->ssl), e, end);
      if (w == 0) return -2;
      if (w < 0) return -1;
      continue;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_SYSCALL) return errno == 0 ? 0 : -1;
    if (unexpected_eof()) return 0;
    errno = EPROTO;
    return -1;
  }
}

// tls_out - the channel's write destination: the whole text in one
// SSL_write, or -1 with errno set.
int tls_out(void *p1, const char *s, int len) {
  Tls *t = static_cast<Tls *>(p1);
  if (len <= 0) return 0;
  const auto end = Clock::now() + std::chrono::milliseconds(write_limit(t->c));
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_write(t->ssl, s, len);
    if (r > 0) return r;
    const int e = SSL_get_error(t->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      const int w = wait_for(SSL_get_fd(t->ssl), e, end);
      if (w == 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      if (w < 0) return -1;
      continue;
    }
    if (e != SSL_ERROR_SYSCALL || errno == 0) errno = e == SSL_ERROR_SYSCALL ? EPIPE : EPROTO;
    return -1;
  }
}

void release(Tls *t) {
  if (!t) return;
  SSL_free(t->ssl);
  SSL_CTX_free(t->ctx);
  delete t;
}

// system_store - the system's trusted CAs: the hashed directory (each CA
// looked up by its subject when the chain needs it, so only the one needed
// is read) where there is one, else the bundle file. Both are where
// OpenSSL looks by default, or where SSL_CERT_DIR / SSL_CERT_FILE say.
bool system_store(SSL_CTX *ctx) {
  const char *dir = std::getenv(X509_get_default_cert_dir_env());
  if (!dir || !*dir) dir = X509_get_default_cert_dir();
  struct stat st {};
  if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && SSL_CTX_load_verify_dir(ctx, dir) == 1) return true;
  const char *file = std::getenv(X509_get_default_cert_file_env());
  if (!file || !*file) file = X509_get_default_cert_file();
  return SSL_CTX_load_verify_file(ctx, file) == 1;
}

// The name to check: host without a ":port" part.
std::string name_of(const char *host) {
  std::string n(host ? host : "");
  const size_t colon = n.rfind(':');
  if (colon != std::string::npos && n.find(':') == colon) n.resize(colon);
  return n;
}

}  // namespace

int tls_start(Chan *c, const char *host, const char *ca_file, Tls **out, char *reason, int size) {
  *out = nullptr;
  const std::string name = name_of(host);
  Tls *t = new (std::nothrow) Tls;
  if (!t) {
    lprintf(reason, size, "TLS with %s failed: out of memory", name.c_str());
    return 0;
  }
  t->c = c;
  ERR_clear_error();
  // The first call decides how OpenSSL starts: without the machine-wide
  // configuration file, whose settings (its own key-exchange order first
  // of all) this client sets for itself below.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1 || !(t->ctx = SSL_CTX_new(TLS_client_method())) ||
      !SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION) || SSL_CTX_set1_groups_list(t->ctx, kGroups) != 1) {
    lprintf(reason, size, "TLS with %s failed: %s", name.c_str(), ssl_reason());
    release(t);
    return 0;
  }
  // One session per process: nothing to resume, so nothing is kept.
  SSL_CTX_set_session_cache_mode(t->ctx, SSL_SESS_CACHE_OFF);
  const bool own_ca = ca_file && *ca_file;
  if (own_ca ? SSL_CTX_load_verify_locations(t->ctx, ca_file, nullptr) != 1 : !system_store(t->ctx)) {
    if (own_ca) {
      lprintf(reason, size, "TLS with %s failed: the CA file (%s) could not be read (%s)", name.c_str(), ca_file,
              ssl_reason());
    } else {
      lprintf(reason, size, "TLS with %s failed: the system's CA store could not be read (%s)", name.c_str(),
              ssl_reason());
    }
    release(t);
    return 0;
  }
  SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, nullptr);
  t->ssl = SSL_new(t->ctx);
  // An address literal of either family is checked against the
  // certificate's IP entries (X509_VERIFY_PARAM_set1_ip_asc reads both).
  in_addr ip4{};
  in6_addr ip6{};
  const bool is_ip = inet_pton(AF_INET, name.c_str(), &ip4) == 1 || inet_pton(AF_INET6, name.c_str(), &ip6) == 1;
  bool named = t->ssl && SSL_set_fd(t->ssl, c->sk) == 1;
  if (named && is_ip) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->ssl), name.c_str()) == 1;
  } else if (named) {
    // The name is checked against the certificate's subjectAltName DNS
    // entries only, never the subject's CN (RFC 9525 drops that fallback;
    // public CAs put every name in subjectAltName): a certificate with
    // only a CN is refused as a name mismatch.
    SSL_set_hostflags(t->ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    named = SSL_set_tlsext_host_name(t->ssl, name.c_str()) == 1 && SSL_set1_host(t->ssl, name.c_str()) == 1;
  }
  if (!named) {
    lprintf(reason, size, "TLS with %s failed: %s", name.c_str(), ssl_reason());
    release(t);
    return 0;
  }

  tcp_setblockraw(c->sk, 0);
  const int limit = read_limit(c);
  const auto end = Clock::now() + std::chrono::milliseconds(limit);
  int result = 1;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(t->ssl);
    if (r == 1) break;
    const int e = SSL_get_error(t->ssl, r);
    const int err = errno;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      const int w = wait_for(c->sk, e, end);
      if (w > 0) continue;
      if (w == 0) {
        lprintf(reason, size, "TLS with %s failed: no answer within %d s", name.c_str(), (limit + 999) / 1000);
      } else {
        lprintf(reason, size, "TLS with %s failed: %s", name.c_str(), std::strerror(errno));
      }
      result = -1;
      break;
    }
    const long v = SSL_get_verify_result(t->ssl);
    if (v == X509_V_ERR_HOSTNAME_MISMATCH) {
      lprintf(reason, size,
              "TLS with %s failed: server certificate not accepted (hostname mismatch): %s is not "
              "among the DNS names of its subjectAltName",
              name.c_str(), name.c_str());
      result = 0;
    } else if (v != X509_V_OK) {
      lprintf(reason, size, "TLS with %s failed: server certificate not accepted (%s)", name.c_str(),
              X509_verify_cert_error_string(v));
      result = 0;
    } else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN || unexpected_eof()) {
      lprintf(reason, size, "TLS with %s failed: %s", name.c_str(),
              err != 0 && e == SSL_ERROR_SYSCALL ? std::strerror(err) : "the server closed the connection");
      result = -1;
    } else {
      lprintf(reason, size, "TLS with %s failed: %s", name.c_str(), ssl_reason());
      result = 0;
    }
    break;
  }
  if (result != 1) {
    tcp_setblockraw(c->sk, 1);
    release(t);
    return result;
  }
  t->up = true;
  c->in_fn = tls_in;
  c->in_p1 = t;
  c->out_fn = tls_out;
  c->out_p1 = t;
  *out = t;
  return 1;
}

void tls_stop(Tls **tp, Chan *c) {
  if (!tp || !*tp) return;
  Tls *t = *tp;
  if (c && c->in_p1 == t) {
    c->in_fn = nullptr;
    c->in_p1 = nullptr;
  }
  if (c && c->out_p1 == t) {
    c->out_fn = nullptr;
    c->out_p1 = nullptr;
  }
  if (c && c->sk != -1 && t->up) {
    // The closing alert tells the server the end of the stream is meant;
    // its answer is not waited for, the connection is closed next.
    ERR_clear_error();
    SSL_shutdown(t->ssl);
    tcp_setblockraw(c->sk, 1);
  }
  release(t);
  *tp = nullptr;
}

int tls_base64(const char *in, int len, char *out, int size) {
  const long need = 4L * ((len + 2) / 3) + 1;
  if (len < 0 || size < need) {
    if (size > 0) out[0] = '\0';
    return -1;
  }
  return EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), reinterpret_cast<const unsigned char *>(in), len);
}
