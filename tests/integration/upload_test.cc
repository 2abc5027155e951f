// File uploads through the whole program: multipart posts with files run
// as the web server runs the program, the record, the stored files and
// the mail as a real SMTP server (aiosmtpd, tests/support/smtp_capture.py)
// stores it, taken apart by Python's email package; hostile bodies and
// failures after the files were written leave no file behind; a queued
// message keeps its attachments until -flush sends it. Loopback only;
// every child is stopped by its process id.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_support.h"
#include "testutil.h"

namespace {

using cgitest::CgiDir;
using cgitest::failed_page;
using cgitest::kHeader;
using cgitest::kRecordEnd;
using cgitest::sent_page;
using namespace std::string_literals;

const std::string kBoundary = "----pvUploadBoundary";
const std::string kType = "CONTENT_TYPE=multipart/form-data; boundary=" + kBoundary;

struct Part {
  std::string name;
  std::string content;
  std::string filename = "";         // a file part when not empty
  std::string raw_disposition = "";  // the whole Content-Disposition value, as sent, when set
};

std::string body_of(const std::vector<Part>& parts) {
  std::string b;
  for (const Part& p : parts) {
    b += "--" + kBoundary + "\r\nContent-Disposition: ";
    if (!p.raw_disposition.empty()) {
      b += p.raw_disposition;
    } else {
      b += "form-data; name=\"" + p.name + "\"";
      if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
    }
    if (!p.filename.empty() || !p.raw_disposition.empty()) b += "\r\nContent-Type: application/octet-stream";
    b += "\r\n\r\n" + p.content + "\r\n";
  }
  return b + "--" + kBoundary + "--\r\n";
}

std::string pdf_of(size_t n) {
  std::string s = "%PDF-1.5\n";
  for (size_t i = 0; s.size() < n; ++i) s += static_cast<char>((i * 2654435761u) >> 24);
  return s;
}
std::string png_of(size_t n) {
  std::string s = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
  for (size_t i = 0; s.size() < n; ++i) s += static_cast<char>(i * 7);
  return s;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

/// The reference of a run, from the stored names of its files.
std::string ref_of(const std::string& stored) { return stored.substr(0, stored.rfind('-')); }

class Uploads : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<pvtest::CaptureServer>(mail_.path());
    ASSERT_TRUE(server_->ok()) << "the capture server did not start (it needs python3-aiosmtpd)";
  }
  void settings(const std::string& extra = "") { d_.default_ini(server_->host(), "uploads 3 1M 2M\n" + extra); }
  std::string files_dir() const { return d_.work() + "/postvane.files"; }
  pvtest::MailParts parts(int n = 1) {
    const std::string dir = mail_.file("parts" + std::to_string(n));
    mkdir(dir.c_str(), 0700);
    return pvtest::mail_parts(mail_.file("msg" + std::to_string(n) + ".eml"), dir);
  }

  pvtest::TempDir mail_;
  std::unique_ptr<pvtest::CaptureServer> server_;
  CgiDir d_;
};

