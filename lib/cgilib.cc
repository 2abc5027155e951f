// cgilib - CGI form input; see cgilib.h for the contract.

#include "cgilib.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "json.h"
#include "lprintf.h"
#include "mime.h"
#include "multipart.h"
#include "safelib.h"

namespace {

// The body is read in chunks of at most this size; the buffer starts at one
// chunk (or the announced length, when smaller) and doubles only when the
// bytes already read fill it, so memory follows what actually arrived and
// never what CONTENT_LENGTH merely announces.
constexpr std::size_t kChunk = 65536;
// A body announced as larger than a chunk starts with a buffer this large:
// big enough that the C library gives it a mapping of its own, which then
// grows in place (pages are taken only as bytes arrive), rather than
// starting on the heap, where the copy left behind on the first move to a
// mapping would stay resident.
constexpr std::size_t kLargeStart = 4 * kChunk;

// The body limit (0: none), and how the last decode ended for its body:
// the HTTP status of its refusal (0: none) and the visitor's reason.
long long max_body = 0;
int body_status = 0;
char body_reason[kTextSize];

// Where a multipart body's files go (have_sink false: nowhere).
CgiFileSink sink;
bool have_sink = false;

// A text from the client shown in a reason (a content type, a charset):
// enough to recognise it, on one line.
constexpr std::size_t kShown = 60;

// What an array of a JSON body's scalars becomes: its items joined.
constexpr const char kJsonJoin[] = ", ";

Pair *query = nullptr;
Pair *form = nullptr;
// The body cgi_decode read, when `form` points into it: its nodes then
// hold no copies of their own (the body is the one copy of the fields in
// memory), and they are released together with it. The nodes themselves
// are one block (form_nodes), not one allocation each.
char *form_text = nullptr;
Pair *form_nodes = nullptr;
const char kEmpty[] = "";

// The body's fields found through a hash table rather than a list: each
// used slot holds 1 + the offset in form_text of the last occurrence of a
// name (its value follows the name's terminator), so a field costs 4 to 8
// bytes of table and no node until someone asks for the list
// (cgi_form_list), which is then made once from the table. kListed marks,
// while the list is made, the names given a node already.
struct FormTable {
  std::uint32_t *slots = nullptr;  // null: the body's fields are in `form`
  std::size_t mask = 0;            // slots - 1
  std::size_t fields = 0;          // fields in the packed text
  std::size_t names = 0;           // distinct names
  bool listed = false;             // `form` made from the table
};
FormTable table;
constexpr std::uint32_t kListed = 0x80000000U;

// One decoded field in the packed text (see decode_into): where its name
// starts, the name's length, and where its value starts. 32-bit offsets
// keep the table small; a text of 4 GiB or more is decoded without it.
struct Field {
  std::uint32_t off;
  std::uint32_t nlen;
  std::uint32_t voff;
};

// CONTENT_LENGTH in the manner of atol: leading white space, a sign, then
// decimal digits up to the first other character; no digits give 0. Values
// beyond the range saturate instead of wrapping, so a huge length stays
// huge and positive (and is then read only as far as bytes arrive).
long long parse_length(const char *s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = (*s++ == '-');
  long long n = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    int d = *s - '0';
    n = (n > (LLONG_MAX - d) / 10) ? LLONG_MAX : n * 10 + d;
  }
  return neg ? -n : n;
}

// Read up to len bytes of standard input as they come. Returns a
// terminated buffer (to be freed) holding the bytes that arrived before end
// of input, an error or the announced length, whichever came first; null
// when not even the first chunk of memory could be had. With `longer`, the
// read that can complete the announced length asks for one byte more: when
// that byte was already waiting it comes with the rest, *longer is set, and
// the buffer holds len + 1 bytes without a terminator. A read returns what
// is there without waiting for the extra byte, so a web server that keeps
// standard input open is not waited on, and no separate query is made.
char *read_body(long long len, std::size_t *nread, bool *longer) {
  const auto want = static_cast<unsigned long long>(len);
  std::size_t cap = static_cast<std::size_t>(std::min<unsigned long long>(want, want > kChunk ? kLargeStart : kChunk));
  auto *buf = static_cast<char *>(std::malloc(cap + 1));
  if (buf == nullptr) return nullptr;
  std::size_t got = 0;
  while (got < want) {
    if (got == cap) {
      unsigned long long grown = std::min<unsigned long long>(want, 2ULL * cap);
      if (grown > SIZE_MAX - 1) grown = SIZE_MAX - 1;
      auto *more = static_cast<char *>(std::realloc(buf, static_cast<std::size_t>(grown) + 1));
      if (more == nullptr) break;  // decode what arrived so far
      buf = more;
      cap = static_cast<std::size_t>(grown);
    }
    std::size_t room = std::min<std::size_t>(cap - got, kChunk);
    room = static_cast<std::size_t>(std::min<unsigned long long>(room, want - got));
    // The byte after the announced ones goes where the terminator would.
    const bool last = longer != nullptr && room == want - got;
    ssize_t r = read(0, buf + got, room + (last ? 1 : 0));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
    if (got > want) {
      *longer = true;
      *nread = got;
      return buf;
    }
  }
  buf[got] = '\0';
  *nread = got;
  return buf;
}

