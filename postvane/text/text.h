// text - the text forms of the application's own: HTML escaping for the
// answers' pages, and the repair of text that is not UTF-8 for the record
// reader. (JSON strings are lib/json's json_string, the program's one JSON
// string writer.)
//
// SUMMARY
//   text_utf8_fix(&s)          each invalid part of s replaced by U+FFFD
//   html_escape(src, out, n)   & < > " ' as entities, for a page
//   text_blank(s)              whether s shows nothing: empty, or white
//                              space only
//   text_same_address(a, b)    whether two e-mail addresses are the same
//                              mailbox (the local part exactly, the domain
//                              in any ASCII letter case)
//   UTF-8 is well formed by lib/mime's one sequence rule (mime_utf8_part),
//   as RFC 3629 says: no overlong forms, no surrogates, nothing above
//   U+10FFFF. An invalid part is one maximal
//   subpart (the lead byte and the continuation bytes that still fit its
//   pattern), replaced by one U+FFFD, the practice the Unicode standard
//   recommends; so "\xE2\x82" (a cut euro sign) is one U+FFFD.
//
// STATE OWNED
//   None.
//
// LIMITS
//   html_escape writes at most outsz - 1 characters and never splits an
//   entity; a reason of 999 characters always fits kEscapedReasonSize.
#pragma once

#include <string>
#include <string_view>

#include "safelib.h"

/// text_utf8_fix - replace each invalid part of *s by U+FFFD. Returns true
/// when *s was valid UTF-8 (and is unchanged).
bool text_utf8_fix(std::string *s);

/// html_escape - copy `src` into `out` (`outsz` bytes, terminator
/// included) with & < > " ' written as &amp; &lt; &gt; &quot; &#39;, so that
/// a text shown on a page can't add markup. An entity is never split: when
/// the next character or entity does not fit, the copy ends there. Returns
/// `out` (untouched when outsz < 1).
char *html_escape(const char *src, char *out, int outsz);
/// Room for any 999-character text escaped.
constexpr int kEscapedReasonSize = (kTextSize - 1) * 6 + 1;

/// text_blank - whether s holds nothing a person typed: it is empty or
/// every character is white space or invisible. White space is the Unicode
/// White_Space set (tab, LF, VT, FF, CR, blank, U+0085, U+00A0, U+1680,
/// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) and invisible the
/// characters that show nothing on their own (U+180E, U+200B-U+200D,
/// U+2060, U+FEFF). A value that is not UTF-8 (a page sent without a
/// character set, read as windows-1252) is blank when each byte is one of
/// tab, LF, VT, FF, CR, blank or 0xA0 (no-break space there).
bool text_blank(std::string_view s);

/// text_same_address - whether a and b, each one addr-spec with its blanks
/// and tabs around it ignored, name the same mailbox: the parts before the
/// last '@' byte for byte, the parts after it without regard to ASCII
/// letter case (RFC 5321 section 2.4: the local part may be case-sensitive,
/// domain names are not). Text without an '@', or with nothing on either
/// side of it, is no address and matches nothing.
bool text_same_address(std::string_view a, std::string_view b);
