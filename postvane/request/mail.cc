// mail - the notification of one submission and the mail session; see
// mail.h.
#include "mail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "cgilib.h"
#include "config.h"
#include "emsg.h"
#include "lib.h"
#include "lprintf.h"
#include "mime.h"
#include "postvane.h"
#include "record.h"
#include "safelib.h"
#include "store.h"

namespace {

constexpr size_t kMaxPassword = 512;

/// wipe - overwrite a secret where it lies (a plain loop may be left out by
/// the compiler as a store nobody reads).
void wipe(void *p, size_t n) {
  if (n == 0) return;
  OPENSSL_cleanse(p, n);
}

/// joined - a list of addresses as the To and Cc fields carry it.
std::string joined(const std::vector<std::string> &list) {
  std::string s;
  for (const std::string &a : list) {
    if (!s.empty()) s += ", ";
    s += a;
  }
  return s;
}

/// mail_failed - the single way out of do_email after a failure: the
/// reason with the session's own text, logged, the session released.
int mail_failed(const Config &cfg, Smail **m, char *reason) {
  lprintf(reason, kReasonSize - 1, "Sending email message to (%s) host (%s) failed (%s)", joined(cfg.to).c_str(),
          cfg.host.c_str(), smail_error(*m));
  emsg("FAILED %s\n", reason);
  smail_close(m);
  return 0;
}

/// MailText - the mail's text handed to smail_write: short pieces gathered
/// into one call (the text collected is the same as piece by piece), a
/// long one passed on where it stands, so no copy of a large value is made.
struct MailText {
  explicit MailText(Smail *sm) : m(sm) {}
  Smail *m;
  char buf[2048];
  size_t len = 0;

  void flush() {
    if (len > 0) smail_write(m, buf, len);
    len = 0;
  }
  void put(std::string_view s) {
    if (s.size() > sizeof buf - len) {
      flush();
      if (s.size() > sizeof buf / 2) {
        smail_write(m, s.data(), s.size());
        return;
      }
    }
    std::memcpy(buf + len, s.data(), s.size());
    len += s.size();
  }
};

// queue_message - a held message that failed for a reason that may pass
// goes to the queue: the visitor's submission is safe on disk, and -flush
// sends it later. 1 when it was queued.
int queue_message(const Config &cfg, Smail *m) {
  const SmailMessage *msg = smail_held(m);
  if (!msg || !smail_temporary(m)) return 0;
  MqItem item;
  item.mail = *msg;
  std::string name, why;
  if (!stores_for(cfg).queue.put(cfg, item, smail_error(m), &name, &why)) {
    emsg("postvane: the mail could not be queued (%s)\n", why.c_str());
    return 0;
  }
  imsg("postvane: mail queued as %s (%s)\n", name.c_str(), smail_error(m));
  return 1;
}

// mail_header - the header of the notification, through smail_header.
// Its From area (and the converted name and subject) live only for this
// call, so the rest of the dialogue below do_email runs on a stack that
// much shallower.
[[gnu::noinline]] int mail_header(const Config &cfg, Smail *m) {
  // The headers. Form values that are not UTF-8 were typed on a page sent
  // without a character set and are windows-1252; the mail says UTF-8.
  // The visitor's address goes in a header only when it is one plausible
  // address; it stays in the body whatever it is.
  std::string name_work, subject_work;
  const char *name = mime_utf8(cgi_get("name"), &name_work);
  const char *subject = mime_utf8(cfg.subject.c_str(), &subject_work);
  // An empty from_field names no field (looking up the empty name would
  // hand the From address to a form piece such as "=boss@example.org").
  const char *visitor = cfg.from_field.empty() ? "" : cgi_get(cfg.from_field.c_str());
  if (!mime_address_ok(visitor)) visitor = "";
  char from[kSmailMaxHeaderValue + 1];
  if (!cfg.sender.empty()) {
    // The site's own address in From, so that the receiver's DMARC check
    // of the From domain passes; replies still go to the visitor.
    mime_mailbox(name, cfg.sender.c_str(), static_cast<int>(sizeof "From: " - 1), from, sizeof from);
    if (*visitor) {
      mime_mailbox(name, visitor, static_cast<int>(sizeof "Reply-To: " - 1), m->replyto, sizeof m->replyto);
    }
  } else {
    mime_mailbox(name, *visitor ? visitor : cfg.bounce.c_str(), static_cast<int>(sizeof "From: " - 1), from,
                 sizeof from);
  }
  return smail_header(m, cfg.bounce.c_str(), from, joined(cfg.to).c_str(), joined(cfg.cc).c_str(), "", subject);
}

// compose - the notification's header and body written into session m
// (held or not). 1, or 0 with the session's reason.
int compose(const Config &cfg, Smail *m) {
  if (!mail_header(cfg, m)) {
    imsg("smail_header\n");
    return 0;
  }
  // The body, written into the session piece by piece (the field name,
  // the framed value's pieces), so that no formatted or framed copy of a
  // large value is made. The results of the writes are not examined: text
  // that could not be collected makes smail_send (or smail_build) fail
  // with the session's reason, and a message that could not be built
  // whole is never sent. Framing only reads and adds ASCII, so a value is
  // valid UTF-8 exactly when its framed form is: converting before framing
  // gives the same text.
  std::string copy, work;
  MailText out(m);
  for (const SubmissionField &f : submission_of(cfg, std::time(nullptr)).fields) {
    std::string_view text = f.value;
    if (!mime_utf8_valid(text)) {
      copy.assign(text);
      text = mime_utf8(copy.c_str(), &work);
    }
    out.put(f.name);
    out.put(": ");
    washit_pieces(text, [&out](std::string_view piece) { out.put(piece); });
    out.put("\r\n");
  }
  out.flush();
  return 1;
}

}  // namespace

