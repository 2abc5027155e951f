// flush - the mail settings of a session and the -flush command; see
// flush.h.
#include "flush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cgilib.h"
#include "emsg.h"
#include "lprintf.h"
#include "mqueue.h"
#include "myini.h"
#include "postvane.h"
#include "safelib.h"
#include "sini.h"
#include "tcplib.h"

namespace {

constexpr int kLogMax = 1000000;
constexpr size_t kMaxPassword = 512;

// The writes go through a volatile pointer because the compiler could otherwise drop stores to
// memory that is cleared right afterwards. They must come before clear(), which sets the size the
// loop runs on to zero.
void wipe(std::string *s) {
  volatile char *v = s->data();
  for (size_t i = 0; i < s->size(); ++i) v[i] = 0;
  s->clear();
}

// read_password - the first line of the file, refused when others may
// read it.
int read_password(const char *path, std::string *out, char *reason) {
  struct stat st{};
  char why[kReasonSize];
  Fd fd(lib_open_regular(path, O_RDONLY, 0, why, sizeof why, &st));
  if (fd.get() < 0) {
    lprintf(reason, kReasonSize - 1, "Password file (%s) could not be opened: %s", path, why);
    return 0;
  }
  // One group or other bit is enough to refuse the file, even write or execute: 0640 and 0601
  // fail, 0600 and 0400 pass.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    lprintf(reason, kReasonSize - 1,
            "Password file (%s) may be read by group or others (mode %03o): allow its owner only "
            "(chmod 600)",
            path, static_cast<unsigned>(st.st_mode & 0777));
    return 0;
  }
  // Two bytes more than the longest password: 512 characters still fit with their CR LF, and a
  // line of 513 shows up as too long instead of being cut to a wrong password.
  char bf[kMaxPassword + 2];
  ssize_t n;
  do {
    n = read(fd.get(), bf, sizeof bf);
  } while (n < 0 && errno == EINTR);
  fd.close_now();
  if (n < 0) {
    lprintf(reason, kReasonSize - 1, "Password file (%s) could not be read: %s", path,
            std::strerror(errno));
    return 0;
  }
  std::string_view v(bf, static_cast<size_t>(n));
  // Without a line end find_first_of gives npos and the whole text is kept; a file that starts
  // with a line end gives an empty password, refused below.
  v = v.substr(0, v.find_first_of("\r\n"));
  if (v.size() > kMaxPassword) {
    lprintf(reason, kReasonSize - 1, "Password file (%s) holds more than %d characters", path,
            static_cast<int>(kMaxPassword));
  } else if (v.empty()) {
    lprintf(reason, kReasonSize - 1, "Password file (%s) is empty", path);
  } else {
    out->assign(v);
  }
  // v points into bf, so the buffer is cleared only after the password has been copied out.
  volatile char *p = bf;
  for (size_t i = 0; i < sizeof bf; ++i) p[i] = 0;
  // Success is read off the string itself: the too long and empty cases leave it untouched, so out
  // must be empty on entry.
  return out->empty() ? 0 : 1;
}

}  // namespace

MailSetup::~MailSetup() { wipe(&password); }

int mail_setup(MailSetup *ms, char *reason) {
  const std::string_view tls = sini_get(kIniSmtpTls);
  if (tls.empty() || tls == "none") {
    ms->opts.tls = kSmailTlsNone;
  } else if (tls == "starttls") {
    ms->opts.tls = kSmailStartTls;
  } else if (tls == "tls") {
    ms->opts.tls = kSmailTlsImplicit;
  } else {
    lprintf(reason, kReasonSize - 1, "Setting smtp_tls (%s) must be none, starttls or tls",
            sini_get(kIniSmtpTls));
    return 0;
  }
  ms->opts.ca_file = sini_get(kIniSmtpCaFile);
  ms->opts.user = sini_get(kIniSmtpUser);
  // The password file is looked at only when a user is set; without one, smtp_password_file has no
  // effect.
  if (*ms->opts.user) {
    const char *pwfile = sini_get(kIniSmtpPasswordFile);
    if (!*pwfile) {
      ncpy(reason, "Setting smtp_user needs smtp_password_file", kReasonSize - 1);
      return 0;
    }
    if (!read_password(pwfile, &ms->password, reason)) return 0;
    // The pointer is taken after read_password has filled the string, since assigning to it later
    // could move its buffer.
    ms->opts.password = ms->password.c_str();
  }
  const std::string_view q = sini_get(kIniQueue);
  if (q == "yes") {
    ms->opts.hold = 1;
  } else if (!q.empty() && q != "no") {
    lprintf(reason, kReasonSize - 1, "Setting queue (%s) must be yes or no", sini_get(kIniQueue));
    return 0;
  }
  return 1;
}

