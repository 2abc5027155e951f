// install_test - the installer, run as the built program with -install: the
// nine questions and their defaults, every file it writes byte for byte, the
// sample form it makes from the settings, the owner, group and permission
// bits it gives them, its printed lines and exit status (0 only when
// everything was done and the web directory's owner can use it), the
// answers it refuses before it makes anything, a second installation that
// keeps what the owner changed and replaces a running program, links
// planted by the web directory's owner, a run by a user who cannot give
// files away, a run of the installed program from the cgi-bin directory, a
// session through a pseudo-terminal, and an installed tree answering a
// submission.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
// happen shows (the tests run as root), and the check as the web server's
// user is made as someone other than root.
constexpr uid_t kWebUid = 65534;
constexpr gid_t kWebGid = 65534;

// The pages the installer writes, as every program-level test knows them.
const std::string &kFailedPage = cgitest::kFailedTemplate;
const std::string &kSentPage = cgitest::kSentTemplate;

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

/// The controls of a sample form, each as "<tag> name=<n> [type=<t>]
/// [required]" with the label it has, in page order; the honeypot's trap
/// separately. Read with plain string searches: the page is the
/// installer's own, one control a line.
struct FormShape {
  std::vector<std::string> controls;
  std::string trap;  ///< the honeypot's name when the page carries one
};

FormShape shape_of(const std::string &page) {
  FormShape f;
  const auto attr = [](const std::string &line, const std::string &name) -> std::string {
    const size_t at = line.find(" " + name + "=\"");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 3;
    return line.substr(from, line.find('"', from) - from);
  };
  size_t pos = 0;
  std::string label;
  bool in_trap = false;
  while (pos < page.size()) {
    const size_t nl = page.find('\n', pos);
    const std::string line = page.substr(pos, nl - pos);
    pos = nl == std::string::npos ? page.size() : nl + 1;
    if (line.starts_with("<div class=\"trap\"")) in_trap = true;
    if (line.starts_with("<label for=\"")) {
      label = line.substr(line.find('>') + 1);
      label = label.substr(0, label.find("</label>"));
    }
    if (!line.starts_with("<input ") && !line.starts_with("<textarea ")) continue;
    const std::string id = attr(line, "id");
    if (in_trap) {
      f.trap = attr(line, "name");
      EXPECT_NE(line.find(" tabindex=\"-1\""), std::string::npos) << line;
      in_trap = false;
      continue;
    }
    std::string c = line.starts_with("<input") ? "input" : "textarea";
    c += " name=" + attr(line, "name");
    if (!attr(line, "type").empty()) c += " type=" + attr(line, "type");
    if (line.find(" required>") != std::string::npos) c += " required";
    f.controls.push_back(c + " label=" + label);
    EXPECT_EQ(id, "f-" + attr(line, "name")) << line;
  }
  return f;
}