// The whole way: the files stored (mode 0640, outside any web root, under
// names the program makes), named in the record, attached to the mail
// byte for byte with the visitor's names, non-ASCII ones too.
TEST_F(Uploads, StoredRecordedAndAttached) {
  settings();
  const std::string pdf = pdf_of(300000);
  const std::string png = png_of(5000);
  const std::string cv_name = "Lebenslauf J\xC3\xBCrgen M\xC3\xBCller \xE2\x80\x93 2026.pdf";
  const pvtest::RunResult r = d_.post(body_of({{"email", "jo@example.org"},
                                               {"message",
                                                "Gr\xC3\xBC\xC3\x9F"
                                                "e"},
                                               {"cv", pdf, "C:\\fakepath\\" + cv_name},
                                               {"photo", png, "../../damage.PNG"}}),
                                      {kType});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(kHeader + sent_page(), r.out);
  const std::vector<std::string> stored = listing(files_dir());
  ASSERT_EQ(stored.size(), 2u);
  const std::string ref = ref_of(stored[0]);
  EXPECT_TRUE(std::regex_match(ref, std::regex("[0-9]{8}-[0-9]{6}-[0-9]+"))) << ref;
  EXPECT_EQ(stored, (std::vector<std::string>{ref + "-1.pdf", ref + "-2.png"}));
  EXPECT_EQ(pvtest::read_file(files_dir() + "/" + stored[0]), pdf);
  EXPECT_EQ(pvtest::read_file(files_dir() + "/" + stored[1]), png);
  struct stat st {};
  ASSERT_EQ(0, stat((files_dir() + "/" + stored[0]).c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const std::string rec = pvtest::read_file(d_.rec());
  const std::string after_time = rec.substr(rec.find('\n') + 1);
  const std::regex lines("x-file: cv stored=" + ref + "-1\\.pdf size=300000 sha256=[0-9a-f]{64} name=" +
                         std::regex_replace(cv_name, std::regex(R"([.()\[\]])"), R"(\$&)") +
                         "\nx-file: photo stored=" + ref +
                         "-2\\.png size=5000 sha256=[0-9a-f]{64} name=damage\\.PNG\n"
                         "email: jo@example\\.org\nmessage: Gr\xC3\xBC\xC3\x9F"
                         "e\n");
  EXPECT_TRUE(std::regex_search(after_time, lines)) << rec;

  const pvtest::MailParts p = parts();
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.defects, "none");
  EXPECT_EQ(p.structure, "multipart/mixed(text/plain,application/pdf,image/png)");
  ASSERT_EQ(p.parts.size(), 3u);
  EXPECT_EQ(p.parts[0].data,
            "email: jo@example.org\r\nmessage: Gr\xC3\xBC\xC3\x9F"
            "e\r\n"
            "cv: " +
                cv_name + " (300000 bytes, stored as " + ref +
                "-1.pdf)\r\n"
                "photo: damage.PNG (5000 bytes, stored as " +
                ref + "-2.png)\r\n");
  EXPECT_EQ(p.parts[1].filename, cv_name);
  EXPECT_TRUE(p.parts[1].data == pdf) << "the PDF differs";
  EXPECT_EQ(p.parts[2].filename, "damage.PNG");
  EXPECT_TRUE(p.parts[2].data == png) << "the PNG differs";

  // -export shows them.
  pvtest::RunOptions o;
  o.args = {"-export", "jsonl"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.cwd = d_.path();
  o.no_stdin = true;
  const pvtest::RunResult e = pvtest::run(pvtest::cgi_path(), o);
  EXPECT_EQ(e.exit_code, 0) << e.err;
  EXPECT_NE(e.out.find(",\"files\":[{\"field\":\"cv\",\"name\":\"" + cv_name + "\",\"stored\":\"" + ref +
                       "-1.pdf\",\"size\":300000,\"sha256\":\""),
            std::string::npos)
      << e.out;
}

// Larger together than upload_mail_max: the mail lists them instead.
TEST_F(Uploads, TooLargeForTheMailIsListed) {
  settings("upload_mail_max 100K\n");
  const pvtest::RunResult r = d_.post(body_of({{"email", "jo@example.org"},
                                               {"message", "hi"},
                                               {"cv", pdf_of(60000), "a.pdf"},
                                               {"cv", pdf_of(60000), "b.pdf"}}),
                                      {kType});
  EXPECT_EQ(kHeader + sent_page(), r.out);
  const std::vector<std::string> stored = listing(files_dir());
  ASSERT_EQ(stored.size(), 2u);
  const pvtest::MailParts p = parts();
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.structure, "text/plain");
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].data,
            "email: jo@example.org\r\nmessage: hi\r\n"
            "cv: a.pdf (60000 bytes, stored as " +
                stored[0] +
                ")\r\n"
                "cv: b.pdf (60000 bytes, stored as " +
                stored[1] +
                ")\r\n"
                "(The files are not attached: together they are larger than 100 KB, the "
                "upload_mail_max setting.)\r\n");
}