// Needs the settings loaded and rootname set, as both make up the path.
std::string mail_queue_dir() {
  return std::string(sini_get(kIniWork)) + "/" + rootname + ".queue";
}

int do_flush(const char *argv0) {
  emsg_set_flush(1);
  emsg_set_max(kLogMax);
  tcp_init(emsg);
  sini_init(ini_identifiers);
  cgi_find_root(argv0, rootname);

  char reason[kReasonSize];
  reason[0] = '\0';
  char name[kReasonSize];
  lprintf(name, kReasonSize - 1, "%s.ini", rootname);
  // The log's path needs the work setting, so a failure to load the settings can only go to
  // standard error.
  if (!sini_load(name, reason)) {
    std::fprintf(stderr, "flush: %s\n", reason);
    return 1;
  }
  lprintf(name, kReasonSize - 1, "%s/%s.log", sini_get(kIniWork), rootname);
  emsg_open(name);
  emsg_set_flush(1);

  MqPolicy policy;
  const char *age = sini_get(kIniQueueMaxAge);
  // An empty setting skips the parsing and leaves the policy's own default age.
  if (*age && !mq_parse_age(age, &policy.max_age)) {
    std::fprintf(stderr, "flush: Setting queue_max_age (%s) must be a number with s, m, h or d\n",
                 age);
    return 1;
  }
  MailSetup ms;
  if (!mail_setup(&ms, reason)) {
    imsg("flush: %s\n", reason);
    std::fprintf(stderr, "flush: %s\n", reason);
    return 1;
  }
  // Set after mail_setup, which touches hold only for queue yes, so a flush runs with it on
  // whatever that setting says.
  ms.opts.hold = 1;
  ms.opts.timeout = smtp_timeout_setting();
  const char *host = sini_get(kIniHost);
  const std::string dir = mail_queue_dir();
  imsg("flush: sending the queue %s\n", dir.c_str());

  // Each call opens and closes a session of its own, so one message's failure leaves no session
  // state to the next. The error text is copied into why before the session is closed.
  const auto send = [&](const SmailMessage &msg, std::string *why) {
    Smail *m = nullptr;
    MqSent r = MqSent::kRefused;
    if (smail_new_opts(&m, host, &ms.opts)) {
      ncpy(m->host, sini_get(kIniHelo), kReasonSize - 1);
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
    // Flushed line by line so that progress shows at once even when standard output is a pipe or a
    // file.
    std::fflush(stdout);
  };
  MqCounts n;
  std::string failed;
  // Only a false result here gives exit status 1; messages kept or given up are just counted in
  // the summary and the status stays 0.
  if (!mq_flush(dir, policy, send, report, &n, &failed)) {
    imsg("flush: %s\n", failed.c_str());
    std::fprintf(stderr, "flush: %s\n", failed.c_str());
    return 1;
  }
  lprintf(reason, kReasonSize - 1,
          "flush: %d sent, %d kept for later, %d given up, %d not due yet, %d busy", n.sent, n.kept,
          n.dead, n.waiting, n.busy);
  imsg("%s\n", reason);
  std::printf("%s\n", reason);
  return 0;
}
