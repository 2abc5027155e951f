// filetype - the kinds of file a form may take, each judged by the
// extension of its name and by its own first bytes, never by the type a
// client says it sends.
//
// SUMMARY
//   filetype_find(ext)              the kind an extension names, or null
//   filetype_never(ext)             whether the extension is one never taken
//   filetype_head_ok(t, head)       whether a file's first bytes fit its kind
//   filetype_text_feed(&tx, s, n)   a text file's bytes, piece by piece
//   filetype_text_end(&tx)          whether they were all well-formed text
//   filetype_names()                the extensions of the table, for reasons
//
// THE KINDS (extension, content type sent with it, what the file must be)
//   pdf        application/pdf   starts "%PDF-"
//   png        image/png         starts 89 50 4E 47 0D 0A 1A 0A
//   jpg jpeg   image/jpeg        starts FF D8 FF
//   gif        image/gif         starts "GIF87a" or "GIF89a"
//   webp       image/webp        starts "RIFF", four bytes, "WEBP"
//   docx xlsx pptx odt ods odp   (their office types)
//                                a ZIP archive: starts "PK" 03 04. Only the
//                                first bytes are read: an archive is never
//                                unpacked, so one built to blow up when it
//                                is (a "zip bomb") is stored as it came, at
//                                its own size
//   txt        text/plain; charset=UTF-8
//                                well-formed UTF-8 throughout (RFC 3629:
//                                no overlong forms, no surrogates, nothing
//                                above U+10FFFF) without a NUL byte, and its
//                                start (after a byte-order mark and white
//                                space) is not a page, an image of markup or
//                                a script: not "<!doctype", "<html",
//                                "<head", "<body", "<script", "<svg",
//                                "<?xml", "<iframe", "<object", "<embed"
//                                (any letter case) nor "#!"
//   Extensions compare in any ASCII letter case. Nothing else is a kind:
//   pages (html, htm, xhtml, shtml, mht), SVG (svg, svgz), XML, scripts
//   (js, mjs, php, py, pl, rb, sh, bat, cmd, ps1, vbs, wsf, hta) and
//   programs (exe, dll, com, scr, msi, jar, apk, app, elf, bin) are never
//   taken; filetype_never names them for a clearer reason.
//
// STATE OWNED
//   None: a constant table. A FiletypeText is its caller's.
//
// LIMITS
//   A kind is judged on the first kFiletypeHead bytes (fewer for a shorter
//   file); a text file on every byte.
#pragma once

#include <cstddef>
#include <string_view>

/// How many first bytes filetype_head_ok looks at (a byte-order mark and
/// some white space before a text's first word fit).
constexpr size_t kFiletypeHead = 512;

/// One kind of file: its extension, the content type mail gives it.
struct Filetype {
  const char *ext;   ///< lower case, without the dot
  const char *mime;  ///< "application/pdf", ...
  int kind;          ///< the signature rule (private to the module)
};

/// filetype_find - the kind extension `ext` (without its dot, any letter
/// case) names, or null when it is none the program can judge.
const Filetype *filetype_find(std::string_view ext);

/// filetype_never - 1 when ext (any letter case) names a page, SVG, XML, a
/// script or a program: never taken, whatever the settings say. Else 0.
int filetype_never(std::string_view ext);

/// filetype_head_ok - 1 when `head`, the first bytes of a file (all of them
/// for a file shorter than kFiletypeHead), starts as a file of kind t must;
/// 0 otherwise (an empty file is none of the binary kinds; an empty text is
/// text). For a text kind this judges only the start; the whole text goes
/// through filetype_text_feed.
int filetype_head_ok(const Filetype *t, std::string_view head);

/// filetype_is_text - 1 when t is a text kind (its bytes must all go
/// through filetype_text_feed), else 0.
int filetype_is_text(const Filetype *t);

/// The state of one text's check: the sequence under way. Start from {}.
struct FiletypeText {
  int need = 0;                  ///< continuation bytes still wanted
  unsigned char lo = 0, hi = 0;  ///< the range of the next one
  int bad = 0;                   ///< a NUL or a malformed sequence was met
};

/// filetype_text_feed - the next n bytes of the text (a sequence may be
/// split between pieces).
void filetype_text_feed(FiletypeText *tx, const char *bytes, size_t n);

/// filetype_text_end - 1 when every byte fed was well-formed UTF-8 without
/// a NUL and no sequence was left open, else 0.
int filetype_text_end(const FiletypeText *tx);

/// filetype_names - every extension of the table, ", " between them, for a
/// reason ("pdf, png, jpg, ...").
const char *filetype_names();
