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
// RATE FILE FORMAT (host byte order; every field is 8 bytes)
//   header   "PVRATE1\0", per_n, per_seconds, total_n, total_seconds, slots
//   total    total_n time stamps (seconds since 1970; 0 = free)
//   slots    `slots` client slots of: 16-byte client key, per_n stamps
//   A limit "N/SECONDS" admits a submission when fewer than N stamps of its
//   list are within the last SECONDS (a stamp t counts while
//   now - SECONDS < t); the oldest or a free stamp is then replaced by now.
//   So at most N are admitted in any SECONDS window. A client's slot is
//   found by a hash of its key within a window of 8 slots; when none
//   matches, a slot whose stamps are all old is taken, else the one that
//   was used least recently (a flood of new addresses evicts the quietest,
//   which is what the total limit is there for).
//
// USED FILE FORMAT
//   header   "PVUSED1\0", slots
//   slots    `slots` entries of: 16-byte challenge identity, 8-byte expiry
//   An entry whose expiry has passed is free. An identity is looked for in
//   a window of 16 entries from its hash.
//
// STATE OWNED
//   None between calls; the files are the state.
//
// LIMITS
//   N of a limit 1..kSpamRateMax. The rate file is
//   48 + 8 * total_n + kSpamSlots * (16 + 8 * per_n) bytes; the used file
//   16 + kSpamUsedSlots * 24 bytes (about 98 KB).
#pragma once

#include <cstdint>

constexpr int kSpamRateMax = 1000;
constexpr int kSpamSlots = 256;
constexpr int kSpamUsedSlots = 4096;
constexpr int kSpamKeySize = 16;
constexpr int kSpamLockWaitMs = 100;

/// Outcome of a state-file call.
enum SpamState {
  kSpamOk = 0,       ///< admitted / recorded
  kSpamOver = 1,     ///< rate: over a limit; used: seen before and not expired
  kSpamFull = 2,     ///< used: no free entry in the identity's window
  kSpamBusy = 3,     ///< the lock was not had within kSpamLockWaitMs
  kSpamError = 4,    ///< the file could not be opened, read or written
};

/// One limit: at most n in any `seconds`; n 0 is off.
struct SpamLimit {
  long long n = 0;
  long long seconds = 0;
};

/// What a call did besides its outcome.
struct SpamInfo {
  long long retry_after = 0;  ///< rate, kSpamOver: seconds until one is admitted again
  int which = 0;              ///< rate, kSpamOver: 1 per client, 2 total
  int rebuilt = 0;            ///< the file was missing or unusable and was made afresh
};

/// spamstate_rate - admit one submission from the client `key` (16 bytes)
/// at time `now` under the limits `per` (per client) and `total` (all
/// together) in the rate file `path`, and count it when admitted. Both
/// limits are checked before either is counted, so a refused submission
/// counts nowhere. kSpamOver fills info->retry_after and info->which.
/// kSpamBusy and kSpamError count nothing; the reason (1000-byte buffer)
/// says why for kSpamError.
SpamState spamstate_rate(const char *path, const unsigned char *key, SpamLimit per, SpamLimit total,
                         long long now, SpamInfo *info, char *reason);

/// spamstate_use - record the challenge identity `id` (16 bytes) as used
/// until `expires`, at time `now`, in the used file `path`. kSpamOver: it
/// was recorded before and has not expired (a replay). kSpamFull: every
/// entry of its window holds a challenge that has not expired; nothing is
/// recorded. kSpamBusy, kSpamError as for spamstate_rate.
SpamState spamstate_use(const char *path, const unsigned char *id, long long expires, long long now,
                        SpamInfo *info, char *reason);

/// spamstate_client_key - the client key of a REMOTE_ADDR text into `key`
/// (16 bytes): an IPv4 address as ::ffff:a.b.c.d, an IPv6 address cut to
/// its first 64 bits (the rest zero), since one machine commonly has a
/// whole /64; anything else (an empty or unparsable text) as its first 16
/// characters, so that it still gets a slot of its own.
void spamstate_client_key(const char *addr, unsigned char *key);
