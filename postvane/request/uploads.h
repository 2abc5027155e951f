// uploads - the files a multipart post carries: each judged as it arrives,
// written to disk in pieces, put in place for its record, and removed
// again whenever the post does not become one.
//
// SUMMARY
//   uploads_begin(cfg)                  the file sink for this run's body
//                                       (cgilib.h, FILES), when `uploads` is
//                                       set; else none, so a file is refused
//   uploads_files()                     the post's files, once it was read
//   uploads_place(cfg, box, reason)     put them in place for the record
//                                       (or the spam box)
//   uploads_keep()                      they are the record's now
//   uploads_drop()                      remove every file not kept
//   uploads_remove(cfg, box, stored, &removed, reason)
//                                       remove stored files by name (for
//                                       -purge and -erase)
//   uploads_sweep(cfg, age, now)        remove part-written files left by a
//                                       killed run
//   uploads_clean_name(raw, &out)       the client's file name as kept
//   uploads_size_text(bytes)            "10 MB", as reasons write a limit
//
// A FILE'S WAY
//   The driver (run.h) calls uploads_begin before cgi_decode. Each file
//   part is judged and written as it comes:
//     begin  the count is checked; the client's name is cleaned
//            (uploads_clean_name) and its extension must be one of
//            `upload_types` that the program can judge (filetype.h; jpg
//            and jpeg are one kind, either listed takes both); the
//            work directory must not be under the web server's document
//            root (DOCUMENT_ROOT, both taken through realpath); the file
//            is created as <files>/.<stored>.part (O_CREAT | O_EXCL |
//            O_NOFOLLOW, mode 0640; <files> made mode 0750 when missing)
//     data   the per-file and total limits are checked before a byte is
//            written; the first bytes (kFiletypeHead) are judged against
//            the extension, never against the Content-Type the client
//            sent; a text's every byte must be UTF-8 without NUL; the bytes
//            go to the file and to its SHA-256 (OpenSSL) piece by piece
//     end    the judgement of a shorter file, the SHA-256, fsync, close
//   The order of the run is then: files complete -> record -> mail. Before
//   the record, uploads_place links each part-written file to its stored
//   name (never replacing a file: link(2), then the part-written name is
//   removed) in <work>/<root>.files, or for spam <work>/<root>.spam.files,
//   and syncs that directory. When the record is written, uploads_keep;
//   on any failure before that (the body refused: the sink's abort; the
//   spam defence's refusal, a required field, a record that can't be
//   written) uploads_drop removes every file of the post, so no file is
//   left without a record and no record names a missing file. A
//   termination signal (SIGTERM, as a web server sends when the visitor
//   goes away; SIGINT, SIGHUP) while files are on disk and not yet kept
//   removes them before the process ends; from uploads_place to
//   uploads_keep or uploads_drop those signals wait (blocked), so a record
//   never loses its files to one. Only SIGKILL (or a crash) can leave a
//   part-written file, whose name starts with '.': uploads_sweep removes
//   those.
//
// STORED FILES
//   <work>/<root>.files/<reference>-<n>.<ext>: the run's reference
//   (failure_reference()), the file's place in the post from 1, and the
//   extension in lower case as the table spells it (".jpg" for a name that
//   ended ".JPG"); "-<k>" goes before the extension, k from 2, should the
//   name be taken already. Mode 0640. The spam box's in
//   <work>/<root>.spam.files/ by the same rule. The client's name is kept
//   only as text (in the record and the mail), never as a name on disk.
//
// REFUSALS (status and the visitor's reason; the post is refused, every
// file of it removed, nothing recorded or mailed)
//   413 "This form takes at most N files"
//   413 "The file (NAME) is too large: at most SIZE a file"
//   413 "The files are too large together: at most SIZE in all"
//   422 "The file (NAME) is not of a type this form takes (pdf, jpg, ...)"
//   422 "The file (NAME) does not hold what its name says (.EXT)"
//   422 "The file (NAME) is not plain text (UTF-8 without NUL bytes)"
//   422 "The form's file field has a name that is not taken (FIELD)" (not
//       1 to 255 characters, or one with a blank, comma, tab or control
//       character, which the record's file line can't carry)
//   500 (shown with a reference only) "Uploads refused: the work directory
//       (W) is under the web root (D)", "The uploaded file could not be
//       stored (PATH) <why>"
//   NAME is the kept name cut to 100 octets on a character boundary,
//   SIZE the limit in the settings' units ("10 MB", "512 KB", "1000
//   bytes"), the types the `upload_types` list.
//
// STATE OWNED
//   The post's files (at most `uploads` COUNT entries, taken from the heap
//   once per run), the file being written and its hash, whether they are
//   kept, and the signal dispositions replaced while files are on disk.
//
// LIMITS
//   A kept name: at most 255 octets; a field name at most 255 characters;
//   paths as config.h builds them (at most 998 characters).
#pragma once

