// webhook - one signed HTTP POST of a submission to a receiver the site
// names (a webhook), with the body shapes it can carry and the rule that
// keeps it out of the site's own network.
//
// SUMMARY
//   webhook_send(w, id, timestamp, body, len, answer, reason)
//                                  POST body to w->url, signed; 1 done,
//                                  0 give up, -1 try again later
//   webhook_body(format, s, out, size)
//                                  the JSON body of a submission
//   webhook_check(w, reason)       a setting's URL, secret and allow list
//   webhook_new_id(out, size)      a fresh message id ("msg_" + 22)
//   webhook_sign(secret, id, timestamp, body, len, out, size, reason)
//                                  the webhook-signature value
//   webhook_address_allowed(host, address, allow, reason)
//                                  whether an address may be connected to
//   webhook_retry_after(value, now)
//                                  the wait a Retry-After value asks for
//   webhook_format_named(name)     a format's number from its setting word
//
// THE REQUEST (HTTP/1.1, RFC 9112)
//     POST <path and query> HTTP/1.1
//     Host: <host>[:<port>]           (the port only when not the default)
//     User-Agent: Postvane-Webhook/1.0
//     Content-Type: application/json
//     Content-Length: <len>
//     webhook-id: <id>
//     webhook-timestamp: <timestamp>
//     webhook-signature: v1,<base64 HMAC-SHA256(key, id "." timestamp "." body)>
//     Connection: close
//   where key is the base64 text after "whsec_" in the secret, decoded
//   (the signature scheme of the open Standard Webhooks convention). The id
//   stays the same on every attempt, so the receiver can drop a repeat; the
//   timestamp is the attempt's, so the receiver can refuse a replay.
//
// THE URL
//   https://host[:port][/path][?query], or http://, which goes only to a
//   loopback address unless w->insecure is set (then to any address the
//   address rule lets through: a loopback one still needs the allow list).
//   An IPv6 address is written in brackets (https://[2001:db8::1]/, checked
//   against the certificate's IP entries). Refused: another scheme, a user
//   name or password (user@host), a fragment (#...), a port outside
//   1..65535, a space, a control character, a non-ASCII byte or a character
//   no URL may hold (" < > \ ^ ` { | }), a host that is not a name of
//   letters, digits, '-', '.' and '_' or an address, an IPv6 zone
//   ([fe80::1%eth0]), a URL longer than kWebhookUrlMax. Reasons name the receiver by
//   its host and port only: the path and query of a chat service's URL
//   are its password.
//
// THE ADDRESS RULE
//   The host is looked up once (getaddrinfo, in a child process so that the
//   lookup too ends at the deadline) and the request goes to an address of
//   that answer, so a second lookup can't send it elsewhere (DNS
//   rebinding). An address is refused when it is unspecified, loopback,
//   private (10/8, 172.16/12, 192.168/16), shared (100.64/10), link-local
//   (169.254/16, fe80::/10), unique-local (fc00::/7), site-local
//   (fec0::/10), multicast (224/4, ff00::/8), broadcast, documentation
//   (192.0.2/24, 198.51.100/24, 203.0.113/24, 2001:db8::/32, 3fff::/20),
//   benchmarking (198.18/15, 2001:2::/48) or otherwise reserved (0/8,
//   192.0.0/24, 192.88.99/24, 240/4, 2001::/23, 64:ff9b:1::/48, and every
//   IPv6 address outside 2000::/3 but those below); the forms that carry an
//   IPv4 address (::ffff:a.b.c.d, NAT64 64:ff9b::a.b.c.d, 6to4
//   2002:aabb:ccdd::) are judged by that address. A refused address is
//   still taken when the URL's host, the address, or a network (CIDR)
//   holding it is in the allow list (webhook_allow_private: entries
//   separated by blanks or commas, e.g. "localhost 127.0.0.1 10.1.0.0/16
//   fd00::/8"). Addresses that are refused are skipped; when none is left
//   the delivery gives up.
//
// OUTCOMES (webhook_send's result; answer->status holds the HTTP status)
//    1  done: a 2xx status.
//    0  give up: 410 (the receiver wants no more); a 3xx (redirects are
//       never followed: the setting must name the new URL); 501 and 505
//       (the receiver can't take this request); any other 1xx..4xx; and a
//       setting that can't work (URL, secret, id, allow list, an address
//       refused by the rule).
//   -1  try again later: 408, 425, 429 and every other 5xx; no answer
//       within the time; the lookup, the connection or TLS failing
//       (including a certificate not accepted: a receiver's lapsed
//       certificate is mended on its side, and the queue's give-up age
//       ends a setup that never works); an answer that is not HTTP.
//   answer->retry_after is the wait the receiver's Retry-After asked for
//   (seconds, at most kWebhookRetryAfterMax), -1 when it sent none; the
//   queue waits at least that long before the next attempt. An HTTP-date
//   is counted from the answer's Date when it has one (so the two clocks
//   need not agree), else from this machine's clock.
//
// BODIES (webhook_body; all JSON, UTF-8, no blanks between tokens)
//   kWebhookJson:
//     {"type":"form.submitted","timestamp":"2024-05-01T12:34:56Z",
//      "data":{"form":"contact","reference":"K7Q2-9F3A",
//              "fields":[{"name":"email","value":"jo@example.org"},...]}}
//     The fields are an array of {"name","value"} objects in the order
//     they came: a JSON object's members have no order for most parsers,
//     and a form may send one name twice (check boxes); a file sent with
//     the form can later be one more member of its field's object.
//   kWebhookSlack:   {"text":"<text>"}  (& < > written as &amp; &lt; &gt;,
//                    so a visitor's "<!channel>" is text, not a mention)
//   kWebhookDiscord: {"content":"<text>","allowed_mentions":{"parse":[]}}
//                    (the text cut to 2000 characters, counted as UTF-16
//                    units, ending in "…" when cut; no mention pings)
//   kWebhookMatrix:  {"msgtype":"m.text","body":"<text>","m.mentions":{}}
//                    (the text cut to kWebhookMatrixMax bytes of JSON, as
//                    an event must stay under 64 KB; "m.mentions" empty so
//                    a visitor's "@room" pings nobody)
//   where <text> is
//     Form contact, reference K7Q2-9F3A, 2024-05-01 12:34:56 UTC
//     email: jo@example.org
//     message: the visitor's text
//   one "name: value" line per field. Bytes that are not UTF-8 become
//   U+FFFD; control characters are escaped.
//
// STATE OWNED
//   None between calls. webhook_send makes one tcplib channel (and one TLS
//   session) and releases it before it returns; tcp_init must have been
//   called. Debug lines go to the message log (dmsg): the receiver's host,
//   the address and the status, never the path, the query or the secret.
//
// LIMITS
//   Everything webhook_send waits for (the lookup, the connect, the TLS
//   handshake, the write, the status line and the headers) ends within
//   w->timeout_ms of the call (kWebhookTimeout when 0 or less). The
//   answer's status line and headers are read up to kWebhookHeaderMax
//   bytes (the status decides once it has come; headers past the limit are
//   not looked at); its body is not read. Reasons are one line of at most
//   999 characters in the caller's kTextSize buffer.
#pragma once

