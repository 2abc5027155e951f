// answer - the HTTP answer to one request; see answer.h.
#include "answer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config.h"
#include "emsg.h"
#include "json.h"
#include "lib.h"
#include "lprintf.h"
#include "safelib.h"
#include "text.h"
#include "tpl.h"

namespace {

// The request, from answer_init.
char method[kTextSize];
char origin[kTextSize];
bool want_json = false;

// The settings, from answer_setup.
bool cors = false;           // `origins` is set
bool origin_listed = false;  // ... and lists the request's Origin
char redirect_ok[kTextSize];
char redirect_bad[kTextSize];

struct Extra {
  char name[kTextSize];
  char value[kTextSize];
};
Extra headers[kAnswerExtras];
int nheaders = 0;
Extra details[kAnswerExtras];
int ndetails = 0;

constexpr const char *kNotAllowed = "This address takes form posts only";

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// q-value of RFC 9110 section 12.4.2: "0" or "1" with up to three decimals.
// Returns -1 for anything else, so that a range with a broken q is ignored
// rather than taken at full weight.
double parse_q(std::string_view v) {
  if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return -1;
  double q = v[0] - '0';
  if (v.size() == 1) return q;
  if (v[1] != '.') return -1;
  double scale = 0.1;
  for (size_t i = 2; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return -1;
    q += (v[i] - '0') * scale;
    scale /= 10;
  }
  return q > 1 ? -1 : q;
}

// One media range of an Accept header: type/subtype and its q.
struct Range {
  std::string_view type;
  std::string_view subtype;
  double q;
};

// Cuts the next element off `s` at `sep`, keeping quoted strings whole.
std::string_view next_piece(std::string_view &s, char sep) {
  size_t i = 0;
  bool quoted = false;
  for (; i < s.size(); ++i) {
    if (quoted) {
      if (s[i] == '\\' && i + 1 < s.size())
        ++i;
      else if (s[i] == '"')
        quoted = false;
    } else if (s[i] == '"') {
      quoted = true;
    } else if (s[i] == sep) {
      break;
    }
  }
  std::string_view piece = s.substr(0, i);
  s.remove_prefix(i < s.size() ? i + 1 : i);
  return piece;
}

bool parse_range(std::string_view text, Range *r) {
  std::string_view media = trim(next_piece(text, ';'));
  size_t slash = media.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == media.size()) return false;
  r->type = trim(media.substr(0, slash));
  r->subtype = trim(media.substr(slash + 1));
  r->q = 1;
  while (!text.empty()) {
    std::string_view param = trim(next_piece(text, ';'));
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (ieq(trim(param.substr(0, eq)), "q")) {
      r->q = parse_q(trim(param.substr(eq + 1)));
      if (r->q < 0) return false;
      break;  // what follows q is accept-ext, not media type parameters
    }
  }
  return true;
}

// The q the header gives type/subtype: that of the most specific range
// listed for it (type/subtype before type/*, when `wild` lets type/* count),
// or -1 when neither is listed. */* is left to the caller.
double q_of(std::string_view accept, std::string_view type, std::string_view subtype, bool wild_ok = true) {
  double exact = -1, wild = -1;
  while (!accept.empty()) {
    Range r;
    if (!parse_range(next_piece(accept, ','), &r)) continue;
    if (!ieq(r.type, type)) continue;
    if (ieq(r.subtype, subtype)) {
      if (r.q > exact) exact = r.q;
    } else if (wild_ok && r.subtype == "*") {
      if (r.q > wild) wild = r.q;
    }
  }
  return exact >= 0 ? exact : wild;
}

double q_of_any(std::string_view accept) {
  double any = -1;
  while (!accept.empty()) {
    Range r;
    if (parse_range(next_piece(accept, ','), &r) && r.type == "*" && r.subtype == "*" && r.q > any) any = r.q;
  }
  return any;
}

bool header_safe(const char *s, bool is_name) {
  if (*s == '\0') return false;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
    if (*p < 0x20 || *p == 0x7f) {
      if (is_name || *p != '\t') return false;
    }
    if (is_name && (*p == ':' || *p == ' ' || *p >= 0x80)) return false;
  }
  return true;
}

