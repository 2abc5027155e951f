// mime_test - the encodings of a notification: UTF-8 checks and the
// windows-1252 reading, the 7bit test, quoted-printable, encoded-words,
// mailboxes, addresses, dates and message ids.
#include "mime.h"
#include "lib.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base64.h"

namespace {

// The octets of one "=?UTF-8?B?...?=" word, or "<bad>".
std::string word_octets(const std::string &w) {
  static const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The fixed head takes 10 characters and "?=" takes 2, so a word under 12 can't hold both.
  // Checking the size before the two substr calls also keeps w.size() - 2 and w.size() - 12 from
  // wrapping round.
  if (w.rfind("=?UTF-8?B?", 0) != 0 || w.size() < 12 || w.substr(w.size() - 2) != "?=") return "<bad>";
  const std::string t = w.substr(10, w.size() - 12);
  // Whole groups of four let the inner loop read t[i + k] for k up to 3 without a bounds check.
  if (t.size() % 4) return "<bad>";
  std::string out;
  for (size_t i = 0; i < t.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      v <<= 6;
      // The shift has already made room, so a pad character leaves six zero bits in v and is only
      // counted. The count then decides how many of the three octets are real.
      if (t[i + k] == '=') {
        ++pad;
      } else {
        const size_t d = b64.find(t[i + k]);
        if (d == std::string::npos) return "<bad>";
        v |= static_cast<unsigned>(d);
      }
    }
    // Four 6-bit digits fill 24 bits. "Wm/D" is 22, 38, 63, 3, which gives 0x5A6FC3, the octets
    // "Zo" and C3. "qw==" gives 0xAB0000 with pad 2, so only AB is written.
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  return out;
}

// Every blank ends a piece, so two blanks in a row give an empty piece between them. word_octets
// turns such a piece into "<bad>", which is how a doubled separator between encoded-words fails
// the test below.
std::vector<std::string> split_blanks(const std::string &s) {
  std::vector<std::string> out;
  size_t p = 0;
  for (size_t q; (q = s.find(' ', p)) != std::string::npos; p = q + 1) out.push_back(s.substr(p, q - p));
  // The rest after the last blank. When the text ends in a blank p equals s.size(), which substr
  // accepts, and the last piece is empty.
  out.push_back(s.substr(p));
  return out;
}

// Gives mime_qp's output as a value, from a fresh string on each call, so the tables can compare
// it directly.
std::string qp(const std::string &in) {
  std::string out;
  mime_qp(in, &out);
  return out;
}

TEST(Mime, Utf8Validity) {
  struct Row {
    const char *name;
    std::string s;
    // Compared with EXPECT_EQ against the returned int, so the check must answer exactly 1 or 0,
    // not just some non-zero value.
    int valid;
  } rows[] = {
      {"empty", "", 1},
      {"ASCII", "plain text\r\n", 1},
      {"two, three and four octets", "\xc3\xab \xe2\x82\xac \xf0\x9f\x99\x82", 1},
      {"windows-1252 e with diaeresis", "Zo\xeb", 0},
      {"lone continuation byte", "\x80", 0},
      {"sequence cut short", "\xe2\x82", 0},
      {"overlong slash", "\xc0\xaf", 0},
      {"overlong three octets", "\xe0\x80\xaf", 0},
      {"surrogate", "\xed\xa0\x80", 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"highest code point", "\xf4\x8f\xbf\xbf", 1},
      {"F5 never starts a sequence", "\xf5\x80\x80\x80", 0},
  };
  // The refused rows include sequences with well-formed bit patterns but forbidden values: C0 AF
  // would decode to 2F, ED A0 80 to U+D800 and F4 90 80 80 to U+110000. Counting continuation
  // bytes alone would let them through.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.valid, mime_utf8_valid(r.s));
  }
}

