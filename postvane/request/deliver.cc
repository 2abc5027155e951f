// deliver - what a submission sends besides its answer, and when; see
// deliver.h.
#include "deliver.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config.h"
#include "emsg.h"
#include "lib.h"
#include "lprintf.h"
#include "postvane.h"
#include "safelib.h"
#include "store.h"
#include "webhook.h"

namespace {

/// Descriptors looked at when /proc/self/fd can't be read.
constexpr int kFdScanMax = 4096;

/// same_file - whether st is the file at path.
bool same_file(const struct stat &st, const std::string &path) {
  struct stat p {};
  return !path.empty() && stat(path.c_str(), &p) == 0 && p.st_dev == st.st_dev && p.st_ino == st.st_ino;
}

/// open_fds - the descriptors from 3 up that are open now.
std::vector<int> open_fds() {
  std::vector<int> fds;
  if (DIR *d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (const dirent *e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const int fd = std::atoi(e->d_name);
      if (fd >= 3 && fd != own) fds.push_back(fd);
    }
    closedir(d);
    return fds;
  }
  const long max = sysconf(_SC_OPEN_MAX);
  const int top = max > 0 && max < kFdScanMax ? static_cast<int>(max) : kFdScanMax;
  for (int fd = 3; fd < top; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  }
  return fds;
}

/// let_go - every descriptor of the web server's pointed at /dev/null:
/// standard input, output and error, and everything else open but the
/// log's two files. A number taken stays taken (see deliver.h).
void let_go(const Config &cfg) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    // Without /dev/null the web server's descriptors are closed instead.
    for (int fd = 0; fd <= 2; ++fd) close(fd);
    return;
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd != null) dup2(null, fd);
  }
  for (int fd : open_fds()) {
    if (fd == null) continue;
    struct stat st {};
    // The log's files, or the one another process's fresh start renamed
    // to .old while this one writes on into it (emsg.h).
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (same_file(st, cfg.log_file) || same_file(st, cfg.err_file) || same_file(st, cfg.log_file + ".old") ||
         same_file(st, cfg.err_file + ".old"))) {
      continue;
    }
    dup2(null, fd);
  }
  if (null > 2) close(null);
}

/// The signals a web server sends the program it started once it has its
/// response (lighttpd ends a finished CGI program with SIGTERM, Apache's
/// mod_cgi after a grace time), or sends its group: held off from before the
/// descriptors are let go until the delivering process has a session of
/// its own, so that neither the fork nor the child can be cut off.
constexpr int kHeldOff[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

void hold_off() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHeldOff) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

/// own_session - the child's place of its own: a new session and process
/// group, and the signals a delivery should see. A signal sent to the
/// web server's group before setsid is pending here: setting it to be
/// ignored drops it (POSIX), before each gets its lasting disposition.
/// SIGCHLD is reset too: a web server may have left it ignored or blocked,
/// and a webhook's lookup waits for a child of its own.
void own_session() {
  setsid();
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  for (int s : kHeldOff) sigaction(s, &sa, nullptr);
  sa.sa_handler = SIG_DFL;
  for (int s : kHeldOff) {
    if (s != SIGHUP) sigaction(s, &sa, nullptr);
  }
  sigaction(SIGCHLD, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHeldOff) sigaddset(&set, s);
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

/// deliver_named - the named deliveries, with the queue's lines in the log.
void deliver_named(const Config &cfg, const std::vector<std::string> &names) {
  DeliverSetup ds;
  deliver_setup(cfg, &ds);
  if (!ds.mail_ok) emsg("deliver: %s\n", ds.mail_problem.c_str());
  MqPolicy policy;
  policy.max_age = cfg.queue_max_age;
  MqCounts n;
  stores_for(cfg).queue.deliver(
      cfg, names, policy, [&](const MqItem &item, MqAttempt *a) { return deliver_attempt(cfg, ds, item, a); },
      [](const std::string &line) {
        if (line.rfind("gave up ", 0) == 0) {
          emsg("deliver: %s\n", line.c_str());
        } else {
          imsg("deliver: %s\n", line.c_str());
        }
      },
      &n);
  imsg("deliver: %d sent, %d kept for later, %d given up, %d busy, %d skipped\n", n.sent, n.kept, n.dead, n.busy,
       n.skipped);
}

/// taken_now - SmailOpts.accepted's hook: the queue is told at once.
void taken_now(void *arg) {
  const MqAttempt *a = static_cast<const MqAttempt *>(arg);
  if (a->taken) a->taken();
}

MqSent attempt_mail(const Config &cfg, const DeliverSetup &ds, const MqItem &item, MqAttempt *a) {
  if (!ds.mail_ok) {
    a->why = ds.mail_problem;
    return MqSent::kTemporary;
  }
  SmailOpts opts = ds.mail.opts;
  opts.accepted = taken_now;
  opts.accepted_arg = a;
  Smail *m = nullptr;
  MqSent r = MqSent::kRefused;
  if (mail_open(cfg, opts, &m)) {
    if (smail_hold_message(m, item.mail) && smail_send(m)) {
      r = MqSent::kAccepted;
    } else if (smail_temporary(m)) {
      r = MqSent::kTemporary;
    }
  }
  if (r != MqSent::kAccepted) a->why = smail_error(m);
  smail_close(&m);
  return r;
}

MqSent attempt_webhook(const Config &cfg, const MqItem &item, MqAttempt *a) {
  char reason[kReasonSize] = "";
  std::string secret;
  if (!lib_read_secret(cfg.webhook_secret_file.c_str(), &secret, reason, "Webhook secret file")) {
    a->why = reason;
    return MqSent::kTemporary;
  }
  // webhook_timeout is at most minutes (config.cc), so its milliseconds fit.
  const int ms = static_cast<int>(cfg.webhook_timeout) * 1000;
  const Webhook w{item.url.c_str(),
                  secret.c_str(),
                  cfg.webhook_ca_file.c_str(),
                  cfg.webhook_allow_private.c_str(),
                  cfg.webhook_insecure ? 1 : 0,
                  ms};
  Webhook_answer answer{};
  int r = -1;
  // A secret that is not whsec_ and base64 is the owner's to mend, like a
  // file that can't be read: the delivery waits for it.
  if (webhook_check(&w, reason)) {
    r = webhook_send(&w, item.id.c_str(), static_cast<long long>(time(nullptr)), item.body.data(),
                     static_cast<int>(item.body.size()), &answer, reason);
  }
  // The secret lived in this frame only.
  mail_wipe(&secret);
  a->why = reason;
  if (r == 1) return MqSent::kAccepted;
  if (r == 0) return MqSent::kRefused;
  if (answer.retry_after >= 0) a->wait = answer.retry_after;
  return MqSent::kTemporary;
}

}  // namespace

