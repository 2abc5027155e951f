// spamstate - the small state files the spam defence shares between
// concurrent submissions: the rate file (recent accepted submissions, per
// client and in total) and the used-challenge list.
//
// SUMMARY
//   Each call opens its file, takes a write lock on the whole file (fcntl
//   record lock, polled every 2 ms for at most kSpamLockWaitMs), reads and
//   changes the few fixed-size slots it needs with pread/pwrite, and closes
//   the file, which drops the lock. A file that is missing, of the wrong
//   size, with a wrong header or made for other limits is rebuilt empty
//   under the lock (the result says so). Files are created with mode 0600;
//   only a regular file is used: a symbolic link is not followed, and a
//   FIFO or device gives kSpamError at once.
//
// RATE FILE FORMAT (host byte order; every number is 8 bytes)
//   header   "PVRATE2\0", per_n, per_seconds, total_n, total_seconds, slots
//   total    total_n time stamps (seconds since 1970; 0 = free)
//   index    `slots` entries of: 16-byte client key, newest stamp (0 = never
//            used)
//   stamps   `slots` lists of per_n stamps, the i-th list the i-th client's
//   A limit "N/SECONDS" admits a submission when fewer than N stamps of its
//   list are within the last SECONDS (a stamp t counts while
//   now - SECONDS < t); the oldest or a free stamp is then replaced by now.
//   So at most N are admitted in any SECONDS window.
//
//   A client's slot is the one whose key is its key, looked for in the
//   whole index (kSpamSlots entries, read in one piece with the header):
//   there is no hash and no window of slots, so no choice of addresses
//   makes two clients compete for a slot. A client without one takes the
//   first slot never used or idle (its newest stamp outside the window);
//   only when every slot holds a client still inside its window is the one
//   whose newest stamp is oldest taken over (it starts afresh when it comes
//   back). So up to kSpamSlots clients at a time keep their counts whatever
//   their addresses; a flood of more distinct clients than that within one
//   window is what the total limit is for.
//
// USED FILE FORMAT
//   header   "PVUSED2\0", slots
//   slots    `slots` entries of: 16-byte challenge identity, 8-byte expiry,
//            16-byte client key
//   The entries are buckets of kSpamUsedBucket; an identity's bucket is its
//   first 8 bytes, as a number, modulo the number of buckets (identities are
//   keyed hashes, see altcha_verify, so nobody can aim at a bucket). An
//   entry whose expiry has passed is free; only that frees an entry (a live
//   one taken over could be posted again).
//
//   The rule when a bucket fills: a client that already holds c live
//   entries of the bucket may add one only while more than c of its
//   entries are free. So as a bucket fills the client holding most of it is
//   refused first, one client alone holds at most half of any bucket, and a
//   client holding none is refused only when every entry of the bucket is
//   live. The size for the configured limits (spamstate_used_slots) keeps
//   the list a quarter full or less even when every post the limits admit
//   is recorded (the caller records only posts the rate check admitted),
//   so a bucket fills by chance only rarely (16 live entries where 4 are
//   expected), and by a flood only without a total limit (or with one so
//   high that the size is held at kSpamUsedMax); there the flooding
//   clients meet their refusals first.
//
// CONFIRMATION FILE FORMAT
//   header   "PVCONF1\0", slots
//   index    `slots` entries of: 8-byte hash of the address (FNV-1a), day
//            (days since 1970-01-01, UTC; 0 = free), count that day
//   names    `slots` entries of kSpamAddressMax + 2 bytes: the address,
//            padded with NUL bytes
//   An address's entry is found by its hash among the entries of today and
//   then compared whole, so two addresses never share a count. An entry of
//   an earlier day is free: the count starts again each day (UTC). A new
//   address takes the first free entry; when every entry holds an address
//   of today, no confirmation is counted for a new one (kSpamFull) until
//   the day ends: a flood of addresses can't take another address's count.
//
// STATE OWNED
//   None between calls; the files are the state.
//
// LIMITS
//   N of a limit 1..kSpamRateMax. The rate file is
//   48 + 8 * total_n + kSpamSlots * (24 + 8 * per_n) bytes (at most about
//   2 MB); the used file 16 + slots * 40 bytes, slots kSpamUsedSlots (about
//   160 KB) to kSpamUsedMax (about 10 MB, created sparse: only the buckets
//   written take disk space); the confirmation file 16 + kSpamConfirmSlots *
//   280 bytes (about 1.1 MB, created sparse), an address at most
//   kSpamAddressMax octets.
#pragma once

#include <cstdint>

constexpr int kSpamRateMax = 1000;
constexpr int kSpamSlots = 256;
constexpr int kSpamKeySize = 16;
constexpr int kSpamLockWaitMs = 100;
/// Entries of a used-list bucket, and the used list's smallest and largest
/// size in entries (both multiples of kSpamUsedBucket).
constexpr int kSpamUsedBucket = 16;
constexpr long long kSpamUsedSlots = 4096;
constexpr long long kSpamUsedMax = 262144;
/// Addresses one confirmation file counts per day, and the longest address
/// (RFC 5321's path limit less its angle brackets).
constexpr int kSpamConfirmSlots = 4096;
constexpr int kSpamAddressMax = 254;

