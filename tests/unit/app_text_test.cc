// Unit tests of the application's text forms: the UTF-8 repair rule of the
// record reader and HTML escaping. (JSON strings: json_test.cc.)
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text.h"

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, SequenceAndInvalidPartLengths) {
  struct Row {
    const char* name;
    std::string in;
    int want;
  };
  const Row rows[] = {
      {"ASCII", "a", 1},
      {"NUL is ASCII", std::string("\0x", 2), 1},
      {"two bytes", "\xC3\xA9", 2},
      {"three bytes", "\xE2\x82\xAC", 3},
      {"four bytes", "\xF0\x9F\x98\x80", 4},
      {"highest code point", "\xF4\x8F\xBF\xBF", 4},
      {"continuation alone", "\x80", -1},
      {"lead that is never valid", "\xC0\xAF", -1},
      {"cut three-byte sequence is one part", "\xE2\x82", -2},
      {"cut sequence before ASCII", "\xE2\x82x", -2},
      {"overlong three-byte form", "\xE0\x80\x80", -1},
      {"surrogate", "\xED\xA0\x80", -1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", -1},
      {"four-byte lead, two that fit", "\xF0\x9F\x98", -3},
      {"empty", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.want, text_utf8_length(row.in));
  }
}

TEST(Utf8, FixReplacesEachInvalidPart) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"valid, long ASCII run", std::string(40, 'a') + "\xC3\xA9", std::string(40, 'a') + "\xC3\xA9"},
      {"Latin-1 byte", "caf\xE9!", "caf" + kFffd + "!"},
      {"cut sequence at the end", "x\xE2\x82", "x" + kFffd},
      {"invalid after 16 ASCII bytes", std::string(16, 'b') + "\xFF" + "c", std::string(16, 'b') + kFffd + "c"},
      {"two parts", "\xC0\xAF", kFffd + kFffd},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string s = row.in;
    EXPECT_EQ(row.in == row.want, text_utf8_fix(&s));
    EXPECT_EQ(row.want, s);
  }
}

TEST(HtmlEscape, EscapesMarkupCharacters) {
  struct Row {
    const char* name;
    const char* in;
    int outsz;
    const char* want;
  };
  const Row rows[] = {
      {"plain", "Required field (email) missing or blank", 100, "Required field (email) missing or blank"},
      {"all five", "a&b<c>d\"e'f", 100, "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
      {"smtp refusal", "550 5.1.1 <bad@example.org>: Recipient address rejected", 200,
       "550 5.1.1 &lt;bad@example.org&gt;: Recipient address rejected"},
      {"already escaped text is escaped again", "&amp;", 100, "&amp;amp;"},
      {"entity never split", "ab<", 6, "ab"},
      {"entity that just fits", "ab<", 7, "ab&lt;"},
      {"size one", "abc", 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<char> out(static_cast<size_t>(row.outsz), 'Z');
    EXPECT_STREQ(row.want, html_escape(row.in, out.data(), row.outsz));
  }
  // The worst reason (999 quotes) fits the buffer the driver uses.
  std::string quotes(999, '"');
  std::vector<char> out(kEscapedReasonSize);
  EXPECT_EQ(999u * 6, std::strlen(html_escape(quotes.c_str(), out.data(), kEscapedReasonSize)));
}

}  // namespace