/// A temporary web server tree: the web directory (owned by nobody), the
/// cgi-bin directory, the work directory's path (not created), and the
/// directory the installer runs in, holding postvane.cgi. Every directory
/// lets others through, as a web server's tree does.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "the installer's ownership changes need root";
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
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

  pvtest::RunResult install(const std::string &input, const std::string &cwd = "",
                            const std::vector<std::string> &env = {}) {
    pvtest::RunOptions o;
    o.args = {"-install"};
    o.env = {"PATH=/usr/bin:/bin"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.input = input;
    o.cwd = cwd.empty() ? run_ : cwd;
    return pvtest::run(pvtest::cgi_path(), o);
  }

  std::string chown_line() const { return "Setting ownership based on webdir, chown " + work_ + " 65534 65534\n\n"; }
  /// The lines of the files and the copy of a first installation.
  std::string done_lines() const {
    return chown_line() + "Created " + cgi_ + "/postvane.ini\n" + "Created " + work_ + "/failed.htm\n" + "Created " +
           work_ + "/sent.htm\n" + "Created " + web_ + "/postvane.htm\n" + "Created " + work_ + "/mail.txt\n" +
           "Created " + work_ + "/confirm.txt\n" + "Copying postvane.cgi to " + cgi_ + "/postvane.cgi\n";
  }
  static std::string checked() {
    return "Checked as nobody (uid 65534, gid 65534): the program runs, its settings and pages can be read, the "
           "work\ndirectory takes new files.\n";
  }
  /// What follows the lines above after a complete installation.
  std::string next_lines(bool kept = false) const {
    return "\nInstalled. Next:\n"
           "  1. Publish " +
           cgi_ +
           " as /scripts/ in the web server and reload it:\n"
           "     README.md, section \"Deploying\", has the snippet for lighttpd, Apache and nginx.\n"
           "  2. Open the sample form (Try: below) and send it once; \"./postvane.cgi -check\" in\n     " +
           cgi_ + " checks the settings, the files and the mail server.\n" +
           (kept ? "  3. Your files were kept; compare each with its .new version (diff -u FILE FILE.new)\n"
                   "     and take what you want from it.\n"
                 : "") +
           "  Settings:     " + cgi_ +
           "/postvane.ini\n"
           "  Log:          " +
           work_ + "/postvane.log (errors also in " + work_ +
           "/postvane.err)\n"
           "  Record file:  " +
           work_ + "/postvane.rec\n" + try_lines();
  }
  /// The Try line for a web directory outside the document root.
  std::string try_lines() const {
    return "\nTry:     the web address of " + web_ +
           "/postvane.htm: the host, then its path under the web\n"
           "         server's document root (for /var/www/html/forms: http://localhost/forms/postvane.htm)\n";
  }
  /// The last line of an installation that did not complete.
  static std::string incomplete() {
    return "\nThe installation is not complete: fix the above and run the installer again.\n";
  }
  /// The last lines of an installation refused before anything was made.
  static std::string nothing_written() {
    return "\nNot installed: nothing was written. Fix the above (see README.md, section \"Deploying\"),\n"
           "then run the installer again.\n";
  }
  static std::string owner_not_set() {
    return "\nOwner not set: these were not given to user 65534, group 65534 (the owner of the web\n"
           "directory), so the web server may not be able to use them. Run the installer as root.\n";
  }

  Settings defaults() const {
    return {"127.0.0.1", work_, "you@example.com", "", "email,message,name", "email,message", "you@example.com"};
  }

  /// The pages of the default answers (with `message_required` false: the
  /// answer "email" to question 6).
  void expect_pages(bool message_required = true) const {
    EXPECT_EQ(pvtest::read_file(work_ + "/failed.htm"), kFailedPage);
    EXPECT_EQ(pvtest::read_file(work_ + "/sent.htm"), kSentPage);
    const FormShape f = shape_of(pvtest::read_file(web_ + "/postvane.htm"));
    EXPECT_EQ(f.controls, (std::vector<std::string>{
                              "input name=email type=email required label=E-mail address <span "
                              "class=\"hint\">(required)</span>",
                              message_required ? "textarea name=message required label=Your question <span "
                                                 "class=\"hint\">(required)</span>"
                                               : "textarea name=message label=Your question",
                              "input name=name type=text label=Name",
                          }));
    EXPECT_EQ(f.trap, "");
  }

  /// Nothing of an installation is there: no work directory, no file.
  void expect_nothing_made() const {
    EXPECT_FALSE(pvtest::file_exists(work_));
    for (const std::string &p : {cgi_ + "/postvane.ini", cgi_ + "/postvane.cgi", web_ + "/postvane.htm"})
      EXPECT_FALSE(pvtest::file_exists(p)) << p;
  }

  pvtest::TempDir tmp_;
  std::string web_, cgi_, work_, run_, program_;
};

