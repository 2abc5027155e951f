// Tests of the multipart/form-data reader: framing (delimiters, line ends,
// preamble and epilogue, near-matches of the boundary), part headers and
// their parameters, the malformed bodies and their reasons, and that the
// events do not depend on how the body is cut into pieces.

#include "multipart.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What the reader handed on, written out as one text per part:
// "name|filename-or-*|type|charset|encoding=content".
struct Events {
  std::vector<std::string> parts;
  std::string open;  // the part being read
  bool in_part = false;
  bool bad_order = false;
  size_t biggest_piece = 0;
  int stop_at_begin = 0;  // stop at this part's begin (0: never)
};

int on_begin(void *ctx, const MultipartPart *p) {
  auto &e = *static_cast<Events *>(ctx);
  if (e.in_part) e.bad_order = true;
  e.in_part = true;
  if (p->number == e.stop_at_begin) return 0;
  e.open = std::string(p->name) + "|" + (p->filename ? p->filename : "*") + "|" + p->type + "|" + p->charset + "|" +
           p->encoding + "=";
  return 1;
}

int on_data(void *ctx, const char *b, size_t n) {
  auto &e = *static_cast<Events *>(ctx);
  if (!e.in_part || n == 0) e.bad_order = true;
  e.biggest_piece = std::max(e.biggest_piece, n);
  e.open.append(b, n);
  return 1;
}

int on_end(void *ctx) {
  auto &e = *static_cast<Events *>(ctx);
  if (!e.in_part) e.bad_order = true;
  e.in_part = false;
  e.parts.push_back(e.open);
  return 1;
}

struct Outcome {
  int result;          // of the last call: 1, 0 or -1
  std::string reason;  // when 0
  std::vector<std::string> parts;
};

// Read body in pieces of `piece` bytes (0: all at once), then finish.
Outcome read(const std::string &boundary, const std::string &body, size_t piece = 0, int stop_at_begin = 0) {
  Events e;
  e.stop_at_begin = stop_at_begin;
  const MultipartHandler h{&e, on_begin, on_data, on_end};
  char reason[1000] = "";
  Multipart *m = multipart_new(boundary, &h, reason);
  if (m == nullptr) return {0, reason, {}};
  int r = 1;
  const size_t step = piece == 0 ? std::max<size_t>(body.size(), 1) : piece;
  for (size_t at = 0; at < body.size() && r == 1; at += step) {
    r = multipart_feed(m, body.data() + at, std::min(step, body.size() - at), reason);
  }
  if (r == 1) r = multipart_finish(m, reason);
  multipart_free(m);
  EXPECT_FALSE(e.bad_order);
  return {r, r == 0 ? reason : "", e.parts};
}

const std::string kB = "XyZ";  // the boundary of most rows

