// flush - the -flush command: the queued deliveries sent; see flush.h.
#include "flush.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cgilib.h"
#include "config.h"
#include "deliver.h"
#include "emsg.h"
#include "lprintf.h"
#include "mqueue.h"
#include "retain.h"
#include "safelib.h"
#include "store.h"
#include "tcplib.h"

namespace {

constexpr int kLogMax = 1000000;

/// user_named - "www-data (uid 33)", or "uid 33" for a user the system
/// can't name.
std::string user_named(unsigned uid) {
  passwd pw{};
  passwd *found = nullptr;
  char bf[4096];
  const std::string id = "uid " + std::to_string(uid);
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, bf, sizeof bf, &found) == 0 && found && found->pw_name[0]) {
    return std::string(found->pw_name) + " (" + id + ")";
  }
  return id;
}

/// bare_name - the user's name alone, for the command the reason suggests;
/// "#<uid>" when it has none (su takes only names: the reason then says
/// which uid).
std::string bare_name(unsigned uid) {
  passwd pw{};
  passwd *found = nullptr;
  char bf[4096];
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, bf, sizeof bf, &found) == 0 && found && found->pw_name[0]) {
    return found->pw_name;
  }
  return "#" + std::to_string(uid);
}

/// fail - a failure of the command: logged and on standard error. 1.
int fail(const std::string &why) {
  imsg("flush: %s\n", why.c_str());
  std::fprintf(stderr, "flush: %s\n", why.c_str());
  return 1;
}

/// not_owner - the reason for a flush by someone else than the queue's
/// owner, with the command to run instead.
std::string not_owner(const std::string &where, unsigned owner, const char *argv0) {
  char cwd[kTextSize];
  if (!getcwd(cwd, sizeof cwd)) ncpy(cwd, ".", sizeof cwd - 1);
  const char *slash = std::strrchr(argv0, '/');
  const std::string program = slash ? slash + 1 : argv0;
  return "the queue (" + where + ") belongs to " + user_named(owner) + ", not to " +
         user_named(static_cast<unsigned>(geteuid())) +
         ", who runs this flush: a flush by another user would leave the messages it keeps in that user's "
         "hands; run it as the queue's owner, e.g. su -s /bin/sh " +
         bare_name(owner) + " -c 'cd " + cwd + " && ./" + program + " -flush'";
}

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

  // Only the queue's owner may flush it: anyone else would write the
  // messages it keeps under their own name (a root flush made them root's,
  // and the web server's flushes could no longer touch them). The check
  // comes before the log is opened, so that another user's run creates
  // nothing in the work directory either (a log made by root is one the
  // web server can't append to).
  const Stores &st = stores_for(cfg);
  std::string failed;
  int known = -1;
  if (!cfg.queue_dir.empty()) {
    unsigned owner = 0;
    known = st.queue.owner(cfg, &owner, &failed);
    if (known < 0) return fail(failed);
    if (known == 1 && owner != static_cast<unsigned>(geteuid())) {
      return fail(not_owner(st.queue.where(cfg), owner, argv0));
    }
  }
  if (ok && known == 0) {
    // Nothing was ever queued: nothing to do, and nothing is made (a log
    // made by whoever runs this first could be another user's).
    std::printf("flush: 0 sent, 0 kept for later, 0 given up, 0 not due yet, 0 busy, 0 skipped\n");
    // The records still age: the purge rewrites them keeping their owner
    // and mode, and says what it did on standard output only.
    if (cfg.retain > 0) {
      char why[kTextSize];
      const auto say = [](const std::string &line) { std::printf("%s\n", line.c_str()); };
      if (!retain_purge(cfg, cfg.retain, say, why)) return fail(why);
    }
    return 0;
  }
  // The log of settings that name a usable work directory gets the
  // problems too.
  if (!cfg.log_file.empty()) {
    emsg_open(cfg.log_file.c_str());
    emsg_set_flush(1);
  }
  if (!ok) {
    for (const std::string &p : problems) fail(p);
    return 1;
  }

  DeliverSetup ds;
  deliver_setup(cfg, &ds);
  if (!ds.mail_ok) {
    // Queued mail waits (each attempt is a failure that may pass) while
    // the webhooks go; the status says something is wrong.
    imsg("flush: %s\n", ds.mail_problem.c_str());
    std::fprintf(stderr, "flush: %s\n", ds.mail_problem.c_str());
  }
  imsg("flush: sending the queue %s\n", st.queue.where(cfg).c_str());

  const auto send = [&](const MqItem &item, MqAttempt *a) { return deliver_attempt(cfg, ds, item, a); };
  const auto report = [](const std::string &line) {
    imsg("flush: %s\n", line.c_str());
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  MqPolicy policy;
  policy.max_age = cfg.queue_max_age;
  MqCounts n;
  if (!st.queue.flush(cfg, policy, send, report, &n, &failed)) return fail(failed);
  char summary[kTextSize];
  lprintf(summary, kTextSize - 1, "flush: %d sent, %d kept for later, %d given up, %d not due yet, %d busy, %d skipped",
          n.sent, n.kept, n.dead, n.waiting, n.busy, n.skipped);
  imsg("%s\n", summary);
  std::printf("%s\n", summary);
  // With `retain` set, the records older than that go as the queue does.
  if (cfg.retain > 0 && !retain_purge(cfg, cfg.retain, report, summary)) return fail(summary);
  return ds.mail_ok ? 0 : 1;
}