/// Outcome of a state-file call.
enum SpamState {
  kSpamOk = 0,     ///< admitted / recorded (or, checking only, would be)
  kSpamOver = 1,   ///< rate: over a limit; used: seen before and not expired
  kSpamFull = 2,   ///< used: the rule above refuses this client room in the bucket
  kSpamBusy = 3,   ///< the lock was not had within kSpamLockWaitMs
  kSpamError = 4,  ///< the file could not be opened, read or written
};

/// What spamstate_use does besides checking.
enum SpamUseMode {
  kSpamCheck = 0,   ///< say what recording would say; write nothing
  kSpamRecord = 1,  ///< record the identity when the answer is kSpamOk
};

/// One limit: at most n in any `seconds`; n 0 is off.
struct SpamLimit {
  long long n = 0;
  long long seconds = 0;
};

/// What a call did besides its outcome.
struct SpamInfo {
  long long retry_after = 0;  ///< rate, kSpamOver; used, kSpamFull: seconds until one is taken again
  int which = 0;              ///< rate, kSpamOver: 1 per client, 2 total; used, kSpamFull: 1 the client
                              ///< holds its share of the bucket, 2 the bucket is all live
  int rebuilt = 0;            ///< the file was missing or unusable and was made afresh
  long long count = 0;        ///< confirm, kSpamOk: the address's count today, this one included
};

/// spamstate_rate - admit one submission from the client `key` (16 bytes)
/// at time `now` under the limits `per` (per client) and `total` (all
/// together) in the rate file `path`, and count it when admitted. Both
/// limits are checked before either is counted, so a refused submission
/// counts nowhere. kSpamOver fills info->retry_after and info->which.
/// kSpamBusy and kSpamError count nothing; the reason (1000-byte buffer)
/// says why for kSpamError.
SpamState spamstate_rate(const char *path, const unsigned char *key, SpamLimit per, SpamLimit total, long long now,
                         SpamInfo *info, char *reason);

/// spamstate_used_slots - the used list's size in entries for a site
/// whose challenges live `life` seconds under the limits `per` and
/// `total`: four times the most posts those limits admit while one
/// challenge lives (total.n for each started total.seconds of `life`;
/// without a total limit, per.n for each started per.seconds times
/// kSpamSlots clients; without either, kSpamUsedSlots / 4), rounded up to
/// whole buckets and kept within kSpamUsedSlots..kSpamUsedMax. A limit
/// with n 0 or out of range counts as off.
long long spamstate_used_slots(SpamLimit per, SpamLimit total, long long life);

/// spamstate_use - check, and with kSpamRecord record, the challenge
/// identity `id` (16 bytes, a keyed hash: see above) posted by the client
/// `client` (16 bytes, spamstate_client_key) as used until `expires`, at
/// time `now`, in the used file `path` of `slots` entries (what
/// spamstate_used_slots gives; another value is rounded up to whole
/// buckets and kept within kSpamUsedBucket..kSpamUsedMax; a file of
/// another size is made afresh). kSpamOver: it was recorded before and has
/// not expired (a replay). kSpamFull: the rule above refuses this client;
/// info->which says which part of the rule, info->retry_after the seconds
/// until the bucket's first live entry expires; nothing is recorded.
/// kSpamBusy, kSpamError as for spamstate_rate. The answers of a check and
/// of a record made right after it agree unless another post came between
/// (the record is checked again under its own lock).
SpamState spamstate_use(const char *path, long long slots, const unsigned char *id, const unsigned char *client,
                        long long expires, long long now, SpamUseMode mode, SpamInfo *info, char *reason);

/// spamstate_confirm - count one confirmation to `address` (compared byte
/// for byte: the caller writes it in one form, e.g. its domain in lower
/// case) on the day (UTC) of `now` in the confirmation file `path`, when
/// fewer than `limit` were counted for it that day. kSpamOk: counted,
/// info->count is the day's count with this one; kSpamOver: the
/// address had its `limit` today (nothing counted; info->retry_after the
/// seconds until the day ends); kSpamFull: every entry holds another
/// address of today (nothing counted, retry_after as for kSpamOver).
/// kSpamBusy, kSpamError as for spamstate_rate; an empty address, one
/// longer than kSpamAddressMax or holding a NUL, or a limit below 1, is
/// kSpamError with its reason ("address not countable", "no confirmation
/// allowed").
SpamState spamstate_confirm(const char *path, const char *address, int limit, long long now, SpamInfo *info,
                            char *reason);

/// spamstate_client_key - the client key of a REMOTE_ADDR text into `key`
/// (16 bytes): an IPv4 address as ::ffff:a.b.c.d, an IPv6 address cut to
/// its first 64 bits (the rest zero), since one machine commonly has a
/// whole /64; anything else (an empty or unparsable text) as its first 14
/// characters behind a mark, so that it still gets a slot of its own.
void spamstate_client_key(const char *addr, unsigned char *key);
