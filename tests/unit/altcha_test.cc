// Unit tests of the proof-of-work challenge: the key file (made once, even
// by many processes at once; never replaced), the challenge a browser gets,
// and the check of solved payloads, good and bad.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "altcha.h"
#include "base64.h"
#include "testutil.h"

namespace {

constexpr long long kNow = 1800000000;
constexpr long long kLife = 600;  // the site's challenge_expire in these tests

using pvtest::b64;

std::string field(const std::string& json, const std::string& name) {
  std::smatch m;
  std::regex re("\"" + name + "\":(\"([^\"]*)\"|([0-9]+))");
  if (!std::regex_search(json, m, re)) return "";
  return m[2].matched ? m[2].str() : m[3].str();
}

/// What a browser does: find the number, build the payload JSON.
struct Solved {
  std::string challenge, salt, signature;
  long number = -1;
  std::string json(const std::string& algorithm = "SHA-256") const {
    return "{\"algorithm\":\"" + algorithm + "\",\"challenge\":\"" + challenge +
           "\",\"number\":" + std::to_string(number) + ",\"salt\":\"" + salt + "\",\"signature\":\"" + signature +
           "\",\"took\":12}";
  }
  std::string payload() const { return b64(json()); }
};

Solved solve(const std::string& json) {
  Solved s{field(json, "challenge"), field(json, "salt"), field(json, "signature")};
  const long max = std::stol(field(json, "maxnumber"));
  char hex[65];
  for (long n = 0; n <= max; ++n) {
    altcha_sha256_hex((s.salt + std::to_string(n)).c_str(), hex);
    if (s.challenge == hex) {
      s.number = n;
      break;
    }
  }
  return s;
}

class Altcha : public ::testing::Test {
 protected:
  void SetUp() override {
    char reason[1000];
    ASSERT_EQ(1, altcha_key(dir_.file("k.key").c_str(), key_, reason)) << reason;
  }
  std::string challenge(long long expires, long max = 500) {
    char json[kAltchaJsonSize];
    char reason[1000];
    EXPECT_EQ(1, altcha_challenge(key_, expires, max, json, reason)) << reason;
    return json;
  }
  /// altcha_verify's reason, or "ok".
  std::string verify(const std::string& payload, long long now = kNow, long long life = kLife) {
    unsigned char id[kAltchaIdSize];
    long long exp = 0;
    char reason[1000] = "";
    return altcha_verify(key_, payload.c_str(), now, life, id, &exp, reason) ? "ok" : reason;
  }

