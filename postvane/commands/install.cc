// install - the installer. See install.h for the contract.
#include "install.h"

#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "lib.h"
#include "lprintf.h"
#include "safelib.h"
#include "text.h"

namespace {

constexpr int kDirMode = 0770;     // work directory and program copy
constexpr int kFileMode = 0666;    // new files, narrowed by the umask
constexpr int kCopyChunk = 10000;  // bytes moved per read of the copy

constexpr const char *kProgram = "postvane.cgi";
/// The document root of lighttpd, Apache and nginx on Debian: a web
/// directory inside it is published under the rest of its path.
constexpr std::string_view kDocRoot = "/var/www/html";
/// What a kept file's new version is called, beside it.
constexpr const char *kNewSuffix = ".new";

// The two result pages are templates for the CGI run: ||error|| is the
// failure reason on failed.htm and empty text on sent.htm.
constexpr const char kFailedPage[] =
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Failed to submit form</title>\n"
    "</head>\n"
    "<body><font face=\"Verdana, Arial, Helvetica, sans-serif\">\n"
    "Sorry an error occured: ||error||\n"
    "</font>\n"
    "</body>\n"
    "</html>\n";

constexpr const char kSentPage[] =
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Thanks we have received your request</title>\n"
    "</head>\n"
    "<body><font face=\"Verdana, Arial, Helvetica, sans-serif\">\n"
    "Your request has been sent successfully ||error||\n"
    "</font>\n"
    "</body>\n"
    "</html>\n";

// The sample form's page around its fields: sized for phones, the look in
// the page itself, every field with its label. It posts to the published
// script path whatever the cgi-bin answer was.
constexpr const char kSampleHead[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Postvane sample</title>\n"
    "<style>\n"
    "  body { font: 1rem/1.5 system-ui, -apple-system, \"Segoe UI\", Roboto, \"DejaVu Sans\", sans-serif;\n"
    "         color: #1a1a1a; background: #fff; margin: 0; }\n"
    "  main { max-width: 34rem; margin: 0 auto; padding: 1.5rem 1rem 3rem; }\n"
    "  h1 { font-size: 1.6rem; margin: 0 0 1rem; }\n"
    "  .field { margin: 0 0 1rem; }\n"
    "  label { display: block; font-weight: 600; margin-bottom: .25rem; }\n"
    "  .hint { font-weight: 400; color: #4a4a4a; }\n"
    "  input, textarea { box-sizing: border-box; width: 100%; font: inherit; padding: .5rem .6rem;\n"
    "                    border: 1px solid #6b6b6b; border-radius: .3rem; background: #fff; color: inherit; }\n"
    "  textarea { min-height: 9rem; resize: vertical; }\n"
    "  input:focus, textarea:focus, button:focus { outline: 3px solid #1d5fbf; outline-offset: 1px; }\n"
    "  button { font: inherit; font-weight: 600; padding: .6rem 1.4rem; border: 0; border-radius: .3rem;\n"
    "           background: #1d5fbf; color: #fff; cursor: pointer; }\n"
    "  /* The spam trap: off the screen, out of the tab order and hidden from\n"
    "     screen readers, so people leave it empty; form-filling bots fill it. */\n"
    "  .trap { position: absolute; left: -10000px; top: auto; width: 1px; height: 1px; overflow: hidden; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<main>\n"
    "<h1>Send us a message</h1>\n"
    "<form method=\"post\" action=\"/scripts/postvane.cgi\">\n";
constexpr const char kSampleTail[] =
    "<button type=\"submit\">Submit</button>\n"
    "</form>\n"
    "</main>\n"
    "</body>\n"
    "</html>\n";

// The notification's text (mail_template) and the visitor's confirmation
// (confirm_template, written but not set: confirmations are off until the
// owner sets it). Template language of the pages; values go in as plain
// text (compose.h).
constexpr const char kMailTemplate[] =
    "New submission to ||form|| on ||time||\n"
    "\n"
    "||begin_fields||\n"
    "||field||\n"
    "||end_fields||\n"
    "\n"
    "||ifdef||referer||\n"
    "Sent from: ||referer||\n"
    "||endif||\n"
    "Reference: ||reference||\n";

constexpr const char kConfirmTemplate[] =
    "Hello,\n"
    "\n"
    "thank you for your message. We received it on ||time|| and will\n"
    "answer as soon as we can.\n"
    "\n"
    "Your reference: ||reference||\n"
    "\n"
    "This is an automatic reply to a form sent from our web site; there\n"
    "is no need to answer it.\n";

/// The subject: the form and, when the visitor gave one, their name.
constexpr const char kSubject[] = "New submission to ||form|| ||ifdef||name|| from ||name|| ||endif||";

// The answers, in the order they are asked.
enum Answer { kHost, kTo, kCc, kBounce, kStore, kRequired, kWork, kCgiBin, kWeb, kAnswers };

// Items whose owner, group or mode could not be set, for the report at the
// end: a file the web server's user cannot read, or a work directory it
// cannot write into, makes every request fail, so the installation has not
// worked. Eight items at most are given away.
constexpr int kMaxItems = 8;
struct Refused {
  char path[kTextSize];
  const char *why;
};
Refused refused[kMaxItems];
int n_refused = 0;

void note_refused(const char *path, const char *why) {
  if (n_refused == kMaxItems) return;
  ncpy(refused[n_refused].path, path, kTextSize - 1);
  refused[n_refused].why = why;
  ++n_refused;
}

// give_away - owner, group and (mode >= 0) permission bits of the open file
// fd, which path names; a failure is noted for the closing report. Owner
// first, because a chown may clear mode bits.
// The mode is set even when the owner could not be, so that the copy is a
// program either way.
void give_away(int fd, const char *path, int uid, int gid, int mode) {
  const char *why = nullptr;
  if (fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) why = std::strerror(errno);
  if (mode >= 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0 && why == nullptr) {
    why = std::strerror(errno);
  }
  if (why != nullptr) note_refused(path, why);
}

// fits - whether "<dir>/<name>" (and a kept file's ".new" beside it) fits
// the program's text buffers: a cut name would write some other file than
// the one asked for.
bool fits(const std::string &dir, const char *name) {
  return dir.size() + 1 + std::strlen(name) + std::strlen(kNewSuffix) <= static_cast<size_t>(kTextSize - 2);
}

// open_regular - open path with flags for a file we are about to write and
// give away. The installer runs as root inside directories the web owner may
// control, so a planted final symbolic link is refused (O_NOFOLLOW gives
// ELOOP), a FIFO cannot make the open hang (O_NONBLOCK, cleared afterwards),
// and anything but a regular file with a single link (a device, a hard link
// to some other file) is refused before a byte of it is changed. The
// descriptor, or -1 with the reason in *why.
int open_regular(const char *path, int flags, const char **why) {
  int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
  } else if (st.st_nlink > 1) {
    *why = "file has other hard links";
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    *why = std::strerror(errno);
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// write_all - write len bytes to fd, resuming after short writes.
bool write_all(int fd, const char *p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// write_file - write one settings or page file from its start (replacing
// what a file of ours there held) and give it the web owner, safely as
// open_regular opens it; the truncation comes after the checks, so a
// refused file is left as it was. The owner is set on the open descriptor,
// never on the path. A write or close failure counts like an open failure:
// a page cut short by a full disk must not be reported as created.
int write_file(const char *path, int uid, int gid, std::string_view text, const char **why) {
  Fd fd(open_regular(path, O_WRONLY | O_CREAT, why));
  if (fd.get() < 0) return 0;
  if (ftruncate(fd.get(), 0) != 0 || !write_all(fd.get(), text.data(), text.size())) {
    *why = std::strerror(errno);
    return 0;
  }
  give_away(fd.get(), path, uid, gid, -1);
  if (fd.close_now() != 0) {
    *why = std::strerror(errno);
    return 0;
  }
  return 1;
}

// same_text - whether the regular file at path (no link followed) holds
// exactly text: a file the owner did not change needs no new version.
bool same_text(const std::string &path, std::string_view text) {
  const char *why = nullptr;
  Fd fd(open_regular(path.c_str(), O_RDONLY, &why));
  if (fd.get() < 0) return false;
  std::string have;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    have.append(buf, static_cast<size_t>(n));
    if (have.size() > text.size()) return false;
  }
  return have == text;
}

// report_write - the one message of a file that could not be written, and
// what that means: the installation stopped there and the program was not
// copied. Returns 0.
int report_write(const std::string &path, const char *why) {
  std::printf("Unable to write %s %s\n", path.c_str(), why);
  std::string dir = path.substr(0, path.rfind('/'));
  std::printf(
      "\nNot installed: the installation stopped at %s; %s was not copied.\n"
      "Check that the directory %s exists and is writable, then run the installer again.\n",
      path.c_str(), kProgram, dir.empty() ? "/" : dir.c_str());
  return 0;
}

// copy_program - put the program src in place as dst: copied into a new
// file beside dst, which gets owner, group and mode kDirMode through its
// own descriptor, is synced and then renamed over dst. The rename replaces
// whatever dst is (a program a web server is running, which can't be
// opened for writing: "Text file busy"; a link planted there, which is
// replaced, not followed) at once, so no request ever starts a half-copied
// program. When src and dst are the same file (run from the cgi-bin
// directory itself) nothing is copied and the file only gets its owner
// and mode. The failure texts are those of lib_file_copy.
// 1 when copied (or already in place), 0 with the reason in reason
// (kTextSize bytes).
int copy_program(const char *src, const char *dst, int uid, int gid, char *reason) {
  const char *why = nullptr;
  File in(std::fopen(src, "rb"));
  if (!in) return lib_copy_failed(reason, src, dst, "failed", std::strerror(errno));
  // Compared with dst itself, not with what a link planted there points to.
  struct stat sst, dst_st;
  if (fstat(fileno(in.get()), &sst) == 0 && lstat(dst, &dst_st) == 0 && S_ISREG(dst_st.st_mode) &&
      sst.st_dev == dst_st.st_dev && sst.st_ino == dst_st.st_ino) {
    Fd self(open_regular(dst, O_RDONLY, &why));
    if (self.get() < 0) return lib_copy_failed(reason, src, dst, "failed fout", why);
    give_away(self.get(), dst, uid, gid, kDirMode);
    return 1;
  }
  const std::string d = dst;
  const size_t slash = d.rfind('/');
  const std::string tmp =
      d.substr(0, slash + 1) + "." + d.substr(slash + 1) + ".new-" + std::to_string(static_cast<long>(getpid()));
  unlink(tmp.c_str());  // left by an installer that was stopped
  Fd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (out.get() < 0) return lib_copy_failed(reason, src, dst, "failed fout", std::strerror(errno));
  int ok = 1;
  char buf[kCopyChunk];
  while (ok) {
    size_t n = std::fread(buf, 1, sizeof buf, in.get());
    if (n == 0) {
      if (std::ferror(in.get())) ok = lib_copy_failed(reason, src, dst, "failed fin", std::strerror(errno));
      break;
    }
    if (!write_all(out.get(), buf, n)) ok = lib_copy_failed(reason, src, dst, "failed fout", std::strerror(errno));
  }
  if (ok) give_away(out.get(), dst, uid, gid, kDirMode);
  if (ok && fsync(out.get()) != 0) ok = lib_copy_failed(reason, src, dst, "failed fout", std::strerror(errno));
  if (out.close_now() != 0 && ok) ok = lib_copy_failed(reason, src, dst, "failed fout", std::strerror(errno));
  if (ok && rename(tmp.c_str(), dst) != 0) ok = lib_copy_failed(reason, src, dst, "failed fout", std::strerror(errno));
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// ---------------------------------------------------------------------------
// The sample form

/// What the sample form is made from: the settings in effect.
struct FormFields {
  std::vector<std::string> stored, required;
  std::string from_field, honeypot;
};

std::string escaped(const std::string &s) {
  char out[kEscapedReasonSize];
  html_escape(s.c_str(), out, sizeof out);
  return out;
}

bool listed(const std::vector<std::string> &v, const std::string &name) {
  for (const std::string &x : v) {
    if (x == name) return true;
  }
  return false;
}

/// sample_form - the page: one labelled control per field the settings
/// store or require, in that order, `required` on the required ones, the
/// visitor's address as type="email", the message as a text area, and the
/// honeypot field when the settings name one, hidden from people and
/// screen readers alike.
std::string sample_form(const FormFields &f) {
  std::vector<std::string> fields;
  for (const std::vector<std::string> *list : {&f.stored, &f.required}) {
    for (const std::string &n : *list) {
      if (n != f.honeypot && !listed(fields, n)) fields.push_back(n);
    }
  }
  std::string page = kSampleHead;
  for (const std::string &n : fields) {
    const std::string id = escaped("f-" + n);
    const std::string name = escaped(n);
    const bool req = listed(f.required, n);
    const char *need = req ? " required" : "";
    std::string label = name, control;
    if (n == f.from_field) {
      label = "E-mail address";
      control = "<input id=\"" + id + "\" name=\"" + name + "\" type=\"email\" autocomplete=\"email\"" + need + ">";
    } else if (n == "message") {
      label = "Your question";
      control = "<textarea id=\"" + id + "\" name=\"" + name + "\" rows=\"8\"" + need + "></textarea>";
    } else if (n == "name") {
      label = "Name";
      control = "<input id=\"" + id + "\" name=\"" + name + "\" type=\"text\" autocomplete=\"name\"" + need + ">";
    } else {
      control = "<input id=\"" + id + "\" name=\"" + name + "\" type=\"text\"" + need + ">";
    }
    page += "<div class=\"field\">\n<label for=\"" + id + "\">" + label +
            (req ? " <span class=\"hint\">(required)</span>" : "") + "</label>\n" + control + "\n</div>\n";
  }
  if (!f.honeypot.empty()) {
    const std::string id = escaped("f-" + f.honeypot);
    page += "<div class=\"trap\" aria-hidden=\"true\">\n<label for=\"" + id + "\">Leave this field empty</label>\n" +
            "<input id=\"" + id + "\" name=\"" + escaped(f.honeypot) +
            "\" type=\"text\" tabindex=\"-1\" autocomplete=\"off\">\n</div>\n";
  }
  return page + kSampleTail;
}

/// form_fields - the fields of the settings in effect: the settings file
/// kept from before when there is one (read only when it is a regular file
/// of the web owner's or root's, not a link someone planted), else the
/// answers.
FormFields form_fields(const std::string &ini, bool kept, const char (*answer)[kTextSize], uid_t owner) {
  FormFields f;
  f.stored = config_names(answer[kStore]);
  f.required = config_names(answer[kRequired]);
  f.from_field = "email";
  struct stat st;
  if (!kept || lstat(ini.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != owner && st.st_uid != 0)) {
    return f;
  }
  Config cfg;
  std::vector<std::string> ignored;
  config_load(ini.substr(0, ini.size() - std::strlen(".ini")).c_str(), &cfg, &ignored);
  f.stored = cfg.store_fields;
  f.required = cfg.required;
  f.from_field = cfg.from_field;
  f.honeypot = cfg.honeypot;
  return f;
}

// ---------------------------------------------------------------------------
// The checks before anything is made, and after everything is

/// problem - one input that can't be used, said on its own line.
[[gnu::format(printf, 1, 2)]] void problem(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::printf("\n");
}

/// a_directory - 1 when path is a directory (a link to one followed);
/// else 0 with the reason in *why.
int a_directory(const char *path, struct stat *st, const char **why) {
  if (stat(path, st) != 0) {
    *why = std::strerror(errno);
    return 0;
  }
  if (!S_ISDIR(st->st_mode)) {
    *why = std::strerror(ENOTDIR);
    return 0;
  }
  return 1;
}

/// inside - whether path is dir or lies in it, by their real paths (a path
/// not made yet is judged by its directory).
bool inside(const std::string &path, const std::string &dir) {
  char rd[PATH_MAX], rp[PATH_MAX];
  if (realpath(dir.c_str(), rd) == nullptr) return false;
  std::string p = path, tail;
  while (realpath(p.c_str(), rp) == nullptr) {
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    tail = p.substr(slash) + tail;
    p = p.substr(0, slash);
  }
  const std::string full = std::string(rp) + tail, d = rd;
  return full == d || (full.size() > d.size() && full.compare(0, d.size(), d) == 0 && full[d.size()] == '/');
}

/// doc_root - the web server's document root: DOCUMENT_ROOT when it is
/// set, else Debian's.
std::string doc_root() {
  const char *d = std::getenv("DOCUMENT_ROOT");
  return d != nullptr && *d ? d : std::string(kDocRoot);
}

/// inputs_usable - every answer that names something checked before
/// anything is made: the web directory (existing, a directory, not root's),
/// the cgi-bin directory (existing), the work directory (existing, or its
/// parent existing; not inside the web directory), the program to copy
/// (here and readable), the names fitting. Each problem is said; true when
/// there was none.
bool inputs_usable(const char (*answer)[kTextSize]) {
  bool good = true;
  struct stat st;
  const char *why = nullptr;
  const char *web = answer[kWeb];
  if (!a_directory(web, &st, &why)) {
    problem("The web html directory (%s) can't be used: %s", web, why);
    good = false;
  } else if (st.st_uid == 0) {
    problem(
        "The web html directory (%s) belongs to root: everything would be given to root, and a web server\n"
        "that runs programs as its own user (www-data on Debian) could not use them. Give the directory to\n"
        "that user first (chown www-data:www-data %s).",
        web, web);
    good = false;
  }
  const char *cgi = answer[kCgiBin];
  if (!a_directory(cgi, &st, &why)) {
    problem("The cgi-bin directory (%s) can't be used: %s", cgi, why);
    good = false;
  }
  const std::string work = answer[kWork];
  if (lstat(work.c_str(), &st) == 0) {
    // A link at the work path is not given away (see do_install); the
    // check after the installation says what the web server can do there.
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      problem("The work directory (%s) can't be used: %s", work.c_str(), std::strerror(ENOTDIR));
      good = false;
    }
  } else {
    const size_t slash = work.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : work.substr(0, slash);
    if (work.empty() || !a_directory(parent.c_str(), &st, &why)) {
      problem("The work directory (%s) can't be made: its directory (%s) %s", work.c_str(), parent.c_str(),
              work.empty() ? "is not named" : "does not exist; only the work directory itself is made");
      good = false;
    }
  }
  // Visitors could fetch the record file from a work directory the web
  // server publishes.
  const std::string root = doc_root();
  for (const std::string &published : {std::string(web), root}) {
    if (!work.empty() && !published.empty() && inside(work, published)) {
      problem(
          "The work directory (%s) is inside %s, which the web server publishes: visitors could\n"
          "fetch the record file. Answer a directory outside the document root, such as /var/log/postvane.",
          work.c_str(), published.c_str());
      good = false;
      break;
    }
  }
  for (const auto &[dir, name] : {std::pair<std::string, const char *>{cgi, kProgram},
                                  {cgi, "postvane.ini"},
                                  {work, "failed.htm"},
                                  {web, "postvane.htm"}}) {
    if (!fits(dir, name)) {
      problem("The path %s/%s can't be used: %s", dir.c_str(), name, std::strerror(ENAMETOOLONG));
      good = false;
    }
  }
  struct stat pst;
  int perr = 0;
  if (stat(kProgram, &pst) != 0) {
    perr = errno;
  } else if (S_ISDIR(pst.st_mode)) {
    perr = EISDIR;
  } else if (!S_ISREG(pst.st_mode)) {
    perr = EINVAL;
  } else if (access(kProgram, R_OK) != 0) {
    perr = errno;
  }
  if (perr != 0) {
    char cwd[kTextSize];
    if (getcwd(cwd, sizeof cwd) == nullptr) ncpy(cwd, "?", kTextSize - 1);
    if (perr == ENOENT) {
      problem(
          "There is no %s in the current directory (%s): the installer copies the\n"
          "program from the directory it is started in. Run it there, for example:\n"
          "  cd build/release && ./%s -install",
          kProgram, cwd, kProgram);
    } else {
      problem("The program to copy (%s/%s) can't be read: %s", cwd, kProgram,
              perr == EINVAL ? "not a regular file" : std::strerror(perr));
    }
    good = false;
  }
  if (!good) {
    std::printf(
        "\nNot installed: nothing was written. Fix the above (see README.md, section \"Deploying\"),\n"
        "then run the installer again.\n");
  }
  return good;
}

/// user_name - "www-data" for a uid the system knows, else "uid N".
std::string user_name(int uid) {
  const passwd *pw = getpwuid(static_cast<uid_t>(uid));
  return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}

/// usable_as_owner - whether the web directory's owner, the user the web
/// server runs the program as, can use what was installed: run the
/// program, read its settings and pages, make and write files in the work
/// directory (and write the record file and logs already there). Asked of
/// the system itself as that user (lib_access_as: a child that takes on
/// the user's identity and calls access()). Says what was found; true when
/// all is usable.
bool usable_as_owner(const std::string &cgi, const std::string &work, int uid, int gid) {
  const std::string program = cgi + "/" + kProgram;
  const std::string ini = cgi + "/postvane.ini";
  const std::string failed = work + "/failed.htm", sent = work + "/sent.htm";
  const std::string rec = work + "/postvane.rec", log = work + "/postvane.log", err = work + "/postvane.err";
  struct Item {
    const char *what;
    const std::string *path;
    int mode;
  };
  std::vector<Item> want = {{"run", &program, X_OK},
                            {"read", &ini, R_OK},
                            {"read", &failed, R_OK},
                            {"read", &sent, R_OK},
                            {"make files in", &work, W_OK | X_OK}};
  for (const std::string *p : {&rec, &log, &err}) {
    if (access(p->c_str(), F_OK) == 0) want.push_back({"write", p, W_OK});
  }
  std::vector<LibAccess> items;
  for (const Item &i : want) items.push_back({i.path->c_str(), i.mode, 0});
  char why[kTextSize];
  const std::string who = user_name(uid);
  if (!lib_access_as(static_cast<uid_t>(uid), static_cast<gid_t>(gid), items.data(), static_cast<int>(items.size()),
                     why, sizeof why)) {
    std::printf("\nNot checked: what %s (uid %d, gid %d) may do could not be asked (%s).\n", who.c_str(), uid, gid,
                why);
    return false;
  }
  bool good = true;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].err == 0) continue;
    if (good) {
      std::printf(
          "\nNot usable by the web server: %s (uid %d, gid %d), the owner of the web directory,\n"
          "can't use these:\n",
          who.c_str(), uid, gid);
    }
    good = false;
    std::printf("  %s: %s: %s\n", want[i].path->c_str(), want[i].what, std::strerror(items[i].err));
  }
  if (!good) {
    std::printf("Each directory on the way must let %s through (chmod o+x, or give it to %s).\n", who.c_str(),
                who.c_str());
    return false;
  }
  std::printf(
      "Checked as %s (uid %d, gid %d): the program runs, its settings and pages can be read, the work\n"
      "directory takes new files.\n",
      who.c_str(), uid, gid);
  return true;
}

