// The spam defence in the built program, run as a web server runs it: the
// answer (status, headers, page), the record file, the spam file, the log,
// and the state files, for the honeypot, the origin check, the rate limits
// (one by one, across a window's end and under many simultaneous posts)
// and the proof-of-work challenge (fetched, solved, replayed, expired,
// signed with another key, solved wrongly).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "altcha.h"
#include "base64.h"
#include "cgi_support.h"
#include "spamstate.h"
#include "testutil.h"

namespace {

using cgitest::CgiDir;
using cgitest::kHeader;

const std::string kForbidden = "Status: 403 Forbidden\n" + kHeader;
const std::string kOriginPage = cgitest::failed_page("This form only accepts posts from its own site");
const std::string kChallengePage =
    cgitest::failed_page("The form&#39;s spam check failed; please reload the page and send it again");
const std::string kNoScriptPage = cgitest::failed_page(
    "This form&#39;s spam check needs JavaScript; please turn JavaScript on, reload the page and send it again");
const std::string kBody = "email=a%40example.org&message=hello&name=Jo";

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

/// A site whose mail server refuses connections: a post that passes the
/// defence is recorded, then fails at the mail stage; one that does not
/// pass never reaches the record stage.
class Defence : public ::testing::Test {
 protected:
  void settings(const std::string& extra) { d_.default_ini(smtp_.host(), extra); }
  std::string rec() const { return pvtest::file_exists(d_.rec()) ? pvtest::read_file(d_.rec()) : ""; }
  std::string spam() const {
    const std::string f = d_.work() + "/postvane.spam";
    return pvtest::file_exists(f) ? pvtest::read_file(f) : "";
  }
  std::string log() const { return pvtest::file_exists(d_.log()) ? pvtest::read_file(d_.log()) : ""; }
  int records() const { return count(rec(), cgitest::kRecordEnd); }
  /// The log lines written since the last call.
  std::vector<std::string> new_log() {
    std::vector<std::string> all =
        pvtest::file_exists(d_.log()) ? cgitest::log_texts(d_.log()) : std::vector<std::string>{};
    std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return fresh;
  }
  bool passed(const pvtest::RunResult& r) const { return r.out.find("Status: 502 Bad Gateway\n") == 0; }

  /// GET ?challenge: the JSON text, after checking the answer's headers.
  std::string fetch_challenge() {
    pvtest::RunResult r = d_.post("", {"REQUEST_METHOD=GET", "QUERY_STRING=challenge", "CONTENT_LENGTH"});
    const std::string head = "Cache-Control: no-store\nContent-Type: application/json\n\n";
    EXPECT_EQ(0u, r.out.find(head)) << r.out;
    return r.out.substr(std::min(r.out.size(), head.size()));
  }

  CgiDir d_;
  cgitest::RefusedPort smtp_;
  size_t seen_ = 0;
};

std::string json_field(const std::string& json, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + name + "\":(\"([^\"]*)\"|([0-9]+))"))) return "";
  return m[2].matched ? m[2].str() : m[3].str();
}

using pvtest::b64;

