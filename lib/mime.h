// mime - the encodings that let a notification carry any language over a
// plain 7-bit SMTP session (HELO, no 8BITMIME) and arrive well-formed.
//
// SUMMARY
//   mime_utf8_valid(s)              whether s is well-formed UTF-8
//   mime_utf8_prefix(s)             how much of s is well-formed UTF-8
//   mime_utf8_seq(s)                octets of the UTF-8 character s starts with
//   mime_cp1252_utf8(s, &out)       s read as windows-1252, appended as UTF-8
//   mime_utf8(s, &work)             s itself when valid UTF-8, else s read
//                                   as windows-1252 and converted into work
//   mime_is_7bit(text)              whether message text may go as 7bit
//   mime_qp(text, &out)             quoted-printable body (RFC 2045 6.7)
//   mime_qp_part(line, from, to, &col, &out)
//                                   the same for a piece of one line
//   mime_words(text, first, out, n) RFC 2047 encoded-words for header text
//   mime_mailbox(name, addr, field, out, n)
//                                   "display name <addr>" for From/Reply-To
//   mime_address_ok(addr)           a plausible single addr-spec
//   mime_date(t, out, n)            RFC 5322 date-time, numeric zone
//   mime_message_id(t, host, out, n) a unique msg-id
//   mime_boundary(tag, out, n)      a new multipart boundary
//   mime_param(attr, value, &pieces) a header parameter, RFC 2231 for any
//                                   text that is not plain ASCII
//   mime_base64(bytes, n, &out)     base64 body lines (RFC 2045 6.8)
//
// STATE OWNED
//   A counter of the message ids and boundaries made by this process (so
//   two of one process differ even when the system gives no randomness). Nothing
//   else: every other function works only on its arguments.
//
// CHARACTER SET
//   Header text and message text are taken to be UTF-8; mime_utf8 makes
//   them so. Message text given to mime_is_7bit and mime_qp has CR LF line
//   ends (a lone CR or LF counts as a byte that needs encoding).
//
// LIMITS
//   Header lines: kMimeSoftLine (78) characters where the text allows it,
//   never more than kMimeHardLine (998, RFC 5322 section 2.1.1). An
//   encoded-word is at most 75 characters (RFC 2047 section 2) and holds
//   whole characters only (section 5). Results written into a caller's
//   buffer never exceed its size; what does not fit is cut on a character
//   boundary, without report, and the address of a mailbox is never cut.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

/// Header line length to keep to where possible (RFC 5322 section 2.1.1).
constexpr int kMimeSoftLine = 78;
/// Longest line, header or body, that may be sent (without CR LF).
constexpr int kMimeHardLine = 998;
/// Longest address that is put in a header (RFC 5321 section 4.5.3.1.3
/// path limit less its angle brackets).
constexpr int kMimeMaxAddress = 254;

/// mime_utf8_valid - 1 when s is well-formed UTF-8 (no overlong forms, no
/// surrogates, nothing above U+10FFFF), else 0. Plain ASCII is valid.
int mime_utf8_valid(std::string_view s);

/// mime_utf8_prefix - the length of the longest start of s that is
/// well-formed UTF-8 (the rule of mime_utf8_valid): s.size() when all of s
/// is, else the offset of the first byte that starts no well-formed
/// sequence.
size_t mime_utf8_prefix(std::string_view s);

/// mime_utf8_seq - the octets (1 to 4) of the well-formed UTF-8 sequence s
/// starts with, or 0 when s is empty or starts with none. The one sequence
/// rule of the program: mime_utf8_valid and mime_utf8_prefix are made of it.
int mime_utf8_seq(std::string_view s);

/// mime_utf8_part - the same rule, with the length of what does not fit it:
/// for a non-empty s, n > 0 when s starts with a well-formed sequence of n
/// octets (1 for ASCII); -n when its first n octets (n >= 1) are one
/// maximal invalid part (a lead octet and the continuation octets that
/// could still have followed it, or one stray octet): what one U+FFFD
/// replaces. 0 for an empty s.
int mime_utf8_part(std::string_view s);

/// mime_cp1252_utf8 - append s, read as windows-1252, to *out as UTF-8:
/// bytes below 0x80 as they are, 0x80-0x9F by the windows-1252 table (its
/// five unassigned bytes as the C1 controls of the same value, as browsers
/// read them), 0xA0-0xFF as the code points of the same value. Every byte
/// of s is a character, so the result is always well-formed UTF-8.
void mime_cp1252_utf8(std::string_view s, std::string *out);

/// mime_utf8 - s as UTF-8: s itself when it is valid UTF-8, else s read as
/// windows-1252 (what browsers send for a page that declares no character
/// set) converted into *work, and work->c_str() returned. The five bytes
/// windows-1252 leaves unassigned become the C1 controls of the same value,
/// as browsers read them. The result is valid while *work is unchanged.
const char *mime_utf8(const char *s, std::string *work);

/// mime_is_7bit - 1 when text may be sent with Content-Transfer-Encoding
/// 7bit (RFC 2045 section 2.7): every byte from 1 to 127, CR and LF only
/// as CR LF pairs, no line longer than 998 octets. Else 0.
int mime_is_7bit(std::string_view text);

/// mime_qp - append text, quoted-printable encoded (RFC 2045 section 6.7),
/// to *out. Every CR LF of text is a line break of the result and nothing
/// else is: every other CR, LF, control byte, '=' and every byte above 126
/// is written =XX, and lines longer than 76 characters are broken with soft
/// line breaks ("=" CR LF), never inside an =XX. Blanks at the end of a
/// line are encoded. A '.' at the start of a line, and the 'F' of "From "
/// there, are encoded as well, so that no line of the result can be taken
/// for the end of data or an mbox separator. Test-only: the program
/// encodes a line at a time with mime_qp_part; this whole-text form is what
/// the tests hold those pieces to.
void mime_qp(std::string_view text, std::string *out);

