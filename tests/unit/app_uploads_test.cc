// Unit tests of the upload sink: multipart bodies read by cgi_decode with
// the sink installed, each file judged, written part by part and placed
// for its record, every refusal leaving nothing behind; the client's file
// name as it is kept; the removal of a record's files by name.
#include "uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "cgilib.h"
#include "config.h"
#include "failure.h"
#include "testutil.h"

namespace {

using namespace std::string_literals;

const std::string kBoundary = "----pvTestBoundary7MA4YWxk";
const std::string kPdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n"s + std::string(3000, '\0') + "%%EOF\n";
const std::string kPng = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s + std::string(600, '\x7F');

/// One part of a multipart body: a field, or a file when filename is set.
struct Part {
  std::string name;
  std::string content;
  const char *filename = nullptr;
};

std::string body_of(const std::vector<Part> &parts, bool close = true) {
  std::string b;
  for (const Part &p : parts) {
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) b += "; filename=\""s + p.filename + "\"\r\nContent-Type: application/octet-stream";
    b += "\r\n\r\n" + p.content + "\r\n";
  }
  if (close) b += "--" + kBoundary + "--\r\n";
  return b;
}

std::string sha256_hex(const std::string &s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  static const char *hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
  return out;
}

/// The names in a directory, sorted ("." and ".." left out); empty when
/// it does not exist.
std::vector<std::string> listing(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Uploads : public pvtest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    cfg_.uploads = {3, 64 * 1024, 100 * 1024};
    cfg_.upload_types = {"pdf", "png", "txt", "docx"};
    unsetenv("DOCUMENT_ROOT");
  }
  void TearDown() override {
    uploads_drop();
    cgi_set_file_sink(nullptr);
    unsetenv("DOCUMENT_ROOT");
    AppTest::TearDown();
  }

  /// cgi_decode of body as a multipart post on standard input, with the
  /// sink of uploads_begin(cfg_); the status cgi_body_error gives, its
  /// reason in reason_.
  int post(const std::string &body) {
    uploads_begin(cfg_);
    const std::string path = dir_.file("body");
    pvtest::write_file(path, body);
    const int saved = dup(0);
    const int in = open(path.c_str(), O_RDONLY);
    dup2(in, 0);
    close(in);
    setenv("CONTENT_TYPE", ("multipart/form-data; boundary=" + kBoundary).c_str(), 1);
    setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
    setenv("QUERY_STRING", "", 1);
    cgi_set_max_body(0);
    cgi_decode();
    dup2(saved, 0);
    close(saved);
    unlink(path.c_str());
    return cgi_body_error(reason_);
  }
  std::string stored(int n, const char *ext) const {
    return std::string(failure_reference()) + "-" + std::to_string(n) + "." + ext;
  }

  char reason_[kTextSize] = "";
};

// Accepted files are written as part-written files while the body is read,
// then placed under the names the program makes, each with its size and
// SHA-256; the client's Content-Type counts for nothing.
TEST_F(Uploads, FilesAreJudgedStoredAndPlaced) {
  const std::string text = "Gr\xC3\xBC\xC3\x9F Gott\r\n";
  ASSERT_EQ(0, post(body_of({{"email", "a@b.example"},
                             {"cv", kPdf, "C:\\Users\\jo\\My CV.PDF"},
                             {"photo", kPng, "../../photo.png"},
                             {"note", text, "note.txt"}})))
      << reason_;
  EXPECT_STREQ(cgi_get("email"), "a@b.example");
  EXPECT_STREQ(cgi_get("cv"), "");  // a file is no field
  std::vector<UploadFile> files = uploads_files();
  ASSERT_EQ(files.size(), 3u);
  const struct {
    const char *field, *name, *ext, *mime;
    const std::string &bytes;
  } want[] = {{"cv", "My CV.PDF", "pdf", "application/pdf", kPdf},
              {"photo", "photo.png", "png", "image/png", kPng},
              {"note", "note.txt", "txt", "text/plain; charset=UTF-8", text}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].field);
    EXPECT_STREQ(files[i].field, want[i].field);
    EXPECT_STREQ(files[i].name, want[i].name);
    EXPECT_EQ(files[i].stored, stored(i + 1, want[i].ext));
    EXPECT_STREQ(files[i].mime, want[i].mime);
    EXPECT_EQ(files[i].size, static_cast<long long>(want[i].bytes.size()));
    EXPECT_EQ(files[i].sha256, sha256_hex(want[i].bytes));
    EXPECT_EQ(files[i].path, cfg_.files_dir + "/." + stored(i + 1, want[i].ext) + ".part");
    EXPECT_EQ(pvtest::read_file(files[i].path), want[i].bytes);
    struct stat st {};
    ASSERT_EQ(0, stat(files[i].path, &st));
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  struct stat dir {};
  ASSERT_EQ(0, stat(cfg_.files_dir.c_str(), &dir));
  EXPECT_EQ(dir.st_mode & 0027, 0u);

  ASSERT_EQ(1, uploads_place(cfg_, kStoreRecords, reason_)) << reason_;
  EXPECT_EQ(listing(cfg_.files_dir), (std::vector<std::string>{stored(1, "pdf"), stored(2, "png"), stored(3, "txt")}));
  files = uploads_files();
  EXPECT_EQ(files[0].path, cfg_.files_dir + "/" + stored(1, "pdf"));
  EXPECT_EQ(pvtest::read_file(files[1].path), kPng);
  // The record is written: the files stay whatever comes after.
  uploads_keep();
  uploads_drop();
  EXPECT_EQ(listing(cfg_.files_dir).size(), 3u);
  // The submission carries them for the record.
  const Submission s = submission_of(cfg_, 1);
  ASSERT_EQ(s.files.size(), 3u);
  EXPECT_EQ(s.files[2].name, "note.txt");
  EXPECT_EQ(s.files[2].stored, stored(3, "txt"));
}

