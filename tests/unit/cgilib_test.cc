// Tests of the form input decoder: decoding rules, lookup precedence, the
// lists' order, reading the body from standard input (fd 0 is redirected
// inside the test), the root name, bounded cost on large bodies, and the
// bodies of the other types (multipart and JSON) with their files and
// refusals.

#include "cgilib.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json.h"
#include "testutil.h"

#if defined(__SANITIZE_ADDRESS__)
#define PV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PV_ASAN 1
#endif
#endif

namespace {

// A heap copy of exactly s.size() + 1 bytes, so that the address sanitizer
// sees any read or write past the terminator.
std::unique_ptr<char[]> exact(const std::string &s) {
  std::unique_ptr<char[]> p(new char[s.size() + 1]);
  std::memcpy(p.get(), s.c_str(), s.size() + 1);
  return p;
}

void decode(const std::string &query, const std::string &body) {
  cgi_decode_ref(query.c_str());
  auto b = exact(body);
  cgi_decode_content(b.get());
}

std::vector<std::pair<std::string, std::string>> items(const Pair *p) {
  std::vector<std::pair<std::string, std::string>> v;
  for (; p != nullptr; p = p->next) v.emplace_back(p->var, p->val);
  return v;
}

struct DecodeCase {
  const char *name;
  std::string query;
  std::string body;
  std::string field;
  std::string want;
};

TEST(CgiDecode, FieldsAndLookup) {
  const DecodeCase cases[] = {
      {"body wins over query", "a=1&b=2", "a=3", "a", "3"},
      {"query field not in body", "a=1&b=2", "a=3", "b", "2"},
      {"empty body value gives way to query", "a=1", "a=", "a", "1"},
      {"empty value in query only", "a=", "", "a", ""},
      {"plus and escape", "", "name=J+Smith%21", "name", "J Smith!"},
      {"escaped plus stays", "", "a=+%2B+", "a", " + "},
      {"last value wins in body", "", "a=1&a=2", "a", "2"},
      {"last value wins in query", "a=1&a=2", "", "a", "2"},
      {"%41", "", "a=%41", "a", "A"},
      {"%4a lower case", "", "a=%4a", "a", "J"},
      {"%4A upper case", "", "a=%4A", "a", "J"},
      {"not hex: zz", "", "a=%zz", "a", "S"},
      {"escaped = splits name", "", "a%3Db=c", "a", "b=c"},
      {"escaped & stays in value", "", "a=b%26c", "a", "b&c"},
      {"second = belongs to value", "", "a=b=c", "a", "b=c"},
      {"empty name", "", "=v", "", "v"},
      {"%00 ends the value", "", "a=1%00zz", "a", "1"},
      {"%00 in the name drops the piece", "", "a%00=1", "a", ""},
      {"CR LF kept", "", "a=x%0D%0Ay", "a", "x\r\ny"},
      {"letter case matters", "", "Name=x", "name", ""},
      {"pieces without = dropped", "", "&&junk&x=1&", "junk", ""},
      {"field after empty pieces", "", "&&junk&x=1&", "x", "1"},
      {"% at end of value", "", "a=%", "a", "%"},
      {"% and one character at end", "", "a=%4", "a", "%4"},
      {"% at end of a middle piece", "", "a=1%&b=2", "a", "1%"},
      {"piece after short escape intact", "", "a=%4&b=2", "b", "2"},
      {"% and one character at end of query", "q=%4", "", "q", "%4"},
      {"high bytes valued as signed", "", "a=%\xff\xff", "a", "\xbf"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    decode(c.query, c.body);
    EXPECT_EQ(cgi_get(c.field.c_str()), c.want);
  }
}

TEST(CgiDecode, ListsHoldEachNameOnceNewestFirst) {
  decode("q=1&p=2&q=3", "b=1&a=2&b=3&c=4&a=&d");
  using V = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(items(cgi_form_list()), (V{{"c", "4"}, {"a", ""}, {"b", "3"}}));
  EXPECT_EQ(items(cgi_query_list()), (V{{"p", "2"}, {"q", "3"}}));
}

TEST(CgiDecode, EachDecodeReplacesItsList) {
  decode("q=1", "x=1");
  decode("r=2", "y=2");
  EXPECT_STREQ(cgi_get("x"), "");
  EXPECT_STREQ(cgi_get("q"), "");
  EXPECT_STREQ(cgi_get("y"), "2");
  EXPECT_STREQ(cgi_get("r"), "2");
  cgi_decode_ref(nullptr);
  cgi_decode_content(nullptr);
  EXPECT_EQ(cgi_form_list(), nullptr);
  EXPECT_EQ(cgi_query_list(), nullptr);
  EXPECT_STREQ(cgi_get(nullptr), "");
}

TEST(CgiDecode, QueryCopyLeavesTextAlone) {
  const std::string q = "a=J+%41&b";
  auto text = exact(q);
  EXPECT_EQ(cgi_decode_ref(text.get()), 1);
  EXPECT_STREQ(text.get(), q.c_str());
  EXPECT_STREQ(cgi_get("a"), "J A");
}

TEST(CgiPieces, UnescapeStaysInsideItsText) {
  const std::pair<std::string, std::string> cases[] = {
      {"%", "%"},       {"%4", "%4"},   {"ab%", "ab%"},   {"%41%", "A%"},
      {"%41%4", "A%4"}, {"%%41", "T1"}, {"100%", "100%"}, {"", ""},
  };
  for (const auto &[in, want] : cases) {
    SCOPED_TRACE(in);
    auto p = exact(in);
    cgi_unescape_url(p.get());
    EXPECT_STREQ(p.get(), want.c_str());
  }
}

TEST(CgiPieces, X2c) {
  const std::pair<const char *, int> cases[] = {
      {"41", 'A'},  {"4a", 'J'},  {"4A", 'J'},  {"zz", 'S'}, {"00", 0},
      {"ff", 0xff}, {"FF", 0xff}, {"0D", '\r'}, {"7e", '~'},
  };
  for (const auto &[in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(static_cast<unsigned char>(x2c(in)), want);
  }
}

TEST(CgiPieces, GetwordAndPlus) {
  const struct {
    const char *line;
    const char *word;
    const char *rest;
  } cases[] = {
      {"a=1&b=2", "a=1", "b=2"}, {"abc", "abc", ""}, {"&x", "", "x"}, {"", "", ""}, {"a&&b", "a", "&b"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    auto line = exact(c.line);
    std::unique_ptr<char[]> word(new char[std::strlen(c.line) + 1]);
    cgi_getword(word.get(), line.get(), '&');
    EXPECT_STREQ(word.get(), c.word);
    EXPECT_STREQ(line.get(), c.rest);
  }
  char s[] = "+a++b+";
  cgi_plustospace(s);
  EXPECT_STREQ(s, " a  b ");
}

TEST(CgiRoot, RootName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/scripts/postvane.cgi", "postvane"},
      {"postvane.cgi", "postvane"},
      {"/x/y/name", "name"},
      {"/x/form.v2.cgi", "form"},
      {"", "quillbox"},
      {"/scripts/", "quillbox"},
      {"/scripts/.hidden", "quillbox"},
      {"C:\\web\\scripts\\form.exe", "form"},
      {"a\\b/c\\d.e", "d"},
      {"/" + std::string(1100, 'a') + "/tail.cgi", std::string(998, 'a')},
  };
  for (const auto &[script, want] : cases) {
    SCOPED_TRACE(script.substr(0, 40));
    char root[1000];
    std::memset(root, 'x', sizeof root);
    cgi_find_root(script.c_str(), root);
    EXPECT_EQ(root, want);
  }
}

// Standard input replaced by a file (or pipe) for the duration of a test.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(dup(0)) {
    dup2(fd, 0);
    close(fd);
  }
  ~StdinFrom() {
    dup2(saved_, 0);
    close(saved_);
  }
  StdinFrom(const StdinFrom &) = delete;
  StdinFrom &operator=(const StdinFrom &) = delete;

 private:
  int saved_;
};

void set_env(const char *name, const std::optional<std::string> &v) {
  if (v) {
    setenv(name, v->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

struct LengthCase {
  const char *name;
  std::optional<std::string> length;
  std::string body;
  off_t consumed;  // bytes of standard input read
  std::string a;   // field a afterwards ("old" when the form was left alone)
};

TEST(CgiDecodeStdin, ContentLengthRules) {
  const LengthCase cases[] = {
      {"unset", std::nullopt, "a=1", 0, "old"},
      {"empty", "", "a=1", 0, "old"},
      {"negative", "-5", "a=1", 0, "old"},
      {"not a number", "abc", "a=1", 0, "old"},
      {"zero", "0", "a=1", 0, "old"},
      {"blanks and sign", " \t+3", "a=1&b=2", 3, "1"},
      {"digits up to a letter", "3xyz", "a=123", 3, "1"},
      {"shorter than the body", "3", "a=123&a=4", 3, "1"},
      {"longer than the body", "100", "a=1&b=2", 7, "1"},
      {"exact", "7", "a=9&b=2", 7, "9"},
  };
  pvtest::TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    decode("", "a=old");
    std::string path = dir.file("body");
    pvtest::write_file(path, c.body);
    set_env("CONTENT_LENGTH", c.length);
    set_env("QUERY_STRING", std::nullopt);
    {
      StdinFrom in(open(path.c_str(), O_RDONLY));
      cgi_decode();
      EXPECT_EQ(lseek(0, 0, SEEK_CUR), c.consumed);
    }
    EXPECT_STREQ(cgi_get("a"), c.a.c_str());
  }
  unsetenv("CONTENT_LENGTH");
}

TEST(CgiDecodeStdin, QueryStringAlwaysDecoded) {
  decode("q=1", "");
  unsetenv("CONTENT_LENGTH");
  setenv("QUERY_STRING", "r=2", 1);
  cgi_decode();
  EXPECT_STREQ(cgi_get("q"), "");
  EXPECT_STREQ(cgi_get("r"), "2");
  unsetenv("QUERY_STRING");
  cgi_decode();
  EXPECT_EQ(cgi_query_list(), nullptr);
}

// A huge announced length with a short body, in a child whose address
// space is limited: reserving memory for the missing bytes would fail there.
void decode_short_body_in_small_process(const char *length) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "a=1&b=arrived", 13), 13);
  close(p[1]);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
#ifndef PV_ASAN
    // The sanitizer reserves terabytes of shadow memory, so only plain
    // builds can cap the address space.
    rlimit lim{1ULL << 30, 1ULL << 30};
    setrlimit(RLIMIT_AS, &lim);
#endif
    dup2(p[0], 0);
    setenv("CONTENT_LENGTH", length, 1);
    unsetenv("QUERY_STRING");
    cgi_decode();
    _exit(std::strcmp(cgi_get("b"), "arrived") == 0 && std::strcmp(cgi_get("a"), "1") == 0 ? 0 : 3);
  }
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CgiDecodeStdin, HugeLengthShortBody) {
  for (const char *len : {"2147483648", "4294967396", "99999999999999", "999999999999999999999999"}) {
    SCOPED_TRACE(len);
    decode_short_body_in_small_process(len);
  }
}

