// main - the request driver of postvane.cgi.
//
// From a terminal, the command-line words decide whether this start is an
// installation: -install, install or make_ini_file run the installer at once
// and the exit status is 0 when it completed, 1 otherwise; -version prints the version line and
// the examination goes on; any other word is ignored. Otherwise, and always
// when the process runs under a web server (is_cgi_run), the program handles
// one CGI request: the content-type header, <root>.ini, the log (in the
// work directory the settings name), the form, then the stages
// do_required, do_record and do_email, each only after the one before
// succeeded, and the page sent.htm, or failed.htm with the HTML-escaped
// reason in ||error||. The exit status of a CGI run is 1 in every outcome;
// the browser learns the outcome from the page.
//
// Log lines (information level, <work>/<root>.log): "Call cgi_decode",
// "Get required fields", "Record results", "Send the email",
// "postvane: Send email failed (<reason>)", then "Finished ok" or
// "Failed for some reason (<reason>)". The log keeps the raw reason.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cgilib.h"
#include "emsg.h"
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

/// failed - the failure outcome: log the raw reason, show failed.htm with
/// the reason escaped for HTML, since it may carry a mail server's reply
/// such as "550 <bad@example.org>: Recipient address rejected".
int failed(const char *reason) {
  imsg("Failed for some reason (%s)\n", reason);
  char escaped[kEscapedReasonSize];
  tpl_var_add("error", html_escape(reason, escaped, kEscapedReasonSize));
  tpl_showfile("failed.htm");
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  // A web server hands a query string without '=' to the program as its
  // words (so "/scripts/postvane.cgi?-install" would start the installer
  // with the request body as its answers): under CGI no word counts.
  if (!is_cgi_run()) {
    for (int i = 1; i < argc; ++i) {
      // 0 only when everything was written, copied and given away, so that
      // "./postvane.cgi -install && ..." stops after a failure.
      if (is_install_word(argv[i])) return do_install() == 1 ? 0 : 1;
      if (std::strcmp(argv[i], "-version") == 0) std::fputs(kVersion, stdout);
    }
  }

  std::fputs("Content-type: text/html\n\n", stdout);
  emsg_set_flush(1);
  emsg_set_max(kLogMax);
  tcp_init(emsg);
  // A file-size limit then fails the record's write with EFBIG, which the
  // record stage undoes and reports, instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  sini_init(ini_identifiers);

  char reason[kReasonSize];
  reason[0] = '\0';
  cgi_find_root(lib_mygetenv("SCRIPT_NAME"), rootname);

  char ininame[kReasonSize];
  lprintf(ininame, kReasonSize - 1, "%s.ini", rootname);
  if (!sini_load(ininame, reason)) return failed(reason);

  char logname[kReasonSize];
  lprintf(logname, kReasonSize - 1, "%s/%s.log", sini_get(kIniWork), rootname);
  emsg_open(logname);
  emsg_set_flush(1);

  tpl_set_templates(sini_get(kIniWork));

  imsg("Call cgi_decode\n");
  cgi_decode();

  imsg("Get required fields\n");
  if (!do_required(reason)) return failed(reason);

  imsg("Record results\n");
  if (!do_record(reason)) return failed(reason);

  imsg("Send the email\n");
  if (!do_email(reason)) {
    imsg("postvane: Send email failed (%s)\n", reason);
    return failed(reason);
  }

  tpl_showfile("sent.htm");
  imsg("Finished ok\n");
  return 1;
}
