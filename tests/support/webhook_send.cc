// webhook_send - one webhook delivery from the command line, through
// lib/webhook, for the benchmark (bench/webhook.sh) and for trying a
// receiver by hand:
//
//   webhook_send URL SECRET BODY [--ca FILE] [--allow LIST] [--insecure]
//                [--timeout MS] [--id ID]
//
// Prints "<result> <status> <retry-after> <reason>" on one line and exits
// 0 when the receiver took it (result 1), 1 when it was given up (0), 2
// when it should be tried again (-1), 3 on a usage error. The message log
// goes nowhere.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "emsg.h"
#include "tcplib.h"
#include "webhook.h"

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: webhook_send URL SECRET BODY [--ca FILE] [--allow LIST] [--insecure] "
                 "[--timeout MS] [--id ID]\n");
    return 3;
  }
  Webhook w{argv[1], argv[2], nullptr, nullptr, 0, 0};
  const char *body = argv[3];
  const char *id = "msg_webhook_send";
  for (int i = 4; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (std::strcmp(argv[i], "--insecure") == 0) {
      w.insecure = 1;
    } else if (more && std::strcmp(argv[i], "--ca") == 0) {
      w.ca_file = argv[++i];
    } else if (more && std::strcmp(argv[i], "--allow") == 0) {
      w.allow_private = argv[++i];
    } else if (more && std::strcmp(argv[i], "--timeout") == 0) {
      w.timeout_ms = std::atoi(argv[++i]);
    } else if (more && std::strcmp(argv[i], "--id") == 0) {
      id = argv[++i];
    } else {
      std::fprintf(stderr, "webhook_send: unknown option %s\n", argv[i]);
      return 3;
    }
  }
  tcp_init(emsg);
  Webhook_answer a{};
  char reason[kTextSize] = "";
  const int r = webhook_send(&w, id, static_cast<long long>(time(nullptr)), body, static_cast<int>(std::strlen(body)),
                             &a, reason);
  std::printf("%d %d %d %s\n", r, a.status, a.retry_after, reason);
  return r == 1 ? 0 : r == 0 ? 1 : 2;
}
