// postvane - the stages of one form submission; see postvane.h.
#include "postvane.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "cgilib.h"
#include "emsg.h"
#include "lib.h"
#include "lprintf.h"
#include "myini.h"
#include "safelib.h"
#include "sini.h"
#include "smail.h"

char rootname[kReasonSize];

namespace {

/// Separators of a field-name list.
constexpr const char *kNameSeps = " ,\t";
/// washit works on at most this many characters of a value.
constexpr int kWashInput = kWashSize - 1;

constexpr std::string_view kMultiStart = "--MULTI-LINE-FIELD--\r\n";
constexpr std::string_view kMultiEnd = "--EOR--";
constexpr std::string_view kCrLf = "\r\n";
constexpr const char *kRecordEnd = "--RECORD-ENDS----------------------------------------\n";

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

/// quote_name - the body of an RFC 5322 quoted-string (section 3.2.4): a
/// backslash in front of each '"' and '\'. At most cap characters, and a
/// quoted-pair is never split, so the string can't end in a lone backslash
/// that would escape the closing quote.
void quote_name(const char *src, char *out, int cap) {
  int n = 0;
  for (; *src; ++src) {
    bool esc = *src == '"' || *src == '\\';
    if (n + (esc ? 2 : 1) > cap) break;
    if (esc) out[n++] = '\\';
    out[n++] = *src;
  }
  out[n] = '\0';
}

/// plain_address - the address without '<', '>', ',' and ';'. Inside the
/// angle brackets of the From text the first two could close the brackets
/// early and start a second, forged mailbox; a comma (or, for some readers,
/// a semicolon) separates mailboxes even inside unclosed brackets, so
/// "a@b, boss@example.org" would read as two senders. RFC 5322 section
/// 3.4.1 allows none of them in an unquoted addr-spec.
void plain_address(const char *src, char *out, int cap) {
  int n = 0;
  for (; *src && n < cap; ++src) {
    if (std::strchr("<>,;", *src) == nullptr) out[n++] = *src;
  }
  out[n] = '\0';
}

/// each_stored_value - call fn(name, value) for each name of `store_fields`
/// whose value is not empty, in list order, the value passed through washit
/// (valid until the next call of fn).
template <typename Fn>
void each_stored_value(Fn fn) {
  char names[kReasonSize];
  copy_setting(names, kIniStoreFields);
  char work[kWashSize];
  char *upto = nullptr;
  for (char *name = mystrtok(names, kNameSeps, &upto); name;
       name = mystrtok(nullptr, kNameSeps, &upto)) {
    const char *val = cgi_get(name);
    if (*val != '\0') fn(name, washit(val, work, kWashSize));
  }
}

/// RAII owner of a descriptor the record stage opens and closes itself.
/// close_now() reports the close's own result, which matters for files on
/// network file systems where a failed write may show only at close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int close_now() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

/// write_once - one write() of the whole record, repeated only when a
/// signal interrupted it before anything was written. A second write of a
/// remainder would let another process's record land in between, so a short
/// write is a failure, not a reason to go on.
ssize_t write_once(int fd, const std::string &rec) {
  ssize_t n;
  do {
    n = ::write(fd, rec.data(), rec.size());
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
    if (*cgi_get(name) == '\0') {
      lprintf(reason, kReasonSize - 1, "Required field (%s) missing or blank", name);
      return 0;
    }
  }
  return 1;
}

const char *washit(const char *xin, char *out, int outsz) {
  // Whether a value is multi-line is decided from the whole value: a line
  // break past the part that is encoded must still frame the value, or the
  // text after it would reach the record as lines of its own.
  if (std::strpbrk(xin, "\r\n") == nullptr) return xin;
  // No room even for the terminator: a caller's mistake, not a reason.
  if (outsz < 1) lib_abort();

  char copy[kWashSize];
  ncpy(copy, xin, kWashInput);

  // Room is kept at the end for "\r\n--EOR--" (the last line's CR LF is part
  // of it), so a block that does not fit loses value text, never its closing
  // marker.
  Out o{out, 0, outsz - 1};
  out[0] = '\0';
  const int body_cap = o.cap - static_cast<int>(kMultiEnd.size());
  o.cap = body_cap;
  o.put(kMultiStart);

  Strlines it;
  str_lines_start(&it, copy, static_cast<int>(std::strlen(copy)));
  char tmp[kReasonSize];
  int goteol = 0;
  int ended_with_cr = 0;
  char *line;
  for (;;) {
    char *begin = it.upto;
    line = str_lines_next_any(&it, &goteol, &ended_with_cr, tmp);
    if (line == nullptr) break;
    std::string_view text(line, std::strcspn(line, "\r\n"));
    // A line with a lone LF or CR ending comes back as a copy in tmp,
    // bounded to 999 characters with its CR LF. A line that long may have
    // been cut, but it is still whole in place: the iterator turned its
    // ending into a terminator. Take it from there, so that a long line
    // typed with LF endings is kept like one with CR LF endings.
    if (line == tmp && text.size() >= kReasonSize - 3) text = std::string_view(begin, std::strlen(begin));
    const bool plus = text.substr(0, 2) == "--";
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
      break;
    }
    if (plus) o.put("+");
    o.put(text);
    o.put(kCrLf);
    if (!goteol) break;
  }
  str_lines_end(&it);

