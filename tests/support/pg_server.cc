#include "pg_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "pgdb.h"

namespace {

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool executable(const std::string &p) { return access(p.c_str(), X_OK) == 0; }

// spawn - run argv as the server's user (when uid >= 0) with its output
// appended to log; the child's process id, or -1.
int spawn(const std::vector<std::string> &argv, int uid, int gid, const std::string &log) {
  // Everything the child needs is made before the fork: a child of a
  // process with threads may only make async-signal-safe calls.
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  const int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, 0);
  if (uid >= 0) {
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(gid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0) {
      _exit(126);
    }
  }
  execv(args[0], args.data());
  _exit(127);
}

// wait_for - the exit status of pid within ms, or -1 (then it is killed).
int wait_for(int pid, long long ms) {
  const long long end = now_ms() + ms;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0) return -1;
    if (now_ms() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    usleep(10000);
  }
}

}  // namespace

std::string PgServer::bindir() {
  const char *env = getenv("PV_PG_BINDIR");
  if (env && *env) return executable(std::string(env) + "/postgres") ? env : "";
  std::string best;
  int best_v = 0;
  if (DIR *d = opendir("/usr/lib/postgresql")) {
    while (const dirent *e = readdir(d)) {
      const int v = atoi(e->d_name);
      const std::string b = std::string("/usr/lib/postgresql/") + e->d_name + "/bin";
      if (v > best_v && executable(b + "/initdb") && executable(b + "/postgres")) {
        best_v = v;
        best = b;
      }
    }
    closedir(d);
  }
  if (!best.empty()) return best;
  const char *path = getenv("PATH");
  std::stringstream ps(path ? path : "");
  for (std::string p; std::getline(ps, p, ':');) {
    if (!p.empty() && executable(p + "/initdb") && executable(p + "/postgres")) return p;
  }
  return "";
}

PgServer::~PgServer() {
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string PgServer::log() const {
  std::ifstream f(dir_ + "/server.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool PgServer::start(std::string *why) {
  const std::string bin = bindir();
  if (bin.empty()) {
    *why = "no PostgreSQL server binaries";
    return false;
  }
  // The socket's path must stay short (108 bytes), so /tmp and not $TMPDIR.
  char tmpl[] = "/tmp/pvpg.XXXXXX";
  if (!mkdtemp(tmpl)) {
    *why = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  dir_ = tmpl;
  if (geteuid() == 0) {
    const passwd *pw = getpwnam("postgres");
    if (!pw) {
      *why = "running as root, and there is no user postgres to run the server as";
      return false;
    }
    uid_ = static_cast<int>(pw->pw_uid);
    gid_ = static_cast<int>(pw->pw_gid);
    if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *why = std::string("chown: ") + std::strerror(errno);
      return false;
    }
  }
  const std::string logf = dir_ + "/server.log";
  const int ipid = spawn({bin + "/initdb", "-D", dir_ + "/data", "-U", "pvadmin", "-A", "trust", "-E", "UTF8",
                          "--locale=C", "--no-sync", "--no-instructions"},
                         uid_, gid_, logf);
  if (ipid < 0 || wait_for(ipid, 60000) != 0) {
    *why = "initdb failed: " + log();
    return false;
  }
  {
    // The superuser is trusted on the socket; everyone else gives a
    // password (SCRAM), as a site's roles would.
    std::ofstream hba(dir_ + "/data/pg_hba.conf", std::ios::trunc);
    hba << "local all pvadmin trust\nlocal all all scram-sha-256\n";
  }
  if (!launch(why)) return false;
  const std::string owner = PgServer::kOwnerPassword, web = PgServer::kWebPassword, none = PgServer::kNonePassword;
  if (!admin("CREATE DATABASE postvane", why, "postgres")) return false;
  return admin("CREATE ROLE pvowner LOGIN PASSWORD '" + owner +
                   "';"
                   "CREATE ROLE pvweb LOGIN PASSWORD '" +
                   web +
                   "';"
                   "CREATE ROLE pvnone LOGIN PASSWORD '" +
                   none +
                   "';"
                   "REVOKE ALL ON SCHEMA public FROM PUBLIC;"
                   "CREATE SCHEMA pv AUTHORIZATION pvowner;"
                   "GRANT USAGE ON SCHEMA pv TO pvweb, pvnone;"
                   "ALTER DEFAULT PRIVILEGES FOR ROLE pvowner IN SCHEMA pv "
                   "  GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO pvweb;"
                   "ALTER DEFAULT PRIVILEGES FOR ROLE pvowner IN SCHEMA pv GRANT USAGE ON SEQUENCES TO pvweb;"
                   "ALTER ROLE pvowner SET search_path = pv;"
                   "ALTER ROLE pvweb SET search_path = pv;"
                   "ALTER ROLE pvnone SET search_path = pv;",
               why);
}

bool PgServer::launch(std::string *why) {
  const std::string bin = bindir();
  pid_ = spawn({bin + "/postgres",
                "-D",
                dir_ + "/data",
                "-k",
                dir_,
                "-c",
                "listen_addresses=",
                "-c",
                "port=5432",
                "-c",
                "fsync=off",
                "-c",
                "synchronous_commit=off",
                "-c",
                "full_page_writes=off",
                "-c",
                "max_connections=120",
                "-c",
                "shared_buffers=16MB",
                "-c",
                "log_min_messages=warning"},
               uid_, gid_, dir_ + "/server.log");
  if (pid_ <= 0) {
    *why = "could not start postgres";
    return false;
  }
  // Ready when the superuser's connection works; at most 30 s.
  const long long end = now_ms() + 30000;
  for (;;) {
    char reason[1000];
    PgFail kind = kPgNone;
    if (PgConn *c = pg_open(conninfo("pvadmin", "postgres").c_str(), nullptr, 2000, &kind, reason)) {
      pg_close(c);
      return true;
    }
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = 0;
      *why = "postgres ended at start: " + log();
      return false;
    }
    if (now_ms() > end) {
      *why = std::string("postgres did not answer within 30 s: ") + reason + "\n" + log();
      return false;
    }
    usleep(20000);
  }
}

void PgServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);
  kill(pid_, SIGINT);
  if (wait_for(pid_, 20000) < 0) {
    // wait_for killed it
  }
  pid_ = 0;
}

bool PgServer::restart(std::string *why) { return launch(why); }

void PgServer::freeze() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void PgServer::thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

std::string PgServer::conninfo(const std::string &user, const std::string &db) const {
  return "host=" + dir_ + " port=5432 user=" + user + " dbname=" + db;
}

bool PgServer::admin(const std::string &sql, std::string *why, const std::string &db) const {
  char reason[1000];
  PgFail kind = kPgNone;
  PgConn *c = pg_open(conninfo("pvadmin", db).c_str(), nullptr, 10000, &kind, reason);
  if (!c) {
    *why = reason;
    return false;
  }
  const int ok = pg_exec_script(c, sql.c_str(), reason);
  if (!ok) *why = reason;
  pg_close(c);
  return ok != 0;
}
