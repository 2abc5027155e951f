// sini - the settings reader; see sini.h for the contract.

#include "sini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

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

// One slot per keyword: its name, the name's length and its value, kept
// together so that the few slots a program uses share one page of memory
// (three separate tables would each take a page of their own).
// Every value read for a keyword, in order (a keyword given on several
// lines is a list); kept in the chunks like the texts.
struct Value {
  Value *next;
  char *text;
};
struct Slot {
  char *key;
  std::size_t len;  // the length of the keyword
  char *val;        // the last value read
  Value *first;     // every value read, in order
  Value *last;
  int count;
};
Slot ini[kSlots];
const char kEmpty[] = "";

// The reader's texts (keyword and value copies) live in chunks taken from
// the heap as needed and never released: a value stays valid until the
// process ends even after a later line replaces it. Each chunk starts with
// a pointer to the one before, so all stay reachable (a leak checker does
// not take them for lost). One chunk usually holds a whole table or file,
// so there is one allocation where there would be one per text.
struct Chunk {
  Chunk *prev;
};
Chunk *chunks = nullptr;
char *chunk_at = nullptr;
std::size_t chunk_left = 0;
// The most a chunk is made larger than the text it is made for.
constexpr std::size_t kChunkMost = 64 * 1024;

// take - n bytes at an address aligned to `align` in a chunk; null without
// memory. A new chunk is made for at least `expect` bytes (what the caller
// expects to keep in all).
void *take(std::size_t n, std::size_t align, std::size_t expect) {
  std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(chunk_at) % align) % align;
  if (chunk_at == nullptr || n + pad > chunk_left) {
    const std::size_t size = std::max(n + align, std::min(expect, kChunkMost));
    auto *c = static_cast<Chunk *>(std::malloc(sizeof(Chunk) + size));
    if (c == nullptr) return nullptr;
    c->prev = chunks;
    chunks = c;
    chunk_at = reinterpret_cast<char *>(c + 1);
    chunk_left = size;
    pad = (align - reinterpret_cast<std::uintptr_t>(chunk_at) % align) % align;
  }
  char *p = chunk_at + pad;
  chunk_at = p + n;
  chunk_left -= n + pad;
  return p;
}

// copy_text - a terminated copy of s in a chunk; null without memory.
char *copy_text(std::string_view s, std::size_t expect) {
  auto *p = static_cast<char *>(take(s.size() + 1, 1, expect));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

}  // namespace

int sini_init(const char *const *vini_list) {
  int i = 0;
  if (vini_list != nullptr) {
    // Keep the last slot empty whatever the caller hands over: lookups stop
    // at the first empty slot and must never run past the table.
    int n = 0;
    std::size_t all = 0;
    for (; n < kSlots - 1 && vini_list[n] != nullptr; n++) {
      ini[n].len = std::strlen(vini_list[n]);
      all += ini[n].len + 1;
    }
    for (; i < n; i++) {
      ini[i].key = copy_text(std::string_view(vini_list[i], ini[i].len), all);
      if (ini[i].key == nullptr) break;
    }
  }
  ini[i].key = nullptr;
  return 1;
}

namespace {

// The lines of a settings file open at fd, cut as a line-by-line read of
// kLineBuf bytes would cut them: at most kLineBuf - 1 characters, ending
// after a line feed. Read with plain reads into a small buffer, and only
// as far as the size the open found, so no read is spent on finding the end. A piece that lies within one read is
// handed out where it stands; only one that spans two reads is gathered in a buffer of its own.
class FdLines {
 public:
  // fname opened with its first read already in the buffer
  // (lib_open_read_start). ok() is false, with the reason in why, when it
  // can't be opened or is not a regular file.
  FdLines(const char *fname, char *why, int whysz) {
    std::size_t got = 0;
    fd_ = lib_open_read_start(fname, data_, sizeof data_, &got, &size_, why, whysz);
    len_ = got;
    left_ = size_ - static_cast<long long>(got);
  }
  FdLines(const FdLines &) = delete;
  FdLines &operator=(const FdLines &) = delete;
  ~FdLines() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  long long size() const { return size_; }

