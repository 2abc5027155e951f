// json - the JSON text (RFC 8259) the program reads and writes: a form
// posted as one JSON object of plain values, and strings written into JSON
// answers, exports and notifications.
//
// SUMMARY
//   json_flat_object(text, sep, fn, ctx, &status, reason)
//       reads text as one object whose members hold a string, a number,
//       true, false, null or an array of those, and hands each member to
//       fn as a name and a text value
//   json_string(s, &out)
//       appends s to out as a JSON string, quotes included
//
// READING
//   The whole text must be well-formed UTF-8 (RFC 8259 section 8.1; a
//   byte-order mark at the start is skipped) and one JSON value: an object,
//   with white space around it and nothing else. Each member's value
//   becomes text: a string its characters (escapes decoded, a surrogate
//   pair as the one character it stands for), a number the text it was
//   written as, true and false "true" and "false", null the empty text, and
//   an array of such values their texts joined with `sep` (an empty array:
//   the empty text). Members are handed over in the order they are written,
//   a name that occurs twice twice (the caller decides which wins). A name
//   or value may hold any character, U+0000 too (then a 0 byte).
//   An object as a member's value, or an array or object inside an array,
//   is refused without being read further, so nesting of any depth costs
//   nothing and needs no stack.
//
// DIAGNOSTICS
//   json_flat_object returns 1 when the text is read and fn took every
//   member, else 0 with *status:
//     400 "The JSON body is not valid UTF-8 at byte offset N"
//     400 "The JSON body does not parse at byte offset N: <what>", <what>
//         one of: the body ends early; expected an object; expected a name
//         in quotes; expected ':'; expected ',' or '}'; expected ',' or ']';
//         expected a value; a string does not end; a control character in
//         a string; a bad escape; a bad \u escape; a \u escape names half
//         a character; a bad number; text after the object
//     422 "The JSON body is not an object" (an array, string, number or
//         literal at the top)
//     422 "The JSON field (<name>) holds an object: only text, numbers,
//         true, false, null and arrays of those are taken"
//     422 "The JSON field (<name>) holds an array with an array or object
//         in it: only text, numbers, true, false and null are taken there"
//   with the reason in `reason` (kTextSize bytes). Byte offsets count from
//   0 at the first byte of the text. <name> is the member's name cut to 60
//   bytes on a character boundary, control characters shown as '?'. When fn
//   returns 0 the read stops there and json_flat_object returns 0 with
//   *status 0 and `reason` untouched: fn's owner knows why.
//
// WRITING
//   json_string writes '"' and '\' with a backslash, LF, CR, tab, BS and FF
//   as \n \r \t \b \f, the other control characters and DEL as \u00XX
//   (lower-case hex), and each byte that starts no well-formed UTF-8
//   sequence (mime_utf8_seq) as U+FFFD, so the result is always valid UTF-8
//   and valid JSON, whatever the bytes of s.
//
// STATE OWNED
//   None.
//
// LIMITS
//   None on the text, the members or their sizes but the memory for one
//   member's name and value at a time.
#pragma once

#include <string>
#include <string_view>

/// A member of the object, handed to the caller: its name and its value as
/// text (valid only during the call). 1 to go on, 0 to stop the read.
typedef int (*JsonMemberFn)(void *ctx, std::string_view name, std::string_view value);

/// json_flat_object - read text as one object of plain values and call
/// fn(ctx, name, value) for each member in order, array items joined with
/// sep (READING). 1 when the whole text was read and fn took every member;
/// else 0, with *status and reason as DIAGNOSTICS says.
int json_flat_object(std::string_view text, const char *sep, JsonMemberFn fn, void *ctx, int *status, char *reason);

/// json_string - append s to *out as a JSON string with its quotes
/// (WRITING).
void json_string(std::string_view s, std::string *out);
