// Reading and judging SMTP replies: arbitrary server bytes through a socket
// pair, judged reply after reply until the stream ends. A reply is accepted
// only when its last line carries a 2xx code, and the reason is one
// terminated line (a stray CR inside it is the server's own text).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "emsg.h"
#include "smail.h"
#include "tcplib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = false;
  if (!once) {
    once = true;
    tcp_init(emsg);
  }
  if (size > 60000) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
  int bufsz = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufsz, sizeof bufsz);
  if (size && write(sv[0], data, size) != static_cast<ssize_t>(size)) abort();
  close(sv[0]);

  Smail m{};
  tcp_new(&m.c);
  m.c->sk = static_cast<int16_t>(sv[1]);
  m.c->read_timeout = 1000;
  for (int i = 0; i < 100000; i++) {
    int ok = smail_response(&m);
    if (memchr(m.reason, 0, sizeof m.reason) == nullptr) abort();
    if (strchr(m.reason, '\n')) abort();
    if (!ok) break;
    const char *p = m.reason;
    while (*p == ' ' || *p == '\t') p++;
    if (!(p[0] == '2' || (p[0] == '+' && p[1] == '2'))) abort();
  }
  tcp_free(&m.c);
  return 0;
}
