// uploads - the files a multipart post carries; see uploads.h.
#include "uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "cgilib.h"
#include "config.h"
#include "emsg.h"
#include "failure.h"
#include "filetype.h"
#include "lib.h"
#include "lprintf.h"
#include "mime.h"
#include "safelib.h"

namespace {

constexpr int kFieldMax = 255;        // characters of a file field's name
constexpr size_t kNameMax = 255;      // octets of a kept file name
constexpr size_t kExtKeep = 16;       // octets of an extension kept when a name is cut
constexpr size_t kShown = 100;        // octets of a name a reason shows
constexpr int kStoredSize = 80;       // a stored name: reference, counters, extension
constexpr int kPathSize = kTextSize;  // config.h keeps every path within 998
constexpr int kTakenTries = 100;      // "-<k>" suffixes tried when a stored name is taken
constexpr mode_t kFileMode = 0640;
constexpr mode_t kDirMode = 0750;
// The signals that end a run whose files must not stay behind: a web
// server's SIGTERM when the visitor goes away, and an operator's.
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kNoSignal = static_cast<int>(std::size(kSignals));

// Where an entry's bytes are on disk.
enum OnDisk { kNowhere = 0, kPartWritten = 1, kPlaced = 2 };

struct Entry {
  char field[kFieldMax + 1];
  char name[kNameMax + 1];
  char stored[kStoredSize];
  char temp[kPathSize];  // <files>/.<stored>.part
  char path[kPathSize];  // the stored file, once placed
  char sha256[65];
  const Filetype *type;
  long long size;
  volatile sig_atomic_t on_disk;
  bool complete;  // its end came
};

// The run's files. `entries` is taken once per run and never moves, so
// that the signal handler may read it.
const Config *conf = nullptr;
Entry *entries = nullptr;
int capacity = 0;
volatile sig_atomic_t count = 0;  // entries in use
volatile sig_atomic_t kept = 0;

// The file being written.
int out_fd = -1;
EVP_MD_CTX *md = nullptr;
char head[kFiletypeHead];
size_t head_len = 0;
bool judged = false;
FiletypeText text;
long long total = 0;

// The signal handling while files are on disk.
bool handlers_set = false;
struct sigaction saved[kNoSignal];
bool blocked = false;
sigset_t saved_mask;

// remove_all - unlink every file of the post that is on disk and not kept;
// only calls that a signal handler may make.
void remove_all() {
  if (kept) return;
  for (int i = 0; i < count; ++i) {
    Entry &e = entries[i];
    if (e.on_disk == kPartWritten) unlink(e.temp);
    if (e.on_disk == kPlaced) unlink(e.path);
    e.on_disk = kNowhere;
  }
}

// on_signal - the run is ended from outside: its files go with it, then
// the signal takes the course it had before (raised again once the
// handler returns, with the disposition the files found).
void on_signal(int sig) {
  remove_all();
  for (int i = 0; i < kNoSignal; ++i) {
    if (kSignals[i] == sig) sigaction(sig, &saved[i], nullptr);
  }
  raise(sig);
}

// set_handlers - on_signal for each of kSignals that is not ignored (a
// run started with SIGHUP ignored keeps ignoring it).
void set_handlers() {
  if (handlers_set) return;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (const int s : kSignals) sigaddset(&sa.sa_mask, s);
  for (int i = 0; i < kNoSignal; ++i) {
    sigaction(kSignals[i], nullptr, &saved[i]);
    if (saved[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &sa, nullptr);
  }
  handlers_set = true;
}

// restore_signals - the dispositions and the mask as they were before the
// files, a signal that waited meanwhile then taking its usual course.
void restore_signals() {
  if (handlers_set) {
    for (int i = 0; i < kNoSignal; ++i) sigaction(kSignals[i], &saved[i], nullptr);
    handlers_set = false;
  }
  if (blocked) {
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    blocked = false;
  }
}

void block_signals() {
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kSignals) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, &saved_mask);
  blocked = true;
}

// close_current - the file being written closed and its hash let go
// (after a refusal).
void close_current() {
  if (out_fd >= 0) close(out_fd);
  out_fd = -1;
  if (md) EVP_MD_CTX_free(md);
  md = nullptr;
}

[[gnu::format(printf, 4, 5)]] int refuse(int *status, int code, char *reason, const char *fmt, ...);

int refuse(int *status, int code, char *reason, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(reason, kTextSize, fmt, ap);
  va_end(ap);
  *status = code;
  return 0;
}

