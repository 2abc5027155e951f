// Unit tests of the spam defence's verdict against stores of the test's
// own: in which order the used-challenge list and the rate state are asked
// and written, and what each of their answers makes of the post.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "altcha.h"
#include "app_fixture.h"
#include "base64.h"
#include "defence.h"
#include "emsg.h"
#include "store.h"
#include "testutil.h"

namespace {

const unsigned char kKey[kAltchaKeySize] = {7, 7, 7};

/// What the fake stores answer, and what they were asked, in order:
/// "check", "record" (the used list) and "rate".
struct Script {
  SpamState check = kSpamOk;
  SpamState record = kSpamOk;
  SpamState rate = kSpamOk;
  SpamInfo info;  // for a kSpamFull or kSpamOver answer
  bool key = true;
  std::vector<std::string> calls;
};
Script script;

SpamState fake_use(const Config &, const unsigned char *, const unsigned char *, long long, long long, SpamUseMode mode,
                   SpamInfo *info, char *reason) {
  script.calls.push_back(mode == kSpamCheck ? "check" : "record");
  *info = script.info;
  std::strcpy(reason, "used list broken");
  return mode == kSpamCheck ? script.check : script.record;
}

SpamState fake_admit(const Config &, const unsigned char *, SpamLimit, SpamLimit, long long, SpamInfo *info,
                     char *reason) {
  script.calls.push_back("rate");
  *info = script.info;
  std::strcpy(reason, "rate file broken");
  return script.rate;
}

int fake_key(const Config &, unsigned char key[kAltchaKeySize], char *reason) {
  if (!script.key) {
    std::strcpy(reason, "key file (k) may be read by group or others (mode 644): allow its owner only (chmod 600)");
    return 0;
  }
  std::memcpy(key, kKey, kAltchaKeySize);
  return 1;
}

std::string where(const Config &) { return "the test's"; }

/// A solved challenge under kKey, as a form field's encoded value.
std::string solved() {
  char salt[64];
  std::snprintf(salt, sizeof salt, "%024x?expires=%010lld", 1, static_cast<long long>(time(nullptr)) + 300);
  char hash[65], sig[65];
  altcha_sha256_hex((std::string(salt) + "42").c_str(), hash);
  altcha_sign(kKey, hash, sig);
  const std::string b = pvtest::b64(std::string("{\"algorithm\":\"SHA-256\",\"challenge\":\"") + hash +
                                    "\",\"number\":42,\"salt\":\"" + salt + "\",\"signature\":\"" + sig + "\"}");
  std::string out;
  for (char c : b) out += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  return out;
}

class Defence : public pvtest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    fake_ = kFileStores;
    fake_.used = {fake_use, where, false};
    fake_.rate = {fake_admit, where};
    fake_.key = {fake_key, false};
    cfg_.stores = &fake_;
    cfg_.challenge = true;
    cfg_.challenge_expire = 600;
    cfg_.rate_limit = {5, 3600};
    setenv("REQUEST_METHOD", "POST", 1);
    setenv("REMOTE_ADDR", "192.0.2.9", 1);
    emsg_set_flush(1);
    ASSERT_EQ(1, emsg_open(dir_.file("t.log").c_str()));
  }
  void TearDown() override {
    unsetenv("REMOTE_ADDR");
    AppTest::TearDown();
  }
  std::string log() const { return pvtest::read_file(dir_.file("t.log")); }

  Stores fake_;
};

/// A verdict as a short text: "pass", "spam", or the status and, for a
/// 429, the Retry-After seconds ("429 90").
std::string verdict_text(int verdict, const DefenceResult &r) {
  if (verdict == kDefencePass) return "pass";
  if (verdict == kDefenceSpam) return "spam";
  return std::to_string(r.status) + (r.status == 429 ? " " + std::to_string(r.retry_after) : "");
}

