// flush - the -flush command; see flush.h.
#include "flush.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cgilib.h"
#include "config.h"
#include "emsg.h"
#include "lprintf.h"
#include "mail.h"
#include "mqueue.h"
#include "retain.h"
#include "safelib.h"
#include "smail.h"
#include "store.h"
#include "tcplib.h"

namespace {

constexpr int kLogMax = 1000000;

}  // namespace

int do_flush(const char *argv0) {
  emsg_set_flush(1);
  emsg_set_max(kLogMax);
  tcp_init(emsg);

  char root[kTextSize];
  cgi_find_root(argv0, root);
  Config cfg;
  std::vector<std::string> problems;
  const int ok = config_load(root, &cfg, &problems);
  if (!cfg.log_file.empty()) {
    emsg_open(cfg.log_file.c_str());
    emsg_set_flush(1);
  }
  if (!ok) {
    for (const std::string &p : problems) {
      imsg("flush: %s\n", p.c_str());
      std::fprintf(stderr, "flush: %s\n", p.c_str());
    }
    return 1;
  }

  char reason[kTextSize];
  reason[0] = '\0';
  MailSetup ms;
  if (!mail_setup(cfg, &ms, reason)) {
    imsg("flush: %s\n", reason);
    std::fprintf(stderr, "flush: %s\n", reason);
    return 1;
  }
  ms.opts.hold = 1;
  const Stores &st = stores_for(cfg);
  imsg("flush: sending the queue %s\n", st.queue.where(cfg).c_str());

  const auto send = [&](const SmailMessage &msg, std::string *why) {
    Smail *m = nullptr;
    MqSent r = MqSent::kRefused;
    if (mail_open(cfg, ms, &m)) {
      if (smail_hold_message(m, msg) && smail_send(m)) {
        r = MqSent::kAccepted;
      } else if (smail_temporary(m)) {
        r = MqSent::kTemporary;
      }
    }
    if (r != MqSent::kAccepted) *why = smail_error(m);
    smail_close(&m);
    return r;
  };
  const auto report = [](const std::string &line) {
    imsg("flush: %s\n", line.c_str());
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  MqPolicy policy;
  policy.max_age = cfg.queue_max_age;
  MqCounts n;
  std::string failed;
  if (!st.queue.flush(cfg, policy, send, report, &n, &failed)) {
    imsg("flush: %s\n", failed.c_str());
    std::fprintf(stderr, "flush: %s\n", failed.c_str());
    return 1;
  }
  lprintf(reason, kTextSize - 1, "flush: %d sent, %d kept for later, %d given up, %d not due yet, %d busy", n.sent,
          n.kept, n.dead, n.waiting, n.busy);
  imsg("%s\n", reason);
  std::printf("%s\n", reason);
  // With `retain` set, the records older than that go as the queue does.
  if (cfg.retain > 0 && !retain_purge(cfg, cfg.retain, report, reason)) {
    imsg("flush: %s\n", reason);
    std::fprintf(stderr, "flush: %s\n", reason);
    return 1;
  }
  return 0;
}
