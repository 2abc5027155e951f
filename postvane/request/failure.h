// failure - what a visitor is told about a failed submission, and what the
// log keeps of it.
//
// SUMMARY
//   failure_text(kind, full, out) turns a stage's full reason into the text
//   the answer shows (page, JSON, redirect parameter) and logs the full
//   reason. A failure the visitor can mend (a field, a body too large, a
//   refusal) is shown as it stands. A failure on the site's side
//   (kAnswerServer: settings, record, template; kAnswerMail) would show the
//   site's internals - file paths, the mail server's address, the hidden
//   recipient - so the visitor sees only
//     "The form could not be sent; please try again later. Reference <ref>"
//   and the log's error line carries the full reason with the same
//   reference:
//     "Failed for some reason (<full>) reference <ref>"
//   <ref> is the local time and the process id, "20261218-172933-4242":
//   unique among the runs of one machine, and easy to find in the log.
//   With the setting show_details yes (for setting a site up; read from
//   the run's configuration, config()) the page shows the full reason
//   instead. The reference is also handed to the
//   answer as its "ref" detail (||ref|| in failed.htm, "ref" in JSON).
//
// STATE OWNED
//   None; the log (emsg) and the answer's details (answer) are theirs.
//
// LIMITS
//   A text made in the caller's buffer (outsz bytes, at least 100) is cut
//   to outsz - 1 characters without report; the log line carries the full
//   reason.
//
// OUTPUT
//   A site-side failure met before the log could be opened (the settings
//   file missing or unreadable) is written to standard error as well,
//   "postvane: <full> (reference <ref>)", which web servers put in their
//   error log.
#pragma once

#include "answer.h"

/// The visitor's text for a failure on the site's side, before " Reference".
constexpr const char *kFailureVisitorText = "The form could not be sent; please try again later.";

/// failure_is_sites - whether a failure of `kind` is on the site's side
/// (its reason is kept from the visitor): kAnswerServer and kAnswerMail.
bool failure_is_sites(AnswerKind kind);

/// failure_reference - the run's reference, "YYYYMMDD-HHMMSS-PID" for the
/// time it was first asked for (local time, as the log) and the process id:
/// the same text for a failure's line and answer, the submission's mail,
/// record and deliveries. Made once per process; a forked child keeps it.
const char *failure_reference();

/// failure_text - log the failure and return the text the visitor is shown
/// (`full` itself, or `out`, which holds outsz bytes, at least 100).
const char *failure_text(AnswerKind kind, const char *full, char *out, int outsz);
