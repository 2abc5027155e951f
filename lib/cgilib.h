// cgilib - CGI form input: the query string and the request body decoded
// into two name/value lists, field lookup, and the script's root name.
//
// SUMMARY
//   cgi_decode reads QUERY_STRING into the list `query` and CONTENT_LENGTH
//   bytes of standard input into the list `form`, both as URL-encoded form
//   data (application/x-www-form-urlencoded) whatever the request method or
//   content type. cgi_get then looks a field up, the body first.
//
// DECODING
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
// STATE OWNED
//   The two lists, `query` and `form`, empty at start. Each decode of a list
//   empties it and fills it anew; the texts that cgi_get returns stay valid
//   until the next decode of the same list (in this program, until exit).
//   The body that cgi_decode reads is kept as the one copy of its fields,
//   and cgi_get finds them through a hash table of 4 to 8 bytes a field;
//   the nodes of `form` are made only when cgi_form_list is first called
//   (one block of 24 bytes a distinct name, pointing into the body). So a
//   body takes about its own size in memory plus its table, and a list
//   nobody asks for costs nothing. (cgi_decode_content copies, as its
//   caller owns the text, and makes its list at once.)
//
// BODY LIMIT
//   cgi_set_max_body(n) makes cgi_decode refuse a body of more than n bytes:
//   a CONTENT_LENGTH above n is refused before a byte is read, and a body
//   that turns out longer than CONTENT_LENGTH announced (a byte is waiting
//   on standard input once the announced bytes are read) is refused too.
//   A refused body leaves `form` empty; cgi_body_refused tells why. Without
//   a limit (the default, n = 0) the body is taken as it always was.
//
// LIMITS
//   No limit on CONTENT_LENGTH or on the query string unless one is set:
//   the body is read as it arrives, in chunks, and memory is taken only for
//   bytes that arrived. When memory for the body runs out, what arrived
//   until then is decoded. The root name is at most 999 characters.
#pragma once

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
/// input, as far as they arrive, and decode them into `form`. Otherwise
/// standard input is not read and `form` is left as it was. Bytes beyond the
/// announced length are never read, except that with a body limit set one
/// byte that is already waiting is read to find a body longer than
/// announced (never waiting for it: a web server that keeps standard input
/// open is not waited on).
void cgi_decode();

/// cgi_set_max_body - the largest body, in bytes, that cgi_decode takes
/// from now on (BODY LIMIT above); 0 or less: no limit.
void cgi_set_max_body(long long max);

/// cgi_body_refused - whether the last cgi_decode refused the body. Returns
/// 0 when it did not; otherwise 1 with "The form is too large (%s bytes, at
/// most %lld)" in `reason` (1000 bytes): the announced length, or "more
/// than <announced>" for a body longer than announced, and the limit.
int cgi_body_refused(char *reason);

/// cgi_decode_ref - decode the text ref into `query`, replacing what it held.
/// ref is not changed (a null ref empties the list). Returns 1.
int cgi_decode_ref(const char *ref);

/// cgi_decode_content - decode the text bf into `form`, replacing what it
/// held. bf is used up: its bytes are decoded in place and must not be read
/// afterwards. A null bf empties the list.
void cgi_decode_content(char *bf);

/// cgi_getword - cut the next piece off line into word: copy the characters
/// of line up to its first stop character (or its end) into word and
/// terminate it; skip that stop character; move the rest of line to its
/// start. word must hold strlen(line) + 1 bytes. The decoder itself cuts its
/// pieces with a cursor and does not use this.
void cgi_getword(char *word, char *line, char stop);

/// cgi_plustospace - turn every '+' of str into a blank, in place.
void cgi_plustospace(char *str);

/// cgi_unescape_url - decode the %XY escapes of url in place (each by x2c);
/// the text only shrinks. A '%' whose two following characters are not both
/// there before the terminator is copied unchanged: nothing beyond the
/// terminator is read or written.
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
