// check_test - the -check command of the built program: a site that is
// ready (its files usable by the web server's user, the mail server
// reached through STARTTLS and a login, nothing sent) gets "ok" on every
// line and status 0; a broken one gets a line for each problem and status
// 1; words that are not valid get status 2. The site is a temporary tree
// whose web server's user is "nobody".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

constexpr uid_t kUid = 65534;
constexpr gid_t kGid = 65534;

/// The certificates of the test CA, made once for all tests here.
const std::string &certs() {
  static pvtest::TempDir *dir = [] {
    auto *d = new pvtest::TempDir;
    const std::string cmd = "bash " + pvtest::source_dir() + "/tests/support/make_certs.sh " + d->path();
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "make_certs.sh failed (needs openssl)";
    chmod(d->path().c_str(), 0755);
    chmod((d->path() + "/ca.pem").c_str(), 0644);
    return d;
  }();
  static const std::string path = dir->path();
  return path;
}

/// A site: the cgi-bin directory holding the program and its settings, the
/// work directory with the installed pages, all of it nobody's as the
/// installer leaves it, inside a tree others may pass through.
class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0u, geteuid()) << "checking as another user needs root";
    ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
    cgi_ = tmp_.file("scripts");
    work_ = tmp_.file("work");
    ASSERT_EQ(0, mkdir(cgi_.c_str(), 0755));
    ASSERT_EQ(0, mkdir(work_.c_str(), 0770));
    pvtest::write_file(cgi_ + "/postvane.cgi", pvtest::read_file(pvtest::cgi_path()));
    ASSERT_EQ(0, chmod((cgi_ + "/postvane.cgi").c_str(), 0770));
    pvtest::write_file(work_ + "/sent.htm", "<p>Sent ||error||</p>\n");
    pvtest::write_file(work_ + "/failed.htm", "<p>Sorry an error occured: ||error||</p>\n");
    for (const std::string &p : {cgi_ + "/postvane.cgi", work_, work_ + "/sent.htm", work_ + "/failed.htm"})
      ASSERT_EQ(0, chown(p.c_str(), kUid, kGid)) << p;
  }

  void settings(const std::string &text) {
    pvtest::write_file(cgi_ + "/postvane.ini", "work " + work_ + "\n" + text);
    ASSERT_EQ(0, chown((cgi_ + "/postvane.ini").c_str(), kUid, kGid));
  }

  /// -check with `args` after it, as root in the cgi-bin directory; the
  /// mail server's port in the output is written as PORT.
  pvtest::RunResult check(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    pvtest::RunOptions o;
    o.args = {"-check"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    o.env.push_back("PATH=/usr/bin:/bin");
    if (env.empty()) o.env.push_back("DOCUMENT_ROOT=" + tmp_.file("www"));
    o.no_stdin = true;
    o.cwd = cgi_;
    o.timeout_ms = 30000;
    pvtest::RunResult r = pvtest::run("./postvane.cgi", o);
    static const std::regex port(R"(127\.0\.0\.1:\d+)");
    r.out = std::regex_replace(r.out, port, "127.0.0.1:PORT");
    return r;
  }

  pvtest::TempDir tmp_;
  std::string cgi_, work_;
};