TEST(Mime, Windows1252IsConverted) {
  std::string work;
  const char *utf8 = "Zo\xc3\xab";
  // Both sides are char pointers, so EXPECT_EQ compares addresses, not characters: valid input
  // must come back as the same pointer, not as a copy in work.
  EXPECT_EQ(utf8, mime_utf8(utf8, &work));  // valid: the text itself
  struct Row {
    const char *in;
    const char *out;
  } rows[] = {
      {"Zo\xeb", "Zo\xc3\xab"},
      {"\x80 \x93q\x94 \x9f", "\xe2\x82\xac \xe2\x80\x9cq\xe2\x80\x9d \xc5\xb8"},
      {"\x81\x8d\x8f\x90\x9d", "\xc2\x81\xc2\x8d\xc2\x8f\xc2\x90\xc2\x9d"},  // unassigned
      {"\xa0\xff", "\xc2\xa0\xc3\xbf"},
      {"caf\xc3", "caf\xc3\x83"},  // a sequence cut short is read byte by byte
  };
  // None of these inputs is valid UTF-8, so each one takes the conversion. One invalid sequence
  // switches the whole text to the single-byte reading: in "caf\xc3" the last byte becomes U+00C3,
  // written C3 83.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_STREQ(r.out, mime_utf8(r.in, &work));
    // The converted text must also be in work itself, which is used again for each row.
    EXPECT_EQ(1, mime_utf8_valid(work));
  }
}

TEST(Mime, Utf8PrefixAndSequences) {
  const struct {
    std::string s;
    size_t prefix;
  } rows[] = {
      {"", 0},
      {"all ASCII, longer than eight bytes", 34},
      {"0123456789\xc3\xab\xe2\x82\xac!", 16},
      {"0123456789abcdef\xeb rest", 16},    // after the eight-byte runs
      {"ab\xe2\x82", 2},                    // cut short at the end
      {"\xf0\x9f\x99\x82\xed\xa0\x80", 4},  // a surrogate after a good one
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.s);
    EXPECT_EQ(mime_utf8_prefix(r.s), r.prefix);
    EXPECT_EQ(mime_utf8_valid(r.s), r.prefix == r.s.size() ? 1 : 0);
  }
  EXPECT_EQ(mime_utf8_seq(""), 0);
  EXPECT_EQ(mime_utf8_seq("a"), 1);
  EXPECT_EQ(mime_utf8_seq("\xc3\xab"), 2);
  EXPECT_EQ(mime_utf8_seq("\xf0\x9f\x99\x82x"), 4);
  EXPECT_EQ(mime_utf8_seq("\xf0\x9f\x99"), 0);
  // Read as windows-1252 whatever it is, valid UTF-8 too.
  std::string out = ">";
  mime_cp1252_utf8("Zo\xc3\xab \x80", &out);
  EXPECT_EQ(out, ">Zo\xc3\x83\xc2\xab \xe2\x82\xac");
}

