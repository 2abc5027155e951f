// retain - -purge, -erase and the purge of -flush; see retain.h.
#include "retain.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "cgilib.h"
#include "config.h"
#include "emsg.h"
#include "lib.h"
#include "lprintf.h"
#include "mime.h"
#include "safelib.h"
#include "store.h"
#include "text.h"
#include "uploads.h"

namespace {

constexpr int kLogMax = 1000000;
constexpr long long kDay = 24 * 3600;
/// The longest AGE: the longest duration a setting takes.
constexpr long long kAgeMax = 36500 * kDay;

constexpr int kUsage = 2;

/// base_name - the program's name without its directory, for the usage.
const char *base_name(const char *argv0) {
  const char *slash = std::strrchr(argv0, '/');
  return slash != nullptr ? slash + 1 : argv0;
}

/// say - one line on standard output and the same in the log.
void say(const std::string &line) {
  imsg("%s\n", line.c_str());
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

/// complain - one line on standard error and the same in the log.
void complain(const char *cmd, const std::string &what) {
  imsg("%s: %s\n", cmd, what.c_str());
  std::fprintf(stderr, "%s: %s\n", cmd, what.c_str());
}

/// become_work_owner - run as root, take on the identity of the work
/// directory's owner (the web server's user, to whom the installer gave
/// it) for good: every file the command writes (the rewritten record file,
/// a log it starts) is then that user's, as the web server needs. 1, or 0
/// after saying why not.
int become_work_owner(const char *cmd, const Config &cfg) {
  if (geteuid() != 0) return 1;
  struct stat st;
  if (stat(cfg.work.c_str(), &st) != 0) {
    complain(cmd, "work directory (" + cfg.work + ") " + std::strerror(errno));
    return 0;
  }
  if (st.st_uid == 0) return 1;
  // The owner's own group (its group lists can't be read in a static
  // program, see lib_access_as); the directory's group when the user
  // database does not know the owner.
  const passwd *pw = getpwuid(st.st_uid);
  const gid_t gid = pw != nullptr ? pw->pw_gid : st.st_gid;
  if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(st.st_uid, st.st_uid, st.st_uid) != 0) {
    complain(cmd, std::string("could not take on the work directory's owner: ") + std::strerror(errno));
    return 0;
  }
  return 1;
}

/// open_command - what every command of this module does first: the log
/// set up as the CGI run sets it up, the settings of the program's name
/// read, the identity of the work directory's owner taken on when run as
/// root, the log opened in the work directory. 1, or 0 after every
/// settings problem (or why the identity could not be had) was said.
int open_command(const char *cmd, const char *argv0, Config *cfg) {
  emsg_set_flush(1);
  emsg_set_max(kLogMax);
  char root[kTextSize];
  cgi_find_root(argv0, root);
  std::vector<std::string> problems;
  const int ok = config_load(root, cfg, &problems);
  if (!ok) {
    for (const std::string &p : problems) complain(cmd, p);
    return 0;
  }
  if (!become_work_owner(cmd, *cfg)) return 0;
  emsg_open(cfg->log_file.c_str());
  emsg_set_flush(1);
  return 1;
}

/// address_char - whether c may be part of an address as it stands in a
/// message: anything but blanks, controls and the characters that set an
/// address off in a header or a line of text.
bool address_char(char c) {
  return static_cast<unsigned char>(c) > ' ' && c != 0x7f &&
         std::string_view("<>()[],;:\"'").find(c) == std::string_view::npos;
}

/// names_address - whether the message names `address` as a whole address:
/// the envelope, or any run of address characters around an '@' in the
/// header block and text (From, Reply-To, the field lines of the text).
bool names_address(const SmailMessage &m, std::string_view address) {
  if (text_same_address(m.from, address)) return true;
  for (const std::string &r : m.rcpts) {
    if (text_same_address(r, address)) return true;
  }
  const std::string_view d = m.data;
  for (size_t at = d.find('@'); at != std::string_view::npos; at = d.find('@', at + 1)) {
    size_t b = at, e = at + 1;
    while (b > 0 && address_char(d[b - 1])) --b;
    while (e < d.size() && address_char(d[e])) ++e;
    if (text_same_address(d.substr(b, e - b), address)) return true;
  }
  return false;
}

/// count - "1 record", "2 records".
std::string count(long n, const char *one, const char *many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

/// The age of a part-written upload file that a purge takes for one a
/// killed run left: longer than any upload can take.
constexpr long long kPartFileAge = 24 * 3600;

/// remove_files - the stored upload files of the records a rewrite took
/// out; their count for the line, or a reason. Returns 1, or 0 with the
/// reason in `why`.
int remove_files(const Config &cfg, StoreBox box, const StoreRewrite &r, std::string *note, char *why) {
  if (r.files.empty()) return 1;
  int removed = 0;
  const int ok = uploads_remove(cfg, box, r.files, &removed, why);
  *note = ", " + std::to_string(removed) + (removed == 1 ? " stored file" : " stored files") + " removed";
  return ok;
}

/// unplaced_note - what a rewrite left that belongs to no record.
std::string unplaced_note(const StoreRewrite &r) {
  if (r.unplaced == 0) return "";
  return "; " + std::to_string(r.unplaced) + " bytes that belong to no record left as they are";
}

}  // namespace

int retain_purge(const Config &cfg, long long age, const std::function<void(const std::string &)> &report,
                 char *reason) {
  const Stores &st = stores_for(cfg);
  const RecordStore &records = st.records;
  if (records.purge == nullptr) {
    lprintf(reason, kTextSize - 1, "the %s store can't take records out", st.name);
    return 0;
  }
  const long long before = static_cast<long long>(std::time(nullptr)) - age;
  int ok = 1;
  for (StoreBox box : {kStoreRecords, kStoreSpam}) {
    StoreRewrite r;
    char why[kTextSize];
    if (!records.purge(cfg, box, before, &r, why)) {
      if (ok) ncpy(reason, why, kTextSize - 1);
      ok = 0;
      continue;
    }
    std::string line = "purge: " + r.where + ": " + std::to_string(r.removed) + " taken out (older than " +
                       config_duration_text(age) + ", before " + lib_utc_iso(before) + "), " + std::to_string(r.kept) +
                       " kept";
    if (r.untimed > 0) line += ", " + std::to_string(r.untimed) + " of them without a usable time";
    std::string files;
    if (!remove_files(cfg, box, r, &files, why)) {
      if (ok) ncpy(reason, why, kTextSize - 1);
      ok = 0;
    }
    report(line + files + unplaced_note(r));
  }
  // Part-written upload files a killed run left (a run that ends any other
  // way removes its own).
  if (const int swept = uploads_sweep(cfg, kPartFileAge, static_cast<long long>(std::time(nullptr)))) {
    report("purge: " + std::to_string(swept) + " part-written upload files of killed runs removed");
  }
  return ok;
}

int do_purge(const char *argv0, const char *age_text) {
  long long age = 0;
  if (age_text == nullptr || !config_duration(config_trim(age_text), 1, kAgeMax, &age)) {
    if (age_text != nullptr) {
      std::fprintf(stderr, "purge: AGE (%.100s) is not valid: a duration from 1s to 36500d (90d, 12h, 3600)\n",
                   age_text);
    }
    std::fprintf(stderr, "usage: %s -purge AGE   (AGE: 90d, 12h, 3600)\n", base_name(argv0));
    return kUsage;
  }
  Config cfg;
  if (!open_command("purge", argv0, &cfg)) return 1;
  char reason[kTextSize];
  if (!retain_purge(cfg, age, say, reason)) {
    complain("purge", reason);
    return 1;
  }
  return 0;
}

int do_erase(const char *argv0, const char *address) {
  if (address == nullptr || !mime_address_ok(address)) {
    if (address != nullptr) {
      std::fprintf(stderr, "erase: ADDRESS (%.100s) is not one plain e-mail address (visitor@example.org)\n", address);
    }
    std::fprintf(stderr, "usage: %s -erase ADDRESS\n", base_name(argv0));
    return kUsage;
  }
  Config cfg;
  if (!open_command("erase", argv0, &cfg)) return 1;
  if (cfg.from_field.empty()) {
    complain("erase", "Setting from_field is empty, so no field of a record holds the visitor's address");
    return 1;
  }
  const Stores &st = stores_for(cfg);
  // A store set that can't take things out yet says so rather than fail
  // half-way.
  if (st.records.erase == nullptr || st.queue.erase == nullptr) {
    complain("erase", std::string("the ") + st.name + " store can't take records out");
    return 1;
  }
  int ok = 1;
  long total = 0;
  for (StoreBox box : {kStoreRecords, kStoreSpam}) {
    StoreRewrite r;
    char why[kTextSize];
    if (!st.records.erase(cfg, box, address, &r, why)) {
      complain("erase", why);
      ok = 0;
      continue;
    }
    total += r.removed;
    std::string files;
    if (!remove_files(cfg, box, r, &files, why)) {
      complain("erase", why);
      ok = 0;
    }
    say("erase: " + r.where + ": " + count(r.removed, "record", "records") + " of " + address + " taken out, " +
        std::to_string(r.kept) + " kept" + files);
    if (r.unplaced > 0) {
      say("erase: warning: " + r.where + " holds " + std::to_string(r.unplaced) +
          " bytes that belong to no record (damage); look through them by hand");
    }
  }
  MqErased q;
  std::string why;
  const std::string_view a = address;
  if (!st.queue.erase(
          cfg, [a](const SmailMessage &m) { return names_address(m, a); }, &q, &why)) {
    complain("erase", why);
    ok = 0;
  } else {
    total += q.removed;
    say("erase: " + st.queue.where(cfg) + ": " + count(q.removed, "queued message", "queued messages") + " of " +
        address + " taken out");
    if (q.unreadable > 0) {
      say("erase: warning: " + st.queue.where(cfg) + " holds " + std::to_string(q.unreadable) +
          " unreadable files (*.bad); look through them by hand");
    }
  }
  say("erase: " + std::to_string(total) + " in all");
  return ok ? 0 : 1;
}