  pvtest::TempDir dir_;
  unsigned char key_[kAltchaKeySize];
};

TEST_F(Altcha, KeyIsMadeOncePrivateAndKept) {
  const std::string path = dir_.file("k.key");
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(kAltchaKeySize, st.st_size);
  unsigned char again[kAltchaKeySize];
  char reason[1000];
  ASSERT_EQ(1, altcha_key(path.c_str(), again, reason));
  EXPECT_EQ(0, std::memcmp(key_, again, kAltchaKeySize));

  // A key file of another size is refused and left as it is.
  const std::string bad = dir_.file("bad.key");
  pvtest::write_file(bad, "short");
  EXPECT_EQ(0, altcha_key(bad.c_str(), again, reason));
  EXPECT_STREQ(("key file (" + bad + ") is not 32 bytes").c_str(), reason);
  EXPECT_EQ("short", pvtest::read_file(bad));
  // A FIFO at the name is refused at once instead of holding the run.
  const std::string fifo = dir_.file("fifo.key");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ(0, altcha_key(fifo.c_str(), again, reason));
  EXPECT_STREQ(("key file (" + fifo + ") not a regular file").c_str(), reason);
  // A directory that can't be written: the system's reason.
  EXPECT_EQ(0, altcha_key((dir_.file("none") + "/k.key").c_str(), again, reason));
  EXPECT_NE(nullptr, std::strstr(reason, "No such file or directory")) << reason;
}

TEST_F(Altcha, KeyFileOthersMayReadIsRefusedAndLeftAsItIs) {
  // Whoever reads the key can sign challenges: a key file open to group or
  // others is refused, as the mail password file is, and not changed.
  const std::string path = dir_.file("k.key");
  const std::string before = pvtest::read_file(path);
  struct Row {
    unsigned mode;
    const char* shown;
  } rows[] = {{0644, "644"}, {0640, "640"}, {0604, "604"}, {0620, "620"}};
  unsigned char k[kAltchaKeySize];
  char reason[1000];
  for (const Row& r : rows) {
    SCOPED_TRACE(r.shown);
    ASSERT_EQ(0, chmod(path.c_str(), r.mode));
    EXPECT_EQ(0, altcha_key(path.c_str(), k, reason));
    EXPECT_EQ("key file (" + path + ") may be read by group or others (mode " + r.shown +
                  "): allow its owner only (chmod 600)",
              std::string(reason));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(r.mode, st.st_mode & 0777);
  }
  EXPECT_EQ(before, pvtest::read_file(path));
  ASSERT_EQ(0, chmod(path.c_str(), 0400));  // the owner alone, read-only: fine
  EXPECT_EQ(1, altcha_key(path.c_str(), k, reason)) << reason;
  EXPECT_EQ(0, std::memcmp(key_, k, kAltchaKeySize));
}

TEST_F(Altcha, ManyProcessesStartingTogetherAgreeOnOneKey) {
  const std::string path = dir_.file("shared.key");
  constexpr int kProcs = 24;
  int go[2];
  ASSERT_EQ(0, pipe(go));
  std::vector<std::pair<pid_t, int>> kids;
  for (int i = 0; i < kProcs; ++i) {
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char c;
      // Every child waits for the parent's close, then all race.
      if (read(go[0], &c, 1) < 0) _exit(3);
      unsigned char k[kAltchaKeySize];
      char reason[1000];
      if (!altcha_key(path.c_str(), k, reason)) _exit(2);
      _exit(write(out[1], k, sizeof k) == static_cast<ssize_t>(sizeof k) ? 0 : 4);
    }
    close(out[1]);
    kids.emplace_back(pid, out[0]);
  }
  close(go[0]);
  close(go[1]);
  std::vector<std::string> keys;
  for (auto [pid, fd] : kids) {
    char k[kAltchaKeySize];
    ssize_t n = read(fd, k, sizeof k);
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (n == kAltchaKeySize) keys.emplace_back(k, sizeof k);
  }
  ASSERT_EQ(static_cast<size_t>(kProcs), keys.size());
  for (const std::string& k : keys) EXPECT_EQ(keys[0], k);
  EXPECT_EQ(keys[0], pvtest::read_file(path));
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(std::string::npos, e.path().filename().string().find("tmp")) << e.path();
}

TEST_F(Altcha, ChallengeIsSignedAndCarriesItsExpiry) {
  const std::string json = challenge(kNow + 600, 100000);
  EXPECT_TRUE(std::regex_match(json, std::regex(R"(\{"algorithm":"SHA-256","challenge":"[0-9a-f]{64}",)"
                                                R"("maxnumber":100000,"salt":"[0-9a-f]{24}\?expires=1800000600",)"
                                                R"("signature":"[0-9a-f]{64}"\})")))
      << json;
  char sig[65];
  ASSERT_EQ(1, altcha_sign(key_, field(json, "challenge").c_str(), sig));
  EXPECT_EQ(field(json, "signature"), sig);
  EXPECT_NE(field(json, "salt"), field(challenge(kNow + 600), "salt"));
  // The expiry always takes 10 digits, so every salt has one length; one
  // that doesn't fit them is not made.
  const std::string early = challenge(600);
  EXPECT_EQ("?expires=0000000600", field(early, "salt").substr(24)) << early;
  EXPECT_EQ("ok", verify(solve(early).payload(), 1, 600));
  char out[kAltchaJsonSize];
  char reason[1000];
  EXPECT_EQ(0, altcha_challenge(key_, kAltchaExpiresMax + 1, 10, out, reason));
  EXPECT_STREQ("challenge: expiry 10000000000 out of range", reason);
  EXPECT_EQ(0, altcha_challenge(key_, -1, 10, out, reason));
  EXPECT_STREQ("challenge: expiry -1 out of range", reason);
}