// Everything in place: every line ok, the mail session up to the login
// and back out, no message sent, status 0. As root the user checked is the
// program's owner.
TEST_F(Check, AReadySiteIsAllWell) {
  const std::string spool = tmp_.file("spool");
  ASSERT_EQ(0, mkdir(spool.c_str(), 0700));
  pvtest::CaptureServer smtp(
      spool, {"--cert", certs() + "/good.pem", "--key", certs() + "/good.key", "--auth", "sender:s3cr3t"});
  ASSERT_TRUE(smtp.ok());
  const std::string pass = work_ + "/smtp.pass";
  pvtest::write_file(pass, "s3cr3t\n");
  ASSERT_EQ(0, chown(pass.c_str(), kUid, kGid));
  ASSERT_EQ(0, chmod(pass.c_str(), 0600));
  settings("host localhost:" + std::to_string(smtp.port()) + "\nsmtp_tls starttls\nsmtp_ca_file " + certs() +
           "/ca.pem\nsmtp_user sender\nsmtp_password_file " + pass + "\nrecord yes\n");
  // (an unknown keyword: fixed below, after the failure it gives)
  pvtest::RunResult r = check();
  EXPECT_EQ(1, r.exit_code);
  EXPECT_NE(std::string::npos, r.out.find("FAIL  settings: invalid setting record\n")) << r.out;

  settings("host localhost:" + std::to_string(smtp.port()) + "\nsmtp_tls starttls\nsmtp_ca_file " + certs() +
           "/ca.pem\nsmtp_user sender\nsmtp_password_file " + pass + "\n");
  r = check();
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  std::string out = std::regex_replace(r.out, std::regex("localhost:\\d+"), "localhost:PORT");
  out = std::regex_replace(out, std::regex("greeting: 220 .*\n"), "greeting: 220 ...\n");
  out = std::regex_replace(out, std::regex("EHLO: 250 .*\n"), "EHLO: 250 ...\n");
  out = std::regex_replace(out, std::regex("EHLO again: .*\n"), "EHLO again: ...\n");
  const std::string w = work_;
  EXPECT_EQ("Checking postvane.ini in " + cgi_ +
                " as nobody (uid 65534, gid 65534)\n"
                "ok    settings postvane.ini: every value fits\n"
                "ok    settings " +
                cgi_ +
                "/postvane.ini: readable by nobody\n"
                "ok    the program " +
                cgi_ +
                "/postvane.cgi: runnable by nobody\n"
                "ok    work directory " +
                w + ": nobody can make files in it; not under the document root " + tmp_.file("www") +
                "\n"
                "ok    log " +
                w +
                "/postvane.log: not made yet; the work directory takes it\n"
                "ok    error log " +
                w +
                "/postvane.err: not made yet; the work directory takes it\n"
                "ok    record file " +
                w +
                "/postvane.rec: not made yet; the work directory takes it\n"
                "ok    template " +
                w +
                "/sent.htm: readable, parses\n"
                "ok    template " +
                w +
                "/failed.htm: readable, parses\n"
                "ok    smtp_ca_file " +
                certs() +
                "/ca.pem: readable by nobody\n"
                "ok    password file " +
                pass +
                ": readable by nobody\n"
                "ok    password file " +
                pass +
                ": owned by nobody, mode 0600\n"
                "--    queue: off (queue no)\n"
                "ok    mail localhost:PORT connect: connected to localhost:PORT\n"
                "ok    mail localhost:PORT greeting: 220 ...\n"
                "ok    mail localhost:PORT EHLO: 250 ...\n"
                "ok    mail localhost:PORT STARTTLS: TLS started with localhost:PORT; EHLO again: ...\n"
                "ok    mail localhost:PORT AUTH: logged in as sender\n"
                "ok    mail localhost:PORT RSET: 250 OK\n"
                "ok    mail localhost:PORT QUIT: 221 Bye\n"
                "All is well.\n",
            out);
  EXPECT_FALSE(pvtest::file_exists(spool + "/msg1.eml")) << "a message was sent";
  // Nothing was made: a log made as root would keep the web server out.
  EXPECT_FALSE(pvtest::file_exists(work_ + "/postvane.log"));
}