// Empties *list, whichever way its nodes hold their texts.
void release(Pair **list) {
  if (list == &form) {
    std::free(table.slots);
    table = FormTable{};
  }
  if (list == &form && (form_text != nullptr || form_nodes != nullptr)) {
    if (form_nodes != nullptr) {
      std::free(form_nodes);
      form_nodes = nullptr;
      form = nullptr;
    } else {
      pair_free(&form);  // copies made when the node block could not be had
    }
    std::free(form_text);
    form_text = nullptr;
    return;
  }
  pair_free(list);
}

// Decodes one piece [r, end) (its '+' as blanks, its %XY escapes by x2c; a
// '%' with fewer than two characters after it in the piece stays as it is;
// a decoded NUL ends the piece) to w, which never runs ahead of r. Returns
// the end of what was written; *eq is the first '=' written, or null.
char *decode_piece(const char *r, const char *end, char *w, char **eq) {
  *eq = nullptr;
  while (r < end) {
    char c = *r;
    if (c == '+') {
      c = ' ';
      r++;
    } else if (c == '%' && end - r > 2) {
      // '+' turns into a blank before the escapes are decoded, so "%+4"
      // is valued as "% 4" was.
      const char hex[2] = {r[1] == '+' ? ' ' : r[1], r[2] == '+' ? ' ' : r[2]};
      c = x2c(hex);
      r += 3;
      if (c == '\0') break;
    } else {
      r++;
    }
    if (c == '=' && *eq == nullptr) *eq = w;
    *w++ = c;
  }
  return w;
}

// The fields of the packed text, one entry each, in text order.
bool index_fields(const char *text, Field *fields, std::size_t n) {
  const char *p = text;
  for (std::size_t i = 0; i < n; i++) {
    const std::size_t nlen = std::strlen(p);
    const char *value = p + nlen + 1;
    fields[i] = Field{static_cast<std::uint32_t>(p - text), static_cast<std::uint32_t>(nlen),
                      static_cast<std::uint32_t>(value - text)};
    p = value + std::strlen(value) + 1;
  }
  return true;
}

// Each name of fields[0, n) once, at the place of its first occurrence and
// with its last value, in text order in fields[0, result). The fields are
// sorted by (length, bytes, place) to find the repeats, which no choice of
// names can make slower than n log n comparisons, each bounded by the
// shorter name.
std::size_t sorted_distinct(const char *text, Field *fields, std::size_t n) {
  std::sort(fields, fields + n, [text](const Field &a, const Field &b) {
    if (a.nlen != b.nlen) return a.nlen < b.nlen;
    const int c = std::memcmp(text + a.off, text + b.off, a.nlen);
    return c != 0 ? c < 0 : a.off < b.off;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && fields[j].nlen == fields[i].nlen &&
           std::memcmp(text + fields[j].off, text + fields[i].off, fields[i].nlen) == 0) {
      j++;
    }
    const std::uint32_t last_value = fields[j - 1].voff;
    fields[kept] = fields[i];        // the first occurrence ...
    fields[kept].voff = last_value;  // ... with the last value
    kept++;
    i = j;
  }
  std::sort(fields, fields + kept, [](const Field &a, const Field &b) { return a.off < b.off; });
  return kept;
}

// A name's hash, keyed with the random bytes the kernel hands every
// process (no system call), so that which names collide can't be known in
// advance.
std::uint64_t name_hash(const char *s, std::size_t len) {
  static std::uint64_t key = 0;
  if (key == 0) {
    const auto *rnd = reinterpret_cast<const unsigned char *>(getauxval(AT_RANDOM));
    if (rnd != nullptr) std::memcpy(&key, rnd, sizeof key);
    key |= 1;
  }
  std::uint64_t h = key ^ (len * 0x9E3779B97F4A7C15ULL);
  for (std::size_t i = 0; i < len; i += 8) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, s + i, std::min<std::size_t>(8, len - i));
    h = (h ^ chunk) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  h *= 0x94D049BB133111EBULL;
  return h ^ (h >> 29);
}

