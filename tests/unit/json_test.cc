// Tests of the JSON reader and writer: the values an object's members may
// hold and the text each becomes, every refusal with its exact reason,
// nesting bombs, and the writer's escapes (its output read back).

#include "json.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mime.h"

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

int collect(void *ctx, std::string_view name, std::string_view value) {
  static_cast<Members *>(ctx)->emplace_back(name, value);
  return 1;
}

struct Read {
  int ok;
  int status;
  std::string reason;
  Members members;
};

Read read(std::string_view text) {
  Read r{};
  char reason[1000] = "";
  r.ok = json_flat_object(text, ", ", collect, &r.members, &r.status, reason);
  r.reason = reason;
  return r;
}

TEST(JsonRead, MembersAndTheirTexts) {
  const struct {
    const char *name;
    std::string text;
    Members want;
  } cases[] = {
      {"empty object", "{}", {}},
      {"white space everywhere", " \t\r\n{ \"a\" : \"1\" , \"b\":\"2\" }\n ", {{"a", "1"}, {"b", "2"}}},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":\"1\"}", {{"a", "1"}}},
      {"numbers as written",
       "{\"i\":-0,\"f\":12.50,\"e\":1E+3,\"g\":-2.5e-7}",
       {{"i", "-0"}, {"f", "12.50"}, {"e", "1E+3"}, {"g", "-2.5e-7"}}},
      {"literals", "{\"t\":true,\"f\":false,\"n\":null}", {{"t", "true"}, {"f", "false"}, {"n", ""}}},
      {"escapes", R"({"s":"q\" b\\ s\/ \b\f\n\r\t"})", {{"s", "q\" b\\ s/ \b\f\n\r\t"}}},
      {"\\u escapes, a surrogate pair, U+0000",
       R"({"u":"\u00e9\u20AC\ud83d\ude00|\u0000|"})",
       {{"u", std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80|\0|", 12)}}},
      {"raw UTF-8 in names and values",
       "{\"Zo\xC3\xAB\":\"\xE6\x97\xA5\xE6\x9C\xAC\"}",
       {{"Zo\xC3\xAB", "\xE6\x97\xA5\xE6\x9C\xAC"}}},
      {"array of scalars joined", "{\"c\":[\"red\", 2, true, null, \"x\"]}", {{"c", "red, 2, true, , x"}}},
      {"empty array", "{\"c\":[ ]}", {{"c", ""}}},
      {"one-item array", "{\"c\":[\"a\"]}", {{"c", "a"}}},
      {"repeated names all handed over, in order",
       "{\"a\":\"1\",\"b\":\"2\",\"a\":\"3\"}",
       {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"empty name and value", "{\"\":\"\"}", {{"", ""}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(c.text);
    EXPECT_EQ(r.ok, 1) << r.reason;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.members, c.want);
  }
}

TEST(JsonRead, Refusals) {
  const std::string bomb(1 << 20, '[');
  const struct {
    const char *name;
    std::string text;
    int status;
    std::string reason;
  } cases[] = {
      {"invalid UTF-8 in a string", "{\"a\":\"x\xC3(\"}", 400, "The JSON body is not valid UTF-8 at byte offset 7"},
      {"an overlong form", "{\"a\":\"\xC0\xAF\"}", 400, "The JSON body is not valid UTF-8 at byte offset 6"},
      {"a surrogate in UTF-8", "{\"a\":\"\xED\xA0\x80\"}", 400, "The JSON body is not valid UTF-8 at byte offset 6"},
      {"Latin-1 outside a string", "{\xE9}", 400, "The JSON body is not valid UTF-8 at byte offset 1"},
      {"nothing but blanks", "  ", 400, "The JSON body does not parse at byte offset 2: the body ends early"},
      {"not JSON at all", "a=1&b=2", 400, "The JSON body does not parse at byte offset 0: expected an object"},
      {"top-level array", "[1,2]", 422, "The JSON body is not an object"},
      {"top-level string", "\"x\"", 422, "The JSON body is not an object"},
      {"unquoted name", "{a:1}", 400, "The JSON body does not parse at byte offset 1: expected a name in quotes"},
      {"trailing comma", "{\"a\":1,}", 400, "The JSON body does not parse at byte offset 7: expected a name in quotes"},
      {"no colon", "{\"a\" 1}", 400, "The JSON body does not parse at byte offset 5: expected ':'"},
      {"no comma", "{\"a\":1 \"b\":2}", 400, "The JSON body does not parse at byte offset 7: expected ',' or '}'"},
      {"cut after a value", "{\"a\":1", 400, "The JSON body does not parse at byte offset 6: the body ends early"},
      {"cut inside a string", "{\"a\":\"xy", 400, "The JSON body does not parse at byte offset 8: the body ends early"},
      {"cut after a backslash", "{\"a\":\"x\\", 400,
       "The JSON body does not parse at byte offset 8: the body ends early"},
      {"raw line feed in a string", "{\"a\":\"x\ny\"}", 400,
       "The JSON body does not parse at byte offset 7: a control character in a string"},
      {"bad escape", R"({"a":"\x"})", 400, "The JSON body does not parse at byte offset 6: a bad escape"},
      {"short \\u", R"({"a":"\u12"})", 400, "The JSON body does not parse at byte offset 6: a bad \\u escape"},
      {"lone high surrogate", R"({"a":"\ud83dx"})", 400,
       "The JSON body does not parse at byte offset 6: a \\u escape names half a character"},
      {"lone low surrogate", R"({"a":"\ude00"})", 400,
       "The JSON body does not parse at byte offset 6: a \\u escape names half a character"},
      {"leading zero", "{\"a\":01}", 400, "The JSON body does not parse at byte offset 6: expected ',' or '}'"},
      {"bare minus", "{\"a\":-}", 400, "The JSON body does not parse at byte offset 6: a bad number"},
      {"dot without digits", "{\"a\":1.}", 400, "The JSON body does not parse at byte offset 7: a bad number"},
      {"exponent without digits", "{\"a\":1e+}", 400, "The JSON body does not parse at byte offset 8: a bad number"},
      {"misspelt literal", "{\"a\":tru}", 400, "The JSON body does not parse at byte offset 5: expected a value"},
      {"no value", "{\"a\":}", 400, "The JSON body does not parse at byte offset 5: expected a value"},
      {"array not closed", "{\"a\":[1 2]}", 400, "The JSON body does not parse at byte offset 8: expected ',' or ']'"},
      {"text after the object", "{} x", 400, "The JSON body does not parse at byte offset 3: text after the object"},
      {"two objects", "{}{}", 400, "The JSON body does not parse at byte offset 2: text after the object"},
      {"object in a field", "{\"ok\":1,\"address\":{\"street\":\"x\"}}", 422,
       "The JSON field (address) holds an object: only text, numbers, true, false, null and arrays of those are taken"},
      {"array of objects", "{\"items\":[1,{\"a\":1}]}", 422,
       "The JSON field (items) holds an array with an array or object in it: only text, numbers, true, false and "
       "null are taken there"},
      {"array of arrays", "{\"m\":[[1]]}", 422,
       "The JSON field (m) holds an array with an array or object in it: only text, numbers, true, false and null "
       "are taken there"},
      {"a nesting bomb in a field, never closed", "{\"deep\":" + bomb, 422,
       "The JSON field (deep) holds an array with an array or object in it: only text, numbers, true, false and "
       "null are taken there"},
      {"a nesting bomb at the top", bomb, 422, "The JSON body is not an object"},
      {"a long name with controls, cut for the reason", "{\"" + std::string(58, 'n') + "\\n\xC3\xA9xyz\":{}}", 422,
       "The JSON field (" + std::string(58, 'n') +
           "?) holds an object: only text, numbers, true, false, null and "
           "arrays of those are taken"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    const Read r = read(c.text);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(JsonRead, TheCallerStopsTheRead) {
  int calls = 0;
  auto stop = [](void *ctx, std::string_view, std::string_view) {
    ++*static_cast<int *>(ctx);
    return 0;
  };
  char reason[1000] = "untouched";
  int status = -1;
  EXPECT_EQ(json_flat_object("{\"a\":1,\"b\":2}", ", ", stop, &calls, &status, reason), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(reason, "untouched");
}

TEST(JsonWrite, Escapes) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"q\" b\\", R"("q\" b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f\0", 4), R"("\u0001\u001f\u007f\u0000")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE9t\xE9", "\"\xEF\xBF\xBDt\xEF\xBF\xBD\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // overlong
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
      {"<b>&</b> 'x'", "\"<b>&</b> 'x'\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "x";
    json_string(c.in, &out);
    EXPECT_EQ(out, "x" + c.want);
  }
}

// Whatever the bytes, the writer's string is valid UTF-8 and valid JSON,
// and reads back as the text with each stray byte replaced by U+FFFD.
TEST(JsonWrite, AnyBytesReadBack) {
  unsigned seed = 7;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  const char pool[] = "a\"\\/\n\x01\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xED\xA0";
  for (int round = 0; round < 2000; round++) {
    std::string s;
    for (unsigned n = next() % 20; n > 0; n--) s += pool[next() % (sizeof pool - 1)];
    SCOPED_TRACE(s);
    std::string object = "{\"k\":";
    json_string(s, &object);
    object += "}";
    EXPECT_TRUE(mime_utf8_valid(object));
    const Read r = read(object);
    ASSERT_EQ(r.ok, 1) << r.reason;
    std::string want;
    for (size_t i = 0; i < s.size();) {
      const int n = mime_utf8_seq(std::string_view(s).substr(i));
      want += n > 0 ? s.substr(i, static_cast<size_t>(n)) : "\xEF\xBF\xBD";
      i += n > 0 ? static_cast<size_t>(n) : 1;
    }
    ASSERT_EQ(r.members.size(), 1u);
    EXPECT_EQ(r.members[0].second, want);
  }
}

}  // namespace
