// postvane - the stages of one form submission; see postvane.h.
#include "postvane.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "cgilib.h"
#include "emsg.h"
#include "flush.h"
#include "lib.h"
#include "lprintf.h"
#include "mime.h"
#include "mqueue.h"
#include "myini.h"
#include "safelib.h"
#include "sini.h"
#include "smail.h"
#include "tpl.h"

char rootname[kReasonSize];

namespace {

/// The field the last failing field check named (empty: none).
char bad_field[kReasonSize];

/// Separators of a field-name list.
constexpr const char *kNameSeps = " ,\t";

constexpr std::string_view kCrLf = "\r\n";

/// Smallest outsz for which a block keeps both markers: the opening marker,
/// CR LF before the closing marker, the closing marker, the terminator.
constexpr int kWashMinimum = static_cast<int>(kMultiStart.size() + kCrLf.size() + kMultiEnd.size()) + 1;
static_assert(kWashSize >= kWashMinimum);

/// Bounded appender over a caller's buffer: never writes past `cap`
/// characters and keeps the text terminated.
struct Out {
  char *buf;
  int len;
  int cap;

  int room() const { return cap - len; }
  void put(std::string_view s) {
    int n = static_cast<int>(s.size());
    if (n > room()) n = room();
    if (n <= 0) return;
    std::memcpy(buf + len, s.data(), static_cast<size_t>(n));
    len += n;
    buf[len] = '\0';
  }
};

/// copy_setting - a writable copy (at most 999 characters) of a name list,
/// for mystrtok to cut in place.
void copy_setting(char *bf, int idx) { ncpy(bf, sini_get(idx), kReasonSize - 1); }

/// from_address - the value of the `from_field` field, or empty text when
/// the setting is empty (looking up the empty name would hand the From
/// address to a form piece such as "=boss@example.org").
const char *from_address() {
  const char *from_field = sini_get(kIniFromField);
  return *from_field ? cgi_get(from_field) : "";
}

/// mail_failed - the single way out of do_email after a failure: the
/// reason with the session's own text, logged, the session released.
int mail_failed(Smail **m, char *reason) {
  lprintf(reason, kReasonSize - 1, "Sending email message to (%s) host (%s) failed (%s)",
          sini_get(kIniTo), sini_get(kIniHost), smail_error(*m));
  emsg("FAILED %s\n", reason);
  smail_close(m);
  return 0;
}

/// line_end - where the first CR or LF of s is, or npos (a plain scan:
/// find_first_of would search the set once for every byte).
size_t line_end(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') return i;
  }
  return std::string_view::npos;
}

/// each_line - call fn(text) for each line of a multi-line value, without
/// its ending (CR LF, lone LF or lone CR), until fn returns false. A value
/// that ends with a line break has no empty last line.
template <typename Fn>
void each_line(std::string_view rest, Fn fn) {
  while (!rest.empty()) {
    const size_t end = line_end(rest);
    const std::string_view text = rest.substr(0, end);
    if (end == std::string_view::npos) {
      rest = {};
    } else {
      const bool crlf = rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n';
      rest.remove_prefix(end + (crlf ? 2 : 1));
    }
    if (!fn(text)) return;
  }
}

/// starts_dashes - a line that begins with "--" gets a "+" in front, so no
/// value can forge a marker line.
bool starts_dashes(std::string_view text) { return text.substr(0, 2) == "--"; }

/// Buf - a growing byte buffer that reports running out of memory through
/// ok() instead of throwing, so a caller checks once after building.
class Buf {
 public:
  Buf() = default;
  ~Buf() { std::free(p_); }
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;

  const char *data() const { return p_; }
  size_t size() const { return len_; }
  bool ok() const { return ok_; }
  /// reserve - room for n bytes in all; false (and not ok) without memory.
  bool reserve(size_t n) {
    if (!ok_) return false;
    if (n <= cap_) return true;
    char *q = static_cast<char *>(std::realloc(p_, n));
    if (q == nullptr) {
      ok_ = false;
      return false;
    }
    p_ = q;
    cap_ = n;
    return true;
  }
  void put(std::string_view s) {
    const size_t need = len_ + s.size() + 1;
    if (need > cap_ && !reserve(std::max(need, cap_ * 2))) return;
    std::memcpy(p_ + len_, s.data(), s.size());
    len_ += s.size();
    p_[len_] = '\0';
  }
 private:
  char *p_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  bool ok_ = true;
};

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

/// each_washed_piece - the framed form of a value, as washit makes it
/// (never cut), handed to put(piece) piece by piece: the value itself when
/// it has no line end, else the markers, the "+" and the lines in order.
/// No copy of the value is made, so the record and the mail hold it once.
template <typename Put>
void each_washed_piece(std::string_view value, Put put) {
  if (line_end(value) == std::string_view::npos) {
    put(value);
    return;
  }
  put(kMultiStart);
  each_line(value, [&put](std::string_view text) {
    if (starts_dashes(text)) put(std::string_view("+"));
    put(text);
    put(kCrLf);
    return true;
  });
  put(kMultiEnd);
}

