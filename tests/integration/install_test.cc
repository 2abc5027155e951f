// install_test - the installer, run as the built program with -install: the
// nine questions and their defaults, every file it writes byte for byte, the
// owner, group and permission bits it gives them, its printed lines and exit
// status (0 only when everything was done), its failure paths and what it
// says of them, links planted by the web directory's owner, a run by a user
// who cannot give files away, a run of the installed program from the
// cgi-bin directory, a session through a pseudo-terminal, and an installed
// tree answering a submission.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_support.h"
#include "install.h"
#include "testutil.h"

namespace {

// The web directory belongs to "nobody", so that a chown that did not
// happen shows (the tests run as root).
constexpr uid_t kWebUid = 65534;
constexpr gid_t kWebGid = 65534;

constexpr const char *kSampleUrl = "http://www.example.com:7080/postvane.htm";

// The pages the installer writes, as every program-level test knows them.
const std::string &kFailedPage = cgitest::kFailedTemplate;
const std::string &kSentPage = cgitest::kSentTemplate;
const std::string &kSamplePage = cgitest::kSampleForm;

/// The nine prompts as printed, question 4 offering the answer to question 2.
std::string prompts(const std::string &to) {
  return "Enter name of SMTP server to send emails through [127.0.0.1] "
         "Enter destination email address [you@example.com] "
         "Enter carbon copy email address [] "
         "Enter bounce email address [" +
         to +
         "] "
         "Form fields to store [email,message,name] "
         "Required fields [email,message] "
         "Enter work/log path [/var/log/postvane] "
         "Enter cgi-bin directory [/usr/local/tidewell/scripts] "
         "Enter web html directory [/usr/local/tidewell/www] ";
}

struct Settings {
  std::string host, work, to, cc, store, required, bounce;
};

/// The mail settings the installer adds: the subject, sender (the
/// recipient), helo when this machine has a fully qualified name, the
/// mail template.
std::string mail_lines(const std::string &to) {
  char host[1000];
  const std::string helo = install_host_name(host) ? "helo " + std::string(host) + "\n" : "";
  const size_t b = to.find_first_not_of(" \t");
  const std::string sender = b == std::string::npos ? "" : "sender " + to.substr(b) + "\n";
  return "subject New submission to ||form|| ||ifdef||name|| from ||name|| ||endif||\n" + sender + helo +
         "mail_template mail.txt\n";
}

/// What the installer says on standard error when there is no name for
/// helo.
std::string helo_note(const std::string &cgi) {
  char host[1000];
  if (install_host_name(host)) return "";
  return "Note: this machine has no fully qualified name; add \"helo <its name>\" to " + cgi +
         "/postvane.ini\n(the name its address resolves back to: receivers check it, see README.md, \"Mail that "
         "arrives\").\n";
}

std::string ini_text(const Settings &s) {
  return "host " + s.host + "\nwork " + s.work + "\nto " + s.to + "\ncc " + s.cc + "\nstore_fields " + s.store +
         "\nrequired " + s.required + "\nbounce " + s.bounce + "\nfrom_field email\n" + mail_lines(s.to);
}

mode_t current_umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

struct stat lstat_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

void expect_web_owned(const std::string &path) {
  SCOPED_TRACE(path);
  struct stat st = lstat_of(path);
  EXPECT_EQ(st.st_uid, kWebUid);
  EXPECT_EQ(st.st_gid, kWebGid);
}

void expect_mode(const std::string &path, mode_t want) {
  SCOPED_TRACE(path);
  EXPECT_EQ(lstat_of(path).st_mode & 07777, want);
}

void expect_root_owned(const std::string &path) {
  SCOPED_TRACE(path);
  struct stat st = lstat_of(path);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

/// A stand-in for the program that is copied: binary bytes across more than
/// two read chunks of the copy.
std::string program_bytes(char seed) {
  std::string s(25003, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

/// A temporary web server tree: the web directory (owned by nobody), the
/// cgi-bin directory, the work directory's path (not created), and the
/// directory the installer runs in, holding postvane.cgi.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "the installer's ownership changes need root";
    web_ = tmp_.file("www");
    cgi_ = tmp_.file("scripts");
    work_ = tmp_.file("work");
    run_ = tmp_.file("run");
    for (const std::string &d : {web_, cgi_, run_}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    ASSERT_EQ(chown(web_.c_str(), kWebUid, kWebGid), 0);
    program_ = program_bytes('p');
    pvtest::write_file(run_ + "/postvane.cgi", program_);
  }

  /// The three path answers.
  std::string paths() const { return work_ + "\n" + cgi_ + "\n" + web_ + "\n"; }

  pvtest::RunResult install(const std::string &input, const std::string &cwd = "") {
    pvtest::RunOptions o;
    o.args = {"-install"};
    o.env = {"PATH=/usr/bin:/bin"};
    o.input = input;
    o.cwd = cwd.empty() ? run_ : cwd;
    return pvtest::run(pvtest::cgi_path(), o);
  }

  /// What a completed installation prints after the prompts.
  std::string done_lines() const {
    return "Setting ownership based on webdir, chown " + work_ + " 65534 65534\n" + "\nCreated " + cgi_ +
           "/postvane.ini\n" + "Created " + work_ + "/failed.htm\n" + "Created " + work_ + "/sent.htm\n" + "Created " +
           web_ + "/postvane.htm\n" + "Created " + work_ + "/mail.txt\n" + "Created " + work_ + "/confirm.txt\n" +
           "Copying postvane. to " + cgi_ + "/postvane.cgi\n";
  }
  static std::string try_lines() { return std::string("\nTry:     ") + kSampleUrl + "\n"; }
  /// What follows the installer's usual lines after a complete installation.
  std::string next_lines() const {
    return "\nInstalled. Next:\n"
           "  1. Publish " +
           cgi_ +
           " as /scripts/ in the web server and reload it:\n"
           "     README.md, section \"Deploying\", has the snippet for lighttpd, Apache and nginx.\n"
           "  2. Open " +
           web_ +
           "/postvane.htm through the web server and send the form once.\n"
           "  Settings:     " +
           cgi_ +
           "/postvane.ini\n"
           "  Log:          " +
           work_ + "/postvane.log (errors also in " + work_ +
           "/postvane.err)\n"
           "  Record file:  " +
           work_ + "/postvane.rec\n";
  }
  /// The last line of an installation that did not complete.
  static std::string incomplete() {
    return "\nThe installation is not complete: fix the above and run the installer again.\n";
  }
  /// What follows "Unable to write <path> ..." when the installation stops there.
  static std::string stopped_at(const std::string &path) {
    return "\nNot installed: the installation stopped at " + path +
           "; postvane.cgi was not copied.\nCheck that the directory " + path.substr(0, path.rfind('/')) +
           " exists and is writable, then run the installer again.\n";
  }
  static std::string owner_not_set() {
    return "\nOwner not set: these were not given to user 65534, group 65534 (the owner of the web\n"
           "directory), so the web server may not be able to use them. Run the installer as root.\n";
  }
  static std::string no_web_dir() {
    return "\nNot installed: nothing was written. Answer an existing directory (the web\n"
           "server's document root or a directory in it), or create it first and give it\n"
           "to the web server's user, then run the installer again.\n";
  }

  Settings defaults() const {
    return {"127.0.0.1", work_, "you@example.com", "", "email,message,name", "email,message", "you@example.com"};
  }

  void expect_pages() const {
    EXPECT_EQ(pvtest::read_file(work_ + "/failed.htm"), kFailedPage);
    EXPECT_EQ(pvtest::read_file(work_ + "/sent.htm"), kSentPage);
    EXPECT_EQ(pvtest::read_file(web_ + "/postvane.htm"), kSamplePage);
  }

  pvtest::TempDir tmp_;
  std::string web_, cgi_, work_, run_, program_;
};

// Enter at six prompts, the paths typed: everything written, given away and
// reported.
TEST_F(InstallTest, CompleteInstallation) {
  mode_t mask = current_umask();
  pvtest::RunResult r = install("\n\n\n\n\n\n" + paths());
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, prompts("you@example.com") + done_lines() + try_lines() + next_lines());
  EXPECT_EQ(r.err, helo_note(cgi_));

  EXPECT_EQ(pvtest::read_file(cgi_ + "/postvane.ini"), ini_text(defaults()));
  expect_pages();
  // The mail templates: the notification's is set, the confirmation's is
  // there to be set.
  EXPECT_EQ(0u, pvtest::read_file(work_ + "/mail.txt").find("New submission to ||form|| on ||time||\n"));
  EXPECT_NE(std::string::npos, pvtest::read_file(work_ + "/confirm.txt").find("Your reference: ||reference||\n"));
  expect_web_owned(work_ + "/mail.txt");
  expect_web_owned(work_ + "/confirm.txt");
  EXPECT_EQ(pvtest::read_file(cgi_ + "/postvane.cgi"), program_);

  struct stat wst = lstat_of(work_);
  EXPECT_TRUE(S_ISDIR(wst.st_mode));
  expect_mode(work_, 0770 & ~mask);
  for (const std::string &p :
       {work_, cgi_ + "/postvane.ini", work_ + "/failed.htm", work_ + "/sent.htm", web_ + "/postvane.htm",
        work_ + "/mail.txt", work_ + "/confirm.txt", cgi_ + "/postvane.cgi"})
    expect_web_owned(p);
  for (const std::string &p :
       {cgi_ + "/postvane.ini", work_ + "/failed.htm", work_ + "/sent.htm", web_ + "/postvane.htm"})
    expect_mode(p, 0666 & ~mask);
  expect_mode(cgi_ + "/postvane.cgi", 0770);
  // Only the directories it was asked about are touched.
  expect_root_owned(cgi_);
}

// How the first six answers turn into the settings file, and how the
// prompt of question 4 follows the answer to question 2.
TEST_F(InstallTest, AnswersBecomeSettings) {
  const std::string h1200(1200, 'h');
  const std::string a997(997, 'a');
  const std::string a998(998, 'a');
  struct Row {
    const char *name;
    std::string input;  // the answers to questions 1 to 6
    Settings want;      // work is filled in below
  };
  const Row rows[] = {
      {"Enter everywhere: the defaults, bounce = destination, an empty cc line",
       "\n\n\n\n\n\n",
       {"127.0.0.1", "", "you@example.com", "", "email,message,name", "email,message", "you@example.com"}},
      {"answers as typed",
       "mail.example.org:2525\nteam@example.org\nboss@example.org\nbounces@example.org\n"
       "name, email\temail\nemail\n",
       {"mail.example.org:2525", "", "team@example.org", "boss@example.org", "name, email\temail", "email",
        "bounces@example.org"}},
      {"bounce default is the destination typed",
       "smtp\nteam@example.org\n\n\n\n\n",
       {"smtp", "", "team@example.org", "", "email,message,name", "email,message", "team@example.org"}},
      {"blanks are an answer, not a default", " \n  \n\n\n \n\t\n", {" ", "", "  ", "", " ", "\t", "  "}},
      {"CR LF line ends lose the CR",
       "smtp\r\nteam@example.org\r\n\r\n\r\nname\r\nemail\r\n",
       {"smtp", "", "team@example.org", "", "name", "email", "team@example.org"}},
      {"a bare CR ends the answer too",
       "smtp\rjunk\nteam@example.org\n\n\n\n\n",
       {"smtp", "", "team@example.org", "", "email,message,name", "email,message", "team@example.org"}},
      {"1200 characters: 998 answer question 1, the rest question 2",
       h1200 + "\ncc@example.org\n\n\n\n",
       {std::string(998, 'h'), "", std::string(202, 'h'), "cc@example.org", "email,message,name", "email,message",
        std::string(202, 'h')}},
      {"997 characters and the line end fit",
       a997 + "\n\n\n\n\n\n",
       {a997, "", "you@example.com", "", "email,message,name", "email,message", "you@example.com"}},
      {"998 characters: the line end is the next (empty) answer",
       a998 + "\n\n\n\n\n",
       {a998, "", "you@example.com", "", "email,message,name", "email,message", "you@example.com"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::RunResult r = install(row.input + paths());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    Settings want = row.want;
    want.work = work_;
    EXPECT_EQ(r.out, prompts(want.to) + done_lines() + try_lines() + next_lines());
    EXPECT_EQ(pvtest::read_file(cgi_ + "/postvane.ini"), ini_text(want));
  }
}

// The path answers with CR LF ends name the directories without the CR.
TEST_F(InstallTest, CrLfPathAnswers) {
  pvtest::RunResult r = install("\r\n\r\n\r\n\r\n\r\n\r\n" + work_ + "\r\n" + cgi_ + "\r\n" + web_ + "\r\n");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, prompts("you@example.com") + done_lines() + try_lines() + next_lines());
  EXPECT_EQ(pvtest::read_file(cgi_ + "/postvane.ini"), ini_text(defaults()));
  expect_pages();
}

// A second installation over the same directories replaces the settings
// file, the pages and the program, leaving nothing of the longer old texts.
TEST_F(InstallTest, InstallingTwiceReplacesEverything) {
  pvtest::RunResult first = install("a-rather-long-host-name.example.org\n\n\n\n\n\n" + paths());
  ASSERT_EQ(first.exit_code, 0);
  for (const std::string &p : {work_ + "/failed.htm", work_ + "/sent.htm", web_ + "/postvane.htm"})
    pvtest::write_file(p, kSamplePage + kSamplePage + "edited by hand\n");
  program_ = program_bytes('q').substr(0, 12000);
  pvtest::write_file(run_ + "/postvane.cgi", program_);
  ASSERT_EQ(chmod((cgi_ + "/postvane.cgi").c_str(), 0755), 0);

  pvtest::RunResult second = install("smtp\n\n\n\n\n\n" + paths());
  ASSERT_TRUE(second.exited);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, prompts("you@example.com") + done_lines() + try_lines() + next_lines());
  Settings want = defaults();
  want.host = "smtp";
  EXPECT_EQ(pvtest::read_file(cgi_ + "/postvane.ini"), ini_text(want));
  expect_pages();
  EXPECT_EQ(pvtest::read_file(cgi_ + "/postvane.cgi"), program_);
  expect_mode(cgi_ + "/postvane.cgi", 0770);
  expect_web_owned(cgi_ + "/postvane.cgi");
}

// A web directory that is missing or not a directory ends the run with
// status 1 after the work directory was made and before any file is written.
TEST_F(InstallTest, UnusableWebDirectory) {
  struct Row {
    const char *name;
    std::string web;
    const char *why;
  };
  const std::string file = tmp_.file("plain");
  pvtest::write_file(file, "not a directory\n");
  const Row rows[] = {
      {"missing", tmp_.file("nowhere"), "No such file or directory"},
      {"a plain file", file, "Not a directory"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::RunResult r = install("\n\n\n\n\n\n" + work_ + "\n" + cgi_ + "\n" + row.web + "\n");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, prompts("you@example.com") + "Couldn't get stat info on (" + row.web + "), does it exist\n" +
                         no_web_dir());
    EXPECT_EQ(r.err, std::string("stat failed \n: ") + row.why + "\n");
    struct stat st = lstat_of(work_);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    expect_root_owned(work_);
    EXPECT_FALSE(pvtest::file_exists(cgi_ + "/postvane.ini"));
    EXPECT_FALSE(pvtest::file_exists(work_ + "/failed.htm"));
    EXPECT_FALSE(pvtest::file_exists(cgi_ + "/postvane.cgi"));
    rmdir(work_.c_str());
  }
}

// Standard input closed from the start: every answer is empty, defaults
// are not taken, and the empty web directory path ends the run.
TEST_F(InstallTest, StandardInputClosed) {
  pvtest::RunOptions o;
  o.args = {"-install"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.no_stdin = true;
  o.cwd = run_;
  pvtest::RunResult r = pvtest::run(pvtest::cgi_path(), o);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, prompts("") + "Couldn't get stat info on (), does it exist\n" + no_web_dir());
  EXPECT_EQ(r.err, "stat failed \n: No such file or directory\n");
  EXPECT_EQ(pvtest::read_file(run_ + "/postvane.cgi"), program_);
}

// A file that cannot be opened for writing stops the installation with exit
// status 1: files before it stay, later ones and the copy are not made.
TEST_F(InstallTest, FileThatCannotBeWritten) {
  {
    SCOPED_TRACE("cgi-bin directory missing: the settings file fails first");
    const std::string cgi = tmp_.file("no-scripts");
    pvtest::RunResult r = install("\n\n\n\n\n\n" + work_ + "\n" + cgi + "\n" + web_ + "\n");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, prompts("you@example.com") + "Setting ownership based on webdir, chown " + work_ +
                         " 65534 65534\n" + "Unable to write " + cgi + "/postvane.ini No such file or directory\n" +
                         stopped_at(cgi + "/postvane.ini"));
    expect_web_owned(work_);
    EXPECT_FALSE(pvtest::file_exists(work_ + "/failed.htm"));
    EXPECT_FALSE(pvtest::file_exists(web_ + "/postvane.htm"));
  }
  {
    SCOPED_TRACE("work directory cannot be made: failed.htm fails");
    const std::string work = tmp_.file("no-parent/work");
    pvtest::RunResult r = install("\n\n\n\n\n\n" + work + "\n" + cgi_ + "\n" + web_ + "\n");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, prompts("you@example.com") + "Setting ownership based on webdir, chown " + work +
                         " 65534 65534\n" + "\nCreated " + cgi_ + "/postvane.ini\n" + "Unable to write " + work +
                         "/failed.htm No such file or directory\n" + stopped_at(work + "/failed.htm"));
    Settings want = defaults();
    want.work = work;
    EXPECT_EQ(pvtest::read_file(cgi_ + "/postvane.ini"), ini_text(want));
    EXPECT_FALSE(pvtest::file_exists(web_ + "/postvane.htm"));
    EXPECT_FALSE(pvtest::file_exists(cgi_ + "/postvane.cgi"));
  }
  {
    SCOPED_TRACE("a path too long for its buffer is not written under a cut name");
    const std::string cgi = "/" + std::string(990, 'c');
    pvtest::RunResult r = install("\n\n\n\n\n\n" + work_ + "\n" + cgi + "\n" + web_ + "\n");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    std::string cut = (cgi + "/postvane.ini").substr(0, 998);
    EXPECT_NE(r.out.find("Unable to write " + cut + " File name too long\n"), std::string::npos) << r.out;
  }
}