TEST(CgiDecodeStdin, BodyArrivingInPieces) {
  // The writer sends the body in three parts with pauses; the reader must
  // keep reading until the announced length, not stop at the first part.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(p[0]);
    const char *parts[] = {"a=1&b=", "tw", "o&c=3"};
    for (const char *s : parts) {
      if (write(p[1], s, std::strlen(s)) < 0) _exit(1);
      usleep(20000);
    }
    _exit(0);
  }
  close(p[1]);
  setenv("CONTENT_LENGTH", "13", 1);
  unsetenv("QUERY_STRING");
  {
    StdinFrom in(p[0]);
    cgi_decode();
  }
  waitpid(pid, nullptr, 0);
  unsetenv("CONTENT_LENGTH");
  EXPECT_STREQ(cgi_get("b"), "two");
  EXPECT_STREQ(cgi_get("c"), "3");
}

// The body limit, with standard input a pipe whose writer stays open unless
// a row closes it, as a web server may keep it: the decode must never wait
// for bytes beyond the announced length.
TEST(CgiDecodeStdin, BodyLimit) {
  struct Row {
    const char *name;
    long long limit;
    const char *length;
    std::string body;
    bool close_writer;
    const char *refused;  // the reason, or null when the body is taken
    const char *a;        // field a when the body is taken
    size_t left;          // bytes still in the pipe afterwards
  };
  const Row rows[] = {
      {"exactly the limit, writer open", 10, "10", "a=12345678", false, nullptr, "12345678", 0},
      {"exactly the limit, writer closed", 10, "10", "a=12345678", true, nullptr, "12345678", 0},
      {"one over the limit: nothing read", 10, "11", "a=123456789", false,
       "The form is too large (11 bytes, at most 10)", "", 11},
      {"huge announced length, short body", 10, "999999999999", "a=1", false,
       "The form is too large (999999999999 bytes, at most 10)", "", 3},
      {"longer than announced", 10, "5", "a=123&b=2", false, "The form is too large (more than 5 bytes, at most 10)",
       "", 3},
      {"shorter than announced", 10, "9", "a=123", true, nullptr, "123", 0},
      {"no limit: only the announced bytes", 0, "5", "a=123&b=2", false, nullptr, "123", 4},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    decode("", "old=1");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], row.body.data(), row.body.size()), static_cast<ssize_t>(row.body.size()));
    if (row.close_writer) close(p[1]);
    const int reader = dup(p[0]);
    set_env("CONTENT_LENGTH", row.length);
    unsetenv("QUERY_STRING");
    cgi_set_max_body(row.limit);
    const auto t0 = std::chrono::steady_clock::now();
    {
      StdinFrom in(p[0]);
      cgi_decode();
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    char reason[1000] = "";
    if (row.refused != nullptr) {
      EXPECT_EQ(cgi_body_error(reason), 413);
      EXPECT_STREQ(reason, row.refused);
      EXPECT_EQ(cgi_form_list(), nullptr);
    } else {
      EXPECT_EQ(cgi_body_error(reason), 0);
      EXPECT_STREQ(cgi_get("a"), row.a);
      EXPECT_STREQ(cgi_get("old"), "");
    }
    if (!row.close_writer) close(p[1]);
    char rest[64];
    ssize_t n = read(reader, rest, sizeof rest);
    EXPECT_EQ(static_cast<size_t>(n < 0 ? 0 : n), row.left);
    close(reader);
  }
  cgi_set_max_body(0);
  unsetenv("CONTENT_LENGTH");
}