// Enter at six prompts, the paths typed: everything written, given away,
// checked as the web directory's owner and reported.
TEST_F(InstallTest, CompleteInstallation) {
  mode_t mask = current_umask();
  pvtest::RunResult r = install("\n\n\n\n\n\n" + paths());
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, prompts("you@example.com") + done_lines() + checked() + next_lines());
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
  // Only the directories it was asked about are touched, and no copy's
  // temporary file is left behind.
  expect_root_owned(cgi_);
  DIR *d = opendir(cgi_.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] != '.' || (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0))
      names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"postvane.cgi", "postvane.ini"}));
  const std::string page = pvtest::read_file(web_ + "/postvane.htm");
  for (const char *want : {"<!DOCTYPE html>\n", "<meta charset=\"utf-8\">\n",
                           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n",
                           "<form method=\"post\" action=\"/scripts/postvane.cgi\">\n", "</form>\n"})
    EXPECT_NE(page.find(want), std::string::npos) << want;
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
    EXPECT_EQ(r.out, prompts(want.to) + done_lines() + checked() + next_lines());
    EXPECT_EQ(pvtest::read_file(cgi_ + "/postvane.ini"), ini_text(want));
    // The next row installs afresh.
    for (const std::string &p : {cgi_ + "/postvane.ini", work_ + "/failed.htm", work_ + "/sent.htm",
                                 web_ + "/postvane.htm", work_ + "/mail.txt", work_ + "/confirm.txt"})
      unlink(p.c_str());
  }
}

// The path answers with CR LF ends name the directories without the CR.
TEST_F(InstallTest, CrLfPathAnswers) {
  pvtest::RunResult r = install("\r\n\r\n\r\n\r\n\r\n\r\n" + work_ + "\r\n" + cgi_ + "\r\n" + web_ + "\r\n");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, prompts("you@example.com") + done_lines() + checked() + next_lines());
  EXPECT_EQ(pvtest::read_file(cgi_ + "/postvane.ini"), ini_text(defaults()));
  expect_pages();
}

// The sample form follows the settings: a control for every field stored
// or required, `required` on exactly the required ones, the address as
// type="email", names escaped for the page; and the honeypot's trap when
// the settings in effect (a settings file kept from before) name one.
TEST_F(InstallTest, SampleFormFollowsTheSettings) {
  struct Row {
    const char *name;
    std::string store, required;  // answers 5 and 6
    std::string kept_ini;         // a settings file there before, or ""
    std::vector<std::string> controls;
    std::string trap;
  };
  const Row rows[] = {
      {"fields of the answers, one required only if listed",
       "email phone",
       "phone",
       "",
       {"input name=email type=email label=E-mail address",
        "input name=phone type=text required label=phone <span class=\"hint\">(required)</span>"},
       ""},
      {"a required field that is not stored is in the form too",
       "email",
       "email,consent",
       "",
       {"input name=email type=email required label=E-mail address <span class=\"hint\">(required)</span>",
        "input name=consent type=text required label=consent <span class=\"hint\">(required)</span>"},
       ""},
      {"a name with markup characters is escaped",
       "a\"b<c",
       " ",
       "",
       {"input name=a&quot;b&lt;c type=text label=a&quot;b&lt;c"},
       ""},
      {"the kept settings decide, honeypot included",
       "",
       "",
       "work " + std::string("W") +
           "\nstore_fields email,message\nrequired message\nfrom_field email\n"
           "honeypot website\n",
       {"input name=email type=email label=E-mail address",
        "textarea name=message required label=Your question <span class=\"hint\">(required)</span>"},
       "website"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string &p : {cgi_ + "/postvane.ini", cgi_ + "/postvane.ini.new", web_ + "/postvane.htm"})
      unlink(p.c_str());
    if (!row.kept_ini.empty()) {
      std::string text = row.kept_ini;
      text.replace(text.find("W"), 1, work_);
      pvtest::write_file(cgi_ + "/postvane.ini", text);
      ASSERT_EQ(chown((cgi_ + "/postvane.ini").c_str(), kWebUid, kWebGid), 0);
    }
    pvtest::RunResult r = install("\n\n\n\n" + row.store + "\n" + row.required + "\n" + paths());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const FormShape f = shape_of(pvtest::read_file(web_ + "/postvane.htm"));
    EXPECT_EQ(f.controls, row.controls);
    EXPECT_EQ(f.trap, row.trap);
  }
}

