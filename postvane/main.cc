// main - the entry of postvane.cgi: which command this start is.
//
// From a terminal, the command-line words decide: -install, install or
// make_ini_file run the installer at once and the exit status is 0 when it
// completed, 1 otherwise (install.h); -export FORMAT [--raw] [FILE|-spam]
// writes the record file (or the spam file, or with `database` set the
// database's rows) as CSV, JSON or JSON lines to standard output and its
// result is the exit status (export.h; the words after -export are all
// its own); -flush sends the queued mail and its result is the exit status
// (flush.h); -install-database [CONNINFO] and -import-records [FILE] set up
// a site's database and move its record file in (database.h; a build
// without the database store says so and exits 2); -version prints the
// version line and the examination goes on; any other word is ignored.
// Otherwise, and always when the process runs under a web server
// (is_cgi_run), the program handles one CGI request (run.h).
#include <malloc.h>

#include <cstdio>
#include <cstring>

#ifdef PV_DATABASE
#include "database.h"
#endif
#include "export.h"
#include "flush.h"
#include "install.h"
#include "run.h"

namespace {

constexpr const char *kVersion = "Postvane Version 1.0a\n";

int database_usage(const char *argv0, const char *word, const char *rest) {
  std::fprintf(stderr, "usage: %s %s %s\n", argv0, word, rest);
  return 2;
}

#ifdef PV_DATABASE
int database_install(const char *argv0, const char *conninfo) { return database_install_command(argv0, conninfo); }
int database_import(const char *argv0, const char *file) { return database_import_command(argv0, file); }
#else
int without_database(const char *argv0) {
  std::fprintf(stderr,
               "%s: this program was built without the database store (build it with POSTVANE_DATABASE, as the "
               "release-db preset does)\n",
               argv0);
  return 2;
}
int database_install(const char *argv0, const char *) { return without_database(argv0); }
int database_import(const char *argv0, const char *) { return without_database(argv0); }
#endif

bool is_install_word(const char *w) {
  return std::strcmp(w, "-install") == 0 || std::strcmp(w, "install") == 0 || std::strcmp(w, "make_ini_file") == 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Every large block (the posted body, the record, the mail text) gets a
  // mapping of its own, handed back to the system when it is freed. glibc
  // would otherwise raise this threshold after the first such block is
  // freed and serve the next ones from the heap, where a block left behind
  // while another grows still counts: a 1 MiB post in lines of 70
  // characters then peaks about 370 KiB higher (bench/tuning.sh).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A web server hands a query string without '=' to the program as its
  // words (so "/scripts/postvane.cgi?-install" would start the installer
  // with the request body as its answers): under CGI no word counts.
  if (!is_cgi_run()) {
    for (int i = 1; i < argc; ++i) {
      // 0 only when everything was written, copied and given away, so that
      // "./postvane.cgi -install && ..." stops after a failure.
      if (is_install_word(argv[i])) return do_install() == 1 ? 0 : 1;
      if (std::strcmp(argv[i], "-export") == 0) return export_words(argc - i - 1, argv + i + 1, argv[0]);
      if (std::strcmp(argv[i], "-flush") == 0) return do_flush(argv[0]);
      if (std::strcmp(argv[i], "-install-database") == 0) {
        if (argc - i > 2) return database_usage(argv[0], argv[i], "[CONNINFO]");
        return database_install(argv[0], i + 1 < argc ? argv[i + 1] : nullptr);
      }
      if (std::strcmp(argv[i], "-import-records") == 0) {
        if (argc - i > 2) return database_usage(argv[0], argv[i], "[FILE]");
        return database_import(argv[0], i + 1 < argc ? argv[i + 1] : nullptr);
      }
      if (std::strcmp(argv[i], "-version") == 0) std::fputs(kVersion, stdout);
    }
  }
  return request_run();
}