// A server that announces a SIZE the mail with its files would pass gets
// them listed, not attached, so that it does not refuse the mail.
TEST(UploadsScripted, ServerSizeLimitListsTheFiles) {
  CgiDir d;
  pvtest::SmtpPeer peer({"220 ready\r\n", "250-peer\r\n250 SIZE 20000\r\n", "250 ok\r\n", "250 ok\r\n",
                         "354 go ahead\r\n", "250 queued\r\n", "221 bye\r\n"});
  d.default_ini(peer.host(), "uploads 3 1M 2M\n");
  const pvtest::RunResult r =
      d.post(body_of({{"email", "jo@example.org"}, {"message", "hi"}, {"cv", pdf_of(15000), "cv.pdf"}}), {kType});
  EXPECT_EQ(kHeader + sent_page(), r.out);
  const std::string sent = peer.raw();
  EXPECT_NE(sent.find("(The files are not attached: with them the mail would be larger than the 20000 bytes the "
                      "mail server takes.)"),
            std::string::npos)
      << sent;
  EXPECT_EQ(sent.find("Content-Disposition"), std::string::npos);
}

// Hostile bodies: each refused with its status and reason, or taken with
// the name cleaned; nothing of a refused one on disk, in the record or in
// the mail.
TEST_F(Uploads, HostileBodies) {
  settings();
  // A zip that unpacks to 40 MiB of zeros, under a document's name: its
  // first bytes are an archive's, so it is stored as it came and never
  // unpacked.
  pvtest::RunOptions zo;
  zo.args = {"-c",
             "import io, sys, zipfile\n"
             "b = io.BytesIO()\n"
             "with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as z:\n"
             "    z.writestr('word/document.xml', bytes(40 << 20))\n"
             "sys.stdout.buffer.write(b.getvalue())\n"};
  zo.env = {"PATH=/usr/bin:/bin"};
  zo.no_stdin = true;
  const std::string bomb = pvtest::run("/usr/bin/python3", zo).out;
  ASSERT_GT(bomb.size(), 1000u);
  ASSERT_LT(bomb.size(), 200000u);
  const struct {
    const char* name;
    std::vector<Part> files;
    int status;          // 200: taken
    std::string reason;  // refused: the page's reason; taken: the kept name
  } rows[] = {
      {"a PNG signature on an .html name",
       {{"f", png_of(100), "x.html"}},
       422,
       "The file (x.html) is not of a type this form takes (pdf, jpg, jpeg, png, gif, webp, txt, docx, xlsx, odt)"},
      {"a path in the name", {{"f", pdf_of(100), "../../../etc/cron.d/x.pdf"}}, 200, "x.pdf"},
      {"a NUL in the name", {{"f", pdf_of(100), "cv.pdf\0.html"s}}, 200, "cv.pdf"},
      {"a folded name", {{"f", pdf_of(100), "", "form-data; name=\"f\"; filename=\"cv\r\n .pdf\""}}, 200, "cv .pdf"},
      {"CR LF as a browser sends it", {{"f", pdf_of(100), "a%0D%0Ab.pdf"}}, 200, "a%0D%0Ab.pdf"},
      {"2000 characters", {{"f", pdf_of(100), std::string(2000, 'n') + ".pdf"}}, 200, std::string(251, 'n') + ".pdf"},
      {"a zip bomb as a docx", {{"f", bomb, "cv.docx"}}, 200, "cv.docx"},
      {"too many files",
       {{"f", pdf_of(100), "1.pdf"},
        {"f", pdf_of(100), "2.pdf"},
        {"f", pdf_of(100), "3.pdf"},
        {"f", pdf_of(100), "4.pdf"}},
       413,
       "This form takes at most 3 files"},
      {"one too large",
       {{"f", pdf_of(1048577), "big.pdf"}},
       413,
       "The file (big.pdf) is too large: at most 1 MB a file"},
      {"too large together",
       {{"f", pdf_of(900000), "1.pdf"}, {"f", pdf_of(900000), "2.pdf"}, {"f", pdf_of(900000), "3.pdf"}},
       413,
       "The files are too large together: at most 2 MB in all"},
  };
  int mails = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    unlink(d_.rec().c_str());
    std::vector<Part> post = {{"email", "jo@example.org"}, {"message", "hi"}};
    post.insert(post.end(), row.files.begin(), row.files.end());
    const pvtest::RunResult r = d_.post(body_of(post), {kType}, {}, 60000);
    ASSERT_TRUE(r.exited);
    const std::vector<std::string> stored = listing(files_dir());
    if (row.status != 200) {
      EXPECT_EQ(cgitest::header(row.status) + failed_page(row.reason), r.out);
      EXPECT_FALSE(pvtest::file_exists(d_.rec()));
      EXPECT_TRUE(stored.empty()) << stored[0];
      continue;
    }
    ++mails;
    EXPECT_EQ(kHeader + sent_page(), r.out);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(pvtest::read_file(files_dir() + "/" + stored[0]), row.files[0].content);
    const std::string rec = pvtest::read_file(d_.rec());
    EXPECT_NE(rec.find(" name=" + row.reason + "\nemail: "), std::string::npos) << rec;
    EXPECT_EQ(std::count(rec.begin(), rec.end(), '\n'), 5) << "one line each: time, file, two fields, end";
    const pvtest::MailParts p = parts(mails);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.parts.size(), 2u);
    EXPECT_EQ(p.parts[1].filename, row.reason);
    EXPECT_TRUE(p.parts[1].data == row.files[0].content);
    unlink((files_dir() + "/" + stored[0]).c_str());
  }
}