TEST(Mime, SevenBitTest) {
  struct Row {
    const char *name;
    // A std::string rather than a char pointer, because one row has a NUL inside and needs its
    // length given.
    std::string text;
    int is7bit;
  } rows[] = {
      {"empty", "", 1},
      {"lines with CR LF", "a\r\nb\r\n", 1},
      {"no line end at the end", "abc", 1},
      {"998 octets", std::string(998, 'x') + "\r\n", 1},
      {"999 octets", std::string(999, 'x') + "\r\n", 0},
      {"999 octets at the end", "a\r\n" + std::string(999, 'x'), 0},
      {"an octet above 127", "caf\xc3\xa9\r\n", 0},
      {"bare LF", "a\nb", 0},
      {"bare CR", "a\rb", 0},
      {"NUL", std::string("a\0b", 3), 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.is7bit, mime_is_7bit(r.text));
  }

  // Against the definition byte by byte, on texts made of the bytes that
  // matter at every position (the test looks at eight bytes at a time).
  const auto plain = [](const std::string &t) {
    // Octets on the current line, not counting its CR LF.
    int col = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(t[i]);
      // Only the pair CR LF ends a line. The bound check comes before the look at the next byte,
      // so a CR at the very end falls through to the refusal below.
      if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') {
        ++i;
        col = 0;
        continue;
      }
      // The || chain stops at the first refusal, so col is only raised for an allowed octet. The
      // 998th octet on a line gives col 998 and passes, the 999th is refused, whether or not a CR
      // LF follows.
      if (c == 0 || c >= 0x80 || c == '\r' || c == '\n' || ++col > 998) return 0;
    }
    return 1;
  };
  // The NUL is built with a count because a "\0" literal would convert to an empty string. 7F, tab
  // and CR LF are the allowed ones here, so the test also catches refusals that are too broad.
  const std::string odd[] = {std::string(1, '\0'), "\n", "\r", "\x80", "\xff", "\x7f", "\t", "\r\n"};
  // Lengths on both sides of 8 and 16 reach the joins between eight-byte steps and the leftover
  // tail. Those near 998 reach the line limit: 997 plus one allowed octet passes, 998 plus one
  // does not.
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 40u, 997u, 998u, 999u, 1000u}) {
    for (const std::string &o : odd) {
      // Short texts get the odd bytes at every position. Long ones use steps of 97, which is 1
      // modulo 8, so the eleven positions from 0 to 970 still cover all eight places within a
      // group of eight.
      for (size_t at = 0; at <= len; at += (len > 40 ? 97 : 1)) {
        std::string t(len, 'x');
        t.insert(at, o);
        // The same text without a line end, with one, and as a second line. The four octets in
        // front move everything by half a group and check that the column starts again after CR
        // LF.
        for (const std::string &u : {t, t + "\r\n", "ab\r\n" + t}) {
          // PrintToString escapes NUL and control bytes, and the cut at 60 keeps the trace
          // readable for texts of 1000 octets.
          SCOPED_TRACE(testing::PrintToString(u.substr(0, 60)) + " len " + std::to_string(u.size()));
          EXPECT_EQ(plain(u), mime_is_7bit(u));
        }
      }
    }
  }
}

TEST(Mime, QuotedPrintable) {
  const std::string x75(75, 'x');
  struct Row {
    const char *name;
    std::string in;
    std::string out;
  } rows[] = {
      {"plain ASCII unchanged", "name: J Smith\r\n", "name: J Smith\r\n"},
      {"equals sign and octets above 127", "a=b \xc3\xab\r\n", "a=3Db =C3=AB\r\n"},
      {"blank and tab at a line end", "a \r\nb\t\r\nc ", "a=20\r\nb=09\r\nc=20"},
      {"blanks inside a line", "a  b\r\n", "a  b\r\n"},
      {"76 characters fit", std::string(76, 'x') + "\r\n", std::string(76, 'x') + "\r\n"},
      {"77 need a soft break", std::string(77, 'x') + "\r\n", x75 + "=\r\nxx\r\n"},
      {"=XX never split", std::string(74, 'x') + "\xc3\xab\r\n", std::string(74, 'x') + "=\r\n=C3=AB\r\n"},
      {"period first on a line", ".\r\n.x\r\na.\r\n", "=2E\r\n=2Ex\r\na.\r\n"},
      {"period first after a soft break", x75 + ".y\r\n", x75 + "=\r\n=2Ey\r\n"},
      {"From at a line start", "From me\r\nFromage\r\n", "=46rom me\r\nFromage\r\n"},
      {"lone CR and LF are octets, not line ends", "a\rb\nc\r\n", "a=0Db=0Ac\r\n"},
      {"control octet",
       "a\x01"
       "b",
       "a=01b"},
      {"empty", "", ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.out, qp(r.in));
  }
  // A long line of several-octet characters: every line within 76, and the
  // only hard line breaks are the text's own.
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "\xe6\x9d\x8e";
  text += "\r\nname: Boss\r\n";
  const std::string out = qp(text);
  size_t hard = 0;
  size_t start = 0;
  for (size_t eol; (eol = out.find("\r\n", start)) != std::string::npos; start = eol + 2) {
    EXPECT_LE(eol - start, 76u);
    if (eol == 0 || out[eol - 1] != '=') ++hard;
  }
  EXPECT_EQ(2u, hard);
  EXPECT_EQ("\r\nname: Boss\r\n", out.substr(out.size() - 14));
}

