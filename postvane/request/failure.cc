// failure - what a visitor is told about a failed submission; see failure.h.
#include "failure.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "config.h"
#include "emsg.h"
#include "lprintf.h"

namespace {

/// The run's reference, once made.
char run_reference[64];

}  // namespace

const char *failure_reference() {
  if (run_reference[0] == '\0') {
    const time_t now = std::time(nullptr);
    struct tm tmv {};
    char when[32] = "00000000-000000";
    if (localtime_r(&now, &tmv) != nullptr) std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &tmv);
    lprintf(run_reference, sizeof run_reference, "%s-%d", when, static_cast<int>(getpid()));
  }
  return run_reference;
}

bool failure_is_sites(AnswerKind kind) { return kind == kAnswerServer || kind == kAnswerMail; }

const char *failure_text(AnswerKind kind, const char *full, char *out, int outsz) {
  if (!failure_is_sites(kind)) {
    imsg("Failed for some reason (%s)\n", full);
    return full;
  }
  const char *ref = failure_reference();
  emsg("Failed for some reason (%s) reference %s\n", full, ref);
  if (!emsg_is_open()) std::fprintf(stderr, "postvane: %s (reference %s)\n", full, ref);
  answer_detail("ref", ref);
  if (config().show_details) return full;
  lprintf(out, outsz, "%s Reference %s", kFailureVisitorText, ref);
  return out;
}
