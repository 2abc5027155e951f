// compose - what the mail of a submission says and where it goes: the
// notification's recipients (the routes), subject and text, and the
// visitor's confirmation, each made into a ComposedMail that the mail
// stage (mail.h) sends through one path.
//
// SUMMARY
//   compose_notification(cfg, &cm)          the owner's mail
//   compose_confirmation(cfg, visitor, &cm, reason)
//                                           the visitor's confirmation
//   compose_routes(cfg)                     the routes that fire for the form
//   compose_visitor(cfg)                    the visitor's usable address
//   and the rules they are made of, public for their tests: the label of a
//   field, a value as one line (headers) and as indented lines (text), the
//   time as the text shows it, a route's match.
//
// TEMPLATES
//   The mail's text (mail_template, confirm_template) and the subjects
//   (subject, confirm_subject) are written in the pages' template language
//   (tpl.h: ||name|| references, ||ifdef||NAME|| / ||else|| / ||endif||,
//   ||begin_fields|| ... ||end_fields||), rendered with these variables:
//     form         the form's name (the program's root name: "contact")
//     time         the submission's time in the site's local time,
//                  "30 Dec 2026 at 19:50 (UTC+01:00)"
//     reference    the run's reference (failure_reference)
//     referer      the page the post came from (HTTP Referer), when sent
//     <field>      each stored field (store_fields) by its name, when not
//                  empty; a field named like one of the four above is
//                  reached in the block only
//   and, for each stored field that is not empty, in store_fields order,
//   the text between ||begin_fields|| and ||end_fields|| once, with
//     field_name   the field's name
//     field_label  its label (compose_label: "first_name" -> "First name")
//     field_value  its value
//     field_lines  "yes" when the value has more than one line, else empty
//   Values are inserted as plain text, never escaped, and never read as
//   template text. In a text a value keeps its lines, each line after the
//   first indented by four blanks (compose_indented), so that no value can
//   start a line of its own choosing; in a subject a value is one line
//   (compose_one_line). The variables the rendering sets are put back as
//   they were afterwards, so no page sees them. A block's text is shown
//   as the pages' conditionals are: each ||ifdef|| in it needs its
//   ||endif||.
//
// THE NOTIFICATION
//   Envelope: MAIL FROM `bounce`; RCPT TO each recipient and each `cc`.
//   Recipients: the addresses of every route that fires (compose_routes),
//   in route order without repeats; `to` when none fires. An address the
//   visitor typed is never a recipient: only the settings name them.
//   From, Reply-To: as mail.h says (sender mode or not). Subject: the
//   `subject` setting rendered (values as one line), runs of blanks made
//   one, blanks at the ends dropped; when that leaves nothing, the form's
//   name. Text: mail_template rendered; without mail_template the record's
//   text, as the record frames it (the mail stage writes it piece by
//   piece). A mail template that can't be opened does not lose the
//   submission: the text is a line saying so, then the record's text, and
//   the log has the reason. The post's files follow the text, a line each,
//   and are attached when they fit (mail.h). With mail_html, an HTML
//   alternative (multipart/alternative) rendered from that template with
//   every value HTML-escaped (& < > " '); one that can't be used is logged
//   and left out, the plain part is always there.
//
// THE CONFIRMATION
//   To the visitor's address (compose_visitor) alone, bare (no display
//   name: nothing the visitor typed is in its header); From the `sender`
//   address, else `bounce`, bare; envelope MAIL FROM `bounce`, so the
//   owner learns of an address that bounces; no Reply-To; Auto-Submitted:
//   auto-replied (RFC 3834), so the visitor's auto-responders don't answer
//   it. Subject: confirm_subject rendered as the notification's. Text:
//   confirm_template rendered; it holds what the visitor typed only where
//   the template references a field. A template that can't be opened fails
//   the confirmation (0, reason "Confirmation template (<path>) cannot be
//   opened: <why>").
//
// ROUTES
//   A route fires when the form's field FIELD, with blanks and tabs at its
//   ends dropped, equals VALUE in any ASCII letter case. The fired routes
//   are written "FIELD=VALUE", separated by ", ", for the record's route
//   line and the log.
//
// STATE OWNED
//   The block handler for ||end_fields|| (registered with lib/tpl once) and,
//   while a rendering runs, the fields it shows. Nothing between calls.
//
// LIMITS
//   A rendering is held in memory (it is mailed whole). A subject keeps at
//   most kSmailMaxHeaderValue characters (smail cuts). Labels and case are
//   ASCII rules: other letters stay as written.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Config;
struct ConfigRoute;