// A failure after the files were written takes them again: a record file
// that can't be written (here a directory in its place), the honeypot's
// spam box likewise; a mail that fails keeps them, as it keeps the record.
TEST_F(Uploads, FailuresAfterTheFilesLeaveNoOrphan) {
  settings();
  const std::string body = body_of(
      {{"email", "jo@example.org"}, {"message", "hi"}, {"cv", pdf_of(5000), "cv.pdf"}, {"p", png_of(99), "p.png"}});
  ASSERT_EQ(0, mkdir(d_.rec().c_str(), 0700));
  pvtest::RunResult r = d_.post(body, {kType});
  EXPECT_EQ(cgitest::header(500) + failed_page(cgitest::kVisitorText), cgitest::no_ref(r.out));
  EXPECT_EQ(listing(files_dir()), std::vector<std::string>{});
  const std::vector<std::string> log = cgitest::log_texts(d_.log());
  EXPECT_NE(std::find(log.begin(), log.end(), "Uploaded files removed (2): the post is not recorded"), log.end());
  rmdir(d_.rec().c_str());

  // Spam keeps its files beside the spam file, or none when it can't.
  settings("honeypot website\n");
  r = d_.post(body, {kType});
  EXPECT_EQ(kHeader + sent_page(), r.out);
  EXPECT_EQ(listing(files_dir()), std::vector<std::string>{});
  const std::vector<std::string> spam = listing(d_.work() + "/postvane.spam.files");
  ASSERT_EQ(spam.size(), 2u);
  EXPECT_NE(pvtest::read_file(d_.work() + "/postvane.spam").find("x-file: cv stored=" + spam[0]), std::string::npos);
  EXPECT_FALSE(pvtest::file_exists(d_.rec()));
  const std::string spam_file = d_.work() + "/postvane.spam";
  unlink(spam_file.c_str());
  ASSERT_EQ(0, mkdir(spam_file.c_str(), 0700));
  r = d_.post(body, {kType});
  EXPECT_EQ(cgitest::header(500) + failed_page(cgitest::kVisitorText), cgitest::no_ref(r.out));
  EXPECT_EQ(listing(d_.work() + "/postvane.spam.files").size(), 2u);  // the first spam's
  rmdir(spam_file.c_str());

  // A required field missing: refused before anything is placed.
  settings("required email,message,name\n");
  r = d_.post(body, {kType});
  EXPECT_EQ(cgitest::header(422) + failed_page("Required field (name) missing or blank"), r.out);
  EXPECT_EQ(listing(files_dir()), std::vector<std::string>{});

  // The mail server gone: the record stays, and so do its files.
  cgitest::RefusedPort down;
  d_.default_ini(down.host(), "uploads 3 1M 2M\n");
  r = d_.post(body, {kType});
  EXPECT_EQ(cgitest::header(502) + failed_page(cgitest::kVisitorText), cgitest::no_ref(r.out));
  EXPECT_EQ(listing(files_dir()).size(), 2u);
  EXPECT_NE(pvtest::read_file(d_.rec()).find("x-file: p stored="), std::string::npos);
}