// A line encoded in pieces of every size is the same as encoded whole:
// the column carries over, and a piece that ends inside "From ", before a
// trailing blank or next to a soft break changes nothing.
TEST(Mime, QuotedPrintableInPieces) {
  const std::string lines[] = {
      "From the start, and " + std::string(70, 'x') + "=\xc3\xab" + std::string(60, '.') + " \t ",
      std::string(75, 'y') + "From " + std::string(71, 'z') + "From me",
      ".x" + std::string(150, '=') + "a\rb\nc\x01 ",
      "",
  };
  for (const std::string &line : lines) {
    const std::string whole = qp(line);
    // Steps run from single octets to the whole line in one call, so a piece edge falls at every
    // offset of the line at some step.
    for (size_t step = 1; step <= line.size() + 1; ++step) {
      SCOPED_TRACE(testing::Message() << "line of " << line.size() << ", pieces of " << step);
      std::string out;
      // The column and the output belong to the caller and live through all the pieces. Setting
      // col back to 0 between calls would put the soft breaks in the wrong places.
      int col = 0;
      for (size_t from = 0; from < line.size(); from += step) {
        // The whole line is passed with a range instead of a cut-out piece, so the octets on both
        // sides of the range stay within the encoder's reach. The min shortens the last piece to
        // the end of the line.
        mime_qp_part(line, from, std::min(line.size(), from + step), &col, &out);
      }
      ASSERT_EQ(whole, out);
    }
  }
}

TEST(Mime, EncodedWords) {
  char out[4000];
  EXPECT_EQ(20, mime_words("Zo\xc3\xab", 72, out, sizeof out));
  EXPECT_STREQ("=?UTF-8?B?Wm/Dqw==?=", out);
  // Control characters become blanks.
  mime_words("a\tb\r\n", 72, out, sizeof out);
  EXPECT_EQ("a b  ", word_octets(out));

  struct Row {
    const char *name;
    std::string text;
    int first;
    int outsz;
  } rows[] = {
      {"long Latin text", std::string(300, 'a') + std::string(100, 'b'), 72, 4000},
      {"two-octet letters",
       [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xc3\xab";
         return s;
       }(),
       69, 4000},
      {"four-octet emoji",
       [] {
         std::string s;
         for (int i = 0; i < 50; ++i) s += "\xf0\x9f\x99\x82";
         return s;
       }(),
       68, 4000},
      {"three-octet characters, buffer too small",
       [] {
         std::string s;
         for (int i = 0; i < 500; ++i) s += "\xe6\x9d\x8e";
         return s;
       }(),
       72, 301},
      {"tiny first room", "\xe6\x9d\x8e\xe6\x9d\x8e", 3, 4000},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const int n = mime_words(r.text, r.first, out, r.outsz);
    ASSERT_LT(n, r.outsz);
    EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
    std::string joined;
    bool first = true;
    for (const std::string &w : split_blanks(out)) {
      EXPECT_LE(static_cast<int>(w.size()), first ? std::max(r.first, 16) : 75) << w;
      const std::string octets = word_octets(w);
      EXPECT_EQ(1, mime_utf8_valid(octets)) << w;  // whole characters only
      joined += octets;
      first = false;
    }
    if (r.outsz >= 4000) {
      EXPECT_EQ(r.text, joined);
    } else {
      EXPECT_GT(joined.size(), 150u);
      EXPECT_EQ(0u, r.text.find(joined));  // cut after a whole character
    }
  }
}

