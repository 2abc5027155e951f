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

// What counts as nothing typed: every Unicode white space and the
// invisible format characters, but no other character; bytes that are not
// UTF-8 are read as windows-1252, whose only such byte above ASCII is the
// no-break space.
TEST(TextBlank, WhiteSpaceAndInvisibleCharactersOnly) {
  struct Row {
    const char* name;
    std::string in;
    bool blank;
  };
  const Row rows[] = {
      {"empty", "", true},
      {"ASCII white space", " \t\r\n\v\f", true},
      {"NEL and no-break space", "\xC2\x85\xC2\xA0", true},
      {"ogham, en quad to hair space", "\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", true},
      {"line and paragraph separators, narrow no-break, math, ideographic",
       "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
       "\xE2\x81\x9F\xE3\x80\x80",
       true},
      {"zero-width space, joiners, word joiner, BOM", "\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0\xEF\xBB\xBF",
       true},
      {"a letter", " a ", false},
      {"a dot", ".", false},
      {"NUL is not white space", std::string(1, '\0'), false},
      {"U+200E (a mark, not a space)", "\xE2\x80\x8E", false},
      {"U+3001 (ideographic comma)", "\xE3\x80\x81", false},
      {"windows-1252 no-break space", "\xA0 \xA0", true},
      {"windows-1252 letter", "\xA0\xE9", false},
      {"a cut sequence", "\xE2\x80", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.blank, text_blank(row.in));
  }
}

// Two addresses are one mailbox when the local parts are the same bytes
// and the domains differ at most in ASCII case.
TEST(TextSameAddress, LocalPartExactDomainAnyCase) {
  struct Row {
    const char *a, *b;
    bool same;
  };
  const Row rows[] = {
      {"jo@example.org", "jo@example.org", true},
      {"jo@Example.ORG", "jo@example.org", true},
      {"  jo@example.org\t", "jo@example.org", true},
      {"Jo@example.org", "jo@example.org", false},
      {"jo@example.org", "jo@example.org.", false},
      {"jo.x@example.org", "jo@example.org", false},
      {"\"a@b\"@example.org", "\"a@b\"@EXAMPLE.org", true},
      {"jo", "jo", false},
      {"@example.org", "@example.org", false},
      {"jo@", "jo@", false},
      {"", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " / " + row.b);
    EXPECT_EQ(row.same, text_same_address(row.a, row.b));
    EXPECT_EQ(row.same, text_same_address(row.b, row.a));
  }
}
