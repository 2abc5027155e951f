// mqueue - deliveries kept on disk until their receiver takes them; see
// mqueue.h.
#include "mqueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "lib.h"

namespace {

constexpr const char *kMagic1 = "postvane-queue 1";
constexpr const char *kMagic2 = "postvane-queue 2";
constexpr const char *kTmpPrefix = ".tmp-";
constexpr long long kFirstWait = 300;
constexpr long long kLongestWait = 4 * 3600;
constexpr long long kTmpAge = 24 * 3600;  // a write that old was cut off, not in progress
constexpr size_t kMaxFile = 64u << 20;    // far more than one form's mail

struct Entry {
  long long created = 0;
  int tries = 0;
  long long next = 0;
  std::string last;
  MqItem item;
};

// The head is read line by line, so a line break inside a failure reason or an address would begin
// a false head line and parse() would reject the file. Each CR or LF becomes one space: "a\r\nb"
// gives "a", two spaces, "b".
std::string one_line(std::string s) {
  for (char &c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

// data_of - the bytes an entry carries: the mail's wire form or the
// webhook's body.
const std::string &data_of(const Entry &e) { return e.item.kind == MqKind::kMail ? e.item.mail.data : e.item.body; }

// head - the file's text up to its data: the data itself is written after
// it as it lies in the entry (a mail with attachments is large, and one
// copy of it is enough).
std::string head(const Entry &e) {
  const bool mail = e.item.kind == MqKind::kMail;
  const std::string &data = data_of(e);
  std::string s = kMagic2;
  s += mail ? "\nkind mail" : "\nkind webhook";
  s += "\ncreated " + std::to_string(e.created) + "\ntries " + std::to_string(e.tries) + "\nnext " +
       std::to_string(e.next) + "\nlast " + one_line(e.last) + "\n";
  if (mail) {
    s += "from " + one_line(e.item.mail.from) + "\n";
    for (const std::string &r : e.item.mail.rcpts) s += "rcpt " + one_line(r) + "\n";
  } else {
    s += "url " + one_line(e.item.url) + "\nid " + one_line(e.item.id) + "\n";
  }
  s += "data " + std::to_string(data.size()) + "\n";
  return s;
}

bool number(std::string_view v, long long *out) {
  // Eighteen digits at most keep n below 10^18, which fits a long long, so the loop needs no
  // overflow test. Signs and blanks are refused as non-digits.
  if (v.empty() || v.size() > 18) return false;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

// parse - the file's text back into an entry (either version); false when
// it is not whole.
bool parse(std::string_view t, Entry *e) {
  auto line = [&t](std::string_view *l) {
    const size_t nl = t.find('\n');
    if (nl == std::string_view::npos) return false;
    *l = t.substr(0, nl);
    t.remove_prefix(nl + 1);
    return true;
  };
  auto field = [&](std::string_view key, std::string_view *v) {
    std::string_view l;
    if (!line(&l) || l.substr(0, key.size()) != key || l.size() < key.size() + 1 || l[key.size()] != ' ') {
      return false;
    }
    *v = l.substr(key.size() + 1);
    return true;
  };
  std::string_view l, v;
  long long n = 0;
  if (!line(&l) || (l != kMagic1 && l != kMagic2)) return false;
  e->item.kind = MqKind::kMail;
  if (l == kMagic2) {
    if (!field("kind", &v) || (v != "mail" && v != "webhook")) return false;
    if (v == "webhook") e->item.kind = MqKind::kWebhook;
  }
  if (!field("created", &v) || !number(v, &e->created)) return false;
  if (!field("tries", &v) || !number(v, &n) || n > 1000000) return false;
  e->tries = static_cast<int>(n);
  if (!field("next", &v) || !number(v, &e->next)) return false;
  if (!line(&l) || l.substr(0, 4) != "last") return false;
  e->last = std::string(l.size() > 5 ? l.substr(5) : "");
  if (e->item.kind == MqKind::kWebhook) {
    if (!field("url", &v) || v.empty()) return false;
    e->item.url = std::string(v);
    if (!field("id", &v) || v.empty()) return false;
    e->item.id = std::string(v);
    if (!field("data", &v) || !number(v, &n) || static_cast<long long>(t.size()) != n) return false;
    e->item.body = std::string(t);
    return true;
  }
  if (!line(&l) || l.substr(0, 5) != "from ") return false;
  e->item.mail.from = std::string(l.substr(5));
  for (;;) {
    if (!line(&l)) return false;
    if (l.substr(0, 5) == "rcpt ") {
      e->item.mail.rcpts.emplace_back(l.substr(5));
      continue;
    }
    if (l.substr(0, 5) != "data " || !number(l.substr(5), &n)) return false;
    break;
  }
  if (e->item.mail.rcpts.empty() || static_cast<long long>(t.size()) != n) return false;
  e->item.mail.data = std::string(t);
  return true;
}

// A rename or removal is a change to the directory, so syncing the file alone does not make it
// last through a crash.
bool sync_dir(const std::string &dir) {
  Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return d.get() >= 0 && fsync(d.get()) == 0;
}

bool write_all(int fd, std::string_view s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t r = write(fd, s.data() + done, s.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// store - the head and the data under a temporary name in dir, synced,
// renamed to final (replacing a file of that name) and the directory
// synced.
bool store(const std::string &dir, const std::string &final_name, const std::string &head_text, std::string_view data,
           std::string *reason) {
  static unsigned counter = 0;
  const std::string tmp = dir + "/" + kTmpPrefix + std::to_string(getpid()) + "-" + std::to_string(++counter);
  const std::string dst = dir + "/" + final_name;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *reason = "Could not create (" + tmp + ") " + std::strerror(errno);
    return false;
  }
  bool ok = write_all(fd, head_text) && write_all(fd, data) && fsync(fd) == 0;
  const int err = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), dst.c_str()) == 0 && sync_dir(dir)) return true;
  *reason = "Could not write (" + dst + ") " + std::strerror(ok ? errno : err);
  unlink(tmp.c_str());
  return false;
}

bool read_all(int fd, std::string *out) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) > kMaxFile) return false;
  out->clear();
  char bf[65536];
  for (;;) {
    const ssize_t r = read(fd, bf, sizeof bf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    out->append(bf, static_cast<size_t>(r));
    if (out->size() > kMaxFile) return false;
  }
}

