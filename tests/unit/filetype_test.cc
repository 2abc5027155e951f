// filetype_test - each kind judged by its first bytes and never by its
// name alone, the kinds that are never taken, and the text check fed in
// pieces split anywhere.
#include "filetype.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(Filetype, ExtensionsNameKindsInAnyCase) {
  ASSERT_NE(filetype_find("pdf"), nullptr);
  EXPECT_STREQ(filetype_find("PDF")->ext, "pdf");
  EXPECT_STREQ(filetype_find("Jpeg")->mime, "image/jpeg");
  EXPECT_STREQ(filetype_find("txt")->mime, "text/plain; charset=UTF-8");
  for (const char *no : {"", "html", "svg", "exe", "pdf ", ".pdf", "pdfx", "zip"}) {
    SCOPED_TRACE(no);
    EXPECT_EQ(filetype_find(no), nullptr);
  }
  for (const char *never : {"html", "HTM", "svg", "js", "php", "exe", "sh"}) {
    SCOPED_TRACE(never);
    EXPECT_EQ(filetype_never(never), 1);
  }
  EXPECT_EQ(filetype_never("pdf"), 0);
}

TEST(Filetype, FirstBytesMustFitTheExtension) {
  const std::string png = "\x89PNG\r\n\x1A\n"s + std::string(20, '\0');
  const std::string zip = "PK\x03\x04"s + std::string(26, '\0');
  const struct {
    const char *ext;
    std::string head;
    int ok;
  } rows[] = {
      {"pdf", "%PDF-1.7\n", 1},
      {"pdf", "%PDF", 0},
      {"pdf", " %PDF-1.7", 0},
      {"pdf", "", 0},
      {"png", png, 1},
      {"png", png.substr(0, 7), 0},
      {"png", "\xFF\xD8\xFF\xE0", 0},
      {"jpg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, 1},
      {"jpeg", "\xFF\xD8\xFF\xDB", 1},
      {"jpg", "\xFF\xD8", 0},
      {"gif", "GIF89a\x01\0", 1},
      {"gif", "GIF87a", 1},
      {"gif", "GIF88a", 0},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, 1},
      {"webp", "RIFF\x24\0\0\0WAVEfmt "s, 0},
      {"webp", "RIFF\0\0\0\0WEB"s, 0},
      {"docx", zip, 1},
      {"odt", zip, 1},
      {"xlsx", "PK\x05\x06"s + std::string(18, '\0'), 0},  // an empty archive is no document
      {"docx", "%PDF-1.7", 0},
      // A picture's signature on a page's name, or a page under a
      // picture's name: the extension and the bytes must agree.
      {"png", "<html><script>alert(1)</script>", 0},
      {"txt", "Hello\r\nworld", 1},
      {"txt", "", 1},
      {"txt", "\xEF\xBB\xBF  \n<!DOCTYPE html><p>", 0},
      {"txt", "<HTML>", 0},
      {"txt", "<svg xmlns=", 0},
      {"txt", "<?xml version=\"1.0\"?>", 0},
      {"txt", "#!/bin/sh\nrm -rf /", 0},
      {"txt", "a <html> further on is text", 1},
      {"txt", "<3 to everyone", 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.ext) + " " + row.head.substr(0, 12));
    EXPECT_EQ(filetype_head_ok(filetype_find(row.ext), row.head), row.ok);
  }
  EXPECT_EQ(filetype_head_ok(nullptr, "%PDF-"), 0);
  EXPECT_EQ(filetype_is_text(filetype_find("txt")), 1);
  EXPECT_EQ(filetype_is_text(filetype_find("pdf")), 0);
}

// A text is UTF-8 without NUL however it is cut into pieces: every split
// of each sample gives the same verdict as the whole.
TEST(Filetype, TextFedInPiecesSplitAnywhere) {
  const struct {
    const char *name;
    std::string text;
    int ok;
  } rows[] = {
      {"ASCII", "plain text\r\n", 1},
      {"every length of sequence", "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", 1},
      {"NUL", "a\0b"s, 0},
      {"overlong slash", "\xC0\xAF", 0},
      {"overlong three", "\xE0\x80\xAF", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lone continuation", "a\x80", 0},
      {"cut at the end", "ok \xE2\x82", 0},
      {"windows-1252", "caf\xE9", 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    for (size_t cut = 0; cut <= row.text.size(); ++cut) {
      FiletypeText tx;
      filetype_text_feed(&tx, row.text.data(), cut);
      filetype_text_feed(&tx, row.text.data() + cut, row.text.size() - cut);
      EXPECT_EQ(filetype_text_end(&tx), row.ok) << "cut at " << cut;
    }
  }
}

}  // namespace
