// tpl - page templates: template variables and the template renderer.
// The contract is in tpl.h.

#include "tpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emsg.h"
#include "lib.h"
#include "lprintf.h"
#include "safelib.h"

namespace {

constexpr int kDirMax = kTplDirMax;       // characters of the directory
constexpr int kReadSize = kTextSize - 1;  // fgets size: at most 998 characters a read
constexpr int kPieceSize = 80000;         // a piece, terminator included
constexpr int kPieceMax = kPieceSize - 1;
constexpr int kBlockSize = 32000;  // one open block
constexpr int kBlockSlack = 10;    // room a piece must leave in the block
constexpr int kCondNameMax = 100;  // characters of a conditional's name
constexpr int kMaxHandlers = 100;

static_assert(kDirMax < kTextSize);
static_assert(kReadSize < kPieceMax, "a read line must fit one piece");

constexpr std::string_view kIfdef = "||ifdef||";
constexpr std::string_view kElse = "||else||";
constexpr std::string_view kEndif = "||endif||";
constexpr std::string_view kBegin = "||begin_";
constexpr std::string_view kEnd = "||end_";
constexpr std::string_view kDelim = "||";

const char kEmpty[] = "";

// Template variables, newest name first.
Vlist *vlist = nullptr;

// Renderer state.
char templates[kTextSize];
FILE *out_stream = nullptr;
int skipif = 0;
int nif = 0;

// The open block: tpl is null when none is open. tpl_cap is what the block
// may hold; it is 0 for a block whose buffer could not be had, which then
// collects nothing (every piece is refused as for a full block) but still
// opens and closes like any other.
char *tpl = nullptr;
int tpl_len = 0;
int tpl_cap = 0;
char no_block_room[1];

char *call_name[kMaxHandlers];
tpl_handler call_fn[kMaxHandlers];
int ncall = 0;

// The terminated rest of an "||end_" piece, for the block handler's name
// match; kept out of the stack because of its size. Filled just before the
// handler table is searched, and no longer needed once a handler runs, so
// a handler that renders text itself does not disturb its caller.
char piece[kPieceSize];

FILE *out() {
  if (out_stream == nullptr) out_stream = stdout;
  return out_stream;
}

// Page text on its way to the output stream, gathered so that a page's
// many short pieces take one call of the stream, not one each. Written out
// before anything else writes to the stream (a handler, a message of this
// module's own) and before every public function returns, so the stream
// sees the same bytes in the same order.
char obuf[4096];
std::size_t olen = 0;

// The area tpl_showfd reads a template into past the caller's first read.
// Kept here rather than in its frame: most templates come whole with that
// first read, and an unused area on the stack would deepen every call
// that renders the page.
char read_area[8192];

void out_flush() {
  if (olen > 0) fwrite_unlocked(obuf, 1, olen, out());
  olen = 0;
}

void out_put(const char *p, std::size_t n) {
  if (n > sizeof obuf - olen) {
    out_flush();
    if (n > sizeof obuf) {
      fwrite_unlocked(p, 1, n, out());
      return;
    }
  }
  memcpy(obuf + olen, p, n);
  olen += n;
}

// The node for `name`, compared byte for byte, or null. Taking a view lets
// the substitution look a name up where it stands in the line, with no copy
// and so no name buffer to overrun.
Vlist *lookup(std::string_view name) {
  for (Vlist *v = vlist; v != nullptr; v = v->next)
    if (name == v->var) return v;
  return nullptr;
}

const char *value_of(std::string_view name) {
  const Vlist *v = lookup(name);
  return v != nullptr ? v->val : kEmpty;
}

void release_block() {
  if (tpl != nullptr && tpl != no_block_room) free(tpl);
  tpl = nullptr;
  tpl_len = 0;
  tpl_cap = 0;
}

void open_block() {
  release_block();
  tpl = static_cast<char *>(malloc(kBlockSize));
  if (tpl != nullptr) {
    tpl_cap = kBlockSize;
  } else {
    emsg("tpl: no memory for a block buffer of %d bytes, its text is dropped\n", kBlockSize);
    tpl = no_block_room;
    tpl_cap = 0;
  }
  tpl[0] = '\0';
  tpl_len = 0;
}

// replace_into - the substitution of tpl_var_replace over `rest`, with
// `budget` the capacity it may fill, terminator included: a value is
// handed to put whole only when it leaves room for the terminator, a
// character only when it does; after the first refusal nothing more is
// put. put(data, len) gets the output in order, as runs of the line's own
// text and values.
template <typename Put>
void replace_into(std::string_view rest, long long budget, Put put) {
  // Once no "||" follows an opening pair anywhere, none follows any later
  // one either: the rest is text.
  bool closable = true;
  while (!rest.empty()) {
    // The run of text up to the next bar goes out in one piece, as far as
    // the budget lets its characters through one by one.
    std::size_t run = rest.find('|');
    if (run == std::string_view::npos || !closable) run = rest.size();
    if (run > 0) {
      if (static_cast<long long>(run) > budget - 1) {
        if (budget > 1) put(rest.data(), static_cast<std::size_t>(budget - 1));
        return;
      }
      put(rest.data(), run);
      budget -= static_cast<long long>(run);
      rest.remove_prefix(run);
      continue;
    }
    if (rest.starts_with(kDelim)) {
      const size_t close = rest.find(kDelim, kDelim.size());
      if (close != std::string_view::npos) {
        const char *val = value_of(rest.substr(kDelim.size(), close - kDelim.size()));
        const size_t vlen = strlen(val);
        budget -= static_cast<long long>(vlen);
        if (budget <= 0) return;
        if (vlen > 0) put(val, vlen);
        rest.remove_prefix(close + kDelim.size());
        continue;
      }
      closable = false;
    }
    // A bar that opens no reference is text.
    if (--budget <= 0) return;
    put(rest.data(), 1);
    rest.remove_prefix(1);
  }
}

// Writes one piece of text to the page with its references replaced, with
// a budget of 79999 bytes (terminator included), as if substituted into an
// 80000-byte buffer: at most 79998 characters of one piece are shown.
// Lines read from a template hold at most 998 characters, so only a
// caller's own very long line meets this limit.
void show_text(std::string_view pc) { replace_into(pc, kPieceMax, out_put); }

// linex - tpl_show_linex on a piece given by its extent (it holds no 0
// byte); `plain` when the caller knows it holds no bar.
int linex(std::string_view pc, bool plain = false);

// each_piece - a line given by its extent (it holds no 0 byte) cut into
// pieces, each handed to take(pc, plain) where it stands (plain: it holds
// no bar). Returns the result of the last piece.
template <typename Take>
int each_piece(std::string_view line, Take take) {
  std::size_t at = 0;
  for (;;) {
    // A run without bars, handed on in pieces of at most kPieceMax
    // characters. Its continuation starts with a character that is not a
    // bar, so it is text, never a directive.
    std::size_t bar = line.find('|', at);
    if (bar == std::string_view::npos) bar = line.size();
    while (bar - at > static_cast<std::size_t>(kPieceMax)) {
      take(line.substr(at, kPieceMax), true);
      at += kPieceMax;
    }
    // The text before the bar (possibly empty), or at the end of the line
    // the last piece, whose result is the line's.
    if (bar == line.size()) return take(line.substr(at), true);
    if (bar > at) take(line.substr(at, bar - at), true);
    // The bar piece: from the bar up to the next space, '<' or '>', or the
    // end of the line, at most kPieceMax characters.
    const std::size_t most = std::min(line.size(), bar + kPieceMax);
    std::size_t end = bar + 1;
    while (end < most && line[end] != ' ' && line[end] != '<' && line[end] != '>') ++end;
    take(line.substr(bar, end - bar), false);
    at = end;
  }
}

// show_line - tpl_show_line on a line given by its extent: each piece
// handed to linex.
int show_line(std::string_view line) {
  return each_piece(line, [](std::string_view pc, bool plain) { return linex(pc, plain); });
}

// each_read_line - the template open at fd read with plain reads and cut
// into the same lines a line-by-line read of at most 998 characters would
// give (see tpl_showfd), each handed to show(p, n) where it stands or, when
// it spans two reads, from `line`.
template <typename Show>
void each_read_line(int fd, long long size, const char *first, std::size_t first_len, Show show) {
  constexpr std::size_t kMost = kReadSize - 1;
  char *const own = read_area;
  constexpr std::size_t kOwnSize = sizeof read_area;
  char line[kReadSize];
  std::size_t have = 0;   // characters of the piece gathered in `line`
  long long left = size;  // with a size known, no read is spent on finding the end
  while (size < 0 || left > 0) {
    const char *buf = first;
    ssize_t n = static_cast<ssize_t>(first_len);
    if (first_len > 0) {
      first_len = 0;  // the caller's first read, then reads of our own
    } else {
      buf = own;
      const std::size_t ask = size < 0 ? kOwnSize : static_cast<std::size_t>(std::min<long long>(left, kOwnSize));
      n = read(fd, own, ask);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    left -= n;
    std::size_t at = 0;
    const auto got = static_cast<std::size_t>(n);
    while (at < got) {
      // The piece ends after a line feed or at kMost characters in all.
      const std::size_t room = kMost - have;
      const std::size_t span = std::min(room, got - at);
      const void *lf = memchr(buf + at, '\n', span);
      const std::size_t take =
          lf != nullptr ? static_cast<std::size_t>(static_cast<const char *>(lf) - (buf + at)) + 1 : span;
      const bool ends = lf != nullptr || take == room;
      if (!ends) {
        // The rest of this read starts a piece the next read goes on with.
        memcpy(line + have, buf + at, take);
        have += take;
      } else if (have == 0) {
        show(buf + at, take);
      } else {
        memcpy(line + have, buf + at, take);
        show(line, have + take);
        have = 0;
      }
      at += take;
    }
  }
  if (have > 0) show(line, have);
}

// Checker - what tpl_check knows of the template's directives so far.
struct Checker {
  long line = 1;               // the line the piece is in
  std::vector<long> open_ifs;  // the lines of the open ||ifdef||s
  long block = 0;              // the line of the open block, 0 none
  std::string problem;         // the first one found
  void note(const std::string &what) {
    if (problem.empty()) problem = what;
  }
  int take(std::string_view pc) {
    const std::string at = " in line " + std::to_string(line);
    if (pc.starts_with(kIfdef)) {
      open_ifs.push_back(line);
    } else if (pc.starts_with(kElse)) {
      if (open_ifs.empty()) note("||else||" + at + " has no ||ifdef|| before it");
    } else if (pc.starts_with(kEndif)) {
      if (open_ifs.empty()) {
        note("||endif||" + at + " has no ||ifdef|| before it");
      } else {
        open_ifs.pop_back();
      }
    } else if (pc.starts_with(kBegin)) {
      if (block != 0) note("||begin_" + at + " opens a block inside the one from line " + std::to_string(block));
      block = line;
    } else if (pc.starts_with(kEnd)) {
      const std::string_view rest = pc.substr(kEnd.size());
      if (block == 0) {
        note("||end_" + at + " has no ||begin_ before it");
      } else {
        bool handled = false;
        for (int i = 0; i < ncall && !handled; ++i) handled = rest.starts_with(call_name[i]);
        if (!handled) {
          // The name as written: the piece without the line end it runs to.
          std::string_view name = rest.substr(0, kCondNameMax);
          while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.remove_suffix(1);
          note("the block from line " + std::to_string(block) + " ends in ||end_" + std::string(name) +
               ", which no handler takes");
        }
        block = 0;
      }
    }
    return 1;
  }
};

}  // namespace

int tpl_var_add(const char *var, const char *val) {
  if (var == nullptr || val == nullptr) lib_abort();
  // The new value is copied before anything changes, so a failed copy
  // leaves the list exactly as it was.
  char *nval = strdup(val);
  if (nval == nullptr) {
    emsg("tpl_var_add: no memory for the value of (%s)\n", var);
    return 0;
  }
  if (Vlist *v = lookup(var); v != nullptr) {
    free(v->val);
    v->val = nval;
    return 1;
  }
  auto *n = static_cast<Vlist *>(malloc(sizeof(Vlist)));
  char *nvar = strdup(var);
  if (n == nullptr || nvar == nullptr) {
    free(n);
    free(nvar);
    free(nval);
    emsg("tpl_var_add: no memory for variable (%s)\n", var);
    return 0;
  }
  n->var = nvar;
  n->val = nval;
  n->next = vlist;
  vlist = n;
  return 1;
}

const char *tpl_var_find(const char *var) {
  if (var == nullptr) return kEmpty;
  return value_of(var);
}

int tpl_var_replace(const char *line, char *out_buf, int outlen) {
  if (outlen < 1) return 1;  // no room even for the terminator
  std::string_view rest = line != nullptr ? std::string_view(line) : std::string_view();
  int n = 0;
  replace_into(rest, outlen, [out_buf, &n](const char *p, std::size_t len) {
    memcpy(out_buf + n, p, len);
    n += static_cast<int>(len);
  });
  out_buf[n] = '\0';
  return 1;
}

int tpl_set_templates(const char *s) {
  if (strlen(s) > static_cast<size_t>(kDirMax)) return 0;
  ncpy(templates, s, kDirMax);
  return 1;
}

char *tpl_file(char *bf, const char *fname) {
  // At most 998 characters, as for every 1000-byte buffer here.
  constexpr std::size_t kMost = kTextSize - 2;
  const std::size_t d = strlen(templates);  // at most kDirMax
  memcpy(bf, templates, d);
  bf[d] = '/';
  const std::size_t n = fname != nullptr ? strnlen(fname, kMost - d - 1) : 0;
  if (n > 0) memcpy(bf + d + 1, fname, n);
  bf[d + 1 + n] = '\0';
  return bf;
}

FILE *tpl_set_output(FILE *f) {
  out_flush();
  FILE *was = out();
  out_stream = f;
  return was;
}

int tpl_showfile(const char *fname) {
  skipif = 0;
  nif = 0;
  FILE *o = out();

  char bf[kTextSize];
  tpl_file(bf, fname);
  // A path that had to be cut names some other file; never open it.
  bool fits = fname != nullptr && strlen(templates) + 1 + strlen(fname) <= kTextSize - 2;
  // Only a regular file is a template (a directory opens for reading but
  // yields no text), and the open never waits: a FIFO there can't hold the
  // page.
  char why[kTextSize];
  const int fd = fits ? lib_open_regular(bf, O_RDONLY, 0, why, sizeof why) : -1;
  if (fd < 0) {
    fprintf(o, "HTTP/1.0 550 Sorry, no such template (%s)\r\n\r\nNo such template\r\n", bf);
    return 1;
  }
  return tpl_showfd(fd);
}

int tpl_showfd(int fd, long long size, const char *first, std::size_t first_len) {
  skipif = 0;
  nif = 0;
  // The file is read with plain reads and cut into the same pieces a
  // line-by-line read of at most 998 characters would give: a physical
  // line longer than that arrives as several pieces, each rendered as a
  // line of its own, which ends at its first 0 byte. A piece that lies
  // within one read is rendered where it stands; only one that spans two
  // reads is gathered. End of file and a read error alike end the page.
  each_read_line(fd, size, first, first_len, [](const char *p, std::size_t n) {
    if (const void *nul = memchr(p, '\0', n); nul != nullptr)
      n = static_cast<std::size_t>(static_cast<const char *>(nul) - p);
    show_line(std::string_view(p, n));
  });
  out_flush();
  close(fd);
  return 1;
}

int tpl_check(const char *fname, char *reason) {
  char bf[kTextSize];
  tpl_file(bf, fname);
  const bool fits = fname != nullptr && strlen(templates) + 1 + strlen(fname) <= kTextSize - 2;
  char why[kTextSize];
  const int fd = fits ? lib_open_regular(bf, O_RDONLY, 0, why, sizeof why) : -1;
  if (fd < 0) {
    lprintf(reason, kTextSize - 1, "no such template (%s): %s", bf, fits ? why : "File name too long");
    return 0;
  }
  Checker c;
  each_read_line(fd, -1, nullptr, 0, [&c](const char *p, std::size_t n) {
    std::size_t len = n;
    if (const void *nul = memchr(p, '\0', n); nul != nullptr)
      len = static_cast<std::size_t>(static_cast<const char *>(nul) - p);
    each_piece(std::string_view(p, len), [&c](std::string_view pc, bool plain) { return plain ? 1 : c.take(pc); });
    if (n > 0 && p[n - 1] == '\n') ++c.line;
  });
  close(fd);
  if (c.problem.empty() && !c.open_ifs.empty()) {
    c.note("||ifdef|| in line " + std::to_string(c.open_ifs.back()) + " has no ||endif||");
  }
  if (c.problem.empty() && c.block != 0) c.note("||begin_ in line " + std::to_string(c.block) + " has no ||end_");
  if (c.problem.empty()) return 1;
  lprintf(reason, kTextSize - 1, "template %s: %s", bf, c.problem.c_str());
  return 0;
}

int tpl_show_line(const char *bf) {
  const int r = show_line(bf != nullptr ? std::string_view(bf) : std::string_view());
  out_flush();
  return r;
}

int tpl_show_linex(const char *bf) {
  if (bf == nullptr) return 1;
  const int r = linex(bf);
  out_flush();
  return r;
}

namespace {

int linex(std::string_view pc, bool plain) {
  // Every directive starts with a bar: a piece without one at its start is
  // text, collected or shown.
  const bool directive = !pc.empty() && pc[0] == '|';
  if (skipif != 0) {
    if (!directive) return 1;
    // Only nesting is tracked while suppressing; names are not looked up.
    if (pc.starts_with(kIfdef)) {
      if (nif < INT_MAX) ++nif;
      return 1;
    }
    if (pc.starts_with(kElse)) {
      if (nif == 0) skipif = 0;
      return 1;
    }
    if (pc.starts_with(kEndif)) {
      if (nif > 0)
        --nif;
      else
        skipif = 0;
      return 1;
    }
    return 1;
  }

  if (!directive) {
    // A piece without bars (every text piece of a line) is shown as it is.
    if (tpl == nullptr && (plain || memchr(pc.data(), '|', pc.size()) == nullptr)) {
      out_put(pc.data(), std::min(pc.size(), static_cast<std::size_t>(kPieceMax - 1)));
      return 1;
    }
  } else if (pc.starts_with(kIfdef)) {
    // The name: at most kCondNameMax characters, cut at its closing "||";
    // without one the rest of the piece (line feed included) is the name,
    // which no variable has.
    std::string_view name = pc.substr(kIfdef.size(), kCondNameMax);
    name = name.substr(0, name.find(kDelim));
    if (*value_of(name) == '\0') {
      skipif = 1;
      nif = 0;
    }
    return 1;
  } else if (pc.starts_with(kEndif)) {
    return 1;
  } else if (pc.starts_with(kElse)) {
    skipif = 1;
    nif = 0;
    return 1;
  } else if (pc.starts_with(kBegin)) {
    open_block();
    return 1;
  } else if (pc.starts_with(kEnd)) {
    if (tpl == nullptr) return 1;
    // Detach first: the handler runs with no block open.
    char *text = tpl;
    tpl = nullptr;
    tpl_len = 0;
    tpl_cap = 0;
    const std::string_view rest = pc.substr(kEnd.size());
    memcpy(piece, rest.data(), rest.size());
    piece[rest.size()] = '\0';
    tpl_cb_fn(piece, text);
    if (text != no_block_room) free(text);
    return 1;
  }
  if (tpl != nullptr) {
    // The length test keeps room for the terminator and a small margin.
    long long want = static_cast<long long>(tpl_len) + static_cast<long long>(pc.size()) + kBlockSlack;
    if (want > tpl_cap) return 0;
    memcpy(tpl + tpl_len, pc.data(), pc.size());
    tpl_len += static_cast<int>(pc.size());
    tpl[tpl_len] = '\0';
    return 1;
  }
  show_text(pc);
  return 1;
}

}  // namespace

int tpl_cb_fn(const char *rest, char *text) {
  out_flush();  // the page so far comes before what the handler writes
  if (rest == nullptr) rest = kEmpty;
  for (int i = 0; i < ncall; ++i) {
    if (strncmp(rest, call_name[i], strlen(call_name[i])) == 0) {
      imsg("Running callback function (%s)\n", call_name[i]);
      call_fn[i](text);
      return 1;
    }
  }
  fprintf(out(), "Unknown callback function used, panic (%s)\n", rest);
  return 1;
}

int tpl_callback(const char *name, tpl_handler fn) {
  if (name == nullptr || fn == nullptr) lib_abort();
  if (ncall >= kMaxHandlers) {
    emsg("tpl_callback: handler table full (%d), (%s) not registered\n", kMaxHandlers, name);
    return 0;
  }
  char *copy = strdup(name);
  if (copy == nullptr) {
    emsg("tpl_callback: no memory for handler name (%s)\n", name);
    return 0;
  }
  call_name[ncall] = copy;
  call_fn[ncall] = fn;
  ++ncall;
  return 1;
}