// No postvane.cgi where the installer runs: the settings and pages are
// written, and the run says plainly that the program was not installed, why,
// and ends with exit status 1, so "./postvane.cgi -install && ..." stops.
TEST_F(InstallTest, MissingProgramToCopy) {
  ASSERT_EQ(unlink((run_ + "/postvane.cgi").c_str()), 0);
  pvtest::RunResult r = install("\n\n\n\n\n\n" + paths());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  const std::string dst = cgi_ + "/postvane.cgi";
  EXPECT_EQ(r.out, prompts("you@example.com") + done_lines() + "Copy failed " + dst + " copy postvane.cgi " + dst +
                       " failed No such file or directory\n" + try_lines() +
                       "\nNOT INSTALLED: the program was not copied to " + dst +
                       ".\nThere is no postvane.cgi in the current directory (" + run_ +
                       "): the installer copies the\nprogram from the directory it is started "
                       "in. Run it there, for example:\n"
                       "  cd build/release && ./postvane.cgi -install\n" +
                       incomplete());
  EXPECT_FALSE(pvtest::file_exists(dst));
  EXPECT_EQ(pvtest::read_file(cgi_ + "/postvane.ini"), ini_text(defaults()));
  expect_pages();
}

// A program that opens but can't be read (here a directory in its place)
// is a failed copy, not an empty one reported as copied.
TEST_F(InstallTest, ProgramThatCannotBeRead) {
  ASSERT_EQ(unlink((run_ + "/postvane.cgi").c_str()), 0);
  ASSERT_EQ(mkdir((run_ + "/postvane.cgi").c_str(), 0755), 0);
  pvtest::RunResult r = install("\n\n\n\n\n\n" + paths());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  const std::string dst = cgi_ + "/postvane.cgi";
  EXPECT_EQ(r.out, prompts("you@example.com") + done_lines() + "Copy failed " + dst + " copy postvane.cgi " + dst +
                       " failed fin Is a directory\n" + try_lines() +
                       "\nNOT INSTALLED: the program was not copied to " + dst +
                       ".\nSee the \"Copy failed\" line above for the reason.\n" + incomplete());
  // The copy was begun: it keeps the owner and mode it is given either way.
  expect_web_owned(dst);
  expect_mode(dst, 0770);
}