std::string urlenc(const std::string& s) {
  std::string out;
  char hex[4];
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

/// The payload a browser posts for a challenge, solved (or, with a number
/// given, not).
std::string solve(const std::string& json, long number = -1, const std::string& signature = "") {
  const std::string salt = json_field(json, "salt");
  const std::string challenge = json_field(json, "challenge");
  const long max = std::stol(json_field(json, "maxnumber"));
  char hex[65];
  for (long n = 0; number < 0 && n <= max; ++n) {
    altcha_sha256_hex((salt + std::to_string(n)).c_str(), hex);
    if (challenge == hex) number = n;
  }
  return b64("{\"algorithm\":\"SHA-256\",\"challenge\":\"" + challenge + "\",\"number\":" + std::to_string(number) +
             ",\"salt\":\"" + salt + "\",\"signature\":\"" +
             (signature.empty() ? json_field(json, "signature") : signature) + "\",\"took\":5}");
}

TEST_F(Defence, HoneypotFilledOrMissingIsSpamAnsweredAsSuccessAndKeptAside) {
  settings("honeypot website\n");
  struct Row {
    const char* name;
    std::string body;
    std::vector<std::string> env;
    bool spam;
    std::string cause;
  } rows[] = {
      {"empty", kBody + "&website=", {}, false, ""},
      {"filled", kBody + "&website=http%3A%2F%2Fspam.example", {}, true, "honeypot: field website filled"},
      {"missing", kBody, {}, true, "honeypot: field website missing"},
      {"only in the query", kBody, {"QUERY_STRING=website="}, true, "honeypot: field website missing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rec_before = rec();
    const std::string spam_before = spam();
    new_log();
    pvtest::RunResult r = d_.post(row.body, row.env);
    if (!row.spam) {
      EXPECT_TRUE(passed(r)) << r.out;
      EXPECT_EQ(spam_before, spam());
      continue;
    }
    EXPECT_EQ(kHeader + cgitest::sent_page(), r.out);
    EXPECT_EQ(rec_before, rec());
    // The post is kept whole in the record format, in the spam file.
    const std::string added = spam().substr(spam_before.size());
    EXPECT_TRUE(std::regex_match(added, std::regex("x-time: [0-9]+ [^\n]+\nemail: a@example.org\nmessage: hello\n"
                                                   "name: Jo\n--RECORD-ENDS-{40}\n")))
        << added;
    const std::vector<std::string> lines = new_log();
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "Spam (" + row.cause + "), kept in postvane.spam"));
    for (const std::string& l : lines) EXPECT_EQ(std::string::npos, l.find("Send the email")) << l;
  }
}

TEST_F(Defence, OriginMustBeListedAndRefererStandsInForAMissingOrigin) {
  struct Row {
    const char* name;
    std::string extra;
    std::vector<std::string> env;
    std::string cause;            // empty: the post passes
    const char* method = "POST";  // another: the fields in the query string
  } rows[] = {
      {"listed", "", {"HTTP_ORIGIN=https://www.example.org"}, ""},
      {"listed, default port and case", "", {"HTTP_ORIGIN=HTTPS://WWW.Example.org:443"}, ""},
      {"second entry", "", {"HTTP_ORIGIN=http://127.0.0.1:8080"}, ""},
      {"unlisted", "", {"HTTP_ORIGIN=https://evil.example"}, "origin: Origin (https://evil.example) is not listed"},
      {"other port", "", {"HTTP_ORIGIN=http://127.0.0.1:8081"}, "origin: Origin (http://127.0.0.1:8081) is not listed"},
      {"opaque", "", {"HTTP_ORIGIN=null"}, "origin: Origin (null) is not listed"},
      {"origin decides over referer",
       "",
       {"HTTP_ORIGIN=https://evil.example", "HTTP_REFERER=https://www.example.org/form.html"},
       "origin: Origin (https://evil.example) is not listed"},
      {"referer listed", "", {"HTTP_REFERER=https://www.example.org/contact/form.html?x=1"}, ""},
      {"referer with a user name, upper case", "", {"HTTP_REFERER=HTTP://Someone@127.0.0.1:8080#top"}, ""},
      {"default port of the other scheme kept",
       "",
       {"HTTP_ORIGIN=http://www.example.org:443"},
       "origin: Origin (http://www.example.org:443) is not listed"},
      {"referer unlisted",
       "",
       {"HTTP_REFERER=https://www.example.org.evil.example/form.html"},
       "origin: Referer (https://www.example.org.evil.example) is not listed"},
      {"neither", "", {}, ""},
      {"neither, required", "origins_required yes\n", {}, "origin: neither Origin nor Referer given"},
      {"listed, required", "origins_required yes\n", {"HTTP_ORIGIN=https://www.example.org"}, ""},
      // What an <img referrerpolicy=no-referrer> on any page sends: taken,
      // each of that page's visitors would post for it.
      {"GET, neither", "", {}, "origin: GET without Origin or Referer", "GET"},
      {"HEAD, neither", "", {}, "origin: HEAD without Origin or Referer", "HEAD"},
      {"GET, referer listed", "", {"HTTP_REFERER=https://www.example.org/form.html"}, "", "GET"},
      {"GET, origin listed", "", {"HTTP_ORIGIN=http://127.0.0.1:8080"}, "", "GET"},
      {"GET, referer unlisted",
       "",
       {"HTTP_REFERER=https://evil.example/page.html"},
       "origin: Referer (https://evil.example) is not listed",
       "GET"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    settings("origins https://www.example.org, http://127.0.0.1:8080\n" + row.extra);
    const int before = records();
    new_log();
    std::vector<std::string> env = row.env;
    const bool post = std::strcmp(row.method, "POST") == 0;
    if (!post) env.insert(env.end(), {"REQUEST_METHOD=" + std::string(row.method), "QUERY_STRING=" + kBody});
    pvtest::RunResult r = d_.post(post ? kBody : "", env);
    if (row.cause.empty()) {
      EXPECT_TRUE(passed(r)) << r.out;
      EXPECT_EQ(before + 1, records());
      continue;
    }
    // With `origins` set every answer says that it depends on the Origin.
    EXPECT_EQ("Status: 403 Forbidden\nVary: Origin\n" + kHeader + kOriginPage, r.out);
    EXPECT_EQ(before, records());
    const std::vector<std::string> lines = new_log();
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "Refused (" + row.cause + ")"))
        << ::testing::PrintToString(lines);
    for (const std::string& l : lines) EXPECT_EQ(std::string::npos, l.find("Record results")) << l;
  }
}

