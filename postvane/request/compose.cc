// compose - what the mail of a submission says and where it goes; see
// compose.h.
#include "compose.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgilib.h"
#include "config.h"
#include "emsg.h"
#include "failure.h"
#include "lib.h"
#include "lprintf.h"
#include "mime.h"
#include "postvane.h"
#include "safelib.h"
#include "smail.h"
#include "tpl.h"

namespace {

/// The indent of a value's lines after its first.
constexpr std::string_view kIndent = "    ";
/// The name of the block over the stored fields (||begin_fields||).
constexpr const char *kBlock = "fields";

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

/// utf8 - s as UTF-8 (windows-1252 read and converted when it is not).
std::string utf8(std::string_view s) {
  if (mime_utf8_valid(s)) return std::string(s);
  std::string out;
  mime_cp1252_utf8(s, &out);
  return out;
}

/// clean - UTF-8 text without control characters: `line_end` for each
/// line end (CR LF, lone CR or LF), a blank for a tab unless tabs are
/// kept, C0, DEL and C1 controls left out. U+2028 and U+2029 count as line
/// ends (a reader may show them so).
std::string clean(std::string_view in, std::string_view line_end, bool keep_tab) {
  const std::string s = utf8(in);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out.append(line_end);
    } else if (c == '\t') {
      out += keep_tab ? '\t' : ' ';
    } else if (c < 0x20 || c == 0x7f) {
      // left out
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      ++i;  // a C1 control (U+0080-U+009F)
    } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      i += 2;
      out.append(line_end);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

/// squeeze - runs of blanks as one, none at the ends.
std::string squeeze(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string> &list, std::string_view sep) {
  std::string s;
  for (const std::string &a : list) {
    if (!s.empty()) s.append(sep);
    s += a;
  }
  return s;
}

// ---------------------------------------------------------------------------
// Rendering

/// How values go into a rendering: as lines of a text, as one line of a
/// header, or escaped for an HTML part.
enum class Mode { kText, kHeader, kHtml };

/// html_text - v with & < > " ' as entities, so that no value adds markup
/// to the HTML part (its line breaks are kept: the template decides how
/// they show, e.g. with white-space: pre-wrap).
std::string html_text(std::string_view v) {
  std::string o;
  o.reserve(v.size());
  for (const char c : v) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&#39;"; break;
      default: o += c;
    }
  }
  return o;
}

/// One stored field as the block shows it.
struct Shown {
  std::string name, label, value;
};

/// entry_of - ||field||: "Label: value", or the label and the value's
/// lines below it, indented.
std::string entry_of(const Shown &f) {
  if (f.value.find('\n') == std::string::npos) return f.label + ": " + f.value;
  std::string e = f.label + ":\n";
  e.append(kIndent);
  e += f.value;
  return e;
}

/// The fields of the rendering that runs, for the block handler; null when
/// none runs (a page's ||end_fields|| then shows nothing: its values are
/// not escaped for a page).
const std::vector<Shown> *block_fields = nullptr;

