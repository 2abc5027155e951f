// main - the request driver of postvane.cgi.
//
// From a terminal, the command-line words decide whether this start is an
// installation: -install, install or make_ini_file run the installer at once
// and the exit status is 0 when it completed, 1 otherwise; -export FORMAT
// [FILE] writes the record file as CSV, JSON or JSON lines to standard output
// (export.h) and its result is the exit status; -flush sends the queued
// mail (flush.h) and its result is the exit status; -version prints the version
// line and the examination goes on; any other word is ignored. Otherwise, and always
// when the process runs under a web server (is_cgi_run), the program handles
// one CGI request: <root>.ini, the log (in the work directory the settings
// name), the form, then the stages do_required, do_record and do_email,
// each only after the one before succeeded (the spam defence, defence.h,
// before them), and last the answer (answer.h:
// status, headers, and the page sent.htm or failed.htm, a redirect or
// JSON). Nothing is written to standard output before the outcome is
// known. An OPTIONS request gets the CORS preflight answer, a GET or HEAD
// without any field a 405, and a body over max_body a 413 before it is
// read. The exit status of a CGI run is 1 in every outcome; the client
// learns the outcome from the status and the page.
//
// Log lines (information level, <work>/<root>.log): "Call cgi_decode",
// "Get required fields", "Record results", "Send the email",
// "postvane: Send email failed (<reason>)", then "Finished ok" or
// "Failed for some reason (<reason>)"; for the defence "Challenge sent",
// "Refused (<cause>)" or "Spam (<cause>), kept in <root>.spam". The log
// keeps the full reason; for a failure on the site's side it is an error
// line with the reference the visitor is shown instead (failure.h).
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "answer.h"
#include "cgilib.h"
#include "defence.h"
#include "emsg.h"
#include "export.h"
#include "failure.h"
#include "flush.h"
#include "install.h"
#include "lib.h"
#include "lprintf.h"
#include "myini.h"
#include "postvane.h"
#include "sini.h"
#include "tcplib.h"
#include "tpl.h"