TEST(Mime, Mailbox) {
  char out[3901];
  struct Row {
    const char *name;
    std::string display;
    std::string want;
  } rows[] = {
      {"ASCII as today", "J Smith", "\"J Smith\" <a@b.example>"},
      {"empty name", "", "\"\" <a@b.example>"},
      {"quote and backslash", "x\" <boss@example.org>, \"\\", "\"x\\\" <boss@example.org>, \\\"\\\\\" <a@b.example>"},
      {"line break", "A\r\nBcc: x@y", "\"A  Bcc: x@y\" <a@b.example>"},
      {"UTF-8 name", "Zo\xc3\xab Bront\xc3\xab", "=?UTF-8?B?Wm/DqyBCcm9udMOr?= <a@b.example>"},
      // Text that looks like an encoded-word is encoded, so that a reader
      // shows it as typed rather than what it decodes to.
      {"an encoded-word typed",
       "=?utf-8?q?x=0D=0ABcc:_x@y?=", "=?UTF-8?B?PT91dGYtOD9xP3g9MEQ9MEFCY2M6X3hAeT89?= <a@b.example>"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(static_cast<int>(r.want.size()), mime_mailbox(r.display.c_str(), "a@b.example", 6, out, sizeof out));
    EXPECT_EQ(r.want, out);
  }
  // Long names: the address is whole and the field fits, however long the
  // name and whatever its characters.
  const std::string addr = std::string(64, 'l') + "@" + std::string(180, 'd') + ".example";
  std::string ascii(1200, 'n'), quotes(1200, '"'), cjk;
  for (int i = 0; i < 1200; ++i) cjk += "\xe6\x9d\x8e";
  for (const std::string *name : {&ascii, &quotes, &cjk}) {
    SCOPED_TRACE(name->substr(0, 3));
    for (int field : {6, 10}) {
      const int n = mime_mailbox(name->c_str(), addr.c_str(), field, out, sizeof out);
      const std::string got(out);
      ASSERT_EQ(n, static_cast<int>(got.size()));
      EXPECT_EQ(" <" + addr + ">", got.substr(got.size() - addr.size() - 3));
      if (*name == cjk) {
        EXPECT_LE(n, 3900);
        EXPECT_GT(n, 2000);
      } else {
        EXPECT_LE(field + n, 998);
        EXPECT_GE(field + n, 997);  // a quoted-pair is never split
        EXPECT_NE(got[got.size() - addr.size() - 5], '\\');
      }
    }
  }
}

TEST(Mime, AddressCheck) {
  struct Row {
    const char *a;
    int ok;
  } rows[] = {
      {"visitor@example.org", 1},
      {"first.o'n+tag@sub.example.org", 1},
      {"a@b", 1},
      {"", 0},
      {"no-at-sign", 0},
      {"two@at@example.org", 0},
      {"@example.org", 0},
      {"a@", 0},
      {"a b@example.org", 0},
      {"a@b.example>, <boss@example.org", 0},
      {"a@b, boss@example.org", 0},
      {"\"quoted\"@example.org", 0},
      {".a@example.org", 0},
      {"a..b@example.org", 0},
      {"a@example..org", 0},
      {"a@-", 1},  // plausible enough: the domain is the receiver's business
      {"a@exa_mple.org", 0},
      {"a@b.example\r\nBcc: x@y", 0},
      {"zo\xc3\xab@example.org", 0},
      // Encoded words, which some mail readers decode inside an address
      // into another one, and the rest of what a reader could decode or
      // split: none may reach From or Reply-To.
      {"=?utf-8?b?Ym9zc0BleGFtcGxlLm9yZz4=?=@evil.example", 0},
      {"=?utf-8?q?boss=40example.org=3E?=@evil.example", 0},
      {"x=?utf-8?q?a?=@evil.example", 0},
      {"a=?b@example.org", 0},
      {"a.=?b@example.org", 0},
      {"a@=?utf-8?q?x?=.example", 0},
      {"a\\b@example.org", 0},
      {"a;b@example.org", 0},
      {"a@example.org;b@example.org", 0},
      {"a(comment)@example.org", 0},
      {"a@example.org(comment)", 0},
      {"<a@example.org>", 0},
      {"a@[192.0.2.1]", 0},
      {"a\tb@example.org", 0},
      {"a\x7f@example.org", 0},
      {"a\x01@example.org", 0},
      // '=' and '?' alone are ordinary atext: forwarding and list
      // addresses use them.
      {"SRS0=HHH=TT=example.org=a@example.net", 1},
      {"bounce-a=example.org@lists.example", 1},
      {"what?@example.org", 1},
      {"a?=b@example.org", 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.a);
    EXPECT_EQ(r.ok, mime_address_ok(r.a));
  }
  const std::string local64 = std::string(64, 'l') + "@example.org";
  const std::string local65 = std::string(65, 'l') + "@example.org";
  const std::string len254 = "a@" + std::string(252, 'd');
  const std::string len255 = "a@" + std::string(253, 'd');
  EXPECT_EQ(1, mime_address_ok(local64.c_str()));
  EXPECT_EQ(0, mime_address_ok(local65.c_str()));
  EXPECT_EQ(1, mime_address_ok(len254.c_str()));
  EXPECT_EQ(0, mime_address_ok(len255.c_str()));
}

TEST(Mime, DateAndMessageId) {
  const char *old = std::getenv("TZ");
  // A copy, because setenv may change or free the storage that old points to. Afterwards old is
  // only tested for null.
  const std::string saved = old ? old : "";
  char out[300];
  struct Row {
    const char *tz;
    time_t t;
    const char *want;
  } rows[] = {
      {"UTC0", 0, "Thu, 1 Jan 1970 00:00:00 +0000"},
      {"UTC0", 1797618891, "Fri, 18 Dec 2026 18:34:51 +0000"},
      {"EST5", 1797618891, "Fri, 18 Dec 2026 13:34:51 -0500"},
      {"IST-5:30", 1797618891, "Sat, 19 Dec 2026 00:04:51 +0530"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.tz);
    // In a TZ rule the offset counts westward, so "EST5" is -0500 and "IST-5:30" is +0530. The
    // last row also moves the date on: 18:34:51 and 5:30 is 00:04:51 the next day.
    setenv("TZ", r.tz, 1);
    // Makes the C library take up the changed variable; localtime_r isn't required to do so by
    // itself.
    tzset();
    EXPECT_EQ(static_cast<int>(std::strlen(r.want)), mime_date(r.t, out, sizeof out));
    EXPECT_STREQ(r.want, out);
  }
  // Too little room gives 0, not a shortened date.
  EXPECT_EQ(0, mime_date(0, out, 10));
  EXPECT_STREQ("", out);
  // TZ is process-wide and would reach later tests. A variable that was not set is removed, since
  // an empty one can mean another zone than none.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  char id2[300];
  mime_message_id(1797618891, "mail.example.org", out, sizeof out);
  mime_message_id(1797618891, "mail.example.org", id2, sizeof id2);
  // The 14 digits are UTC, 18:34:51 for this time, whatever zone is in force. The number and the
  // 16 hex digits can't be foretold, so only their form is checked.
  const std::regex form(R"(<20261218183451\.\d+\.[0-9a-f]{16}@mail\.example\.org>)");
  EXPECT_TRUE(std::regex_match(out, form)) << out;
  EXPECT_TRUE(std::regex_match(id2, form)) << id2;
  EXPECT_STRNE(out, id2);
  // Characters that don't belong in a host name are dropped, as are dots at either end and
  // repeated ones: the blank, "_", "<" and ">" go and "badhost.namex" is left.
  mime_message_id(0, ".bad host..name_<x>.", out, sizeof out);
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(<19700101000000\.\d+\.[0-9a-f]{16}@badhost\.namex>)"))) << out;
  mime_message_id(0, "", out, sizeof out);
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(<.*@localhost>)"))) << out;
}

// Ids made in the same second by a process and by its forked child (same
// start-up random bytes, same counter) still differ: each carries its own
// process id, asked again after the fork.
TEST(MimeTest, MessageIdsOfForkedChildDiffer) {
  char parent_first[300];
  mime_message_id(1797618891, "h.example", parent_first, sizeof parent_first);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char id[300];
    mime_message_id(1797618891, "h.example", id, sizeof id);
    // Appended rather than "literal" + string, on which g++ 12 at -O3 gives a
    // false -Wrestrict warning.
    const std::string mine = std::string(".").append(std::to_string(getpid())).append(".");
    const bool own_pid = std::strstr(id, mine.c_str()) != nullptr;
    const ssize_t n = write(fds[1], id, std::strlen(id));
    _exit(own_pid && n > 0 ? 0 : 1);
  }
  close(fds[1]);
  char from_child[300] = {};
  const ssize_t n = read(fds[0], from_child, sizeof from_child - 1);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child id lacks its own pid: " << from_child;
  ASSERT_GT(n, 0);
  char parent_second[300];
  mime_message_id(1797618891, "h.example", parent_second, sizeof parent_second);
  EXPECT_STRNE(from_child, parent_second);
  EXPECT_STRNE(from_child, parent_first);
  // Appended rather than "literal" + string, on which g++ 12 at -O3 gives a
  // false -Wrestrict warning.
  const std::string mine = std::string(".").append(std::to_string(getpid())).append(".");
  EXPECT_NE(nullptr, std::strstr(parent_second, mine.c_str())) << parent_second;
}

