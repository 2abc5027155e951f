// cgilib - CGI form input: the query string and the request body decoded
// into two name/value lists, field lookup, and the script's root name.
//
// SUMMARY
//   cgi_decode reads QUERY_STRING into the list `query` (URL-encoded) and
//   CONTENT_LENGTH bytes of standard input into the list `form`, decoded by
//   CONTENT_TYPE (BODY TYPES); the files of a multipart body go to the file
//   sink the caller installs (FILES). cgi_get then looks a field up, the
//   body first. cgi_body_error tells whether the body was refused, and why.
//
// DECODING (URL-encoded text: the query string, and the body)
//   The text is cut into pieces at '&'; in each piece '+' becomes a blank,
//   then %XY escapes are decoded; the first '=' of the decoded piece splits
//   name from value. A piece without '=' (an empty one too) is dropped. So an
//   escaped '&' (%26) stays inside its value, an escaped '=' (%3D) in a name
//   splits there, and %00 ends the decoded piece. The two characters after
//   '%' are valued by x2c without a test for hexadecimal digits. A '%' with
//   fewer than two characters after it in its piece is kept as it stands,
//   with what follows it. A name met again in the same text replaces the
//   earlier value (the last value wins) and keeps its place; a new name is
//   put at the front of its list. Decoding never fails and reports nothing.
//   Its cost grows linearly with the text: repeats are found with a hash
//   table of the distinct names, keyed with random bytes the kernel gives
//   the process; should its probes grow long (names chosen to collide), the
//   fields are sorted by length and bytes instead, so no choice of names
//   makes it worse than n log n.
//
// BODY TYPES (by CONTENT_TYPE's media type, letter case aside; only when
// there is a body, CONTENT_LENGTH above 0)
//   none, empty or application/x-www-form-urlencoded: DECODING, exactly
//     (parameters such as charset are not looked at).
//   multipart/form-data (RFC 7578; multipart.h for the framing and the
//     part headers): read from standard input as it arrives, in pieces of
//     64 KiB. Each part without a filename parameter is a text field, its
//     name the part's name and its value the part's content. A part whose
//     Content-Type has a charset parameter is converted from it to UTF-8;
//     the other text parts are converted from the charset a field named
//     _charset_ gives (RFC 7578 section 4.6), once the whole body is read,
//     and kept as sent when there is none (as a URL-encoded body is).
//     Charsets taken: UTF-8 (kept as it is), and US-ASCII, ISO-8859-1 and
//     windows-1252, each read as windows-1252 as browsers read them (by
//     the WHATWG encoding labels: utf8, latin1, ascii, cp1252 ... too).
//     Content-Transfer-Encoding may be absent, 7bit, 8bit or binary. A part
//     with a filename parameter is a file (FILES).
//   application/json (RFC 8259; json.h): one object; a member's value is a
//     string, a number (kept as written), true or false ("true", "false"),
//     null (the empty text), or an array of those, which is one field whose
//     value is its items joined with ", " (["red", "blue"] gives "red,
//     blue"; [] the empty text). A charset parameter other than UTF-8 is
//     refused.
//   For every type the fields land in `form` by the same rule: the last
//   value of a name wins and the name keeps the place of its first
//   occurrence, new names in front; a 0 byte ends a name or value there
//   (as %00 does). So the same fields sent URL-encoded, as multipart or as
//   JSON give the same list and the same cgi_get answers.
//
// REFUSALS (cgi_body_error; `form` is left empty, nothing of the body is
// decoded into it, and the file sink's abort is called when it was given
// a file)
//   415 "The form's content type (T) is not taken: send
//       application/x-www-form-urlencoded, multipart/form-data or
//       application/json"
//   415 "The JSON body's character set (C) is not taken: JSON is sent as
//       UTF-8"
//   415 "Part N of the form is in a character set that is not taken (C):
//       send UTF-8, US-ASCII, ISO-8859-1 or windows-1252"
//   415 "The form's character set (C) is not taken: send UTF-8, US-ASCII,
//       ISO-8859-1 or windows-1252" (the _charset_ field's)
//   415 "Part N of the form is sent in an encoding that is not taken (E)"
//   413 "The form is too large (L bytes, at most M)" (BODY LIMIT)
//   413 "The form is too large (more than L bytes, at most M)"
//   422 "This form does not take files" (a file part with content and no
//       file sink)
//   400 "The multipart form has no boundary parameter"
//   400 the boundary, framing and part header reasons of multipart.h
//   400 and 422 the reasons of json.h (syntax with its byte offset,
//       invalid UTF-8, an object or nested array in a field, named)
//   the file sink's own status and reason (FILES)
//   500 "No memory to read the form"
//   T, C and E are the texts as sent, cut to 60 bytes, control characters
//   shown as '?'. The reasons hold nothing but what the client sent and
//   may be shown to it.
//
// FILES
//   cgi_set_file_sink installs the functions a multipart body's files go
//   to, in pieces as they arrive: begin(field, filename, type) once a file
//   part's first byte has arrived (or at its end, for a file that is
//   empty), data(bytes, n) for each piece, end() at its end. filename is
//   the client's name as sent (a 0 byte ends it): cleaning it is the
//   sink's work; type is the part's Content-Type, type/subtype in lower
//   case, or "". Each returns 1 to go on, or 0 to refuse the post with an
//   HTTP status (400 to 599; anything else is taken as 500) in *status and
//   a reason for the visitor in `reason` (1000 bytes; empty: "The file was
//   refused"). abort() is called once when the post is refused for any
//   cause after begin was called at all (the sink's own refusal too): the
//   sink then drops every file of this post, those already ended as well.
//   When cgi_decode returns with cgi_body_error 0, the files ended are the
//   post's. File parts are not fields: they are not in `form`.
//   A file part with no content and an empty filename (what a browser
//   sends for a file input left empty) is skipped; without a sink, so is
//   any file part with no content, and one with content refuses the post
//   (422) before its text fields are decoded.
//
// STATE OWNED
//   The two lists, `query` and `form`, empty at start, the body limit, the
//   file sink (a copy of the caller's record) and the outcome of the last
//   body (its status and reason). Each decode of a list empties it and
//   fills it anew (a refused body leaves `form` empty); the texts that
//   cgi_get returns stay valid until the next decode of the same list (in
//   this program, until exit).
//   The body that cgi_decode reads is kept as the one copy of its fields,
//   and cgi_get finds them through a hash table of 4 to 8 bytes a field;
//   the nodes of `form` are made only when cgi_form_list is first called
//   (one block of 24 bytes a distinct name, pointing into the body). So a
//   URL-encoded body takes about its own size in memory plus its table,
//   and a list nobody asks for costs nothing. A multipart or JSON body is
//   kept as its fields' names and values, not as it was sent; a multipart
//   body's files not at all. (cgi_decode_content copies, as its caller
//   owns the text, and makes its list at once.)
//
// BODY LIMIT
//   cgi_set_max_body(n) makes cgi_decode refuse a body of more than n bytes,
//   whatever its type: a CONTENT_LENGTH above n is refused before a byte is
//   read, and a body that turns out longer than CONTENT_LENGTH announced (a
//   byte is waiting on standard input once the announced bytes are read)
//   is refused too. Without a limit (the default, n = 0) the body is taken
//   as it always was.
//
// LIMITS
//   No limit on CONTENT_LENGTH or on the query string unless one is set:
//   the body is read as it arrives, in chunks, and memory is taken only for
//   bytes that arrived. When memory for a URL-encoded body runs out, what
//   arrived until then is decoded. A multipart body's read takes about
//   180 KB besides its text fields, however large its files are; a part's
//   header block is at most 8192 bytes (multipart.h). A JSON body is held
//   whole while it is read, with its fields beside it. The root name is at
//   most 999 characters.
#pragma once