  o.cap = outsz - 1;
  o.put(kMultiEnd);
  return out;
}

int do_record(char *reason) {
  const time_t now = std::time(nullptr);

  char fname[kReasonSize];
  const char *work_dir = sini_get(kIniWork);
  lprintf(fname, kReasonSize - 1, "%s/%s.rec", work_dir, rootname);
  // A name cut to 998 characters would name some other file ("form.r"):
  // refuse it rather than append the record there.
  if (std::strlen(work_dir) + std::strlen(rootname) + 5 > kReasonSize - 2) {
    lprintf(reason, kReasonSize - 1, "Could not append to (%s) %s", fname, std::strerror(ENAMETOOLONG));
    return 0;
  }

  // The whole record is built first and appended with a single write: with
  // O_APPEND each write lands whole at the current end of the file, so
  // simultaneous submissions (separate processes, no lock) can't interleave
  // their records the way several buffered writes could.
  std::string rec;
  try {
    char tbuf[64];
    const char *ttext = safe_ctime(&now, tbuf);
    char line[kReasonSize];
    lprintf(line, kReasonSize - 1, "x-time: %lld %s", static_cast<long long>(now),
            ttext ? ttext : "\n");
    rec += line;

    each_stored_value([&rec](const char *name, const char *value) {
      rec += name;
      rec += ": ";
      rec += value;
      rec += '\n';
    });
    rec += kRecordEnd;
  } catch (const std::bad_alloc &) {
    // A record that can't be held in memory is not written at all (a part
    // of one would be a corrupt record): the stage fails with a reason
    // instead of the process ending without a page.
    lprintf(reason, kReasonSize - 1, "Could not append to (%s) %s", fname, std::strerror(ENOMEM));
    return 0;
  }

  Fd fd(::open(fname, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    lprintf(reason, kReasonSize - 1, "Could not append to (%s) %s", fname, std::strerror(errno));
    return 0;
  }
  const ssize_t n = write_once(fd.get(), rec);
  if (n < 0) {
    lprintf(reason, kReasonSize - 1, "Could not append to (%s) %s", fname, std::strerror(errno));
    return 0;
  }
  if (static_cast<size_t>(n) != rec.size()) {
    lprintf(reason, kReasonSize - 1, "Could not append to (%s) short write", fname);
    return 0;
  }
  if (fd.close_now() != 0) {
    lprintf(reason, kReasonSize - 1, "Could not append to (%s) %s", fname, std::strerror(errno));
    return 0;
  }
  return 1;
}

int do_email(char *reason) {
  const char *host = sini_get(kIniHost);
  const char *to = sini_get(kIniTo);
  Smail *m = nullptr;

  if (smail_new(&m, host)) {
    char name[kReasonSize];
    char addr[kReasonSize];
    char from[kReasonSize];
    quote_name(cgi_get("name"), name, kReasonSize - 1);
    // An unset from_field means no address: looking up the empty name would
    // hand the From address to a form piece such as "=boss@example.org".
    const char *from_field = sini_get(kIniFromField);
    plain_address(*from_field ? cgi_get(from_field) : "", addr, kReasonSize - 1);
    lprintf(from, kReasonSize - 1, "\"%s\" <%s>", name, addr);

    if (!smail_header(m, sini_get(kIniBounce), from, to, sini_get(kIniCc), "",
                      sini_get(kIniSubject))) {
      imsg("smail_header\n");
    } else {
      // The results are not examined: a failed write shows up when the data
      // is ended, and smail_send then fails with the channel's reason.
      each_stored_value([m](const char *field, const char *value) {
        smail_printf(m, "%s: %s\r\n", field, value);
      });
      imsg("Call smail_send\n");
      if (smail_send(m)) {
        smail_close(&m);
        return 1;
      }
    }
  }

  lprintf(reason, kReasonSize - 1, "Sending email message to (%s) host (%s) failed (%s)", to, host,
          smail_error(m));
  emsg("FAILED %s\n", reason);
  smail_close(&m);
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