/// One message of the run, made here and sent by mail_deliver (mail.h).
struct ComposedMail {
  std::string envfrom;                                     ///< MAIL FROM (empty: <>)
  std::vector<std::string> to;                             ///< RCPT TO each, and the To field
  std::vector<std::string> cc;                             ///< RCPT TO each, and the Cc field
  std::string from;                                        ///< the From field, encoded
  std::string replyto;                                     ///< the Reply-To field, empty none
  std::string subject;                                     ///< UTF-8, one line
  std::vector<std::pair<std::string, std::string>> extra;  ///< further header fields
  std::string text;                                        ///< the text (UTF-8, LF or CR LF)
  bool with_record = false;                                ///< the record's text follows `text`
  bool with_files = false;                                 ///< the post's files follow (mail_files)
  std::string html;                                        ///< the HTML alternative (UTF-8), empty none
  std::string route;                                       ///< the routes that fired, empty none
};

/// The routes that fire for the submitted form, and where they send it.
struct RouteChoice {
  std::vector<std::string> to;  ///< their addresses in order, no repeats; empty when none fired
  std::string fired;            ///< "FIELD=VALUE, ..." of the routes that fired, empty none
};

/// compose_notification - the owner's mail of the submission into *cm (see
/// THE NOTIFICATION). Returns 1: a mail template that can't be used is
/// said in the text and logged, never a failure.
int compose_notification(const Config &cfg, ComposedMail *cm);

/// compose_confirmation - the visitor's confirmation to `visitor` (an
/// address compose_visitor gave) into *cm (see THE CONFIRMATION). Returns
/// 1, or 0 with the reason (1000 bytes) when the template can't be used.
int compose_confirmation(const Config &cfg, const std::string &visitor, ComposedMail *cm, char *reason);

/// compose_routes - the routes of cfg.routes that fire for the form
/// (cgi_get); a line config_route does not take is skipped (config refused
/// it already).
RouteChoice compose_routes(const Config &cfg);

/// compose_route_matches - whether `submitted` fires route r (see ROUTES).
bool compose_route_matches(const ConfigRoute &r, std::string_view submitted);

/// compose_visitor - the form's from_field value when mime_address_ok
/// takes it, else empty text (no from_field: empty).
std::string compose_visitor(const Config &cfg);

/// compose_label - a field name as the text shows it: '_' and '-' become
/// blanks, a blank goes between a lower-case and an upper-case ASCII
/// letter ("firstName") and the upper-case one becomes lower case unless
/// the next letter is upper case too ("userID" -> "User ID"), runs of
/// blanks become one, blanks at the ends go, and the first letter is upper
/// case. A name with nothing left is shown as it is.
std::string compose_label(std::string_view name);

/// compose_one_line - text for a header: made UTF-8 (mime_utf8), CR, LF
/// and tab as blanks, every other control character (C0, DEL, C1) left
/// out.
std::string compose_one_line(std::string_view text);

/// compose_indented - a value for the text: made UTF-8, every line end
/// (CR LF, lone CR or LF) an LF followed by four blanks (an empty line
/// stays empty), line ends at the very end dropped, control characters but
/// tab left out.
std::string compose_indented(std::string_view value);

/// compose_time_text - t in the local time zone as the text shows it:
/// "30 Dec 2026 at 19:50 (UTC+01:00)" (day without a leading zero, English
/// month names); empty when the time can't be converted.
std::string compose_time_text(time_t t);
