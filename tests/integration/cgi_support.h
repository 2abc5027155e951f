// cgi_support - what the program-level tests of postvane.cgi share: a
// working directory with a settings file, a work directory with the
// installed page templates, a CGI run of the built program, the pages it
// answers with (the installed pages' text, once for every test), the log
// lines and loopback ports that refuse or hold connections, and a stored
// message as a receiver's software reads it (mail_check.py).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.h"
#include "testutil.h"

namespace cgitest {

inline const std::string kHeader = "Content-type: text/html\n\n";

/// The header block of a page answer with the given status: a success is
/// the content type alone, anything else has its Status line first.
inline std::string header(int status) {
  const char* text = status == 400   ? "Bad Request"
                     : status == 413 ? "Content Too Large"
                     : status == 415 ? "Unsupported Media Type"
                     : status == 422 ? "Unprocessable Content"
                     : status == 500 ? "Internal Server Error"
                     : status == 502 ? "Bad Gateway"
                                     : "?";
  return status == 200 ? kHeader : "Status: " + std::to_string(status) + " " + text + "\n" + kHeader;
}

/// The two result templates the installer writes, byte for byte
/// (||error|| is the reason on failed.htm and empty on sent.htm).
inline const std::string kFailedTemplate =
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

inline const std::string kSentTemplate =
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

/// A result template as the program answers with it: ||error|| replaced by
/// the given text.
inline std::string render(const std::string& page, const std::string& error) {
  const std::string mark = "||error||";
  const size_t at = page.find(mark);
  return page.substr(0, at) + error + page.substr(at + mark.size());
}

inline std::string failed_page(const std::string& escaped_reason) { return render(kFailedTemplate, escaped_reason); }

inline std::string sent_page() { return render(kSentTemplate, ""); }

inline std::string no_template(const std::string& path) {
  return "HTTP/1.0 550 Sorry, no such template (" + path + ")\r\n\r\nNo such template\r\n";
}

/// The page of the program's own that stands in for a missing failed.htm.
inline std::string own_failed_page(const std::string& escaped_text) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>Form not sent</title>\n</head>\n<body>\n<main>\n<p>" +
         escaped_text + "</p>\n</main>\n</body>\n</html>\n";
}

/// What a visitor is shown for a failure on the site's side, with its
/// reference written as REF (see no_ref).
inline const std::string kVisitorText = "The form could not be sent; please try again later. Reference REF";

/// `s` with every failure reference ("20261218-172933-4242" after
/// "reference " or "Reference ") written as REF, so that texts that carry
/// one compare exactly.
inline std::string no_ref(const std::string& s) {
  static const std::regex ref("([Rr]eference )[0-9]{8}-[0-9]{6}-[0-9]+");
  return std::regex_replace(s, ref, "$1REF");
}
inline std::vector<std::string> no_ref(std::vector<std::string> v) {
  for (std::string& s : v) s = no_ref(s);
  return v;
}

inline const std::string kRecordEnd = "--RECORD-ENDS----------------------------------------\n";

/// One log line: "dd hh:mm:ss:Level:p=PID  message".
struct LogLine {
  std::string level;
  long pid = 0;
  std::string text;
};

/// The lines of a log file, each checked against the fixed shape (a line
/// that does not match fails the test and is left out).
inline std::vector<LogLine> log_lines(const std::string& path) {
  static const std::regex shape(
      R"(^( [1-9]|[12][0-9]|3[01]) ([01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9]:(Err|Info|dbg):p=([0-9]+)  (.*)$)");
  std::vector<LogLine> out;
  for (const std::string& l : pvtest::read_lines(path)) {
    std::smatch m;
    if (!std::regex_match(l, m, shape)) {
      ADD_FAILURE() << "log line of the wrong shape: " << l;
      continue;
    }
    out.push_back({m[3].str(), std::atol(m[4].str().c_str()), m[5].str()});
  }
  return out;
}

