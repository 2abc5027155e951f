// postvane - the field check and the record stage; see postvane.h.
#include "postvane.h"

#include "cgilib.h"
#include "compose.h"
#include "config.h"
#include "failure.h"
#include "lprintf.h"
#include "mime.h"
#include "safelib.h"
#include "text.h"
#include "uploads.h"

namespace {

/// The field the last failing field check named (empty: none).
char bad_field[kReasonSize];

}  // namespace

int do_required(char *reason) {
  const Config &cfg = config();
  for (const std::string &name : cfg.required) {
    const char *value = cgi_get(name.c_str());
    // Blanks (or no-break and other spaces) alone are nothing typed: the
    // field is as missing as an empty one.
    if (text_blank(value)) {
      lprintf(reason, kReasonSize - 1, "Required field (%s) missing or blank", name.c_str());
      set_failed_field(name.c_str());
      return 0;
    }
    // The sender's address is required as an address: anything else
    // could not be used in the mail's headers.
    if (name == cfg.from_field && !mime_address_ok(value)) {
      lprintf(reason, kReasonSize - 1, "Field (%s) does not hold an e-mail address", name.c_str());
      set_failed_field(name.c_str());
      return 0;
    }
  }
  return 1;
}

const char *failed_field() { return bad_field; }

void set_failed_field(const char *name) { ncpy(bad_field, name ? name : "", kReasonSize - 1); }

Submission submission_of(const Config &cfg, time_t now) {
  Submission s;
  s.time = now;
  s.reference = failure_reference();
  s.route = compose_routes(cfg).fired;
  for (const UploadFile &f : uploads_files()) s.files.push_back({f.field, f.stored, f.size, f.sha256, f.name});
  s.fields.reserve(cfg.store_fields.size());
  for (const std::string &name : cfg.store_fields) {
    const char *value = cgi_get(name.c_str());
    if (*value == '\0') continue;
    s.fields.push_back({name, value});
  }
  return s;
}

int do_record(char *reason) { return do_record_as(kStoreRecords, reason); }

int do_record_as(StoreBox box, char *reason) {
  const Config &cfg = config();
  return stores_for(cfg).records.append(cfg, box, submission_of(cfg, std::time(nullptr)), reason);
}