// A broken site: every problem on a line of its own, status 1.
TEST_F(Check, EachProblemIsALine) {
  ASSERT_EQ(0, chmod(work_.c_str(), 0755));
  ASSERT_EQ(0, chown(work_.c_str(), 0, 0));  // the web server can't write there
  pvtest::write_file(work_ + "/postvane.rec", "");
  ASSERT_EQ(0, chown((work_ + "/postvane.rec").c_str(), 0, 0));
  pvtest::write_file(work_ + "/failed.htm", "||ifdef||error||\n<p>Sorry</p>\n");
  const std::string pass = work_ + "/smtp.pass";
  pvtest::write_file(pass, "secret\n");
  ASSERT_EQ(0, chmod(pass.c_str(), 0644));
  const std::string queue = work_ + "/postvane.queue";
  ASSERT_EQ(0, mkdir(queue.c_str(), 0700));
  settings("host 127.0.0.1:1\nsmtp_timeout 45x\nqueue yes\nsmtp_tls starttls\nsmtp_user u\nsmtp_password_file " + pass +
           "\n");
  pvtest::RunResult r = check();
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(1, r.exit_code);
  const std::string w = work_;
  for (const std::string &line : {
           std::string(
               "FAIL  settings: Setting smtp_timeout (45x) is not valid: a duration from 1s to 1d (90, 30s, 15m, "
               "12h)\n"),
           "FAIL  work directory " + w + ": nobody can't make files in it (Permission denied)\n",
           "FAIL  log " + w + "/postvane.log: not made yet, and the work directory does not take it\n",
           "FAIL  record file " + w + "/postvane.rec: nobody can't write it (Permission denied)\n",
           "FAIL  template " + w + "/failed.htm: template " + w + "/failed.htm: ||ifdef|| in line 1 has no ||endif||\n",
           "FAIL  password file " + pass +
               ": owned by root, not by nobody: the web server can't read it (chown nobody " + pass + ")\n",
           "FAIL  queue owner " + queue + ": owned by root, not by nobody\n",
           "FAIL  mail: Password file (" + pass +
               ") may be read by group or others (mode 644): allow its owner only (chmod 600)\n",
       }) {
    EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n--- in:\n" << r.out;
  }
  EXPECT_TRUE(r.out.ends_with(" problems.\n")) << r.out;
}

// The mail server's refusal or absence is a problem of its own; the work
// directory under the document root is one too.
TEST_F(Check, MailServerAndDocumentRoot) {
  settings("host 127.0.0.1:1\n");
  pvtest::RunResult r = check({}, {"DOCUMENT_ROOT=" + tmp_.path()});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_NE(std::string::npos, r.out.find("FAIL  work directory " + work_ + ": under the document root " + tmp_.path() +
                                          ": visitors could fetch the record file\n"))
      << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("FAIL  mail 127.0.0.1:PORT connect: open (127.0.0.1:PORT) failed Connection refused\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("2 problems.\n")) << r.out;
}

// Words that are not valid, and a root run that can't tell whose the
// program is: status 2 and why.
TEST_F(Check, WordsThatAreNotValid) {
  settings("host 127.0.0.1:1\n");
  struct Row {
    const char *name;
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {"no such user",
       {"--as", "no-such-user-here"},
       "check: no such user: no-such-user-here\nusage: postvane.cgi -check [--as USER]\n"},
      {"--as without a user", {"--as"}, "usage: postvane.cgi -check [--as USER]\n"},
      {"another word", {"now"}, "usage: postvane.cgi -check [--as USER]\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::RunResult r = check(row.args);
    EXPECT_EQ(2, r.exit_code);
    EXPECT_EQ(row.err, r.err);
    EXPECT_EQ("", r.out);
  }
  ASSERT_EQ(0, chown((cgi_ + "/postvane.cgi").c_str(), 0, 0));
  pvtest::RunResult r = check();
  EXPECT_EQ(2, r.exit_code);
  EXPECT_EQ("check: " + cgi_ +
                "/postvane.cgi belongs to root, so the web server's user is not known: name it, for example\n"
                "  ./postvane.cgi -check --as www-data\n",
            r.err);
  // Named, the check runs as that user.
  r = check({"--as", "nobody"});
  EXPECT_EQ(0u, r.out.find("Checking postvane.ini in " + cgi_ + " as nobody (uid 65534, gid 65534)\n")) << r.out;
}

}  // namespace