TEST_F(Defence, ChallengeIsRecordedOnlyOnceTheRateLetThePostIn) {
  const std::string again = kDefenceChallengeReason;
  struct Row {
    const char *name;
    SpamState check, rate, record;  // the stores' answers
    SpamInfo info;
    std::string calls;    // what the stores were asked, in order
    std::string verdict;  // verdict_text
    std::string reason, cause;
    std::string logged;  // a line the log must have ("" none at all)
  } rows[] = {
      // clang-format off
      {"all pass", kSpamOk, kSpamOk, kSpamOk, {}, "check rate record", "pass", "", "", ""},
      {"replayed: the rate is not counted", kSpamOver, kSpamOk, kSpamOk, {}, "check", "403", again,
       "challenge: already used", ""},
      {"over the rate: nothing recorded", kSpamOk, kSpamOver, kSpamOk, {3000, 1, 0}, "check rate", "429 3000",
       "Too many submissions; please try again in 50 minutes", "rate: 192.0.2.9 over 5 in 3600 s", ""},
      {"posted again between check and record", kSpamOk, kSpamOk, kSpamOver, {}, "check rate record", "403", again,
       "challenge: already used", ""},
      {"the client holds its share of the list", kSpamFull, kSpamOk, kSpamOk, {90, 1, 0}, "check", "429 90",
       "Too many submissions; please try again in 2 minutes",
       "challenge: 192.0.2.9 holds its share of the used-challenge list", ""},
      {"every entry of the place is live", kSpamOk, kSpamOk, kSpamFull, {30, 2, 0}, "check rate record", "429 30",
       "Too many submissions; please try again in 1 minute",
       "challenge: used-challenge list full where this challenge goes (from 192.0.2.9)",
       ":Err:p="},
      {"list busy: let through", kSpamBusy, kSpamOk, kSpamBusy, {}, "check rate record", "pass", "", "",
       "defence: used-challenge list (the test's) busy, post let through"},
      {"list unusable: let through", kSpamError, kSpamOk, kSpamError, {}, "check rate record", "pass", "", "",
       "defence: used list broken, post let through"},
      // clang-format on
  };
  form("email=a%40b.example&altcha=" + solved());
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    script = Script{row.check, row.record, row.rate, row.info, true, {}};
    const size_t log_before = log().size();
    DefenceResult r;
    EXPECT_EQ(row.verdict, verdict_text(defence_check(cfg_, &r), r));
    std::string calls;
    for (const std::string &c : script.calls) calls += (calls.empty() ? "" : " ") + c;
    EXPECT_EQ(row.calls, calls);
    EXPECT_EQ(row.reason, r.reason);
    EXPECT_EQ(row.cause, r.cause);
    const std::string logged = log().substr(log_before);
    if (row.logged.empty()) {
      EXPECT_EQ("", logged);
    } else {
      EXPECT_NE(std::string::npos, logged.find(row.logged)) << logged;
    }
  }
}

TEST_F(Defence, BadChallengeAndMissingKeyAskNoStore) {
  script = Script{};
  form("email=a%40b.example&altcha=bm90IGpzb24%3D");
  DefenceResult r;
  EXPECT_EQ(kDefenceRefused, defence_check(cfg_, &r));
  EXPECT_EQ(403, r.status);
  EXPECT_STREQ("challenge: challenge payload is not base64 JSON", r.cause);
  EXPECT_TRUE(script.calls.empty());

  // A key that can't be had is the site's failure: 500, with the reason for
  // the failure answer to log (the visitor sees a reference).
  script.key = false;
  form("email=a%40b.example&altcha=" + solved());
  EXPECT_EQ(kDefenceRefused, defence_check(cfg_, &r));
  EXPECT_EQ(500, r.status);
  EXPECT_STREQ("challenge: key file (k) may be read by group or others (mode 644): allow its owner only (chmod 600)",
               r.reason);
  EXPECT_TRUE(script.calls.empty());
}

TEST_F(Defence, SpamUsesUpItsChallenge) {
  cfg_.honeypot = "website";
  script = Script{};
  form("email=a%40b.example&website=x&altcha=" + solved());
  DefenceResult r;
  EXPECT_EQ(kDefenceSpam, defence_check(cfg_, &r));
  EXPECT_EQ((std::vector<std::string>{"check", "rate", "record"}), script.calls);
}

}  // namespace