/// Waits until just after the next second boundary and gives that second,
/// so that the few runs which follow fall in one second of the clock.
time_t start_of_second() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  usleep(static_cast<useconds_t>((1000000000L - ts.tv_nsec) / 1000 + 10000));
  return time(nullptr);
}

TEST_F(Defence, RateLimitAnswers429WithRetryAfterAndRecordsNothing) {
  settings("rate_limit 2/3600\n");
  const std::vector<std::string> a = {"REMOTE_ADDR=192.0.2.7"};
  // The wait named in Retry-After counts from the first post's second.
  const time_t start = start_of_second();
  EXPECT_TRUE(passed(d_.post(kBody, a)));
  EXPECT_TRUE(passed(d_.post(kBody, a)));
  new_log();
  pvtest::RunResult r = d_.post(kBody, a);
  if (time(nullptr) != start) GTEST_SKIP() << "the machine is too slow for three runs in a second";
  EXPECT_EQ("Status: 429 Too Many Requests\nRetry-After: 3600\n" + kHeader +
                cgitest::failed_page("Too many submissions; please try again in 60 minutes"),
            r.out);
  EXPECT_EQ(2, records());
  const std::vector<std::string> lines = new_log();
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "Refused (rate: 192.0.2.7 over 2 in 3600 s)"))
      << ::testing::PrintToString(lines);
  // Another address, and the same /64 of IPv6.
  EXPECT_TRUE(passed(d_.post(kBody, {"REMOTE_ADDR=2001:db8:5:6::1"})));
  EXPECT_TRUE(passed(d_.post(kBody, {"REMOTE_ADDR=2001:db8:5:6::2"})));
  EXPECT_EQ(0u, d_.post(kBody, {"REMOTE_ADDR=2001:db8:5:6:aaaa::3"}).out.find("Status: 429"));
  // A corrupt state file is rebuilt (and so forgets).
  pvtest::write_file(d_.work() + "/postvane.rate", "garbage");
  EXPECT_TRUE(passed(d_.post(kBody, a)));
  EXPECT_NE(std::string::npos, log().find("rate file (" + d_.work() + "/postvane.rate) made afresh"));
}

TEST_F(Defence, RateWindowEndsAndPostsAreTakenAgain) {
  settings("rate_limit 2/2\n");
  // Start right after a second boundary, so that the three posts fall in
  // one second and the window's end is known.
  const time_t start = start_of_second();
  EXPECT_TRUE(passed(d_.post(kBody)));
  EXPECT_TRUE(passed(d_.post(kBody)));
  pvtest::RunResult r = d_.post(kBody);
  if (time(nullptr) != start) GTEST_SKIP() << "the machine is too slow for three runs in a second";
  EXPECT_EQ(0u, r.out.find("Status: 429 Too Many Requests\nRetry-After: 2\n")) << r.out;
  // One second later the window still holds both; two seconds later neither.
  while (time(nullptr) < start + 1) usleep(20000);
  r = d_.post(kBody);
  if (time(nullptr) != start + 1) GTEST_SKIP() << "the machine is too slow for a run within the second";
  EXPECT_EQ(0u, r.out.find("Status: 429 Too Many Requests\nRetry-After: 1\n")) << r.out;
  while (time(nullptr) < start + 2) usleep(20000);
  EXPECT_TRUE(passed(d_.post(kBody)));
  EXPECT_EQ(3, records());
}