// The header lines every answer carries: the status (unless it is a plain
// 200), the CORS headers and the extra headers of answer_header.
std::string head(int status) {
  std::string h;
  if (status != 200) {
    char line[kTextSize];
    lprintf(line, kTextSize - 1, "Status: %d %s\n", status, answer_status_text(status));
    h += line;
  }
  if (cors) {
    if (origin_listed) {
      h += "Access-Control-Allow-Origin: ";
      h += origin;
      h += '\n';
    }
    h += "Vary: Origin\n";
  }
  for (int i = 0; i < nheaders; ++i) {
    h += headers[i].name;
    h += ": ";
    h += headers[i].value;
    h += '\n';
  }
  return h;
}

void out(const std::string &s) { std::fwrite(s.data(), 1, s.size(), stdout); }

std::string html(const char *s) {
  std::string esc(kEscapedReasonSize, '\0');
  html_escape(s, esc.data(), kEscapedReasonSize);
  esc.resize(std::strlen(esc.c_str()));
  return esc;
}

void write_json(int status, bool ok, const char *reason, const char *field) {
  std::string body = ok ? "{\"ok\":true" : "{\"ok\":false,\"error\":";
  if (!ok) json_string(reason, &body);
  if (!ok && field != nullptr && *field != '\0') {
    body += ",\"field\":";
    json_string(field, &body);
  }
  for (int i = 0; i < ndetails; ++i) {
    body += ',';
    json_string(details[i].name, &body);
    body += ':';
    json_string(details[i].value, &body);
  }
  body += '}';
  out(head(status) + "Content-Type: application/json\n\n" + body);
}

// A short page of our own, for the answers that use no template.
std::string own_page(const char *title, const std::string &body_html) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         std::string(title) + "</title>\n</head>\n<body>\n<main>\n" + body_html + "\n</main>\n</body>\n</html>\n";
}

void write_redirect(const std::string &url) {
  const std::string link = html(url.c_str());
  out(head(303) + "Location: " + url + "\nContent-type: text/html\n\n" +
      own_page("See Other", "<p>The answer is at <a href=\"" + link + "\">" + link + "</a>.</p>"));
}

// The page from a template; a template that can't be opened makes the
// answer a server failure, whatever the outcome was.
// Without its template, the page is a short one of our own that shows no
// path: the failure's visitor text, or that the form went through.
void write_page(int status, const char *tname) {
  for (int i = 0; i < ndetails; ++i) tpl_var_add(details[i].name, html(details[i].value).c_str());
  char path[kTextSize];
  tpl_file(path, tname);
  char why[kTextSize];
  // The first read comes with the open (lib_open_read_start).
  char first[8192];
  std::size_t got = 0;
  long long size = 0;
  const int fd = lib_open_read_start(path, first, sizeof first, &got, &size, why, sizeof why);
  if (fd >= 0) {
    out(head(status) + "Content-type: text/html\n\n");
    tpl_showfd(fd, size, first, got);
    return;
  }
  emsg("answer: template (%s) cannot be opened: %s\n", path, why);
  const bool sent = status == 200;
  const std::string text = sent ? std::string("Your form was sent. Thank you.") : std::string(tpl_var_find("error"));
  out(head(sent ? 200 : 500) + "Content-type: text/html\n\n" +
      own_page(sent ? "Form sent" : "Form not sent", "<p>" + text + "</p>"));
}

void set_text(char *dst, const char *src) { ncpy(dst, src ? src : "", kTextSize - 1); }

bool add_extra(Extra *table, int *n, const char *name, const char *value, const char *what) {
  if (*n >= kAnswerExtras) {
    emsg("answer: no room for %s (%s)\n", what, name);
    return false;
  }
  set_text(table[*n].name, name);
  set_text(table[*n].value, value);
  ++*n;
  return true;
}

}  // namespace

int answer_status(AnswerKind kind) {
  switch (kind) {
    case kAnswerSent: return 200;
    case kAnswerField: return 422;
    case kAnswerTooLarge: return 413;
    case kAnswerServer: return 500;
    case kAnswerMail: return 502;
    case kAnswerForbidden: return 403;
    case kAnswerTooMany: return 429;
    case kAnswerBadRequest: return 400;
    case kAnswerUnsupported: return 415;
    case kAnswerUnavailable: return 503;
  }
  return 500;
}

const char *answer_status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

void answer_init() {
  set_text(method, lib_mygetenv("REQUEST_METHOD"));
  set_text(origin, lib_mygetenv("HTTP_ORIGIN"));
  want_json = answer_prefers_json(lib_mygetenv("HTTP_ACCEPT"));
  cors = origin_listed = false;
  redirect_ok[0] = redirect_bad[0] = '\0';
  nheaders = ndetails = 0;
}

