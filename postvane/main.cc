// main - the entry of postvane.cgi: which command this start is.
//
// Under a web server (is_cgi_run) the program handles one CGI request
// (run.h), whatever words it was given. From a terminal the command-line
// words decide, the first command word found running its command, whose
// result is the exit status: -install, install or make_ini_file the
// installer (0 when it completed, 1 otherwise; install.h); -check [--as
// USER] the check of the settings, files and mail server (check.h);
// -export FORMAT [--raw] [FILE|-spam] the record file (or the spam file,
// or with `database` set the database's rows) as CSV, JSON or JSON lines
// (export.h; the words after -export are all its own); -flush the queued
// mail (flush.h); -purge AGE and -erase ADDRESS the retention commands
// (retain.h); -install-database [CONNINFO] and -import-records [FILE] set
// up a site's database and move its record file in (database.h; a build
// without the database store says so and exits 2). -version (or --version)
// prints the version line and the examination goes on; --help (or -help)
// prints the commands and ends with status 0. Any other word is ignored.
// With no command word the run ends there: with status 0 after the version
// line, else with the commands on standard error and status 2 (a terminal
// gets no CGI page).
#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "check.h"
#ifdef PV_DATABASE
#include "database.h"
#endif
#include "export.h"
#include "flush.h"
#include "install.h"
#include "retain.h"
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

bool is(const char *w, const char *a, const char *b = nullptr) {
  return std::strcmp(w, a) == 0 || (b != nullptr && std::strcmp(w, b) == 0);
}

/// usage - the commands, for --help (standard output) or a start with
/// nothing to do (standard error).
void usage(std::FILE *to, const char *argv0) {
  const char *prog = std::strrchr(argv0, '/') ? std::strrchr(argv0, '/') + 1 : argv0;
  std::fprintf(to,
               "usage: %s COMMAND\n"
               "Started by a web server, %s handles the form posted to it, with the settings\n"
               "of the .ini file of its own name beside it. From a terminal, in its directory:\n"
               "  -install                       set up a form on this web server (nine questions)\n"
               "  -check [--as USER]             check the settings, the files and the mail server\n"
               "                                 as the web server's user, sending nothing\n"
               "  -export csv|json|jsonl [--raw] [FILE|-spam]\n"
               "                                 the submissions (or the spam) as CSV, JSON or JSON\n"
               "                                 lines; --raw: CSV cells exactly as stored\n"
               "  -flush                         send the mail kept in the queue\n"
               "  -purge AGE                     take out the submissions older than AGE (90d, 12h)\n"
               "  -erase ADDRESS                 take out everything kept about the visitor ADDRESS\n"
               "  -install-database [CONNINFO]   make or bring up to date the database's tables\n"
               "  -import-records [FILE]         move the record and spam files into the database\n"
               "  -version                       the version line\n"
               "  --help                         this text\n",
               prog, prog);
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
  if (is_cgi_run()) return request_run();
  const char *argv0 = argc > 0 ? argv[0] : "postvane.cgi";
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    // 0 only when everything was written, copied and given away, so that
    // "./postvane.cgi -install && ..." stops after a failure.
    if (is_install_word(argv[i])) return do_install() == 1 ? 0 : 1;
    if (is(argv[i], "-export")) return export_words(argc - i - 1, argv + i + 1, argv0);
    if (is(argv[i], "-flush")) return do_flush(argv0);
    if (is(argv[i], "-check")) {
      if (next == nullptr) return do_check(argv0, nullptr);
      if (is(next, "--as") && i + 2 < argc && argc - i == 3) return do_check(argv0, argv[i + 2]);
      std::fprintf(stderr, "usage: %s -check [--as USER]\n",
                   std::strrchr(argv0, '/') ? std::strrchr(argv0, '/') + 1 : argv0);
      return 2;
    }
    if (is(argv[i], "-purge")) return do_purge(argv0, argc - i == 2 ? next : nullptr);
    if (is(argv[i], "-erase")) return do_erase(argv0, argc - i == 2 ? next : nullptr);
    if (is(argv[i], "-install-database")) {
      if (argc - i > 2) return database_usage(argv0, argv[i], "[CONNINFO]");
      return database_install(argv0, next);
    }
    if (is(argv[i], "-import-records")) {
      if (argc - i > 2) return database_usage(argv0, argv[i], "[FILE]");
      return database_import(argv0, next);
    }
    if (is(argv[i], "-version", "--version")) {
      std::fputs(kVersion, stdout);
      version = true;
    }
    if (is(argv[i], "--help", "-help")) {
      usage(stdout, argv0);
      return 0;
    }
  }
  if (version) return 0;
  usage(stderr, argv0);
  return 2;
}