// Every refusal: its status and the visitor's reason, no fields, and not a
// file left, those taken before the refusal included.
TEST_F(Uploads, RefusalsLeaveNothing) {
  const Part pdf{"a", kPdf, "a.pdf"};
  const struct {
    const char *name;
    std::vector<Part> parts;
    int status;
    std::string reason;
    bool close = true;
  } rows[] = {
      {"a picture's signature on a page's name",
       {pdf, {"b", kPng, "x.html"}},
       422,
       "The file (x.html) is not of a type this form takes (pdf, png, txt, docx)"},
      {"a page under a picture's name",
       {{"b", "<html><script>alert(1)</script></html>", "x.png"}},
       422,
       "The file (x.png) does not hold what its name says (.png)"},
      {"a picture under a document's name",
       {pdf, {"b", kPng, "cv.pdf"}},
       422,
       "The file (cv.pdf) does not hold what its name says (.pdf)"},
      {"a short file that is no PDF",
       {{"b", "%PD", "cv.pdf"}},
       422,
       "The file (cv.pdf) does not hold what its name says (.pdf)"},
      {"an empty PDF", {{"b", "", "cv.pdf"}}, 422, "The file (cv.pdf) does not hold what its name says (.pdf)"},
      {"a type not listed",
       {{"b", "GIF89a", "x.gif"}},
       422,
       "The file (x.gif) is not of a type this form takes (pdf, png, txt, docx)"},
      {"a program",
       {{"b", "MZ\x90\0"s, "setup.exe"}},
       422,
       "The file (setup.exe) is not of a type this form takes (pdf, png, txt, docx)"},
      {"no extension",
       {{"b", kPdf, "cv"}},
       422,
       "The file (cv) is not of a type this form takes (pdf, png, txt, docx)"},
      {"a page as text",
       {{"b", "\n<!doctype html><p>", "read.txt"}},
       422,
       "The file (read.txt) does not hold what its name says (.txt)"},
      {"a NUL in a text",
       {{"b", "text\0more"s, "a.txt"}},
       422,
       "The file (a.txt) is not plain text (UTF-8 without NUL bytes)"},
      {"a text that is not UTF-8",
       {{"b", "caf\xE9", "a.txt"}},
       422,
       "The file (a.txt) is not plain text (UTF-8 without NUL bytes)"},
      {"too many files", {pdf, pdf, pdf, pdf}, 413, "This form takes at most 3 files"},
      {"one file too large",
       {pdf, {"b", "%PDF-" + std::string(64 * 1024, 'x'), "big.pdf"}},
       413,
       "The file (big.pdf) is too large: at most 64 KB a file"},
      {"together too large",
       {{"a", "%PDF-" + std::string(60 * 1024, 'x'), "1.pdf"}, {"b", "%PDF-" + std::string(60 * 1024, 'x'), "2.pdf"}},
       413,
       "The files are too large together: at most 100 KB in all"},
      {"a field name the record can't carry",
       {{"my file", kPdf, "a.pdf"}},
       422,
       "The form's file field has a name that is not taken (my file)"},
      {"the body cut inside the second file", {pdf, {"b", kPdf, "b.pdf"}}, 400, "The form ends inside part 3", false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Part> parts = row.parts;
    parts.insert(parts.begin(), {"email", "a@b.example"});
    std::string body = body_of(parts, row.close);
    if (!row.close) body.resize(body.size() - 200);
    EXPECT_EQ(row.status, post(body));
    EXPECT_EQ(row.reason, reason_);
    EXPECT_STREQ(cgi_get("email"), "");
    EXPECT_TRUE(uploads_files().empty());
    EXPECT_EQ(listing(cfg_.files_dir), std::vector<std::string>{});
  }
}

// jpg and jpeg are one kind: listing either takes both spellings, in any
// letter case; the stored name keeps the spelling in lower case.
TEST_F(Uploads, OneKindTwoSpellings) {
  cfg_.upload_types = {"jpg"};
  const std::string jpeg = "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s + std::string(100, 'j');
  ASSERT_EQ(0, post(body_of({{"photo", jpeg, "Holiday.JPEG"}}))) << reason_;
  const std::vector<UploadFile> files = uploads_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].stored, stored(1, "jpeg"));
  EXPECT_STREQ(files[0].mime, "image/jpeg");
}

