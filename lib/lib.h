// lib - the utility library: name/value pair lists, the line iterator, file
// helpers, sleeps, the handle-accounting entry points and environment lookup.
//
// SUMMARY
//   Pair lists hold the decoded form; the line iterator hands a text back
//   line by line, each line ending in CR LF; the file helpers copy a file,
//   make a directory and set or read its owner, mode and size; File and Fd
//   close what a function opened itself; the sleeps, the accounting entry
//   points and lib_mygetenv are the small routines the other modules share.
//
// STATE OWNED
//   None. A pair list belongs to whoever holds its head pointer; a Strlines
//   belongs to its caller. Programming errors (a null name or value for a
//   pair) are reported through the diagnostic hook of safelib.h, when one is
//   installed, and end the process through lib_abort_real.
//
// LIMITS
//   A line the iterator copies holds at most 999 characters (the caller's
//   1000-byte buffer); a copy's reason keeps each of its three fields to
//   100 characters (320 bytes in all). Pair lists are bounded only by
//   memory, and running out of it is a fatal stop.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

// ---------------------------------------------------------------------------
// Pair lists
//
// A singly linked list of nodes, each owning a copy of a name and of a value
// (three allocations per node, each made with malloc() and released with
// free()). The empty list is a null head pointer. Names compare exactly,
// byte for byte (letter case matters). Lookups and duplicate checks walk the
// list: fine for the fields of one form; a caller that adds very many names
// finds its repeats itself and adds them without the duplicate check.

struct Pair {
  char *var;   ///< the name, owned by the node
  char *val;   ///< the value, owned by the node
  Pair *next;  ///< the next node, null at the end
};

/// pair_add_real - add var=val to the list whose head is *pp. Always 1.
/// check_dups: when a node named var exists, its value is replaced by a
/// fresh copy of val in place (left alone when val is the very text already
/// stored) and nothing is added. Otherwise a new node is made: after the last
/// node when atend is set and the list is not empty, else as the new head.
/// A null var or val is a programming error: "pair_add adding null (%p,%p)
/// (%s:%d)\n" with var, val, file, line through the hook, then the fatal
/// stop. file and line are the caller's, for that report only.
/// Memory exhaustion is treated as a programming error too (fatal stop):
/// a list that silently loses a field would be worse.
int pair_add_real(Pair **pp, const char *var, const char *val, const char *file, int line, int check_dups, int atend);

/// pair_add_real with the caller's location filled in.
#define pair_add(pp, var, val, check_dups, atend) \
  pair_add_real((pp), (var), (val), __FILE__, __LINE__, (check_dups), (atend))

/// pair_find - the value of the first node of p named var, or a shared
/// constant empty text when there is none (p may be null). Never null; never
/// write through the result. An empty value and a missing name look alike.
const char *pair_find(const Pair *p, const char *var);

/// pair_free - release every node of *pp with its name and value and set
/// *pp to null. pp may be null (nothing happens). Always 1.
int pair_free(Pair **pp);

// ---------------------------------------------------------------------------
// Line iterator
//
// Walks a writable text line by line and hands every line back ending in
// CR-LF, whatever ending it had (CR-LF, lone LF, lone CR). CR-LF lines are
// handed back in place (the byte after the LF is terminated for the moment
// and restored by the next call or by str_lines_end); lines with another
// ending are copied into the caller's tmp (at least 1000 bytes) and given a
// CR-LF there, cut to 999 characters in all, without report: a line of more
// than 997 characters loses part or all of its CR-LF. A final piece without
// an ending comes back in place, without CR-LF, with *goteol 0.
// Afterwards every lone LF or lone CR that ended a line has become a
// terminator in the text. Nothing is allocated; there are no failures.

struct Strlines {
  char *start;   ///< first byte of the text
  char *savedp;  ///< the byte overwritten for the moment, null when none
  char saved;    ///< that byte's value
  char *upto;    ///< where the next line begins
  int len;       ///< length of the text; s[len] is a terminator
};

/// str_lines_start - begin a pass over the writable text s of len bytes.
/// Kept for the specified interface: nothing in the program calls it.
void str_lines_start(Strlines *v, char *s, int len);

/// str_lines_next_any - the next line, or null when the text is used up.
/// *goteol: 1 when the line had an ending, 0 for a final piece without one
/// (untouched when null is returned at once). *ended_with_cr: set it to 0
/// before the first call and pass the same variable every time; 1 on entry
/// means the previous text ended with a lone CR, so a leading LF here is
/// skipped; on return it is 1 only when this line ended with a lone CR that
/// was the last byte of the text. The caller may write into the returned
/// line up to its terminator.
/// Kept for the specified interface: nothing in the program calls it.
char *str_lines_next_any(Strlines *v, int *goteol, int *ended_with_cr, char *tmp);

/// str_lines_end - finish the pass: restore the byte overwritten for the
/// moment, if any. Must run before the caller reads the text again.
/// Kept for the specified interface: nothing in the program calls it.
void str_lines_end(Strlines *v);