TEST_F(Altcha, SolvedPayloadPassesOnceItsNumberIsFound) {
  const Solved s = solve(challenge(kNow + 600));
  ASSERT_GE(s.number, 0);
  EXPECT_EQ("ok", verify(s.payload()));
  // The identity is the same for the same challenge, whatever else the
  // payload carries, and differs between challenges.
  unsigned char a[kAltchaIdSize], b[kAltchaIdSize], c[kAltchaIdSize];
  long long exp = 0;
  char reason[1000];
  ASSERT_EQ(1, altcha_verify(key_, s.payload().c_str(), kNow, kLife, a, &exp, reason));
  EXPECT_EQ(kNow + 600, exp);
  Solved t = s;
  ASSERT_EQ(1, altcha_verify(key_, b64(t.json()).c_str(), kNow, kLife, b, &exp, reason));
  EXPECT_EQ(0, std::memcmp(a, b, kAltchaIdSize));
  const Solved u = solve(challenge(kNow + 600));
  ASSERT_EQ(1, altcha_verify(key_, u.payload().c_str(), kNow, kLife, c, &exp, reason));
  EXPECT_NE(0, std::memcmp(a, c, kAltchaIdSize));
  // The identity is not one anybody could work out from the payload (the
  // challenge's plain hash placed it in the used list before): a visitor
  // can't choose challenges that crowd one place of the list.
  char hex[65];
  ASSERT_EQ(1, altcha_sha256_hex(s.challenge.c_str(), hex));
  unsigned char plain[kAltchaIdSize];
  for (int i = 0; i < kAltchaIdSize; ++i)
    plain[i] = static_cast<unsigned char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  EXPECT_NE(0, std::memcmp(a, plain, kAltchaIdSize));
}

TEST_F(Altcha, ExpiryCannotBeMovedBySplittingSaltAndNumberElsewhere) {
  // salt + number is one text under the hash, and the signature covers the
  // hash: moving leading digits of the number to the end of the salt kept
  // both valid and pushed the expiry out by centuries. Every other split
  // is refused now, and so is a signed challenge that lives longer than
  // the site gives.
  // A number of three digits or more without a 0 after its first two: a
  // split after the first or second digit leaves a plain JSON number.
  auto splittable = [](long n) {
    const std::string d = std::to_string(n);
    return d.size() >= 3 && d[1] != '0' && d[2] != '0';
  };
  Solved s;
  for (int i = 0; i < 100 && !splittable(s.number); ++i) s = solve(challenge(kNow + 600, 5000));
  ASSERT_TRUE(splittable(s.number)) << "no splittable number in 100 challenges";
  const std::string digits = std::to_string(s.number);
  auto split = [&](const std::string& salt, const std::string& number) {
    Solved f = s;
    f.salt = salt;
    f.number = std::stol(number);
    return f;
  };
  const Solved one = split(s.salt + digits.substr(0, 1), digits.substr(1));
  const Solved two = split(s.salt + digits.substr(0, 2), digits.substr(2));
  const Solved shorter = split(s.salt.substr(0, s.salt.size() - 1), s.salt.substr(s.salt.size() - 1) + digits);
  // The forgeries really are the same text under the same signed hash.
  for (const Solved* f : {&one, &two}) {
    char hex[65];
    ASSERT_EQ(1, altcha_sha256_hex((f->salt + std::to_string(f->number)).c_str(), hex));
    ASSERT_EQ(s.challenge, hex);
  }
  // A challenge signed with the site's key that lives a second longer than
  // the site's life, as a key in other hands or a clock set back gives.
  const Solved long_lived = solve(challenge(kNow + kLife + 1));
  struct Row {
    const char* name;
    std::string payload;
    long long now;
    std::string want;
  } rows[] = {
      {"one digit moved into the expiry", one.payload(), kNow, "challenge salt is malformed"},
      {"two digits moved into the expiry", two.payload(), kNow, "challenge salt is malformed"},
      {"a digit of the expiry moved into the number", shorter.payload(), kNow, "challenge salt is malformed"},
      {"one digit moved, decades on", one.payload(), kNow * 10, "challenge salt is malformed"},
      {"life longer than the site's", long_lived.payload(), kNow, "challenge expires too late"},
      {"the same challenge a second later", long_lived.payload(), kNow + 1, "ok"},
      {"the honest split", s.payload(), kNow, "ok"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.want, verify(r.payload, r.now));
  }
  // A site that shortens challenge_expire refuses challenges handed out
  // for longer before; a life below zero refuses everything.
  EXPECT_EQ("challenge expires too late", verify(s.payload(), kNow, 599));
  EXPECT_EQ("challenge expires too late", verify(s.payload(), kNow, -1));
}