// set_aside - rename a file the flush will not try again.
void set_aside(const std::string &dir, const std::string &name, const char *ext) {
  // The extension is added after .msg, giving "x.msg.bad", so the name no longer ends in .msg and
  // mq_flush passes over it.
  const std::string from = dir + "/" + name;
  rename(from.c_str(), (from + ext).c_str());
  sync_dir(dir);
}

// what_type - a file type as a report names it.
const char *what_type(mode_t m) {
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISDIR(m)) return "a directory";
  return "not a plain file";
}

// attempt - FLUSH for one file of the queue.
void attempt(const std::string &dir, const std::string &n, const MqPolicy &policy, const MqSend &send,
             const MqReport &report, MqCounts *counts) {
  const std::string path = dir + "/" + n;
  // Neither a link nor a FIFO may steer or hold the flush: a link is not
  // followed, and a FIFO (or a device) opens without waiting and is never
  // read.
  Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (f.get() < 0) {
    if (errno == ENOENT) return;  // gone since the directory was read
    ++counts->skipped;
    report("skipped " + n + ": " +
           (errno == ELOOP ? std::string("a symbolic link, not followed")
                           : "cannot be opened (" + std::string(std::strerror(errno)) + ")"));
    return;
  }
  struct stat held {};
  if (fstat(f.get(), &held) != 0) {
    ++counts->skipped;
    report("skipped " + n + ": cannot be examined (" + std::strerror(errno) + ")");
    return;
  }
  if (!S_ISREG(held.st_mode)) {
    ++counts->skipped;
    report("skipped " + n + ": not a regular file (" + what_type(held.st_mode) + ")");
    return;
  }
  // Writing the file again (a retry's count, a rename aside) would give it
  // to whoever runs this flush, and the owner's flushes could no longer
  // touch it.
  if (held.st_uid != geteuid()) {
    ++counts->skipped;
    report("skipped " + n + ": belongs to uid " + std::to_string(held.st_uid) + ", not to uid " +
           std::to_string(geteuid()) + " that runs this flush; left as it is");
    return;
  }
  if (flock(f.get(), LOCK_EX | LOCK_NB) != 0) {
    ++counts->busy;
    report("busy " + n + ": another flush has it");
    return;
  }
  // The lock counts only on the file the name still leads to: another
  // flush may have removed or rewritten it since it was opened here.
  struct stat now_st {};
  if (fstat(f.get(), &held) != 0 || lstat(path.c_str(), &now_st) != 0 || held.st_ino != now_st.st_ino ||
      held.st_dev != now_st.st_dev || held.st_nlink == 0) {
    return;
  }
  std::string text;
  Entry e;
  if (!read_all(f.get(), &text) || !parse(text, &e)) {
    set_aside(dir, n, ".bad");
    ++counts->dead;
    report("unreadable " + n + ": set aside as " + n + ".bad");
    return;
  }
  const long long t = static_cast<long long>(time(nullptr));
  if (e.next > t) {
    ++counts->waiting;
    report("waiting " + n + ": next try at " + lib_utc_text(e.next));
    return;
  }
  bool removed = false;
  const auto remove = [&] {
    if (removed) return;
    unlink(path.c_str());
    sync_dir(dir);
    removed = true;
  };
  MqAttempt a;
  a.taken = remove;
  MqSent r = send(e.item, &a);
  // Once taken it is the receiver's, whatever the rest of the attempt did.
  if (removed) r = MqSent::kAccepted;
  const std::string &why = a.why;
  if (r == MqSent::kAccepted) {
    remove();
    ++counts->sent;
    report("sent " + n + (why.empty() ? std::string() : ": " + why));
    return;
  }
  ++e.tries;
  e.last = why;
  const long long age = t - e.created;
  if (r == MqSent::kRefused || age >= policy.max_age) {
    // Keep the refusal in the file for the owner, then set it aside.
    std::string ignored;
    store(dir, n, head(e), data_of(e), &ignored);
    set_aside(dir, n, ".dead");
    ++counts->dead;
    report("gave up " + n + " after " + std::to_string(e.tries) + " tries" +
           (r == MqSent::kRefused ? std::string(", refused") : ", " + std::to_string(age / 3600) + " hours old") +
           ": " + why);
    return;
  }
  e.next = t + mq_next_wait(e.tries, a.wait);
  std::string failed;
  if (!store(dir, n, head(e), data_of(e), &failed)) {
    report("kept " + n + " (the retry time could not be saved: " + failed + "): " + why);
  } else {
    report("kept " + n + " (try " + std::to_string(e.tries) + ", next at " + lib_utc_text(e.next) + "): " + why);
  }
  ++counts->kept;
}

