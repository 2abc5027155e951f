// altcha - a proof-of-work challenge in the open ALTCHA format: the site
// key, the challenge a browser fetches and solves, and the check of the
// solved payload a post carries.
//
// SUMMARY
//   A challenge is a salt and a secret number n (0 <= n <= maxnumber):
//     salt       24 random hex digits, then "?expires=" and the expiry in
//                unix seconds as exactly 10 digits (leading zeros kept):
//                43 characters, always
//     challenge  hex SHA-256 of the salt text followed by n in decimal
//     signature  hex HMAC-SHA256 of the challenge text under the site key
//   and is handed out as the JSON object
//     {"algorithm":"SHA-256","challenge":"..","maxnumber":N,"salt":"..","signature":".."}
//   The browser tries numbers until one hashes to the challenge, and posts
//   base64 of the JSON object {"algorithm","challenge","number","salt",
//   "signature", ...} (the widget adds "took"; other members are ignored).
//   The browser treats the salt as opaque text, so its shape is ours.
//
//   Why the salt has a fixed length: the hash covers salt and number as one
//   text, and the signature covers only the hash. With a salt of any length
//   the same text could be split elsewhere: moving leading digits of the
//   number to the end of the salt keeps hash and signature valid and
//   pushes the expiry out by centuries. A salt taken only in the exact
//   43-character shape leaves one split, so the signed challenge fixes the
//   salt (its expiry included) and the number. And an expiry later than
//   now plus the longest life the site gives a challenge is refused too.
//
//   The key is 32 random bytes in a file of its own, created on first use
//   with mode 0600. Concurrent first uses agree on one key: each writes a
//   private temporary file and links it to the key's name, which only one
//   can do; the others read the winner's key.
//
//   This is the only module that names the crypto library (OpenSSL 3
//   libcrypto: SHA-256, HMAC, random bytes, base64); nothing of it is
//   touched before a function here is called.
//
// STATE OWNED
//   None. The key lives in the caller's buffer.
//
// LIMITS
//   A payload longer than kAltchaPayloadMax characters is refused without
//   decoding. Reasons are one line of at most 999 characters in the
//   caller's 1000-byte buffer.
#pragma once

#include <cstdint>

constexpr int kAltchaKeySize = 32;
/// Longest base64 payload taken: a real one is about 300 characters.
constexpr int kAltchaPayloadMax = 2000;
/// Size of the challenge JSON buffer altcha_challenge needs.
constexpr int kAltchaJsonSize = 400;
/// Bytes of a used challenge's identity (altcha_verify's `id`).
constexpr int kAltchaIdSize = 16;
/// Latest expiry a challenge can carry: the salt holds it as 10 digits.
constexpr long long kAltchaExpiresMax = 9999999999LL;

/// altcha_key - the site key from the file `path`, made when the file does
/// not exist. Returns 1 with the key in `key`; 0 with a reason ("key file
/// (%s) %s" with the name and the system's error text, or "... is not 32
/// bytes", or "... not a regular file" for a FIFO or device, or "... may be
/// read by group or others (mode %03o): allow its owner only (chmod 600)";
/// a symbolic link is not followed) when it can't be read or made. An
/// existing file of the wrong size or mode is never replaced or changed: a
/// key in use is not thrown away silently, and one that others could read
/// is the owner's to replace.
int altcha_key(const char *path, unsigned char key[kAltchaKeySize], char *reason);

/// altcha_new_key - kAltchaKeySize fresh random bytes into `key`, for a
/// store that keeps the key elsewhere than in altcha_key's file. Returns 1,
/// or 0 with the reason "no random bytes".
int altcha_new_key(unsigned char key[kAltchaKeySize], char *reason);

/// altcha_challenge - a new challenge expiring at `expires` (unix seconds,
/// 0..kAltchaExpiresMax), with a number drawn evenly from 0..maxnumber
/// (maxnumber 1..1000000000), written as JSON into `json` (kAltchaJsonSize
/// bytes). Returns 1, or 0 with a reason when the expiry is out of range
/// or random bytes or the hash are not available.
int altcha_challenge(const unsigned char key[kAltchaKeySize], long long expires, long maxnumber, char *json,
                     char *reason);

/// altcha_verify - check the posted payload (base64 JSON) at time `now`
/// for a site whose challenges live at most `max_life` seconds (the life
/// it hands them out with). Returns 1 when it is well formed, its
/// algorithm is SHA-256, the challenge carries the key's signature, the
/// salt has the shape above, its expiry is later than now and not later
/// than now + max_life, and SHA-256(salt + number) is the challenge; then
/// `id` holds the challenge's identity for the used list and `expires` its
/// expiry. The identity is a keyed hash of the challenge (the first
/// kAltchaIdSize bytes of an HMAC under the key, of a text no other use of
/// the key signs): nobody without the key can tell which identity a
/// challenge will have, so the used list's place for it can't be aimed at.
/// Returns 0 with one of these reasons otherwise:
///   "no challenge payload", "challenge payload is not base64 JSON",
///   "challenge algorithm is not SHA-256", "challenge salt is malformed",
///   "challenge expires too late", "challenge expired",
///   "challenge number is wrong", "challenge signature is wrong",
///   "challenge check failed (crypto)".
/// Whether a challenge was used before is the used list's business
/// (spamstate_use).
int altcha_verify(const unsigned char key[kAltchaKeySize], const char *payload, long long now, long long max_life,
                  unsigned char id[kAltchaIdSize], long long *expires, char *reason);

/// altcha_sign - hex HMAC-SHA256 of `text` under `key` into `hex` (65
/// bytes). Returns 1, or 0 when the library fails. Test-only: nothing in
/// the program calls it; tests and the fuzz target build payloads with it
/// the way the site and a browser do.
int altcha_sign(const unsigned char key[kAltchaKeySize], const char *text, char *hex);

/// altcha_sha256_hex - hex SHA-256 of `text` into `hex` (65 bytes). Returns
/// 1, or 0 when the library fails. Test-only, as altcha_sign: a browser's
/// half of the work, for tests that solve challenges.
int altcha_sha256_hex(const char *text, char *hex);
