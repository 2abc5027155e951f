// sini - the settings reader; see sini.h for the contract.

#include "sini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "lib.h"
#include "lprintf.h"
#include "safelib.h"

namespace {

// One empty slot must follow the last keyword, so a table holds 1199.
constexpr int kSlots = 1200;
// fgets with 999 bytes takes at most 998 characters of a line at a time;
// the rest of a longer line comes back as a line of its own.
constexpr int kLineBuf = 999;
// An unknown keyword is named in the reason by its first 100 characters.
constexpr std::size_t kKeyShown = 100;

char *ini_list[kSlots];
char *ini_val[kSlots];
// Values replaced by a later line or load of the same keyword; never
// destroyed, so they stay reachable until the process ends.
std::vector<char *> *superseded = nullptr;
const char kEmpty[] = "";

char *copy_text(std::string_view s) {
  auto *p = static_cast<char *>(std::malloc(s.size() + 1));
  if (p != nullptr) {
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
  }
  return p;
}

}  // namespace

int sini_init(const char *const *vini_list) {
  int i = 0;
  if (vini_list != nullptr) {
    // Keep the last slot empty whatever the caller hands over: lookups stop
    // at the first empty slot and must never run past the table.
    for (; i < kSlots - 1 && vini_list[i] != nullptr; i++) {
      ini_list[i] = copy_text(vini_list[i]);
      if (ini_list[i] == nullptr) break;
    }
  }
  ini_list[i] = nullptr;
  return 1;
}

namespace {

// The lines of a settings file open at fd, cut as a line-by-line read of
// kLineBuf bytes would cut them: at most kLineBuf - 1 characters, ending
// after a line feed. Read with plain reads into a small buffer, and only
// as far as the size the open found, so no read is spent on finding the
// end.
class FdLines {
 public:
  FdLines(int fd, long long size) : fd_(fd), left_(size) {}
  FdLines(const FdLines &) = delete;
  FdLines &operator=(const FdLines &) = delete;
  ~FdLines() { close(fd_); }

  // The next piece into buf (kLineBuf bytes), terminated; false at the end
  // or after a read error.
  bool next(char *buf) {
    int n = 0;
    while (n < kLineBuf - 1) {
      if (at_ == len_ && !fill()) break;
      const char c = data_[at_++];
      buf[n++] = c;
      if (c == '\n') break;
    }
    buf[n] = '\0';
    return n > 0;
  }
  int error() const { return err_; }

 private:
  bool fill() {
    if (left_ <= 0 || err_ != 0) return false;
    for (;;) {
      const auto ask = static_cast<std::size_t>(std::min<long long>(left_, sizeof data_));
      const ssize_t r = read(fd_, data_, ask);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) err_ = errno;
      if (r <= 0) return false;
      left_ -= r;
      at_ = 0;
      len_ = static_cast<std::size_t>(r);
      return true;
    }
  }

  int fd_;
  long long left_;
  char data_[4096];
  std::size_t at_ = 0;
  std::size_t len_ = 0;
  int err_ = 0;
};

}  // namespace

int sini_load(const char *fname, char *reason) {
  // Opened without waiting, and only a regular file: a FIFO at the name
  // would hold the run until something wrote to it.
  char why[kTextSize];
  struct stat st;
  const int fd = lib_open_regular(fname, O_RDONLY, 0, why, sizeof why, &st);
  if (fd < 0) {
    lprintf(reason, kTextSize, "%s %s", fname, why);
    return 0;
  }
  FdLines f(fd, static_cast<long long>(st.st_size));
  int result = 1;
  char buf[kLineBuf];
  while (f.next(buf)) {
    std::string_view line(buf);

    // The keyword: after leading spaces, up to the next space. Only the
    // space character separates; a tab is part of the word.
    std::size_t k = line.find_first_not_of(' ');
    if (k == std::string_view::npos) continue;
    line.remove_prefix(k);
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;  // no value: skipped
    std::string_view key = line.substr(0, blank);

    // The value: after the separating space, skip CR and LF, then up to
    // the next CR or LF. Spaces inside and at either end are kept.
    std::string_view rest = line.substr(blank + 1);
    std::size_t v = rest.find_first_not_of("\r\n");
    if (v == std::string_view::npos) continue;  // nothing left: skipped
    rest.remove_prefix(v);
    std::string_view value = rest.substr(0, rest.find_first_of("\r\n"));

    int i = 0;
    while (ini_list[i] != nullptr && key != ini_list[i]) i++;
    if (ini_list[i] == nullptr) {
      // Reading goes on: one bad line must not hide the good ones, and the
      // reason names the last bad keyword.
      lprintf(reason, kTextSize, "invalid setting %.*s",
              static_cast<int>(std::min<std::size_t>(key.size(), kKeyShown)), key.data());
      result = 0;
      continue;
    }
    char *copy = copy_text(value);
    if (copy == nullptr) {
      lprintf(reason, kTextSize, "out of memory for setting %.100s", ini_list[i]);
      result = 0;
      continue;
    }
    // The old value is not released: a caller may still hold it, and
    // sini_get's texts are promised to live until the process ends. It is
    // kept reachable, so that a leak checker does not take it for lost.
    if (ini_val[i] != nullptr) {
      try {
        if (superseded == nullptr) superseded = new std::vector<char *>;
        superseded->push_back(ini_val[i]);
      } catch (const std::bad_alloc &) {
        // Only the checker's view is lost, not the value.
      }
    }
    ini_val[i] = copy;
  }
  if (f.error() != 0) {
    lprintf(reason, kTextSize, "%s %s", fname, std::strerror(f.error()));
    result = 0;
  }
  return result;
}

const char *sini_get(int ivar) {
  if (ivar < 0 || ivar >= kSlots || ini_val[ivar] == nullptr) return kEmpty;
  return ini_val[ivar];
}