// A zip built to blow up when it is unpacked is a document container by
// its first bytes: stored as it came, at its own size, never unpacked.
TEST_F(Uploads, AnArchiveIsNeverUnpacked) {
  // A local file header claiming 4 GiB unpacked, then deflate data.
  std::string bomb = "PK\x03\x04\x14\0\0\0\x08\0\0\0\0\0\0\0\0\0\0\x10\0\0\xFF\xFF\xFF\xFF\x0B\0\0\0word/x.xml"s;
  bomb += std::string(4000, '\0');
  ASSERT_EQ(0, post(body_of({{"cv", bomb, "cv.docx"}}))) << reason_;
  const std::vector<UploadFile> files = uploads_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].size, static_cast<long long>(bomb.size()));
  EXPECT_EQ(pvtest::read_file(files[0].path), bomb);
}

// Placed for spam, the files go beside the spam file; a failure after the
// files were placed (the record could not be written) takes them again;
// a stored name that is taken already is never replaced.
TEST_F(Uploads, PlacesAndFailuresAfterThem) {
  ASSERT_EQ(0, post(body_of({{"cv", kPdf, "cv.pdf"}})));
  ASSERT_EQ(1, uploads_place(cfg_, kStoreSpam, reason_)) << reason_;
  EXPECT_EQ(listing(cfg_.spam_files_dir), std::vector<std::string>{stored(1, "pdf")});
  EXPECT_EQ(listing(cfg_.files_dir), std::vector<std::string>{});
  uploads_drop();  // the spam record could not be written
  EXPECT_EQ(listing(cfg_.spam_files_dir), std::vector<std::string>{});

  pvtest::write_file(cfg_.files_dir + "/" + stored(1, "pdf"), "someone else's");
  ASSERT_EQ(0, post(body_of({{"cv", kPdf, "cv.pdf"}})));
  ASSERT_EQ(1, uploads_place(cfg_, kStoreRecords, reason_)) << reason_;
  const std::string second = std::string(failure_reference()) + "-1-2.pdf";
  EXPECT_EQ(uploads_files()[0].stored, second);
  EXPECT_EQ(pvtest::read_file(cfg_.files_dir + "/" + stored(1, "pdf")), "someone else's");
  EXPECT_EQ(pvtest::read_file(cfg_.files_dir + "/" + second), kPdf);
  uploads_drop();
  EXPECT_EQ(listing(cfg_.files_dir), std::vector<std::string>{stored(1, "pdf")});

  // A files directory that can't be made: refused on the site's side.
  unlink((cfg_.files_dir + "/" + stored(1, "pdf")).c_str());
  rmdir(cfg_.files_dir.c_str());
  pvtest::write_file(cfg_.files_dir, "a file in the way");
  EXPECT_EQ(500, post(body_of({{"cv", kPdf, "cv.pdf"}})));
  EXPECT_EQ("The uploaded file could not be stored (" + cfg_.files_dir + ") not a directory", reason_);
}

// Files are never kept where the web server would hand them out.
TEST_F(Uploads, NeverUnderTheWebRoot) {
  setenv("DOCUMENT_ROOT", dir_.path().c_str(), 1);
  EXPECT_EQ(500, post(body_of({{"cv", kPdf, "cv.pdf"}})));
  EXPECT_EQ("Uploads refused: the work directory (" + cfg_.work + ") is under the web root (" + dir_.path() + ")",
            reason_);
  EXPECT_EQ(listing(cfg_.files_dir), std::vector<std::string>{});
  mkdir(dir_.file("www").c_str(), 0700);
  setenv("DOCUMENT_ROOT", dir_.file("www").c_str(), 1);
  EXPECT_EQ(0, post(body_of({{"cv", kPdf, "cv.pdf"}}))) << reason_;
}