/// Vars - template variables set for one rendering and put back as they
/// were when it ends, so that no page sees a value meant for the mail.
class Vars {
 public:
  Vars() = default;
  Vars(const Vars &) = delete;
  Vars &operator=(const Vars &) = delete;
  ~Vars() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) tpl_var_add(it->first.c_str(), it->second.c_str());
  }
  void set(const std::string &name, const std::string &value) {
    bool seen = false;
    for (const auto &s : saved_) seen = seen || s.first == name;
    if (!seen) saved_.emplace_back(name, tpl_var_find(name.c_str()));
    tpl_var_add(name.c_str(), value.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

/// Capture - the template engine's output into memory while it lives.
class Capture {
 public:
  Capture() {
    f_ = open_memstream(&buf_, &len_);
    if (f_) was_ = tpl_set_output(f_);
  }
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;
  ~Capture() { end(); }
  bool ok() const { return f_ != nullptr; }
  /// take - what was rendered; the engine writes to its old stream again.
  bool take(std::string *out) {
    if (!f_) return false;
    tpl_set_output(was_);
    const bool ok = std::fclose(f_) == 0;
    f_ = nullptr;
    if (ok && buf_) out->assign(buf_, len_);
    return ok;
  }

 private:
  void end() {
    if (f_) {
      tpl_set_output(was_);
      std::fclose(f_);
      f_ = nullptr;
    }
    std::free(buf_);
    buf_ = nullptr;
  }
  char *buf_ = nullptr;
  size_t len_ = 0;
  FILE *f_ = nullptr;
  FILE *was_ = nullptr;
};

/// show_lines - render a text line by line, as a template file is read.
void show_lines(std::string_view text) {
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    const size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string line(text.substr(0, n));
    tpl_show_line(line.c_str());
    text.remove_prefix(n);
  }
}

/// fields_block - the ||end_fields|| handler: the block's text once for
/// each shown field, with its field_* variables.
int fields_block(char *text) {
  if (block_fields == nullptr) return 1;
  const std::vector<Shown> &fields = *block_fields;
  // Only what the block refers to is set: a value can be large, and each
  // variable is a copy of it.
  const std::string_view t(text);
  const bool name = t.find("||field_name||") != std::string_view::npos;
  const bool label = t.find("||field_label||") != std::string_view::npos;
  const bool value = t.find("||field_value||") != std::string_view::npos;
  const bool entry = t.find("||field||") != std::string_view::npos;
  Vars vars;
  for (const Shown &f : fields) {
    if (name) vars.set("field_name", f.name);
    if (label) vars.set("field_label", f.label);
    if (value) vars.set("field_value", f.value);
    if (entry) vars.set("field", entry_of(f));
    show_lines(text);
  }
  return 1;
}

/// Rendering - the variables and block of one rendering of `mode`, set
/// while it lives.
class Rendering {
 public:
  Rendering(const Config &cfg, Mode mode) {
    static bool registered = false;
    if (!registered) registered = tpl_callback(kBlock, fields_block) == 1;
    const auto value = [mode](std::string_view v) {
      if (mode == Mode::kText) return compose_indented(v);
      if (mode == Mode::kHtml) return html_text(utf8(v));
      // A subject holds at most kSmailMaxHeaderValue characters: no more
      // of a long value is made a line of (cut before a UTF-8 character,
      // never inside one).
      if (v.size() > static_cast<size_t>(kSmailMaxHeaderValue)) {
        size_t cut = kSmailMaxHeaderValue;
        while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
        v = v.substr(0, cut);
      }
      return compose_one_line(v);
    };
    // Every stored name is set, the empty ones to empty text, so that a
    // variable some other text set can't stand in for a field left empty.
    for (const std::string &name : cfg.store_fields) vars_.set(name, "");
    for (const SubmissionField &f : submission_of(cfg, std::time(nullptr)).fields) {
      Shown s;
      s.name = std::string(f.name);
      s.label = mode == Mode::kHtml ? html_text(compose_label(f.name)) : compose_label(f.name);
      s.value = value(f.value);
      vars_.set(s.name, s.value);
      shown_.push_back(std::move(s));
    }
    // The program's own names last: they win over a field of the same name.
    const auto own = [mode](std::string_view v) {
      return mode == Mode::kHtml ? html_text(compose_one_line(v)) : compose_one_line(v);
    };
    vars_.set("form", own(cfg.root));
    vars_.set("time", compose_time_text(std::time(nullptr)));
    vars_.set("reference", failure_reference());
    vars_.set("referer", own(lib_mygetenv("HTTP_REFERER")));
    was_ = block_fields;
    block_fields = &shown_;
  }
  ~Rendering() { block_fields = was_; }
  Rendering(const Rendering &) = delete;
  Rendering &operator=(const Rendering &) = delete;

 private:
  Vars vars_;
  std::vector<Shown> shown_;
  const std::vector<Shown> *was_ = nullptr;
};

/// render_file - template `tname` of the work directory, rendered with the
/// variables of `mode` (a text's, or an HTML part's), into *out. 0 with why
/// (1000 bytes) when it can't be opened or the rendering can't be held.
int render_file(const Config &cfg, const std::string &tname, std::string *out, char *why, Mode mode = Mode::kText) {
  char path[kTextSize];
  tpl_file(path, tname.c_str());
  char first[8192];
  size_t got = 0;
  long long size = 0;
  char e[kTextSize];
  const int fd = lib_open_read_start(path, first, sizeof first, &got, &size, e, sizeof e);
  if (fd < 0) {
    lprintf(why, kTextSize - 1, "(%s) cannot be opened: %s", path, e);
    return 0;
  }
  Rendering r(cfg, mode);
  Capture cap;
  if (!cap.ok()) {
    close(fd);
    lprintf(why, kTextSize - 1, "(%s) could not be rendered: %s", path, std::strerror(errno));
    return 0;
  }
  tpl_showfd(fd, size, first, got);
  if (!cap.take(out)) {
    lprintf(why, kTextSize - 1, "(%s) could not be rendered: %s", path, std::strerror(ENOMEM));
    return 0;
  }
  return 1;
}

/// subject_of - a subject setting rendered with the header's variables:
/// one line, runs of blanks as one, none at the ends; the form's name when
/// nothing is left.
std::string subject_of(const Config &cfg, const std::string &setting) {
  std::string text;
  if (setting.find("||") == std::string::npos) {
    text = setting;  // nothing to render
  } else {
    Rendering r(cfg, Mode::kHeader);
    Capture cap;
    if (cap.ok()) {
      tpl_show_line(setting.c_str());
      cap.take(&text);
    }
  }
  std::string s = squeeze(compose_one_line(text));
  if (s.empty()) s = squeeze(compose_one_line(cfg.root));
  return s;
}

/// mailbox - "display-name <addr>" for a field of `field` characters
/// before its value (mime_mailbox), or the address alone when the name is
/// empty or blank: receivers score an empty display name ("" <addr>) as
/// a spammer's mark.
std::string mailbox(const char *name, const std::string &addr, int field) {
  const std::string_view n(name);
  if (std::all_of(n.begin(), n.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; })) return addr;
  char box[kSmailMaxHeaderValue + 1];
  mime_mailbox(name, addr.c_str(), field, box, sizeof box);
  return box;
}

}  // namespace

