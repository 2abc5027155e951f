// json - JSON reading and writing; see json.h for the contract.
//
// RFC 8259: the grammar (sections 2 to 7) and UTF-8 (section 8.1).
#include "json.h"

#include <cstdint>
#include <cstring>

#include "lprintf.h"
#include "mime.h"
#include "safelib.h"

namespace {

// A field name shown in a reason: enough to find it, short enough that the
// reason stays one readable line.
constexpr std::size_t kNameShown = 60;

constexpr const char kHex[] = "0123456789abcdef";

// The read of one text: where it is, and what went wrong (status 0: the
// member function stopped it).
struct Reader {
  std::string_view t;
  std::size_t i = 0;
  int *status;
  char *reason;
  std::string name;   // the member being read
  std::string value;  // its value as text
  std::string item;   // one item of an array
};

bool at_end(const Reader &r) { return r.i >= r.t.size(); }

void skip_ws(Reader &r) {
  while (r.i < r.t.size()) {
    const char c = r.t[r.i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    r.i++;
  }
}

// syntax - a 400 for the text at the reader's place; false, for returning.
bool syntax(Reader &r, const char *what) {
  if (at_end(r)) what = "the body ends early";
  *r.status = 400;
  lprintf(r.reason, kTextSize - 1, "The JSON body does not parse at byte offset %zu: %s", r.i, what);
  return false;
}

// shown - a member's name as a reason shows it: cut to kNameShown bytes on a
// character boundary (the text is valid UTF-8 by then), controls as '?'.
std::string shown(std::string_view name) {
  std::string s;
  std::size_t at = 0;
  while (at < name.size()) {
    const int n = mime_utf8_seq(name.substr(at));
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    if (s.size() + len > kNameShown) break;
    const auto c = static_cast<unsigned char>(name[at]);
    if (c < 0x20 || c == 0x7F) {
      s += '?';
    } else {
      s.append(name.substr(at, len));
    }
    at += len;
  }
  return s;
}

bool nested(Reader &r, const char *what) {
  *r.status = 422;
  lprintf(r.reason, kTextSize - 1, "The JSON field (%s) %s", shown(r.name).c_str(), what);
  return false;
}

void put_utf8(std::uint32_t cp, std::string *out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// hex4 - the four hexadecimal digits at t[i..i+4) as a number, or -1.
long hex4(std::string_view t, std::size_t i) {
  if (t.size() < 4 || i > t.size() - 4) return -1;
  long v = 0;
  for (std::size_t k = i; k < i + 4; k++) {
    const char c = t[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// string - the string at the reader's place (its opening quote) decoded
// into *out. Plain characters are copied a run at a time; the text is known
// to be well-formed UTF-8, so only the bytes below 0x20, '"' and '\' stop a
// run.
bool string(Reader &r, std::string *out) {
  out->clear();
  r.i++;  // the opening quote
  for (;;) {
    std::size_t run = r.i;
    while (run < r.t.size()) {
      const auto c = static_cast<unsigned char>(r.t[run]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      run++;
    }
    out->append(r.t.substr(r.i, run - r.i));
    r.i = run;
    if (at_end(r)) return syntax(r, "a string does not end");
    const char c = r.t[r.i];
    if (c == '"') {
      r.i++;
      return true;
    }
    if (c != '\\') return syntax(r, "a control character in a string");
    if (r.i + 1 >= r.t.size()) {
      r.i = r.t.size();
      return syntax(r, "a string does not end");
    }
    const char e = r.t[r.i + 1];
    switch (e) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '/': out->push_back('/'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        long cp = hex4(r.t, r.i + 2);
        if (cp < 0) return syntax(r, "a bad \\u escape");
        std::size_t len = 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax(r, "a \\u escape names half a character");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Section 7: a character beyond U+FFFF is a pair of escapes.
          const bool pair = r.i + 7 < r.t.size() && r.t[r.i + 6] == '\\' && r.t[r.i + 7] == 'u';
          const long lo = pair ? hex4(r.t, r.i + 8) : -1;
          if (lo < 0xDC00 || lo > 0xDFFF) return syntax(r, "a \\u escape names half a character");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          len = 12;
        }
        put_utf8(static_cast<std::uint32_t>(cp), out);
        r.i += len;
        continue;
      }
      default: return syntax(r, "a bad escape");
    }
    r.i += 2;
  }
}

bool digits(Reader &r) {
  const std::size_t from = r.i;
  while (!at_end(r) && r.t[r.i] >= '0' && r.t[r.i] <= '9') r.i++;
  return r.i > from;
}

// number - a number (section 6) at the reader's place, its text in *out.
bool number(Reader &r, std::string *out) {
  const std::size_t from = r.i;
  if (r.t[r.i] == '-') r.i++;
  if (at_end(r)) return syntax(r, "a bad number");
  if (r.t[r.i] == '0') {
    r.i++;
  } else if (!digits(r)) {
    return syntax(r, "a bad number");
  }
  if (!at_end(r) && r.t[r.i] == '.') {
    r.i++;
    if (!digits(r)) return syntax(r, "a bad number");
  }
  if (!at_end(r) && (r.t[r.i] == 'e' || r.t[r.i] == 'E')) {
    r.i++;
    if (!at_end(r) && (r.t[r.i] == '+' || r.t[r.i] == '-')) r.i++;
    if (!digits(r)) return syntax(r, "a bad number");
  }
  out->assign(r.t.substr(from, r.i - from));
  return true;
}

bool literal(Reader &r, std::string_view word, std::string_view text, std::string *out) {
  if (r.t.substr(r.i, word.size()) != word) return syntax(r, "expected a value");
  r.i += word.size();
  out->assign(text);
  return true;
}

// scalar - a string, number, true, false or null at the reader's place as
// text in *out; an object or array there is the caller's to judge.
bool scalar(Reader &r, std::string *out) {
  if (at_end(r)) return syntax(r, "expected a value");
  const char c = r.t[r.i];
  if (c == '"') return string(r, out);
  if (c == '-' || (c >= '0' && c <= '9')) return number(r, out);
  if (c == 't') return literal(r, "true", "true", out);
  if (c == 'f') return literal(r, "false", "false", out);
  if (c == 'n') return literal(r, "null", "", out);
  return syntax(r, "expected a value");
}

// value - a member's value at the reader's place as text in r.value.
bool value(Reader &r, const char *sep) {
  if (at_end(r)) return syntax(r, "expected a value");
  const char c = r.t[r.i];
  if (c == '{') {
    return nested(r, "holds an object: only text, numbers, true, false, null and arrays of those are taken");
  }
  if (c != '[') return scalar(r, &r.value);
  r.value.clear();
  r.i++;
  skip_ws(r);
  if (!at_end(r) && r.t[r.i] == ']') {
    r.i++;
    return true;
  }
  for (bool first = true;; first = false) {
    skip_ws(r);
    if (!at_end(r) && (r.t[r.i] == '[' || r.t[r.i] == '{')) {
      return nested(r,
                    "holds an array with an array or object in it: only text, numbers, true, false and "
                    "null are taken there");
    }
    if (!scalar(r, &r.item)) return false;
    if (!first) r.value += sep;
    r.value += r.item;
    skip_ws(r);
    if (at_end(r)) return syntax(r, "expected ',' or ']'");
    if (r.t[r.i] == ']') {
      r.i++;
      return true;
    }
    if (r.t[r.i] != ',') return syntax(r, "expected ',' or ']'");
    r.i++;
  }
}

// object - the object at the reader's place, each member handed to fn.
bool object(Reader &r, const char *sep, JsonMemberFn fn, void *ctx) {
  r.i++;  // '{'
  skip_ws(r);
  if (!at_end(r) && r.t[r.i] == '}') {
    r.i++;
    return true;
  }
  for (;;) {
    skip_ws(r);
    if (at_end(r) || r.t[r.i] != '"') return syntax(r, "expected a name in quotes");
    if (!string(r, &r.name)) return false;
    skip_ws(r);
    if (at_end(r) || r.t[r.i] != ':') return syntax(r, "expected ':'");
    r.i++;
    skip_ws(r);
    if (!value(r, sep)) return false;
    if (fn(ctx, r.name, r.value) == 0) return false;  // *status stays 0
    skip_ws(r);
    if (at_end(r) || (r.t[r.i] != '}' && r.t[r.i] != ',')) return syntax(r, "expected ',' or '}'");
    if (r.t[r.i++] == '}') return true;
  }
}

}  // namespace

int json_flat_object(std::string_view text, const char *sep, JsonMemberFn fn, void *ctx, int *status, char *reason) {
  *status = 0;
  const std::size_t good = mime_utf8_prefix(text);
  if (good < text.size()) {
    *status = 400;
    lprintf(reason, kTextSize - 1, "The JSON body is not valid UTF-8 at byte offset %zu", good);
    return 0;
  }
  Reader r{text, 0, status, reason, {}, {}, {}};
  if (text.substr(0, 3) == "\xEF\xBB\xBF") r.i = 3;  // a byte-order mark (section 8.1)
  skip_ws(r);
  if (!at_end(r) && r.t[r.i] != '{') {
    const char c = r.t[r.i];
    if (c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
      *status = 422;
      lprintf(reason, kTextSize - 1, "The JSON body is not an object");
      return 0;
    }
  }
  if (at_end(r) || r.t[r.i] != '{') return syntax(r, "expected an object") ? 1 : 0;
  if (!object(r, sep, fn, ctx)) return 0;
  skip_ws(r);
  if (!at_end(r)) return syntax(r, "text after the object") ? 1 : 0;
  return 1;
}

void json_string(std::string_view s, std::string *out) {
  out->push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      i++;
      continue;
    }
    if (c >= 0x80) {
      const int n = mime_utf8_seq(s.substr(i));
      if (n > 0) {
        i += static_cast<std::size_t>(n);
        continue;
      }
    }
    out->append(s.substr(run, i - run));
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      default:
        if (c >= 0x80) {
          out->append("\xEF\xBF\xBD");  // U+FFFD for a byte that starts no character
        } else {
          const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out->append(u, sizeof u);
        }
    }
    i++;
    run = i;
  }
  out->append(s.substr(run));
  out->push_back('"');
}