// report_refused - the items whose owner, group or mode could not be set.
void report_refused(int uid, int gid) {
  std::printf(
      "\nOwner not set: these were not given to user %d, group %d (the owner of the web\n"
      "directory), so the web server may not be able to use them. Run the installer as root.\n",
      uid, gid);
  for (int i = 0; i < n_refused; ++i) std::printf("  %s: %s\n", refused[i].path, refused[i].why);
}

// try_line - where the sample form is on the web: a web directory inside
// the document root (doc_root) is published under the rest of its path;
// for any other the rule is said.
void try_line(const char *web) {
  std::string_view w = web;
  while (w.size() > 1 && w.back() == '/') w.remove_suffix(1);
  std::string root = doc_root();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (w.starts_with(root) && (w.size() == root.size() || w[root.size()] == '/')) {
    std::printf("\nTry:     http://localhost%.*s/postvane.htm\n", static_cast<int>(w.size() - root.size()),
                w.data() + root.size());
  } else {
    std::printf(
        "\nTry:     the web address of %.*s/postvane.htm: the host, then its path under the web\n"
        "         server's document root (for /var/www/html/forms: http://localhost/forms/postvane.htm)\n",
        static_cast<int>(w.size()), w.data());
  }
}

// report_next - what to do after a complete installation, and where its
// files are.
void report_next(const char *cgi, const char *work, int kept) {
  std::printf(
      "\nInstalled. Next:\n"
      "  1. Publish %s as /scripts/ in the web server and reload it:\n"
      "     README.md, section \"Deploying\", has the snippet for lighttpd, Apache and nginx.\n"
      "  2. Open the sample form (Try: below) and send it once; \"./%s -check\" in\n"
      "     %s checks the settings, the files and the mail server.\n",
      cgi, kProgram, cgi);
  if (kept > 0) {
    std::printf(
        "  3. Your files were kept; compare each with its .new version (diff -u FILE FILE.new)\n"
        "     and take what you want from it.\n");
  }
  std::printf(
      "  Settings:     %s/postvane.ini\n"
      "  Log:          %s/postvane.log (errors also in %s/postvane.err)\n"
      "  Record file:  %s/postvane.rec\n",
      cgi, work, work, work);
}