#include <cstddef>

#include "lib.h"

/// cgi_find_root - the script's root name: the file name after the last '/'
/// or '\' of script (at most its first 999 characters), cut at its first '.';
/// "quillbox" when that leaves nothing. rootname: the caller's buffer of 1000
/// bytes. "/scripts/postvane.cgi" gives "postvane".
void cgi_find_root(const char *script, char *rootname);

/// cgi_decode - decode QUERY_STRING into `query` (always, so an empty or
/// missing query string empties it) and, when CONTENT_LENGTH is a decimal
/// number greater than 0 (leading white space and a sign allowed, digits up
/// to the first other character), read up to that many bytes of standard
/// input, as far as they arrive, and decode them into `form` by their type
/// (BODY TYPES), or refuse them (cgi_body_error). Otherwise
/// standard input is not read and `form` is left as it was. Bytes beyond the
/// announced length are never read, except that with a body limit set one
/// byte that is already waiting is read to find a body longer than
/// announced (never waiting for it: a web server that keeps standard input
/// open is not waited on).
void cgi_decode();

/// cgi_set_max_body - the largest body, in bytes, that cgi_decode takes
/// from now on (BODY LIMIT above); 0 or less: no limit.
void cgi_set_max_body(long long max);

/// cgi_body_error - how the last cgi_decode ended for its body: 0 when it
/// was taken (or there was none); otherwise the HTTP status, 400, 413, 415,
/// 422, 500 or a file sink's, with the visitor's reason in `reason` (1000
/// bytes) (REFUSALS above).
int cgi_body_error(char *reason);