/// The texts of the log's lines, every level, in order.
inline std::vector<std::string> log_texts(const std::string& path) {
  std::vector<std::string> out;
  for (const LogLine& l : log_lines(path)) out.push_back(l.text);
  return out;
}

/// A loopback port bound but not listening: a connection to it is refused.
class RefusedPort {
 public:
  int port() const { return bound_.port(); }
  std::string host() const { return bound_.host(); }

 private:
  pvtest::Listener bound_{pvtest::Listener::kBoundOnly};
};

/// A loopback port that listens but never accepts: tells whether anyone
/// tried to connect.
class WatchedPort {
 public:
  std::string host() const { return listener_.host(); }
  /// Whether a connection is waiting to be accepted.
  bool contacted() {
    int c = listener_.accept_within(0);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  pvtest::Listener listener_;
};

/// What tests/support/mail_check.py (Python's email package, and with
/// spam set SpamAssassin) makes of a stored message.
struct Parsed {
  std::map<std::string, std::string> key;  ///< "defects", "from-name", ...
  std::vector<std::string> headers;        ///< "Name: value", decoded
  std::string body;                        ///< the decoded text
};

inline Parsed parse_mail(const std::string& file, bool spam = false) {
  pvtest::RunOptions o;
  o.args = {pvtest::source_dir() + "/tests/support/mail_check.py", file};
  if (spam) o.args.push_back("--spam");
  o.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  o.no_stdin = true;
  o.timeout_ms = 120000;
  pvtest::RunResult r = pvtest::run("/usr/bin/python3", o);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
  Parsed p;
  const size_t b = r.out.find("\nbody:\n");
  if (b == std::string::npos) {
    ADD_FAILURE() << "mail_check.py said: " << r.out << r.err;
    return p;
  }
  p.body = r.out.substr(b + 7);
  std::istringstream in(r.out.substr(0, b));
  for (std::string l; std::getline(in, l);) {
    const size_t c = l.find(": ");
    if (c == std::string::npos) continue;
    if (l.rfind("header: ", 0) == 0) {
      p.headers.push_back(l.substr(8));
    } else {
      p.key[l.substr(0, c)] = l.substr(c + 2);
    }
  }
  return p;
}

/// A working directory (the web server's), with a work directory inside
/// that holds the installed templates.
class CgiDir {
 public:
  CgiDir() {
    mkdir(work().c_str(), 0700);
    pvtest::write_file(work() + "/failed.htm", kFailedTemplate);
    pvtest::write_file(work() + "/sent.htm", kSentTemplate);
  }
  const std::string& path() const { return dir_.path(); }
  std::string work() const { return dir_.file("work"); }
  std::string rec() const { return work() + "/postvane.rec"; }
  std::string log() const { return work() + "/postvane.log"; }

  /// Writes <root>.ini into the working directory.
  void ini(const std::string& text, const std::string& root = "postvane") const {
    pvtest::write_file(dir_.file(root + ".ini"), text);
  }
  /// The settings the installer writes by default, with the given host.
  /// A keyword that `extra` sets replaces its default line rather than
  /// following it: a second line would replace the first value in the
  /// reader, which keeps the first one allocated (for callers that still
  /// hold it) and so shows as a leak under the leak checker, whose report at
  /// exit loses the program's buffered answer.
  void default_ini(const std::string& host, const std::string& extra = "") const {
    const std::string defaults =
        "host " + host + "\nwork " + work() +
        "\nto owner@example.org\ncc \nstore_fields email,message,name\nrequired email,message\n"
        "bounce bounce@example.org\nfrom_field email\nsubject Postvane\n";
    std::string text;
    for (size_t at = 0; at < defaults.size();) {
      const size_t end = defaults.find('\n', at) + 1;
      const std::string line = defaults.substr(at, end - at);
      const std::string key = line.substr(0, line.find(' ') + 1);
      if (("\n" + extra).find("\n" + key) == std::string::npos) text += line;
      at = end;
    }
    ini(text + extra);
  }