// mail_settings - the settings lines that make the mail arrive: sender
// (the recipient's own address: a From on the owner's domain that is also
// the mailbox, so that no receiver takes the Reply-To for a spoof), helo
// (this machine's fully qualified name, when it has one), the subject and
// the mail template.
std::string mail_settings(const char *to) {
  std::string first(to);
  first = first.substr(0, first.find(','));
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.pop_back();
  while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.erase(0, 1);
  std::string s = "subject " + std::string(kSubject) + "\n";
  if (!first.empty()) s += "sender " + first + "\n";
  char host[kTextSize];
  if (install_host_name(host)) s += "helo " + std::string(host) + "\n";
  s += "mail_template mail.txt\n";
  return s;
}

/// settings_text - the settings file of the answers, one line per keyword.
/// An empty answer gives the keyword and one blank, which the settings
/// reader ignores.
std::string settings_text(const char (*answer)[kTextSize]) {
  std::string t;
  const auto line = [&t](const char *keyword, const char *value) {
    t.append(keyword).append(" ").append(value).append("\n");
  };
  line("host", answer[kHost]);
  line("work", answer[kWork]);
  line("to", answer[kTo]);
  line("cc", answer[kCc]);
  line("store_fields", answer[kStore]);
  line("required", answer[kRequired]);
  line("bounce", answer[kBounce]);
  line("from_field", "email");
  return t + mail_settings(answer[kTo]);
}

}  // namespace

