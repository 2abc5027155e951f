// tcp_readline fed through a socket pair: arbitrary bytes, read back line
// by line with caller limits of every small size until the end of stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "emsg.h"
#include "tcplib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = false;
  if (!once) {
    once = true;
    tcp_init(emsg);
  }
  if (size > 60000) return 0;  // fits the socket buffer, so one write suffices
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
  int bufsz = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufsz, sizeof bufsz);
  if (size && write(sv[0], data, size) != static_cast<ssize_t>(size)) abort();
  close(sv[0]);

  Chan *c = nullptr;
  tcp_new(&c);
  c->sk = static_cast<int16_t>(sv[1]);
  c->read_timeout = 1000;
  int len = size ? 1 + data[0] % 200 : 100;
  char out[256];
  for (int i = 0; i < 100000; i++) {
    memset(out, 'z', sizeof out);
    if (!tcp_readline(c, out, len)) break;
    if (memchr(out, 0, len) == nullptr) abort();
    if (strchr(out, '\n')) abort();
  }
  tcp_free(&c);
  return 0;
}