TEST_F(Altcha, BadPayloadsAreRefusedWithTheirReason) {
  const Solved s = solve(challenge(kNow + 600));
  ASSERT_GE(s.number, 0);
  Solved wrong_number = s;
  wrong_number.number = s.number + 1;
  // Another key's signature over the same challenge.
  unsigned char other[kAltchaKeySize];
  std::memset(other, 7, sizeof other);
  char sig[65];
  altcha_sign(other, s.challenge.c_str(), sig);
  Solved other_key = s;
  other_key.signature = sig;
  // A salt with a later expiry no longer hashes to the signed challenge.
  Solved extended = s;
  extended.salt = s.salt.substr(0, s.salt.find('=') + 1) + std::to_string(kNow + 99);
  // Challenges signed with the site's key whose salt is not of the shape
  // handed out: no expiry, upper-case hex, an expiry of other length.
  auto signed_with = [&](const std::string& salt) {
    Solved f;
    f.salt = salt;
    f.number = 5;
    char hex[65];
    altcha_sha256_hex((salt + "5").c_str(), hex);
    f.challenge = hex;
    altcha_sign(key_, hex, sig);
    f.signature = sig;
    return f;
  };
  const Solved no_expiry = signed_with("abc");
  const Solved upper = signed_with(std::string(24, 'A') + "?expires=1800000600");
  const Solved nine_digits = signed_with(std::string(24, 'a') + "?expires=180000060");
  const Solved other_param = signed_with(std::string(24, 'a') + "?expirez=1800000600");

  // The same payload with its salt's '?' and '=' and a '/' of its own
  // escaped (and an unknown member holding every kind of escape): the
  // strings read are the plain ones.
  std::string escaped = s.json();
  const std::string salt_esc =
      std::regex_replace(std::regex_replace(s.salt, std::regex("\\?"), "\\u003F"), std::regex("="), "\\u003d");
  escaped.replace(escaped.find(s.salt), s.salt.size(), salt_esc);
  escaped.replace(escaped.find("\"took\""), 6, "\"x\":\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u0041\",\"took\"");

  struct Row {
    const char* name;
    std::string payload;
    long long now;
    std::string want;
  } rows[] = {
      {"empty", "", kNow, "no challenge payload"},
      {"not base64", "{not base64}", kNow, "challenge payload is not base64 JSON"},
      {"base64 of text", b64("hello"), kNow, "challenge payload is not base64 JSON"},
      {"unpadded", s.payload().substr(0, s.payload().find('=')) + "A", kNow, "challenge payload is not base64 JSON"},
      {"nested value", b64("{\"number\":{\"a\":1}}"), kNow, "challenge payload is not base64 JSON"},
      {"number as text", b64("{\"algorithm\":\"SHA-256\",\"number\":\"1\"}"), kNow,
       "challenge payload is not base64 JSON"},
      {"too long", std::string(kAltchaPayloadMax + 4, 'A'), kNow, "challenge payload is not base64 JSON"},
      {"other algorithm", b64(s.json("SHA-1")), kNow, "challenge algorithm is not SHA-256"},
      {"no expiry", no_expiry.payload(), kNow, "challenge salt is malformed"},
      {"upper-case salt", upper.payload(), kNow, "challenge salt is malformed"},
      {"nine-digit expiry", nine_digits.payload(), kNow - 999999999, "challenge salt is malformed"},
      {"other parameter", other_param.payload(), kNow, "challenge salt is malformed"},
      {"expired", s.payload(), kNow + 600, "challenge expired"},
      {"wrong number", wrong_number.payload(), kNow, "challenge number is wrong"},
      {"other key", other_key.payload(), kNow, "challenge signature is wrong"},
      {"expiry extended", extended.payload(), kNow, "challenge number is wrong"},
      {"raw control character", b64(std::string(s.json()).insert(s.json().find(s.salt), "\t")), kNow,
       "challenge payload is not base64 JSON"},
      {"cut inside a string", b64(s.json().substr(0, s.json().find(s.salt) + 3)), kNow,
       "challenge payload is not base64 JSON"},
      {"cut after a backslash", b64(s.json().substr(0, s.json().find(s.salt)) + "\\"), kNow,
       "challenge payload is not base64 JSON"},
      {"escapes", b64(escaped), kNow, "ok"},
      {"good", s.payload(), kNow + 599, "ok"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.want, verify(r.payload, r.now));
  }
}

// The hash is SHA-256: the known answers of FIPS 180-2 for "abc" and "".
TEST(AltchaSha256, KnownAnswers) {
  char hex[65];
  ASSERT_EQ(1, altcha_sha256_hex("abc", hex));
  EXPECT_STREQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex);
  ASSERT_EQ(1, altcha_sha256_hex("", hex));
  EXPECT_STREQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", hex);
}

}  // namespace