double seconds_to_decode(const std::string &body) {
  auto b = exact(body);
  auto t0 = std::chrono::steady_clock::now();
  cgi_decode_content(b.get());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Bounded, not a benchmark: a cost that grows with the square of the body
// takes tens of seconds here (minutes under the sanitizers, whose checked
// allocations alone make a linear decode several times slower).
#ifdef PV_ASAN
constexpr double kBoundSeconds = 8.0;
#else
constexpr double kBoundSeconds = 2.0;
#endif

TEST(CgiDecodeCost, MegabyteOfAmpersands) {
  EXPECT_LT(seconds_to_decode(std::string(1 << 20, '&')), kBoundSeconds);
  EXPECT_EQ(cgi_form_list(), nullptr);
}

TEST(CgiDecodeCost, HundredThousandDistinctNames) {
  constexpr int kNames = 100000;
  std::string body;
  // Appended rather than "literal" + string, on which g++ 12 at -O3 gives a
  // false -Wrestrict warning.
  for (int i = 0; i < kNames; i++) {
    const std::string n = std::to_string(i);
    body.append("n").append(n).append("=v").append(n).append("&");
  }
  body += "n7=last";
  EXPECT_LT(seconds_to_decode(body), kBoundSeconds);
  EXPECT_STREQ(cgi_get("n0"), "v0");
  EXPECT_STREQ(cgi_get("n7"), "last");
  EXPECT_STREQ(cgi_get("n99999"), "v99999");
  int count = 0;
  for (const Pair *p = cgi_form_list(); p != nullptr; p = p->next) count++;
  EXPECT_EQ(count, kNames);
  ASSERT_NE(cgi_form_list(), nullptr);
  EXPECT_STREQ(cgi_form_list()->var, "n99999");
}

// The same bodies read from standard input, where the fields are found
// through a table and the list is made on demand.
TEST(CgiDecodeCost, LargeBodiesFromStandardInput) {
  pvtest::TempDir dir;
  const std::string path = dir.path() + "/body";
  auto from_stdin = [&path](const std::string &body) {
    pvtest::write_file(path, body);
    StdinFrom in(open(path.c_str(), O_RDONLY));
    setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
    auto t0 = std::chrono::steady_clock::now();
    cgi_decode();
    unsetenv("CONTENT_LENGTH");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::string distinct;
  for (int i = 0; i < 100000; i++)
    distinct.append("n").append(std::to_string(i)).append("=v").append(std::to_string(i)).append("&");
  distinct += "n7=last&n99999=";
  EXPECT_LT(from_stdin(distinct), kBoundSeconds);
  EXPECT_STREQ(cgi_get("n0"), "v0");
  EXPECT_STREQ(cgi_get("n7"), "last");
  EXPECT_STREQ(cgi_get("n99999"), "");  // emptied by its last occurrence
  EXPECT_STREQ(cgi_get("n100000"), "");
  int count = 0;
  for (const Pair *p = cgi_form_list(); p != nullptr; p = p->next) count++;
  EXPECT_EQ(count, 100000);
  ASSERT_NE(cgi_form_list(), nullptr);
  EXPECT_STREQ(cgi_form_list()->var, "n99999");  // first met last, so in front
  EXPECT_STREQ(cgi_get("n7"), "last");

  std::string same;
  for (int i = 0; i < 200000; i++) same += "a=" + std::to_string(i) + "&";
  EXPECT_LT(from_stdin(same), kBoundSeconds);
  EXPECT_STREQ(cgi_get("a"), "199999");
  ASSERT_NE(cgi_form_list(), nullptr);
  EXPECT_EQ(cgi_form_list()->next, nullptr);
}

TEST(CgiDecodeCost, OneNameRepeated) {
  std::string body;
  for (int i = 0; i < 200000; i++) body += "a=" + std::to_string(i) + "&";
  EXPECT_LT(seconds_to_decode(body), kBoundSeconds);
  EXPECT_STREQ(cgi_get("a"), "199999");
  ASSERT_NE(cgi_form_list(), nullptr);
  EXPECT_EQ(cgi_form_list()->next, nullptr);
}

}  // namespace

namespace {

// The decoding rules spelled out the slow way: cut at '&', '+' to blanks,
// unescape, split at the first '=', and add with the list's own duplicate
// check (new names in front, the last value wins in place).
std::vector<std::pair<std::string, std::string>> reference(const std::string &text) {
  std::string t = text.substr(0, text.find('\0'));
  Pair *list = nullptr;
  std::size_t at = 0;
  while (at < t.size()) {
    std::size_t amp = t.find('&', at);
    if (amp == std::string::npos) amp = t.size();
    std::string piece = t.substr(at, amp - at);
    at = amp + 1;
    auto b = exact(piece);
    cgi_plustospace(b.get());
    cgi_unescape_url(b.get());
    char *eq = std::strchr(b.get(), '=');
    if (eq == nullptr) continue;
    *eq = '\0';
    pair_add(&list, b.get(), eq + 1, 1, 0);
  }
  auto v = items(list);
  pair_free(&list);
  return v;
}

}  // namespace

TEST(CgiDecode, AgreesWithTheRulesOnRandomText) {
  // Texts drawn from the characters that matter to the rules (separators,
  // escapes that make '=', '&', '+' and NUL, short escapes at the ends),
  // decoded both as a caller's text and as a body read from standard input.
  const char alphabet[] = "ab=&%+3D260F";
  pvtest::TempDir dir;
  const std::string path = dir.path() + "/body";
  unsigned seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const unsigned len = next() % 24;
    for (unsigned i = 0; i < len; ++i) text += alphabet[next() % (sizeof alphabet - 1)];
    SCOPED_TRACE(text);
    const auto want = reference(text);

    auto b = exact(text);
    cgi_decode_content(b.get());
    EXPECT_EQ(items(cgi_form_list()), want);

    pvtest::write_file(path, text);
    StdinFrom in(open(path.c_str(), O_RDONLY));
    setenv("CONTENT_LENGTH", std::to_string(text.size()).c_str(), 1);
    cgi_decode();
    unsetenv("CONTENT_LENGTH");
    if (!text.empty()) {
      // A body is looked up before its list is made, and after.
      for (const auto &[name, value] : want) EXPECT_EQ(cgi_get(name.c_str()), value) << name;
      EXPECT_STREQ(cgi_get("zz"), "");
      EXPECT_EQ(items(cgi_form_list()), want);
      for (const auto &[name, value] : want) EXPECT_EQ(cgi_get(name.c_str()), value) << name;
    }
  }
}

