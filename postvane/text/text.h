// text - the text forms of the application's own: HTML escaping for the
// answers' pages, and the repair of text that is not UTF-8 for the record
// reader. (JSON strings are lib/json's json_string, the program's one JSON
// string writer.)
//
// SUMMARY
//   text_utf8_fix(&s)          each invalid part of s replaced by U+FFFD
//   html_escape(src, out, n)   & < > " ' as entities, for a page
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
