/*
 * tls_floor - the least a client does to open a checked TLS session with an
 * SMTP server, for bench/tls.sh to measure the program's STARTTLS against.
 *
 * Usage: tls_floor HOST PORT CAFILE [plain]
 *
 * Connects to HOST (a dotted IPv4 address) on PORT, reads the greeting,
 * says EHLO, then STARTTLS, makes the TLS handshake with the server's
 * certificate checked against CAFILE and its address against HOST, says
 * EHLO again inside TLS and QUIT, and reads each reply. It does only what
 * such a client needs: no configuration file read (the machine-wide one
 * would choose its own key exchange), TLS 1.2 at least, one key-exchange
 * group (X25519), the one CA file, the peer checked (SSL_VERIFY_PEER and
 * the address), nothing cached, Nagle's algorithm off. With "plain" it stops after the first EHLO
 * and says QUIT in plain text: the difference between the two is what the
 * TLS part costs. Exit status 0 when every reply came, 1 otherwise.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static SSL *ssl;

/* One whole reply (its last line has a blank after the code); 1 when it
   came with a 2xx code. */
static int reply(int fd) {
  char bf[4096];
  size_t n = 0;
  for (;;) {
    const int got = ssl ? SSL_read(ssl, bf + n, (int)(sizeof bf - 1 - n)) : (int)read(fd, bf + n, sizeof bf - 1 - n);
    if (got <= 0) return 0;
    n += (size_t)got;
    bf[n] = 0;
    /* The last line of the reply: three digits and a blank. */
    char *line = bf;
    for (char *nl; (nl = strchr(line, '\n')) != NULL; line = nl + 1) {
      if (nl - line >= 4 && line[3] == ' ') return bf[0] == '2';
    }
    if (n == sizeof bf - 1) return 0;
  }
}

static int say(int fd, const char *s) {
  const int len = (int)strlen(s);
  return ssl ? SSL_write(ssl, s, len) == len : write(fd, s, (size_t)len) == (ssize_t)len;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: tls_floor HOST PORT CAFILE [plain]\n");
    return 2;
  }
  const int plain = argc > 4 && strcmp(argv[4], "plain") == 0;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)atoi(argv[2]));
  sa.sin_addr.s_addr = inet_addr(argv[1]);
  if (fd < 0 || connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) return 1;
  /* Small writes go at once (the handshake's last flight and EHLO are two
     writes): without this each would wait for the server's delayed
     acknowledgement of the one before, as the program avoids too. */
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (!reply(fd) || !say(fd, "EHLO localhost\r\n") || !reply(fd)) return 1;
  if (!plain) {
    if (!say(fd, "STARTTLS\r\n") || !reply(fd)) return 1;
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, NULL) != 1) return 1;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set1_groups_list(ctx, "X25519") != 1 || SSL_CTX_load_verify_locations(ctx, argv[3], NULL) != 1)
      return 1;
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    SSL *s = SSL_new(ctx);
    if (!s || SSL_set_fd(s, fd) != 1) return 1;
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), argv[1]) != 1) return 1;
    if (SSL_connect(s) != 1) return 1;
    ssl = s;
    if (!say(fd, "EHLO localhost\r\n") || !reply(fd)) return 1;
  }
  if (!say(fd, "QUIT\r\n") || !reply(fd)) return 1;
  if (ssl) SSL_shutdown(ssl);
  close(fd);
  return 0;
}