// The web server ends the run (SIGTERM, as when the visitor goes away) in
// the middle of a file: the part written is removed.
TEST_F(Uploads, EndedInTheMiddleOfAFile) {
  settings();
  const std::string body = body_of({{"email", "jo@example.org"}, {"cv", pdf_of(800000), "cv.pdf"}});
  int in[2];
  ASSERT_EQ(0, pipe(in));
  const std::string cgi = pvtest::cgi_path();
  std::vector<std::string> env = {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=POST",
                                  "SCRIPT_NAME=/scripts/postvane.cgi", kType,
                                  "CONTENT_LENGTH=" + std::to_string(body.size())};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(d_.path().c_str()) != 0) _exit(126);
    char* argv[] = {const_cast<char*>(cgi.c_str()), nullptr};
    execve(cgi.c_str(), argv, envp.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  close(in[0]);
  const size_t half = body.size() / 2;
  ASSERT_EQ(static_cast<ssize_t>(half), write(in[1], body.data(), half));
  // Wait (bounded) for the part-written file.
  bool seen = false;
  for (int i = 0; i < 400 && !seen; ++i) {
    for (const std::string& n : listing(files_dir())) seen = seen || n.ends_with(".part");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  close(in[1]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(listing(files_dir()), std::vector<std::string>{});
  EXPECT_FALSE(pvtest::file_exists(d_.rec()));
}

// A message queued while the server is away carries its attachments whole;
// -flush sends it later, the files byte for byte.
TEST_F(Uploads, QueuedMessageKeepsItsAttachments) {
  cgitest::RefusedPort down;
  d_.default_ini(down.host(), "uploads 3 1M 2M\nqueue yes\n");
  const std::string pdf = pdf_of(200000);
  pvtest::RunResult r =
      d_.post(body_of({{"email", "jo@example.org"}, {"message", "hi"}, {"cv", pdf, "\xC3\x84rger.pdf"}}), {kType});
  EXPECT_EQ(kHeader + sent_page(), r.out);
  // The stored file goes; the queue has the message as it will be sent.
  for (const std::string& n : listing(files_dir())) unlink((files_dir() + "/" + n).c_str());
  d_.default_ini(server_->host(), "uploads 3 1M 2M\nqueue yes\n");
  pvtest::RunOptions o;
  o.args = {"-flush"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.cwd = d_.path();
  o.no_stdin = true;
  o.timeout_ms = 60000;
  r = pvtest::run(pvtest::cgi_path(), o);
  EXPECT_NE(r.out.find("flush: 1 sent"), std::string::npos) << r.out << r.err;
  const pvtest::MailParts p = parts();
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.defects, "none");
  ASSERT_EQ(p.parts.size(), 2u);
  EXPECT_EQ(p.parts[1].filename, "\xC3\x84rger.pdf");
  EXPECT_TRUE(p.parts[1].data == pdf);
}

}  // namespace
