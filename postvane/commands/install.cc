// install - the installer. See install.h for the contract.
#include "install.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib.h"
#include "lprintf.h"
#include "safelib.h"

namespace {

constexpr int kDirMode = 0770;     // work directory and program copy
constexpr int kFileMode = 0666;    // new files, narrowed by the umask
constexpr int kCopyChunk = 10000;  // bytes moved per read of the copy

constexpr const char *kProgram = "postvane.cgi";
constexpr const char *kSampleUrl = "http://www.example.com:7080/postvane.htm";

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

// The sample form posts to the published script path whatever the cgi-bin
// answer was; its fields are the ones the default settings store and need.
constexpr const char kSamplePage[] =
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Postvane sample</title>\n"
    "</head>\n"
    "<body><font face=\"Verdana, Arial, Helvetica, sans-serif\">\n"
    "<form  method=\"post\" action=\"/scripts/postvane.cgi\">\n"
    "<label>Enter your email address: <input type=\"text\" name=\"email\" size=\"50\"></label> (required)<br>\n"
    "<label>Enter your name: <input type=\"text\" name=\"name\" size=\"50\"></label> <br>\n"
    "<label>Enter your question:\n"
    "<textarea name=\"message\" cols=\"50\" rows=\"10\"></textarea></label>        \n"
    "<input type=\"submit\" name=\"Submit\" value=\"Submit\">\n"
    "</font>\n"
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

// make_path - "<dir>/<name>" into path (kTextSize bytes, formatted with the
// 999 limit). False when it does not fit: a cut name would write some other
// file than the one asked for.
bool make_path(char *path, const char *dir, const char *name) {
  lprintf(path, kTextSize - 1, "%s/%s", dir, name);
  return std::strlen(dir) + 1 + std::strlen(name) <= static_cast<size_t>(kTextSize - 2);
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

// open_output - open path for writing from its start ("opened for writing,
// replacing an existing file"), safely as open_regular does. The truncation
// comes after the checks, so a refused file is left as it was.
int open_output(const char *path, const char **why) {
  int fd = open_regular(path, O_WRONLY | O_CREAT, why);
  if (fd >= 0 && ftruncate(fd, 0) != 0) {
    *why = std::strerror(errno);
    close(fd);
    fd = -1;
  }
  return fd;
}

// write_file - write one settings or page file and give it the web owner.
// format and its arguments give the whole text; pages pass "%s" and their
// text. The owner is set on the open descriptor, never on the
// path. A write or close failure counts like an open failure: a page cut
// short by a full disk must not be reported as created.
[[gnu::format(printf, 5, 6)]] int write_file(const char *path, int uid, int gid, const char **why, const char *format,
                                             ...) {
  int fd = open_output(path, why);
  if (fd < 0) return 0;
  FILE *f = fdopen(fd, "w");
  if (f == nullptr) {
    *why = std::strerror(errno);
    close(fd);
    return 0;
  }
  va_list ap;
  va_start(ap, format);
  std::vfprintf(f, format, ap);
  va_end(ap);
  int ok = std::fflush(f) == 0 && !std::ferror(f);
  if (!ok) *why = std::strerror(errno);
  give_away(fd, path, uid, gid, -1);
  if (std::fclose(f) != 0 && ok) {
    *why = std::strerror(errno);
    ok = 0;
  }
  return ok;
}

// report_write - the one message of a file that could not be written, and
// what that means: the installation stopped there and the program was not
// copied. Returns 0.
int report_write(const char *path, const char *why) {
  std::printf("Unable to write %s %s\n", path, why);
  char dir[kTextSize];
  ncpy(dir, path, kTextSize - 1);
  char *slash = std::strrchr(dir, '/');
  if (slash != nullptr) *slash = '\0';
  std::printf(
      "\nNot installed: the installation stopped at %s; postvane.cgi was not copied.\n"
      "Check that the directory %s exists and is writable, then run the installer again.\n",
      path, dir[0] != '\0' ? dir : "/");
  return 0;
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

// copy_program - copy src to dst and give the copy owner, group and mode
// kDirMode through its own descriptor. The failure texts are those of
// lib_file_copy, which cannot be used here because it follows a link planted
// at dst. When src cannot be read, an existing copy still gets its owner and
// mode (as a chown and chmod of the path would), again without following a
// link. When src and dst are the same file (run from the cgi-bin directory
// itself) nothing is copied and the file only gets its owner and mode: it is
// the program that is running, which cannot be opened for writing ("Text
// file busy"), and truncating it would destroy the source.
// 1 when copied (or already in place), 0 with the reason in reason
// (kTextSize bytes).
int copy_program(const char *src, const char *dst, int uid, int gid, char *reason) {
  const char *why = nullptr;
  File in(std::fopen(src, "rb"));
  if (!in) {
    lib_copy_failed(reason, src, dst, "failed", std::strerror(errno));
    Fd old(open_regular(dst, O_RDONLY, &why));
    if (old.get() >= 0) give_away(old.get(), dst, uid, gid, kDirMode);
    return 0;
  }
  // Compared with dst itself, not with what a link planted there points to.
  struct stat sst, dst_st;
  if (fstat(fileno(in.get()), &sst) == 0 && lstat(dst, &dst_st) == 0 && S_ISREG(dst_st.st_mode) &&
      sst.st_dev == dst_st.st_dev && sst.st_ino == dst_st.st_ino) {
    Fd self(open_regular(dst, O_RDONLY, &why));
    if (self.get() < 0) return lib_copy_failed(reason, src, dst, "failed fout", why);
    give_away(self.get(), dst, uid, gid, kDirMode);
    return 1;
  }
  Fd out(open_regular(dst, O_WRONLY | O_CREAT, &why));
  if (out.get() < 0) {
    return lib_copy_failed(reason, src, dst, "failed fout", why);
  }
  int ok = 1;
  if (ftruncate(out.get(), 0) != 0) {
    ok = lib_copy_failed(reason, src, dst, "failed fout", std::strerror(errno));
  }
  char buf[kCopyChunk];
  while (ok) {
    size_t n = std::fread(buf, 1, sizeof buf, in.get());
    if (n == 0) {
      if (std::ferror(in.get())) {
        ok = lib_copy_failed(reason, src, dst, "failed fin", std::strerror(errno));
      }
      break;
    }
    if (!write_all(out.get(), buf, n)) {
      ok = lib_copy_failed(reason, src, dst, "failed fout", std::strerror(errno));
    }
  }
  give_away(out.get(), dst, uid, gid, kDirMode);
  if (out.close_now() != 0 && ok) {
    ok = lib_copy_failed(reason, src, dst, "failed fout", std::strerror(errno));
  }
  return ok;
}

// report_not_copied - why the program is not in the cgi-bin directory, in
// plain words, after the installer's usual lines. dst is the copy's path.
void report_not_copied(const char *dst) {
  std::printf("\nNOT INSTALLED: the program was not copied to %s.\n", dst);
  struct stat st;
  if (lstat(kProgram, &st) != 0 && errno == ENOENT) {
    char cwd[kTextSize];
    if (getcwd(cwd, sizeof cwd) == nullptr) ncpy(cwd, "?", kTextSize - 1);
    std::printf(
        "There is no %s in the current directory (%s): the installer copies the\n"
        "program from the directory it is started in. Run it there, for example:\n"
        "  cd build/release && ./postvane.cgi -install\n",
        kProgram, cwd);
  } else {
    std::printf("See the \"Copy failed\" line above for the reason.\n");
  }
}

// report_refused - the items whose owner, group or mode could not be set.
void report_refused(int uid, int gid) {
  std::printf(
      "\nOwner not set: these were not given to user %d, group %d (the owner of the web\n"
      "directory), so the web server may not be able to use them. Run the installer as root.\n",
      uid, gid);
  for (int i = 0; i < n_refused; ++i) std::printf("  %s: %s\n", refused[i].path, refused[i].why);
}

// report_root_owned - a web directory of root's gives everything to root,
// program copy included, with mode 0770: a web server that runs programs as
// its own user (www-data on Debian) then answers every request with an
// error. Not a failure, since a server may run them as root, but said.
void report_root_owned(const char *web) {
  std::printf(
      "\nNote: %s belongs to root, so everything was given to root and the\n"
      "program has mode 0770: a web server that runs programs as its own user cannot\n"
      "run it. For Debian's www-data: chown www-data:www-data %s, then install again.\n",
      web, web);
}

// report_next - what to do after a complete installation, and where its
// files are.
void report_next(const char *cgi, const char *work, const char *web) {
  std::printf(
      "\nInstalled. Next:\n"
      "  1. Publish %s as /scripts/ in the web server and reload it:\n"
      "     README.md, section \"Deploying\", has the snippet for lighttpd, Apache and nginx.\n"
      "  2. Open %s/postvane.htm through the web server and send the form once.\n",
      cgi, web);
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

// write_mail_templates - the two mail templates in the work directory,
// each given the web owner. 0 after report_write when one can't be
// written.
int write_mail_templates(const char *work, int uid, int gid) {
  char path[kTextSize];
  const char *why = nullptr;
  for (const auto &[name, text] : {std::pair{"mail.txt", kMailTemplate}, std::pair{"confirm.txt", kConfirmTemplate}}) {
    if (!make_path(path, work, name)) return report_write(path, std::strerror(ENAMETOOLONG));
    if (!write_file(path, uid, gid, &why, "%s", text)) return report_write(path, why);
    std::printf("Created %s\n", path);
  }
  return 1;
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
  char path[kTextSize];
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

  // A failure here is not reported: a missing work directory shows up when
  // failed.htm cannot be written into it.
  lib_mkdir(answer[kWork], kDirMode);

  get_uidgid(answer[kWeb], &uid, &gid);

  // Given away only when it is a real directory: through a link planted at
  // the work path the chown would hand over whatever the link points to.
  {
    Fd dir(open(answer[kWork], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() >= 0) {
      give_away(dir.get(), answer[kWork], uid, gid, -1);
    } else if (errno == ELOOP || errno == ENOTDIR) {
      // A missing directory shows up when failed.htm cannot be written.
      note_refused(answer[kWork], "a symbolic link or not a directory, not given away");
    }
  }
  std::printf("Setting ownership based on webdir, chown %s %d %d\n", answer[kWork], uid, gid);

  // The settings file. An empty answer gives the keyword and one blank,
  // which the settings reader ignores.
  if (!make_path(path, answer[kCgiBin], "postvane.ini")) {
    return report_write(path, std::strerror(ENAMETOOLONG));
  }
  if (!write_file(path, uid, gid, &why,
                  "host %s\nwork %s\nto %s\ncc %s\nstore_fields %s\nrequired %s\nbounce %s\n"
                  "from_field email\n%s",
                  answer[kHost], answer[kWork], answer[kTo], answer[kCc], answer[kStore], answer[kRequired],
                  answer[kBounce], mail_settings(answer[kTo]).c_str())) {
    return report_write(path, why);
  }
  std::printf("\n");
  std::printf("Created %s\n", path);

  struct Page {
    const char *dir;
    const char *name;
    const char *text;
  };
  const Page pages[] = {
      {answer[kWork], "failed.htm", kFailedPage},
      {answer[kWork], "sent.htm", kSentPage},
      {answer[kWeb], "postvane.htm", kSamplePage},
  };
  for (const Page &page : pages) {
    if (!make_path(path, page.dir, page.name)) {
      return report_write(path, std::strerror(ENAMETOOLONG));
    }
    if (!write_file(path, uid, gid, &why, "%s", page.text)) return report_write(path, why);
    std::printf("Created %s\n", path);
  }
  if (!write_mail_templates(answer[kWork], uid, gid)) return 0;
  char host[kTextSize];
  if (!install_host_name(host)) {
    // On standard error: the session's lines stay the same on every machine.
    std::fprintf(stderr,
                 "Note: this machine has no fully qualified name; add \"helo <its name>\" to %s/postvane.ini\n"
                 "(the name its address resolves back to: receivers check it, see README.md, \"Mail that "
                 "arrives\").\n",
                 answer[kCgiBin]);
  }

  // The copy's failure does not stop the installation: the settings and
  // pages are in place and the program can be copied by hand.
  bool fits = make_path(path, answer[kCgiBin], kProgram);
  std::printf("Copying postvane. to %s\n", path);
  bool copied = false;
  if (!fits) {
    std::printf("Copy failed %s %s\n", path, std::strerror(ENAMETOOLONG));
  } else if (!copy_program(kProgram, path, uid, gid, reason)) {
    std::printf("Copy failed %s %s\n", path, reason);
  } else {
    copied = true;
  }

  std::printf("\n");
  std::printf("Try:     %s\n", kSampleUrl);

  if (!copied) report_not_copied(path);
  if (n_refused > 0) report_refused(uid, gid);
  if (!copied || n_refused > 0) {
    std::printf("\nThe installation is not complete: fix the above and run the installer again.\n");
    return 0;
  }
  if (uid == 0) report_root_owned(answer[kWeb]);
  report_next(answer[kCgiBin], answer[kWork], answer[kWeb]);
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
  int rc = fd_stat(home, &st, __FILE__, __LINE__);
  if (rc != 0 || !S_ISDIR(st.st_mode)) {
    // stat succeeded on something else: say so rather than show a stale
    // error text.
    if (rc == 0) errno = ENOTDIR;
    std::perror("stat failed \n");
    std::printf("Couldn't get stat info on (%s), does it exist\n", home);
    std::printf(
        "\nNot installed: nothing was written. Answer an existing directory (the web\n"
        "server's document root or a directory in it), or create it first and give it\n"
        "to the web server's user, then run the installer again.\n");
    std::exit(1);
  }
  *uid = static_cast<int>(st.st_uid);
  *gid = static_cast<int>(st.st_gid);
  return 1;
}
