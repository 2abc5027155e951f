// check - the -check command; see check.h.
#include "check.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgilib.h"
#include "config.h"
#include "emsg.h"
#include "lib.h"
#include "mail.h"
#include "safelib.h"
#include "smail.h"
#include "tcplib.h"
#include "tpl.h"

namespace {

constexpr int kUsage = 2;
/// The document root of lighttpd, Apache and nginx on Debian, looked at
/// when the environment names none.
constexpr const char *kDebianDocRoot = "/var/www/html";

/// The user the checks are made for.
struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  ///< "www-data", or "uid 33" for one the system does not know
};

/// Lines printed and problems counted.
int problems = 0;

void ok(const std::string &text) { std::printf("ok    %s\n", text.c_str()); }
void fail(const std::string &text) {
  std::printf("FAIL  %s\n", text.c_str());
  ++problems;
}
void na(const std::string &text) { std::printf("--    %s\n", text.c_str()); }

bool is_digits(const char *s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

/// user_of - the user named by `word` (a name or a uid) into *u; false
/// with the reason in *why.
bool user_of(const char *word, User *u, std::string *why) {
  const passwd *pw = nullptr;
  if (is_digits(word)) {
    const unsigned long id = std::strtoul(word, nullptr, 10);
    if (id > 0xFFFFFFFEUL) {
      *why = std::string("no such user: ") + word;
      return false;
    }
    pw = getpwuid(static_cast<uid_t>(id));
    if (pw == nullptr) {
      // A uid the user database does not give (or can't, in a static
      // program without the system's name service): its group the same
      // number, as the usual one-user groups have it.
      u->uid = static_cast<uid_t>(id);
      u->gid = static_cast<gid_t>(id);
      u->name = "uid " + std::string(word);
      return true;
    }
  } else {
    pw = getpwnam(word);
    if (pw == nullptr) {
      *why = std::string("no such user: ") + word;
      return false;
    }
  }
  u->uid = pw->pw_uid;
  u->gid = pw->pw_gid;
  u->name = pw->pw_name;
  return true;
}

/// user_by_id - the user of uid, with the group the system gives it (or
/// the file's group when it does not know the uid).
User user_by_id(uid_t uid, gid_t file_gid) {
  User u;
  u.uid = uid;
  const passwd *pw = getpwuid(uid);
  u.gid = pw != nullptr ? pw->pw_gid : file_gid;
  u.name = pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
  return u;
}

/// absolute - path made absolute against the current directory.
std::string absolute(const std::string &path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

/// the_program - the file of the running program, as the web server
/// starts it.
std::string the_program(const char *argv0) {
  char real[PATH_MAX];
  if (std::strchr(argv0, '/') != nullptr && realpath(argv0, real) != nullptr) return real;
  const ssize_t n = readlink("/proc/self/exe", real, sizeof real - 1);
  if (n > 0) return std::string(real, static_cast<size_t>(n));
  return absolute(argv0);
}

/// under - whether path is the directory root or lies in it (both made
/// real where they exist; a path not made yet is judged by its directory).
bool under(const std::string &path, const std::string &root) {
  char rp[PATH_MAX], rr[PATH_MAX];
  if (realpath(root.c_str(), rr) == nullptr) return false;
  std::string p = path;
  std::string tail;
  while (realpath(p.c_str(), rp) == nullptr) {
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    tail = p.substr(slash) + tail;
    p = p.substr(0, slash);
  }
  const std::string full = std::string(rp) + tail;
  const std::string r = rr;
  return full == r ||
         (full.size() > r.size() && full.compare(0, r.size(), r) == 0 && (r == "/" || full[r.size()] == '/'));
}

/// The question for one path and what its answer means.
struct Ask {
  std::string what;  ///< "record file", ...
  std::string path;
  int mode;  ///< R_OK, W_OK, X_OK; W_OK on a missing file asks the work directory
  bool exists = false;
  bool dir = false;
};

std::string mode_text(int mode) {
  std::string s;
  if (mode & R_OK) s += "read";
  if (mode & W_OK) s += s.empty() ? "write" : "/write";
  if (mode & X_OK) s += s.empty() ? "run" : "/run";
  return s;
}

/// the checks of the files, in the user's name (see check.h).
void check_paths(const Config &cfg, const User &u, const std::string &program, bool work_ok_so_far) {
  std::vector<Ask> asks;
  asks.push_back({"settings", absolute(cfg.ini_file), R_OK});
  asks.push_back({"the program", program, X_OK});
  const bool have_work = !cfg.work.empty() && !cfg.rec_file.empty();
  if (have_work) {
    asks.push_back({"work directory", absolute(cfg.work), W_OK | X_OK});
    asks.push_back({"log", absolute(cfg.log_file), W_OK});
    asks.push_back({"error log", absolute(cfg.err_file), W_OK});
    asks.push_back({"record file", absolute(cfg.rec_file), W_OK});
    if (!cfg.honeypot.empty()) asks.push_back({"spam file", absolute(cfg.spam_file), W_OK});
    if (cfg.rate_limit.n > 0 || cfg.rate_limit_total.n > 0) {
      asks.push_back({"rate file", absolute(cfg.rate_file), W_OK});
    }
    if (cfg.challenge) {
      asks.push_back({"used-challenge list", absolute(cfg.used_file), W_OK});
      asks.push_back({"challenge key", absolute(cfg.key_file), R_OK | W_OK});
    }
    if (cfg.queue) asks.push_back({"queue", absolute(cfg.queue_dir), W_OK | X_OK});
    asks.push_back({"template", absolute(cfg.work + "/sent.htm"), R_OK});
    asks.push_back({"template", absolute(cfg.work + "/failed.htm"), R_OK});
  }
  if (!cfg.smtp_ca_file.empty()) asks.push_back({"smtp_ca_file", absolute(cfg.smtp_ca_file), R_OK});
  if (!cfg.smtp_user.empty() && !cfg.smtp_password_file.empty()) {
    asks.push_back({"password file", absolute(cfg.smtp_password_file), R_OK});
  }

  std::vector<LibAccess> items;
  for (Ask &a : asks) {
    struct stat st;
    a.exists = lstat(a.path.c_str(), &st) == 0;
    a.dir = a.exists && S_ISDIR(st.st_mode);
    items.push_back({a.path.c_str(), a.exists ? a.mode : F_OK, 0});
  }
  char why[kTextSize];
  if (!lib_access_as(u.uid, u.gid, items.data(), static_cast<int>(items.size()), why, sizeof why)) {
    fail("files: can't ask as " + u.name + ": " + why);
    return;
  }

  // The document root, where a file of the work directory would be
  // served to anyone who asks for it.
  std::string docroot;
  const char *env = std::getenv("DOCUMENT_ROOT");
  struct stat st;
  if (env != nullptr && *env) {
    docroot = env;
  } else if (stat(kDebianDocRoot, &st) == 0 && S_ISDIR(st.st_mode)) {
    docroot = kDebianDocRoot;
  }

  bool work_writable = false;
  for (size_t i = 0; i < asks.size(); ++i) {
    const Ask &a = asks[i];
    const int err = items[i].err;
    const std::string head = a.what + " " + a.path + ": ";
    if (a.what == "work directory") {
      if (!a.exists) {
        fail(head + "does not exist (the installer makes it)");
        continue;
      }
      if (err != 0) {
        fail(head + u.name + " can't make files in it (" + std::strerror(err) + ")");
        continue;
      }
      work_writable = true;
      if (docroot.empty()) {
        ok(head + u.name + " can make files in it; no document root known to compare with (set DOCUMENT_ROOT)");
      } else if (under(a.path, docroot)) {
        fail(head + "under the document root " + docroot + ": visitors could fetch the record file");
      } else {
        ok(head + u.name + " can make files in it; not under the document root " + docroot);
      }
      continue;
    }
    if (!a.exists) {
      // A file the run makes on first use: the work directory must take it.
      if (a.mode & W_OK) {
        if (work_writable && work_ok_so_far) {
          ok(head + "not made yet; the work directory takes it");
        } else {
          fail(head + "not made yet, and the work directory does not take it");
        }
      } else {
        fail(head + "does not exist");
      }
      continue;
    }
    if (err != 0) {
      fail(head + u.name + " can't " + (a.dir ? std::string("make files in") : mode_text(a.mode)) + " it (" +
           std::strerror(err) + ")");
      continue;
    }
    if (a.what == "template") {
      char reason[kTextSize];
      const std::string name = a.path.substr(a.path.rfind('/') + 1);
      if (!tpl_check(name.c_str(), reason)) {
        fail(head + reason);
      } else {
        ok(head + "readable, parses");
      }
      continue;
    }
    ok(head +
       (a.dir           ? "takes new files from "
        : a.mode & W_OK ? "writable by "
        : a.mode & X_OK ? "runnable by "
                        : "readable by ") +
       u.name);
  }
}

/// check_password - the password file's owner and mode: only the web
/// server's user may read it.
void check_password(const Config &cfg, const User &u) {
  if (cfg.smtp_user.empty()) {
    na("password file: none (smtp_user not set)");
    return;
  }
  if (cfg.smtp_password_file.empty()) return;  // a settings problem, said by mail
  const std::string head = "password file " + cfg.smtp_password_file + ": ";
  struct stat st;
  if (stat(cfg.smtp_password_file.c_str(), &st) != 0) {
    fail(head + std::strerror(errno));
    return;
  }
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (st.st_uid != u.uid) {
    fail(head + "owned by " + user_by_id(st.st_uid, st.st_gid).name + ", not by " + u.name +
         ": the web server can't read it (chown " + u.name + " " + cfg.smtp_password_file + ")");
  } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    fail(head + "mode " + mode + ": group or others may read it (chmod 600 " + cfg.smtp_password_file + ")");
  } else {
    ok(head + "owned by " + u.name + ", mode " + mode);
  }
}

/// check_queue - the queue and its messages belong to the user: -flush
/// runs as that user and rewrites them.
void check_queue(const Config &cfg, const User &u) {
  if (!cfg.queue || cfg.queue_dir.empty()) {
    na("queue: off (queue no)");
    return;
  }
  const std::string head = "queue owner " + cfg.queue_dir + ": ";
  struct stat st;
  if (lstat(cfg.queue_dir.c_str(), &st) != 0) {
    na(head + "not made yet (the first message kept makes it)");
    return;
  }
  if (st.st_uid != u.uid) {
    fail(head + "owned by " + user_by_id(st.st_uid, st.st_gid).name + ", not by " + u.name);
    return;
  }
  DIR *d = opendir(cfg.queue_dir.c_str());
  if (d == nullptr) {
    fail(head + std::strerror(errno));
    return;
  }
  int others = 0;
  std::string first;
  while (const dirent *de = readdir(d)) {
    if (de->d_name[0] == '.') continue;
    const std::string p = cfg.queue_dir + "/" + de->d_name;
    struct stat fs;
    if (lstat(p.c_str(), &fs) == 0 && fs.st_uid != u.uid) {
      if (others++ == 0) first = p + " (" + user_by_id(fs.st_uid, fs.st_gid).name + ")";
    }
  }
  closedir(d);
  if (others > 0) {
    fail(head + std::to_string(others) + " messages not owned by " + u.name + ", such as " + first + ": -flush as " +
         u.name + " can't send them (chown -R " + u.name + " " + cfg.queue_dir + ")");
  } else {
    ok(head + "the directory and every message owned by " + u.name);
  }
}

/// check_mail - the way to the mail server, no message sent.
void check_mail(const Config &cfg) {
  if (cfg.host.empty()) {
    fail("mail: host is not set");
    return;
  }
  char reason[kTextSize];
  reason[0] = '\0';
  MailSetup ms;
  if (!mail_setup(cfg, &ms, reason)) {
    fail(std::string("mail: ") + reason);
    return;
  }
  ms.opts.hold = 1;  // nothing is sent before the probe asks for it
  Smail *m = nullptr;
  mail_open(cfg, ms.opts, &m);
  if (m == nullptr) {
    fail("mail: no memory for a session");
    return;
  }
  const std::string host = cfg.host;
  smail_probe(m, [&host](const char *step, int passed, const char *text) {
    const std::string line = "mail " + host + " " + step + ": " + text;
    if (passed) {
      ok(line);
    } else {
      fail(line);
    }
  });
  smail_close(&m);
}

}  // namespace

