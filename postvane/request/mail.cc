// mail - the notification of one submission and the mail session; see
// mail.h.
#include "mail.h"

#include <unistd.h>

#include <openssl/crypto.h>

#include <cstring>
#include <ctime>
#include <string_view>

#include "cgilib.h"
#include "compose.h"
#include "config.h"
#include "emsg.h"
#include "lib.h"
#include "lprintf.h"
#include "mime.h"
#include "postvane.h"
#include "record.h"
#include "safelib.h"
#include "store.h"
#include "uploads.h"

namespace {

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

// write_record_text - the record's text of the submission, written into
// the session piece by piece (the field name, the framed value's pieces),
// so that no formatted or framed copy of a large value is made. Framing
// only reads and adds ASCII, so a value is valid UTF-8 exactly when its
// framed form is: converting before framing gives the same text.
void write_record_text(const Config &cfg, MailText *out) {
  std::string copy, work;
  for (const SubmissionField &f : submission_of(cfg, std::time(nullptr)).fields) {
    std::string_view text = f.value;
    if (!mime_utf8_valid(text)) {
      copy.assign(text);
      text = mime_utf8(copy.c_str(), &work);
    }
    out->put(f.name);
    out->put(": ");
    washit_pieces(text, [out](std::string_view piece) { out->put(piece); });
    out->put("\r\n");
  }
}

// mail_header - the header of a composed message, through smail_header.
[[gnu::noinline]] int mail_header(const ComposedMail &cm, Smail *m) {
  ncpy(m->replyto, cm.replyto.c_str(), kSmailMaxHeaderValue);
  m->extra = cm.extra;
  return smail_header(m, cm.envfrom.c_str(), cm.from.c_str(), joined(cm.to).c_str(), joined(cm.cc).c_str(), "",
                      cm.subject.c_str());
}

// mail_files - the post's uploaded files after the fields: a line each
// (field, name, size, stored name), and each file attached when together
// they fit upload_mail_max and the message with them fits the SIZE the
// server announced (RFC 1870; a held session has not asked it yet), else
// a line that says why they are not. 1, or 0 when an attachment could not
// be opened (the session's reason).
int mail_files(const Config &cfg, Smail *m, MailText &out) {
  const std::vector<UploadFile> files = uploads_files();
  if (files.empty()) return 1;
  long long total = 0;
  // The message with the files: base64 makes 78 octets (CR LF too) of
  // every 57, and each part has a header of its own.
  long long message = static_cast<long long>(m->text.len + out.len) + 4096;
  for (const UploadFile &f : files) {
    total += f.size;
    message += (f.size + 56) / 57 * 78 + 1024;
  }
  const bool fits_setting = total <= cfg.upload_mail_max;
  const bool fits_server = m->caps.size <= 0 || message <= m->caps.size;
  for (const UploadFile &f : files) {
    char size[32];
    lprintf(size, sizeof size, "%lld", f.size);
    out.put(f.field);
    out.put(": ");
    out.put(f.name);
    out.put(" (");
    out.put(size);
    out.put(" bytes, stored as ");
    out.put(f.stored);
    out.put(")\r\n");
  }
  if (!fits_setting) {
    out.put("(The files are not attached: together they are larger than ");
    out.put(uploads_size_text(cfg.upload_mail_max));
    out.put(", the upload_mail_max setting.)\r\n");
  } else if (!fits_server) {
    char most[32];
    lprintf(most, sizeof most, "%lld", m->caps.size);
    out.put("(The files are not attached: with them the mail would be larger than the ");
    out.put(most);
    out.put(" bytes the mail server takes.)\r\n");
  }
  out.flush();
  if (!fits_setting || !fits_server) return 1;
  for (const UploadFile &f : files) {
    if (!smail_attach(m, f.path, f.name, f.mime)) return 0;
  }
  return 1;
}

// compose_into - a composed message's header and text (its HTML part
// and, for the notification, the post's files) written into session m,
// held or not. 1, or 0 with the session's reason. The results of the text
// writes are not examined: text that could not be collected makes
// smail_send (or smail_build) fail with the session's reason, and a
// message that could not be built whole is never sent.
int compose_into(const Config &cfg, const ComposedMail &cm, Smail *m) {
  if (!mail_header(cm, m)) {
    imsg("smail_header\n");
    return 0;
  }
  MailText out(m);
  out.put(cm.text);
  if (cm.with_record) write_record_text(cfg, &out);
  // The HTML alternative, when the composition made one; it goes before
  // the attachments (smail's MIME structure).
  if (!cm.html.empty()) {
    out.flush();
    smail_html(m, cm.html.data(), cm.html.size());
  }
  // The post's files after the notification's text (never with the
  // confirmation): a line each, attached when they fit.
  if (cm.with_files && !mail_files(cfg, m, out)) return 0;
  out.flush();
  return 1;
}

/// failed_mail - the one way out after a message could not go: the reason
/// names its recipients, the host and the session's own text; the session
/// is released. Returns 0.
int failed_mail(const Config &cfg, const ComposedMail &cm, Smail **m, char *reason) {
  lprintf(reason, kReasonSize - 1, "Sending email message to (%s) host (%s) failed (%s)", joined(cm.to).c_str(),
          cfg.host.c_str(), smail_error(*m));
  smail_close(m);
  return 0;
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
    if (!lib_read_secret(cfg.smtp_password_file.c_str(), &ms->password, reason)) return 0;
    ms->opts.password = ms->password.c_str();
  }
  return 1;
}