/// Runs one CGI process per entry of envs at once, each with kBody, and
/// returns how many exited normally.
int run_together(const CgiDir& d, const std::vector<std::vector<std::string>>& envs) {
  std::vector<cgitest::Run> runs;
  for (const auto& extra : envs) {
    runs.push_back({std::string(kBody), {"QUERY_STRING="}});
    runs.back().env.insert(runs.back().env.end(), extra.begin(), extra.end());
  }
  return cgitest::run_together(d, runs).exited;
}

TEST_F(Defence, ExactlyNOfManySimultaneousPostsAreTaken) {
  constexpr int kProcs = 32;
  settings("rate_limit 5/3600\n");
  std::vector<std::vector<std::string>> same(kProcs, {"REMOTE_ADDR=198.51.100.4"});
  ASSERT_EQ(kProcs, run_together(d_, same));
  EXPECT_EQ(5, records());
  EXPECT_EQ(kProcs - 5, count(log(), "Refused (rate: 198.51.100.4 over 5 in 3600 s)"));

  // The total over many addresses, with a generous per-address limit.
  pvtest::write_file(d_.rec(), "");
  settings("rate_limit 3/3600\nrate_limit_total 7/3600\n");
  std::vector<std::vector<std::string>> many;
  for (int i = 0; i < kProcs; ++i) many.push_back({"REMOTE_ADDR=203.0.113." + std::to_string(i)});
  ASSERT_EQ(kProcs, run_together(d_, many));
  EXPECT_EQ(7, records());
}

