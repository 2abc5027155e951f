// postvane - the stages of one form submission and the helpers of the
// request driver.
//
// SUMMARY
//   A request runs three stages strictly in order, each only after the one
//   before succeeded (the driver is main.cc):
//     do_required  every field named in the `required` setting was submitted
//                  with a value that is not empty;
//     do_record    one record is appended to <work>/<root>.rec;
//     do_email     the submission is mailed through one SMTP session.
//   Each stage returns 1 on success, or 0 with a one-line reason in the
//   caller's `reason` buffer. The stages read the settings (sini_get with
//   the kIni* indices of myini.h) and the decoded form (cgi_get); they
//   change neither.
//
// STATE OWNED
//   rootname, the script's root name, filled once by the driver
//   (cgi_find_root) and only read afterwards.
//
// LIMITS
//   A reason holds at most 999 characters (kReasonSize bytes). Field-name
//   lists (`required`, `store_fields`): each stage works on its own copy of
//   at most the first 999 characters of the setting, split at any run of
//   blanks, commas and tabs; empty names do not count.
#pragma once

#include <cstddef>
#include <string_view>

#include "safelib.h"

/// Size of the reason buffer each stage is given, terminator included: the
/// program's text size.
constexpr int kReasonSize = kTextSize;
/// A washit buffer size that keeps the closing marker of any block; the
/// stages size their blocks by washit_size instead.
constexpr int kWashSize = 32000;

/// The script's root name (at most 999 characters): "postvane" for a
/// SCRIPT_NAME of /scripts/postvane.cgi. Names <root>.ini, <root>.log,
/// <root>.rec.
extern char rootname[kReasonSize];

/// The texts that frame the record file, written by washit and do_record
/// and read back by the exporter (export.h): the opening and closing
/// markers of a multi-line value, the start of the time line and the
/// closing line of a record.
inline constexpr std::string_view kMultiStart = "--MULTI-LINE-FIELD--\r\n";
inline constexpr std::string_view kMultiEnd = "--EOR--";
inline constexpr std::string_view kTimeLineStart = "x-time: ";
inline constexpr std::string_view kRecordEnd = "--RECORD-ENDS----------------------------------------\n";

/// do_required - check the required fields.
/// Looks each name of the `required` setting up with cgi_get, in order.
/// Returns 1 when every one has a value that is not empty (a value of
/// blanks passes; an empty or unset `required` requires nothing), and the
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

/// The largest request body taken when the `max_body` setting is empty.
constexpr int kMaxBodyDefault = 1048576;

/// max_body - the `max_body` setting: a whole number of bytes from 1 to
/// 2147483647 (blanks around it allowed), or kMaxBodyDefault when the
/// setting is empty. Returns -1 for any other value; the driver then fails
/// the run as a settings failure before the body is read, so code that runs
/// after cgi_decode always sees a positive limit.
int max_body();

/// washit - frame a multi-line value so that its lines survive the
/// line-oriented record file and mail body.
/// A value without CR or LF anywhere in it is returned as it is (`xin`
/// itself, not copied, whatever its length). Otherwise the value is encoded
/// into `out` (`outsz` bytes, terminator included) and `out` is returned:
///   "--MULTI-LINE-FIELD--\r\n", then each line of the value without its
///   ending (CR LF, lone LF or lone CR), with "+" in front of a line that
///   begins with "--", followed by "\r\n", and last "--EOR--" (no line end).
/// A value that ends with a line break has no empty last line. Every line
/// is kept whole, whatever its length or ending.
/// Limits: the result holds at most outsz - 1 characters; an `outsz` of
/// washit_size(xin) always holds the whole block, and the record and mail
/// stages size it so. When a smaller block does not fit, value text is
/// dropped from the end of the block, never the closing marker: a block
/// always ends in "\r\n--EOR--" (given an `outsz` of at least 32).
/// `xin` is never changed. An `outsz` below 1 for a multi-line value is a
/// programming error and ends the process through the fatal stop.
const char *washit(const char *xin, char *out, int outsz);

/// washit_size - the bytes (terminator included) that washit needs to frame
/// `xin` whole: strlen(xin) + 1 for a single-line value.
size_t washit_size(const char *xin);