  /// Runs the program as the web server would: the CGI variables, the body
  /// on standard input, this directory as working directory. `env` entries
  /// replace the defaults of the same name ("NAME" alone removes one).
  pvtest::RunResult post(const std::string& body, std::vector<std::string> env = {}, std::vector<std::string> args = {},
                         int timeout_ms = 20000) const {
    pvtest::RunOptions o;
    o.args = std::move(args);
    o.env = {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=POST", "SCRIPT_NAME=/scripts/postvane.cgi",
             "QUERY_STRING=", "CONTENT_LENGTH=" + std::to_string(body.size())};
    for (std::string& e : env) {
      const std::string name = e.substr(0, e.find('='));
      std::erase_if(o.env, [&](const std::string& d) { return d.substr(0, d.find('=')) == name; });
      if (e.find('=') != std::string::npos) o.env.push_back(std::move(e));
    }
    o.input = body;
    o.cwd = path();
    o.timeout_ms = timeout_ms;
    return pvtest::run(pvtest::cgi_path(), o);
  }

 private:
  pvtest::TempDir dir_;
};

/// One run among several started at once: its body and its environment
/// beyond the CGI basics (CONTENT_LENGTH is the body's length).
struct Run {
  std::string body;
  std::vector<std::string> env;
};

/// How a batch of runs ended: how many exited (with any status), how many
/// with status 1 (the program's "done"), and whether any was still running
/// at the deadline (those are killed by pid).
struct Together {
  int exited = 0;
  int done = 0;
  bool late = false;
};

/// run_together - start every run in d at once, each blocked reading its
/// body, then hand out the bodies in one quick pass, so that all of them do
/// their work at about the same moment (`started`, when given, runs once
/// every process is started, before the bodies). Waits for all of them
/// within deadline_ms.
inline Together run_together(const CgiDir& d, const std::vector<Run>& runs, const std::function<void()>& started = {},
                             int deadline_ms = 60000) {
  const std::string cgi = pvtest::cgi_path();
  std::vector<pid_t> pids;
  std::vector<int> inputs;
  Together t;
  for (const Run& run : runs) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      t.late = true;
      break;
    }
    std::vector<std::string> env = {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=POST",
                                    "SCRIPT_NAME=/scripts/postvane.cgi",
                                    "CONTENT_LENGTH=" + std::to_string(run.body.size())};
    env.insert(env.end(), run.env.begin(), run.env.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(cgi.c_str()), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(p[0], 0);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      if (chdir(d.path().c_str()) != 0) _exit(126);
      execve(cgi.c_str(), argv, envp.data());
      _exit(127);
    }
    close(p[0]);
    if (pid < 0) {
      close(p[1]);
      ADD_FAILURE() << "fork";
      t.late = true;
      break;
    }
    pids.push_back(pid);
    inputs.push_back(p[1]);
  }
  if (started) started();
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& b = runs[i].body;
    if (write(inputs[i], b.data(), b.size()) != static_cast<ssize_t>(b.size()))
      ADD_FAILURE() << "body " << i << " not written";
  }
  for (int fd : inputs) close(fd);
  const auto now_ms = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
  };
  const long long deadline = now_ms() + deadline_ms;
  std::vector<bool> reaped(pids.size(), false);
  size_t left = pids.size();
  while (left > 0 && now_ms() < deadline) {
    for (size_t i = 0; i < pids.size(); ++i) {
      int status = 0;
      if (reaped[i] || waitpid(pids[i], &status, WNOHANG) != pids[i]) continue;
      reaped[i] = true;
      --left;
      if (WIFEXITED(status)) {
        ++t.exited;
        if (WEXITSTATUS(status) == 1) ++t.done;
      }
    }
    if (left > 0) usleep(5000);
  }
  for (size_t i = 0; i < pids.size(); ++i) {
    if (reaped[i]) continue;
    kill(pids[i], SIGKILL);
    waitpid(pids[i], nullptr, 0);
    t.late = true;
  }
  return t;
}

}  // namespace cgitest