TEST_F(Defence, SolvedChallengePassesOnceAndBadOnesAreRefused) {
  settings("challenge yes\nchallenge_max 2000\n");
  const std::string json = fetch_challenge();
  EXPECT_TRUE(
      std::regex_match(json, std::regex(R"(\{"algorithm":"SHA-256","challenge":"[0-9a-f]{64}","maxnumber":2000,)"
                                        R"("salt":"[0-9a-f]{24}\?expires=[0-9]+","signature":"[0-9a-f]{64}"\}\n)")))
      << json;
  const long long expires = std::stoll(json_field(json, "salt").substr(json_field(json, "salt").find('=') + 1));
  EXPECT_NEAR(static_cast<double>(time(nullptr) + 600), static_cast<double>(expires), 5);
  struct stat st;
  ASSERT_EQ(0, stat((d_.work() + "/postvane.key").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  const std::string good = solve(json);
  EXPECT_TRUE(passed(d_.post(kBody + "&altcha=" + urlenc(good))));
  EXPECT_EQ(1, records());

  // A challenge made with the site's key that has already expired.
  unsigned char key[kAltchaKeySize];
  std::memcpy(key, pvtest::read_file(d_.work() + "/postvane.key").data(), kAltchaKeySize);
  char old[kAltchaJsonSize];
  char reason[1000];
  ASSERT_EQ(1, altcha_challenge(key, time(nullptr) - 1, 50, old, reason));
  // One signed with another key.
  const std::string fresh = fetch_challenge();
  unsigned char other[kAltchaKeySize];
  std::memset(other, 1, sizeof other);
  char sig[65];
  altcha_sign(other, json_field(fresh, "challenge").c_str(), sig);
  const std::string solved_fresh = solve(fresh);
  long right = -1;
  {
    // The number the fresh challenge was solved with, to post a wrong one.
    const std::string salt = json_field(fresh, "salt");
    char hex[65];
    for (long n = 0; n <= 2000 && right < 0; ++n) {
      altcha_sha256_hex((salt + std::to_string(n)).c_str(), hex);
      if (json_field(fresh, "challenge") == hex) right = n;
    }
  }
  struct Row {
    const char* name;
    std::string payload;
    std::string cause;
    bool field = true;  // the field is posted (empty or not)
  } rows[] = {
      {"replayed", good, "challenge: already used"},
      {"expired", solve(old), "challenge: challenge expired"},
      {"other key", solve(fresh, -1, sig), "challenge: challenge signature is wrong"},
      {"wrong number", solve(fresh, right + 1), "challenge: challenge number is wrong"},
      {"missing", "", "challenge: no challenge payload", false},
      {"empty", "", "challenge: no challenge payload"},
      {"garbage", "bm90IGpzb24=", "challenge: challenge payload is not base64 JSON"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    new_log();
    pvtest::RunResult r = d_.post(kBody + (row.field ? "&altcha=" + urlenc(row.payload) : ""));
    // Without a payload the page's script did not run: the visitor is told
    // it needs JavaScript, which reloading alone would not mend.
    EXPECT_EQ(kForbidden + (row.payload.empty() ? kNoScriptPage : kChallengePage), r.out);
    const std::vector<std::string> lines = new_log();
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "Refused (" + row.cause + ")"))
        << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(1, records());
  // The fresh challenge was not used up by the failed attempts on it.
  EXPECT_TRUE(passed(d_.post(kBody + "&altcha=" + urlenc(solved_fresh))));
  EXPECT_EQ(2, records());
}

/// A challenge made as the program makes one, with a known number and a
/// salt of the program's shape (24 hex digits, "?expires=", 10 digits), so
/// a test needs no search to solve it.
struct Made {
  std::string salt;
  std::string number;
  std::string challenge;
  std::string signature;
};

Made make_challenge(const unsigned char* key, int serial, long long expires, long number) {
  char salt[64];
  std::snprintf(salt, sizeof salt, "%024x?expires=%010lld", serial, expires);
  Made m{salt, std::to_string(number), "", ""};
  char hex[65];
  altcha_sha256_hex((m.salt + m.number).c_str(), hex);
  m.challenge = hex;
  altcha_sign(key, hex, hex);
  m.signature = hex;
  return m;
}

/// The payload a browser posts for m, as a form field.
std::string posted(const Made& m) {
  return "&altcha=" + urlenc(b64("{\"algorithm\":\"SHA-256\",\"challenge\":\"" + m.challenge + "\",\"number\":" +
                                 m.number + ",\"salt\":\"" + m.salt + "\",\"signature\":\"" + m.signature + "\"}"));
}

/// The split that moved the expiry: leading digits of the number moved to
/// the end of the salt keep hash and signature, and push the expiry out by
/// centuries.
Made split(Made m, size_t digits) {
  m.salt += m.number.substr(0, digits);
  m.number = m.number.substr(digits);
  return m;
}

/// Live entries of a used-challenge list file (spamstate.h: a 16-byte
/// header, then entries of a 16-byte identity, an 8-byte expiry and a
/// 16-byte client key), in all and of one client.
struct UsedCount {
  int live = 0;
  int of_client = 0;
};
UsedCount used_entries(const std::string& path, const char* addr, long long now) {
  UsedCount c;
  if (!pvtest::file_exists(path)) return c;
  const std::string f = pvtest::read_file(path);
  unsigned char client[kSpamKeySize];
  spamstate_client_key(addr, client);
  for (size_t at = 16; at + 40 <= f.size(); at += 40) {
    long long expires;
    std::memcpy(&expires, f.data() + at + 16, 8);
    if (expires <= now) continue;
    ++c.live;
    if (std::memcmp(f.data() + at + 24, client, kSpamKeySize) == 0) ++c.of_client;
  }
  return c;
}

TEST_F(Defence, ChallengeFloodFromOneAddressLeavesEveryoneElseIn) {
  // The measured attack: one address posts thousands of solved challenges
  // (free for the asking), a quarter of them split to expire centuries
  // ahead, under 5 posts an hour. Before, every post's challenge was
  // recorded before its rate was checked and a split one lived forever, so
  // the used list filled and every visitor after got 403.
  settings("challenge yes\nchallenge_max 10000\nrate_limit 5/3600\n");
  fetch_challenge();  // the site's key is made on first use
  unsigned char key[kAltchaKeySize];
  std::memcpy(key, pvtest::read_file(d_.work() + "/postvane.key").data(), kAltchaKeySize);
  constexpr int kPosts = 4096;
  constexpr int kBatch = 32;
  const char* attacker = "198.51.100.66";
  const long long expires = time(nullptr) + 600;
  int forged = 0;
  for (int first = 0; first < kPosts; first += kBatch) {
    std::vector<cgitest::Run> runs;
    for (int i = first; i < first + kBatch; ++i) {
      Made m = make_challenge(key, i, expires, 1000 + i % 9000);
      if (i % 4 == 3) {
        m = split(m, 1 + static_cast<size_t>(i % 3));
        ++forged;
      }
      runs.push_back({kBody + posted(m), {"QUERY_STRING=", "REMOTE_ADDR=" + std::string(attacker)}});
    }
    const cgitest::Together t = cgitest::run_together(d_, runs);
    ASSERT_FALSE(t.late);
    ASSERT_EQ(kBatch, t.exited);
  }
  const std::string l = log();
  EXPECT_EQ(5, records());
  EXPECT_EQ(forged, count(l, "Refused (challenge: challenge salt is malformed)"));
  EXPECT_EQ(kPosts - forged - 5, count(l, "Refused (rate: 198.51.100.66 over 5 in 3600 s)"));
  // Only the five posts the rate let in used up their challenges.
  const UsedCount after_attack = used_entries(d_.work() + "/postvane.used", attacker, time(nullptr));
  EXPECT_EQ(5, after_attack.live);
  EXPECT_EQ(5, after_attack.of_client);

  // Then 30 visitors from other addresses, each fetching and solving its
  // challenge as a browser does: every one gets in.
  int honest = 0;
  for (int v = 0; v < 30; ++v) {
    const std::string addr = "REMOTE_ADDR=203.0.113." + std::to_string(v + 1);
    pvtest::RunResult c = d_.post("", {"REQUEST_METHOD=GET", "QUERY_STRING=challenge", "CONTENT_LENGTH", addr});
    const std::string json = c.out.substr(std::min(c.out.size(), c.out.find("\n\n") + 2));
    if (passed(d_.post(kBody + "&altcha=" + urlenc(solve(json)), {addr}))) ++honest;
  }
  EXPECT_EQ(30, honest);
  EXPECT_EQ(35, records());
  EXPECT_EQ(35, used_entries(d_.work() + "/postvane.used", attacker, time(nullptr)).live);
}

/// The window a client key had in the old rate file: the first of 8
/// neighbouring slots, picked by a public hash (FNV-1a) that anyone can
/// work out offline.
int old_window(const unsigned char* key) {
  uint64_t h = 1469598103934665603ULL;
  for (int i = 0; i < kSpamKeySize; ++i) h = (h ^ key[i]) * 1099511628211ULL;
  return static_cast<int>(h % (kSpamSlots - 8 + 1));
}

TEST_F(Defence, NineCollidingNetworksGetNoMoreThanTheirNineAllowances) {
  // Nine /64s of one /48 that fell in one window of 8 slots: the ninth
  // pushed out the quietest of the others, which started afresh, and 100
  // of 100 posts got through 5 an hour.
  std::vector<std::string> nine;
  std::vector<std::vector<std::string>> by_window(kSpamSlots);
  for (int sub = 0; sub < 65536 && nine.empty(); ++sub) {
    char a[64];
    std::snprintf(a, sizeof a, "2001:db8:77:%x::", sub);
    unsigned char key[kSpamKeySize];
    spamstate_client_key((std::string(a) + "1").c_str(), key);
    auto& w = by_window[static_cast<size_t>(old_window(key))];
    w.push_back(a);
    if (w.size() == 9) nine = w;
  }
  ASSERT_EQ(9u, nine.size());
  settings("rate_limit 5/3600\n");
  for (int round = 0; round < 12; ++round) {
    std::vector<cgitest::Run> runs;
    // Another host of the /64 every time: still the same client.
    for (const std::string& net : nine)
      runs.push_back({kBody, {"QUERY_STRING=", "REMOTE_ADDR=" + net + std::to_string(round + 1)}});
    const cgitest::Together t = cgitest::run_together(d_, runs);
    ASSERT_FALSE(t.late);
    ASSERT_EQ(9, t.exited);
  }
  EXPECT_EQ(45, records());
}

TEST_F(Defence, KeyFileOthersMayReadIsRefusedWithItsReasonInTheLog) {
  settings("challenge yes\nchallenge_max 50\n");
  const std::string json = fetch_challenge();
  const std::string keyfile = d_.work() + "/postvane.key";
  ASSERT_EQ(0, chmod(keyfile.c_str(), 0644));
  const std::string why =
      "key file (" + keyfile + ") may be read by group or others (mode 644): allow its owner only (chmod 600)";
  // Neither a challenge nor a post's check uses a key others may have
  // read; the site's owner finds why in the log, and the visitor is not
  // sent to reload a page that can't help (a failure of the site: 500).
  new_log();
  pvtest::RunResult r = d_.post("", {"REQUEST_METHOD=GET", "QUERY_STRING=challenge", "CONTENT_LENGTH"});
  EXPECT_EQ("Status: 500 Internal Server Error\n" + kHeader + cgitest::failed_page("No challenge can be made just now"),
            r.out);
  std::vector<std::string> lines = new_log();
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "Challenge failed (" + why + ")"))
      << ::testing::PrintToString(lines);
  r = d_.post(kBody + "&altcha=" + urlenc(solve(json)));
  EXPECT_EQ("Status: 500 Internal Server Error\n" + kHeader + cgitest::failed_page(cgitest::kVisitorText),
            cgitest::no_ref(r.out));
  lines = cgitest::no_ref(new_log());
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "Failed for some reason (challenge: " + why + ") reference REF"))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(0, records());
  // The file is the owner's to mend: it is left as it was.
  struct stat st;
  ASSERT_EQ(0, stat(keyfile.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  ASSERT_EQ(0, chmod(keyfile.c_str(), 0600));
  EXPECT_TRUE(passed(d_.post(kBody + "&altcha=" + urlenc(solve(json)))));
}

TEST_F(Defence, WithNoDefenceSetNoStateFileIsMadeAndChallengeIsNotAnswered) {
  settings("");
  EXPECT_TRUE(passed(d_.post(kBody)));
  pvtest::RunResult r = d_.post("", {"REQUEST_METHOD=GET", "QUERY_STRING=challenge", "CONTENT_LENGTH"});
  EXPECT_EQ(0u, r.out.find("Status: 405 Method Not Allowed\n")) << r.out;
  for (const auto& e : std::filesystem::directory_iterator(d_.work())) {
    const std::string ext = e.path().extension().string();
    EXPECT_TRUE(ext == ".htm" || ext == ".log" || ext == ".err" || ext == ".rec") << e.path();
  }
}

TEST_F(Defence, InvalidSettingFailsEveryPostWithItsReason) {
  struct Row {
    std::string line;
    std::string reason;
  } rows[] = {
      {"rate_limit 5 per minute",
       "Setting rate_limit (5 per minute) is not valid: N/TIME with N from 1 to 1000 and TIME a duration from 1s to "
       "365d (5/3600, 5/1h)"},
      {"rate_limit_total 0/60",
       "Setting rate_limit_total (0/60) is not valid: N/TIME with N from 1 to 1000 and TIME a duration from 1s to "
       "365d (5/3600, 5/1h)"},
      {"challenge_max lots", "Setting challenge_max (lots) is not valid: a whole number from 1 to 1000000000"},
      {"challenge_expire 0", "Setting challenge_expire (0) is not valid: a duration from 1s to 1d (90, 30s, 15m, 12h)"},
      {"challenge perhaps", "Setting challenge (perhaps) is not valid: yes or no (also true/false, on/off, 1/0)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    settings(row.line + "\n");
    pvtest::RunResult r = d_.post(kBody);
    // The visitor sees a reference; the log's last line has the reason.
    EXPECT_EQ("Status: 500 Internal Server Error\n" + kHeader + cgitest::failed_page(cgitest::kVisitorText),
              cgitest::no_ref(r.out));
    EXPECT_EQ("Failed for some reason (" + row.reason + ") reference REF",
              cgitest::no_ref(cgitest::log_texts(d_.log()).back()));
  }
  EXPECT_EQ(0, records());
}

}  // namespace