// Run from the cgi-bin directory itself, as "cd <cgi-bin> &&
// ./postvane.cgi -install": the program is its own copy. It is running, so
// it cannot be opened for writing ("Text file busy"), and a
// truncate-then-copy would leave it empty; it gets its owner and mode and
// the installation completes.
TEST_F(InstallTest, RunFromTheCgiBinDirectory) {
  const std::string installed = cgi_ + "/postvane.cgi";
  const std::string program = pvtest::read_file(pvtest::cgi_path());
  pvtest::write_file(installed, program);
  ASSERT_EQ(chmod(installed.c_str(), 0755), 0);
  pvtest::RunOptions o;
  o.args = {"-install"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.input = "\n\n\n\n\n\n" + paths();
  o.cwd = cgi_;
  pvtest::RunResult r = pvtest::run("./postvane.cgi", o);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, prompts("you@example.com") + done_lines() + try_lines() + next_lines());
  EXPECT_EQ(pvtest::read_file(installed), program);
  expect_mode(installed, 0770);
  expect_web_owned(installed);
}

// A web directory of root's: everything is given to root, which a web server
// running programs as its own user cannot use; said after the usual
// lines, and the installation still counts as done.
TEST_F(InstallTest, RootOwnedWebDirectory) {
  ASSERT_EQ(chown(web_.c_str(), 0, 0), 0);
  pvtest::RunResult r = install("\n\n\n\n\n\n" + paths());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  std::string done = done_lines();
  done.replace(done.find(" 65534 65534\n"), 13, " 0 0\n");
  EXPECT_EQ(r.out, prompts("you@example.com") + done + try_lines() + "\nNote: " + web_ +
                       " belongs to root, so everything was given to root and the\nprogram has "
                       "mode 0770: a web server that runs programs as its own user cannot\nrun "
                       "it. For Debian's www-data: chown www-data:www-data " +
                       web_ + ", then install again.\n" + next_lines());
  expect_root_owned(cgi_ + "/postvane.cgi");
}