// shown - a kept name as a reason shows it: at most kShown octets, cut on
// a character boundary.
std::string shown(std::string_view name) {
  size_t n = 0;
  while (n < name.size()) {
    const int k = std::max(1, mime_utf8_seq(name.substr(n)));
    if (n + static_cast<size_t>(k) > kShown) break;
    n += static_cast<size_t>(k);
  }
  return std::string(name.substr(0, n)) + (n < name.size() ? "..." : "");
}

std::string types_text() {
  std::string s;
  for (const std::string &t : conf->upload_types) {
    if (!s.empty()) s += ", ";
    s += t;
  }
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// field_ok - a file field's name as the record's file line can carry it:
// one word of at most kFieldMax characters.
bool field_ok(const char *f) {
  const size_t n = std::strlen(f);
  if (n == 0 || n > static_cast<size_t>(kFieldMax)) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(f[i]);
    if (c <= ' ' || c == 0x7f || c == ',') return false;
  }
  return true;
}

// invisible - a code point that turns or hides text (a right-to-left
// override can make "cv\u202Efdp.exe" read as "cvexe.pdf") or breaks a line
// in some readers: left out of a kept name.
bool invisible(unsigned cp) {
  return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0xfeff || cp == 0x2028 ||
         cp == 0x2029;
}

unsigned code_point(std::string_view s, int k) {
  const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (k) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1fu) << 6 | (b(1) & 0x3fu);
    case 3: return (b(0) & 0x0fu) << 12 | (b(1) & 0x3fu) << 6 | (b(2) & 0x3fu);
    default: return (b(0) & 0x07u) << 18 | (b(1) & 0x3fu) << 12 | (b(2) & 0x3fu) << 6 | (b(3) & 0x3fu);
  }
}

// under - whether the directory `dir` is `root` or lies below it (both
// real paths).
bool under(const char *dir, const char *root) {
  const size_t n = std::strlen(root);
  if (n == 1 && root[0] == '/') return true;
  return std::strncmp(dir, root, n) == 0 && (dir[n] == '\0' || dir[n] == '/');
}

// web_root_check - uploaded files must never be where the web server
// would hand them to anyone who asks: the work directory under the
// document root is refused.
int web_root_check(int *status, char *reason) {
  const char *docroot = lib_mygetenv("DOCUMENT_ROOT");
  if (*docroot == '\0') return 1;
  char root[PATH_MAX];
  char work[PATH_MAX];
  if (realpath(docroot, root) == nullptr) return 1;
  if (realpath(conf->work.empty() ? "/" : conf->work.c_str(), work) == nullptr) return 1;
  if (!under(work, root)) return 1;
  return refuse(status, 500, reason, "Uploads refused: the work directory (%s) is under the web root (%s)",
                conf->work.c_str(), docroot);
}

// ensure_dir - the directory exists (made mode 0750 when missing) and is a
// directory: a symbolic link there is followed only when it is root's or
// the process's user's, as for the record file.
int ensure_dir(const std::string &dir, char *why, int whysz) {
  if (mkdir(dir.c_str(), kDirMode) == 0) return 1;
  const int err = errno;
  struct stat st {};
  if (err != EEXIST || lstat(dir.c_str(), &st) != 0) {
    lprintf(why, whysz - 1, "%s", std::strerror(err));
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
      lprintf(why, whysz - 1, "a symbolic link of uid %u, neither root's nor this user's",
              static_cast<unsigned>(st.st_uid));
      return 0;
    }
    if (stat(dir.c_str(), &st) != 0) {
      lprintf(why, whysz - 1, "%s", std::strerror(errno));
      return 0;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    lprintf(why, whysz - 1, "not a directory");
    return 0;
  }
  return 1;
}

// sync_dir - make the names in dir durable.
int sync_dir(const std::string &dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const int r = fsync(fd);
  close(fd);
  return r == 0;
}

int store_failed(int *status, char *reason, const char *path, const char *why) {
  return refuse(status, 500, reason, "The uploaded file could not be stored (%s) %s", path, why);
}

// judge - the first bytes against the extension.
int judge(Entry &e, int *status, char *reason) {
  judged = true;
  if (filetype_head_ok(e.type, std::string_view(head, head_len))) return 1;
  return refuse(status, 422, reason, "The file (%s) does not hold what its name says (.%s)", shown(e.name).c_str(),
                e.type->ext);
}