TEST(UploadsName, WhatIsKeptOfTheClientsName) {
  const std::string e_acute = "\xC3\xA9";
  std::string long_accents;
  for (int i = 0; i < 1000; ++i) long_accents += e_acute;
  const struct {
    const char *name;
    std::string raw;
    std::string kept;
  } rows[] = {
      {"plain", "cv.pdf", "cv.pdf"},
      {"a path", "../../etc/passwd.txt", "passwd.txt"},
      {"a Windows path", "C:\\Users\\jo\\My CV.pdf", "My CV.pdf"},
      {"mixed separators", "a/b\\c/d.pdf", "d.pdf"},
      {"control characters",
       "a\x01\x1F"
       "b\x7F"
       "c\r\n.pdf",
       "abc.pdf"},
      {"C1 controls",
       "a\xC2\x85"
       "b.pdf",
       "ab.pdf"},
      {"a right-to-left override",
       "cv\xE2\x80\xAE"
       "fdp.exe",
       "cvfdp.exe"},
      {"a zero-width space", "cv\xE2\x80\x8B.pdf", "cv.pdf"},
      {"blanks around", "  cv.pdf \t", "cv.pdf"},
      {"windows-1252", "caf\xE9.pdf", "caf" + e_acute + ".pdf"},
      {"nothing left", "/", ""},
      {"2000 characters", std::string(2000, 'n') + ".pdf", std::string(251, 'n') + ".pdf"},
      {"cut on a character", long_accents + ".pdf",
       [&] {
         std::string s;
         for (int i = 0; i < 125; ++i) s += e_acute;
         return s + ".pdf";
       }()},
      {"a long extension is cut with the rest", std::string(250, 'n') + "." + std::string(30, 'x'),
       std::string(250, 'n') + "." + std::string(4, 'x')},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::string got;
    uploads_clean_name(row.raw.c_str(), &got);
    EXPECT_EQ(row.kept, got);
    EXPECT_LE(got.size(), 255u);
  }
}

// The removal that -purge and -erase ask for: names as records hold them,
// never a path that leads elsewhere; part-written files swept by age.
TEST_F(Uploads, RemovedByNameAndSwept) {
  mkdir(cfg_.files_dir.c_str(), 0750);
  mkdir(cfg_.spam_files_dir.c_str(), 0750);
  pvtest::write_file(cfg_.files_dir + "/20261230-195000-4242-1.pdf", "a");
  pvtest::write_file(cfg_.spam_files_dir + "/20261230-195000-4242-2.png", "b");
  pvtest::write_file(dir_.file("form.rec"), "the record file");
  int removed = -1;
  EXPECT_EQ(1, uploads_remove(cfg_, kStoreRecords, {"20261230-195000-4242-1.pdf", "20261230-195000-4242-9.pdf"},
                              &removed, reason_));
  EXPECT_EQ(2, removed);  // one gone already counts
  EXPECT_EQ(listing(cfg_.files_dir), std::vector<std::string>{});
  EXPECT_EQ(0, uploads_remove(cfg_, kStoreSpam, {"../form.rec", ".hidden", "a/b", "", "20261230-195000-4242-2.png"},
                              &removed, reason_));
  EXPECT_STREQ("Not a stored file's name (../form.rec)", reason_);
  EXPECT_EQ(1, removed);
  EXPECT_EQ(pvtest::read_file(dir_.file("form.rec")), "the record file");
  EXPECT_EQ(listing(cfg_.spam_files_dir), std::vector<std::string>{});

  const std::string old_part = cfg_.files_dir + "/.20261230-195000-4242-1.pdf.part";
  const std::string new_part = cfg_.files_dir + "/.20261230-195001-4243-1.pdf.part";
  pvtest::write_file(old_part, "x");
  pvtest::write_file(new_part, "y");
  pvtest::write_file(cfg_.files_dir + "/20261230-195000-4242-3.pdf", "kept");
  const long long now = std::time(nullptr);
  struct timespec times[2] = {{now - 7200, 0}, {now - 7200, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, old_part.c_str(), times, 0));
  EXPECT_EQ(1, uploads_sweep(cfg_, 3600, now));
  EXPECT_EQ(listing(cfg_.files_dir),
            (std::vector<std::string>{".20261230-195001-4243-1.pdf.part", "20261230-195000-4242-3.pdf"}));
}

}  // namespace
