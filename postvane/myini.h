// myini - the settings keyword table of the form handler.
//
// SUMMARY
//   The settings file <root>.ini holds one "keyword value" line per setting
//   (see sini.h for the format). The program reads a setting only by its
//   position in the table below, never by its name: the request driver
//   hands ini_identifiers to sini_init() once, and every reader then calls
//   sini_get() with one of the kIni* indices. The indices and the table are
//   kept side by side here so that they cannot drift apart.
//
// STATE OWNED
//   ini_identifiers, a constant table (the keywords and the null entry that
//   ends it). Nothing here is written at run time.
//
// LIMITS
//   Values are as sini.h reads them (see its LIMITS). A new keyword is
//   appended at the end, so the indices of the others stay.
//
// SETTINGS
//   What each setting means, and what an empty (unset) value gives:
//   kIniWork         work directory: <work>/<root>.log, <work>/<root>.rec and
//                    the templates sent.htm and failed.htm. Empty: the names
//                    are formed all the same, so they fall under "/".
//   kIniStoreFields  form fields to record and mail, in output order,
//                    separated by any run of blanks, commas and tabs. Empty:
//                    the record holds only its time and closing lines and the
//                    mail has an empty body.
//   kIniTo           recipient: envelope recipient and To header; named in the
//                    mail failure reason.
//   kIniCc           copy recipient and Cc header; empty: none.
//   kIniBounce       envelope sender (MAIL FROM); empty: "<>".
//   kIniFromField    name of the form field that holds the sender's address
//                    for the From header; empty: empty angle brackets.
//   kIniSubject      Subject header text.
//   kIniRequired     fields that must be present and not empty, separated
//                    like store_fields; empty: nothing is required.
//   kIniHost         SMTP server name or address, port 25 unless a port
//                    follows a colon.
//   kIniMaxBody      the largest request body taken, in bytes; empty:
//                    1048576 (max_body() in postvane.h reads it).
//   kIniOrigins      page origins (scheme://host[:port]) allowed to read
//                    the answers (CORS); empty: no CORS headers.
//   kIniRedirectSent   URL the visitor is sent to (303) after a success;
//                      empty: the page sent.htm.
//   kIniRedirectFailed URL the visitor is sent to after a failure, with the
//                      reason in its `error` parameter; empty: failed.htm.
//   The spam defence (postvane/defence.h), each off while empty; with
//   kIniOrigins set, posts from other origins are refused too:
//   kIniHoneypot     name of a field people leave empty; a post without it,
//                    or with a value in it, is spam (kept in <root>.spam).
//   kIniOriginsRequired  "yes": a post with neither Origin nor Referer is
//                    refused when kIniOrigins is set.
//   kIniRateLimit    "N/SECONDS": at most N posts per client address (IPv6 by
//                    /64) in any SECONDS.
//   kIniRateLimitTotal   "N/SECONDS": the same for all addresses together.
//   kIniChallenge    "yes": posts carry a solved proof-of-work challenge.
//   kIniChallengeMax the challenge's largest number (its work); 100000.
//   kIniChallengeExpire  seconds a challenge stays valid; 600.
//   kIniSmtpTimeout  seconds the whole mail session may take, connect to
//                    QUIT (a whole number from 1); empty or not such a
//                    number: 30.
//   kIniShowDetails  "yes": a failure on the server's side shows its full
//                    reason on the page (for setting up); anything else:
//                    the visitor sees a short text with a reference.
//   kIniSender       an address of the site's own domain for the From
//                    header (the visitor's name as display name) and the
//                    visitor's mailbox in Reply-To; empty: From carries the
//                    visitor's address and there is no Reply-To.
//   kIniHelo         the name announced in HELO and used in the
//                    Message-ID; empty: the local host name.
//   kIniSmtpTls      none (empty: the same), starttls or tls: how the mail
//                    session is secured (smail.h, TLS AND LOGIN).
//   kIniSmtpCaFile   PEM file of the CAs that the mail server's certificate
//                    must lead to; empty: the system's store.
//   kIniSmtpUser     login name for SMTP AUTH; empty: no login.
//   kIniSmtpPasswordFile  file whose first line is the login's password;
//                    refused when group or others may read it.
//   kIniQueue        yes: mail that cannot be handed over for a reason that
//                    may pass is kept in <work>/<root>.queue/ for -flush;
//                    empty or no: it fails the submission.
//   kIniQueueMaxAge  how long -flush keeps trying a queued message:
//                    a number with s, m, h or d (seconds when none); empty:
//                    5d.
#pragma once

/// Index of each keyword in ini_identifiers, as passed to sini_get().
constexpr int kIniWork = 0;
constexpr int kIniStoreFields = 1;
constexpr int kIniTo = 2;
constexpr int kIniCc = 3;
constexpr int kIniBounce = 4;
constexpr int kIniFromField = 5;
constexpr int kIniSubject = 6;
constexpr int kIniRequired = 7;
constexpr int kIniHost = 8;
constexpr int kIniMaxBody = 9;
constexpr int kIniOrigins = 10;
constexpr int kIniRedirectSent = 11;
constexpr int kIniRedirectFailed = 12;
constexpr int kIniHoneypot = 13;
constexpr int kIniOriginsRequired = 14;
constexpr int kIniRateLimit = 15;
constexpr int kIniRateLimitTotal = 16;
constexpr int kIniChallenge = 17;
constexpr int kIniChallengeMax = 18;
constexpr int kIniChallengeExpire = 19;
constexpr int kIniSmtpTimeout = 20;
constexpr int kIniShowDetails = 21;
constexpr int kIniSender = 22;
constexpr int kIniHelo = 23;
constexpr int kIniSmtpTls = 24;
constexpr int kIniSmtpCaFile = 25;
constexpr int kIniSmtpUser = 26;
constexpr int kIniSmtpPasswordFile = 27;
constexpr int kIniQueue = 28;
constexpr int kIniQueueMaxAge = 29;
/// Number of keywords; the table has one more entry, the ending null.
constexpr int kIniCount = 30;

/// The keywords in index order, ended by a null entry.
extern const char *ini_identifiers[kIniCount + 1];