// sweep - remove what a write cut off long ago left (a crash between the
// create and the rename); a young one may be a write in progress.
void sweep(const std::string &dir, const std::string &n) {
  const std::string path = dir + "/" + n;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return;
  if (static_cast<long long>(time(nullptr)) - static_cast<long long>(st.st_mtime) < kTmpAge) return;
  unlink(path.c_str());
}

// names_in - the names in dir that end in `ext` and do not start with '.',
// sorted; false with errno set when the directory can't be read.
bool names_in(const std::string &dir, std::string_view ext, std::vector<std::string> *names) {
  DIR *d = opendir(dir.c_str());
  if (!d) return false;
  while (const dirent *de = readdir(d)) {
    const std::string_view n = de->d_name;
    if (n.size() > ext.size() && n[0] != '.' && n.substr(n.size() - ext.size()) == ext) names->emplace_back(n);
  }
  closedir(d);
  std::sort(names->begin(), names->end());
  return true;
}

// same_file - whether the open fd is still the file path leads to.
bool same_file(int fd, const std::string &path) {
  struct stat held {
  }, now{};
  return fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
         held.st_dev == now.st_dev && held.st_nlink > 0;
}

// How often mq_erase opens a message again that a flush wrote anew while
// it waited for the lock.
constexpr int kEraseTries = 10;

}  // namespace

int mq_put(const std::string &dir, const SmailMessage &msg, const std::string &why, std::string *name,
           std::string *reason) {
  MqItem item;
  item.kind = MqKind::kMail;
  item.mail = msg;
  return mq_put_item(dir, item, why, name, reason);
}

int mq_put_item(const std::string &dir, const MqItem &item, const std::string &why, std::string *name,
                std::string *reason) {
  if (item.kind == MqKind::kMail && item.mail.rcpts.empty()) {
    *reason = "nothing to queue: a mail without a recipient";
    return 0;
  }
  if (item.kind == MqKind::kWebhook && (item.url.empty() || item.id.empty())) {
    *reason = "nothing to queue: a webhook without its URL or id";
    return 0;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *reason = "Could not create the queue (" + dir + ") " + std::strerror(errno);
    return 0;
  }
  static unsigned counter = 0;
  Entry e;
  e.created = static_cast<long long>(time(nullptr));
  e.next = 0;
  e.last = why;
  e.item = item;
  // Appended piece by piece: on "literal" + string g++ 12 at -O3 gives a
  // false -Wrestrict warning.
  std::string file = "q";
  file.append(std::to_string(e.created)).append("-").append(std::to_string(getpid()));
  file.append("-").append(std::to_string(++counter)).append(".msg");
  *name = std::move(file);
  return store(dir, *name, head(e), data_of(e), reason) ? 1 : 0;
}

