// filetype - the kinds of file a form may take; see filetype.h.
#include "filetype.h"

namespace {

enum Kind { kPdf, kPng, kJpeg, kGif, kWebp, kZip, kText };

constexpr Filetype kTypes[] = {
    {"pdf", "application/pdf", kPdf},
    {"png", "image/png", kPng},
    {"jpg", "image/jpeg", kJpeg},
    {"jpeg", "image/jpeg", kJpeg},
    {"gif", "image/gif", kGif},
    {"webp", "image/webp", kWebp},
    {"txt", "text/plain; charset=UTF-8", kText},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", kZip},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", kZip},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", kZip},
    {"odt", "application/vnd.oasis.opendocument.text", kZip},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet", kZip},
    {"odp", "application/vnd.oasis.opendocument.presentation", kZip},
};

constexpr const char *kNames = "pdf, png, jpg, jpeg, gif, webp, txt, docx, xlsx, pptx, odt, ods, odp";

// Pages, SVG and XML (a browser or mail reader may run their scripts),
// scripts and programs.
constexpr const char *kNever[] = {"html", "htm", "xhtml", "shtml", "mht", "mhtml", "svg", "svgz", "xml",  "xsl",
                                  "js",   "mjs", "php",   "phtml", "py",  "pl",    "rb",  "sh",   "bash", "cgi",
                                  "bat",  "cmd", "ps1",   "vbs",   "vbe", "wsf",   "hta", "jse",  "lnk",  "exe",
                                  "dll",  "com", "scr",   "msi",   "jar", "apk",   "app", "elf",  "bin",  "so"};

// The starts of a text that a browser or a shell would take for a page,
// for markup or for a script, compared without letter case.
constexpr const char *kMarkup[] = {"<!doctype", "<html",   "<head",   "<body",  "<script", "<svg",
                                   "<?xml",     "<iframe", "<object", "<embed", "#!"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

bool starts_nocase(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && same(s.substr(0, p.size()), p);
}

// text_start_ok - a text's first word, after a UTF-8 byte-order mark and
// white space, is not markup or a script's first line.
bool text_start_ok(std::string_view head) {
  if (starts(head, "\xEF\xBB\xBF")) head.remove_prefix(3);
  while (!head.empty() && (head[0] == ' ' || head[0] == '\t' || head[0] == '\r' || head[0] == '\n' || head[0] == '\f' ||
                           head[0] == '\v')) {
    head.remove_prefix(1);
  }
  for (const char *m : kMarkup) {
    if (starts_nocase(head, m)) return false;
  }
  return true;
}

}  // namespace

const Filetype *filetype_find(std::string_view ext) {
  for (const Filetype &t : kTypes) {
    if (same(ext, t.ext)) return &t;
  }
  return nullptr;
}

int filetype_never(std::string_view ext) {
  for (const char *n : kNever) {
    if (same(ext, n)) return 1;
  }
  return 0;
}

int filetype_head_ok(const Filetype *t, std::string_view head) {
  if (t == nullptr) return 0;
  switch (t->kind) {
    case kPdf: return starts(head, "%PDF-");
    case kPng: return starts(head, "\x89PNG\r\n\x1A\n");
    case kJpeg: return starts(head, "\xFF\xD8\xFF");
    case kGif: return starts(head, "GIF87a") || starts(head, "GIF89a");
    case kWebp: return head.size() >= 12 && starts(head, "RIFF") && head.substr(8, 4) == "WEBP";
    case kZip: return starts(head, std::string_view("PK\x03\x04", 4));
    case kText: return text_start_ok(head);
  }
  return 0;
}

int filetype_is_text(const Filetype *t) { return t != nullptr && t->kind == kText; }

void filetype_text_feed(FiletypeText *tx, const char *bytes, size_t n) {
  if (tx->bad) return;
  const auto *p = reinterpret_cast<const unsigned char *>(bytes);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b = p[i];
    if (tx->need > 0) {
      if (b < tx->lo || b > tx->hi) {
        tx->bad = 1;
        return;
      }
      tx->lo = 0x80;
      tx->hi = 0xBF;
      --tx->need;
      continue;
    }
    if (b < 0x80) {
      if (b == 0) {
        tx->bad = 1;
        return;
      }
      continue;
    }
    // RFC 3629 section 4: the second byte's range depends on the first, so
    // overlong forms, surrogates and code points past U+10FFFF are refused.
    tx->lo = 0x80;
    tx->hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      tx->need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      tx->need = 2;
      if (b == 0xE0) tx->lo = 0xA0;
      if (b == 0xED) tx->hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      tx->need = 3;
      if (b == 0xF0) tx->lo = 0x90;
      if (b == 0xF4) tx->hi = 0x8F;
    } else {
      tx->bad = 1;
      return;
    }
  }
}

int filetype_text_end(const FiletypeText *tx) { return !tx->bad && tx->need == 0 ? 1 : 0; }

const char *filetype_names() { return kNames; }