// A second installation keeps every settings file and page the owner
// changed (the new text goes beside it as .new), says which, leaves alone
// one that is unchanged, and replaces the program, also while a copy of
// the old one is running.
TEST_F(InstallTest, ReinstallKeepsTheOwnersFiles) {
  pvtest::write_file(run_ + "/postvane.cgi", pvtest::read_file(pvtest::cgi_path()));
  pvtest::RunResult first = install("smtp\n\n\n\n\n\n" + paths());
  ASSERT_EQ(first.exit_code, 0) << first.out;
  Settings want = defaults();
  want.host = "smtp";
  const std::string ini = cgi_ + "/postvane.ini";
  const std::string edited_ini = ini_text(want) + "sender form@example.org\nhelo mail.example.org\n";
  const std::string edited_page = kSentPage + "<p>edited by hand</p>\n";
  pvtest::write_file(ini, edited_ini);
  pvtest::write_file(work_ + "/sent.htm", edited_page);

  // The installed program, running: a CGI run waiting for its body.
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const std::string installed = cgi_ + "/postvane.cgi";
  const pid_t running = fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    dup2(in[0], 0);
    close(in[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // As the web server runs it, so that the log it opens is its user's.
    if (chdir(cgi_.c_str()) != 0 || setgid(kWebGid) != 0 || setuid(kWebUid) != 0) _exit(126);
    char *argv[] = {const_cast<char *>(installed.c_str()), nullptr};
    char *envp[] = {const_cast<char *>("GATEWAY_INTERFACE=CGI/1.1"), const_cast<char *>("REQUEST_METHOD=POST"),
                    const_cast<char *>("SCRIPT_NAME=/scripts/postvane.cgi"),
                    const_cast<char *>("CONTENT_LENGTH=100000"), nullptr};
    execve(installed.c_str(), argv, envp);
    _exit(127);
  }
  close(in[0]);
  usleep(200000);  // started (a run that did not start yet is no less fine)

  const std::string newer = pvtest::read_file(pvtest::cgi_path()) + std::string(4096, '\0');
  pvtest::write_file(run_ + "/postvane.cgi", newer);
  pvtest::RunResult second = install("smtp\n\n\n\n\n\n" + paths());
  close(in[1]);
  int status = 0;
  ASSERT_EQ(waitpid(running, &status, 0), running);
  EXPECT_TRUE(WIFEXITED(status)) << "the running program was disturbed";

  ASSERT_TRUE(second.exited);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, prompts("you@example.com") + chown_line() + "Kept " + ini + " as it was; the new one is " +
                            ini + ".new\nKept " + work_ + "/failed.htm (unchanged)\nKept " + work_ +
                            "/sent.htm as it was; the new one is " + work_ + "/sent.htm.new\nKept " + web_ +
                            "/postvane.htm (unchanged)\nKept " + work_ + "/mail.txt (unchanged)\nKept " + work_ +
                            "/confirm.txt (unchanged)\nCopying postvane.cgi to " + installed + "\n" + checked() +
                            next_lines(true));
  EXPECT_EQ(pvtest::read_file(ini), edited_ini);
  EXPECT_EQ(pvtest::read_file(ini + ".new"), ini_text(want));
  EXPECT_EQ(pvtest::read_file(work_ + "/sent.htm"), edited_page);
  EXPECT_EQ(pvtest::read_file(work_ + "/sent.htm.new"), kSentPage);
  EXPECT_FALSE(pvtest::file_exists(work_ + "/failed.htm.new"));
  EXPECT_EQ(pvtest::read_file(installed), newer);
  expect_mode(installed, 0770);
  for (const std::string &p : {installed, ini + ".new", work_ + "/sent.htm.new"}) expect_web_owned(p);
}