int compose_notification(const Config &cfg, ComposedMail *cm) {
  *cm = ComposedMail{};
  cm->envfrom = cfg.bounce;
  const RouteChoice routes = compose_routes(cfg);
  cm->to = routes.to.empty() ? cfg.to : routes.to;
  cm->route = routes.fired;
  cm->cc = cfg.cc;
  cm->with_files = true;

  // The headers. Form values that are not UTF-8 were typed on a page sent
  // without a character set and are windows-1252; the mail says UTF-8.
  // The visitor's address goes in a header only when it is one plausible
  // address; it stays in the text whatever it is.
  std::string name_work;
  const char *name = mime_utf8(cgi_get("name"), &name_work);
  const std::string visitor = compose_visitor(cfg);
  constexpr int kFrom = sizeof "From: " - 1;
  if (!cfg.sender.empty()) {
    // The site's own address in From, so that the receiver's DMARC check
    // of the From domain passes; replies still go to the visitor.
    cm->from = mailbox(name, cfg.sender, kFrom);
    if (!visitor.empty()) cm->replyto = mailbox(name, visitor, static_cast<int>(sizeof "Reply-To: " - 1));
  } else {
    cm->from = mailbox(name, visitor.empty() ? cfg.bounce : visitor, kFrom);
  }
  // Without references the subject is the setting as it always was (made
  // UTF-8); an empty one is the form's name.
  cm->subject = subject_of(cfg, cfg.subject);

  char why[kTextSize];
  if (cfg.mail_template.empty()) {
    cm->with_record = true;
  } else if (!render_file(cfg, cfg.mail_template, &cm->text, why)) {
    // The owner still gets the submission, and the mail says why it looks
    // as it does.
    emsg("mail: the mail template %s; the record's text is sent instead\n", why);
    cm->text = "(The mail template " + std::string(why) + "; the submission as recorded follows.)\n\n";
    cm->with_record = true;
  }
  // The HTML alternative is an addition: without it the plain part still
  // carries everything.
  if (!cfg.mail_html.empty() && !render_file(cfg, cfg.mail_html, &cm->html, why, Mode::kHtml)) {
    emsg("mail: the HTML template %s; the mail goes without its HTML part\n", why);
    cm->html.clear();
  }
  return 1;
}