/// mime_qp_part - octets [from, to) of one line of text (the text between
/// two CR LF, which holds none itself), quoted-printable encoded as mime_qp
/// does and appended to *out; *col is the column the line's encoding has
/// reached (0 before its first piece) and is updated. Called for
/// consecutive ranges that cover the line, the pieces together are exactly
/// what mime_qp writes for it (the end of the line, and a "From " that
/// runs into the next range, are judged on the whole line), so a long line
/// can be encoded without holding its whole encoding. from <= to <=
/// line.size().
void mime_qp_part(std::string_view line, size_t from, size_t to, int *col, std::string *out);

/// mime_words - header text as RFC 2047 encoded-words ("=?UTF-8?B?...?="),
/// separated by single blanks, into out (outsz bytes, terminator
/// included). The first word is at most `first` characters long (the room
/// left on the line after the field name; at least 16 is used), the later
/// ones at most 75, so that a header folded at the blanks keeps to 78
/// characters a line. Control characters become blanks. When the words do
/// not all fit, the text is cut after the last whole character that fits.
/// Returns the length written.
int mime_words(std::string_view text, int first, char *out, int outsz);

/// mime_mailbox - "display-name <addr>" into out (outsz bytes, terminator
/// included) for a header field whose name and ": " take `field`
/// characters. An ASCII name is written as an RFC 5322 quoted-string (a
/// backslash before each '"' and '\'), cut so that the whole field fits
/// one line of 998 octets; a name with other bytes, or holding "=?" (which
/// readers would decode as an encoded-word), as encoded-words
/// (mime_words), cut so that the result fits outsz. Control characters in
/// the name become blanks. The address is always written whole (the
/// caller passes one of at most kMimeMaxAddress octets). An empty name
/// gives "\"\" <addr>". Returns the length written.
int mime_mailbox(const char *name, const char *addr, int field, char *out, int outsz);

/// mime_address_ok - 1 when a is a plausible single address for a header:
/// an RFC 5322 addr-spec of the dot-atom form (local part of atext
/// characters and single inner dots, one '@', a domain of letters, digits,
/// hyphens and single inner dots), at most kMimeMaxAddress octets, and
/// nothing in it that a mail reader could decode into another address: no
/// "=?" (the start of an RFC 2047 encoded word, which some readers decode
/// even inside an address), and by the rules above no blanks, quotes,
/// backslashes, angle brackets, commas, semicolons, parentheses (comments),
/// control characters or line breaks, no domain literal, and only ASCII
/// (an SMTPUTF8 address is refused: it would need the server's SMTPUTF8,
/// and its text can't be checked this simply). Else 0.
int mime_address_ok(const char *a);

/// mime_date - t as an RFC 5322 date-time in local time with a numeric
/// zone ("Fri, 18 Dec 2026 18:34:51 +0000"), into out (outsz bytes).
/// Returns the length written (0 and an empty text when outsz is too
/// small or the time cannot be converted).
int mime_date(time_t t, char *out, int outsz);

/// mime_message_id - a new message id "<TIME.PID.RANDOM@HOST>" into out:
/// TIME the UTC time t as YYYYMMDDhhmmss, PID the process id, RANDOM 16
/// hex digits from the system's random source mixed with a per-process
/// counter, HOST the host name with everything but letters, digits, '.'
/// and '-' left out ("localhost" when nothing is left). Returns the length
/// written (cut without report when outsz is too small).
int mime_message_id(time_t t, const char *host, char *out, int outsz);

/// Room for a boundary made by mime_boundary, terminator included.
constexpr int kMimeBoundarySize = 48;

/// mime_boundary - a new multipart boundary (RFC 2046 section 5.1.1) into
/// out (outsz bytes, at least kMimeBoundarySize): "=_pv_", 32 hex digits
/// from the system's random source mixed with a per-process counter, then
/// `tag` (at most 8 characters of [a-z0-9], so that two boundaries of one
/// message differ and neither starts the other). "=_" can't occur in a
/// quoted-printable or base64 body, and the random part is not guessed by
/// whoever wrote the text; a writer of 7bit text checks it all the same.
/// Returns the length written (0 when outsz is too small).
int mime_boundary(const char *tag, char *out, int outsz);

/// mime_param - a MIME header parameter attr=value, as one or more
/// parameter texts appended to *pieces (the writer joins them with "; "
/// and may fold between them): `attr="value"` (a quoted-string) when value
/// is printable ASCII without '"' and '\\'. Otherwise first the exact
/// value in the form of RFC 2231 sections 3 and 4 (charset UTF-8, every
/// octet but letters, digits and !#$&+-.^_`|~ as %XX): `attr*=UTF-8''...`
/// when it fits 60 characters, else the continuations
/// `attr*0*=UTF-8''...`, `attr*1*=...` of at most 60 characters each,
/// never splitting a %XX; then an ASCII stand-in, `attr="..."` with each
/// other character (a whole UTF-8 sequence, or one byte that starts none)
/// as '_'. A reader that knows RFC 2231 shows the exact value (one that
/// knows both forms takes the first); an older one the stand-in.
void mime_param(std::string_view attr, std::string_view value, std::vector<std::string> *pieces);

/// mime_base64 - append the base64 form (RFC 2045 section 6.8) of n bytes
/// to *out, a line of 76 characters for every 57 bytes (the last line
/// shorter), the lines separated by CR LF, none after the last. Pieces of a
/// longer text encoded one after the other, each a multiple of 57 bytes
/// long but the last, and joined with CR LF, are exactly its encoding.
void mime_base64(const void *bytes, size_t n, std::string *out);