// Run by a user who may not give files away: everything is written and
// copied, but the ownership changes fail. Each item is listed with the
// reason after the usual lines, and the exit status is 1.
TEST_F(InstallTest, OwnershipThatCannotBeChanged) {
  ASSERT_EQ(access("/usr/bin/setpriv", X_OK), 0) << "setpriv (util-linux) is needed";
  for (const std::string &d : {tmp_.path(), web_, cgi_}) ASSERT_EQ(chmod(d.c_str(), 01777), 0) << d;
  ASSERT_EQ(chmod(run_.c_str(), 0755), 0);
  pvtest::RunOptions o;
  o.args = {"--reuid=4321", "--regid=4321", "--clear-groups", pvtest::cgi_path(), "-install"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.input = "\n\n\n\n\n\n" + paths();
  o.cwd = run_;
  pvtest::RunResult r = pvtest::run("/usr/bin/setpriv", o);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 1);
  std::string listed;
  for (const std::string &p :
       {work_, cgi_ + "/postvane.ini", work_ + "/failed.htm", work_ + "/sent.htm", web_ + "/postvane.htm",
        work_ + "/mail.txt", work_ + "/confirm.txt", cgi_ + "/postvane.cgi"})
    listed += "  " + p + ": Operation not permitted\n";
  EXPECT_EQ(r.out, prompts("you@example.com") + done_lines() + try_lines() + owner_not_set() + listed + incomplete());
  EXPECT_EQ(pvtest::read_file(cgi_ + "/postvane.cgi"), program_);
  // Not given away, but still a program.
  expect_mode(cgi_ + "/postvane.cgi", 0770);
  EXPECT_EQ(lstat_of(cgi_ + "/postvane.ini").st_uid, 4321u);
}

