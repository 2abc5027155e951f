// retain - taking submissions out again: -purge AGE (every record older
// than AGE), -erase ADDRESS (everything kept about one visitor), and the
// purge that -flush runs when `retain` is set.
//
// SUMMARY
//   do_purge runs from a terminal or a timer as `<name>.cgi -purge AGE`, in
//   the program's directory: it reads <name>.ini (config.h), opens the log,
//   and takes every record whose time is more than AGE ago out of the
//   record file and the spam file, through the run's record store
//   (store.h: under the record lock, the file changed all at once, a
//   concurrent submission never lost). It prints one line per file and
//   logs the same:
//     "purge: <file>: <n> taken out (older than <AGE>, before <UTC time>),
//      <k> kept"
//   with ", <u> of them without a usable time" when some records could not
//   be judged, and "; <b> bytes that belong to no record left as they
//   are" for damage it kept.
//   do_erase runs as `<name>.cgi -erase ADDRESS`: it takes out every record
//   whose from_field value is the mailbox ADDRESS (the local part exactly,
//   the domain in any letter case) from the record file and the spam file,
//   and every queued message (waiting or given up on) that names ADDRESS as
//   a whole address anywhere (envelope, header or text), and says how many:
//     "erase: <file>: <n> records of <ADDRESS> taken out, <k> kept" ("1
//      record" for one; likewise "queued message")
//     "erase: <queue>: <n> queued messages of <ADDRESS> taken out"
//     "erase: <total> in all"
//   with a warning line for what it could not judge (bytes that belong to
//   no record, unreadable queue files), which the owner must look through
//   by hand.
//   retain_purge is the purge alone, for -flush with `retain` set.
//
// WHO
//   Run as root, do_purge and do_erase first take on the identity of the
//   work directory's owner (the web server's user, to whom the installer
//   gave it): the rewritten files, and a log they start, stay that user's,
//   so the web server goes on writing them. Run as another user they work
//   as that user; a file they could not give back to its owner is not
//   rewritten (store.h).
//
// EXIT STATUS
//   0 when everything was done; 1 when the settings can't be used or a
//   file could not be rewritten ("purge: <reason>" / "erase: <reason>" on
//   standard error; every settings problem, one line each); 2 for a word
//   missing or not valid (the usage line on standard error).
//
// STATE OWNED
//   None; the command's Config lives in its frame.
//
// LIMITS
//   AGE is a duration from 1s to 36500d (90d, 12h, 3600). ADDRESS is one
//   plain address (mime_address_ok).
#pragma once

#include <functional>
#include <string>

struct Config;

/// do_purge - see SUMMARY; argv0 names the program (its root name picks
/// the settings file), age is the word after -purge (null: missing).
/// Returns the exit status.
int do_purge(const char *argv0, const char *age);

/// do_erase - see SUMMARY; address is the word after -erase (null:
/// missing). Returns the exit status.
int do_erase(const char *argv0, const char *address);

/// retain_purge - take every record older than `age` seconds out of the
/// record file and the spam file of cfg (the run's record store), giving
/// report() the purge line of each. Returns 1, or 0 with the first
/// failure's reason in `reason` (kTextSize bytes; the other file is still
/// purged).
int retain_purge(const Config &cfg, long long age, const std::function<void(const std::string &)> &report,
                 char *reason);
