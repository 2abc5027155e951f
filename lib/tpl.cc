// tpl - page templates: template variables and the template renderer.
// The contract is in tpl.h.

#include "tpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "emsg.h"
#include "lib.h"
#include "lprintf.h"
#include "safelib.h"

namespace {

constexpr int kDirMax = kTplDirMax;     // characters of the directory
constexpr int kReadSize = kTextSize - 1; // fgets size: at most 998 characters a read
constexpr int kPieceSize = 80000;       // piece and substitution buffers
constexpr int kPieceMax = kPieceSize - 1;
constexpr int kBlockSize = 32000;       // one open block
constexpr int kBlockSlack = 10;         // room a piece must leave in the block
constexpr int kCondNameMax = 100;       // characters of a conditional's name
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

// Fixed working buffers, kept out of the stack because of their size. Both
// are used only between the start and the end of one piece, so a block
// handler that renders text itself does not disturb its caller: the piece
// has already been handed on when a handler runs.
char piece[kPieceSize];
char subst[kPieceSize];

FILE *out() {
  if (out_stream == nullptr) out_stream = stdout;
  return out_stream;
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

// Writes one piece of text to the page with its references replaced, with
// a budget of 79999 bytes (terminator included) in the 80000-byte buffer:
// at most 79998 characters of one piece are shown. Lines read from a
// template hold at most 998 characters, so only a caller's own very long
// line meets this limit.
void show_text(const char *bf) {
  tpl_var_replace(bf, subst, kPieceMax);
  fputs(subst, out());
}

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
  // The budget counts what is left of outlen. A value is written only when
  // it leaves room for the terminator; once anything has been refused the
  // budget is 0 or less and stays so, so nothing further can be written and
  // the scan stops there.
  long long budget = outlen;
  int n = 0;
  while (!rest.empty()) {
    if (rest.starts_with(kDelim)) {
      size_t close = rest.find(kDelim, kDelim.size());
      if (close != std::string_view::npos) {
        const char *val = value_of(rest.substr(kDelim.size(), close - kDelim.size()));
        size_t vlen = strlen(val);
        budget -= static_cast<long long>(vlen);
        if (budget <= 0) break;
        memcpy(out_buf + n, val, vlen);
        n += static_cast<int>(vlen);
        rest.remove_prefix(close + kDelim.size());
        continue;
      }
    }
    if (--budget <= 0) break;
    out_buf[n++] = rest.front();
    rest.remove_prefix(1);
  }
  out_buf[n] = '\0';
  return 1;
}

int tpl_set_templates(const char *s) {
  if (strlen(s) > static_cast<size_t>(kDirMax)) return 0;
  ncpy(templates, s, kDirMax);
  return 1;
}

char *tpl_file(char *bf, const char *fname) {
  // lprintf takes the buffer size; 999 keeps the path to 998 characters,
  // as for every 1000-byte buffer here.
  lprintf(bf, kTextSize - 1, "%s/%s", templates, fname != nullptr ? fname : kEmpty);
  return bf;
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

int tpl_showfd(int fd, long long size) {
  skipif = 0;
  nif = 0;
  // The file is read with plain reads and cut into the same pieces a
  // line-by-line read of at most 998 characters would give: a physical
  // line longer than that arrives as several pieces, each rendered as a
  // line of its own. End of file and a read error alike end the page.
  char buf[8192];
  char line[kReadSize];
  std::size_t have = 0;  // characters of the piece gathered in `line`
  long long left = size;  // with a size known, no read is spent on finding the end
  while (size < 0 || left > 0) {
    const std::size_t ask = size < 0 ? sizeof buf : static_cast<std::size_t>(std::min<long long>(left, sizeof buf));
    ssize_t n = read(fd, buf, ask);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= n;
    for (ssize_t i = 0; i < n; ++i) {
      line[have++] = buf[i];
      if (buf[i] == '\n' || have == kReadSize - 1) {
        line[have] = '\0';
        tpl_show_line(line);
        have = 0;
      }
    }
  }
  if (have > 0) {
    line[have] = '\0';
    tpl_show_line(line);
  }
  close(fd);
  return 1;
}

int tpl_show_line(const char *bf) {
  if (bf == nullptr) bf = kEmpty;
  const char *p = bf;
  int len = 0;
  for (;;) {
    if (*p == '\0') {
      piece[len] = '\0';
      return tpl_show_linex(piece);
    }
    if (*p != '|') {
      // A run without bars that fills the piece buffer is handed on and the
      // run goes on in a fresh piece. Its continuation starts with a
      // character that is not a bar, so it is text, never a directive.
      if (len == kPieceMax) {
        piece[len] = '\0';
        tpl_show_linex(piece);
        len = 0;
      }
      piece[len++] = *p++;
      continue;
    }
    // The text before the bar (possibly empty), then the bar piece: from the
    // bar up to the next space, '<' or '>', or the end of the line.
    piece[len] = '\0';
    tpl_show_linex(piece);
    len = 0;
    piece[len++] = *p++;
    while (*p != '\0' && *p != ' ' && *p != '<' && *p != '>' && len < kPieceMax) piece[len++] = *p++;
    piece[len] = '\0';
    tpl_show_linex(piece);
    len = 0;
  }
}

int tpl_show_linex(const char *bf) {
  if (bf == nullptr) return 1;
  std::string_view pc(bf);

  if (skipif != 0) {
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

  if (pc.starts_with(kIfdef)) {
    // The name is cut at its closing "||"; without one the rest of the
    // piece (line feed included) is the name, which no variable has.
    char name[kCondNameMax + 1];
    ncpy(name, bf + kIfdef.size(), kCondNameMax);
    if (char *close = strstr(name, "||"); close != nullptr) *close = '\0';
    if (*tpl_var_find(name) == '\0') {
      skipif = 1;
      nif = 0;
    }
    return 1;
  }
  if (pc.starts_with(kEndif)) return 1;
  if (pc.starts_with(kElse)) {
    skipif = 1;
    nif = 0;
    return 1;
  }
  if (pc.starts_with(kBegin)) {
    open_block();
    return 1;
  }
  if (pc.starts_with(kEnd)) {
    if (tpl == nullptr) return 1;
    // Detach first: the handler runs with no block open.
    char *text = tpl;
    tpl = nullptr;
    tpl_len = 0;
    tpl_cap = 0;
    tpl_cb_fn(bf + kEnd.size(), text);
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
  show_text(bf);
  return 1;
}

int tpl_cb_fn(const char *rest, char *text) {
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