// The same result as sorted_distinct, in time linear in the text: one
// pass over the packed fields with a hash table of the distinct names, so
// memory follows the distinct names, not the fields. Null (and *kept
// untouched) when memory runs short or the table's probes grow beyond a
// fixed multiple of the fields: the caller then sorts instead, so no
// choice of names makes this worse than the sort.
Field *hashed_distinct(const char *text, std::size_t n, std::size_t *kept) {
  Field *out = nullptr;
  std::uint32_t *slot = nullptr;  // index + 1 into out; 0 is free
  std::size_t k = 0, kcap = 0, scap = 0, probes = 0;
  bool ok = true;
  const char *p = text;
  for (std::size_t i = 0; i < n && ok; i++) {
    const std::size_t nlen = std::strlen(p);
    const char *value = p + nlen + 1;
    const Field f{static_cast<std::uint32_t>(p - text), static_cast<std::uint32_t>(nlen),
                  static_cast<std::uint32_t>(value - text)};
    p = value + std::strlen(value) + 1;
    if (2 * (k + 1) > scap) {  // at most half full: grow and place the names again
      const std::size_t ncap = scap == 0 ? 64 : 2 * scap;
      auto *grown = static_cast<std::uint32_t *>(std::calloc(ncap, sizeof(std::uint32_t)));
      if (grown == nullptr) {
        ok = false;
        break;
      }
      for (std::size_t e = 0; e < k; e++) {
        std::size_t j = name_hash(text + out[e].off, out[e].nlen) & (ncap - 1);
        while (grown[j] != 0) j = (j + 1) & (ncap - 1);
        grown[j] = static_cast<std::uint32_t>(e + 1);
      }
      std::free(slot);
      slot = grown;
      scap = ncap;
    }
    std::size_t j = name_hash(text + f.off, f.nlen) & (scap - 1);
    for (;;) {
      const std::uint32_t e = slot[j];
      if (e == 0) {
        if (k == kcap) {
          const std::size_t ncap = kcap == 0 ? 16 : 2 * kcap;
          auto *more = static_cast<Field *>(std::realloc(out, ncap * sizeof(Field)));
          if (more == nullptr) {
            ok = false;
            break;
          }
          out = more;
          kcap = ncap;
        }
        out[k] = f;
        slot[j] = static_cast<std::uint32_t>(++k);
        break;
      }
      Field &seen = out[e - 1];
      if (seen.nlen == f.nlen && std::memcmp(text + seen.off, text + f.off, f.nlen) == 0) {
        seen.voff = f.voff;  // the last value wins; the place stays
        break;
      }
      j = (j + 1) & (scap - 1);
      if (++probes > 8 * n + 1024) {
        ok = false;
        break;
      }
    }
  }
  std::free(slot);
  if (!ok) {
    std::free(out);
    return nullptr;
  }
  *kept = k;
  return out;
}

// The slot of the name [name, name + len) in the table: the one holding
// it, or the free one where it would go. The stored names are terminated
// texts inside the packed text, compared without reading past their end.
std::size_t table_slot(const char *text, const char *name, std::size_t len, std::size_t *probes) {
  std::size_t j = name_hash(name, len) & table.mask;
  for (;;) {
    const std::uint32_t e = table.slots[j] & ~kListed;
    if (e == 0) return j;
    const char *stored = text + (e - 1);
    if (std::strncmp(stored, name, len) == 0 && stored[len] == '\0') return j;
    j = (j + 1) & table.mask;
    ++*probes;
  }
}

// Fills the table with the n packed fields of text: sized from n so that
// it is at most 4/5 full and never grows (calloc'd, so only the pages its
// names land on are touched). False, with no table, when memory runs short
// or the probes grow beyond a fixed multiple of the fields (names chosen
// to collide): the caller then makes the list as for any other text.
bool table_fill(const char *text, std::size_t n) {
  std::size_t cap = 16;
  while (cap - cap / 5 < n) cap *= 2;
  table.slots = static_cast<std::uint32_t *>(std::calloc(cap, sizeof(std::uint32_t)));
  if (table.slots == nullptr) return false;
  table.mask = cap - 1;
  std::size_t probes = 0;
  const char *p = text;
  for (std::size_t i = 0; i < n; i++) {
    const std::size_t nlen = std::strlen(p);
    const char *value = p + nlen + 1;
    const std::size_t j = table_slot(text, p, nlen, &probes);
    if (table.slots[j] == 0) table.names++;
    table.slots[j] = static_cast<std::uint32_t>(p - text) + 1;  // the last value wins
    p = value + std::strlen(value) + 1;
    if (probes > 8 * n + 1024) {
      std::free(table.slots);
      table = FormTable{};
      return false;
    }
  }
  table.fields = n;
  return true;
}

// The value of the body's field var through the table; kEmpty when absent.
const char *table_find(const char *var) {
  std::size_t probes = 0;
  const std::size_t len = std::strlen(var);
  const std::uint32_t e = table.slots[table_slot(form_text, var, len, &probes)] & ~kListed;
  return e == 0 ? kEmpty : form_text + (e - 1) + len + 1;
}