std::string part(const std::string &headers, const std::string &content) {
  return "--" + kB + "\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}
std::string field(const std::string &name, const std::string &value) {
  return part("Content-Disposition: form-data; name=\"" + name + "\"", value);
}
const std::string kClose = "--" + kB + "--\r\n";

struct Row {
  const char *name;
  std::string body;
  int result;
  std::vector<std::string> parts;  // when 1
  std::string reason = {};         // when 0
};

std::vector<Row> rows() {
  const std::string b70(70, 'b');
  return {
      {"two fields", field("a", "1") + field("b", "two words") + kClose, 1, {"a|*|||=1", "b|*|||=two words"}},
      {"empty content", field("a", "") + kClose, 1, {"a|*|||="}},
      {"content with CR LF inside and at its end", field("m", "x\r\ny\r\n") + kClose, 1, {"m|*|||=x\r\ny\r\n"}},
      {"content ending in a lone CR", field("m", "x\r") + kClose, 1, {"m|*|||=x\r"}},
      {"bare LF line ends throughout",
       "--XyZ\nContent-Disposition: form-data; name=a\n\n1\n--XyZ\nContent-Disposition: form-data; name=b\n\n\n--XyZ--",
       1,
       {"a|*|||=1", "b|*|||="}},
      {"preamble and epilogue ignored",
       "This is the preamble.\r\n--XyZ not yet\r\n" + field("a", "1") + kClose + "epilogue --XyZ\r\n",
       1,
       {"a|*|||=1"}},
      {"no line end after the closing delimiter", field("a", "1") + "--XyZ--", 1, {"a|*|||=1"}},
      {"padding after a boundary",
       "--XyZ \t\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ--  \r\n",
       1,
       {"a|*|||=1"}},
      {"near-matches of the delimiter are content",
       field("a", "\r\n--XyZa\r\n--XyZ-x\r\n--Xy\r\n-XyZ\n--xyz --XyZ") + kClose,
       1,
       {"a|*|||=\r\n--XyZa\r\n--XyZ-x\r\n--Xy\r\n-XyZ\n--xyz --XyZ"}},
      {"a closing delimiter with padding before its dashes is content",
       field("a", "1\r\n--XyZ --") + kClose,
       1,
       {"a|*|||=1\r\n--XyZ --"}},
      {"only the closing delimiter", kClose, 1, {}},
      {"header names and parameter names in any case, other headers ignored",
       part("X-Other: 1\r\ncontent-DISPOSITION: Form-Data; NAME=a; FileName=\"f.txt\"\r\nCONTENT-type: Text/Plain; "
            "CharSet=\"ISO-8859-1\"\r\nContent-Transfer-Encoding: 8Bit",
            "x") +
           kClose,
       1,
       {"a|f.txt|text/plain|ISO-8859-1|8bit=x"}},
      {"first Content-Disposition wins",
       part("Content-Disposition: form-data; name=a\r\nContent-Disposition: form-data; name=b", "x") + kClose,
       1,
       {"a|*|||=x"}},
      {"folded header line", part("Content-Disposition: form-data;\r\n\tname=\"a\"", "x") + kClose, 1, {"a|*|||=x"}},
      {"quoted texts: ; inside, escapes of quote and backslash, other backslashes kept",
       part("Content-Disposition: form-data; name=\"a;b\\\"c\\\\d\"; filename=\"C:\\dir\\x.txt\"", "") + kClose,
       1,
       {"a;b\"c\\d|C:\\dir\\x.txt|||="}},
      {"filename* is not filename",
       part("Content-Disposition: form-data; name=a; filename*=UTF-8''x.txt", "") + kClose,
       1,
       {"a|*|||="}},
      {"empty filename is still a file",
       part("Content-Disposition: form-data; name=f; filename=\"\"", "") + kClose,
       1,
       {"f||||="}},
      {"unquoted values lose their blanks",
       part("Content-Disposition: form-data ;  name = a b ; x", "1") + kClose,
       1,
       {"a b|*|||=1"}},
      {"a boundary of 70 characters",
       "--" + b70 + "\r\nContent-Disposition: form-data; name=a\r\n\r\n--" + b70.substr(1) + "\r\n--" + b70 + "--",
       1,
       {"a|*|||=--" + b70.substr(1)}},
      {"the boundary never appears", "just text", 0, {}, "The form's boundary does not appear in its body"},
      {"empty body", "", 0, {}, "The form's boundary does not appear in its body"},
      {"the boundary in the middle of a line only",
       "x--XyZ\r\n",
       0,
       {},
       "The form's boundary does not appear in its body"},
      {"no closing delimiter", field("a", "1"), 0, {}, "The form ends inside part 1"},
      {"ends in a header", field("a", "1") + "--XyZ\r\nContent-Disp", 0, {}, "The form ends inside part 2"},
      {"ends in content",
       field("a", "1") + "--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\nabc",
       0,
       {},
       "The form ends inside part 2"},
      {"ends after a boundary without its line end", field("a", "1") + "--XyZ", 0, {}, "The form ends inside part 1"},
      {"ends after one dash of the closing", field("a", "1") + "--XyZ-", 0, {}, "The form ends inside part 1"},
      {"no Content-Disposition",
       part("Content-Type: text/plain", "x") + kClose,
       0,
       {},
       "Part 1 of the form has no name"},
      {"no header at all", "--XyZ\r\n\r\nx\r\n--XyZ--", 0, {}, "Part 1 of the form has no name"},
      {"no name parameter",
       field("a", "1") + part("Content-Disposition: form-data; filename=x", "") + kClose,
       0,
       {},
       "Part 2 of the form has no name"},
      {"not form-data",
       part("Content-Disposition: attachment; name=a", "x") + kClose,
       0,
       {},
       "Part 1 of the form is not form-data"},
      {"a quoted name that does not end",
       part("Content-Disposition: form-data; name=\"abc", "x") + kClose,
       0,
       {},
       "A quoted parameter in the header of part 1 of the form does not end"},
      {"a header block of 8192 bytes",
       part("Content-Disposition: form-data; name=a\r\nX: " + std::string(8192 - 4 - 40 - 3, 'h'), "x") + kClose,
       1,
       {"a|*|||=x"}},
      {"a header block of 8193 bytes",
       part("Content-Disposition: form-data; name=a\r\nX: " + std::string(8192 - 4 - 40 - 3 + 1, 'h'), "x") + kClose,
       0,
       {},
       "The header of part 1 of the form is longer than 8192 bytes"},
      {"a header of 1 MB without a line end",
       "--XyZ\r\nContent-Disposition: " + std::string(1 << 20, 'h'),
       0,
       {},
       "The header of part 1 of the form is longer than 8192 bytes"},
      {"padding of 128 blanks",
       "--XyZ" + std::string(128, ' ') + "\r\nContent-Disposition: form-data; name=a\r\n\r\n" + "x\r\n--XyZ--",
       1,
       {"a|*|||=x"}},
      {"padding of 129 blanks",
       "--XyZ" + std::string(129, ' ') + "\r\n",
       0,
       {},
       "The boundary line before part 1 of the form is too long"},
  };
}

TEST(Multipart, FramingHeadersAndReasons) {
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    const std::string boundary = std::strstr(row.name, "70 characters") ? std::string(70, 'b') : kB;
    const Outcome o = read(boundary, row.body);
    EXPECT_EQ(o.result, row.result);
    if (row.result == 1) {
      EXPECT_EQ(o.parts, row.parts);
    } else {
      EXPECT_EQ(o.reason, row.reason);
    }
  }
}