/// each_stored_value - call fn(name, value) for each name of `store_fields`
/// whose value is not empty, in list order (the value as posted).
template <typename Fn>
void each_stored_value(Fn fn) {
  char names[kReasonSize];
  copy_setting(names, kIniStoreFields);
  char *upto = nullptr;
  for (char *name = mystrtok(names, kNameSeps, &upto); name;
       name = mystrtok(nullptr, kNameSeps, &upto)) {
    const char *val = cgi_get(name);
    if (*val == '\0') continue;
    fn(name, val);
  }
}

/// The record's first allocation.
constexpr size_t kRecordStart = 2048;

/// build_record - the record's text: the time line, one line per stored
/// value, the closing line. False when memory ran out.
bool build_record(time_t now, Buf *rec) {
  // A typical record fits the first block: one allocation, not one per
  // doubling.
  rec->reserve(kRecordStart);
  char tbuf[64];
  const char *ttext = safe_ctime(&now, tbuf);
  // "<seconds> <ctime text>".
  char num[24];
  const int nlen = lprintf(num, sizeof num, "%lld", static_cast<long long>(now));
  rec->put(kTimeLineStart);
  rec->put(std::string_view(num, static_cast<size_t>(nlen)));
  rec->put(" ");
  rec->put(ttext ? ttext : "\n");
  each_stored_value([rec](const char *name, const char *value) {
    rec->put(name);
    rec->put(": ");
    each_washed_piece(value, [rec](std::string_view piece) { rec->put(piece); });
    rec->put("\n");
  });
  rec->put(kRecordEnd);
  return rec->ok();
}

/// append_failed - the record stage's one failure: the reason names the
/// file and what went wrong. Returns 0.
int append_failed(char *reason, const char *fname, const char *why) {
  lprintf(reason, kReasonSize - 1, "Could not append to (%s) %s", fname, why);
  return 0;
}

/// flock_exclusive - wait for the record file's lock (resumed after a
/// signal).
int flock_exclusive(int fd) {
  int r;
  do {
    r = flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  return r;
}

/// roll_back - cut the record file back to the size it had before this
/// record's write, so that no part of the record stays for the next one to
/// be glued to. Returns what to report: `what` itself, or, when the cut
/// fails too, a text in `buf` that says the part was left.
const char *roll_back(int fd, off_t size, const char *what, char *buf, int bufsz) {
  if (ftruncate(fd, size) == 0) return what;
  lprintf(buf, bufsz - 1, "%s; the part written could not be removed (%s)", what, std::strerror(errno));
  return buf;
}

/// The mail session's deadline when `smtp_timeout` is not set.
constexpr int kSmtpTimeoutDefault = 30;

/// setting_seconds - a setting that holds a whole number of seconds from 1;
/// an empty value, or one that is not such a number, gives dflt.
int setting_seconds(int idx, int dflt) {
  const char *v = sini_get(idx);
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || errno != 0 || n < 1 || n > 86400) return dflt;
  return static_cast<int>(n);
}

