// Unit tests of the application's text forms: the UTF-8 repair rule of the
// record reader and HTML escaping. (JSON strings: json_test.cc.)
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text.h"

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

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