int compose_confirmation(const Config &cfg, const std::string &visitor, ComposedMail *cm, char *reason) {
  *cm = ComposedMail{};
  cm->envfrom = cfg.bounce;
  cm->to = {visitor};
  cm->from = cfg.sender.empty() ? cfg.bounce : cfg.sender;
  cm->extra.emplace_back("Auto-Submitted", "auto-replied");
  cm->subject = subject_of(cfg, cfg.confirm_subject);
  char why[kTextSize];
  if (!render_file(cfg, cfg.confirm_template, &cm->text, why)) {
    lprintf(reason, kTextSize - 1, "Confirmation template %s", why);
    return 0;
  }
  return 1;
}

RouteChoice compose_routes(const Config &cfg) {
  RouteChoice c;
  std::vector<std::string> fired;
  for (const std::string &line : cfg.routes) {
    ConfigRoute r;
    std::string why;
    if (!config_route(line, &r, &why)) continue;
    if (!compose_route_matches(r, cgi_get(r.field.c_str()))) continue;
    fired.push_back(r.field + "=" + r.value);
    for (const std::string &a : r.to) {
      bool have = false;
      for (const std::string &b : c.to) have = have || b == a;
      if (!have) c.to.push_back(a);
    }
  }
  c.fired = joined(fired, ", ");
  return c;
}

bool compose_route_matches(const ConfigRoute &r, std::string_view submitted) {
  return !submitted.empty() && ieq(config_trim(submitted), r.value);
}

std::string compose_visitor(const Config &cfg) {
  // An empty from_field names no field (looking up the empty name would
  // hand the address to a form piece such as "=boss@example.org").
  if (cfg.from_field.empty()) return {};
  const char *v = cgi_get(cfg.from_field.c_str());
  return mime_address_ok(v) ? std::string(v) : std::string();
}

std::string compose_label(std::string_view name) {
  std::string out;
  const auto blank = [&out] {
    if (!out.empty() && out.back() != ' ') out += ' ';
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_' || c == '-' || c == ' ' || c == '\t') {
      blank();
    } else if (is_upper(c) && i > 0 && is_lower(name[i - 1])) {
      blank();
      const bool acronym = i + 1 < name.size() && is_upper(name[i + 1]);
      out += acronym ? c : to_lower(c);
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty()) return std::string(name);
  out[0] = to_upper(out[0]);
  return out;
}

std::string compose_one_line(std::string_view text) { return clean(text, " ", false); }

std::string compose_indented(std::string_view value) {
  std::string s = clean(value, "\n", true);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    // Each line after the first starts indented; an empty one stays empty.
    if (s[i] == '\n' && i + 1 < s.size() && s[i + 1] != '\n') out.append(kIndent);
  }
  return out;
}

std::string compose_time_text(time_t t) {
  static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm lt {};
  if (localtime_r(&t, &lt) == nullptr || lt.tm_mon < 0 || lt.tm_mon > 11) return {};
  long off = lt.tm_gmtoff / 60;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[80];
  lprintf(buf, sizeof buf, "%d %s %lld at %02d:%02d (UTC%c%02ld:%02ld)", lt.tm_mday, kMonths[lt.tm_mon],
          static_cast<long long>(lt.tm_year) + 1900, lt.tm_hour, lt.tm_min, sign, off / 60, off % 60);
  return buf;
}
