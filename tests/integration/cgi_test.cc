// Program-level tests of the request driver up to the record file: the
// command-line words from a terminal and under CGI, the settings file, the
// root name, the log lines, the required-field check, the record, and the
// pages. postvane.cgi runs as a child process in a temporary working
// directory; the mail stage is pointed at a loopback port that refuses, or
// at one that only notes whether anyone connected.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_support.h"
#include "testutil.h"

namespace {

using cgitest::CgiDir;
using cgitest::failed_page;
using cgitest::kHeader;
using cgitest::kRecordEnd;
using cgitest::log_texts;

const std::string kVersion = "Postvane Version 1.0a\n";
const std::string kFirstPrompt = "Enter name of SMTP server to send emails through [127.0.0.1] ";

/// The page of a run whose settings file failed: no template directory is
/// set, so failed.htm is looked for at the root of the file system.

pvtest::RunResult terminal(const CgiDir& d, std::vector<std::string> args) {
  pvtest::RunOptions o;
  o.args = std::move(args);
  o.env = {"SCRIPT_NAME=/scripts/postvane.cgi"};
  o.no_stdin = true;
  o.cwd = d.path();
  o.timeout_ms = 10000;
  return pvtest::run(pvtest::cgi_path(), o);
}

TEST(CommandLine, FromATerminal) {
  // A terminal gets no CGI page: with no command word the program says
  // what its commands are.
  const std::string usage_start = "usage: postvane.cgi COMMAND\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out_prefix;  // what standard output begins with
    int status;              // -1: the installer's dialogue follows
    bool usage_on_err;       // the commands on standard error
  };
  const Row rows[] = {
      {"no words", {}, "", 2, true},
      {"-version alone", {"-version"}, kVersion, 0, false},
      {"--version", {"--version"}, kVersion, 0, false},
      {"-version twice", {"-version", "x", "-version"}, kVersion + kVersion, 0, false},
      {"--help", {"--help"}, usage_start, 0, false},
      {"-help after -version", {"-version", "-help"}, kVersion + usage_start, 0, false},
      {"-version then -install", {"-version", "-install"}, kVersion + kFirstPrompt, -1, false},
      {"-install then -version", {"-install", "-version"}, kFirstPrompt, -1, false},
      {"install", {"install"}, kFirstPrompt, -1, false},
      {"make_ini_file", {"junk", "make_ini_file"}, kFirstPrompt, -1, false},
      {"case differs", {"-Install", "INSTALL", "Make_ini_file", "-VERSION"}, "", 2, true},
      {"extra dash on install", {"--install"}, "", 2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CgiDir d;
    d.default_ini("127.0.0.1:1");
    pvtest::RunResult r = terminal(d, row.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0u, r.out.find(row.out_prefix)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Content-type")) << r.out;
    if (row.status == -1) {
      // With no standard input every answer is empty and the installer
      // refuses the empty paths, writing nothing.
      EXPECT_EQ(1, r.exit_code);
      EXPECT_NE(std::string::npos, r.out.find("The web html directory () can't be used")) << r.out;
    } else {
      EXPECT_EQ(row.status, r.exit_code);
      if (row.usage_on_err) {
        EXPECT_EQ(row.out_prefix, r.out);
        EXPECT_EQ(0u, r.err.find(usage_start)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("  -check [--as USER]")) << r.err;
      } else if (row.out_prefix.ends_with(usage_start)) {
        EXPECT_NE(std::string::npos, r.out.find("  -purge AGE ")) << r.out;
      } else {
        EXPECT_EQ(row.out_prefix, r.out);
      }
    }
    EXPECT_FALSE(pvtest::file_exists(d.rec()));
  }
}

// Under a web server a query string without '=' arrives as command-line
// words: none of them may start the installer or print anything.
TEST(CommandLine, IgnoredUnderCgi) {
  struct Row {
    const char* name;
    std::vector<std::string> env;
  };
  const Row rows[] = {
      {"both variables", {}},
      {"GATEWAY_INTERFACE only", {"REQUEST_METHOD"}},
      {"REQUEST_METHOD only", {"GATEWAY_INTERFACE"}},
      {"REQUEST_METHOD empty", {"GATEWAY_INTERFACE", "REQUEST_METHOD="}},
  };
  for (const Row& row : rows) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-install"}, {"-version", "make_ini_file"}, {"install"}, {"-version"}}) {
      SCOPED_TRACE(std::string(row.name) + " / " + args[0]);
      CgiDir d;
      d.default_ini("127.0.0.1:1");
      pvtest::RunResult r = d.post("", row.env, args);
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(1, r.exit_code);
      EXPECT_EQ(cgitest::header(422) + failed_page("Required field (email) missing or blank"), r.out);
      EXPECT_FALSE(pvtest::file_exists(d.path() + "/postvane.cgi"));
    }
  }
}