// The web directory's owner controls directories the installer writes into
// as root. A link planted in place of a file must neither be written through
// nor have its target given away.
TEST_F(InstallTest, PlantedLinksAreNotFollowed) {
  const std::string victim = tmp_.file("victim");
  const std::string secret = "root's own file\n";
  struct Row {
    const char *name;
    std::string plant;     // where the link is planted
    bool hard;             // a hard link instead of a symbolic one
    std::string out_tail;  // what the run prints after the prompts and the ownership line
    int exit_code;
  };
  const std::string chown_line = "Setting ownership based on webdir, chown " + work_ + " 65534 65534\n";
  const std::string dst = cgi_ + "/postvane.cgi";
  const Row rows[] = {
      {"symbolic link at failed.htm", work_ + "/failed.htm", false,
       "\nCreated " + cgi_ + "/postvane.ini\nUnable to write " + work_ +
           "/failed.htm Too many levels of symbolic links\n" + stopped_at(work_ + "/failed.htm"),
       1},
      {"symbolic link at the settings file", cgi_ + "/postvane.ini", false,
       "Unable to write " + cgi_ + "/postvane.ini Too many levels of symbolic links\n" +
           stopped_at(cgi_ + "/postvane.ini"),
       1},
      {"hard link at sent.htm", work_ + "/sent.htm", true,
       "\nCreated " + cgi_ + "/postvane.ini\nCreated " + work_ + "/failed.htm\nUnable to write " + work_ +
           "/sent.htm file has other hard links\n" + stopped_at(work_ + "/sent.htm"),
       1},
      {"symbolic link at the sample form", web_ + "/postvane.htm", false,
       "\nCreated " + cgi_ + "/postvane.ini\nCreated " + work_ + "/failed.htm\nCreated " + work_ +
           "/sent.htm\nUnable to write " + web_ + "/postvane.htm Too many levels of symbolic links\n" +
           stopped_at(web_ + "/postvane.htm"),
       1},
      {"symbolic link at the program copy", dst, false,
       done_lines().substr(chown_line.size()) + "Copy failed " + dst + " copy postvane.cgi " + dst +
           " failed fout Too many levels of symbolic links\n" + try_lines() +
           "\nNOT INSTALLED: the program was not copied to " + dst +
           ".\nSee the \"Copy failed\" line above for the reason.\n" + incomplete(),
       1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::write_file(victim, secret);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(work_.c_str(), 0770), 0);
    ASSERT_EQ(row.hard ? link(victim.c_str(), row.plant.c_str()) : symlink(victim.c_str(), row.plant.c_str()), 0);
    pvtest::RunResult r = install("\n\n\n\n\n\n" + paths());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, row.exit_code);
    EXPECT_EQ(r.out, prompts("you@example.com") + chown_line + row.out_tail);
    EXPECT_EQ(pvtest::read_file(victim), secret);
    expect_root_owned(victim);
    expect_mode(victim, 0600);
    for (const std::string &p :
         {work_ + "/failed.htm", work_ + "/sent.htm", cgi_ + "/postvane.ini", web_ + "/postvane.htm", dst})
      unlink(p.c_str());
    rmdir(work_.c_str());
  }
}

