// tpl - page templates: template variables and the template renderer.
//
// SUMMARY
//   The caller sets named variables (tpl_var_add), names the template
//   directory (tpl_set_templates), registers block handlers (tpl_callback)
//   and renders a template file to the output stream (tpl_showfile), where
//   each "||name||" reference becomes the variable's value and a few
//   directives choose what is shown.
//
// STATE OWNED
//   Process-wide, never released before exit:
//   - the variable list: one Vlist node per name, newest name first; names
//     are unique and compared byte for byte (case matters, nothing trimmed);
//   - the template directory (at most 200 characters, empty until set);
//   - the output stream (standard output, taken on first use, or the one
//     tpl_set_output named);
//   - the conditional state (showing or suppressing, and while suppressing
//     the count of conditionals opened inside the suppressed region);
//   - the open block, if any: one 32000-byte buffer collecting raw pieces;
//   - an 8192-byte area a template is read into past the caller's first read;
//   - the block-handler table: up to 100 (name, function) pairs.
//
// TEMPLATE SYNTAX
//   A page line is cut into pieces: runs of text without a bar, and "bar
//   pieces" that run from a '|' to the next space, '<' or '>' (or the end of
//   the line; a line feed, tab or further bar does not end one). A directive
//   is recognised only at the start of a piece, by exact, case-sensitive
//   comparison:
//     "||ifdef||NAME||"  conditional: shows what follows while NAME has a
//                        non-empty value, suppresses it otherwise
//     "||else||"         switch to the other branch
//     "||endif||"        end of the conditional
//     "||begin_..."      open a block; the rest of the piece is not used
//     "||end_NAME..."    close the block and hand its text to the handler
//                        whose registered name NAME begins with
//   Any other piece is text in which each "||name||" reference is replaced
//   by the variable's value (values are not substituted again). A directive
//   piece is consumed whole, glued text included, so a line holding only a
//   directive writes nothing, not even its line feed.
//
//   Nesting is tracked only while suppressing: a true conditional leaves no
//   trace and its "||endif||" does nothing; an "||else||" met while showing
//   always starts suppressing. The conditional state is reset at the start
//   of every file; the block state and the handler table are not.
//
// FAILURES
//   Nothing here reports an error to its caller: a missing variable reads as
//   empty text, text that does not fit a budget is cut without report, and a
//   missing template or an unknown block handler is reported in the page
//   itself (texts below). The engine is generic: it writes values exactly as
//   they were set, so a caller that puts outside text into a variable escapes
//   it for the page first.
//
// LIMITS
//   Template directory 200 characters; template path 998 characters; a file
//   is read in pieces of at most 998 characters; a piece holds at most 79999
//   characters and writes at most 79998; an open block collects at most
//   32000 bytes; 100 block handlers. Each limit cuts without report.
#pragma once

#include <cstddef>
#include <cstdio>

/// One template variable; `var` and `val` are owned copies.
struct Vlist {
  char *var;
  char *val;
  Vlist *next;
};

/// A block handler: called with the collected text of a closed block (a
/// writable, terminated buffer that is released when the handler returns).
/// Its result is ignored.
using tpl_handler = int (*)(char *tpl);

/// tpl_var_add - set variable `var` to `val`, copying both texts. A new name
/// is added at the front of the list; an existing name keeps its node and
/// place and only its value is replaced. Both must be non-null (a null is a
/// programming error and ends the process through the library's fatal
/// stop); the value may be empty. Returns 1; returns 0 only when memory for
/// the copies cannot be had, in which case the list is left as it was (the
/// old value, if any, stays) and an error line goes to the message log.
int tpl_var_add(const char *var, const char *val);

/// tpl_var_find - the value of `var`, or a shared constant empty text for a
/// name that is not set (or for a null `var`); never null. The text belongs
/// to the list and stays valid until `var` is set again.
const char *tpl_var_find(const char *var);

/// tpl_var_replace - copy `line` into `out` (capacity `outlen` bytes,
/// terminator included) with every "||name||" reference replaced by the
/// variable's current value. A reference is "||", the name (any characters
/// but the pair "||", possibly none), and the next "||"; an opening "||"
/// with no "||" after it anywhere in the line, and a lone '|', are copied
/// as text. Budget: the output never exceeds outlen - 1 characters; a value
/// is written whole or not at all, and once a value or a character has been
/// refused for want of room nothing further is written. `out` is always
/// terminated when `outlen` is at least 1 (with `outlen` below 1 it is not
/// touched). Returns 1. Allocates nothing; any length of `line` is safe.
/// Kept for the specified interface: nothing in the program calls it.
int tpl_var_replace(const char *line, char *out, int outlen);

