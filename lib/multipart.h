// multipart - a multipart/form-data body (RFC 7578; its framing is RFC
// 2046 section 5.1) read as it arrives: the bytes are fed in pieces of any
// size, and each part is handed to the caller as its header, then its
// content in pieces, then its end. Nothing of a part's content is kept.
//
// SUMMARY
//   multipart_new(boundary, &handler, reason)  the read of one body
//   multipart_feed(m, bytes, n, reason)        the next bytes of the body
//   multipart_finish(m, reason)                the body has ended
//   multipart_free(m)
//   multipart_boundary_ok(b)                   whether b may be a boundary
//   multipart_media_type(value, out, outsz)    "type/subtype" of a header value
//   multipart_param(value, name, out, outsz)   a parameter of a header value
//
// FRAMING
//   A delimiter is a line that starts with "--" and the boundary (the first
//   one may open the body itself), then optional blanks and tabs (at most
//   kMultipartPadMax), then the line end; "--" in place of the line end
//   makes it the closing delimiter. Line ends are CR LF, and a bare LF is
//   taken as well (in delimiters and in part headers): so a delimiter is
//   found as LF "--" boundary, and a CR before that LF belongs to the
//   delimiter, not to the part. A boundary followed by anything else is
//   content. What comes before the first delimiter (the preamble) and after
//   the closing one (the epilogue) is ignored. A part is its header lines
//   up to an empty line, then its content up to the next delimiter.
//
// PART HEADERS
//   Header names compare without letter case; a line that starts with a
//   blank or tab continues the one before; a line without ':' is ignored,
//   and so is every header but the first Content-Disposition, Content-Type
//   and Content-Transfer-Encoding. Content-Disposition must be "form-data"
//   with a "name" parameter (RFC 7578 section 4.2); "filename" is taken
//   when present (the part is then a file), "filename*" is not (section
//   4.2 says not to use it). A parameter value is a token (up to the next
//   ';', blanks around it removed) or a quoted text, in which a backslash
//   before '"' or '\' stands for that character and any other backslash is
//   itself (browsers send file names such as C:\path\x.txt unescaped, and
//   percent-encode '"', CR and LF, which are left as sent).
//
// DIAGNOSTICS
//   multipart_feed and multipart_finish return 1 when all is well, 0 for a
//   malformed body with one of these in `reason` (kTextSize bytes), to be
//   answered with status 400:
//     "The form's boundary does not appear in its body"
//     "The form ends inside part N"
//     "The header of part N of the form is longer than 8192 bytes"
//     "The boundary line before part N of the form is too long"
//     "Part N of the form is not form-data"
//     "Part N of the form has no name"
//     "A quoted parameter in the header of part N of the form does not end"
//   and -1 when a handler function returned 0 (`reason` untouched: the
//   handler's owner knows why). After 0 or -1 the read is over: only
//   multipart_free may follow. N counts the parts from 1.
//
// STATE OWNED
//   None of its own: each Multipart is the caller's, from multipart_new to
//   multipart_free, about 90 KB (a read window of 64 KiB plus the longest
//   header and the scratch for the header's values).
//
// LIMITS
//   A part's header block is at most kMultipartHeaderMax octets; the
//   boundary 1 to kMultipartBoundaryMax characters. No limit on the number
//   of parts or on a part's size: content goes to the handler as it comes,
//   in pieces of at most 64 KiB. The time is linear in the body.
#pragma once

#include <cstddef>
#include <string_view>

/// The longest header block of one part, in octets, its empty line
/// included.
constexpr int kMultipartHeaderMax = 8192;
/// The longest boundary (RFC 2046 section 5.1.1).
constexpr int kMultipartBoundaryMax = 70;
/// The most blanks and tabs taken after a boundary before its line end.
constexpr int kMultipartPadMax = 128;

/// One part's header, as the handler's begin sees it (the texts are valid
/// only during that call). A 0 byte in a value ends its text there.
struct MultipartPart {
  int number;            // 1 for the first part
  const char *name;      // the "name" parameter of Content-Disposition
  const char *filename;  // its "filename" parameter, or null: no file
  const char *type;      // Content-Type's type/subtype in lower case, or ""
  const char *charset;   // Content-Type's "charset" parameter as sent, or ""
  const char *encoding;  // Content-Transfer-Encoding in lower case, or ""
};

/// What the read hands the caller, in order for each part: begin once,
/// data for each piece of its content (none for an empty part), end once
/// (when its delimiter is found). Each returns 1 to go on, 0 to stop.
struct MultipartHandler {
  void *ctx;
  int (*begin)(void *ctx, const MultipartPart *part);
  int (*data)(void *ctx, const char *bytes, std::size_t n);
  int (*end)(void *ctx);
};

struct Multipart;

/// multipart_boundary_ok - 1 when b may be a boundary (RFC 2046 section
/// 5.1.1): 1 to 70 characters of letters, digits, blanks and '()+_,-./:=?,
/// not ending in a blank; else 0.
int multipart_boundary_ok(std::string_view b);

/// multipart_new - the read of one body with this boundary (already
/// unquoted), handing its parts to *h (copied). Null when the boundary is
/// not one (multipart_boundary_ok), with "The form's boundary is not valid:
/// 1 to 70 letters, digits, blanks or '()+_,-./:=? characters, not ending in
/// a blank" in `reason`, or when no memory could be had for it ("No memory
/// to read the form").
Multipart *multipart_new(std::string_view boundary, const MultipartHandler *h, char *reason);

/// multipart_feed - the next n bytes of the body. 1, 0 or -1 (DIAGNOSTICS).
int multipart_feed(Multipart *m, const char *bytes, std::size_t n, char *reason);

/// multipart_finish - the body has ended: what is left is read. 1 when the
/// closing delimiter was found (the epilogue, if any, is ignored); 0 with
/// the reason when the body ended before it, or -1 (DIAGNOSTICS).
int multipart_finish(Multipart *m, char *reason);

/// multipart_free - release m (null: nothing).
void multipart_free(Multipart *m);

/// multipart_media_type - the media type of a header value such as
/// "Multipart/Form-Data; boundary=x": the text before the first ';', blanks
/// and tabs around it removed, in lower case, cut to outsz - 1 characters,
/// into out (outsz bytes, at least 1). Returns its length.
int multipart_media_type(std::string_view value, char *out, int outsz);

/// multipart_param - the parameter `name` (letter case aside; the first one
/// of that name) of a header value "word; a=b; c=\"d\"" (PART HEADERS for
/// the value's forms), unquoted into out (outsz bytes, at least 1; cut to
/// outsz - 1 characters). 1 when it is there, 0 when not (out empty), -1
/// when its quoted text does not end.
int multipart_param(std::string_view value, std::string_view name, char *out, int outsz);