int install_host_name(char *out) {
  out[0] = '\0';
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0) return 0;
  // A name with a dot is taken as it is; a bare one as the resolver's
  // canonical name for it (/etc/hosts or DNS), when that has a dot.
  std::string fq = name;
  if (fq.find('.') == std::string::npos) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res != nullptr && res->ai_canonname != nullptr) {
      fq = res->ai_canonname;
    }
    if (res != nullptr) freeaddrinfo(res);
  }
  std::string lower = fq;
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto ends = [&lower](std::string_view e) { return lower.size() >= e.size() && lower.ends_with(e); };
  if (lower.find('.') == std::string::npos || lower.starts_with("localhost") || ends(".localdomain") ||
      ends(".local") || ends(".") || fq.size() > 253) {
    return 0;
  }
  for (char c : fq) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return 0;
  }
  ncpy(out, fq.c_str(), kTextSize - 1);
  return 1;
}

int do_install() {
  char answer[kAnswers][kTextSize];
  char reason[kTextSize];
  const char *why = nullptr;
  int uid = 0;
  int gid = 0;
  n_refused = 0;

  do_question("Enter name of SMTP server to send emails through", "127.0.0.1", answer[kHost]);
  do_question("Enter destination email address", "you@example.com", answer[kTo]);
  do_question("Enter carbon copy email address", "", answer[kCc]);
  do_question("Enter bounce email address", answer[kTo], answer[kBounce]);
  do_question("Form fields to store", "email,message,name", answer[kStore]);
  do_question("Required fields", "email,message", answer[kRequired]);
  do_question("Enter work/log path", "/var/log/postvane", answer[kWork]);
  do_question("Enter cgi-bin directory", "/usr/local/tidewell/scripts", answer[kCgiBin]);
  do_question("Enter web html directory", "/usr/local/tidewell/www", answer[kWeb]);

  // Nothing is made before every answer that names a place is known to
  // work: an installation that stops half-way leaves a tree to clean up.
  if (!inputs_usable(answer)) return 0;
  get_uidgid(answer[kWeb], &uid, &gid);
  const std::string cgi = answer[kCgiBin], work = answer[kWork], web = answer[kWeb];

  lib_mkdir(answer[kWork], kDirMode);
  // Given away only when it is a real directory: through a link planted at
  // the work path the chown would hand over whatever the link points to.
  {
    Fd dir(open(answer[kWork], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() >= 0) {
      give_away(dir.get(), answer[kWork], uid, gid, -1);
    } else {
      note_refused(answer[kWork], errno == ELOOP || errno == ENOTDIR
                                      ? "a symbolic link or not a directory, not given away"
                                      : std::strerror(errno));
    }
  }
  std::printf("Setting ownership based on webdir, chown %s %d %d\n", answer[kWork], uid, gid);
  std::printf("\n");

  // Each file, in order. One that is there already is the owner's (edited
  // settings, a page made their own): it stays as it is, and the new text
  // goes beside it as <name>.new.
  struct Page {
    std::string path;
    std::string text;  // filled in just before it is written
  };
  Page pages[] = {
      {cgi + "/postvane.ini", settings_text(answer)},
      {work + "/failed.htm", kFailedPage},
      {work + "/sent.htm", kSentPage},
      {web + "/postvane.htm", ""},
      {work + "/mail.txt", kMailTemplate},
      {work + "/confirm.txt", kConfirmTemplate},
  };
  int kept = 0;
  bool settings_kept = false;
  for (Page &page : pages) {
    struct stat st;
    const bool exists = lstat(page.path.c_str(), &st) == 0;
    if (&page == &pages[0]) settings_kept = exists;
    if (page.text.empty()) {
      page.text = sample_form(form_fields(pages[0].path, settings_kept, answer, static_cast<uid_t>(uid)));
    }
    if (exists && same_text(page.path, page.text)) {
      std::printf("Kept %s (unchanged)\n", page.path.c_str());
      continue;
    }
    const std::string target = exists ? page.path + kNewSuffix : page.path;
    if (!write_file(target.c_str(), uid, gid, page.text, &why)) return report_write(target, why);
    if (exists) {
      ++kept;
      std::printf("Kept %s as it was; the new one is %s\n", page.path.c_str(), target.c_str());
    } else {
      std::printf("Created %s\n", page.path.c_str());
    }
  }
  char host[kTextSize];
  if (!install_host_name(host)) {
    // On standard error: the session's lines stay the same on every machine.
    std::fprintf(stderr,
                 "Note: this machine has no fully qualified name; add \"helo <its name>\" to %s/postvane.ini\n"
                 "(the name its address resolves back to: receivers check it, see README.md, \"Mail that "
                 "arrives\").\n",
                 answer[kCgiBin]);
  }

  // The program copy is replaced: a new build is what a reinstall is for.
  const std::string dst = cgi + "/" + kProgram;
  std::printf("Copying %s to %s\n", kProgram, dst.c_str());
  if (!copy_program(kProgram, dst.c_str(), uid, gid, reason)) {
    std::printf("Copy failed %s %s\n", dst.c_str(), reason);
    std::printf("\nNOT INSTALLED: the program was not copied to %s (see the line above).\n", dst.c_str());
    std::printf("\nThe installation is not complete: fix the above and run the installer again.\n");
    return 0;
  }
  if (n_refused > 0) {
    report_refused(uid, gid);
    std::printf("\nThe installation is not complete: fix the above and run the installer again.\n");
    return 0;
  }
  if (!usable_as_owner(cgi, work, uid, gid)) {
    std::printf("\nThe installation is not complete: fix the above and run the installer again.\n");
    return 0;
  }
  report_next(answer[kCgiBin], answer[kWork], kept);
  try_line(answer[kWeb]);
  return 1;
}

int do_question(const char *question, const char *dflt, char *result) {
  result[0] = '\0';
  std::printf("%s [%s] ", question, dflt);
  // The prompt has no line end; show it before waiting for the answer.
  std::fflush(stdout);
  // A size of 999 reads at most 998 characters; the rest of a longer line is
  // left for the next question.
  if (std::fgets(result, kTextSize - 1, stdin) == nullptr) {
    result[0] = '\0';
    return 0;
  }
  result[std::strcspn(result, "\n")] = '\0';
  result[std::strcspn(result, "\r")] = '\0';
  if (result[0] == '\0') ncpy(result, dflt, kTextSize - 1);
  return 1;
}

int get_uidgid(const char *home, int *uid, int *gid) {
  struct stat st;
  const char *why = nullptr;
  if (!a_directory(home, &st, &why)) {
    problem("The web html directory (%s) can't be used: %s", home, why);
    std::printf("\nNot installed: nothing was written.\n");
    std::exit(1);
  }
  *uid = static_cast<int>(st.st_uid);
  *gid = static_cast<int>(st.st_gid);
  return 1;
}