/// write_once - one write() of the whole record, repeated only when a
/// signal interrupted it before anything was written. A second write of a
/// remainder would let another process's record land in between, so a short
/// write is a failure, not a reason to go on.
ssize_t write_once(int fd, const char *data, size_t len) {
  ssize_t n;
  do {
    n = ::write(fd, data, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

int do_required(char *reason) {
  char names[kReasonSize];
  copy_setting(names, kIniRequired);
  char *upto = nullptr;
  for (char *name = mystrtok(names, kNameSeps, &upto); name;
       name = mystrtok(nullptr, kNameSeps, &upto)) {
    const char *value = cgi_get(name);
    if (*value == '\0') {
      lprintf(reason, kReasonSize - 1, "Required field (%s) missing or blank", name);
      set_failed_field(name);
      return 0;
    }
    // The sender's address is required as an address: anything else
    // could not be used in the mail's headers.
    if (std::strcmp(name, sini_get(kIniFromField)) == 0 && !mime_address_ok(value)) {
      lprintf(reason, kReasonSize - 1, "Field (%s) does not hold an e-mail address", name);
      set_failed_field(name);
      return 0;
    }
  }
  return 1;
}

const char *failed_field() { return bad_field; }

void set_failed_field(const char *name) { ncpy(bad_field, name ? name : "", kReasonSize - 1); }

int max_body() {
  std::string_view v = sini_get(kIniMaxBody);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return kMaxBodyDefault;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
    if (n > 2147483647) return -1;
  }
  return n >= 1 ? static_cast<int>(n) : -1;
}

const char *washit(const char *xin, char *out, int outsz) {
  if (std::strpbrk(xin, "\r\n") == nullptr) return xin;
  // No room even for the terminator: a caller's mistake, not a reason.
  if (outsz < 1) lib_abort();

  // Room is kept at the end for "\r\n--EOR--" (the last line's CR LF is part
  // of it), so a block that does not fit loses value text, never its closing
  // marker.
  Out o{out, 0, outsz - 1};
  out[0] = '\0';
  o.cap = o.cap - static_cast<int>(kMultiEnd.size());
  o.put(kMultiStart);
  each_line(xin, [&o](std::string_view text) {
    const bool plus = starts_dashes(text);
    const int need = static_cast<int>(text.size()) + (plus ? 1 : 0) + static_cast<int>(kCrLf.size());
    if (need > o.room()) {
      // The last line that fits, cut so that its CR LF still fits; the
      // rest of the value is dropped.
      const int keep = o.room() - static_cast<int>(kCrLf.size()) - (plus ? 1 : 0);
      if (keep >= 0) {
        if (plus) o.put("+");
        o.put(text.substr(0, static_cast<size_t>(keep)));
        o.put(kCrLf);
      }
      return false;
    }
    if (plus) o.put("+");
    o.put(text);
    o.put(kCrLf);
    return true;
  });
  o.cap = outsz - 1;
  o.put(kMultiEnd);
  return out;
}

size_t washit_size(const char *xin) {
  const size_t len = std::strlen(xin);
  if (std::strpbrk(xin, "\r\n") == nullptr) return len + 1;
  size_t n = kMultiStart.size() + kMultiEnd.size() + 1;
  each_line(xin, [&n](std::string_view text) {
    n += text.size() + (starts_dashes(text) ? 1 : 0) + kCrLf.size();
    return true;
  });
  return n;
}

int do_record(char *reason) { return do_record_as("rec", reason); }

int do_record_as(const char *ext, char *reason) {
  const time_t now = std::time(nullptr);
  const char *work_dir = sini_get(kIniWork);
  char fname[kReasonSize];
  // "<work>/<root>.<ext>", at most 998 characters.
  Out name{fname, 0, kReasonSize - 2};
  fname[0] = '\0';
  for (std::string_view part : {std::string_view(work_dir), std::string_view("/"), std::string_view(rootname),
                                std::string_view("."), std::string_view(ext)}) {
    name.put(part);
  }
  // A name cut to 998 characters would name some other file ("form.r").
  if (std::strlen(work_dir) + std::strlen(rootname) + std::strlen(ext) + 2 > kReasonSize - 2) {
    return append_failed(reason, fname, std::strerror(ENAMETOOLONG));
  }

  // The whole record is built first and appended with a single write: with
  // O_APPEND each write lands whole at the current end of the file, so
  // simultaneous submissions can't interleave their records the way several
  // buffered writes could.
  Buf rec;
  if (!build_record(now, &rec)) return append_failed(reason, fname, std::strerror(ENOMEM));

  char why[kReasonSize];
  Fd fd(lib_open_regular(fname, O_WRONLY | O_APPEND | O_CREAT, 0666, why, sizeof why));
  if (fd.get() < 0) return append_failed(reason, fname, why);

  // The lock makes "the size before this record" mean something: while it
  // is held no other submission appends, so a record that does not go in
  // whole (a full disk, a file-size limit) can be cut off again without
  // touching anyone else's. Readers that take a shared lock never see a
  // part of a record.
  if (flock_exclusive(fd.get()) != 0) return append_failed(reason, fname, std::strerror(errno));
  const ssize_t n = write_once(fd.get(), rec.data(), rec.size());
  if (n < 0 || static_cast<size_t>(n) != rec.size()) {
    const char *what = n < 0 ? std::strerror(errno) : "short write";
    // The size before the record is the size now less what went in (a
    // failed write took nothing): only this process appends under the
    // lock, so no question needs to be asked before the write.
    struct stat after;
    if (fstat(fd.get(), &after) != 0) {
      lprintf(why, sizeof why - 1, "%s; the part written could not be removed (%s)", what, std::strerror(errno));
      return append_failed(reason, fname, why);
    }
    const off_t before = after.st_size - (n > 0 ? static_cast<off_t>(n) : 0);
    return append_failed(reason, fname, roll_back(fd.get(), before, what, why, sizeof why));
  }
  if (fd.close_now() != 0) return append_failed(reason, fname, std::strerror(errno));
  return 1;
}

int smtp_timeout_setting() { return setting_seconds(kIniSmtpTimeout, kSmtpTimeoutDefault); }

namespace {

// queue_message - a held message that failed for a reason that may pass
// goes to the queue: the visitor's submission is safe on disk, and -flush
// sends it later. 1 when it was queued.
int queue_message(Smail *m) {
  const SmailMessage *msg = smail_held(m);
  if (!msg || !smail_temporary(m)) return 0;
  std::string name, why;
  if (!mq_put(mail_queue_dir(), *msg, smail_error(m), &name, &why)) {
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
[[gnu::noinline]] int mail_header(Smail *m) {
  // The headers. Form values that are not UTF-8 were typed on a page sent
  // without a character set and are windows-1252; the mail says UTF-8.
  // The visitor's address goes in a header only when it is one plausible
  // address; it stays in the body whatever it is.
  std::string name_work, subject_work;
  const char *name = mime_utf8(cgi_get("name"), &name_work);
  const char *subject = mime_utf8(sini_get(kIniSubject), &subject_work);
  const char *visitor = from_address();
  if (!mime_address_ok(visitor)) visitor = "";
  const char *sender = sini_get(kIniSender);
  char from[kSmailMaxHeaderValue + 1];
  if (*sender) {
    // The site's own address in From, so that the receiver's DMARC check
    // of the From domain passes; replies still go to the visitor.
    mime_mailbox(name, sender, static_cast<int>(sizeof "From: " - 1), from, sizeof from);
    if (*visitor) {
      mime_mailbox(name, visitor, static_cast<int>(sizeof "Reply-To: " - 1), m->replyto,
                   sizeof m->replyto);
    }
  } else {
    mime_mailbox(name, *visitor ? visitor : sini_get(kIniBounce), static_cast<int>(sizeof "From: " - 1),
                 from, sizeof from);
  }
  return smail_header(m, sini_get(kIniBounce), from, sini_get(kIniTo), sini_get(kIniCc), "", subject);
}

}  // namespace

int do_email(char *reason) {
  // TLS, login and queue (flush.h): a setting that cannot be used fails
  // the stage before anything is sent.
  MailSetup setup;
  if (!mail_setup(&setup, reason)) {
    emsg("FAILED %s\n", reason);
    return 0;
  }
  setup.opts.timeout = smtp_timeout_setting();
  Smail *m = nullptr;
  if (!smail_new_opts(&m, sini_get(kIniHost), &setup.opts)) return mail_failed(&m, reason);
  ncpy(m->host, sini_get(kIniHelo), kReasonSize - 1);

  if (!mail_header(m)) {
    imsg("smail_header\n");
    return mail_failed(&m, reason);
  }

  // The body, written into the session piece by piece (the field name,
  // the framed value's pieces), so that no formatted or framed copy of a
  // large value is made. The results of the writes are not examined: text
  // that could not be collected makes smail_send fail with the session's
  // reason, and a message that could not be built whole is never sent.
  // Framing only reads and adds ASCII, so a value is valid UTF-8 exactly
  // when its framed form is: converting before framing gives the same text.
  std::string work;
  MailText out(m);
  each_stored_value([&out, &work](const char *field, const char *value) {
    const char *text = mime_utf8(value, &work);
    out.put(field);
    out.put(": ");
    each_washed_piece(text, [&out](std::string_view piece) { out.put(piece); });
    out.put("\r\n");
  });
  out.flush();
  imsg("Call smail_send\n");
  if (!smail_send(m)) {
    if (queue_message(m)) {
      smail_close(&m);
      return 1;
    }
    return mail_failed(&m, reason);
  }
  imsg("Mail sent as %s\n", m->msgid);
  smail_close(&m);
  return 1;
}

int work_dir_fits(char *reason) {
  const char *work = sini_get(kIniWork);
  const size_t len = std::strlen(work);
  // ".spam" is the longest ending of a file the program keeps there.
  if (len <= static_cast<size_t>(kTplDirMax) && len + 1 + std::strlen(rootname) + 5 <= kReasonSize - 2) return 1;
  lprintf(reason, kReasonSize - 1, "Work directory (%.60s...) is too long: at most %d characters", work,
          kTplDirMax);
  return 0;
}

int is_cgi_run() {
  return std::getenv("GATEWAY_INTERFACE") != nullptr || std::getenv("REQUEST_METHOD") != nullptr;
}

char *html_escape(const char *src, char *out, int outsz) {
  if (outsz < 1) return out;
  Out o{out, 0, outsz - 1};
  out[0] = '\0';
  for (; *src; ++src) {
    std::string_view piece;
    switch (*src) {
      case '&': piece = "&amp;"; break;
      case '<': piece = "&lt;"; break;
      case '>': piece = "&gt;"; break;
      case '"': piece = "&quot;"; break;
      case '\'': piece = "&#39;"; break;
      default: piece = std::string_view(src, 1); break;
    }
    if (static_cast<int>(piece.size()) > o.room()) break;
    o.put(piece);
  }
  return out;
}
