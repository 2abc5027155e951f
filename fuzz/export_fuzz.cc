// The record file written and read back. The input is up to four form
// values (separated by the byte 0x1E) stored by the record stage itself;
// the exporter's reader, fed the file in pieces of a size the input picks,
// must give one undamaged record whose values are what was typed, up to the
// documented differences (line ends as LF, no line end at the very end, the
// "+" of a line beginning "+--" gone, cut at NUL, U+FFFD for bytes that are
// not UTF-8, which alone may be reported as damage). Then the input itself
// is put in front of the file as garbage: the record after it must still
// come back the same, and CSV, JSON and JSON lines of what was read are
// UTF-8. Last, the first value is an uploaded file's name in a record of
// its own: its file line is read back as the record's file, never as a
// field or a second record, the name with each control character a blank.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgilib.h"
#include "config.h"
#include "export.h"
#include "export_model.h"
#include "postvane.h"
#include "record.h"
#include "text.h"

namespace {

constexpr size_t kFields = 4;

using pvtest::read_back;
using pvtest::valid_utf8;

struct Parsed {
  std::vector<StoredRecord> records;
  bool damaged = false;
};

Parsed parse(const std::string &text, size_t piece) {
  Parsed p;
  RecordParser rp(
      [&p](const StoredRecord &r) {
        StoredRecord c = r;
        c.fields.resize(r.count);
        p.records.push_back(c);
      },
      [](long, const std::string &) {});
  for (size_t i = 0; i < text.size(); i += piece) rp.feed(std::string_view(text).substr(i, piece));
  rp.finish();
  p.damaged = rp.damaged();
  return p;
}

bool same(const StoredRecord &a, const StoredRecord &b) {
  if (a.has_time != b.has_time || a.seconds != b.seconds || a.count != b.count) return false;
  for (size_t i = 0; i < a.count; ++i) {
    if (a.fields[i].name != b.fields[i].name || a.fields[i].value != b.fields[i].value) return false;
  }
  return true;
}

void init() {
  static Config cfg = config_default("fz", ".");
  cfg.store_fields = {"f0", "f1", "f2", "f3"};
  config_use(&cfg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (init(), true);
  (void)ready;
  const std::string in(reinterpret_cast<const char *>(data), size);
  const size_t piece = size ? data[0] % 23 + 1 : 1;

  std::vector<std::string> values(1);
  for (char c : in) {
    if (c == '\x1e' && values.size() < kFields) {
      values.emplace_back();
    } else {
      values.back() += c;
    }
  }
  std::string body;
  for (size_t i = 0; i < values.size(); ++i) {
    body += (i ? "&f" : "f") + std::to_string(i) + "=";
    char b[4];
    for (unsigned char c : values[i]) {
      std::snprintf(b, sizeof b, "%%%02X", c);
      body += b;
    }
  }
  std::vector<char> bf(body.begin(), body.end());
  bf.push_back('\0');
  cgi_decode_content(bf.data());

  unlink("fz.rec");
  char reason[kReasonSize] = "";
  if (!do_record(reason)) std::abort();
  std::string text;
  {
    FILE *f = std::fopen("fz.rec", "rb");
    if (f == nullptr) std::abort();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }

  const Parsed p = parse(text, piece);
  if (p.records.size() != 1 || !p.records[0].has_time) std::abort();
  const StoredRecord &r = p.records[0];
  bool all_valid = true;
  size_t k = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].substr(0, values[i].find('\0')).empty()) continue;  // not stored
    if (k >= r.count || r.fields[k].name != "f" + std::to_string(i)) std::abort();
    const std::string want = read_back(values[i]);
    if (!valid_utf8(r.fields[k].value)) std::abort();
    if (valid_utf8(want)) {
      if (r.fields[k].value != want) std::abort();
    } else {
      all_valid = false;
    }
    ++k;
  }
  if (k != r.count) std::abort();
  if (p.damaged == all_valid) std::abort();

  // Garbage in front, ended by a line end: the record is still read whole.
  const Parsed g = parse(in + "\n" + text, piece);
  if (g.records.empty() || !same(g.records.back(), r)) std::abort();

  // Whatever the garbage made of the records, every format writes UTF-8.
  for (ExportFormat f : {ExportFormat::kCsv, ExportFormat::kJson, ExportFormat::kJsonl}) {
    std::string out;
    ExportWriter w(f, [&out](std::string_view s) {
      out.append(s);
      return true;
    });
    if (f == ExportFormat::kCsv) {
      std::vector<std::string> names;
      for (const StoredRecord &rec : g.records) export_names(rec, &names);
      w.set_columns(names);
    }
    w.begin();
    for (const StoredRecord &rec : g.records) w.record(rec);
    if (!w.end() || !valid_utf8(out)) std::abort();
  }

  Submission s;
  s.time = 1;
  const std::string sha(64, 'a');
  s.files = {{"cv", "1-1.pdf", 7, sha, values[0]}};
  s.fields = {{"f0", "after"}};
  RecordText t;
  if (!record_text(s, &t)) std::abort();
  const Parsed q = parse(std::string(t.data(), t.size()), piece);
  if (q.records.size() != 1 || q.records[0].files.size() != 1 || q.records[0].count != 1) std::abort();
  std::string name = values[0];
  for (char &c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  text_utf8_fix(&name);
  const StoredFile &file = q.records[0].files[0];
  if (file.name != name || file.field != "cv" || file.size != 7 || file.sha256 != sha) std::abort();
  return 0;
}