// Bodies of the other types: multipart/form-data and JSON, chosen by
// CONTENT_TYPE, their refusals, and the files of a multipart body.
namespace {

// Post body with this CONTENT_TYPE through standard input (a memory file)
// and return cgi_body_error's status, its reason in *reason.
int post(const std::string &type, const std::string &body, std::string *reason = nullptr,
         const std::string &length = "") {
  const int fd = memfd_create("body", 0);
  EXPECT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  lseek(fd, 0, SEEK_SET);
  setenv("CONTENT_TYPE", type.c_str(), 1);
  setenv("CONTENT_LENGTH", (length.empty() ? std::to_string(body.size()) : length).c_str(), 1);
  unsetenv("QUERY_STRING");
  {
    StdinFrom in(fd);
    cgi_decode();
  }
  unsetenv("CONTENT_TYPE");
  unsetenv("CONTENT_LENGTH");
  char why[1000] = "";
  const int status = cgi_body_error(why);
  if (reason != nullptr) *reason = why;
  return status;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string url_encoded(const Fields &fields) {
  std::string out;
  for (const auto &[name, value] : fields) {
    if (!out.empty()) out += '&';
    for (const std::string *s : {&name, &value}) {
      for (const char c : *s) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_') {
          out += c;
        } else if (c == ' ') {
          out += '+';
        } else {
          char hex[4];
          std::snprintf(hex, sizeof hex, "%%%02X", u);
          out += hex;
        }
      }
      if (s == &name) out += '=';
    }
  }
  return out;
}