// ---------------------------------------------------------------------------
// File helpers

/// File - a stream that the function which opened it also closes: fclose()
/// runs when the File goes out of scope, at the point the plain code would
/// close it. A caller that needs fclose's result calls it on release().
/// Streams a module keeps open across calls (the logs) stay plain FILE*.
struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

/// Fd - the owner of a descriptor that the function which opened it also
/// closes: closed when the Fd goes out of scope (nothing for -1), unless
/// close_now() closed it first. close_now() gives close()'s own result,
/// which matters for files on network file systems where a failed write
/// may show only at close; afterwards get() is -1.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int close_now() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

/// lib_file_copy - copy the file src to dst (created, or emptied when it
/// exists; default permissions). reason: the caller's buffer of at least 320
/// bytes. Returns 1 when copied. On failure returns 0 with one of, each field
/// cut to 100 characters:
///   "copy %.100s %.100s failed %.100s"       src can't be opened
///   "copy %.100s %.100s failed fout %.100s"  dst can't be opened, a write
///                                            falls short or dst can't be
///                                            closed (written out)
///   "copy %.100s %.100s failed fin %.100s"   reading src fails
/// with the system's text for the error last. A dst that is the very file
/// src (by any name) is refused before it is opened, with the text "same
/// file as the source" in the fout form, because opening it would empty the
/// source. A dst opened before a failure stays as far as it was written.
/// Kept for the specified interface: nothing in the program calls it.
int lib_file_copy(const char *src, const char *dst, char *reason);

/// lib_copy_failed - write a failed copy's reason, in lib_file_copy's
/// words, into reason (at least 320 bytes): "copy %.100s %.100s %s %.100s"
/// with src, dst, what ("failed", "failed fout" or "failed fin") and text.
/// For a copy of its own that must fail in the same words. Always 0.
int lib_copy_failed(char *reason, const char *src, const char *dst, const char *what, const char *text);

/// lib_mkdir_x - create the directory s (only its last component) with the
/// permission bits mode, narrowed by the umask. 0 when a directory of that
/// name exists afterwards, -1 otherwise, after "Failed to create dir %s:%d
/// '%s', %s\n" (src, line, s, the system's text) through the hook.
int lib_mkdir_x(const char *s, int mode, const char *src, int line);

/// lib_mkdir_x with the caller's location filled in.
#define lib_mkdir(s, mode) lib_mkdir_x((s), (mode), __FILE__, __LINE__)

/// lib_chmod - set the permissions of fname to mde & 0777 (set-user-id,
/// set-group-id and sticky bits are never set). The system call's 0 or -1.
/// Kept for the specified interface: nothing in the program calls it.
int lib_chmod(const char *fname, int mde);

/// lib_chown - set owner uid and group gid of fname. The call's 0 or -1.
/// Kept for the specified interface: nothing in the program calls it.
int lib_chown(const char *fname, int uid, int gid);

/// fd_stat - stat() of path (following links) into buffer: the call's 0 or
/// -1, nothing reported. src and line name the calling site only.
int fd_stat(const char *path, struct stat *buffer, const char *src, int line);

/// lib_open_regular - open(path, flags, mode) for a file that must be a
/// regular one. The open never waits: O_NONBLOCK, O_NOCTTY and O_CLOEXEC
/// are added, so a FIFO or a device at path can't hold the process
/// (O_NONBLOCK stays set on the descriptor; it changes nothing for a
/// regular file). When the last component of path is a symbolic link, it
/// is followed only when the link belongs to the owner of the file it leads
/// to, or to root: a link that someone else planted in a directory they
/// may write can't steer the process to a file of its user (the link's
/// owner is compared, after the open, with the opened file's; a link that
/// is replaced by another file meanwhile is refused). Through a link the
/// file must exist already (O_CREAT creates only at path itself). The
/// links in the directories of path are followed as the system follows
/// them. With O_NOFOLLOW in flags no link is followed at all (the system's
/// "Too many levels of symbolic links"). Returns the descriptor, or -1 with
/// why (whysz bytes) set to one of: the system's error text ("Is a
/// directory" for a directory, also when it opened for reading); "not a
/// regular file" (a FIFO, socket or device; errno EINVAL); "symbolic link
/// owned by uid L, not by its file's owner (uid F)" (errno EPERM);
/// "symbolic link to a missing file" (errno ENOENT); "replaced while it was
/// opened" (errno EAGAIN). When st is not null it receives the
/// descriptor's fstat (the one the check made), so a caller needs no
/// second query.
int lib_open_regular(const char *path, int flags, int mode, char *why, int whysz, struct stat *st = nullptr);

/// lib_open_read_start - open path for reading with lib_open_regular's
/// rules (a FIFO or device there gives "not a regular file", a directory
/// the system's text) and read its first bytes, up to n, into buf, in one
/// read; *got is what came and *size the file's size at the open. Returns
/// the open descriptor, after the bytes read, or -1 with why (whysz bytes)
/// set and nothing left open.
int lib_open_read_start(const char *path, char *buf, size_t n, size_t *got, long long *size, char *why, int whysz);

