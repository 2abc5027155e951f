// answer - the HTTP answer to one request: the CGI status, the headers and
// the body (the result page, a redirect, or JSON), written once the outcome
// of the request is known.
//
// SUMMARY
//   The driver tells the module about the request (answer_init: method,
//   Accept and Origin from the CGI environment) and, once the settings are
//   loaded, about the settings (answer_setup: origins, redirect_sent,
//   redirect_failed, from the run's Config). Then exactly one writer runs and writes the whole
//   answer to standard output:
//     answer_sent()                        the submission went through
//     answer_failed(kind, reason, field)   a failure of the given kind
//     answer_preflight()                   an OPTIONS request (CORS)
//     answer_not_allowed()                 a GET (or HEAD) without fields
//   Nothing is written to standard output before the writer runs, so the
//   status can follow the outcome.
//
// OUTCOMES AND STATUSES
//   AnswerKind        status  used for
//   kAnswerSent       200     recorded and mailed (or a submission that is
//                             to look accepted, such as a spam trap's)
//   kAnswerField      422     a required field missing or blank, a field
//                             whose value is not acceptable
//   kAnswerTooLarge   413     the body is larger than max_body
//   kAnswerBadRequest 400     a malformed body (multipart or JSON)
//   kAnswerUnsupported 415    a body of a type (or character set) not taken
//   kAnswerServer     500     settings, template or record failure
//   kAnswerMail       502     the mail server refused the message or could
//                             not be reached
//   kAnswerForbidden  403     a post refused (origin, challenge)
//   kAnswerTooMany    429     too many posts
//   kAnswerUnavailable 503    a check, or a challenge, that can't be made
//                             for now (a shared store down or slow); with
//                             Retry-After
//   and, outside the kinds: 405 for answer_not_allowed, 204 for
//   answer_preflight, 303 for every redirect.
//
// THE FORM OF AN ANSWER (chosen in this order)
//   JSON, when the request's Accept prefers application/json
//   (answer_prefers_json): "Content-Type: application/json", the status of
//   the kind, and {"ok":true} or {"ok":false,"error":"<reason>"} with
//   ,"field":"<name>" for a kAnswerField failure that names one, then any
//   answer_detail members (strings as json_string writes them, lib/json.h).
//   Redirects do not apply.
//   Redirect, when redirect_sent (success) or redirect_failed (failure) is
//   set: "Status: 303 See Other", "Location: <url>" (for a failure with
//   error=<reason>, URL-encoded, added to the URL's query), and a short
//   HTML page linking the URL.
//   Page otherwise: sent.htm, or failed.htm with ||error|| set to the
//   reason escaped for HTML (answer_detail values likewise), from the
//   template directory (tpl). A success answer is then exactly
//   "Content-type: text/html\n\n" and the page, as it always was; every
//   other answer has a "Status: <code> <text>" line first. A template that
//   cannot be opened (or is not a regular file) gives a short page of the
//   module's own that shows no path: for a failure, status 500 and the
//   visitor's reason; for a success, status 200 and "Your form was sent."
//   (the submission was recorded and mailed: a failure answer would have
//   it sent again). The log's error line names the template.
//   CORS: when `origins` is set, every answer (every writer, every form)
//   carries "Vary: Origin", and for a request whose Origin is listed (or
//   any Origin, when the list holds "*"; listed as the spam defence reads
//   the list, so a post the defence lets in is also one whose answer the
//   page may read) "Access-Control-Allow-Origin: <origin>" too, with the
//   Origin as the request sent it. Without `origins`, no CORS
//   header is ever written.
//   Every header line ends with a bare line feed, as the CGI program always
//   wrote them.
//
// HOW OTHER PARTS OF THE PROGRAM PLUG IN
//   - A failure: answer_failed(kind, reason, field). `reason` is the text
//     the visitor sees (page, JSON, redirect parameter); the driver logs
//     the full reason itself. A code that should tell the visitor which
//     text to quote to the site's owner goes in with answer_detail("ref",
//     code) before the writer: it becomes "ref":"<code>" in JSON and
//     ||ref|| in the page.
//   - A refusal with a header of its own (Retry-After for 429): call
//     answer_header("Retry-After", "60") before the writer.
//   - A post that must look accepted without being stored: answer_sent().
//   - Whether the request's Origin is listed in `origins`:
//     answer_origin_listed().
//   - A proof-of-work challenge for a form to solve: answer_challenge(json),
//     with the CORS headers like every other answer.
//
// STATE OWNED
//   The request's method, Accept preference and Origin (answer_init), the
//   settings given to answer_setup, and up to kAnswerExtras extra headers
//   and details; process-wide, set once per run.
//
// LIMITS
//   Texts are cut to 999 characters (origin, URLs, reasons, details);
//   a header or detail beyond kAnswerExtras, or a header whose name or
//   value could break the header block, is dropped with an error line in
//   the log.
#pragma once