#include "lib.h"
#include "safelib.h"

constexpr int kWebhookTimeout = 15000;        ///< ms for a whole delivery by default
constexpr int kWebhookHeaderMax = 16384;      ///< bytes of status line and headers read
constexpr int kWebhookRetryAfterMax = 86400;  ///< longest Retry-After honoured, seconds
constexpr int kWebhookUrlMax = 2000;          ///< longest URL taken
constexpr int kWebhookIdMax = 100;            ///< longest message id taken
constexpr int kWebhookIdSize = 27;            ///< webhook_new_id's buffer: "msg_" + 22 + NUL
constexpr int kWebhookDiscordMax = 2000;      ///< Discord's content limit, UTF-16 units
constexpr int kWebhookMatrixMax = 60000;      ///< bytes of escaped text in a Matrix body
constexpr int kWebhookSignatureSize = 48;     ///< "v1," + 44 base64 + NUL

/// The body shapes (webhook_format setting: json, slack, discord, matrix).
enum Webhook_format { kWebhookJson = 0, kWebhookSlack = 1, kWebhookDiscord = 2, kWebhookMatrix = 3 };

/// One receiver, as the settings name it. The texts belong to the caller.
struct Webhook {
  const char *url;            ///< https://... (http:// to loopback, anywhere with insecure)
  const char *secret;         ///< "whsec_" + base64 of 24..64 bytes
  const char *ca_file;        ///< CA certificates (PEM); NULL or "": the system's store
  const char *allow_private;  ///< webhook_allow_private entries; NULL or "": none
  int insecure;               ///< webhook_insecure: 1 lets http:// go past loopback
  int timeout_ms;             ///< the whole delivery; 0 or less: kWebhookTimeout
};