// The reader keeps only a window of the body: whatever the pieces it is fed
// in (one byte, a few, a prime number that puts every delimiter across two
// pieces somewhere, a whole window), it must hand on the same parts.
TEST(Multipart, PiecesOfAnySizeGiveTheSameParts) {
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    const std::string boundary = std::strstr(row.name, "70 characters") ? std::string(70, 'b') : kB;
    const Outcome whole = read(boundary, row.body);
    for (size_t piece : {1, 2, 3, 7, 61, 4096, 65536}) {
      if (row.body.size() > 100000 && piece < 61) continue;  // the 1 MB header: slow byte by byte
      SCOPED_TRACE(piece);
      const Outcome cut = read(boundary, row.body, piece);
      EXPECT_EQ(cut.result, whole.result);
      EXPECT_EQ(cut.parts, whole.parts);
      EXPECT_EQ(cut.reason, whole.reason);
    }
  }
}

TEST(Multipart, LargeContentComesInPiecesOfAtMost64KiB) {
  // Content that looks like delimiters all along (LF, "--", most of the
  // boundary) and a byte pattern that shows any byte lost or repeated.
  std::string content;
  for (int i = 0; content.size() < (3u << 20); i++)
    content += "\r\n--XyZ" + std::to_string(i) + "\n-" + char('a' + i % 26);
  const std::string body = field("f", content) + kClose;
  for (size_t piece : {0, 1000, 65536, 100000}) {
    SCOPED_TRACE(piece);
    Events e;
    const MultipartHandler h{&e, on_begin, on_data, on_end};
    char reason[1000];
    Multipart *m = multipart_new(kB, &h, reason);
    ASSERT_NE(m, nullptr);
    int r = 1;
    const size_t step = piece == 0 ? body.size() : piece;
    for (size_t at = 0; at < body.size() && r == 1; at += step) {
      r = multipart_feed(m, body.data() + at, std::min(step, body.size() - at), reason);
    }
    EXPECT_EQ(r, 1);
    EXPECT_EQ(multipart_finish(m, reason), 1);
    multipart_free(m);
    ASSERT_EQ(e.parts.size(), 1u);
    EXPECT_TRUE(e.parts[0] == "f|*|||=" + content);
    EXPECT_LE(e.biggest_piece, 65536u);
  }
}

TEST(Multipart, TruncatedAtEveryByte) {
  const std::string body = "preamble\r\n" + field("name", "J Smith") +
                           part(
                               "Content-Disposition: form-data; name=\"cv\"; filename=\"cv.pdf\"\r\n"
                               "Content-Type: application/pdf",
                               "%PDF-1.4\r\n--XyZz\r\n") +
                           field("message", "line 1\r\nline 2") + kClose;
  const Outcome whole = read(kB, body);
  ASSERT_EQ(whole.result, 1);
  ASSERT_EQ(whole.parts.size(), 3u);
  // Only a body cut inside its closing delimiter's line end (or after it)
  // is whole; every other cut is malformed, never a part lost silently.
  const size_t complete = body.size() - 2;
  for (size_t n = 0; n < body.size(); n++) {
    SCOPED_TRACE(n);
    const Outcome o = read(kB, body.substr(0, n), 5);
    if (n >= complete) {
      EXPECT_EQ(o.result, 1);
      EXPECT_EQ(o.parts, whole.parts);
    } else {
      EXPECT_EQ(o.result, 0);
      EXPECT_FALSE(o.reason.empty());
    }
  }
}