int mq_flush(const std::string &dir, const MqPolicy &policy, const MqSend &send, const MqReport &report,
             MqCounts *counts, std::string *reason) {
  *counts = MqCounts{};
  std::vector<std::string> names;
  {
    DIR *d = opendir(dir.c_str());
    if (!d) {
      if (errno == ENOENT) return 1;
      *reason = "Could not read the queue (" + dir + ") " + std::strerror(errno);
      return 0;
    }
    while (const dirent *de = readdir(d)) {
      const std::string n = de->d_name;
      if (n.compare(0, std::strlen(kTmpPrefix), kTmpPrefix) == 0) {
        sweep(dir, n);
      } else if (n.size() > 4 && n[0] != '.' && n.compare(n.size() - 4, 4, ".msg") == 0) {
        names.push_back(n);
      }
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) attempt(dir, n, policy, send, report, counts);
  return 1;
}

int mq_deliver(const std::string &dir, const std::vector<std::string> &names, const MqPolicy &policy,
               const MqSend &send, const MqReport &report, MqCounts *counts) {
  *counts = MqCounts{};
  for (const std::string &n : names) {
    // Only a queue file's own name: nothing that reaches out of dir.
    if (n.empty() || n[0] == '.' || n.find('/') != std::string::npos) continue;
    attempt(dir, n, policy, send, report, counts);
  }
  return 1;
}

long long mq_backoff(int tries) {
  long long w = kFirstWait;
  // For tries 1, 2, 3 the wait is 300, 600, 1200. At 7 the doubling goes from 9600 to 19200, which
  // the min cuts to 14400; the loop then stops, so a huge tries cannot overflow w. Zero gives 300
  // too.
  for (int i = 1; i < tries && w < kLongestWait; ++i) w *= 2;
  return std::min(w, kLongestWait);
}

long long mq_next_wait(int tries, long long asked) { return std::max(mq_backoff(tries), asked); }

int mq_erase(const std::string &dir, const std::function<bool(const SmailMessage &)> &match, MqErased *counts,
             std::string *reason) {
  *counts = MqErased{};
  std::vector<std::string> waiting, dead, bad;
  if (!names_in(dir, ".msg", &waiting)) {
    if (errno == ENOENT) return 1;
    *reason = "Could not read the queue (" + dir + ") " + std::strerror(errno);
    return 0;
  }
  names_in(dir, ".msg.dead", &dead);
  names_in(dir, ".bad", &bad);
  counts->unreadable = static_cast<int>(bad.size());
  std::string failed;
  // Reads the file open at fd; removes it when it is picked.
  const auto judge = [&](int fd, const std::string &path) {
    std::string text;
    Entry e;
    if (!read_all(fd, &text) || !parse(text, &e)) return;
    // A webhook is judged by its body (the submission's fields), as a mail
    // by its envelope and text.
    if (e.item.kind == MqKind::kWebhook) {
      SmailMessage m;
      m.rcpts = {e.item.url};
      m.data = e.item.body;
      if (!match(m)) return;
    } else if (!match(e.item.mail)) {
      return;
    }
    if (unlink(path.c_str()) != 0) {
      if (failed.empty()) failed = "Could not remove (" + path + ") " + std::strerror(errno);
      return;
    }
    sync_dir(dir);
    ++counts->removed;
  };
  for (const std::string &n : waiting) {
    const std::string path = dir + "/" + n;
    for (int tries = 0; tries < kEraseTries; ++tries) {
      Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (f.get() < 0) break;  // sent or set aside meanwhile
      int r;
      do {
        r = flock(f.get(), LOCK_EX);
      } while (r != 0 && errno == EINTR);
      if (r != 0) break;
      if (!same_file(f.get(), path)) continue;  // written anew: the name's new file
      judge(f.get(), path);
      break;
    }
  }
  for (const std::string &n : dead) {
    const std::string path = dir + "/" + n;
    Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.get() >= 0) judge(f.get(), path);
  }
  if (!failed.empty()) {
    *reason = failed;
    return 0;
  }
  return 1;
}
