// postvane - the field check and the record stage of one form submission.
//
// SUMMARY
//   A request runs three stages strictly in order, each only after the one
//   before succeeded (the driver is run.h):
//     do_required  every field named in the `required` setting was submitted
//                  with a value that is not empty;
//     do_record    one record is appended to the record file (record.h
//                  says what it holds, store.h where it goes);
//     do_email     the submission is mailed (mail.h).
//   Each stage returns 1 on success, or 0 with a one-line reason in the
//   caller's `reason` buffer. The stages read the run's configuration
//   (config()) and the decoded form (cgi_get); they change neither.
//
// STATE OWNED
//   The name of the field the last failing field check named.
//
// LIMITS
//   A reason holds at most 999 characters (kReasonSize bytes).
#pragma once

#include <ctime>

#include "record.h"
#include "safelib.h"
#include "store.h"

struct Config;

/// Size of the reason buffer each stage is given, terminator included: the
/// program's text size.
constexpr int kReasonSize = kTextSize;

/// do_required - check the required fields.
/// Looks each name of the `required` setting up with cgi_get, in order.
/// Returns 1 when every one has a value that is not blank (text_blank: a
/// value of white space alone, ASCII or Unicode, counts as missing; an
/// empty or unset `required` requires nothing), and the
/// field `from_field` names, when it is required, holds a plausible address
/// (mime_address_ok). Otherwise writes "Required field (%s) missing or
/// blank", or "Field (%s) does not hold an e-mail address", with the first
/// failing name into `reason`, notes the name for failed_field() and
/// returns 0; the names after it are not examined.
int do_required(char *reason);

/// failed_field - the name of the field the last failing field check named
/// (do_required, or a check that called set_failed_field), for the answer's
/// "field"; empty text when none did.
const char *failed_field();
/// set_failed_field - note `name` (at most 999 characters) as the failing
/// field; a check of a field's value calls it before it fails.
void set_failed_field(const char *name);

/// submission_of - the submission the form holds at time `now`: one field
/// per name of cfg.store_fields whose value (cgi_get) is not empty, in the
/// setting's order (a name listed twice is there twice), the files the
/// post carried (uploads_files), with the run's reference
/// (failure_reference) and the routes that fire (compose_routes). The
/// texts are the form's and the upload module's and stay valid as long as
/// they do.
Submission submission_of(const Config &cfg, time_t now);

/// do_record - append the submission (submission_of, now) to the record
/// file through the run's record store. Returns 1 when the whole record was
/// stored; 0 with the store's reason ("Could not append to (%s) %s", the
/// file name and the system's error text or "short write") otherwise; a
/// record that does not go in whole is never reported as stored.
int do_record(char *reason);

/// do_record_as - do_record into `box` (kStoreSpam keeps the posts the spam
/// defence set aside, in the same format). do_record is
/// do_record_as(kStoreRecords, reason).
int do_record_as(StoreBox box, char *reason);