int deliver_queue(const Config &cfg, const SmailMessage &msg, std::vector<std::string> *names, char *reason) {
  MqItem item;
  item.kind = MqKind::kMail;
  item.mail = msg;
  std::string name, why;
  if (!stores_for(cfg).queue.put(cfg, item, "", &name, &why)) {
    ncpy(reason, why.c_str(), kReasonSize - 1);
    return 0;
  }
  names->push_back(name);
  return 1;
}

int deliver_queue_webhooks(const Config &cfg, const Submission &s, std::vector<std::string> *names, char *reason) {
  if (cfg.webhooks.empty()) return 0;
  // The fields as webhook_body reads them: a list of the stored ones.
  Pair *fields = nullptr;
  for (const SubmissionField &f : s.fields) {
    const std::string name(f.name), value(f.value);
    pair_add(&fields, name.c_str(), value.c_str(), 0, 1);
  }
  const Webhook_submission sub{cfg.root.c_str(), static_cast<long long>(s.time), s.reference.c_str(), fields};
  const int len = webhook_body(cfg.webhook_format, &sub, nullptr, 0);
  std::string body(static_cast<size_t>(len) + 1, '\0');
  webhook_body(cfg.webhook_format, &sub, body.data(), len + 1);
  body.resize(static_cast<size_t>(len));
  pair_free(&fields);

  int queued = 0;
  for (const std::string &url : cfg.webhooks) {
    MqItem item;
    item.kind = MqKind::kWebhook;
    item.url = url;
    item.body = body;
    char id[kWebhookIdSize];
    std::string name, why;
    if (!webhook_new_id(id, sizeof id)) {
      ncpy(reason, "A webhook's message id could not be made (no random bytes)", kReasonSize - 1);
      return -1;
    }
    item.id = id;
    if (!stores_for(cfg).queue.put(cfg, item, "", &name, &why)) {
      ncpy(reason, why.c_str(), kReasonSize - 1);
      return -1;
    }
    names->push_back(name);
    ++queued;
  }
  return queued;
}

int deliver_after_answer(const Config &cfg, const std::vector<std::string> &names) {
  if (names.empty()) return 1;
  // From here on the parent ends by itself, right after the fork: a
  // signal meant to end it stays pending until it has.
  hold_off();
  let_go(cfg);
  const pid_t pid = fork();
  if (pid > 0) {
    imsg("deliver: after the answer in process %d\n", static_cast<int>(pid));
    return 1;
  }
  // Without a child (no process to be had) this process delivers itself:
  // the web server has its response already.
  if (pid < 0) emsg("deliver: no process to deliver in (fork: %s); delivering here\n", std::strerror(errno));
  own_session();
  deliver_named(cfg, names);
  return 0;
}

void deliver_setup(const Config &cfg, DeliverSetup *ds) {
  char reason[kReasonSize] = "";
  ds->mail_ok = mail_setup(cfg, &ds->mail, reason) == 1;
  ds->mail.opts.hold = 1;
  if (!ds->mail_ok) ds->mail_problem = reason;
}

MqSent deliver_attempt(const Config &cfg, const DeliverSetup &ds, const MqItem &item, MqAttempt *attempt) {
  if (item.kind == MqKind::kWebhook) return attempt_webhook(cfg, item, attempt);
  return attempt_mail(cfg, ds, item, attempt);
}