// Every answer that names a place is checked before anything is made: each
// problem is said on its own line, nothing is created, and the exit status
// is 1.
TEST_F(InstallTest, AnswersCheckedBeforeAnythingIsMade) {
  const std::string file = tmp_.file("plain");
  pvtest::write_file(file, "not a directory\n");
  const std::string rootweb = tmp_.file("rootweb");
  ASSERT_EQ(mkdir(rootweb.c_str(), 0755), 0);
  struct Row {
    const char *name;
    std::string work, cgi, web;
    std::string lines;  // what follows the prompts
    bool no_program = false;
  };
  const std::string too_long = "/" + std::string(990, 'c');
  const Row rows[] = {
      {"web directory missing", work_, cgi_, tmp_.file("nowhere"),
       "The web html directory (" + tmp_.file("nowhere") + ") can't be used: No such file or directory\n"},
      {"web directory a plain file", work_, cgi_, file,
       "The web html directory (" + file + ") can't be used: Not a directory\n"},
      {"web directory of root's", work_, cgi_, rootweb,
       "The web html directory (" + rootweb +
           ") belongs to root: everything would be given to root, and a web server\n"
           "that runs programs as its own user (www-data on Debian) could not use them. Give the directory to\n"
           "that user first (chown www-data:www-data " +
           rootweb + ").\n"},
      {"cgi-bin directory missing", work_, tmp_.file("no-scripts"), web_,
       "The cgi-bin directory (" + tmp_.file("no-scripts") + ") can't be used: No such file or directory\n"},
      {"work directory's parent missing", tmp_.file("no-parent/work"), cgi_, web_,
       "The work directory (" + tmp_.file("no-parent/work") + ") can't be made: its directory (" +
           tmp_.file("no-parent") + ") does not exist; only the work directory itself is made\n"},
      {"work directory a plain file", file, cgi_, web_,
       "The work directory (" + file + ") can't be used: Not a directory\n"},
      {"work directory inside the web directory", web_ + "/work", cgi_, web_,
       "The work directory (" + web_ + "/work) is inside " + web_ +
           ", which the web server publishes: visitors could\n"
           "fetch the record file. Answer a directory outside the document root, such as /var/log/postvane.\n"},
      {"a path too long for the program's buffers", work_, too_long, web_,
       "The cgi-bin directory (" + too_long + ") can't be used: File name too long\nThe path " + too_long +
           "/postvane.cgi can't be used: File name too long\nThe path " + too_long +
           "/postvane.ini can't be used: File name too long\n"},
      {"no program where the installer runs", work_, cgi_, web_,
       "There is no postvane.cgi in the current directory (" + run_ +
           "): the installer copies the\nprogram from the directory it is started in. Run it there, for "
           "example:\n  cd build/release && ./postvane.cgi -install\n",
       true},
      {"several at once", work_, tmp_.file("no-scripts"), file,
       "The web html directory (" + file + ") can't be used: Not a directory\nThe cgi-bin directory (" +
           tmp_.file("no-scripts") + ") can't be used: No such file or directory\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    if (row.no_program) {
      ASSERT_EQ(rename((run_ + "/postvane.cgi").c_str(), (run_ + "/elsewhere").c_str()), 0);
    }
    pvtest::RunResult r = install("\n\n\n\n\n\n" + row.work + "\n" + row.cgi + "\n" + row.web + "\n");
    if (row.no_program) {
      ASSERT_EQ(rename((run_ + "/elsewhere").c_str(), (run_ + "/postvane.cgi").c_str()), 0);
    }
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, prompts("you@example.com") + row.lines + nothing_written());
    EXPECT_EQ(r.err, "");
    expect_nothing_made();
    EXPECT_FALSE(pvtest::file_exists(web_ + "/work"));
  }
  // A directory where the program should be is no program either.
  ASSERT_EQ(unlink((run_ + "/postvane.cgi").c_str()), 0);
  ASSERT_EQ(mkdir((run_ + "/postvane.cgi").c_str(), 0755), 0);
  pvtest::RunResult r = install("\n\n\n\n\n\n" + paths());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, prompts("you@example.com") + "The program to copy (" + run_ +
                       "/postvane.cgi) can't be read: Is a directory\n" + nothing_written());
  expect_nothing_made();
}