// The date and the id are the texts of their formulas for times across
// years 0 to 9999 and zones with whole, half and negative offsets, and are
// cut like snprintf cuts them when the room is short.
TEST(MimeTest, DateAndIdMatchTheirFormulasAndCutLikeSnprintf) {
  static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char *old = getenv("TZ");
  const std::string saved = old ? old : "";
  const std::regex id_form(R"(<(\d{14})\.(\d+)\.([0-9a-f]{16})@h\.example>)");
  for (const char *zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30", "<-0930>9:30"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    for (long long t = -62167219200LL; t < 253402300800LL; t += 61234567LL) {
      const time_t tt = static_cast<time_t>(t);
      tm lt{};
      ASSERT_NE(nullptr, localtime_r(&tt, &lt));
      long off = lt.tm_gmtoff / 60;
      const char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      char want[80];
      const int wn = std::snprintf(want, sizeof want, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[lt.tm_wday],
                                   lt.tm_mday, months[lt.tm_mon], lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec,
                                   sign, off / 60, off % 60);
      char got[80];
      ASSERT_EQ(wn, mime_date(tt, got, sizeof got));
      ASSERT_STREQ(want, got);
      char small[12];
      EXPECT_EQ(0, mime_date(tt, small, sizeof small));
      EXPECT_STREQ("", small);

      char id[300];
      const int n = mime_message_id(tt, "h.example", id, sizeof id);
      std::cmatch m;
      ASSERT_TRUE(std::regex_match(id, m, id_form)) << id;
      tm ut{};
      gmtime_r(&tt, &ut);
      char ref[300];
      const int rn =
          std::snprintf(ref, sizeof ref, "<%04d%02d%02d%02d%02d%02d.%s.%s@h.example>", ut.tm_year + 1900, ut.tm_mon + 1,
                        ut.tm_mday, ut.tm_hour, ut.tm_min, ut.tm_sec, m[2].str().c_str(), m[3].str().c_str());
      ASSERT_EQ(rn, n);
      ASSERT_STREQ(ref, id);
      char cut[20];
      EXPECT_EQ(19, mime_message_id(tt, "h.example", cut, sizeof cut));
      EXPECT_EQ(0, std::strncmp(cut, ref, 15)) << cut;
      EXPECT_EQ(19u, std::strlen(cut));
    }
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The one UTF-8 sequence rule: a sequence's length, or the length of the
// maximal invalid part one U+FFFD replaces.
TEST(MimeUtf8, SequenceAndInvalidPartLengths) {
  struct Row {
    const char *name;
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
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.want, mime_utf8_part(row.in));
  }
}