// A link planted at the work directory's path is not given away; the files
// still go where the administrator's path leads. The web server could not
// write its log and records there, so the run says so and fails.
TEST_F(InstallTest, WorkDirectoryLinkIsNotGivenAway) {
  const std::string target = tmp_.file("elsewhere");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), work_.c_str()), 0);
  pvtest::RunResult r = install("\n\n\n\n\n\n" + paths());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, prompts("you@example.com") + done_lines() + try_lines() + owner_not_set() + "  " + work_ +
                       ": a symbolic link or not a directory, not given away\n" + incomplete());
  expect_root_owned(target);
  expect_mode(target, 0700);
  EXPECT_EQ(pvtest::read_file(target + "/failed.htm"), kFailedPage);
}

// A person at a terminal: each prompt is read before the answer is typed,
// and Enter sends a carriage return that the terminal turns into a line end.
TEST_F(InstallTest, TerminalSession) {
  const std::string to = "team@example.org";
  struct Step {
    std::string prompt, typed;
  };
  const Step steps[] = {
      {"Enter name of SMTP server to send emails through [127.0.0.1] ", "smtp.example.org"},
      {"Enter destination email address [you@example.com] ", to},
      {"Enter carbon copy email address [] ", ""},
      {"Enter bounce email address [" + to + "] ", ""},
      {"Form fields to store [email,message,name] ", ""},
      {"Required fields [email,message] ", "email"},
      {"Enter work/log path [/var/log/postvane] ", work_},
      {"Enter cgi-bin directory [/usr/local/tidewell/scripts] ", cgi_},
      {"Enter web html directory [/usr/local/tidewell/www] ", web_},
  };

  std::string program = pvtest::cgi_path();
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    char *argv[] = {program.data(), const_cast<char *>("-install"), nullptr};
    char *envp[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
    if (chdir(run_.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv, envp);
    _exit(127);
  }

  std::string seen;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  auto elapsed_ms = [&start] {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
  };
  // Reads what the program shows until want appears after from (or, with
  // an empty want, until the terminal closes). Bounded by 20 s in all.
  auto read_until = [&](const std::string &want, size_t from) -> size_t {
    while (elapsed_ms() < 20000) {
      if (!want.empty()) {
        size_t at = seen.find(want, from);
        if (at != std::string::npos) return at + want.size();
      }
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return want.empty() ? seen.size() : std::string::npos;
      seen.append(buf, static_cast<size_t>(n));
    }
    return std::string::npos;
  };

  size_t pos = 0;
  bool all_asked = true;
  for (const Step &step : steps) {
    size_t after = read_until(step.prompt, pos);
    if (after == std::string::npos) {
      ADD_FAILURE() << "no prompt \"" << step.prompt << "\" in:\n" << seen;
      all_asked = false;
      break;
    }
    // Nothing beyond the prompt before the answer: it waits for us.
    EXPECT_EQ(seen.size(), after) << seen.substr(after);
    pos = after;
    std::string keys = step.typed + "\r";
    ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  if (all_asked) read_until("", pos);
  if (elapsed_ms() >= 20000) kill(pid, SIGKILL);
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The terminal echoes the answers and shows each line end as CR LF.
  EXPECT_NE(seen.find("Created " + web_ + "/postvane.htm\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find(std::string("Try:     ") + kSampleUrl + "\r\n"), std::string::npos) << seen;
  Settings want = defaults();
  want.host = "smtp.example.org";
  want.to = to;
  want.bounce = to;
  want.required = "email";
  EXPECT_EQ(pvtest::read_file(cgi_ + "/postvane.ini"), ini_text(want));
  expect_pages();
  EXPECT_EQ(pvtest::read_file(cgi_ + "/postvane.cgi"), program_);
}

// What the installer writes is what a CGI run reads: the installed program,
// started in the cgi-bin directory as the web server would, finds its
// settings, its work directory and its pages.
TEST_F(InstallTest, InstalledTreeAnswersSubmissions) {
  const std::string spool = tmp_.file("spool");
  ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
  pvtest::CaptureServer smtp(spool);
  ASSERT_GT(smtp.port(), 0);

  // The real program is what gets copied.
  pvtest::write_file(run_ + "/postvane.cgi", pvtest::read_file(pvtest::cgi_path()));
  const std::string host = "127.0.0.1:" + std::to_string(smtp.port());
  pvtest::RunResult inst = install(host + "\nteam@example.org\n\nbounces@example.org\n\n\n" + paths());
  ASSERT_EQ(inst.exit_code, 0) << inst.out;
  const std::string installed = cgi_ + "/postvane.cgi";
  ASSERT_EQ(access(installed.c_str(), X_OK), 0);

  auto submit = [&](const std::string &body) {
    pvtest::RunOptions o;
    o.env = {"PATH=/usr/bin:/bin",
             "GATEWAY_INTERFACE=CGI/1.1",
             "REQUEST_METHOD=POST",
             "SCRIPT_NAME=/scripts/postvane.cgi",
             "QUERY_STRING=",
             "CONTENT_TYPE=application/x-www-form-urlencoded",
             "CONTENT_LENGTH=" + std::to_string(body.size())};
    o.input = body;
    o.cwd = cgi_;
    return pvtest::run(installed, o);
  };

  {
    SCOPED_TRACE("a required field missing: the failure page names it");
    pvtest::RunResult r = submit("name=Ann&message=Hello");
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Status: 422 Unprocessable Content\nContent-type: text/html\n\n" +
                         cgitest::failed_page("Required field (email) missing or blank"));
    EXPECT_FALSE(pvtest::file_exists(spool + "/msg1.eml"));
  }
  {
    SCOPED_TRACE("a complete submission: recorded, mailed, the success page");
    pvtest::RunResult r = submit("email=ann%40example.org&name=Ann&message=Hello+there");
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Content-type: text/html\n\n" + cgitest::sent_page());
    std::string rec = pvtest::read_file(work_ + "/postvane.rec");
    EXPECT_NE(rec.find("email: ann@example.org\nmessage: Hello there\nname: Ann\n"), std::string::npos) << rec;
    std::string mail = pvtest::read_file(spool + "/msg1.eml");
    EXPECT_EQ(mail.rfind("MAIL FROM:<bounces@example.org>\nRCPT TO:<team@example.org>\n\n", 0), 0u) << mail;
    // The installer's mail: sender mode with the recipient's address, the
    // subject naming the form and the visitor, the text from mail.txt.
    EXPECT_NE(mail.find("\n\nFrom: \"Ann\" <team@example.org>\r\nSubject: New submission to postvane from Ann\r\n"
                        "To: team@example.org\r\nReply-To: \"Ann\" <ann@example.org>\r\n"),
              std::string::npos)
        << mail;
    EXPECT_TRUE(std::regex_search(mail, std::regex("\r\n\r\nNew submission to postvane on [0-9]{1,2} [A-Z][a-z]{2} "
                                                   "[0-9]{4} at [0-9]{2}:[0-9]{2} \\(UTC[+-][0-9]{2}:[0-9]{2}\\)\r\n"
                                                   "\r\nEmail: ann@example.org\r\nMessage: Hello there\r\n"
                                                   "Name: Ann\r\n\r\nReference: [0-9]{8}-[0-9]{6}-[0-9]+\r\n$")))
        << mail;
  }
}

}  // namespace