// Standard input closed from the start: every answer is empty, defaults
// are not taken, and the empty paths are refused before anything is made.
TEST_F(InstallTest, StandardInputClosed) {
  pvtest::RunOptions o;
  o.args = {"-install"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.no_stdin = true;
  o.cwd = run_;
  pvtest::RunResult r = pvtest::run(pvtest::cgi_path(), o);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, prompts("") +
                       "The web html directory () can't be used: No such file or directory\n"
                       "The cgi-bin directory () can't be used: No such file or directory\n"
                       "The work directory () can't be made: its directory (.) is not named\n" +
                       nothing_written());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(pvtest::read_file(run_ + "/postvane.cgi"), program_);
}

// Run from the cgi-bin directory itself, as "cd <cgi-bin> &&
// ./postvane.cgi -install": the program is its own copy. It is running, so
// it is left where it is (a copy over it would destroy the source); it
// gets its owner and mode and the installation completes.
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
  EXPECT_EQ(r.out, prompts("you@example.com") + done_lines() + checked() + next_lines());
  EXPECT_EQ(pvtest::read_file(installed), program);
  expect_mode(installed, 0770);
  expect_web_owned(installed);
}

// What the web directory's owner can't use makes the installation
// incomplete, each item named with what is missing: here no directory on
// the way lets others through.
TEST_F(InstallTest, NotUsableByTheWebServersUser) {
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(cgi_.c_str(), 0700), 0);
  pvtest::RunResult r = install("\n\n\n\n\n\n" + paths());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, prompts("you@example.com") + done_lines() +
                       "\nNot usable by the web server: nobody (uid 65534, gid 65534), the owner of the web "
                       "directory,\ncan't use these:\n  " +
                       cgi_ + "/postvane.cgi: run: Permission denied\n  " + cgi_ +
                       "/postvane.ini: read: Permission denied\n"
                       "Each directory on the way must let nobody through (chmod o+x, or give it to nobody).\n" +
                       incomplete());
}

// Inside the document root (DOCUMENT_ROOT, else Debian's /var/www/html),
// the Try line is the page's address there.
TEST_F(InstallTest, TryLineInsideTheDocumentRoot) {
  const std::string forms = web_ + "/forms";
  ASSERT_EQ(mkdir(forms.c_str(), 0755), 0);
  ASSERT_EQ(chown(forms.c_str(), kWebUid, kWebGid), 0);
  pvtest::RunResult r =
      install("\n\n\n\n\n\n" + work_ + "\n" + cgi_ + "\n" + forms + "\n", "", {"DOCUMENT_ROOT=" + web_});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nTry:     http://localhost/forms/postvane.htm\n")) << r.out;
}

// Run by a user who may not give files away: everything is written and
// copied, but the ownership changes fail. Each item is listed with the
// reason after the usual lines, and the exit status is 1.
TEST_F(InstallTest, OwnershipThatCannotBeChanged) {
  ASSERT_EQ(access("/usr/bin/setpriv", X_OK), 0) << "setpriv (util-linux) is needed";
  for (const std::string &d : {tmp_.path(), web_, cgi_}) ASSERT_EQ(chmod(d.c_str(), 01777), 0) << d;
  ASSERT_EQ(chmod(run_.c_str(), 0755), 0);
  ASSERT_EQ(chmod((run_ + "/postvane.cgi").c_str(), 0644), 0);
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
  EXPECT_EQ(r.out, prompts("you@example.com") + done_lines() + owner_not_set() + listed + incomplete());
  EXPECT_EQ(pvtest::read_file(cgi_ + "/postvane.cgi"), program_);
  // Not given away, but still a program.
  expect_mode(cgi_ + "/postvane.cgi", 0770);
  EXPECT_EQ(lstat_of(cgi_ + "/postvane.ini").st_uid, 4321u);
}