#include <string>
#include <vector>

#include "store.h"

struct Config;

/// One file of the post, as uploads_files hands it out. The texts stay
/// valid until the process ends (or the next uploads_begin).
struct UploadFile {
  const char *field;   ///< the form field it came in
  const char *name;    ///< the client's file name as kept
  const char *stored;  ///< the stored file's name in its directory
  const char *path;    ///< its path: the stored file once placed, the part-written one before
  const char *mime;    ///< the content type of its kind ("application/pdf")
  long long size;      ///< bytes
  const char *sha256;  ///< 64 lower-case hex digits
};

/// uploads_begin - install this run's file sink (cgi_set_file_sink) when
/// cfg.uploads is set, or none (a post with a file is then refused 422).
/// cfg must stay alive for the run. Forgets any files of an earlier call.
void uploads_begin(const Config &cfg);

/// uploads_files - the files of the post read by cgi_decode, in order
/// (none when the body was refused, had none, or they were dropped).
std::vector<UploadFile> uploads_files();

/// uploads_place - put the post's files in place for `box`: the records'
/// directory or the spam box's. Returns 1 (also with no files); 0 with
/// "The uploaded file could not be stored (<path>) <why>" in reason (1000
/// bytes), the files then still to be dropped. From here termination
/// signals wait until uploads_keep or uploads_drop.
int uploads_place(const Config &cfg, StoreBox box, char *reason);

/// uploads_keep - the files are the record's (it was written): nothing of
/// them is removed from now on.
void uploads_keep();

/// uploads_drop - remove every file of the post that was not kept (a
/// refused post, a failure before the record was written); nothing when
/// there is none. Safe to call at any time, and more than once.
void uploads_drop();

/// uploads_remove - remove the stored files named in `stored` (as a
/// record's x-file lines name them) from the directory of `box`. A name
/// that could not be one the program made (empty, longer than 64, a '/',
/// a leading '.', a character other than letters, digits, '.', '-' and
/// '_') is never used as a path: it fails with "Not a stored file's name
/// (<name>)". A file that is gone already counts as removed. *removed is
/// the number removed. Returns 1, or 0 with the first failure's reason
/// ("<path>: <why>"), the others still tried.
int uploads_remove(const Config &cfg, StoreBox box, const std::vector<std::string> &stored, int *removed, char *reason);

/// uploads_sweep - remove the part-written files (".<name>.part") older
/// than `age` seconds at time `now` from both directories. Returns how
/// many were removed.
int uploads_sweep(const Config &cfg, long long age, long long now);

/// uploads_size_text - a size in the settings' units, as the reasons and
/// the mail write it: "10 MB", "512 KB", "3 GB" when it is a whole number
/// of them (1024-based, as the size rule reads 10M), else "1000 bytes".
std::string uploads_size_text(long long bytes);

/// uploads_clean_name - the client's file name as it is kept: the text
/// after its last '/' or '\', as UTF-8 (bytes that are not are read as
/// windows-1252, as the mail reads form values), without control
/// characters (C0, DEL, C1) and without the invisible characters that
/// turn or hide text (U+200B-U+200F, U+202A-U+202E, U+2060-U+2069,
/// U+FEFF, U+2028, U+2029), blanks at either end removed, and at most 255
/// octets, cut on a character boundary before an extension of up to 16
/// octets, which is kept. raw ends at its first NUL.
void uploads_clean_name(const char *raw, std::string *out);