/// Where a multipart body's files go (FILES above). ctx is handed to each
/// function as it is.
struct CgiFileSink {
  void *ctx;
  int (*begin)(void *ctx, const char *field, const char *filename, const char *type, int *status, char *reason);
  int (*data)(void *ctx, const char *bytes, std::size_t n, int *status, char *reason);
  int (*end)(void *ctx, int *status, char *reason);
  void (*abort)(void *ctx);
};

/// cgi_set_file_sink - the sink for the files of the bodies cgi_decode
/// reads from now on (the record is copied); null: none, so a post with a
/// file is refused (FILES above).
void cgi_set_file_sink(const CgiFileSink *sink);

/// cgi_decode_ref - decode the text ref into `query`, replacing what it held.
/// ref is not changed (a null ref empties the list). Returns 1.
int cgi_decode_ref(const char *ref);

/// cgi_decode_content - decode the text bf into `form`, replacing what it
/// held. bf is used up: its bytes are decoded in place and must not be read
/// afterwards. A null bf empties the list.
/// Kept for the specified interface: nothing in the program calls it. (The
/// tests decode a body with it.)
void cgi_decode_content(char *bf);

/// cgi_getword - cut the next piece off line into word: copy the characters
/// of line up to its first stop character (or its end) into word and
/// terminate it; skip that stop character; move the rest of line to its
/// start. word must hold strlen(line) + 1 bytes. The decoder itself cuts its
/// pieces with a cursor and does not use this.
/// Kept for the specified interface: nothing in the program calls it.
void cgi_getword(char *word, char *line, char stop);

/// cgi_plustospace - turn every '+' of str into a blank, in place.
/// Kept for the specified interface: nothing in the program calls it.
void cgi_plustospace(char *str);

/// cgi_unescape_url - decode the %XY escapes of url in place (each by x2c);
/// the text only shrinks. A '%' whose two following characters are not both
/// there before the terminator is copied unchanged: nothing beyond the
/// terminator is read or written.
/// Kept for the specified interface: nothing in the program calls it.
void cgi_unescape_url(char *url);

/// x2c - the byte that the two characters at what stand for: 16 times the
/// value of the first plus the value of the second, modulo 256. A
/// character c (taken as signed 8-bit) is worth (c & 0xDF) - 55 when above
/// '@', else c - 48: '0'-'9' give 0-9, 'A'-'F' and 'a'-'f' give 10-15, and
/// any other character is valued by the same rule ("zz" gives 'S').
/// Both characters must be there.
char x2c(const char *what);

/// cgi_get - the value of the field var: from `form` when it is there with a
/// non-empty value, else from `query` (possibly empty), else a shared
/// constant empty text. Names compare exactly. Never null; never write
/// through the result. A null var gives the empty text.
const char *cgi_get(const char *var);

/// cgi_form_list, cgi_query_list - the first node of `form` and of `query`
/// (null when empty), newest name first, for reading only. They let a caller
/// list every decoded field; the nodes stay valid as cgi_get's texts do.
/// The first cgi_form_list after cgi_decode makes the body's nodes.
const Pair *cgi_form_list();
const Pair *cgi_query_list();
