// tls - TLS (OpenSSL 3) over a connected tcplib channel, client side.
//
// SUMMARY
//   tls_start(c, host, ca_file, &t, reason, size)
//                                 handshake on c's socket, check the
//                                 server's certificate and name; from then
//                                 on tcp_readline / tcp_printf / tcp_write
//                                 on c carry plain text inside TLS
//   tls_stop(&t, c)               send the closing alert, take the hooks
//                                 off the channel and release everything
//   tls_base64(in, len, out, size) the Base64 form of bytes (AUTH)
//
// CHECKS
//   TLS 1.2 at least. The server's certificate chain must lead to a CA of
//   ca_file (PEM, one or more certificates) or, when ca_file is NULL or
//   empty, of the system's store (its hashed directory, each CA read only
//   when a chain needs it; the bundle file where there is no directory;
//   SSL_CERT_DIR / SSL_CERT_FILE are honoured). The name the caller
//   connected to (host without a ":port" part) must be in the
//   certificate: a DNS name among the DNS names of its subjectAltName,
//   with the usual wildcard rules (the subject's CN is never looked at, so
//   a certificate with only a CN is refused), and it is sent as SNI; an IP
//   address literal, IPv4 or IPv6 (without brackets: "::1"), is checked
//   against the certificate's IP entries and not sent (SNI carries names
//   only). A failed check ends the handshake;
//   the reason says why in OpenSSL's words, e.g. "TLS with
//   mail.example.org failed: server certificate not accepted (certificate
//   has expired)", "(hostname mismatch): mail.example.org is not among the
//   DNS names of its subjectAltName", "(unable to get local issuer
//   certificate)".
//
// SETUP
//   What a one-shot client needs and no more: OpenSSL starts without the
//   machine-wide configuration file (the first tls_start initialises it
//   so), the key-exchange groups are X25519, P-256, P-384 in that order
//   (one key share, X25519's, is sent), sessions are not cached, and only
//   the CA file asked for is read. The rest (ciphers, signature
//   algorithms, security level) is OpenSSL's built-in default.
//
// STATE OWNED
//   One Tls record per started session (its SSL_CTX and SSL objects).
//   tls_start installs the channel's in_fn / out_fn hooks (tcplib.h) with
//   the record as their argument and leaves the socket non-blocking: every
//   wait is made here with poll(), bounded by the channel's read_timeout
//   (540000 ms when 0) for reads and the handshake, and its write_timeout
//   (600000 ms when 0 or less) for writes, and by the channel's deadline
//   (tcp_set_deadline) when it has one. No process-wide state of its own;
//   OpenSSL initialises itself on the first tls_start, so a program that
//   never starts TLS never pays for it.
//
// WRITES
//   One tcp_write of n bytes is one SSL_write of n bytes (records of up to
//   16 KB), so a message collected in the channel's output buffer leaves
//   in one go, as it does without TLS.
//
// LIMITS
//   TLS 1.2 or later only. Every wait is bounded (STATE OWNED). A reason
//   holds at most size - 1 characters, cut without report.
//
// RESULTS
//   tls_start returns 1 on success; 0 when the server or its certificate
//   was refused (a fault of the setup: retrying will not help); -1 for
//   trouble on the network (connection closed or reset during the
//   handshake, time-out), which may pass. In both failure cases the reason
//   is set, *t is NULL and the channel's hooks are off.
#pragma once

struct Chan;
struct Tls;

/// tls_start - see above. reason has size bytes (at least 100).
int tls_start(Chan *c, const char *host, const char *ca_file, Tls **t, char *reason, int size);

/// tls_stop - when the channel is still open, send the closing alert (one
/// write, not waited for) and put the socket back into blocking mode;
/// take the hooks off c and release *t, setting it to NULL. NULL *t is
/// accepted. c may be NULL (nothing is sent).
void tls_stop(Tls **t, Chan *c);

/// tls_base64 - the Base64 text (RFC 4648, with padding, no line breaks)
/// of len bytes into out (size bytes). Returns its length, or -1 when it
/// does not fit (out is then "").
int tls_base64(const char *in, int len, char *out, int size);
