// main - the entry of postvane.cgi: which command this start is.
//
// From a terminal, the command-line words decide: -install, install or
// make_ini_file run the installer at once and the exit status is 0 when it
// completed, 1 otherwise (install.h); -export FORMAT [--raw] [FILE] writes
// the record file as CSV, JSON or JSON lines to standard output and its
// result is the exit status (export.h; the words after -export are all
// its own); -flush sends the queued mail and its result is the exit status
// (flush.h); -version prints the version line and the examination goes
// on; any other word is ignored. Otherwise, and always when the process
// runs under a web server (is_cgi_run), the program handles one CGI
// request (run.h).
#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "export.h"
#include "flush.h"
#include "install.h"
#include "run.h"

namespace {

constexpr const char *kVersion = "Postvane Version 1.0a\n";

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
      if (std::strcmp(argv[i], "-version") == 0) std::fputs(kVersion, stdout);
    }
  }
  return request_run();
}