TEST(Settings, MissingFile) {
  if (pvtest::file_exists("/failed.htm")) GTEST_SKIP() << "/failed.htm exists on this machine";
  CgiDir d;  // no postvane.ini
  pvtest::RunResult r = d.post("email=a%40b&message=hi");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(1, r.exit_code);
  // A page of the program's own, without the path it looked for; the
  // reason goes to standard error (the web server's error log) with the
  // reference the page shows.
  EXPECT_EQ(cgitest::header(500) + cgitest::own_failed_page(cgitest::kVisitorText), cgitest::no_ref(r.out));
  EXPECT_EQ("postvane: postvane.ini No such file or directory (reference REF)\n", cgitest::no_ref(r.err));
  const size_t at = r.out.find("Reference ");
  ASSERT_NE(std::string::npos, at);
  const std::string ref = r.out.substr(at + 10, r.out.find('<', at) - at - 10);
  EXPECT_NE(std::string::npos, r.err.find("(reference " + ref + ")")) << r.err;
  // Nothing decoded, recorded or logged: the work directory is unknown.
  EXPECT_FALSE(pvtest::file_exists(d.rec()));
  EXPECT_FALSE(pvtest::file_exists(d.log()));
}

TEST(Settings, InvalidKeyword) {
  if (pvtest::file_exists("/failed.htm")) GTEST_SKIP() << "/failed.htm exists on this machine";
  CgiDir d;
  // The valid lines are applied all the same, but the run fails before the
  // log is opened or the template directory set.
  d.ini("Work /nowhere\nwork " + d.work() + "\nstore_fields email\nrequired email\n");
  pvtest::RunResult r = d.post("email=a%40b");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ(cgitest::header(500) + cgitest::own_failed_page(cgitest::kVisitorText), cgitest::no_ref(r.out));
  EXPECT_EQ("postvane: invalid setting Work (reference REF)\n", cgitest::no_ref(r.err));
  EXPECT_FALSE(pvtest::file_exists(d.rec()));
  EXPECT_FALSE(pvtest::file_exists(d.log()));
}

