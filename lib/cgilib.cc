// cgilib - CGI form input; see cgilib.h for the contract.

#include "cgilib.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lprintf.h"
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

// The body limit (0: none) and what the last decode refused: the announced
// length, and whether more than that arrived.
long long max_body = 0;
bool body_refused = false;
bool refused_longer = false;
long long refused_length = 0;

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

// Decode the terminated text in place into *list, replacing what it held.
// Pieces are found with memchr and decoded in one pass each; the fields
// are packed at the start of the text as "name\0value\0" (decoding only
// shrinks, so the packed text never overtakes the bytes still to be
// read), then the repeats are found with a hash table of the distinct
// names (or, should that fail, by sorting a table of all the fields). With
// `borrow` (the body, into `form`) the list keeps the text and its nodes
// (one block) point into it instead of holding copies, so a body takes its
// own size in memory once, plus a few words per distinct name.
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
  body_refused = refused_longer = false;
  if (len <= 0) return;
  if (max_body > 0 && len > max_body) {
    // Refused before a byte is read: the web server may drop the rest.
    body_refused = true;
    refused_length = len;
    release(&form);
    return;
  }
  std::size_t got = 0;
  bool longer = false;
  char *body = read_body(len, &got, max_body > 0 ? &longer : nullptr);
  if (body == nullptr) {
    release(&form);  // no memory for even one chunk: no fields
    return;
  }
  if (longer) {
    body_refused = refused_longer = true;
    refused_length = len;
    std::free(body);
    release(&form);
    return;
  }
  decode_into(&form, body, true);  // the list keeps the body
}

void cgi_set_max_body(long long max) { max_body = max > 0 ? max : 0; }

int cgi_body_refused(char *reason) {
  if (!body_refused) return 0;
  if (refused_longer) {
    lprintf(reason, kTextSize - 1, "The form is too large (more than %lld bytes, at most %lld)",
            refused_length, max_body);
  } else {
    lprintf(reason, kTextSize - 1, "The form is too large (%lld bytes, at most %lld)", refused_length,
            max_body);
  }
  return 1;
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
  return static_cast<char>(
      static_cast<unsigned char>((16 * value(what[0]) + value(what[1])) & 0xFF));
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