// A parameter that is plain ASCII stays one quoted-string; anything else
// gets its exact RFC 2231 form first and an ASCII stand-in after it, in
// pieces of at most 60 characters that never split a %XX.
TEST(Mime, Parameters) {
  const struct {
    const char *name;
    std::string value;
    std::vector<std::string> want;
  } rows[] = {
      {"plain", "cv 2026.pdf", {"filename=\"cv 2026.pdf\""}},
      {"empty", "", {"filename=\"\""}},
      {"quote and backslash", "a\"b\\c.pdf", {"filename*=UTF-8''a%22b%5Cc.pdf", "filename=\"a_b_c.pdf\""}},
      {"non-ASCII",
       "M\xC3\xBCller \xE2\x82\xAC.pdf",
       {"filename*=UTF-8''M%C3%BCller%20%E2%82%AC.pdf", "filename=\"M_ller _.pdf\""}},
      {"a byte that starts no sequence", "caf\xE9.txt", {"filename*=UTF-8''caf%E9.txt", "filename=\"caf_.txt\""}},
      {"long", std::string(30, '\xC3') + "", {}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> got;
    mime_param("filename", row.value, &got);
    if (!row.want.empty()) {
      EXPECT_EQ(got, row.want);
      continue;
    }
    // 30 octets of %XX: 90 characters and the charset, in continuations.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(
        got[0], "filename*0*=UTF-8''" + [] {
          std::string s;
          for (int i = 0; i < 17; ++i) s += "%C3";
          return s;
        }());
    EXPECT_EQ(got[1].substr(0, 13), "filename*1*=%");
    EXPECT_EQ(got[2], "filename=\"" + std::string(30, '_') + "\"");
  }
  // Every continuation is at most 60 characters of value and ends on a
  // whole %XX, and together they are the value.
  std::string name;
  for (int i = 0; i < 85; ++i) name += "\xE2\x82\xAC";
  std::vector<std::string> got;
  mime_param("filename", name, &got);
  std::string joined;
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    const std::string head = "filename*" + std::to_string(i) + "*=";
    ASSERT_EQ(got[i].substr(0, head.size()), head);
    const std::string v = got[i].substr(head.size());
    EXPECT_LE(v.size(), 60u);
    EXPECT_EQ(v.size() % 3, i == 0 ? 1u : 0u) << v;  // "UTF-8''" is 7
    joined += v;
  }
  std::string want = "UTF-8''";
  for (int i = 0; i < 85; ++i) want += "%E2%82%AC";
  EXPECT_EQ(joined, want);
}

