// run - one CGI request from start to finish; see run.h.
#include "run.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "answer.h"
#include "cgilib.h"
#include "compose.h"
#include "config.h"
#include "defence.h"
#include "deliver.h"
#include "emsg.h"
#include "failure.h"
#include "lib.h"
#include "lprintf.h"
#include "mail.h"
#include "postvane.h"
#include "store.h"
#include "tcplib.h"
#include "tpl.h"
#include "uploads.h"

namespace {

constexpr int kLogMax = 1000000;

/// failed - the failure outcome: log the full reason, answer with the
/// failure of `kind` and the text the visitor may see (failure.h; answer.h
/// escapes it for the page).
int failed(AnswerKind kind, const char *reason, const char *field = nullptr) {
  char shown[kReasonSize];
  answer_failed(kind, failure_text(kind, reason, shown, kReasonSize), field);
  return 1;
}

/// body_failure - the answer to a body cgi_decode refused with `status`.
AnswerKind body_failure(int status) {
  switch (status) {
    case 400: return kAnswerBadRequest;
    case 413: return kAnswerTooLarge;
    case 415: return kAnswerUnsupported;
    default: return status < 500 ? kAnswerField : kAnswerServer;
  }
}

/// challenge - answer a GET for a proof-of-work challenge with its JSON.
int challenge(const Config &cfg) {
  char json[kDefenceJsonSize];
  char reason[kReasonSize];
  if (!defence_challenge(cfg, json, reason)) {
    emsg("Challenge failed (%s)\n", reason);
    // A key kept by a server that is down or slow is there again soon.
    if (stores_for(cfg).key.retry_later) {
      char secs[32];
      lprintf(secs, sizeof secs, "%lld", kDefenceRetryAfter);
      answer_header("Retry-After", secs);
      answer_failed(kAnswerUnavailable, "No challenge can be made just now", nullptr);
      return 1;
    }
    answer_failed(kAnswerServer, "No challenge can be made just now", nullptr);
    return 1;
  }
  answer_challenge(json);
  imsg("Challenge sent\n");
  return 1;
}

/// refused - the answer to a post the spam defence refused, after one log
/// line with the cause; the visitor sees the reason meant for them. A
/// defence that could not judge the post (500: the challenge key can't be
/// had) is a failure on the site's side, answered and logged as one.
int refused(const DefenceResult &v) {
  if (v.status == 500) return failed(kAnswerServer, v.reason);
  imsg("Refused (%s)\n", v.cause);
  if (v.status == 429 || v.status == 503) {
    char secs[32];
    lprintf(secs, sizeof secs, "%lld", v.retry_after);
    answer_header("Retry-After", secs);
    answer_failed(v.status == 429 ? kAnswerTooMany : kAnswerUnavailable, v.reason, nullptr);
  } else {
    answer_failed(kAnswerForbidden, v.reason, nullptr);
  }
  return 1;
}

/// spam - the answer to spam is the success answer, so that a bot learns
/// nothing; the post is kept where the site owner can look for a visitor
/// caught by mistake. When it can't be kept, the sender (who may be a
/// person) is told, as for any record failure.
int spam(const Config &cfg, const DefenceResult &v) {
  char reason[kReasonSize];
  if (!uploads_place(cfg, kStoreSpam, reason) || !do_record_as(kStoreSpam, reason)) {
    uploads_drop();
    emsg("Spam (%s) not kept\n", v.cause);
    return failed(kAnswerServer, reason);
  }
  uploads_keep();
  imsg("Spam (%s), kept in %s.spam\n", v.cause, cfg.root.c_str());
  answer_sent();
  return 1;
}

/// Whether the request carried no field at all, in the query or the body.
bool no_fields() { return cgi_query_list() == nullptr && cgi_form_list() == nullptr; }

/// open_settings - the settings named after the script, then the log and
/// the templates in the work directory they name (when they name a usable
/// one). 0 with the first problem in reason when the settings can't be
/// used as they are.
int open_settings(Config *cfg, char *reason) {
  char root[kReasonSize];
  cgi_find_root(lib_mygetenv("SCRIPT_NAME"), root);
  std::vector<std::string> problems;
  const int ok = config_load(root, cfg, &problems);
  config_use(cfg);
  if (!cfg->log_file.empty()) {
    emsg_open(cfg->log_file.c_str());
    tpl_set_templates(cfg->work.c_str());
  }
  if (!ok) ncpy(reason, problems.empty() ? "settings not valid" : problems.front().c_str(), kReasonSize - 1);
  return ok;
}

/// queue_webhooks - the run's webhook deliveries, queued right after the
/// record (for after the answer). A failure is logged and changes nothing
/// of the answer: the submission is recorded.
void queue_webhooks(const Config &cfg, std::vector<std::string> *queued) {
  if (cfg.webhooks.empty()) return;
  char reason[kReasonSize];
  const int n = deliver_queue_webhooks(cfg, submission_of(cfg, std::time(nullptr)), queued, reason);
  if (n < 0) {
    emsg("postvane: a webhook could not be queued (%s)\n", reason);
  } else {
    imsg("postvane: %d webhook deliveries queued\n", n);
  }
}

/// send_email - the mail stage as `deliver` says: sent now while the
/// visitor waits, or (deliver after) made whole and queued, to be sent
/// after the answer; a mail that can't be queued is sent now. 1, or 0 with
/// the reason.
int send_email(const Config &cfg, std::vector<std::string> *queued, char *reason) {
  if (cfg.deliver == kDeliverAfter) {
    imsg("Queue the email\n");
    SmailMessage msg;
    if (!mail_build(cfg, &msg, reason)) return 0;
    char why[kReasonSize];
    if (deliver_queue(cfg, msg, queued, why)) {
      imsg("postvane: mail queued as %s, to be sent after the answer\n", queued->back().c_str());
      return 1;
    }
    emsg("postvane: the mail could not be queued (%s); sending it now\n", why);
  }
  imsg("Send the email\n");
  return do_email(reason);
}

/// send_confirmation - the visitor's confirmation, when one goes: sent now,
/// or (deliver after) made whole and queued with the notification, to be
/// sent after the answer; one that can't be queued is sent now. Never a
/// failure of the submission.
void send_confirmation(const Config &cfg, std::vector<std::string> *queued) {
  if (cfg.deliver != kDeliverAfter) {
    do_confirm();
    return;
  }
  ComposedMail cm;
  std::string visitor;
  if (!confirm_prepare(cfg, &cm, &visitor)) return;
  char reason[kReasonSize];
  SmailMessage msg;
  if (mail_build_message(cfg, cm, &msg, reason)) {
    if (deliver_queue(cfg, msg, queued, reason)) return;
    emsg("postvane: the confirmation could not be queued (%s); sending it now\n", reason);
  }
  if (!mail_deliver(cfg, cm, reason)) emsg("Confirmation failed (%s)\n", reason);
}

/// The stages after the settings; the Config lives in request_run's frame.
/// What the run queued for after the answer goes to *queued.
int serve(const Config &cfg, std::vector<std::string> *queued) {
  char reason[kReasonSize];
  reason[0] = '\0';
  answer_setup(cfg);

  if (answer_is_method("OPTIONS")) {
    imsg("Preflight answered\n");
    answer_preflight();
    return 1;
  }
  // "?challenge" has no '=', so the decoder would drop it: asked first.
  if (defence_challenge_request(cfg)) return challenge(cfg);

  imsg("Call cgi_decode\n");
  cgi_set_max_body(cfg.max_body);
  uploads_begin(cfg);
  cgi_decode();
  if (const int status = cgi_body_error(reason)) return failed(body_failure(status), reason);
  if ((answer_is_method("GET") || answer_is_method("HEAD")) && no_fields()) {
    imsg("No form sent (%s without fields)\n", lib_mygetenv("REQUEST_METHOD"));
    answer_not_allowed();
    return 1;
  }

  DefenceResult verdict;
  switch (defence_check(cfg, &verdict)) {
    case kDefenceRefused: return refused(verdict);
    case kDefenceSpam: return spam(cfg, verdict);
    default: break;
  }

  imsg("Get required fields\n");
  if (!do_required(reason)) return failed(kAnswerField, reason, failed_field());

  imsg("Record results\n");
  // The files are in place before the record that names them, and go
  // again when it can't be written.
  if (!uploads_place(cfg, kStoreRecords, reason) || !do_record(reason)) {
    uploads_drop();
    return failed(kAnswerServer, reason);
  }
  uploads_keep();
  queue_webhooks(cfg, queued);

  if (!send_email(cfg, queued, reason)) {
    imsg("postvane: Send email failed (%s)\n", reason);
    return failed(kAnswerMail, reason);
  }
  send_confirmation(cfg, queued);

  answer_sent();
  imsg("Finished ok\n");
  return 1;
}

}  // namespace

int is_cgi_run() { return std::getenv("GATEWAY_INTERFACE") != nullptr || std::getenv("REQUEST_METHOD") != nullptr; }

int request_run() {
  emsg_set_flush(1);
  emsg_set_max(kLogMax);
  // A file-size limit then fails the record's write with EFBIG, which the
  // record stage undoes and reports, and a closed pipe or socket fails its
  // write with EPIPE, instead of either ending the process.
  lib_block_write_signals();
  tcp_init(emsg);
  answer_init();

  // The run's settings, for every stage below (config()); they live until
  // the process ends.
  static Config *cfg = new Config;
  char reason[kReasonSize];
  reason[0] = '\0';
  if (!open_settings(cfg, reason)) {
    // Settings that name a usable work directory were read: their answers'
    // settings (CORS, redirects) hold for the failure answer too, those
    // that were valid.
    if (!cfg->log_file.empty()) answer_setup(*cfg);
    return failed(kAnswerServer, reason);
  }
  // The answer is written inside serve; what it queued goes out after it,
  // once the web server has the whole response.
  std::vector<std::string> queued;
  const int status = serve(*cfg, &queued);
  // A post that did not become a record leaves none of its files.
  uploads_drop();
  deliver_after_answer(*cfg, queued);
  return status;
}
