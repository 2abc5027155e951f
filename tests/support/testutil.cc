#include "testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace pvtest {

namespace {

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pvtest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    perror("mkdtemp");
    abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

InDir::InDir(const std::string& dir) {
  char here[4096];
  if (getcwd(here, sizeof here) == nullptr)
    ADD_FAILURE() << "getcwd: " << std::strerror(errno);
  else
    old_ = here;
  if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir << ": " << std::strerror(errno);
}

InDir::~InDir() {
  if (!old_.empty() && chdir(old_.c_str()) != 0) ADD_FAILURE() << "chdir back to " << old_;
}

RunResult run(const std::string& program, const RunOptions& opts) {
  RunResult r;
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) {
    perror("pipe");
    abort();
  }
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  for (auto& s : opts.env) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    abort();
  }
  if (pid == 0) {
    if (opts.no_stdin) {
      int fd = open("/dev/null", O_RDONLY);
      dup2(fd, 0);
    } else {
      dup2(in[0], 0);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  int infd = in[1];
  if (opts.no_stdin) {
    close(infd);
    infd = -1;
  } else {
    set_nonblock(infd);
  }
  set_nonblock(out[0]);
  set_nonblock(err[0]);
  // The child may stop reading its input early; a write to a closed pipe
  // must fail with EPIPE here, not end the test.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);

  size_t sent = 0;
  int outfd = out[0], errfd = err[0];
  long long deadline = now_ms() + opts.timeout_ms;
  while (outfd >= 0 || errfd >= 0) {
    if (infd >= 0 && sent == opts.input.size()) {
      close(infd);
      infd = -1;
    }
    pollfd p[3];
    int n = 0;
    if (infd >= 0) p[n++] = {infd, POLLOUT, 0};
    if (outfd >= 0) p[n++] = {outfd, POLLIN, 0};
    if (errfd >= 0) p[n++] = {errfd, POLLIN, 0};
    long long left = deadline - now_ms();
    if (left <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(p, n, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; i++) {
      if (!p[i].revents) continue;
      if (p[i].fd == infd) {
        ssize_t w = write(infd, opts.input.data() + sent, opts.input.size() - sent);
        if (w > 0) {
          sent += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN) {
          close(infd);
          infd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      if (got > 0) {
        (p[i].fd == outfd ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        close(p[i].fd);
        (p[i].fd == outfd ? outfd : errfd) = -1;
      }
    }
  }
  for (int fd : {infd, outfd, errfd})
    if (fd >= 0) close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  sigaction(SIGPIPE, &old, nullptr);
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

std::string cgi_path() { return PV_CGI; }
std::string source_dir() { return PV_SOURCE_DIR; }

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream s(read_file(path));
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

namespace {

// start_script - tests/support/<script> under /usr/bin/python3 with args,
// its standard output a pipe on which it says its port; *pid is the
// child's (-1 none). Returns the port, 0 when none came within 20 s.
int start_script(const char* script, const std::vector<std::string>& args, int* pid) {
  *pid = -1;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 0;
  const std::string path = source_dir() + "/tests/support/" + script;
  // Built before the fork: the child of a threaded test only execs.
  std::vector<const char*> argv{"python3", path.c_str()};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  *pid = fork();
  if (*pid == 0) {
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    execv("/usr/bin/python3", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(out[1]);
  if (*pid < 0) {
    close(out[0]);
    return 0;
  }
  // The port, on a line of its own, once it listens.
  std::string text;
  const long long deadline = now_ms() + 20000;
  while (text.find('\n') == std::string::npos && now_ms() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) continue;
    char bf[64];
    ssize_t n = read(out[0], bf, sizeof bf);
    if (n <= 0) break;
    text.append(bf, static_cast<size_t>(n));
  }
  close(out[0]);
  return std::atoi(text.c_str());
}

void stop_script(int pid) {
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace

CaptureServer::CaptureServer(const std::string& outdir, const std::vector<std::string>& options,
                             const std::string& script) {
  std::vector<std::string> args(options);
  args.push_back(outdir);
  port_ = start_script(script.c_str(), args, &pid_);
}

CaptureServer::~CaptureServer() { stop_script(pid_); }

WebhookReceiver::WebhookReceiver(const std::string& outdir, const std::vector<std::string>& options) : outdir_(outdir) {
  std::vector<std::string> args(options);
  args.push_back(outdir);
  port_ = start_script("webhook_receiver.py", args, &pid_);
}

WebhookReceiver::~WebhookReceiver() { stop_script(pid_); }

std::string WebhookReceiver::request(int n) const { return read_file(outdir_ + "/req" + std::to_string(n) + ".raw"); }

std::string WebhookReceiver::check(int n) const { return read_file(outdir_ + "/req" + std::to_string(n) + ".check"); }

int WebhookReceiver::count() const {
  int n = 0;
  while (file_exists(outdir_ + "/req" + std::to_string(n + 1) + ".raw")) ++n;
  return n;
}

std::string masked(std::string s) {
  for (const char* name : {"\r\nDate: ", "\r\nMessage-ID: "}) {
    const size_t a = s.find(name);
    if (a == std::string::npos) continue;
    const size_t v = a + std::strlen(name);
    const size_t e = s.find("\r\n", v);
    s.replace(v, e - v, name[2] == 'D' ? "<date>" : "<id>");
  }
  return s;
}

int file_hook(const char* fmt, ...) {
  char buf[2000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  FILE* f = fopen("hook.txt", "a");
  if (f != nullptr) {
    fputs(buf, f);
    fclose(f);
  }
  return 0;
}

double ms_per_run_best(int rounds, int runs, double enough, const std::function<bool()>& one) {
  double best = -1;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
      if (!one()) return -1;
    }
    const double per = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / runs;
    if (best < 0 || per < best) best = per;
    if (best <= enough) break;
  }
  return best;
}

MailParts mail_parts(const std::string& file, const std::string& workdir) {
  MailParts out;
  RunOptions o;
  o.args = {source_dir() + "/tests/support/mail_parts.py", file, workdir};
  o.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  o.no_stdin = true;
  o.timeout_ms = 60000;
  const RunResult r = run("/usr/bin/python3", o);
  if (!r.exited || r.exit_code != 0) return out;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("structure: ", 0) == 0) {
      out.structure = l.substr(11);
    } else if (l.rfind("defects: ", 0) == 0) {
      out.defects = l.substr(9);
    } else if (l.rfind("part ", 0) == 0) {
      // "part N: TYPE FILENAME LENGTH"; the file name may hold blanks.
      const size_t colon = l.find(": ");
      const std::string n = l.substr(5, colon - 5);
      const std::string rest = l.substr(colon + 2);
      const size_t sp = rest.find(' ');
      const size_t last = rest.rfind(' ');
      MailPart p;
      p.type = rest.substr(0, sp);
      p.filename = rest.substr(sp + 1, last - sp - 1);
      p.data = read_file(workdir + "/part" + n);
      out.parts.push_back(std::move(p));
    }
  }
  out.ok = !out.structure.empty();
  return out;
}

}  // namespace pvtest
