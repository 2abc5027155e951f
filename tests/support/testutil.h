// testutil - helpers shared by the unit and program-level tests.
//
// TempDir makes a fresh directory under $TMPDIR (or /tmp) and removes it,
// with everything in it, when it goes out of scope. run() starts a program
// as a child process with exactly the environment, arguments, working
// directory and standard input it is given, collects its standard output
// and standard error, and kills the child (by its process id) when it
// outlives its time limit. The file helpers read and write whole files.
// CaptureServer runs the loopback SMTP capture server, WebhookReceiver the
// loopback HTTPS receiver of webhooks; file_hook is a
// diagnostic hook for death tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pvtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path()/name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

/// InDir - the working directory is dir while it lives, and the one before
/// it afterwards (a test fixture holds one after its TempDir).
class InDir {
 public:
  explicit InDir(const std::string& dir);
  ~InDir();
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;

 private:
  std::string old_;
};

struct RunOptions {
  std::vector<std::string> args;  ///< words after the program name
  std::vector<std::string> env;   ///< "NAME=value" entries: the whole environment
  std::string input;              ///< written to standard input, which is then closed
  bool no_stdin = false;          ///< standard input is /dev/null instead
  std::string cwd;                ///< working directory; empty keeps the current one
  int timeout_ms = 20000;         ///< the child is killed after this long
};

struct RunResult {
  bool exited = false;     ///< ended by exit()
  int exit_code = -1;      ///< its status when exited
  int signal = 0;          ///< the signal that ended it, when not exited
  bool timed_out = false;  ///< killed because it outlived timeout_ms
  std::string out;         ///< everything it wrote to standard output
  std::string err;         ///< everything it wrote to standard error
};

RunResult run(const std::string& program, const RunOptions& opts);

/// The built postvane.cgi.
std::string cgi_path();
/// The source tree's top directory.
std::string source_dir();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
/// The file's lines, each without its "\n".
std::vector<std::string> read_lines(const std::string& path);

/// CaptureServer - tests/support/smtp_capture.py under Debian's python3
/// (which has aiosmtpd) on a free loopback port, storing each message it
/// accepts in outdir; stopped by its process id when it goes out of scope.
/// port() is 0 when it did not say its port within 20 s.
class CaptureServer {
 public:
  /// options go to the script before outdir (see smtp_capture.py: TLS,
  /// STARTTLS, AUTH). script is another server in tests/support that takes
  /// the same arguments and prints its port the same way (tls_peer.py).
  explicit CaptureServer(const std::string& outdir, const std::vector<std::string>& options = {},
                         const std::string& script = "smtp_capture.py");
  ~CaptureServer();
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  /// "127.0.0.1:<port>"
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int pid_ = -1;
  int port_ = 0;
};

/// WebhookReceiver - tests/support/webhook_receiver.py (an HTTPS server of
/// Python's standard library) on a free loopback port, storing each request
/// it reads in outdir as req<n>.raw, with its own check of the signature in
/// req<n>.check; the request's path chooses the answer (see the script).
/// Stopped by its process id when it goes out of scope. port() is 0 when it
/// did not say its port within 20 s.
class WebhookReceiver {
 public:
  /// options go to the script before outdir (--cert/--key or --plain,
  /// --bind, --secret).
  WebhookReceiver(const std::string& outdir, const std::vector<std::string>& options);
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  /// The n-th request (from 1) exactly as it came, "" when there is none.
  std::string request(int n) const;
  /// The receiver's verdict on its signature: "signature ok" or
  /// "signature bad: ...".
  std::string check(int n) const;
  /// How many requests it has stored.
  int count() const;

 private:
  std::string outdir_;
  int pid_ = -1;
  int port_ = 0;
};

/// One part of a message as tests/support/mail_parts.py (Python's email
/// package) reads it: its content type, the file name a reader shows ("-"
/// for none) and the decoded bytes.
struct MailPart {
  std::string type;
  std::string filename;
  std::string data;
};
/// The parts of a message, with its tree of types and the parser's
/// defects ("none" without).
struct MailParts {
  bool ok = false;  ///< the script ran and said what it found
  std::string structure;
  std::string defects;
  std::vector<MailPart> parts;
};
/// mail_parts - the stored message `file` (smtp_capture.py's form, or a
/// bare message) taken apart by mail_parts.py, with `workdir` (an existing
/// directory) for the decoded parts.
MailParts mail_parts(const std::string& file, const std::string& workdir);

/// Mail text with the values of its Date and Message-ID fields, which differ
/// from one session to the next, written as <date> and <id>.
std::string masked(std::string mail);

/// A diagnostic hook (lib_set_emsg) for death tests: appends each report to
/// "hook.txt" in the current working directory, where the parent reads it
/// after the child's stop. Always 0.
[[gnu::format(printf, 1, 2)]] int file_hook(const char* fmt, ...);

/// Whether this build runs under the address sanitizer, whose slowdown
/// (several times, more for OpenSSL) makes a time say nothing of the
/// program: the tests that judge a time skip in it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

/// ms_per_run_best - the milliseconds per call of one() over runs calls,
/// the best of up to rounds rounds: a round at or under `enough` ends the
/// search early. A fault that costs time on every call shows in every
/// round; one stall of a busy machine shows in one. -1 when one() fails.
double ms_per_run_best(int rounds, int runs, double enough, const std::function<bool()>& one);

}  // namespace pvtest