int do_check(const char *argv0, const char *as_user) {
  problems = 0;
  tcp_init(emsg);
  const std::string program = the_program(argv0);
  User u;
  std::string why;
  if (as_user != nullptr) {
    if (!user_of(as_user, &u, &why)) {
      const char *slash = std::strrchr(argv0, '/');
      std::fprintf(stderr, "check: %s\nusage: %s -check [--as USER]\n", why.c_str(), slash ? slash + 1 : argv0);
      return kUsage;
    }
    if (geteuid() != 0 && u.uid != geteuid()) {
      std::fprintf(stderr, "check: only root can check as another user (%s)\n", u.name.c_str());
      return kUsage;
    }
  } else if (geteuid() == 0) {
    // As root the question is what the web server's user can do: the
    // installer gave the program to that user.
    struct stat st;
    if (stat(program.c_str(), &st) != 0 || st.st_uid == 0) {
      std::fprintf(stderr,
                   "check: %s belongs to root, so the web server's user is not known: name it, for example\n"
                   "  %s -check --as www-data\n",
                   program.c_str(), argv0);
      return kUsage;
    }
    u = user_by_id(st.st_uid, st.st_gid);
  } else {
    u = user_by_id(geteuid(), getegid());
    u.gid = getegid();
  }

  char root[kTextSize];
  cgi_find_root(argv0, root);
  Config cfg;
  std::vector<std::string> found;
  const int fits = config_load(root, &cfg, &found);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) ncpy(cwd, ".", sizeof cwd - 1);
  std::printf("Checking %s in %s as %s (uid %d, gid %d)\n", cfg.ini_file.c_str(), cwd, u.name.c_str(),
              static_cast<int>(u.uid), static_cast<int>(u.gid));
  if (fits) {
    ok("settings " + cfg.ini_file + ": every value fits");
  } else {
    for (const std::string &p : found) fail("settings: " + p);
  }
  if (!cfg.log_file.empty()) tpl_set_templates(cfg.work.c_str());
  check_paths(cfg, u, program, true);
  if (!cfg.rec_file.empty()) {
    check_password(cfg, u);
    check_queue(cfg, u);
    check_mail(cfg);
  }
  if (problems == 0) {
    std::printf("All is well.\n");
    return 0;
  }
  std::printf("%d problem%s.\n", problems, problems == 1 ? "" : "s");
  return 1;
}