TEST(Settings, RootNameFromScriptName) {
  struct Row {
    const char* name;
    std::vector<std::string> env;
    const char* root;
  };
  const Row rows[] = {
      {"usual path", {"SCRIPT_NAME=/scripts/postvane.cgi"}, "postvane"},
      {"unset", {"SCRIPT_NAME"}, "quillbox"},
      {"ends in a slash", {"SCRIPT_NAME=/scripts/"}, "quillbox"},
      {"dot file", {"SCRIPT_NAME=/scripts/.hidden.cgi"}, "quillbox"},
      {"several dots", {"SCRIPT_NAME=/cgi/contact.form.cgi"}, "contact"},
      {"back-slashes", {"SCRIPT_NAME=C:\\web\\scripts\\backs.exe"}, "backs"},
      {"no directory", {"SCRIPT_NAME=bare"}, "bare"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CgiDir d;
    d.ini("work " + d.work() + "\nrequired zz\n", row.root);
    pvtest::RunResult r = d.post("a=1", row.env);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(cgitest::header(422) + failed_page("Required field (zz) missing or blank"), r.out);
    const std::string log = d.work() + "/" + row.root + ".log";
    EXPECT_EQ((std::vector<std::string>{"Call cgi_decode", "Get required fields",
                                        "Failed for some reason (Required field (zz) missing or "
                                        "blank)"}),
              log_texts(log));
  }
}

TEST(Driver, LogLinesHaveTheirShape) {
  CgiDir d;
  d.default_ini("127.0.0.1:1");
  pvtest::RunResult r = d.post("message=hi");
  ASSERT_TRUE(r.exited);
  std::vector<cgitest::LogLine> lines = cgitest::log_lines(d.log());
  ASSERT_EQ(3u, lines.size());
  for (const cgitest::LogLine& l : lines) {
    EXPECT_EQ("Info", l.level);
    EXPECT_EQ(lines[0].pid, l.pid);
  }
  EXPECT_GT(lines[0].pid, 0);
  // The raw file: two blanks after the process tag, one line per message.
  std::string raw = pvtest::read_file(d.log());
  EXPECT_NE(std::string::npos, raw.find(":Info:p=" + std::to_string(lines[0].pid) + "  Call cgi_decode\n"));
}

// An Origin header a visitor made up can't forge a log line or send
// terminal sequences to whoever reads the log: its CR, LF and ESC come out
// as visible escapes, and the log keeps one line per message.
TEST(Driver, ControlBytesOfAnOriginAreEscapedInTheLog) {
  CgiDir d;
  cgitest::RefusedPort smtp;
  d.default_ini(smtp.host(), "origins https://www.example.org\n");
  const std::string forged = " 7 09:05:03:Info:p=1  Finished ok";
  pvtest::RunResult r =
      d.post("email=a%40b.example&message=hi", {"HTTP_ORIGIN=https://evil.example\r\n" + forged + "\r\n\x1b[2J"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(0u, r.out.find("Status: 403 Forbidden\n")) << r.out;
  const std::string raw = pvtest::read_file(d.log());
  EXPECT_EQ(std::string::npos, raw.find_first_of("\r\x1b")) << raw;
  // The origin is compared, and so logged, in lower case.
  std::string value = "https://evil.example\\r\\n" + forged + "\\r\\n\\x1b[2J";
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(std::string::npos, raw.find("Origin (" + value + ")")) << raw;
  std::vector<cgitest::LogLine> lines = cgitest::log_lines(d.log());
  for (const cgitest::LogLine& l : lines) EXPECT_GT(l.pid, 1);
  for (const std::string& t : log_texts(d.log())) EXPECT_NE("Finished ok", t);
}

TEST(Driver, MissingRequiredFieldLeavesTheRecordAlone) {
  CgiDir d;
  cgitest::WatchedPort smtp;
  d.default_ini(smtp.host());
  pvtest::write_file(d.rec(), "earlier record\n");
  pvtest::RunResult r = d.post("email=a%40b.example&message=&name=J");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ(cgitest::header(422) + failed_page("Required field (message) missing or blank"), r.out);
  EXPECT_EQ("earlier record\n", pvtest::read_file(d.rec()));
  EXPECT_FALSE(smtp.contacted());
  EXPECT_EQ((std::vector<std::string>{"Call cgi_decode", "Get required fields",
                                      "Failed for some reason (Required field (message) missing or blank)"}),
            log_texts(d.log()));
}

// The log's lines are in the file before any byte of the answer goes out:
// a web server that stops reading holds the program in its answer (a page
// larger than every buffer on the way), and meanwhile the log is complete.
TEST(Driver, LogIsWrittenBeforeTheAnswer) {
  CgiDir d;
  cgitest::WatchedPort smtp;
  d.default_ini(smtp.host());
  std::string page = "<html><body>\n";
  while (page.size() < 400000) page += "<p>" + std::string(96, 'w') + "</p>\n";
  pvtest::write_file(d.work() + "/failed.htm", page + "</body></html>\n");
  const std::string body = "email=a%40b.example&message=&name=J";
  pvtest::write_file(d.path() + "/body", body);
  int out[2];
  ASSERT_EQ(0, pipe(out));
  const std::string prog = pvtest::cgi_path();
  const std::string length = "CONTENT_LENGTH=" + std::to_string(body.size());
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open((d.path() + "/body").c_str(), O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || chdir(d.path().c_str()) != 0) _exit(111);
    close(out[0]);
    char* const argv[] = {const_cast<char*>(prog.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>("GATEWAY_INTERFACE=CGI/1.1"), const_cast<char*>("REQUEST_METHOD=POST"),
                          const_cast<char*>("SCRIPT_NAME=/scripts/postvane.cgi"), const_cast<char*>(length.c_str()),
                          nullptr};
    execve(prog.c_str(), argv, envp);
    _exit(112);
  }
  ASSERT_GT(pid, 0);
  close(out[1]);
  const std::vector<std::string> want = {"Call cgi_decode", "Get required fields",
                                         "Failed for some reason (Required field (message) missing or blank)"};
  std::vector<std::string> seen;
  for (int i = 0; i < 300 && seen != want; i++) {
    usleep(10000);
    seen = pvtest::file_exists(d.log()) ? log_texts(d.log()) : std::vector<std::string>{};
  }
  int status = 0;
  const bool still_answering = waitpid(pid, &status, WNOHANG) == 0;
  // Now the answer is read, and the program ends.
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(still_answering);
  EXPECT_EQ(want, seen);
  EXPECT_EQ(cgitest::header(422) + page + "</body></html>\n", got);
}

TEST(Driver, QueryStringFillsAnEmptyPostedField) {
  CgiDir d;
  cgitest::RefusedPort smtp;
  d.default_ini(smtp.host());
  pvtest::RunResult r = d.post("email=&message=body", {"QUERY_STRING=email=q%40example.org&message=query"});
  ASSERT_TRUE(r.exited);
  std::string rec = pvtest::read_file(d.rec());
  EXPECT_NE(std::string::npos, rec.find("\nemail: q@example.org\nmessage: body\n" + kRecordEnd)) << rec;
}

// The multi-line message is framed in the record, byte for byte, and the
// record stays when the mail then fails (here: connection refused).
TEST(Driver, MultiLineMessageRecordedThenMailRefused) {
  CgiDir d;
  cgitest::RefusedPort smtp;
  d.default_ini(smtp.host());
  const std::string body =
      "email=a%40b.example&name=J+Smith&message=Hello%0D%0A--quoted%0D%0A.%0D%0A%0D%0Alast+line%0D%0A";
  const time_t before = time(nullptr);
  pvtest::RunResult r = d.post(body);
  const time_t after = time(nullptr);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(1, r.exit_code);

  const std::string rec = pvtest::read_file(d.rec());
  std::smatch m;
  static const std::regex time_line(
      R"(^x-time: ([0-9]+) ((Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n))");
  ASSERT_TRUE(std::regex_search(rec, m, time_line)) << rec;
  const long long secs = std::atoll(m[1].str().c_str());
  EXPECT_LE(before, secs);
  EXPECT_GE(after, secs);
  EXPECT_EQ(m[0].str() +
                "email: a@b.example\n"
                "message: --MULTI-LINE-FIELD--\r\nHello\r\n+--quoted\r\n.\r\n\r\nlast line\r\n--EOR--\n"
                "name: J Smith\n" +
                kRecordEnd,
            rec);

  // The log carries the mail stage's reason; the page only a reference to
  // the log's error line.
  const std::string prefix = "Sending email message to (owner@example.org) host (" + smtp.host() + ") failed (open (" +
                             smtp.host() + ") failed ";
  EXPECT_EQ(cgitest::header(502) + failed_page(cgitest::kVisitorText), cgitest::no_ref(r.out));
  const size_t at = r.out.find("Reference ");
  ASSERT_NE(std::string::npos, at);
  const std::string ref = r.out.substr(at + 10, r.out.find('\n', at) - at - 10);
  std::vector<std::string> log = log_texts(d.log());
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ("Call cgi_decode", log[0]);
  EXPECT_EQ("Get required fields", log[1]);
  EXPECT_EQ("Record results", log[2]);
  EXPECT_EQ("Send the email", log[3]);
  const std::string& failed = log[log.size() - 1];
  const std::string& send_failed = log[log.size() - 2];
  ASSERT_EQ(0u, send_failed.find("postvane: Send email failed (" + prefix)) << send_failed;
  const std::string reason = send_failed.substr(29, send_failed.size() - 30);
  EXPECT_EQ("Failed for some reason (" + reason + ") reference " + ref, failed);
  const std::string err = pvtest::read_file(d.work() + "/postvane.err");
  EXPECT_NE(std::string::npos, err.find("FAILED " + reason));
  EXPECT_NE(std::string::npos, err.find("Failed for some reason (" + reason + ") reference " + ref));
}

// A body the decoder refuses is answered with its status and reason, and
// nothing of it is recorded or mailed.
TEST(Driver, RefusedBodiesAreNotRecorded) {
  const struct {
    const char* name;
    std::string type;
    std::string body;
    int status;
    std::string page_reason;
  } rows[] = {
      {"a type not taken", "text/plain", "email=a@b.example\r\nmessage=hi\r\n", 415,
       "The form&#39;s content type (text/plain) is not taken: send application/x-www-form-urlencoded, "
       "multipart/form-data or application/json"},
      {"a multipart body cut short", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\na@b.example\r\n", 400,
       "The form ends inside part 1"},
      {"a file where uploads are off", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\na@b.example\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nhi\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"cv\"; filename=\"cv.pdf\"\r\n\r\n%PDF\r\n--XyZ--\r\n",
       422, "This form does not take files"},
      {"JSON with an object", "application/json", "{\"email\":\"a@b.example\",\"message\":{\"text\":\"hi\"}}", 422,
       "The JSON field (message) holds an object: only text, numbers, true, false, null and arrays of those are "
       "taken"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CgiDir d;
    cgitest::WatchedPort smtp;
    d.default_ini(smtp.host());
    pvtest::RunResult r = d.post(row.body, {"CONTENT_TYPE=" + row.type});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(1, r.exit_code);
    EXPECT_EQ(cgitest::header(row.status) + failed_page(row.page_reason), r.out);
    EXPECT_FALSE(pvtest::file_exists(d.rec()));
    EXPECT_FALSE(smtp.contacted());
  }
}

TEST(Driver, FailureReasonIsEscapedOnThePageOnly) {
  CgiDir d;
  d.ini("work " + d.work() + "\nrequired <b>x&y\"'</b>\n");
  pvtest::RunResult r = d.post("a=1");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(cgitest::header(422) + failed_page("Required field (&lt;b&gt;x&amp;y&quot;&#39;&lt;/b&gt;) missing "
                                               "or blank"),
            r.out);
  std::vector<std::string> log = log_texts(d.log());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ("Failed for some reason (Required field (<b>x&y\"'</b>) missing or blank)", log.back());
}

TEST(Driver, MissingWorkDirectory) {
  CgiDir d;
  cgitest::WatchedPort smtp;
  const std::string work = d.path() + "/gone";
  d.ini("host " + smtp.host() + "\nwork " + work + "\nstore_fields email\nrequired email\n");
  pvtest::RunResult r = d.post("email=a%40b");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(1, r.exit_code);
  // The record fails, and the failure page itself is missing: a page of
  // the program's own, which names no path.
  EXPECT_EQ(cgitest::header(500) + cgitest::own_failed_page(cgitest::kVisitorText), cgitest::no_ref(r.out));
  EXPECT_FALSE(pvtest::file_exists(work));
  EXPECT_FALSE(smtp.contacted());
}

TEST(Driver, MissingTemplate) {
  CgiDir d;
  unlink((d.work() + "/failed.htm").c_str());
  d.ini("work " + d.work() + "\nrequired email\n");
  pvtest::RunResult r = d.post("");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ(cgitest::header(500) + cgitest::own_failed_page("Required field (email) missing or blank"), r.out);
}

// A full disk (here: the file-size limit, reached part-way through the
// record) must not be reported as a stored record, must leave the record
// file as it was, and no mail is sent for a record that was not stored.
TEST(Driver, RecordFileOnAFullDisk) {
  CgiDir d;
  cgitest::WatchedPort smtp;
  d.default_ini(smtp.host());
  const std::string earlier =
      "x-time: 1 Thu Jan  1 00:00:01 1970\nemail: e\n" + std::string(2000, 'e') + "\n" + kRecordEnd;
  pvtest::write_file(d.rec(), earlier);
  rlimit old{};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
  rlimit lim = old;
  lim.rlim_cur = earlier.size() + 100;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
  pvtest::RunResult r = d.post("email=a%40b&message=" + std::string(3000, 'm'));
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old));
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(1, r.exit_code);
  const std::string reason = "Could not append to (" + d.rec() + ") short write";
  EXPECT_EQ(cgitest::header(500) + failed_page(cgitest::kVisitorText), cgitest::no_ref(r.out));
  EXPECT_EQ(earlier, pvtest::read_file(d.rec()));
  EXPECT_FALSE(smtp.contacted());
  EXPECT_EQ((std::vector<std::string>{"Call cgi_decode", "Get required fields", "Record results",
                                      "Failed for some reason (" + reason + ") reference REF"}),
            cgitest::no_ref(log_texts(d.log())));
}

TEST(Driver, RecordFileCannotBeOpened) {
  // A directory in the record file's place can't be opened for writing,
  // even by root.
  // With show_details yes the page shows the full reason, for setting up.
  CgiDir d;
  cgitest::WatchedPort smtp;
  d.default_ini(smtp.host(), "show_details yes\n");
  ASSERT_EQ(0, mkdir(d.rec().c_str(), 0700));
  pvtest::RunResult r = d.post("email=a%40b&message=hi");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(cgitest::header(500) + failed_page("Could not append to (" + d.rec() + ") Is a directory"), r.out);
  EXPECT_FALSE(smtp.contacted());
}

// A failure on the site's side shows the visitor no path, host or
// recipient, in any form of answer; the reference it shows is the one on
// the log's error line with the full reason. show_details yes shows the
// full reason instead, for setting up.
TEST(Driver, SiteFailuresShowAReferenceInEveryFormOfAnswer) {
  cgitest::RefusedPort smtp;
  struct Row {
    const char* name;
    bool rec_is_dir;  // else the mail is refused
    std::vector<std::string> env;
    std::string extra_ini;
  };
  const Row rows[] = {
      {"record, page", true, {}, ""},
      {"mail, page", false, {}, ""},
      {"record, JSON", true, {"HTTP_ACCEPT=application/json"}, ""},
      {"mail, JSON", false, {"HTTP_ACCEPT=application/json"}, ""},
      {"mail, redirect", false, {}, "redirect_failed /sorry.html\n"},
  };
  for (const Row& row : rows) {
    for (bool details : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (details ? " / show_details" : ""));
      CgiDir d;
      d.default_ini(smtp.host(), row.extra_ini + (details ? "show_details yes\n" : ""));
      if (row.rec_is_dir) {
        ASSERT_EQ(0, mkdir(d.rec().c_str(), 0700));
      }
      pvtest::RunResult r = d.post("email=a%40b.example&message=hi", row.env);
      ASSERT_TRUE(r.exited);
      // The log's error line: the full reason and the reference.
      std::string err_line;
      for (const cgitest::LogLine& l : cgitest::log_lines(d.log()))
        if (l.level == "Err" && l.text.rfind("Failed for some reason (", 0) == 0) err_line = l.text;
      const size_t at = err_line.rfind(") reference ");
      ASSERT_NE(std::string::npos, at) << err_line;
      const std::string full = err_line.substr(24, at - 24);
      const std::string ref = err_line.substr(at + 12);
      EXPECT_NE(std::string::npos, full.find(row.rec_is_dir ? d.rec() : smtp.host())) << full;
      // What the visitor gets, URL-decoded for the redirect.
      std::string shown = r.out;
      for (size_t p; (p = shown.find('%')) != std::string::npos && p + 2 < shown.size();)
        shown.replace(p, 3, 1, static_cast<char>(std::stoi(shown.substr(p + 1, 2), nullptr, 16)));
      for (char& c : shown)
        if (c == '+') c = ' ';
      if (details) {
        EXPECT_NE(std::string::npos, shown.find(row.rec_is_dir ? d.rec() : smtp.host())) << shown;
      } else {
        EXPECT_NE(std::string::npos, shown.find("please try again later. Reference " + ref)) << shown;
        for (const std::string& secret : {d.path(), smtp.host(), std::string("owner@example.org")})
          EXPECT_EQ(std::string::npos, shown.find(secret)) << secret << " shown in " << shown;
      }
    }
  }
}

// A work directory longer than the template directory may be was cut to
// its first 200 characters: the pages came from another directory while
// the record and log went to the right one. Now the run is refused.
TEST(Driver, WorkDirectoryTooLongIsRefused) {
  if (pvtest::file_exists("/failed.htm")) GTEST_SKIP() << "/failed.htm exists on this machine";
  CgiDir d;
  cgitest::WatchedPort smtp;
  std::string work = d.path();
  while (work.size() < 240) work += "/dddddddddd";
  const std::string cut = work.substr(0, 200);
  ASSERT_EQ(0, system(("mkdir -p '" + work + "' '" + cut + "'").c_str()));
  pvtest::write_file(cut + "/failed.htm", "WRONG DIRECTORY ||error||\n");
  d.ini("host " + smtp.host() + "\nwork " + work + "\nstore_fields email\n");
  pvtest::RunResult r = d.post("email=a%40b");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(cgitest::header(500) + cgitest::own_failed_page(cgitest::kVisitorText), cgitest::no_ref(r.out));
  EXPECT_NE(std::string::npos, r.err.find("is not valid: a directory of at most 200 characters")) << r.err;
  EXPECT_FALSE(pvtest::file_exists(work + "/postvane.rec"));
  EXPECT_FALSE(smtp.contacted());
}

// A FIFO or a device where the settings, the record, the log, the error
// log or a template should be is refused at once with a reason: the run
// never hangs
// (it did, for ever, waiting for a reader or writer).
TEST(Driver, NonRegularFilesNeverHang) {
  struct Row {
    const char* name;
    const char* file;  // in the work directory
    bool fifo;         // else a link to /dev/null
    bool recorded;     // the record is still stored
  };
  const Row rows[] = {
      {"record FIFO", "postvane.rec", true, false}, {"record device", "postvane.rec", false, false},
      {"log FIFO", "postvane.log", true, true},     {"error log FIFO", "postvane.err", true, true},
      {"template FIFO", "failed.htm", true, true},  {"settings FIFO", "../postvane.ini", true, false},
  };
  cgitest::RefusedPort smtp;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CgiDir d;
    d.default_ini(smtp.host());
    const std::string path = d.work() + "/" + row.file;
    unlink(path.c_str());
    ASSERT_EQ(0, row.fifo ? mkfifo(path.c_str(), 0600) : symlink("/dev/null", path.c_str()));
    pvtest::RunResult r = d.post("email=a%40b&message=hi", {}, {}, 5000);
    EXPECT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(1, r.exit_code);
    EXPECT_EQ(0u, r.out.find("Status: 50")) << r.out;
    if (row.recorded) {
      EXPECT_NE(std::string::npos, pvtest::read_file(d.rec()).find("message: hi\n"));
    }
    if (std::string(row.file) == "postvane.rec") {
      EXPECT_NE(std::string::npos,
                pvtest::read_file(d.log()).find("Could not append to (" + path + ") not a regular file"));
    }
    if (std::string(row.file) == "../postvane.ini") {
      EXPECT_EQ(0u, r.err.find("postvane: postvane.ini not a regular file (reference ")) << r.err;
    }
    if (std::string(row.file) == "postvane.log") {
      EXPECT_EQ(path + ": not a regular file\n", r.err.substr(0, path.size() + 21));
    }
  }
}

}  // namespace