/// do_record - append the submission to <work>/<root>.rec.
/// The record, in this order: "x-time: %lld %s" with the time in seconds
/// since 1970 and its ctime text (which ends with the line feed); one line
/// "%s: %s\n" per name of `store_fields` whose value is not empty, the
/// value passed through washit; "--RECORD-ENDS" followed by 40 dashes and a
/// line feed. The record is built in memory and appended with one write to
/// a descriptor opened with O_APPEND (created with mode 0666 less the
/// umask), so records of simultaneous submissions never interleave; no
/// lock is taken.
/// Returns 1 when the whole record was written and the file closed.
/// Returns 0 with "Could not append to (%s) %s" (the file name and the
/// system's error text, or "short write") in `reason` when the file can't be
/// opened, the write fails or is short, or the close fails. A short write
/// may leave part of the record in the file; it is never reported as stored.
int do_record(char *reason);

/// do_record_as - do_record into <work>/<root>.<ext> instead ("spam" keeps
/// the posts the spam defence set aside, in the same format). do_record is
/// do_record_as("rec", reason).
int do_record_as(const char *ext, char *reason);

/// smtp_timeout_setting - the seconds a whole mail session may take: the
/// `smtp_timeout` setting, or 30 when it is unset or not a whole number
/// from 1.
int smtp_timeout_setting();

/// do_email - mail the submission through the SMTP server `host`.
/// Envelope: MAIL FROM `bounce`, RCPT TO `to` and, when not empty, `cc`;
/// HELO announces `helo` when set (else the local host name).
/// Headers (lib/smail writes them in this order): From; Cc when `cc` is
/// not empty; Subject; To; Reply-To in sender mode; Date; Message-ID;
/// MIME-Version; Content-Type; Content-Transfer-Encoding.
/// The visitor's address is the value of the field `from_field` names (no
/// field when the setting is empty), used only when mime_address_ok finds
/// it a plausible single address. The display name is the field `name`.
///   `sender` empty:  From "\"<name>\" <<visitor>>", or with the `bounce`
///                    address when the visitor's is not usable; no Reply-To.
///   `sender` set:    From "\"<name>\" <<sender>>" and, when the visitor's
///                    address is usable, Reply-To "\"<name>\" <<visitor>>".
/// The display name is written by mime_mailbox: an ASCII name as a quoted
/// string (a backslash before each '"' and '\'), any other as RFC 2047
/// encoded-words, cut on a character boundary so that the address is
/// always kept whole. Form values and the subject that are not valid UTF-8
/// are read as windows-1252 and converted for the mail (the record keeps
/// the bytes as posted).
/// Body: one line "%s: %s\r\n" per name of `store_fields` whose value is
/// not empty, the value passed through washit.
/// The whole session, connect to QUIT, takes at most `smtp_timeout`
/// seconds (30 when unset or not a whole number from 1); the step that
/// runs out of time fails the stage, e.g. with the session's reason "no
/// reply to RCPT within 30 s".
/// Returns 1 when the server accepted the message (logs "Mail sent as
/// <message id>"). Otherwise writes "Sending email message to (%s) host
/// (%s) failed (%s)" with `to`, `host` and the session's own reason into
/// `reason`, logs "FAILED <reason>" at error level and returns 0. Never
/// retries.
int do_email(char *reason);

/// work_dir_fits - whether the `work` setting leaves room for the names
/// under it: at most kTplDirMax (200) characters, and <work>/<root>.<ext>
/// within 998. Otherwise 0 with "Work directory (<its first 60
/// characters>...) is too long: at most 200 characters" in `reason`: a
/// name cut to fit its buffer would name some other file.
int work_dir_fits(char *reason);

/// is_cgi_run - whether the process runs under a web server: the CGI
/// variable GATEWAY_INTERFACE or REQUEST_METHOD is set (even to empty
/// text). A web server passes a query string without '=' as command-line
/// words, so the driver ignores those words in a CGI run.
int is_cgi_run();

/// html_escape - copy `src` into `out` (`outsz` bytes, terminator
/// included) with & < > " ' written as &amp; &lt; &gt; &quot; &#39;, so that
/// a failure reason shown on a page can't add markup. An entity is never
/// split: when the next character or entity does not fit, the copy ends
/// there. Returns `out`. A reason of 999 characters always fits in
/// kEscapedReasonSize bytes.
char *html_escape(const char *src, char *out, int outsz);
constexpr int kEscapedReasonSize = (kReasonSize - 1) * 6 + 1;