// `form` made from the table: one node for each name, at the place of its
// first occurrence and with its last value, new names in front, as the
// list of any other text is. The nodes are one block pointing into the
// body; without memory for the block, nodes with copies.
void table_list() {
  table.listed = true;
  auto *block = static_cast<Pair *>(std::malloc(table.names * sizeof(Pair)));
  form_nodes = block;
  Pair *head = nullptr;
  std::size_t made = 0, probes = 0;
  char *p = form_text;
  for (std::size_t i = 0; i < table.fields; i++) {
    const std::size_t nlen = std::strlen(p);
    char *next = p + nlen + 1;
    next += std::strlen(next) + 1;
    std::uint32_t &slot = table.slots[table_slot(form_text, p, nlen, &probes)];
    if ((slot & kListed) == 0) {
      char *value = form_text + (slot - 1) + nlen + 1;
      slot |= kListed;
      if (block != nullptr) {
        block[made] = Pair{p, value, head};
        head = &block[made++];
      } else {
        pair_add(&head, p, value, 0, 0);
      }
    }
    p = next;
  }
  form = head;
}

// Adds the distinct fields (text order) to *list with the results of one
// pair_add_real call per field in text order with the duplicate check on:
// new names in front. The names are distinct already, so the check could
// never match: each node goes in front without a walk.
void add_distinct(Pair **list, char *text, const Field *fields, std::size_t kept, bool borrow) {
  Pair *block = nullptr;
  if (borrow && kept > 0) block = static_cast<Pair *>(std::malloc(kept * sizeof(Pair)));
  if (borrow) form_nodes = block;
  Pair *head = *list;
  for (std::size_t i = 0; i < kept; i++) {
    char *name = text + fields[i].off;
    char *value = text + fields[i].voff;
    if (block != nullptr) {
      block[i] = Pair{name, value, head};
      head = &block[i];
    } else {
      pair_add(&head, name, value, 0, 0);  // a copy (the node block could not be had)
    }
  }
  *list = head;
}

// install - the n packed fields of text ("name\0value\0" each, len bytes
// in all) as *list, which is empty: the repeats are found with a hash table
// of the distinct names (or, should that fail, by sorting a table of all
// the fields), the last value of a name wins and the name keeps the place
// of its first occurrence, new names in front. With `borrow` (a body, into
// `form`) the list keeps the text (which must come from malloc) and its
// nodes (one block) point into it instead of holding copies, so a body
// takes its own size in memory once, plus a few words per distinct name;
// and the nodes are made only when cgi_form_list asks for them.
void install(Pair **list, char *text, std::size_t len, std::size_t n, bool borrow) {
  if (borrow) form_text = text;
  if (n == 0) return;
  // The body: looked up through a table, the list made only when asked for.
  if (borrow && len < kListed && table_fill(text, n)) return;

  std::size_t kept = 0;
  Field *fields = nullptr;
  if (len < UINT32_MAX) {
    fields = hashed_distinct(text, n, &kept);
    if (fields == nullptr) {
      fields = static_cast<Field *>(std::malloc(n * sizeof(Field)));
      if (fields != nullptr && index_fields(text, fields, n)) kept = sorted_distinct(text, fields, n);
    }
  }
  if (fields == nullptr) {
    // No table (no memory for one, or a text of 4 GiB): the list's own
    // duplicate check gives the same result, slower, with copies.
    const char *p = text;
    Pair *head = nullptr;
    for (std::size_t i = 0; i < n; i++) {
      const char *value = p + std::strlen(p) + 1;
      pair_add(&head, p, value, 1, 0);
      p = value + std::strlen(value) + 1;
    }
    *list = head;
    return;
  }
  add_distinct(list, text, fields, kept, borrow);
  std::free(fields);
}

// Decode the terminated URL-encoded text in place into *list, replacing
// what it held. Pieces are found with memchr and decoded in one pass each;
// the fields are packed at the start of the text as "name\0value\0"
// (decoding only shrinks, so the packed text never overtakes the bytes
// still to be read), then installed. With `borrow` (the body, into `form`)
// the list keeps the text.
void decode_into(Pair **list, char *text, bool borrow = false) {
  release(list);
  const std::size_t len = std::strlen(text);
  const char *const end = text + len;
  const char *r = text;
  char *w = text;
  std::size_t n = 0;
  while (r < end) {
    if (*r == '&') {  // empty pieces, in runs
      r++;
      continue;
    }
    const auto *amp = static_cast<const char *>(std::memchr(r, '&', static_cast<std::size_t>(end - r)));
    const char *stop = amp != nullptr ? amp : end;
    char *eq;
    char *out = decode_piece(r, stop, w, &eq);
    r = amp != nullptr ? amp + 1 : end;
    if (eq == nullptr) continue;  // no '=': dropped, nothing kept of it
    *eq = '\0';
    *out++ = '\0';  // within the piece's own bytes and its '&' (or terminator)
    w = out;
    n++;
  }
  install(list, text, len, n, borrow);
}

// refuse - the body is refused with this status and reason; `form` is
// left empty.
[[gnu::format(printf, 2, 3)]] void refuse(int status, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  lvprintf(body_reason, kTextSize - 1, fmt, ap);
  va_end(ap);
  body_status = status;
  release(&form);
}