MailSetup::~MailSetup() { mail_wipe(&password); }

int mail_setup(const Config &cfg, MailSetup *ms, char *reason) {
  ms->opts.tls = cfg.smtp_tls;
  ms->opts.ca_file = cfg.smtp_ca_file.c_str();
  ms->opts.user = cfg.smtp_user.c_str();
  ms->opts.hold = cfg.queue ? 1 : 0;
  ms->opts.timeout = static_cast<int>(cfg.smtp_timeout);
  if (!cfg.smtp_user.empty()) {
    if (cfg.smtp_password_file.empty()) {
      ncpy(reason, "Setting smtp_user needs smtp_password_file", kReasonSize - 1);
      return 0;
    }
    if (!mail_secret_file(cfg.smtp_password_file.c_str(), "Password file", &ms->password, reason)) return 0;
    ms->opts.password = ms->password.c_str();
  }
  return 1;
}

int mail_open(const Config &cfg, const SmailOpts &opts, Smail **m) {
  const int ok = smail_new_opts(m, cfg.host.c_str(), &opts);
  if (*m) ncpy((*m)->host, cfg.helo.c_str(), kReasonSize - 1);
  return ok;
}

int do_email(char *reason) {
  const Config &cfg = config();
  // TLS, login and queue: a setup that cannot be used fails the stage
  // before anything is sent.
  MailSetup setup;
  if (!mail_setup(cfg, &setup, reason)) {
    emsg("FAILED %s\n", reason);
    return 0;
  }
  Smail *m = nullptr;
  if (!mail_open(cfg, setup.opts, &m) || !compose(cfg, m)) return mail_failed(cfg, &m, reason);
  imsg("Call smail_send\n");
  if (!smail_send(m)) {
    if (queue_message(cfg, m)) {
      smail_close(&m);
      return 1;
    }
    return mail_failed(cfg, &m, reason);
  }
  imsg("Mail sent as %s\n", m->msgid);
  smail_close(&m);
  return 1;
}

int mail_build(const Config &cfg, SmailMessage *msg, char *reason) {
  // The same set-up as a delivery, so that a setting that can't work (a
  // login without its password file) fails here, while the visitor still
  // waits, and not only after the answer.
  MailSetup setup;
  if (!mail_setup(cfg, &setup, reason)) {
    emsg("FAILED %s\n", reason);
    return 0;
  }
  setup.opts.hold = 1;
  Smail *m = nullptr;
  if (!mail_open(cfg, setup.opts, &m) || !compose(cfg, m) || !smail_build(m)) return mail_failed(cfg, &m, reason);
  *msg = *smail_held(m);
  smail_close(&m);
  return 1;
}

int mail_secret_file(const char *path, const char *what, std::string *out, char *reason) {
  out->clear();
  struct stat st {};
  char why[kReasonSize];
  Fd fd(lib_open_regular(path, O_RDONLY, 0, why, sizeof why, &st));
  if (fd.get() < 0) {
    lprintf(reason, kReasonSize - 1, "%s (%s) could not be opened: %s", what, path, why);
    return 0;
  }
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    lprintf(reason, kReasonSize - 1,
            "%s (%s) may be read by group or others (mode %03o): allow its owner only "
            "(chmod 600)",
            what, path, static_cast<unsigned>(st.st_mode & 0777));
    return 0;
  }
  char bf[kMaxPassword + 2];
  ssize_t n;
  do {
    n = read(fd.get(), bf, sizeof bf);
  } while (n < 0 && errno == EINTR);
  fd.close_now();
  if (n < 0) {
    lprintf(reason, kReasonSize - 1, "%s (%s) could not be read: %s", what, path, std::strerror(errno));
    return 0;
  }
  std::string_view v(bf, static_cast<size_t>(n));
  v = v.substr(0, v.find_first_of("\r\n"));
  if (v.size() > kMaxPassword) {
    lprintf(reason, kReasonSize - 1, "%s (%s) holds more than %d characters", what, path,
            static_cast<int>(kMaxPassword));
  } else if (v.empty()) {
    lprintf(reason, kReasonSize - 1, "%s (%s) is empty", what, path);
  } else {
    out->assign(v);
  }
  wipe(bf, sizeof bf);
  return out->empty() ? 0 : 1;
}

void mail_wipe(std::string *secret) {
  wipe(secret->data(), secret->size());
  secret->clear();
}