// The web directory's owner controls directories the installer writes into
// as root. A link planted in place of a file must neither be written through
// nor have its target given away: at a file of the owner's the file is
// kept and the new one goes to .new, where a planted link stops the
// installation; the program's place is replaced, never written through.
TEST_F(InstallTest, PlantedLinksAreNotFollowed) {
  const std::string victim = tmp_.file("victim");
  const std::string secret = "root's own file\n";
  struct Row {
    const char *name;
    std::string plant;     // where the link is planted
    bool hard;             // a hard link instead of a symbolic one
    std::string out_tail;  // what the run prints after the prompts and the ownership line
  };
  const std::string dst = cgi_ + "/postvane.cgi";
  const std::string ini = cgi_ + "/postvane.ini";
  const Row rows[] = {
      {"symbolic link at the settings file's .new", ini + ".new", false,
       "Unable to write " + ini + ".new Too many levels of symbolic links\n"},
      {"hard link at sent.htm.new", work_ + "/sent.htm.new", true,
       "Kept " + ini + " (unchanged)\nKept " + work_ + "/failed.htm (unchanged)\nUnable to write " + work_ +
           "/sent.htm.new file has other hard links\n"},
      {"symbolic link at the sample form's .new", web_ + "/postvane.htm.new", false,
       "Kept " + ini + " (unchanged)\nKept " + work_ + "/failed.htm (unchanged)\nKept " + work_ +
           "/sent.htm (unchanged)\nUnable to write " + web_ + "/postvane.htm.new Too many levels of symbolic links\n"},
  };
  const std::string chown_lines = chown_line();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::RunResult first = install("\n\n\n\n\n\n" + paths());
    ASSERT_EQ(first.exit_code, 0) << first.out;
    // The owner's edit makes each file one to keep, with its .new beside it.
    for (const std::string &p : {ini, work_ + "/sent.htm", web_ + "/postvane.htm"})
      if (p + ".new" == row.plant) pvtest::write_file(p, pvtest::read_file(p) + "\n");
    pvtest::write_file(victim, secret);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(row.hard ? link(victim.c_str(), row.plant.c_str()) : symlink(victim.c_str(), row.plant.c_str()), 0);
    pvtest::RunResult r = install("\n\n\n\n\n\n" + paths());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    const std::string at = row.plant;
    EXPECT_EQ(r.out, prompts("you@example.com") + chown_lines + row.out_tail +
                         "\nNot installed: the installation stopped at " + at +
                         "; postvane.cgi was not copied.\nCheck that the directory " + at.substr(0, at.rfind('/')) +
                         " exists and is writable, then run the installer again.\n");
    EXPECT_EQ(pvtest::read_file(victim), secret);
    expect_root_owned(victim);
    expect_mode(victim, 0600);
    for (const std::string &p : {work_ + "/failed.htm", work_ + "/sent.htm", ini, web_ + "/postvane.htm", dst})
      unlink(p.c_str());
    for (const std::string &p : {work_ + "/sent.htm.new", ini + ".new", web_ + "/postvane.htm.new"}) unlink(p.c_str());
    unlink(victim.c_str());
    rmdir(work_.c_str());
  }
  {
    SCOPED_TRACE("symbolic link at the program copy: replaced, not followed");
    pvtest::write_file(victim, secret);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(symlink(victim.c_str(), dst.c_str()), 0);
    pvtest::RunResult r = install("\n\n\n\n\n\n" + paths());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(pvtest::read_file(victim), secret);
    expect_root_owned(victim);
    EXPECT_TRUE(S_ISREG(lstat_of(dst).st_mode));
    EXPECT_EQ(pvtest::read_file(dst), program_);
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
  EXPECT_EQ(r.out, prompts("you@example.com") + done_lines() + owner_not_set() + "  " + work_ +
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
  EXPECT_NE(seen.find("\r\nTry:     the web address of " + web_ + "/postvane.htm"), std::string::npos) << seen;
  Settings want = defaults();
  want.host = "smtp.example.org";
  want.to = to;
  want.bounce = to;
  want.required = "email";
  EXPECT_EQ(pvtest::read_file(cgi_ + "/postvane.ini"), ini_text(want));
  expect_pages(false);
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
