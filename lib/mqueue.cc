// mqueue - mail kept on disk until the mail server takes it; see mqueue.h.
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

constexpr const char *kMagic = "postvane-queue 1";
constexpr long long kFirstWait = 300;
constexpr long long kLongestWait = 4 * 3600;
constexpr size_t kMaxFile = 64u << 20;  // far more than one form's mail

struct Entry {
  long long created = 0;
  int tries = 0;
  long long next = 0;
  std::string last;
  SmailMessage msg;
};

std::string one_line(std::string s) {
  for (char &c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

// head - the file's text up to its data: the data itself is written after
// it as it lies in the message (a message with attachments is large, and
// one copy of it is enough).
std::string head(const Entry &e, const SmailMessage &msg) {
  std::string s = kMagic;
  s += "\ncreated " + std::to_string(e.created) + "\ntries " + std::to_string(e.tries) + "\nnext " +
       std::to_string(e.next) + "\nlast " + one_line(e.last) + "\nfrom " + one_line(msg.from) + "\n";
  for (const std::string &r : msg.rcpts) s += "rcpt " + one_line(r) + "\n";
  s += "data " + std::to_string(msg.data.size()) + "\n";
  return s;
}

bool number(std::string_view v, long long *out) {
  if (v.empty() || v.size() > 18) return false;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

// parse - the file's text back into an entry; false when it is not whole.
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
  if (!line(&l) || l != kMagic) return false;
  if (!field("created", &v) || !number(v, &e->created)) return false;
  if (!field("tries", &v) || !number(v, &n) || n > 1000000) return false;
  e->tries = static_cast<int>(n);
  if (!field("next", &v) || !number(v, &e->next)) return false;
  if (!line(&l) || l.substr(0, 4) != "last") return false;
  e->last = std::string(l.size() > 5 ? l.substr(5) : "");
  if (!line(&l) || l.substr(0, 5) != "from ") return false;
  e->msg.from = std::string(l.substr(5));
  for (;;) {
    if (!line(&l)) return false;
    if (l.substr(0, 5) == "rcpt ") {
      e->msg.rcpts.emplace_back(l.substr(5));
      continue;
    }
    if (l.substr(0, 5) != "data " || !number(l.substr(5), &n)) return false;
    break;
  }
  if (e->msg.rcpts.empty() || static_cast<long long>(t.size()) != n) return false;
  e->msg.data = std::string(t);
  return true;
}

bool sync_dir(const std::string &dir) {
  Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return d.get() >= 0 && fsync(d.get()) == 0;
}

bool write_all(int fd, const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t r = write(fd, s.data() + done, s.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// store - the text and then the data under a temporary name in dir,
// synced, renamed to final (replacing a file of that name) and the
// directory synced.
bool store(const std::string &dir, const std::string &final_name, const std::string &text, const std::string &data,
           std::string *reason) {
  static unsigned counter = 0;
  const std::string tmp = dir + "/.tmp-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  const std::string dst = dir + "/" + final_name;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *reason = "Could not create (" + tmp + ") " + std::strerror(errno);
    return false;
  }
  bool ok = write_all(fd, text) && write_all(fd, data) && fsync(fd) == 0;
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

std::string when(long long t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tmv {};
  gmtime_r(&tt, &tmv);
  char bf[64];
  std::strftime(bf, sizeof bf, "%Y-%m-%d %H:%M:%S UTC", &tmv);
  return bf;
}

// set_aside - rename a file the flush will not try again.
void set_aside(const std::string &dir, const std::string &name, const char *ext) {
  const std::string from = dir + "/" + name;
  rename(from.c_str(), (from + ext).c_str());
  sync_dir(dir);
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

long long mq_backoff(int tries) {
  long long w = kFirstWait;
  for (int i = 1; i < tries && w < kLongestWait; ++i) w *= 2;
  return std::min(w, kLongestWait);
}

int mq_put(const std::string &dir, const SmailMessage &msg, const std::string &why, std::string *name,
           std::string *reason) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *reason = "Could not create the queue (" + dir + ") " + std::strerror(errno);
    return 0;
  }
  static unsigned counter = 0;
  Entry e;
  e.created = static_cast<long long>(time(nullptr));
  e.next = 0;
  e.last = why;
  // Appended piece by piece: on "literal" + string g++ 12 at -O3 gives a
  // false -Wrestrict warning.
  std::string file = "q";
  file.append(std::to_string(e.created)).append("-").append(std::to_string(getpid()));
  file.append("-").append(std::to_string(++counter)).append(".msg");
  *name = std::move(file);
  return store(dir, *name, head(e, msg), msg.data, reason) ? 1 : 0;
}

int mq_flush(const std::string &dir, const MqPolicy &policy,
             const std::function<MqSent(const SmailMessage &, std::string *)> &send,
             const std::function<void(const std::string &)> &report, MqCounts *counts, std::string *reason) {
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
      if (n.size() > 4 && n[0] != '.' && n.compare(n.size() - 4, 4, ".msg") == 0) names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());

  for (const std::string &n : names) {
    const std::string path = dir + "/" + n;
    Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.get() < 0) continue;  // gone since the directory was read
    if (flock(f.get(), LOCK_EX | LOCK_NB) != 0) {
      ++counts->busy;
      report("busy " + n + ": another flush has it");
      continue;
    }
    // The lock counts only on the file the name still leads to: another
    // flush may have removed or rewritten it since it was opened here.
    struct stat held {
    }, now{};
    if (fstat(f.get(), &held) != 0 || stat(path.c_str(), &now) != 0 || held.st_ino != now.st_ino ||
        held.st_dev != now.st_dev || held.st_nlink == 0) {
      continue;
    }
    std::string text;
    Entry e;
    if (!read_all(f.get(), &text) || !parse(text, &e)) {
      set_aside(dir, n, ".bad");
      ++counts->dead;
      report("unreadable " + n + ": set aside as " + n + ".bad");
      continue;
    }
    const long long t = static_cast<long long>(time(nullptr));
    if (e.next > t) {
      ++counts->waiting;
      report("waiting " + n + ": next try at " + when(e.next));
      continue;
    }
    std::string why;
    const MqSent r = send(e.msg, &why);
    if (r == MqSent::kAccepted) {
      unlink(path.c_str());
      sync_dir(dir);
      ++counts->sent;
      report("sent " + n);
      continue;
    }
    ++e.tries;
    e.last = why;
    const long long age = t - e.created;
    if (r == MqSent::kRefused || age >= policy.max_age) {
      // Keep the refusal in the file for the owner, then set it aside.
      std::string ignored;
      store(dir, n, head(e, e.msg), e.msg.data, &ignored);
      set_aside(dir, n, ".dead");
      ++counts->dead;
      report("gave up " + n + " after " + std::to_string(e.tries) + " tries" +
             (r == MqSent::kRefused ? std::string(", refused") : ", " + std::to_string(age / 3600) + " hours old") +
             ": " + why);
      continue;
    }
    e.next = t + mq_backoff(e.tries);
    std::string failed;
    if (!store(dir, n, head(e, e.msg), e.msg.data, &failed)) {
      report("kept " + n + " (the retry time could not be saved: " + failed + "): " + why);
    } else {
      report("kept " + n + " (try " + std::to_string(e.tries) + ", next at " + when(e.next) + "): " + why);
    }
    ++counts->kept;
  }
  return 1;
}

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
    if (!read_all(fd, &text) || !parse(text, &e) || !match(e.msg)) return;
    if (unlink(path.c_str()) != 0) {
      if (failed.empty()) failed = "Could not remove (" + path + ") " + std::strerror(errno);
      return;
    }
    sync_dir(dir);
    ++counts->removed;
  };
  for (const std::string &n : waiting) {
    const std::string path = dir + "/" + n;
    for (int attempt = 0; attempt < kEraseTries; ++attempt) {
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