int mail_open(const Config &cfg, const SmailOpts &opts, Smail **m) {
  const int ok = smail_new_opts(m, cfg.host.c_str(), &opts);
  if (*m) ncpy((*m)->host, cfg.helo.c_str(), kReasonSize - 1);
  return ok;
}

int mail_deliver(const Config &cfg, const ComposedMail &cm, char *reason) {
  // TLS, login and queue: a setup that cannot be used fails before
  // anything is sent.
  MailSetup setup;
  if (!mail_setup(cfg, &setup, reason)) return 0;
  Smail *m = nullptr;
  if (!mail_open(cfg, setup.opts, &m) || !compose_into(cfg, cm, m)) return failed_mail(cfg, cm, &m, reason);
  imsg("Call smail_send\n");
  if (!smail_send(m)) {
    if (queue_message(cfg, m)) {
      smail_close(&m);
      return 1;
    }
    return failed_mail(cfg, cm, &m, reason);
  }
  imsg("Mail sent as %s\n", m->msgid);
  smail_close(&m);
  return 1;
}

int mail_build_message(const Config &cfg, const ComposedMail &cm, SmailMessage *msg, char *reason) {
  // The same set-up as a delivery, so that a setting that can't work (a
  // login without its password file) fails here, while the visitor still
  // waits, and not only after the answer.
  MailSetup setup;
  if (!mail_setup(cfg, &setup, reason)) return 0;
  setup.opts.hold = 1;
  Smail *m = nullptr;
  if (!mail_open(cfg, setup.opts, &m) || !compose_into(cfg, cm, m) || !smail_build(m)) {
    return failed_mail(cfg, cm, &m, reason);
  }
  *msg = *smail_held(m);
  smail_close(&m);
  return 1;
}

int mail_build(const Config &cfg, SmailMessage *msg, char *reason) {
  ComposedMail cm;
  compose_notification(cfg, &cm);
  if (!cm.route.empty()) imsg("Route %s: mail to %s\n", cm.route.c_str(), joined(cm.to).c_str());
  if (!mail_build_message(cfg, cm, msg, reason)) {
    emsg("FAILED %s\n", reason);
    return 0;
  }
  return 1;
}

void mail_wipe(std::string *secret) {
  wipe(secret->data(), secret->size());
  secret->clear();
}

int do_email(char *reason) {
  const Config &cfg = config();
  ComposedMail cm;
  compose_notification(cfg, &cm);
  if (!cm.route.empty()) imsg("Route %s: mail to %s\n", cm.route.c_str(), joined(cm.to).c_str());
  if (!mail_deliver(cfg, cm, reason)) {
    emsg("FAILED %s\n", reason);
    return 0;
  }
  return 1;
}

int confirm_prepare(const Config &cfg, ComposedMail *cm, std::string *visitor) {
  if (cfg.confirm_template.empty()) return 0;
  // Only to an address that passed the check, never to one the visitor
  // merely typed into some field.
  *visitor = compose_visitor(cfg);
  if (visitor->empty()) {
    imsg("Confirmation not sent: no usable address in %s\n", cfg.from_field.c_str());
    return 0;
  }
  const Stores &stores = stores_for(cfg);
  if (stores.confirm.take == nullptr) {
    emsg("Confirmation not sent to %s: the store set %s counts no confirmations\n", visitor->c_str(), stores.name);
    return 0;
  }
  char reason[kReasonSize];
  SpamInfo info;
  switch (stores.confirm.take(cfg, *visitor, std::time(nullptr), static_cast<int>(cfg.confirm_limit), &info, reason)) {
    case kSpamOk: break;
    case kSpamOver:
      imsg("Confirmation not sent to %s: %lld already today\n", visitor->c_str(), cfg.confirm_limit);
      return 0;
    case kSpamFull:
      imsg("Confirmation not sent to %s: the count of today's addresses is full (%s)\n", visitor->c_str(),
           stores.confirm.where(cfg).c_str());
      return 0;
    case kSpamBusy:
      imsg("Confirmation not sent to %s: the count (%s) was busy\n", visitor->c_str(),
           stores.confirm.where(cfg).c_str());
      return 0;
    case kSpamError: emsg("Confirmation not sent to %s (%s)\n", visitor->c_str(), reason); return 0;
  }
  if (!compose_confirmation(cfg, *visitor, cm, reason)) {
    emsg("Confirmation failed (%s)\n", reason);
    return 0;
  }
  imsg("Confirmation to %s (%lld of %lld today)\n", visitor->c_str(), info.count, cfg.confirm_limit);
  return 1;
}

void do_confirm() {
  const Config &cfg = config();
  ComposedMail cm;
  std::string visitor;
  if (!confirm_prepare(cfg, &cm, &visitor)) return;
  char reason[kReasonSize];
  if (!mail_deliver(cfg, cm, reason)) emsg("Confirmation failed (%s)\n", reason);
}