/// The longest secret lib_read_secret takes, in characters.
constexpr int kLibSecretMax = 512;

/// lib_read_secret - the first line of the secret file `path` (a password,
/// a webhook's secret; without its line end) into *out, refused unless only
/// its owner has any right on it (no group or other bits): a secret another
/// local user could read is not taken. At most kLibSecretMax characters.
/// `what` names the file in the reason. Returns 1, or 0 with one of these
/// reasons in `reason` (a 1000-byte buffer) and *out untouched:
///   "<what> (<path>) could not be opened: <why>"
///   "<what> (<path>) may be read by group or others (mode 644): allow its
///    owner only (chmod 600)"
///   "<what> (<path>) could not be read: <why>"
///   "<what> (<path>) holds more than 512 characters"
///   "<what> (<path>) is empty"
/// The bytes read are wiped where they lay (explicit_bzero); the caller
/// wipes *out when done with it.
int lib_read_secret(const char *path, std::string *out, char *reason, const char *what = "Password file");

/// lib_file_osize_x - the size in bytes that the system reports for the file
/// behind the open stream f (data still in the stream's buffer not counted),
/// or -1 when it can't report it. A size beyond INT_MAX is given as INT_MAX,
/// so that callers' "larger than the limit" checks still hold. src and line
/// name the calling site only.
int lib_file_osize_x(FILE *f, const char *src, int line);

/// lib_file_osize_x with the caller's location filled in.
#define lib_file_osize(f) lib_file_osize_x((f), __FILE__, __LINE__)

/// One question for lib_access_as: may the user reach `path` for `mode`
/// (R_OK, W_OK, X_OK or-ed, or F_OK)? err is the answer: 0 yes, else the
/// errno access() gave (EACCES, ENOENT, ...).
struct LibAccess {
  const char *path;
  int mode;
  int err;
};

/// lib_access_as - answer each of the n questions in items as the user uid
/// with the group gid would get them: access() in a child process that has
/// taken on that identity (setgroups to gid alone, setresgid, setresuid),
/// so the answers are the system's own, with every directory on the way and
/// any ACL counted. The user's other groups are not counted (a static
/// program can't read the group lists): a path open to the user only
/// through one of them is answered EACCES. The calling process keeps its identity;
/// when it already is that user and group no child is needed. Returns 1
/// with every err set; 0 with the reason in why (whysz bytes) when the
/// identity can't be taken on ("only root can check as another user",
/// or the system's error text) or the child can't be run.
int lib_access_as(uid_t uid, gid_t gid, LibAccess *items, int n, char *why, int whysz);

// ---------------------------------------------------------------------------
// Sleeps and handle accounting

/// lib_usleep - one nanosleep of x microseconds (x not negative); a sleep cut
/// short by a signal is not resumed. Returns nanosleep's 0 or -1.
int lib_usleep(int x);

/// lib_msleep - one nanosleep of x milliseconds (x not negative), as
/// lib_usleep; x * 1000 is computed in 64 bits, so any int x is safe.
void lib_msleep(int x);

/// hcount_open_real, hcount_close_real - the open-handle accounting entry
/// points, called for every socket opened or closed. Accounting is off in
/// this program: they record nothing and return 0.
int hcount_open_real(int n, const char *filename, int line);
int hcount_close_real(int n, const char *filename, int line);

/// The accounting entry points with the caller's location filled in.
#define hcount_open(n) hcount_open_real((n), __FILE__, __LINE__)
#define hcount_close(n) hcount_close_real((n), __FILE__, __LINE__)

// ---------------------------------------------------------------------------
// Environment

/// lib_mygetenv - the value of the environment variable s, or a shared
/// constant empty text when it is not set. Never null.
const char *lib_mygetenv(const char *s);

/// lib_block_write_signals - block SIGPIPE and SIGXFSZ for the calling
/// thread (and the threads it starts), once per process: a write to a
/// closed pipe or socket then fails with EPIPE, and one past the file-size
/// limit with EFBIG, instead of ending the process. A blocked signal stays
/// pending and is never delivered, as when ignored; one system call for
/// both, the first time only.
void lib_block_write_signals();

/// lib_utc_text - seconds since 1970 as a report line writes a UTC time:
/// "2026-12-18 17:29:33 UTC" (the queue's and -flush's lines).
std::string lib_utc_text(long long t);

/// lib_utc_iso - seconds since 1970 in ISO 8601 UTC: "2026-12-18T17:29:33Z".
std::string lib_utc_iso(long long t);

/// lib_civil_from_days - the date (*y, month *m 1-12, day *d) of a day
/// count since 1970-01-01 in the proleptic Gregorian calendar, as gmtime
/// gives it, for any count.
void lib_civil_from_days(long long days, long long *y, int *m, int *d);