int sink_begin(void *, const char *field, const char *filename, const char *, int *status, char *reason) {
  if (count >= conf->uploads.count || count >= capacity) {
    return refuse(status, 413, reason, "This form takes at most %lld files", conf->uploads.count);
  }
  if (!field_ok(field)) {
    std::string f;
    uploads_clean_name(field, &f);
    return refuse(status, 422, reason, "The form's file field has a name that is not taken (%s)", shown(f).c_str());
  }
  Entry &e = entries[count];
  e = Entry{};
  std::string name;
  uploads_clean_name(filename, &name);
  const size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (char &c : ext) c = lower(c);
  e.type = filetype_find(ext);
  // A listed extension takes its kind's other spelling too (jpg, jpeg).
  const bool listed = e.type != nullptr && !filetype_never(ext) &&
                      std::any_of(conf->upload_types.begin(), conf->upload_types.end(), [&e](const std::string &t) {
                        const Filetype *k = filetype_find(t);
                        return k != nullptr && std::strcmp(k->mime, e.type->mime) == 0;
                      });
  if (!listed) {
    return refuse(status, 422, reason, "The file (%s) is not of a type this form takes (%s)", shown(name).c_str(),
                  types_text().c_str());
  }
  if (count == 0) {
    if (!web_root_check(status, reason)) return 0;
    char why[kTextSize];
    if (!ensure_dir(conf->files_dir, why, sizeof why))
      return store_failed(status, reason, conf->files_dir.c_str(), why);
    set_handlers();
  }
  ncpy(e.field, field, kFieldMax);
  ncpy(e.name, name.c_str(), kNameMax);
  lprintf(e.stored, sizeof e.stored, "%s-%d.%s", failure_reference(), static_cast<int>(count) + 1, e.type->ext);
  lprintf(e.temp, sizeof e.temp, "%s/.%s.part", conf->files_dir.c_str(), e.stored);
  // Marked before the open, so that a signal in between still removes it
  // (the name holds this run's reference: nobody else's file).
  e.on_disk = kPartWritten;
  count = count + 1;
  out_fd = open(e.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (out_fd < 0) {
    const int err = errno;
    if (err == EEXIST) e.on_disk = kNowhere;  // someone else's: not ours to remove
    return store_failed(status, reason, e.temp, std::strerror(err));
  }
  md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    return store_failed(status, reason, e.temp, "(no SHA-256 to be had)");
  }
  head_len = 0;
  judged = false;
  text = FiletypeText{};
  return 1;
}