/// What the receiver answered (webhook_send).
struct Webhook_answer {
  int status;       ///< the final HTTP status, 0 when none came
  int retry_after;  ///< seconds its Retry-After asked for (capped), -1 none
};

/// One submission, for webhook_body. The texts belong to the caller.
struct Webhook_submission {
  const char *form;       ///< the form's name
  long long time;         ///< when it was received, seconds since 1970 (UTC)
  const char *reference;  ///< the reference the visitor was shown ("" none)
  const Pair *fields;     ///< the fields in the order they came
};

/// webhook_send - deliver body (len bytes, the JSON of webhook_body) to
/// w's receiver as described above: id is the message's id (1 to
/// kWebhookIdMax letters, digits, '_' or '-', the same on every attempt),
/// timestamp the attempt's time in seconds since 1970. answer receives
/// the status and Retry-After (never NULL). Returns 1, 0 or -1 as in
/// OUTCOMES, with reason (kTextSize bytes) set to one line saying what
/// happened, success included ("webhook to hooks.example.org: HTTP 204").
int webhook_send(const Webhook *w, const char *id, long long timestamp, const char *body, int len,
                 Webhook_answer *answer, char *reason);

/// webhook_body - the body of submission s in the given format (a
/// Webhook_format) into out (size bytes, terminated whenever size > 0).
/// Works as snprintf: returns the length of the whole body, which fits
/// when it is below size; call with out NULL and size 0 to learn the
/// length. An unknown format gives kWebhookJson's body.
int webhook_body(int format, const Webhook_submission *s, char *out, int size);

/// webhook_check - whether w can be used as it stands: its URL (THE URL),
/// its secret (not looked at when w->secret is NULL: a setting read before
/// its secret file) and its allow list, without any lookup or connection.
/// Returns 1, or 0 with the reason (kTextSize bytes) for the setting to
/// mend; the secret is never shown.
int webhook_check(const Webhook *w, char *reason);

/// webhook_new_id - a fresh message id, "msg_" and 22 characters of
/// base64url from 16 random bytes, into out (at least kWebhookIdSize
/// bytes). Returns 1, or 0 (out "") when random bytes are not available.
int webhook_new_id(char *out, int size);

/// webhook_sign - the webhook-signature value "v1,<base64>" for id,
/// timestamp and body (len bytes) under secret, into out (at least
/// kWebhookSignatureSize bytes). Returns 1, or 0 with the reason
/// (kTextSize bytes: the secret or the id is not usable, or the library
/// failed); the secret is never shown.
int webhook_sign(const char *secret, const char *id, long long timestamp, const char *body, int len, char *out,
                 int size, char *reason);

/// webhook_address_allowed - THE ADDRESS RULE for one address (IPv4 or
/// IPv6 text, as inet_pton reads it) found for host (the URL's host, for
/// the allow list's names), with allow the list (NULL or "": none).
/// Returns 1 when it may be connected to; 0 with the reason (kTextSize
/// bytes) when it is refused, or when the address or the list can't be
/// read.
int webhook_address_allowed(const char *host, const char *address, const char *allow, char *reason);

/// webhook_retry_after - the seconds a Retry-After value asks to wait:
/// delta-seconds, or an HTTP-date (IMF-fixdate, the obsolete RFC 850 and
/// asctime forms, RFC 9110 section 5.6.7) counted from now (seconds since
/// 1970); a date already past gives 0; at most kWebhookRetryAfterMax.
/// -1 for a value that is neither.
int webhook_retry_after(const char *value, long long now);

/// webhook_format_named - the Webhook_format for its setting word ("json",
/// "slack", "discord", "matrix"; letter case ignored), or -1.
int webhook_format_named(const char *name);