const char kBoundary[] = "----formdata-7MA4YWxkTrZu0gW";
const std::string kMultipart = std::string("multipart/form-data; boundary=") + kBoundary;

std::string part(const std::string &disposition, const std::string &content, const std::string &headers = "") {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n" + headers +
         "\r\n" + content + "\r\n";
}
std::string text_part(const std::string &name, const std::string &value, const std::string &headers = "") {
  return part("name=\"" + name + "\"", value, headers);
}
std::string file_part(const std::string &name, const std::string &filename, const std::string &content,
                      const std::string &type = "application/octet-stream") {
  return part("name=\"" + name + "\"; filename=\"" + filename + "\"", content, "Content-Type: " + type + "\r\n");
}
const std::string kEnd = std::string("--") + kBoundary + "--\r\n";

std::string multipart(const Fields &fields) {
  std::string out;
  for (const auto &[name, value] : fields) out += text_part(name, value);
  return out + kEnd;
}

std::string json(const Fields &fields) {
  std::string out = "{";
  for (const auto &[name, value] : fields) {
    if (out.size() > 1) out += ',';
    json_string(name, &out);
    out += ':';
    json_string(value, &out);
  }
  return out + "}";
}

TEST(CgiBodies, SameFieldsWhateverTheEncoding) {
  const Fields fields = {
      {"name", "Zo\xC3\xAB \xC3\x9Cnal"},
      {"message", "line 1\r\nline 2\r\n\r\nline 4"},
      {"empty", ""},
      {"colour", "red"},
      {"signs", "a&b=c+d%20e;f\"g"},
      {"colour", "blue"},  // repeated: the last value wins, in the first's place
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
  };
  const Fields want = {
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {"signs", "a&b=c+d%20e;f\"g"},
      {"colour", "blue"},
      {"empty", ""},
      {"message", "line 1\r\nline 2\r\n\r\nline 4"},
      {"name", "Zo\xC3\xAB \xC3\x9Cnal"},
  };
  const struct {
    const char *type;
    std::string body;
  } encodings[] = {
      {"application/x-www-form-urlencoded", url_encoded(fields)},
      {"", url_encoded(fields)},
      {kMultipart.c_str(), multipart(fields)},
      {"application/json", json(fields)},
  };
  for (const auto &e : encodings) {
    SCOPED_TRACE(e.type);
    decode("", "old=1");
    std::string reason;
    EXPECT_EQ(post(e.type, e.body, &reason), 0) << reason;
    for (const auto &[name, value] : want) EXPECT_EQ(cgi_get(name.c_str()), value) << name;
    EXPECT_EQ(items(cgi_form_list()), want);
    EXPECT_STREQ(cgi_get("old"), "");
  }
}