  // The next piece, valid until the next call; false at the end or after
  // a read error.
  bool next(std::string_view *piece) {
    std::size_t have = 0;  // characters gathered in line_
    for (;;) {
      if (at_ == len_ && !fill()) {
        if (have == 0) return false;
        *piece = std::string_view(line_, have);
        return true;
      }
      const std::size_t room = kLineBuf - 1 - have;
      const std::size_t span = std::min(room, len_ - at_);
      const char *from = data_ + at_;
      const void *lf = std::memchr(from, '\n', span);
      const std::size_t take =
          lf != nullptr ? static_cast<std::size_t>(static_cast<const char *>(lf) - from) + 1 : span;
      at_ += take;
      if (lf == nullptr && take < room) {
        // The read ended inside the piece: keep it for the next read.
        std::memcpy(line_ + have, from, take);
        have += take;
        continue;
      }
      if (have == 0) {
        *piece = std::string_view(from, take);
      } else {
        std::memcpy(line_ + have, from, take);
        *piece = std::string_view(line_, have + take);
      }
      return true;
    }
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
  long long size_ = 0;  // the file's size
  long long left_;
  char data_[4096];
  char line_[kLineBuf];
  std::size_t at_ = 0;
  std::size_t len_ = 0;
  int err_ = 0;
};

// find_key - the index of keyword `key` in the table, or of its ending
// empty slot when it is not there.
int find_key(std::string_view key) {
  int i = 0;
  while (ini[i].key != nullptr && (ini[i].len != key.size() || std::memcmp(ini[i].key, key.data(), key.size()) != 0))
    i++;
  return i;
}

}  // namespace

int sini_load(const char *fname, char *reason) {
  // Opened without waiting, and only a regular file: a FIFO at the name
  // would hold the run until something wrote to it.
  char why[kTextSize];
  FdLines f(fname, why, sizeof why);
  if (!f.ok()) {
    lprintf(reason, kTextSize, "%s %s", fname, why);
    return 0;
  }
  int result = 1;
  std::string_view piece;
  while (f.next(&piece)) {
    // A piece is read as text: a 0 byte ends it.
    std::string_view line = piece.substr(0, piece.find('\0'));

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
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty()) continue;  // nothing left: skipped
    // A line feed can only be the piece's last character.
    std::string_view value = rest.substr(0, rest.find('\r'));
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);

    const int i = find_key(key);
    if (ini[i].key == nullptr) {
      // Reading goes on: one bad line must not hide the good ones, and the
      // reason names the last bad keyword.
      lprintf(reason, kTextSize, "invalid setting %.*s", static_cast<int>(std::min<std::size_t>(key.size(), kKeyShown)),
              key.data());
      result = 0;
      continue;
    }
    // The values of one file together take less than the file: a chunk of
    // the file's size holds them all.
    char *copy = copy_text(value, static_cast<std::size_t>(std::max<long long>(f.size(), 0)));
    if (copy == nullptr) {
      lprintf(reason, kTextSize, "out of memory for setting %.100s", ini[i].key);
      result = 0;
      continue;
    }
    void *link = take(sizeof(Value), alignof(Value), static_cast<std::size_t>(std::max<long long>(f.size(), 0)));
    if (link == nullptr) {
      lprintf(reason, kTextSize, "out of memory for setting %.100s", ini[i].key);
      result = 0;
      continue;
    }
    // The old value is not released: a caller may still hold it, and
    // sini_get's texts are promised to live until the process ends.
    ini[i].val = copy;
    auto *v = new (link) Value{nullptr, copy};
    if (ini[i].last) {
      ini[i].last->next = v;
    } else {
      ini[i].first = v;
    }
    ini[i].last = v;
    ini[i].count++;
  }
  if (f.error() != 0) {
    lprintf(reason, kTextSize, "%s %s", fname, std::strerror(f.error()));
    result = 0;
  }
  return result;
}

const char *sini_get(int ivar) {
  if (ivar < 0 || ivar >= kSlots || ini[ivar].val == nullptr) return kEmpty;
  return ini[ivar].val;
}

int sini_count(int ivar) {
  if (ivar < 0 || ivar >= kSlots) return 0;
  return ini[ivar].count;
}

const char *sini_get_nth(int ivar, int n) {
  if (ivar < 0 || ivar >= kSlots || n < 0) return nullptr;
  const Value *v = ini[ivar].first;
  for (; v != nullptr && n > 0; --n) v = v->next;
  return v ? v->text : nullptr;
}