// Lines of 76 characters, none after the last; pieces of a multiple of 57
// bytes joined with CR LF are the whole text's encoding.
TEST(Mime, Base64Lines) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7919 % 256);
  for (size_t n : {size_t{0}, size_t{1}, size_t{56}, size_t{57}, size_t{58}, size_t{114}, size_t{1000}}) {
    SCOPED_TRACE(n);
    std::string out;
    mime_base64(bytes.data(), n, &out);
    std::string flat;
    size_t at = 0;
    for (size_t line = 0; at <= out.size(); ++line) {
      const size_t end = out.find("\r\n", at);
      const std::string l = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (end != std::string::npos) {
        EXPECT_EQ(l.size(), 76u) << "line " << line;
      }
      flat += l;
      if (end == std::string::npos) break;
      at = end + 2;
    }
    EXPECT_EQ(flat, pvtest::b64(bytes.substr(0, n)));
    EXPECT_EQ(out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0, false);
  }
  std::string whole, pieces;
  mime_base64(bytes.data(), bytes.size(), &whole);
  for (size_t at = 0; at < bytes.size(); at += 57 * 3) {
    if (at > 0) pieces += "\r\n";
    mime_base64(bytes.data() + at, std::min<size_t>(57 * 3, bytes.size() - at), &pieces);
  }
  EXPECT_EQ(pieces, whole);
}

TEST(Mime, Boundaries) {
  char a[kMimeBoundarySize], b[kMimeBoundarySize], small[8];
  ASSERT_GT(mime_boundary("m", a, sizeof a), 0);
  ASSERT_GT(mime_boundary("a", b, sizeof b), 0);
  EXPECT_TRUE(std::regex_match(a, std::regex("=_pv_[0-9a-f]{32}m"))) << a;
  EXPECT_NE(std::string(a).substr(0, 37), std::string(b).substr(0, 37));
  // Neither starts the other, so a reader can't take one for the other.
  EXPECT_NE(std::string(a).find(b), 0u);
  EXPECT_NE(std::string(b).find(a), 0u);
  EXPECT_EQ(mime_boundary("m", small, sizeof small), 0);
  EXPECT_STREQ(small, "");
  ASSERT_GT(mime_boundary("not-a tag!", a, sizeof a), 0);
  EXPECT_TRUE(std::regex_match(a, std::regex("=_pv_[0-9a-f]{32}notatag"))) << a;
}

}  // namespace