// shown - s as a reason shows it: at most kShown bytes, cut on a character
// boundary where s is UTF-8, control characters as '?'.
std::string shown(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const int n = mime_utf8_seq(s);
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    if (out.size() + len > kShown) break;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else {
      out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  return out;
}

// The fields of a multipart or JSON body as they are decoded, packed as
// "name\0value\0" in memory from malloc (so that `form` can keep it as
// form_text, as it keeps a URL-encoded body).
struct Packed {
  char *p;
  std::size_t len, cap;
  std::size_t fields;
};

// put - append n bytes; false when memory ran out (the text is then as it
// was).
bool put(Packed &b, const char *s, std::size_t n) {
  if (n == 0) return true;
  if (n > b.cap - b.len) {
    std::size_t cap = b.cap == 0 ? 4096 : b.cap;
    while (n > cap - b.len) {
      if (cap > SIZE_MAX / 2) return false;
      cap *= 2;
    }
    auto *more = static_cast<char *>(std::realloc(b.p, cap));
    if (more == nullptr) return false;
    b.p = more;
    b.cap = cap;
  }
  std::memcpy(b.p + b.len, s, n);
  b.len += n;
  return true;
}

// put_field - a whole field, name and value each cut at a 0 byte.
bool put_field(Packed &b, std::string_view name, std::string_view value) {
  name = name.substr(0, name.find('\0'));
  value = value.substr(0, value.find('\0'));
  if (!put(b, name.data(), name.size()) || !put(b, "", 1) || !put(b, value.data(), value.size()) || !put(b, "", 1)) {
    return false;
  }
  b.fields++;
  return true;
}

// The character sets a text field may come in: kept as sent (none named),
// UTF-8, or windows-1252 (which browsers use for US-ASCII and ISO-8859-1
// as well, by the WHATWG encoding standard's labels).
enum Charset { kAsSent, kUtf8, kCp1252, kUnknown };

Charset charset_of(std::string_view label) {
  while (!label.empty() && (label.front() == ' ' || label.front() == '\t')) label.remove_prefix(1);
  while (!label.empty() && (label.back() == ' ' || label.back() == '\t')) label.remove_suffix(1);
  if (label.empty()) return kAsSent;
  if (label.size() > 20) return kUnknown;
  char low[21];
  for (std::size_t i = 0; i < label.size(); i++) {
    const char c = label[i];
    low[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view l(low, label.size());
  for (const char *u : {"utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8"}) {
    if (l == u) return kUtf8;
  }
  for (const char *w :
       {"windows-1252", "x-cp1252", "cp1252", "iso-8859-1", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987",
        "iso-ir-100", "latin1", "l1", "csisolatin1", "ibm819", "cp819", "us-ascii", "ascii", "ansi_x3.4-1968"}) {
    if (l == w) return kCp1252;
  }
  return kUnknown;
}

constexpr const char kCharsetsTaken[] = "send UTF-8, US-ASCII, ISO-8859-1 or windows-1252";

// to_utf8 - the bytes of b from `from` on, read as windows-1252, made
// UTF-8 in place (grown as needed). False when memory ran out.
bool to_utf8(Packed &b, std::size_t from) {
  const std::string_view v(b.p + from, b.len - from);
  bool ascii = true;
  for (const char c : v) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return true;
  std::string u;
  mime_cp1252_utf8(v, &u);
  b.len = from;
  return put(b, u.data(), u.size());
}

// The read of one multipart body: the fields so far, the part being read,
// and the refusal when there is one. It is large (the part's names are
// kept for a file's deferred begin, and the read buffer is here), so it is
// taken from the heap only for a multipart body, never from the stack.
struct FormRead {
  Packed out;
  // The fields whose part named its own charset (field numbers, in
  // order): the _charset_ field's charset does not apply to them.
  std::uint32_t *own;
  std::size_t nown, capown;
  Charset fallback;  // from the _charset_ field
  int status;        // the refusal's status (0: the parser's own, a 400)
  char reason[kTextSize];
  // The part being read.
  bool file;       // it has a filename
  bool cut;        // a 0 byte was met in its value: the rest is dropped
  bool begun;      // its file was given to the sink's begin
  bool any_begun;  // some file of this body was
  bool charset_field;
  Charset charset;
  std::size_t value_at;  // where its value starts in out
  char field[kMultipartHeaderMax + 1];
  char filename[kMultipartHeaderMax + 1];
  char type[kMultipartHeaderMax + 1];
  char in[kChunk];  // standard input's bytes
};

int short_of_memory(FormRead &f) {
  f.status = 500;
  lprintf(f.reason, kTextSize - 1, "No memory to read the form");
  return 0;
}

int sink_refused(FormRead &f, int status) {
  f.status = status >= 400 && status <= 599 ? status : 500;
  if (f.reason[0] == '\0') lprintf(f.reason, kTextSize - 1, "The file was refused");
  return 0;
}

bool file_begin(FormRead &f) {
  f.begun = f.any_begun = true;
  int status = 0;
  f.reason[0] = '\0';
  if (sink.begin(sink.ctx, f.field, f.filename, f.type, &status, f.reason) != 0) return true;
  sink_refused(f, status);
  return false;
}

int part_begin(void *ctx, const MultipartPart *p) {
  auto &f = *static_cast<FormRead *>(ctx);
  const char *e = p->encoding;
  if (*e != '\0' && std::strcmp(e, "7bit") != 0 && std::strcmp(e, "8bit") != 0 && std::strcmp(e, "binary") != 0) {
    f.status = 415;
    lprintf(f.reason, kTextSize - 1, "Part %d of the form is sent in an encoding that is not taken (%s)", p->number,
            shown(e).c_str());
    return 0;
  }
  f.file = p->filename != nullptr;
  f.cut = f.begun = false;
  if (f.file) {
    // Kept for the sink's begin, which waits for the file's first byte:
    // each text is at most the header block, so it fits.
    ncpy(f.field, p->name, kMultipartHeaderMax);
    ncpy(f.filename, p->filename, kMultipartHeaderMax);
    ncpy(f.type, p->type, kMultipartHeaderMax);
    return 1;
  }
  f.charset = charset_of(p->charset);
  if (f.charset == kUnknown) {
    f.status = 415;
    lprintf(f.reason, kTextSize - 1, "Part %d of the form is in a character set that is not taken (%s): %s", p->number,
            shown(p->charset).c_str(), kCharsetsTaken);
    return 0;
  }
  f.charset_field = std::strcmp(p->name, "_charset_") == 0;
  if (!put(f.out, p->name, std::strlen(p->name) + 1)) return short_of_memory(f);
  f.value_at = f.out.len;
  return 1;
}

int part_data(void *ctx, const char *bytes, std::size_t n) {
  auto &f = *static_cast<FormRead *>(ctx);
  if (f.file) {
    if (!have_sink) {
      f.status = 422;
      lprintf(f.reason, kTextSize - 1, "This form does not take files");
      return 0;
    }
    if (!f.begun && !file_begin(f)) return 0;
    int status = 0;
    f.reason[0] = '\0';
    return sink.data(sink.ctx, bytes, n, &status, f.reason) != 0 ? 1 : sink_refused(f, status);
  }
  if (f.cut) return 1;
  if (const void *zero = std::memchr(bytes, '\0', n)) {
    n = static_cast<std::size_t>(static_cast<const char *>(zero) - bytes);
    f.cut = true;
  }
  return put(f.out, bytes, n) ? 1 : short_of_memory(f);
}

int part_end(void *ctx) {
  auto &f = *static_cast<FormRead *>(ctx);
  if (f.file) {
    if (!f.begun) {
      // No content: a file input left empty, or nowhere to put an empty file.
      if (!have_sink || f.filename[0] == '\0') return 1;
      if (!file_begin(f)) return 0;
    }
    int status = 0;
    f.reason[0] = '\0';
    return sink.end(sink.ctx, &status, f.reason) != 0 ? 1 : sink_refused(f, status);
  }
  if (f.charset == kCp1252 && !to_utf8(f.out, f.value_at)) return short_of_memory(f);
  if (f.charset != kAsSent) {
    if (f.nown == f.capown) {
      const std::size_t cap = f.capown == 0 ? 16 : 2 * f.capown;
      auto *more = static_cast<std::uint32_t *>(std::realloc(f.own, cap * sizeof *f.own));
      if (more == nullptr) return short_of_memory(f);
      f.own = more;
      f.capown = cap;
    }
    f.own[f.nown++] = static_cast<std::uint32_t>(f.out.fields);
  }
  if (f.charset_field) {
    const std::string_view label(f.out.p + f.value_at, f.out.len - f.value_at);
    const Charset c = charset_of(label);
    if (c == kUnknown) {
      f.status = 415;
      lprintf(f.reason, kTextSize - 1, "The form's character set (%s) is not taken: %s", shown(label).c_str(),
              kCharsetsTaken);
      return 0;
    }
    f.fallback = c;
  }
  if (!put(f.out, "", 1)) return short_of_memory(f);
  f.out.fields++;
  return 1;
}

// with_fallback - the fields of f.out with the values of the parts that
// named no charset converted from the _charset_ field's windows-1252.
bool with_fallback(FormRead &f) {
  Packed b{};
  const char *p = f.out.p;
  std::size_t k = 0;  // the next of f.own
  for (std::size_t i = 0; i < f.out.fields; i++) {
    const std::size_t nlen = std::strlen(p);
    const char *value = p + nlen + 1;
    const std::size_t vlen = std::strlen(value);
    const bool own = k < f.nown && f.own[k] == i;
    if (own) k++;
    bool ok = put(b, p, nlen + 1);
    const std::size_t at = b.len;
    ok = ok && put(b, value, vlen) && (own || to_utf8(b, at)) && put(b, "", 1);
    if (!ok) {
      std::free(b.p);
      return false;
    }
    p = value + vlen + 1;
  }
  b.fields = f.out.fields;
  std::free(f.out.p);
  f.out = b;
  return true;
}

// read_chunk - the next bytes of standard input into buf, at most room of
// them (room + 1 on the read that can complete the announced length when
// a limit is set, to see a body longer than announced). 0 at the end of
// input or on an error.
ssize_t read_chunk(char *buf, std::size_t room, bool last) {
  for (;;) {
    const ssize_t r = read(0, buf, room + (last ? 1 : 0));
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? 0 : r;
  }
}

// decode_multipart - len bytes of standard input read as a multipart body
// as they arrive, into `form`; or the body refused.
void decode_multipart(long long len, std::string_view boundary) {
  auto *f = static_cast<FormRead *>(std::calloc(1, sizeof(FormRead)));
  if (f == nullptr) {
    refuse(500, "No memory to read the form");
    return;
  }
  const MultipartHandler h{f, part_begin, part_data, part_end};
  Multipart *m = multipart_new(boundary, &h, f->reason);
  int r = m != nullptr ? 1 : short_of_memory(*f);
  const auto want = static_cast<unsigned long long>(len);
  unsigned long long got = 0;
  bool longer = false;
  while (r == 1 && got < want) {
    const std::size_t room = static_cast<std::size_t>(std::min<unsigned long long>(kChunk - 1, want - got));
    const ssize_t n = read_chunk(f->in, room, max_body > 0 && room == want - got);
    if (n <= 0) break;
    got += static_cast<unsigned long long>(n);
    if (got > want) {
      longer = true;
      break;
    }
    r = multipart_feed(m, f->in, static_cast<std::size_t>(n), f->reason);
  }
  if (r == 1 && !longer) r = multipart_finish(m, f->reason);
  if (r == 1 && !longer && f->fallback == kCp1252 && !with_fallback(*f)) r = short_of_memory(*f);
  multipart_free(m);
  std::free(f->own);
  if (r == 1 && !longer) {
    release(&form);
    install(&form, f->out.p, f->out.len, f->out.fields, true);
  } else {
    std::free(f->out.p);
    if (f->any_begun && sink.abort != nullptr) sink.abort(sink.ctx);
    if (longer) {
      refuse(413, "The form is too large (more than %lld bytes, at most %lld)", len, max_body);
    } else {
      refuse(r == 0 && f->status == 0 ? 400 : f->status, "%s", f->reason);
    }
  }
  std::free(f);
}

int json_member(void *ctx, std::string_view name, std::string_view value) {
  return put_field(*static_cast<Packed *>(ctx), name, value) ? 1 : 0;
}

// decode_json - len bytes of standard input read as a JSON body into
// `form`; or the body refused.
void decode_json(long long len) {
  std::size_t got = 0;
  bool longer = false;
  char *body = read_body(len, &got, max_body > 0 ? &longer : nullptr);
  if (body == nullptr) {
    refuse(500, "No memory to read the form");
    return;
  }
  if (longer) {
    std::free(body);
    refuse(413, "The form is too large (more than %lld bytes, at most %lld)", len, max_body);
    return;
  }
  Packed out{};
  int status = 0;
  char why[kTextSize];
  const int ok = json_flat_object(std::string_view(body, got), kJsonJoin, json_member, &out, &status, why);
  std::free(body);
  if (ok == 0) {
    std::free(out.p);
    if (status == 0) {
      refuse(500, "No memory to read the form");
    } else {
      refuse(status, "%s", why);
    }
    return;
  }
  release(&form);
  install(&form, out.p, out.len, out.fields, true);
}

// decode_urlencoded - len bytes of standard input read as a URL-encoded
// body into `form`, the list keeping the body.
void decode_urlencoded(long long len) {
  std::size_t got = 0;
  bool longer = false;
  char *body = read_body(len, &got, max_body > 0 ? &longer : nullptr);
  if (body == nullptr) {
    release(&form);  // no memory for even one chunk: no fields
    return;
  }
  if (longer) {
    std::free(body);
    refuse(413, "The form is too large (more than %lld bytes, at most %lld)", len, max_body);
    return;
  }
  decode_into(&form, body, true);
}

}  // namespace

void cgi_find_root(const char *script, char *rootname) {
  char path[kTextSize];
  ncpy(path, script != nullptr ? script : "", kTextSize - 1);
  const char *name = path;
  for (const char *c = path; *c != '\0'; c++) {
    if (*c == '/' || *c == '\\') name = c + 1;
  }
  ncpy(rootname, name, kTextSize - 1);
  char *dot = std::strchr(rootname, '.');
  if (dot != nullptr) *dot = '\0';
  if (*rootname == '\0') ncpy(rootname, "quillbox", kTextSize - 1);
}

void cgi_decode() {
  long long len = parse_length(lib_mygetenv("CONTENT_LENGTH"));
  cgi_decode_ref(lib_mygetenv("QUERY_STRING"));
  body_status = 0;
  body_reason[0] = '\0';
  if (len <= 0) return;

  const char *ctype = lib_mygetenv("CONTENT_TYPE");
  char type[kShown * 2];
  multipart_media_type(ctype, type, sizeof type);
  enum { kUrl, kMultipart, kJson } kind;
  char param[kMultipartBoundaryMax * 2];
  if (type[0] == '\0' || std::strcmp(type, "application/x-www-form-urlencoded") == 0) {
    kind = kUrl;
  } else if (std::strcmp(type, "multipart/form-data") == 0) {
    kind = kMultipart;
    // Longer than any boundary, so that one cut here is still refused.
    const int got = multipart_param(ctype, "boundary", param, sizeof param);
    if (got == 0) return refuse(400, "The multipart form has no boundary parameter");
    if (got < 0 || !multipart_boundary_ok(param)) {
      return refuse(400,
                    "The form's boundary is not valid: 1 to 70 letters, digits, blanks or '()+_,-./:=? characters, "
                    "not ending in a blank");
    }
  } else if (std::strcmp(type, "application/json") == 0) {
    kind = kJson;
    const Charset cs = multipart_param(ctype, "charset", param, sizeof param) != 0 ? charset_of(param) : kAsSent;
    if (cs != kUtf8 && cs != kAsSent) {
      return refuse(415, "The JSON body's character set (%s) is not taken: JSON is sent as UTF-8",
                    shown(param).c_str());
    }
  } else {
    return refuse(415,
                  "The form's content type (%s) is not taken: send application/x-www-form-urlencoded, "
                  "multipart/form-data or application/json",
                  shown(type).c_str());
  }
  if (max_body > 0 && len > max_body) {
    // Refused before a byte is read: the web server may drop the rest.
    return refuse(413, "The form is too large (%lld bytes, at most %lld)", len, max_body);
  }
  switch (kind) {
    case kUrl: decode_urlencoded(len); break;
    case kMultipart: decode_multipart(len, param); break;
    case kJson: decode_json(len); break;
  }
}

void cgi_set_max_body(long long max) { max_body = max > 0 ? max : 0; }

int cgi_body_error(char *reason) {
  if (body_status == 0) return 0;
  ncpy(reason, body_reason, kTextSize - 1);
  return body_status;
}

void cgi_set_file_sink(const CgiFileSink *s) {
  have_sink = s != nullptr;
  if (have_sink) sink = *s;
}

int cgi_decode_ref(const char *ref) {
  if (ref == nullptr) {
    pair_free(&query);
    return 1;
  }
  std::size_t n = std::strlen(ref);
  auto *copy = static_cast<char *>(std::malloc(n + 1));
  if (copy == nullptr) {
    pair_free(&query);
    return 1;
  }
  std::memcpy(copy, ref, n + 1);
  decode_into(&query, copy);
  std::free(copy);
  return 1;
}

void cgi_decode_content(char *bf) {
  if (bf == nullptr) {
    release(&form);
    return;
  }
  decode_into(&form, bf);
}

void cgi_getword(char *word, char *line, char stop) {
  std::size_t i = 0;
  for (; line[i] != '\0' && line[i] != stop; i++) word[i] = line[i];
  word[i] = '\0';
  if (line[i] != '\0') i++;
  std::memmove(line, line + i, std::strlen(line + i) + 1);
}

void cgi_plustospace(char *str) {
  for (; *str != '\0'; str++) {
    if (*str == '+') *str = ' ';
  }
}

void cgi_unescape_url(char *url) {
  char *w = url;
  const char *r = url;
  while (*r != '\0') {
    // r[2] is looked at only when r[1] is not the terminator, so a '%' at
    // the very end, or one character before it, never reads past the text.
    if (*r == '%' && r[1] != '\0' && r[2] != '\0') {
      *w++ = x2c(r + 1);
      r += 3;
    } else {
      *w++ = *r++;
    }
  }
  *w = '\0';
}

char x2c(const char *what) {
  auto value = [](char c) {
    int s = static_cast<signed char>(c);
    return s > '@' ? (s & 0xDF) - 55 : s - 48;
  };
  return static_cast<char>(static_cast<unsigned char>((16 * value(what[0]) + value(what[1])) & 0xFF));
}

const char *cgi_get(const char *var) {
  if (var == nullptr) return kEmpty;
  const char *v = table.slots != nullptr ? table_find(var) : pair_find(form, var);
  if (*v != '\0') return v;
  return pair_find(query, var);
}

const Pair *cgi_form_list() {
  if (table.slots != nullptr && !table.listed) table_list();
  return form;
}

const Pair *cgi_query_list() { return query; }