int sink_data(void *, const char *bytes, size_t n, int *status, char *reason) {
  Entry &e = entries[count - 1];
  const long long more = static_cast<long long>(n);
  if (e.size + more > conf->uploads.per_file) {
    return refuse(status, 413, reason, "The file (%s) is too large: at most %s a file", shown(e.name).c_str(),
                  uploads_size_text(conf->uploads.per_file).c_str());
  }
  if (total + more > conf->uploads.total) {
    return refuse(status, 413, reason, "The files are too large together: at most %s in all",
                  uploads_size_text(conf->uploads.total).c_str());
  }
  e.size += more;
  total += more;
  if (!judged) {
    const size_t k = std::min(n, sizeof head - head_len);
    std::memcpy(head + head_len, bytes, k);
    head_len += k;
    if (head_len == sizeof head && !judge(e, status, reason)) return 0;
  }
  if (filetype_is_text(e.type)) filetype_text_feed(&text, bytes, n);
  if (EVP_DigestUpdate(md, bytes, n) != 1) return store_failed(status, reason, e.temp, "(SHA-256 failed)");
  for (size_t done = 0; done < n;) {
    const ssize_t w = write(out_fd, bytes + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return store_failed(status, reason, e.temp, w < 0 ? std::strerror(errno) : "short write");
    done += static_cast<size_t>(w);
  }
  return 1;
}

int sink_end(void *, int *status, char *reason) {
  Entry &e = entries[count - 1];
  if (!judged && !judge(e, status, reason)) return 0;
  if (filetype_is_text(e.type) && !filetype_text_end(&text)) {
    return refuse(status, 422, reason, "The file (%s) is not plain text (UTF-8 without NUL bytes)",
                  shown(e.name).c_str());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(md, digest, &len) != 1 || len != 32) {
    return store_failed(status, reason, e.temp, "(SHA-256 failed)");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    e.sha256[2 * i] = kHex[digest[i] >> 4];
    e.sha256[2 * i + 1] = kHex[digest[i] & 15];
  }
  e.sha256[64] = '\0';
  EVP_MD_CTX_free(md);
  md = nullptr;
  // On disk before the record that names it.
  if (fsync(out_fd) != 0) return store_failed(status, reason, e.temp, std::strerror(errno));
  const int r = close(out_fd);
  out_fd = -1;
  if (r != 0) return store_failed(status, reason, e.temp, std::strerror(errno));
  e.complete = true;
  return 1;
}

void sink_abort(void *) {
  close_current();
  uploads_drop();
}

// stored_name_ok - a name the program could have made (see
// uploads_remove): never a way out of its directory.
bool stored_name_ok(std::string_view n) {
  if (n.empty() || n.size() > 64 || n[0] == '.') return false;
  for (const char c : n) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// place - link the part-written file to its stored name in dir, never
// replacing a file that is there: "-<k>" is tried after the counter when
// the name is taken. 1, or 0 with the system's reason in why.
int place(Entry &e, const std::string &dir, char *why, int whysz) {
  const std::string_view stored(e.stored);
  const size_t dot = stored.rfind('.');
  const std::string stem(stored.substr(0, dot));
  const std::string ext(stored.substr(dot));
  for (int k = 1; k <= kTakenTries; ++k) {
    char name[kStoredSize];
    if (k == 1) {
      ncpy(name, e.stored, kStoredSize - 1);
    } else {
      lprintf(name, sizeof name, "%s-%d%s", stem.c_str(), k, ext.c_str());
    }
    char path[kPathSize];
    lprintf(path, sizeof path, "%s/%s", dir.c_str(), name);
    int r = link(e.temp, path);
    if (r != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS)) {
      // A file system without hard links: renamed when the name is free
      // (not atomic with the check, but no run of this program takes
      // another's reference).
      struct stat st {};
      if (lstat(path, &st) == 0) {
        errno = EEXIST;
      } else {
        r = rename(e.temp, path);
      }
    }
    if (r == 0) {
      unlink(e.temp);
      ncpy(e.stored, name, kStoredSize - 1);
      ncpy(e.path, path, kPathSize - 1);
      e.on_disk = kPlaced;
      return 1;
    }
    if (errno != EEXIST) {
      lprintf(why, whysz - 1, "%s", std::strerror(errno));
      return 0;
    }
  }
  lprintf(why, whysz - 1, "every name for it is taken");
  return 0;
}

int sweep_dir(const std::string &dir, long long age, long long now) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (const dirent *de = readdir(d)) {
    const std::string_view name(de->d_name);
    if (name.size() < 7 || name[0] != '.' || !name.ends_with(".part")) continue;
    struct stat st {};
    if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime > now - age) continue;
    if (unlinkat(dirfd(d), de->d_name, 0) == 0) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

void uploads_begin(const Config &cfg) {
  uploads_drop();
  conf = &cfg;
  kept = 0;
  count = 0;
  total = 0;
  if (cfg.uploads.count <= 0) {
    cgi_set_file_sink(nullptr);
    return;
  }
  if (capacity < cfg.uploads.count) {
    std::free(entries);
    count = 0;
    capacity = 0;
    entries = static_cast<Entry *>(std::calloc(static_cast<size_t>(cfg.uploads.count), sizeof(Entry)));
    if (entries != nullptr) capacity = static_cast<int>(cfg.uploads.count);
  }
  // Without memory for the list no file can be taken: each is refused as
  // one too many (capacity 0), with the log saying why.
  if (entries == nullptr) emsg("uploads: no memory for the list of files\n");
  static const CgiFileSink kSink = {nullptr, sink_begin, sink_data, sink_end, sink_abort};
  cgi_set_file_sink(&kSink);
}

std::vector<UploadFile> uploads_files() {
  std::vector<UploadFile> out;
  for (int i = 0; i < count; ++i) {
    const Entry &e = entries[i];
    if (!e.complete || e.on_disk == kNowhere) continue;
    out.push_back({e.field, e.name, e.stored, e.on_disk == kPlaced ? e.path : e.temp, e.type->mime, e.size, e.sha256});
  }
  return out;
}

int uploads_place(const Config &cfg, StoreBox box, char *reason) {
  if (count == 0) return 1;
  block_signals();
  const std::string &dir = box == kStoreSpam ? cfg.spam_files_dir : cfg.files_dir;
  char why[kTextSize];
  if (!ensure_dir(dir, why, sizeof why)) {
    lprintf(reason, kTextSize - 1, "The uploaded file could not be stored (%s) %s", dir.c_str(), why);
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    Entry &e = entries[i];
    if (e.on_disk != kPartWritten || !e.complete) continue;
    if (!place(e, dir, why, sizeof why)) {
      lprintf(reason, kTextSize - 1, "The uploaded file could not be stored (%s/%s) %s", dir.c_str(), e.stored, why);
      return 0;
    }
  }
  if (!sync_dir(dir)) {
    lprintf(reason, kTextSize - 1, "The uploaded file could not be stored (%s) %s", dir.c_str(), std::strerror(errno));
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    const Entry &e = entries[i];
    if (e.on_disk == kPlaced) imsg("File %s stored as %s (%lld bytes)\n", e.field, e.path, e.size);
  }
  return 1;
}

void uploads_keep() {
  kept = 1;
  restore_signals();
}

void uploads_drop() {
  close_current();
  if (!kept && count > 0) {
    int gone = 0;
    for (int i = 0; i < count; ++i) gone += entries[i].on_disk != kNowhere;
    remove_all();
    if (gone > 0) imsg("Uploaded files removed (%d): the post is not recorded\n", gone);
    count = 0;
    total = 0;
  }
  restore_signals();
}

int uploads_remove(const Config &cfg, StoreBox box, const std::vector<std::string> &stored, int *removed,
                   char *reason) {
  const std::string &dir = box == kStoreSpam ? cfg.spam_files_dir : cfg.files_dir;
  *removed = 0;
  int ok = 1;
  const auto fail = [&](const std::string &what) {
    if (ok) ncpy(reason, what.c_str(), kTextSize - 1);
    ok = 0;
  };
  for (const std::string &n : stored) {
    if (!stored_name_ok(n)) {
      fail("Not a stored file's name (" + n.substr(0, kShown) + ")");
      continue;
    }
    const std::string path = dir + "/" + n;
    if (unlink(path.c_str()) == 0 || errno == ENOENT) {
      ++*removed;
    } else {
      fail(path + ": " + std::strerror(errno));
    }
  }
  if (*removed > 0) sync_dir(dir);
  return ok;
}

int uploads_sweep(const Config &cfg, long long age, long long now) {
  return sweep_dir(cfg.files_dir, age, now) + sweep_dir(cfg.spam_files_dir, age, now);
}

std::string uploads_size_text(long long b) {
  char t[48];
  if (b >= (1LL << 30) && b % (1LL << 30) == 0) {
    lprintf(t, sizeof t, "%lld GB", b >> 30);
  } else if (b >= (1LL << 20) && b % (1LL << 20) == 0) {
    lprintf(t, sizeof t, "%lld MB", b >> 20);
  } else if (b >= 1024 && b % 1024 == 0) {
    lprintf(t, sizeof t, "%lld KB", b >> 10);
  } else {
    lprintf(t, sizeof t, "%lld bytes", b);
  }
  return t;
}

void uploads_clean_name(const char *raw, std::string *out) {
  out->clear();
  std::string_view s(raw ? raw : "");
  const size_t slash = s.find_last_of("/\\");
  if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
  std::string copy(s), work;
  const std::string_view utf8(mime_utf8(copy.c_str(), &work));
  std::string clean;
  for (size_t i = 0; i < utf8.size();) {
    const int k = std::max(1, mime_utf8_seq(utf8.substr(i)));
    if (!invisible(code_point(utf8.substr(i), k))) clean.append(utf8.substr(i, static_cast<size_t>(k)));
    i += static_cast<size_t>(k);
  }
  std::string_view c(clean);
  while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
  while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
  if (c.size() <= kNameMax) {
    out->assign(c);
    return;
  }
  // Too long: the stem is cut on a character boundary and a short
  // extension kept, so the name still says what the file is.
  const size_t dot = c.rfind('.');
  const std::string_view ext =
      dot != std::string_view::npos && c.size() - dot <= kExtKeep ? c.substr(dot) : std::string_view();
  const std::string_view stem = c.substr(0, c.size() - ext.size());
  size_t n = 0;
  while (n < stem.size()) {
    const int k = std::max(1, mime_utf8_seq(stem.substr(n)));
    if (n + static_cast<size_t>(k) + ext.size() > kNameMax) break;
    n += static_cast<size_t>(k);
  }
  out->assign(stem.substr(0, n)).append(ext);
}