TEST(CgiBodies, TypesTakenAndRefused) {
  const std::string ok_part = text_part("a", "1") + kEnd;
  const std::string b71(71, 'b');
  const struct {
    const char *name;
    std::string type;
    std::string body;
    int status;
    std::string reason;  // or, when taken, field a's value
  } rows[] = {
      {"URL-encoded with a charset", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "a=1", 0, "1"},
      {"quoted boundary", "multipart/form-data; boundary=\"" + std::string(kBoundary) + "\"", ok_part, 0, "1"},
      {"boundary among other parameters", "Multipart/Form-Data; charset=utf-8; Boundary=" + std::string(kBoundary),
       ok_part, 0, "1"},
      {"JSON with its charset", "application/json;charset=UTF-8", "{\"a\":1}", 0, "1"},
      {"JSON array joined", "application/json", "{\"a\":[\"x\",2,null,true]}", 0, "x, 2, , true"},
      {"JSON duplicate keys", "application/json", "{\"a\":\"x\",\"a\":\"y\"}", 0, "y"},
      {"plain text", "text/plain", "a=1", 415,
       "The form's content type (text/plain) is not taken: send application/x-www-form-urlencoded, "
       "multipart/form-data or application/json"},
      {"control characters in the type", "text/x\x01y", "a=1", 415,
       "The form's content type (text/x?y) is not taken: send application/x-www-form-urlencoded, "
       "multipart/form-data or application/json"},
      {"JSON in UTF-16", "application/json; charset=utf-16", "{}", 415,
       "The JSON body's character set (utf-16) is not taken: JSON is sent as UTF-8"},
      {"multipart without a boundary", "multipart/form-data", ok_part, 400,
       "The multipart form has no boundary parameter"},
      {"boundary of 71 characters", "multipart/form-data; boundary=" + b71, "--" + b71 + "\r\n", 400,
       "The form's boundary is not valid: 1 to 70 letters, digits, blanks or '()+_,-./:=? characters, not ending "
       "in a blank"},
      {"boundary that never appears", kMultipart, "a=1", 400, "The form's boundary does not appear in its body"},
      {"unterminated part", kMultipart, text_part("a", "1"), 400, "The form ends inside part 1"},
      {"part without a name", kMultipart, text_part("a", "1") + part("x=1", "2") + kEnd, 400,
       "Part 2 of the form has no name"},
      {"part in a charset not taken", kMultipart,
       text_part("a", "1") + text_part("b", "2", "Content-Type: text/plain; charset=koi8-r\r\n") + kEnd, 415,
       "Part 2 of the form is in a character set that is not taken (koi8-r): send UTF-8, US-ASCII, ISO-8859-1 or "
       "windows-1252"},
      {"_charset_ not taken", kMultipart, text_part("_charset_", "Shift_JIS") + ok_part, 415,
       "The form's character set (Shift_JIS) is not taken: send UTF-8, US-ASCII, ISO-8859-1 or windows-1252"},
      {"base64 part", kMultipart, text_part("a", "MQ==", "Content-Transfer-Encoding: base64\r\n") + kEnd, 415,
       "Part 1 of the form is sent in an encoding that is not taken (base64)"},
      {"a file and no sink", kMultipart, text_part("a", "1") + file_part("cv", "cv.pdf", "%PDF-1.4") + kEnd, 422,
       "This form does not take files"},
      {"JSON that does not parse", "application/json", "{\"a\":1,}", 400,
       "The JSON body does not parse at byte offset 7: expected a name in quotes"},
      {"JSON not UTF-8", "application/json", "{\"a\":\"\xE9\"}", 400,
       "The JSON body is not valid UTF-8 at byte offset 6"},
      {"JSON nested", "application/json", "{\"a\":1,\"b\":{}}", 422,
       "The JSON field (b) holds an object: only text, numbers, true, false, null and arrays of those are taken"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    decode("", "old=1");
    std::string reason;
    EXPECT_EQ(post(row.type, row.body, &reason), row.status);
    if (row.status == 0) {
      EXPECT_EQ(reason, "");
      EXPECT_STREQ(cgi_get("a"), row.reason.c_str());
    } else {
      EXPECT_EQ(reason, row.reason);
      EXPECT_EQ(cgi_form_list(), nullptr);  // nothing of it, nothing before it
      EXPECT_STREQ(cgi_get("a"), "");
      char refused[1000];
      EXPECT_NE(cgi_body_error(refused), 413);  // not for its size
    }
  }
  // Without a body the type does not matter, and the form stays as it was.
  decode("", "old=1");
  EXPECT_EQ(post("text/plain", ""), 0);
  EXPECT_STREQ(cgi_get("old"), "1");
}

TEST(CgiBodies, MultipartCharsets) {
  const std::string latin = "Zo\xEB \x80";             // windows-1252: Zoë €
  const std::string utf8 = "Zo\xC3\xAB \xE2\x82\xAC";  // the same in UTF-8
  const auto ct = [](const char *cs) { return std::string("Content-Type: text/plain; charset=") + cs + "\r\n"; };
  const struct {
    const char *name;
    std::string body;
    Fields want;  // these fields' values
  } rows[] = {
      {"no charset anywhere: as sent", text_part("a", latin) + kEnd, {{"a", latin}}},
      {"the part's own ISO-8859-1", text_part("a", latin, ct("ISO-8859-1")) + kEnd, {{"a", utf8}}},
      {"the part's own quoted windows-1252", text_part("a", latin, ct("\"windows-1252\"")) + kEnd, {{"a", utf8}}},
      {"US-ASCII read as browsers read it", text_part("a", latin, ct("us-ascii")) + kEnd, {{"a", utf8}}},
      {"the part's own UTF-8 kept", text_part("a", utf8, ct("utf-8")) + kEnd, {{"a", utf8}}},
      {"_charset_ applies to the parts before and after it, not to one with its own",
       text_part("a", latin) + text_part("_charset_", "iso-8859-1") + text_part("b", latin) +
           text_part("c", utf8, ct("UTF-8")) + kEnd,
       {{"a", utf8}, {"b", utf8}, {"c", utf8}, {"_charset_", "iso-8859-1"}}},
      {"_charset_ UTF-8: as sent", text_part("_charset_", "UTF-8") + text_part("a", latin) + kEnd, {{"a", latin}}},
      {"the last _charset_ counts",
       text_part("_charset_", "latin1") + text_part("a", latin) + text_part("_charset_", "utf8") + kEnd,
       {{"a", latin}}},
      {"a 0 byte ends a value",
       text_part("a", std::string("x\0y", 3)) + text_part("b", "2") + kEnd,
       {{"a", "x"}, {"b", "2"}}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::string reason;
    EXPECT_EQ(post(kMultipart, row.body, &reason), 0) << reason;
    for (const auto &[name, value] : row.want) EXPECT_EQ(cgi_get(name.c_str()), value) << name;
  }
}

// A file sink that writes down what it is given, and refuses on demand.
struct Sink {
  std::vector<std::string> events;    // "begin field|filename|type", "end", "abort"
  std::vector<std::string> contents;  // one per file begun
  std::string refuse_at;              // "begin", "data" or "end" of the last file: refuse there
  int files = 0;
  static int begin(void *ctx, const char *field, const char *filename, const char *type, int *status, char *reason) {
    auto &s = *static_cast<Sink *>(ctx);
    s.events.push_back(std::string("begin ") + field + "|" + filename + "|" + type);
    s.contents.emplace_back();
    return s.refused("begin", status, reason);
  }
  static int data(void *ctx, const char *bytes, size_t n, int *status, char *reason) {
    auto &s = *static_cast<Sink *>(ctx);
    if (n == 0 || n > 65536 || s.contents.empty()) s.events.push_back("bad piece");
    s.contents.back().append(bytes, n);
    return s.refused("data", status, reason);
  }
  static int end(void *ctx, int *status, char *reason) {
    auto &s = *static_cast<Sink *>(ctx);
    s.events.push_back("end");
    return s.refused("end", status, reason);
  }
  static void abort(void *ctx) { static_cast<Sink *>(ctx)->events.push_back("abort"); }
  int refused(const char *where, int *status, char *reason) const {
    if (refuse_at != where) return 1;
    *status = 413;
    std::strcpy(reason, "The files are too large (at most 10 MB)");
    return 0;
  }
  CgiFileSink record() { return {this, begin, data, end, abort}; }
};

// The sink is installed for the test's life only: the other tests post
// without one.
struct WithSink {
  explicit WithSink(Sink *s) {
    const CgiFileSink r = s->record();
    cgi_set_file_sink(&r);
  }
  ~WithSink() { cgi_set_file_sink(nullptr); }
  WithSink(const WithSink &) = delete;
  WithSink &operator=(const WithSink &) = delete;
};

TEST(CgiBodies, FilesGoToTheSinkAsSent) {
  std::string big;
  for (int i = 0; big.size() < 300000; i++) big += "\r\n--" + std::string(kBoundary) + std::to_string(i % 10);
  const std::string hostile = "../../etc/" + std::string(2000, 'n') + "%0D%0A%22x.php";
  const std::string body = text_part("name", "J Smith") + file_part("cv", "C:\\Users\\js\\cv.pdf", "%PDF-1.4\r\n") +
                           file_part("unused", "", "") +  // a file input left empty
                           file_part("photo", hostile, big, "Image/PNG") +
                           file_part("empty", "empty.txt", "", "text/plain") +
                           file_part("nul", std::string("x.php\0.jpg", 10), "<?php") + text_part("after", "2") + kEnd;
  Sink s;
  WithSink with(&s);
  std::string reason;
  ASSERT_EQ(post(kMultipart, body, &reason), 0) << reason;
  EXPECT_EQ(s.events, (std::vector<std::string>{"begin cv|C:\\Users\\js\\cv.pdf|application/octet-stream", "end",
                                                "begin photo|" + hostile + "|image/png", "end",
                                                "begin empty|empty.txt|text/plain", "end",
                                                "begin nul|x.php|application/octet-stream", "end"}));
  ASSERT_EQ(s.contents.size(), 4u);
  EXPECT_EQ(s.contents[0], "%PDF-1.4\r\n");
  EXPECT_TRUE(s.contents[1] == big);
  EXPECT_EQ(s.contents[2], "");
  EXPECT_EQ(s.contents[3], "<?php");
  // File parts are not fields; the text around them is.
  EXPECT_EQ(items(cgi_form_list()), (Fields{{"after", "2"}, {"name", "J Smith"}}));
}

TEST(CgiBodies, RefusedPostsDropTheirFiles) {
  const std::string two = file_part("a", "a.txt", "1") + file_part("b", "b.txt", "22") + text_part("t", "x");
  const struct {
    const char *name;
    std::string refuse_at;
    std::string body;
    int status;
    std::string reason;
    std::vector<std::string> events;
  } rows[] = {
      {"the sink refuses a file's begin",
       "begin",
       two + kEnd,
       413,
       "The files are too large (at most 10 MB)",
       {"begin a|a.txt|application/octet-stream", "abort"}},
      {"the sink refuses in the data",
       "data",
       two + kEnd,
       413,
       "The files are too large (at most 10 MB)",
       {"begin a|a.txt|application/octet-stream", "abort"}},
      {"the body breaks off after two files",
       "",
       two,
       400,
       "The form ends inside part 3",
       {"begin a|a.txt|application/octet-stream", "end", "begin b|b.txt|application/octet-stream", "end", "abort"}},
      {"a malformed part after a file",
       "",
       file_part("a", "a.txt", "1") + part("x=1", "") + kEnd,
       400,
       "Part 2 of the form has no name",
       {"begin a|a.txt|application/octet-stream", "end", "abort"}},
      {"no file begun: nothing to abort", "", text_part("t", "x"), 400, "The form ends inside part 1", {}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Sink s;
    s.refuse_at = row.refuse_at;
    WithSink with(&s);
    std::string reason;
    EXPECT_EQ(post(kMultipart, row.body, &reason), row.status);
    EXPECT_EQ(reason, row.reason);
    EXPECT_EQ(s.events, row.events);
    EXPECT_EQ(cgi_form_list(), nullptr);
  }
  // A sink that gives no status and no reason.
  Sink s;
  CgiFileSink r = s.record();
  r.begin = [](void *, const char *, const char *, const char *, int *, char *) { return 0; };
  cgi_set_file_sink(&r);
  std::string reason;
  EXPECT_EQ(post(kMultipart, two + kEnd, &reason), 500);
  EXPECT_EQ(reason, "The file was refused");
  EXPECT_EQ(s.events, (std::vector<std::string>{"abort"}));
  cgi_set_file_sink(nullptr);
}

TEST(CgiBodies, TruncatedAtEveryByte) {
  const std::string body = text_part("name", "J Smith") +
                           file_part("cv", "cv.txt", "file\r\n--" + std::string(kBoundary) + "x") +
                           text_part("message", "line 1\r\nline 2") + kEnd;
  for (size_t n = 1; n <= body.size(); n++) {
    SCOPED_TRACE(n);
    Sink s;
    WithSink with(&s);
    std::string reason;
    const int status = post(kMultipart, body.substr(0, n), &reason);
    if (status == 0) {
      // Only a body whole up to its closing delimiter is taken.
      EXPECT_GE(n, body.size() - 2);
      EXPECT_STREQ(cgi_get("name"), "J Smith");
      EXPECT_STREQ(cgi_get("message"), "line 1\r\nline 2");
      EXPECT_EQ(s.contents, (std::vector<std::string>{"file\r\n--" + std::string(kBoundary) + "x"}));
      EXPECT_EQ(s.events.back(), "end");
    } else {
      EXPECT_EQ(status, 400);
      EXPECT_EQ(cgi_form_list(), nullptr);
      EXPECT_EQ(!s.events.empty(), !s.contents.empty());
      if (!s.events.empty()) {
        EXPECT_EQ(s.events.back(), "abort");
      }
    }
  }
}

TEST(CgiBodies, BodyLimitHoldsForEveryType) {
  // A file larger than one read, so that it has begun when the end shows
  // the body to be longer than announced.
  const std::string mp = text_part("a", "1") + file_part("f", "f.txt", std::string(100000, 'f')) + kEnd;
  const std::string js = "{\"a\":\"1\"}";
  for (const auto &[type, body] : {std::pair{kMultipart, mp}, std::pair{std::string("application/json"), js}}) {
    SCOPED_TRACE(type);
    Sink s;
    WithSink with(&s);
    std::string reason;
    cgi_set_max_body(static_cast<long long>(body.size()));
    EXPECT_EQ(post(type, body, &reason), 0) << reason;
    EXPECT_STREQ(cgi_get("a"), "1");
    cgi_set_max_body(static_cast<long long>(body.size()) - 1);
    s.events.clear();
    EXPECT_EQ(post(type, body, &reason), 413);
    EXPECT_TRUE(s.events.empty());  // refused before a byte was read
    EXPECT_EQ(reason, "The form is too large (" + std::to_string(body.size()) + " bytes, at most " +
                          std::to_string(body.size() - 1) + ")");
    char refused[1000];
    EXPECT_EQ(cgi_body_error(refused), 413);
    EXPECT_EQ(reason, refused);
    // Announced shorter than it is: found at the end, and any file dropped.
    s.events.clear();
    cgi_set_max_body(1000000);
    EXPECT_EQ(post(type, body, &reason, std::to_string(body.size() - 1)), 413);
    EXPECT_EQ(reason,
              "The form is too large (more than " + std::to_string(body.size() - 1) + " bytes, at most 1000000)");
    if (type == kMultipart) {
      EXPECT_EQ(s.events, (std::vector<std::string>{"begin f|f.txt|application/octet-stream", "abort"}));
    }
    EXPECT_EQ(cgi_form_list(), nullptr);
    cgi_set_max_body(0);
  }
}

TEST(CgiBodies, HostileMultipartBodiesCostLittle) {
  std::string empty_parts;
  for (int i = 0; i < 100000; i++) empty_parts += text_part("e" + std::to_string(i % 1000), "");
  empty_parts += text_part("last", "yes") + kEnd;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(post(kMultipart, empty_parts), 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), kBoundSeconds);
  EXPECT_STREQ(cgi_get("last"), "yes");
  int count = 0;
  for (const Pair *p = cgi_form_list(); p != nullptr; p = p->next) count++;
  EXPECT_EQ(count, 1001);

  const std::string long_header = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" +
                                  std::string(1 << 20, 'h') + "\"\r\n\r\nx\r\n" + kEnd;
  std::string reason;
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(post(kMultipart, long_header, &reason), 400);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), kBoundSeconds);
  EXPECT_EQ(reason, "The header of part 1 of the form is longer than 8192 bytes");
}

}  // namespace