/// Most characters of the template directory.
constexpr int kTplDirMax = 200;

/// tpl_set_templates - use `s` (non-null) as the template directory.
/// Returns 1; returns 0 and keeps the directory as it was when `s` is
/// longer than kTplDirMax characters (cut, it would name some other
/// directory).
int tpl_set_templates(const char *s);

/// tpl_file - write the path of template `fname` into `bf` (1000 bytes) as
/// "<directory>/<fname>" ("/<fname>" with no directory set), cut to at most
/// 998 characters (a null `fname` reads as empty text). Returns `bf`.
char *tpl_file(char *bf, const char *fname);

/// tpl_set_output - render to `f` from now on (null: standard output again)
/// and return the stream used until now (standard output when none was
/// set), so that a caller can render a text into a stream of its own
/// (open_memstream) and then put the page's stream back. Text gathered for
/// the old stream is written to it first.
FILE *tpl_set_output(FILE *f);

/// tpl_showfile - render template `fname` from the template directory to the
/// output stream. Resets the conditional state first. The file is read in
/// pieces of at most 998 characters (a read stops after a line feed, which
/// stays in the text), each rendered with tpl_show_line; a read error ends
/// the page there without a message. Only a regular file (or a link to one)
/// is a template, and it is opened without waiting (a FIFO there can't hold
/// the page). When the file cannot be opened, is not a regular file, or its
/// path does not fit 998 characters, writes exactly
///   "HTTP/1.0 550 Sorry, no such template (<path>)\r\n\r\nNo such template\r\n"
/// and nothing else. Returns 1. Never flushes the output stream.
/// Kept for the specified interface: nothing in the program calls it.
int tpl_showfile(const char *fname);

/// tpl_showfd - render the template open at descriptor fd (a regular file,
/// opened for reading by the caller) as tpl_showfile does, and close fd.
/// For a caller that opened the template to learn whether it is there: the
/// file is not opened twice. With size (the file's size when it was opened)
/// at 0 or more, reading stops after that many bytes instead of reading on
/// to the end. When the caller has read the file's first bytes already
/// (first, first_len of them; lib_open_read_start), they are rendered as
/// the start of the file and size counts them too. Returns 1.
int tpl_showfd(int fd, long long size = -1, const char *first = nullptr, std::size_t first_len = 0);

/// tpl_check - read template `fname` from the template directory as
/// tpl_showfile would, without rendering anything, and look at its
/// directives: every "||ifdef||" closed by an "||endif||", no "||else||" or
/// "||endif||" without one open, every "||begin_" closed by an "||end_"
/// (no block inside another) whose name a registered handler takes.
/// Returns 1 when the template would render as written; 0 with one line
/// in reason (1000 bytes): "no such template (<path>): <why>", or
/// "template <path>: <problem>" naming the first problem and its line, e.g.
/// "||ifdef|| in line 3 has no ||endif||". Changes no renderer state.
int tpl_check(const char *fname, char *reason);

/// tpl_show_line - render one line by cutting it into pieces and processing
/// each in order with tpl_show_linex. A piece holds at most 79999
/// characters: a longer run of text is handed on in several pieces, and a
/// longer bar piece is cut there (its continuation starts a new piece), so
/// the rest of a long line is still rendered (each piece within the output
/// budget of tpl_show_linex). Returns the result of the last piece.
/// Kept for the specified interface: nothing in the program calls it.
int tpl_show_line(const char *bf);

/// tpl_show_linex - process one piece: act on a directive, collect it into
/// the open block (raw, unsubstituted), or write it substituted to the
/// output stream (budget 79999 bytes, terminator included: at most 79998
/// characters of a piece are written). Returns 1, or 0 when the piece was
/// dropped because the open block would go past 32000 bytes (the piece's
/// length plus the collected length plus 10).
/// Kept for the specified interface: nothing in the program calls it.
int tpl_show_linex(const char *bf);

/// tpl_cb_fn - run the handler for a closed block: the first registered
/// handler whose name `rest` begins with gets `tpl`, after the information
/// line "Running callback function (<name>)\n" in the message log. With no
/// match, writes "Unknown callback function used, panic (<rest>)\n" to the
/// output stream. Returns 1.
int tpl_cb_fn(const char *rest, char *tpl);

/// tpl_callback - register block handler `fn` under a copy of `name`; both
/// must be non-null (a null is a programming error and ends the process
/// through the fatal stop). Returns 1; returns 0, registering nothing and
/// logging an error line, when the table already holds 100 handlers or the
/// name cannot be copied.
int tpl_callback(const char *name, tpl_handler fn);