namespace {

constexpr int kLogMax = 1000000;
constexpr const char *kVersion = "Postvane Version 1.0a\n";

bool is_install_word(const char *w) {
  return std::strcmp(w, "-install") == 0 || std::strcmp(w, "install") == 0 ||
         std::strcmp(w, "make_ini_file") == 0;
}

/// failed - the failure outcome: log the full reason, answer with the
/// failure of `kind` and the text the visitor may see (failure.h; answer.h
/// escapes it for the page).
int failed(AnswerKind kind, const char *reason, const char *field = nullptr) {
  char shown[kReasonSize];
  answer_failed(kind, failure_text(kind, reason, shown, kReasonSize), field);
  return 1;
}

/// challenge - answer a GET for a proof-of-work challenge with its JSON.
int challenge() {
  char json[kDefenceJsonSize];
  char reason[kReasonSize];
  if (!defence_challenge(json, reason)) {
    emsg("Challenge failed (%s)\n", reason);
    answer_failed(kAnswerServer, "No challenge can be made just now", nullptr);
    return 1;
  }
  answer_challenge(json);
  imsg("Challenge sent\n");
  return 1;
}

/// refused - the answer to a post the spam defence refused, after one log
/// line with the cause; the visitor sees the reason meant for them.
int refused(const DefenceResult &v) {
  imsg("Refused (%s)\n", v.cause);
  if (v.status == 429) {
    char secs[32];
    lprintf(secs, sizeof secs, "%lld", v.retry_after);
    answer_header("Retry-After", secs);
    answer_failed(kAnswerTooMany, v.reason, nullptr);
  } else {
    answer_failed(kAnswerForbidden, v.reason, nullptr);
  }
  return 1;
}

/// spam - the answer to spam is the success answer, so that a bot learns
/// nothing; the post is kept where the site owner can look for a visitor
/// caught by mistake. When it can't be kept, the sender (who may be a
/// person) is told, as for any record failure.
int spam(const DefenceResult &v) {
  char reason[kReasonSize];
  if (!do_record_as("spam", reason)) {
    emsg("Spam (%s) not kept\n", v.cause);
    return failed(kAnswerServer, reason);
  }
  imsg("Spam (%s), kept in %s.spam\n", v.cause, rootname);
  answer_sent();
  return 1;
}

/// Whether the request carried no field at all, in the query or the body.
bool no_fields() { return cgi_query_list() == nullptr && cgi_form_list() == nullptr; }

// open_settings - the settings file named after the program, then the log
// and the templates in its work directory; 0 with the reason set when the
// settings cannot be used. The areas for the two names live only for this
// call, so the stages below main run on a shallower stack.
[[gnu::noinline]] int open_settings(char *reason) {
  cgi_find_root(lib_mygetenv("SCRIPT_NAME"), rootname);

  char ininame[kReasonSize];
  lprintf(ininame, kReasonSize - 1, "%s.ini", rootname);
  if (!sini_load(ininame, reason)) return 0;

  // A work directory whose file names would not fit their buffers is
  // refused, with no log opened there: cut, it would name some other
  // directory.
  if (!work_dir_fits(reason)) return 0;
  char logname[kReasonSize];
  lprintf(logname, kReasonSize - 1, "%s/%s.log", sini_get(kIniWork), rootname);
  emsg_open(logname);
  tpl_set_templates(sini_get(kIniWork));
  return 1;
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
      if (std::strcmp(argv[i], "-export") == 0) {
        if (argc - i > 3) return export_command(nullptr, nullptr, argv[0]);  // usage
        return export_command(i + 1 < argc ? argv[i + 1] : nullptr, i + 2 < argc ? argv[i + 2] : nullptr, argv[0]);
      }
      if (std::strcmp(argv[i], "-flush") == 0) return do_flush(argv[0]);
      if (std::strcmp(argv[i], "-version") == 0) std::fputs(kVersion, stdout);
    }
  }

  emsg_set_flush(1);
  emsg_set_max(kLogMax);
  // A file-size limit then fails the record's write with EFBIG, which the
  // record stage undoes and reports, and a closed pipe or socket fails its
  // write with EPIPE, instead of either ending the process.
  lib_block_write_signals();
  tcp_init(emsg);
  sini_init(ini_identifiers);
  answer_init();

  char reason[kReasonSize];
  reason[0] = '\0';
  if (!open_settings(reason)) return failed(kAnswerServer, reason);

  if (!answer_setup(sini_get(kIniOrigins), sini_get(kIniRedirectSent), sini_get(kIniRedirectFailed),
                    reason)) {
    return failed(kAnswerServer, reason);
  }
  const int limit = max_body();
  if (limit < 0) {
    lprintf(reason, kReasonSize - 1, "max_body (%s) is not a number of bytes from 1 to 2147483647",
            sini_get(kIniMaxBody));
    return failed(kAnswerServer, reason);
  }

  if (!defence_settings_ok(reason)) return failed(kAnswerServer, reason);

  if (answer_is_method("OPTIONS")) {
    imsg("Preflight answered\n");
    answer_preflight();
    return 1;
  }
  // "?challenge" has no '=', so the decoder would drop it: asked first.
  if (defence_challenge_request()) return challenge();

  imsg("Call cgi_decode\n");
  cgi_set_max_body(limit);
  cgi_decode();
  if (cgi_body_refused(reason)) return failed(kAnswerTooLarge, reason);
  if ((answer_is_method("GET") || answer_is_method("HEAD")) && no_fields()) {
    imsg("No form sent (%s without fields)\n", lib_mygetenv("REQUEST_METHOD"));
    answer_not_allowed();
    return 1;
  }

  DefenceResult verdict;
  switch (defence_check(&verdict)) {
    case kDefenceRefused: return refused(verdict);
    case kDefenceSpam: return spam(verdict);
    default: break;
  }

  imsg("Get required fields\n");
  if (!do_required(reason)) return failed(kAnswerField, reason, failed_field());

  imsg("Record results\n");
  if (!do_record(reason)) return failed(kAnswerServer, reason);

  imsg("Send the email\n");
  if (!do_email(reason)) {
    imsg("postvane: Send email failed (%s)\n", reason);
    return failed(kAnswerMail, reason);
  }

  answer_sent();
  imsg("Finished ok\n");
  return 1;
}