#include <string>

struct Config;

enum AnswerKind {
  kAnswerSent,
  kAnswerField,
  kAnswerTooLarge,
  kAnswerServer,
  kAnswerMail,
  kAnswerForbidden,
  kAnswerTooMany,
  kAnswerBadRequest,
  kAnswerUnsupported,
  kAnswerUnavailable,
};

/// How many answer_header and answer_detail entries one answer keeps.
constexpr int kAnswerExtras = 8;

/// answer_status - the HTTP status of an outcome kind (table above).
int answer_status(AnswerKind kind);

/// answer_status_text - the reason phrase of the statuses this module
/// writes ("OK", "Unprocessable Content", ...); "Error" for any other.
const char *answer_status_text(int status);

/// answer_init - take the request from the CGI environment: REQUEST_METHOD,
/// HTTP_ACCEPT (answer_prefers_json) and HTTP_ORIGIN. Call once, first.
void answer_init();

/// answer_setup - take the answers' settings from cfg: `origins` (the
/// normalised list; a request's Origin is listed as config_origin_listed
/// says, the same rule the spam defence uses), `redirect_sent` and
/// `redirect_failed` (checked by config_url when the settings were read).
/// Until it is called (a run whose settings could not be read) there is no
/// CORS and no redirect.
void answer_setup(const Config &cfg);

/// answer_is_method - whether the request's method is `method` (exact).
int answer_is_method(const char *method);

/// answer_origin_listed - 1 when `origins` is set and lists the request's
/// Origin, else 0. Test-only so far: nothing else in the program asks, and
/// the tests learn from it what answer_setup made of the request.
int answer_origin_listed();

/// answer_header - add the header "name: value" to the answer (before the
/// content type). Returns 1; 0 (nothing added, an error line logged) when
/// the table is full or name or value is empty or holds a character that
/// could end the header line or the name (control characters, ':' or a
/// blank in the name).
int answer_header(const char *name, const char *value);

/// answer_detail - add a member "name":"value" to a JSON answer and the
/// template variable ||name|| (value escaped for HTML) to a page answer.
/// Returns 1; 0 (nothing added, an error line logged) when the table is
/// full or the name is empty, "ok", "error" or "field".
int answer_detail(const char *name, const char *value);

/// answer_sent - write the success answer (kAnswerSent). Returns 1.
int answer_sent();

/// answer_failed - write the failure answer of `kind` (not kAnswerSent,
/// which is taken as kAnswerServer) with the visitor's `reason` (non-null)
/// and, for kAnswerField, the failing field's name (null or empty: none).
/// Returns 1.
int answer_failed(AnswerKind kind, const char *reason, const char *field);

/// answer_preflight - the answer to an OPTIONS request: "Status: 204 No
/// Content", "Allow: OPTIONS, POST", the CORS headers, and for a listed
/// Origin "Access-Control-Allow-Methods: POST",
/// "Access-Control-Allow-Headers: Content-Type, Accept" and
/// "Access-Control-Max-Age: 600". No body. Returns 1.
int answer_preflight();

/// answer_challenge - the answer to a GET for a proof-of-work challenge:
/// status 200, the CORS headers, "Cache-Control: no-store" (a challenge is
/// good for one post) and the caller's JSON text as the body. Returns 1.
int answer_challenge(const char *json);

/// answer_not_allowed - the answer to a request that is no submission (a GET
/// or HEAD without any field): "Status: 405 Method Not Allowed", "Allow:
/// POST", and a short page (or JSON) saying that the address takes form
/// posts. Returns 1.
int answer_not_allowed();

// Pieces, public for their tests.

/// answer_prefers_json - whether an Accept header prefers application/json
/// to a page. Media ranges are separated by commas, parameters by ';'
/// (quoted strings kept whole); names compare without letter case; q is a
/// number from 0 to 1 (a range with another q is ignored, no q is 1).
/// json = the q of application/json, else of application/* (most specific
/// listed range wins); html = likewise for text/html and text/*, or
/// application/xhtml+xml when higher; any = the q of */*. JSON when json > 0, json > html and json
/// >= any: so */* alone, a browser's navigation Accept and a tie with
/// text/html give a page; "application/json" and "application/json,
/// text/plain, */*" give JSON.
bool answer_prefers_json(const char *accept);

/// answer_url_encode - `s` percent-encoded for a query value: every byte
/// but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string answer_url_encode(const char *s);

/// answer_url_with_error - `url` with error=<encoded reason> added to its
/// query: before any '#', after '&' when the URL already has a query (none
/// when it ends in '?' or '&'), else after '?'.
std::string answer_url_with_error(const char *url, const char *reason);