void answer_setup(const Config &cfg) {
  // The Origin is echoed only when it is listed, as the spam defence reads
  // the list, and only when it holds no control character.
  cors = !cfg.origins.empty();
  origin_listed = cors && config_origin_listed(cfg.origins, origin) && header_safe(origin, false);
  set_text(redirect_ok, cfg.redirect_sent.c_str());
  set_text(redirect_bad, cfg.redirect_failed.c_str());
}

int answer_is_method(const char *m) { return std::strcmp(method, m ? m : "") == 0; }

int answer_origin_listed() { return origin_listed ? 1 : 0; }

int answer_header(const char *name, const char *value) {
  if (name == nullptr || value == nullptr || !header_safe(name, true) || !header_safe(value, false)) {
    emsg("answer: header (%s) refused\n", name ? name : "");
    return 0;
  }
  return add_extra(headers, &nheaders, name, value, "header") ? 1 : 0;
}

int answer_detail(const char *name, const char *value) {
  if (name == nullptr || value == nullptr || *name == '\0' || std::strcmp(name, "ok") == 0 ||
      std::strcmp(name, "error") == 0 || std::strcmp(name, "field") == 0) {
    emsg("answer: detail (%s) refused\n", name ? name : "");
    return 0;
  }
  return add_extra(details, &ndetails, name, value, "detail") ? 1 : 0;
}

int answer_sent() {
  if (want_json) {
    write_json(200, true, nullptr, nullptr);
  } else if (redirect_ok[0] != '\0') {
    write_redirect(redirect_ok);
  } else {
    write_page(200, "sent.htm");
  }
  return 1;
}

int answer_failed(AnswerKind kind, const char *reason, const char *field) {
  if (kind == kAnswerSent) kind = kAnswerServer;
  const int status = answer_status(kind);
  if (kind != kAnswerField) field = nullptr;
  if (want_json) {
    write_json(status, false, reason, field);
  } else if (redirect_bad[0] != '\0') {
    write_redirect(answer_url_with_error(redirect_bad, reason));
  } else {
    tpl_var_add("error", html(reason).c_str());
    write_page(status, "failed.htm");
  }
  return 1;
}

int answer_preflight() {
  std::string h = head(204) + "Allow: OPTIONS, POST\n";
  if (origin_listed) {
    h += "Access-Control-Allow-Methods: POST\n"
         "Access-Control-Allow-Headers: Content-Type, Accept\n"
         "Access-Control-Max-Age: 600\n";
  }
  out(h + "\n");
  return 1;
}

int answer_challenge(const char *json) {
  out(head(200) + "Cache-Control: no-store\nContent-Type: application/json\n\n" + std::string(json) + "\n");
  return 1;
}

int answer_not_allowed() {
  std::string h = head(405) + "Allow: POST\n";
  if (want_json) {
    std::string body = "{\"ok\":false,\"error\":";
    json_string(kNotAllowed, &body);
    out(h + "Content-Type: application/json\n\n" + body + "}");
  } else {
    out(h + "Content-type: text/html\n\n" +
        own_page("Method Not Allowed",
                 "<h1>Method Not Allowed</h1>\n<p>" + std::string(kNotAllowed) + ": send the form to it.</p>"));
  }
  return 1;
}

bool answer_prefers_json(const char *accept) {
  std::string_view a = accept ? accept : "";
  const double json = q_of(a, "application", "json");
  if (json <= 0) return false;
  const double html_q = std::max({q_of(a, "text", "html"), q_of(a, "application", "xhtml+xml", false)});
  return json > html_q && json >= q_of_any(a);
}

std::string answer_url_encode(const char *s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string o;
  for (const auto *p = reinterpret_cast<const unsigned char *>(s ? s : ""); *p; ++p) {
    const unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      o += static_cast<char>(c);
    } else {
      o += '%';
      o += kHex[c >> 4];
      o += kHex[c & 15];
    }
  }
  return o;
}

std::string answer_url_with_error(const char *url, const char *reason) {
  std::string u = url ? url : "";
  const size_t hash = u.find('#');
  std::string frag = hash == std::string::npos ? "" : u.substr(hash);
  u.resize(hash == std::string::npos ? u.size() : hash);
  const char sep = u.find('?') == std::string::npos ? '?' : (u.back() == '?' || u.back() == '&') ? '\0' : '&';
  if (sep != '\0') u += sep;
  return u + "error=" + answer_url_encode(reason) + frag;
}