TEST(Multipart, HandlerStopsTheRead) {
  const std::string body = field("a", "1") + field("b", "2") + kClose;
  const Outcome o = read(kB, body, 0, 2);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.parts, (std::vector<std::string>{"a|*|||=1"}));
  // And every call after it says so again.
  Events e;
  e.stop_at_begin = 1;
  const MultipartHandler h{&e, on_begin, on_data, on_end};
  char reason[1000] = "untouched";
  Multipart *m = multipart_new(kB, &h, reason);
  EXPECT_EQ(multipart_feed(m, body.data(), body.size(), reason), -1);
  EXPECT_EQ(multipart_feed(m, "x", 1, reason), -1);
  EXPECT_EQ(multipart_finish(m, reason), -1);
  EXPECT_STREQ(reason, "untouched");
  multipart_free(m);
}

TEST(Multipart, ManyEmptyParts) {
  std::string body;
  for (int i = 0; i < 100000; i++) body += "--XyZ\r\nContent-Disposition: form-data; name=e\r\n\r\n\r\n";
  body += kClose;
  const Outcome o = read(kB, body);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.parts.size(), 100000u);
}

TEST(Multipart, Boundaries) {
  const struct {
    std::string b;
    int ok;
  } cases[] = {
      {"a", 1},
      {std::string(70, 'z'), 1},
      {std::string(71, 'z'), 0},
      {"", 0},
      {"----WebKitFormBoundary7MA4YWxkTrZu0gW", 1},
      {"'()+_,-./:=? 09AZaz", 1},
      {"ends in a blank ", 0},
      {"has\"quote", 0},
      {"semi;colon", 0},
      {"tab\there", 0},
      {std::string("nul\0x", 5), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.b);
    EXPECT_EQ(multipart_boundary_ok(c.b), c.ok);
    char reason[1000] = "";
    const MultipartHandler h{nullptr, on_begin, on_data, on_end};
    Multipart *m = multipart_new(c.b, &h, reason);
    EXPECT_EQ(m != nullptr, c.ok == 1);
    if (m == nullptr) {
      EXPECT_STREQ(reason,
                   "The form's boundary is not valid: 1 to 70 letters, digits, blanks or '()+_,-./:=? characters, "
                   "not ending in a blank");
    }
    multipart_free(m);
  }
}

TEST(Multipart, HeaderValues) {
  const struct {
    const char *value;
    const char *param;
    int got;
    const char *want;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "boundary", 1, "abc"},
      {"multipart/form-data; boundary=\"a b;c\"", "boundary", 1, "a b;c"},
      {"multipart/form-data; BOUNDARY = abc ; charset=x", "boundary", 1, "abc"},
      {"multipart/form-data; boundary=", "boundary", 1, ""},
      {"multipart/form-data; boundary", "boundary", 0, ""},
      {"multipart/form-data", "boundary", 0, ""},
      {"text/plain; xboundary=1; boundary=2", "boundary", 1, "2"},
      {"text/plain; boundary=1; boundary=2", "boundary", 1, "1"},
      {"text/plain; a=\"x;boundary=1\"; boundary=2", "boundary", 1, "2"},
      {"text/plain; boundary=\"abc", "boundary", -1, ""},
      {"text/plain; charset=\"utf-8\"junk; boundary=q", "boundary", 1, "q"},
      {"boundary=notaparam", "boundary", 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    char out[100] = "x";
    EXPECT_EQ(multipart_param(c.value, c.param, out, sizeof out), c.got);
    EXPECT_STREQ(out, c.want);
  }
  char small[4];
  EXPECT_EQ(multipart_param("a; b=\"12345\"", "b", small, sizeof small), 1);
  EXPECT_STREQ(small, "123");
  char type[20];
  EXPECT_EQ(multipart_media_type("  Multipart/Form-Data ; boundary=x", type, sizeof type), 19);
  EXPECT_STREQ(type, "multipart/form-data");
  EXPECT_EQ(multipart_media_type("Application/JSON", type, 5), 4);
  EXPECT_STREQ(type, "appl");
  EXPECT_EQ(multipart_media_type("", type, sizeof type), 0);
}

}  // namespace
