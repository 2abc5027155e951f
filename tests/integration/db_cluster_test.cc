// The built program with `database` set, as several machines of one site
// run it: four cgi-bin and work directories sharing one PostgreSQL server
// that the test starts (support/pg_server.h). Concurrent posts spread over
// the four under a rate limit, one solved challenge posted to all four at
// once, two -flush runs of different machines on one queue, the server
// stopped in the middle of a load run, and each way the database can fail a
// submission (down, frozen, a statement held by a lock, no rights, no
// schema, a password file others may read), with the answer and the time
// each takes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "altcha.h"
#include "base64.h"
#include "cgi_support.h"
#include "pg_server.h"
#include "pgstate.h"
#include "testutil.h"

namespace {

using cgitest::CgiDir;

constexpr int kMachines = 4;
constexpr int kDeadlineMs = 120000;

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/// One post to one machine, and how it was answered.
struct Post {
  Post(int m, std::string b, std::vector<std::string> e) : machine(m), body(std::move(b)), env(std::move(e)) {}
  int machine = 0;
  std::string body;
  std::vector<std::string> env;  ///< beyond the CGI basics
  // filled by post_all
  std::string out;
  int status = 0;  ///< 0: no answer
  long long ms = 0;
};

int status_of(const std::string& out) {
  if (out.rfind("Status: ", 0) == 0) return std::atoi(out.c_str() + 8);
  return out.empty() ? 0 : 200;
}

std::string field(const std::string& body, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("(^|&)" + name + "=([^&]*)"))) return "";
  return m[2].str();
}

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

std::string json_field(const std::string& json, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + name + "\":(\"([^\"]*)\"|([0-9]+))"))) return "";
  return m[2].matched ? m[2].str() : m[3].str();
}

/// The payload a browser posts for the challenge `json`, solved.
std::string solve(const std::string& json) {
  const std::string salt = json_field(json, "salt");
  const std::string challenge = json_field(json, "challenge");
  const long max = std::atol(json_field(json, "maxnumber").c_str());
  long number = -1;
  char hex[65];
  for (long n = 0; number < 0 && n <= max; ++n) {
    altcha_sha256_hex((salt + std::to_string(n)).c_str(), hex);
    if (challenge == hex) number = n;
  }
  return pvtest::b64("{\"algorithm\":\"SHA-256\",\"challenge\":\"" + challenge +
                     "\",\"number\":" + std::to_string(number) + ",\"salt\":\"" + salt + "\",\"signature\":\"" +
                     json_field(json, "signature") + "\",\"took\":5}");
}

/// A site of four machines on one database.
class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    PV_PG_SKIP_UNLESS_SERVER();
    std::string why;
    ASSERT_TRUE(pg_.start(&why)) << why;
    char reason[kTextSize];
    PgFail kind = kPgNone;
    PgConn* owner = pg_open(pg_.conninfo("pvowner").c_str(), PgServer::kOwnerPassword, 20000, &kind, reason);
    ASSERT_NE(nullptr, owner) << reason;
    EXPECT_EQ(1, pgstate_install(owner, nullptr, nullptr, reason)) << reason;
    pg_close(owner);
    for (int i = 0; i < kMachines; ++i) {
      machines_.push_back(std::make_unique<CgiDir>());
      for (const auto& [name, password] :
           {std::pair{"/db.pw", PgServer::kWebPassword}, std::pair{"/none.pw", PgServer::kNonePassword}}) {
        const std::string pw = machines_.back()->path() + name;
        pvtest::write_file(pw, std::string(password) + "\n");
        chmod(pw.c_str(), 0600);
      }
    }
  }

  CgiDir& m(int i) { return *machines_[static_cast<size_t>(i)]; }

  /// The database lines of machine i's settings (user pvweb unless said).
  std::string db_settings(int i, const std::string& user = "pvweb", const std::string& timeout = "3s") {
    return "database " + pg_.conninfo(user) + "\ndatabase_password_file " + m(i).path() +
           (user == "pvnone" ? "/none.pw\n" : "/db.pw\n") + "database_timeout " + timeout + "\n";
  }
  /// Every machine's settings: the installer's defaults, mail to `host`,
  /// the database and `extra`.
  void settings(const std::string& host, const std::string& extra) {
    for (int i = 0; i < kMachines; ++i) m(i).default_ini(host, db_settings(i) + extra);
  }

  /// post_all - every post started at once, each blocked on its body; the
  /// bodies handed out spacing_ms apart (0: in one pass); midway() runs
  /// once `at` bodies are out. Each run's answer and time are filled in.
  void post_all(std::vector<Post>* posts, int spacing_ms = 0, size_t at = 0, const std::function<void()>& midway = {}) {
    const std::string cgi = pvtest::cgi_path();
    struct Child {
      pid_t pid = -1;
      int in = -1;
      std::string outfile;
      long long start = 0;
      bool done = false;
    };
    std::vector<Child> kids(posts->size());
    for (size_t k = 0; k < posts->size(); ++k) {
      Post& p = (*posts)[k];
      Child& c = kids[k];
      c.outfile = out_.file("out" + std::to_string(serial_++));
      int pipefd[2];
      ASSERT_EQ(0, pipe2(pipefd, O_CLOEXEC));
      std::vector<std::string> env = {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=POST",
                                      "SCRIPT_NAME=/scripts/postvane.cgi",
                                      "CONTENT_LENGTH=" + std::to_string(p.body.size())};
      env.insert(env.end(), p.env.begin(), p.env.end());
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      const int outfd = open(c.outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(outfd, 0);
      const std::string dir = m(p.machine).path();
      char* argv[] = {const_cast<char*>(cgi.c_str()), nullptr};
      c.pid = fork();
      if (c.pid == 0) {
        dup2(pipefd[0], 0);
        dup2(outfd, 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execve(cgi.c_str(), argv, envp.data());
        _exit(127);
      }
      close(pipefd[0]);
      close(outfd);
      ASSERT_GT(c.pid, 0);
      c.in = pipefd[1];
    }
    for (size_t k = 0; k < kids.size(); ++k) {
      if (midway && k == at) midway();
      const std::string& b = (*posts)[k].body;
      kids[k].start = now_ms();
      EXPECT_EQ(static_cast<ssize_t>(b.size()), write(kids[k].in, b.data(), b.size()));
      close(kids[k].in);
      if (spacing_ms > 0) usleep(static_cast<useconds_t>(spacing_ms) * 1000);
    }
    if (midway && at >= kids.size()) midway();
    const long long deadline = now_ms() + kDeadlineMs;
    size_t left = kids.size();
    while (left > 0 && now_ms() < deadline) {
      for (size_t k = 0; k < kids.size(); ++k) {
        int st = 0;
        if (kids[k].done || waitpid(kids[k].pid, &st, WNOHANG) != kids[k].pid) continue;
        kids[k].done = true;
        --left;
        (*posts)[k].ms = now_ms() - kids[k].start;
      }
      if (left > 0) usleep(2000);
    }
    for (size_t k = 0; k < kids.size(); ++k) {
      if (!kids[k].done) {
        kill(kids[k].pid, SIGKILL);
        waitpid(kids[k].pid, nullptr, 0);
        ADD_FAILURE() << "post " << k << " still running at the deadline";
      }
      (*posts)[k].out = pvtest::read_file(kids[k].outfile);
      (*posts)[k].status = status_of((*posts)[k].out);
    }
  }

  /// A command of machine i (-export, -flush ...).
  pvtest::RunResult command(int i, const std::vector<std::string>& args) {
    pvtest::RunOptions o;
    o.args = args;
    o.env = {"PATH=/usr/bin:/bin"};
    o.cwd = m(i).path();
    o.no_stdin = true;
    o.timeout_ms = 60000;
    return pvtest::run(pvtest::cgi_path(), o);
  }

  /// The emails of the submissions in the database, as machine i exports
  /// them (one jsonl line each), in order.
  std::vector<std::string> stored_emails(int i = 0) {
    pvtest::RunResult r = command(i, {"-export", "jsonl"});
    EXPECT_EQ(0, r.exit_code) << r.err;
    std::vector<std::string> out;
    static const std::regex email("\"email\":\"([^\"]*)\"");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), email), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }

  /// One number from the database, asked as the superuser.
  long long number(const std::string& sql) {
    char reason[kTextSize];
    PgFail kind = kPgNone;
    PgConn* c = pg_open(pg_.conninfo("pvadmin").c_str(), nullptr, 20000, &kind, reason);
    EXPECT_NE(nullptr, c) << reason;
    if (!c) return -1;
    PgResult r;
    long long n = -1;
    EXPECT_EQ(1, pg_exec(c, sql.c_str(), nullptr, &r, reason)) << reason;
    r.num(0, 0, &n);
    pg_close(c);
    return n;
  }

  PgServer pg_;
  std::vector<std::unique_ptr<CgiDir>> machines_;
  pvtest::TempDir out_;
  int serial_ = 0;
  cgitest::RefusedPort refused_;
};

std::string body(int n) {
  return "email=u" + std::to_string(n) + "%40example.org&message=message+" + std::to_string(n) +
         "%0D%0Asecond+line&name=N" + std::to_string(n);
}

// 32 posts at once, spread over the four machines: exactly as many are
// taken as the limit allows in all, whichever machine they reach; the rest
// get 429 with Retry-After and leave nothing. The mail server refuses, so a
// post that was taken is recorded and answered 502.
TEST_F(Cluster, RateLimitsHoldAcrossMachines) {
  struct Row {
    const char* name;
    std::string limit;
    bool one_address;
    int taken;
  } rows[] = {
      {"per address", "rate_limit 5/1h\n", true, 5},
      {"all addresses together", "rate_limit_total 7/1h\n", false, 7},
  };
  int n = 0;
  std::string why;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    settings(refused_.host(), row.limit);
    // Each row counts from nothing.
    ASSERT_TRUE(pg_.admin("TRUNCATE pv.postvane_rate", &why)) << why;
    std::vector<Post> posts;
    for (int k = 0; k < 32; ++k, ++n) {
      posts.push_back({k % kMachines,
                       body(n),
                       {"REMOTE_ADDR=" + std::string(row.one_address ? "192.0.2.7" : "192.0.2." + std::to_string(k))}});
    }
    const std::vector<std::string> before = stored_emails();
    post_all(&posts);
    std::set<std::string> taken;
    int limited = 0;
    for (const Post& p : posts) {
      if (p.status == 502) taken.insert(field(p.body, "email"));
      if (p.status == 429 && p.out.find("\nRetry-After: ") != std::string::npos) ++limited;
    }
    EXPECT_EQ(static_cast<size_t>(row.taken), taken.size());
    EXPECT_EQ(32 - row.taken, limited);
    std::vector<std::string> now = stored_emails(3);
    std::set<std::string> taken_plain;
    for (const std::string& e : taken) taken_plain.insert(std::regex_replace(e, std::regex("%40"), "@"));
    std::set<std::string> added_plain(now.begin() + static_cast<long>(before.size()), now.end());
    EXPECT_EQ(taken_plain, added_plain);
    EXPECT_EQ(now.size() - before.size(), added_plain.size()) << "no record twice";
  }
}

// The four machines hand out challenges signed with one key, made by
// whichever asked first (all four ask at once); a solved challenge posted
// to all four at once, twice each, is taken once.
TEST_F(Cluster, OneChallengeIsTakenOnceAcrossMachines) {
  settings(refused_.host(), "challenge yes\nchallenge_max 1000\n");
  std::vector<std::string> json(kMachines);
  {
    std::vector<std::thread> fetch;
    for (int i = 0; i < kMachines; ++i) {
      fetch.emplace_back([this, i, &json] {
        pvtest::RunResult r = m(i).post("", {"REQUEST_METHOD=GET", "QUERY_STRING=challenge", "CONTENT_LENGTH"});
        const size_t at = r.out.find("\n\n");
        json[static_cast<size_t>(i)] = at == std::string::npos ? "" : r.out.substr(at + 2);
      });
    }
    for (std::thread& t : fetch) t.join();
  }
  EXPECT_EQ(1, number("SELECT count(*) FROM pv.postvane_key"));
  for (const std::string& j : json) ASSERT_NE("", json_field(j, "signature")) << j;
  // Machine 3's challenge, posted everywhere.
  const std::string payload = urlenc(solve(json[3]));
  std::vector<Post> posts;
  for (int k = 0; k < 2 * kMachines; ++k) {
    posts.push_back({k % kMachines, body(k) + "&altcha=" + payload, {"REMOTE_ADDR=198.51.100." + std::to_string(k)}});
  }
  post_all(&posts);
  int taken = 0, refused = 0;
  for (const Post& p : posts) {
    if (p.status == 502) ++taken;
    if (p.status == 403) ++refused;
  }
  EXPECT_EQ(1, taken);
  EXPECT_EQ(2 * kMachines - 1, refused);
  EXPECT_EQ(1u, stored_emails(1).size());
  // Each machine's own challenge still works on another machine.
  const std::string other = urlenc(solve(json[0]));
  pvtest::RunResult r = m(2).post(body(100) + "&altcha=" + other, {"REMOTE_ADDR=198.51.100.200"});
  EXPECT_EQ(502, status_of(r.out)) << r.out;
}

// Mail the server can't take goes to the shared queue; two -flush runs of
// two machines at once deliver each message once, byte for byte as queued.
TEST_F(Cluster, TwoFlushesShareOneQueue) {
  constexpr int kPosts = 24;
  settings(refused_.host(), "queue yes\n");
  std::vector<Post> posts;
  for (int k = 0; k < kPosts; ++k) posts.push_back({k % kMachines, body(k), {"REMOTE_ADDR=203.0.113.1"}});
  post_all(&posts);
  for (const Post& p : posts) EXPECT_EQ(200, p.status) << p.out;
  ASSERT_EQ(kPosts, number("SELECT count(*) FROM pv.postvane_queue WHERE NOT dead"));
  // What was queued, by the email it carries.
  std::map<std::string, std::string> queued;
  {
    char reason[kTextSize];
    PgFail kind = kPgNone;
    PgConn* c = pg_open(pg_.conninfo("pvadmin").c_str(), nullptr, 20000, &kind, reason);
    ASSERT_NE(nullptr, c) << reason;
    PgResult r;
    ASSERT_EQ(1, pg_exec(c, "SELECT data FROM pv.postvane_queue", nullptr, &r, reason)) << reason;
    for (int i = 0; i < r.rows(); ++i) {
      std::string data;
      ASSERT_TRUE(r.bytes(i, 0, &data));
      std::smatch mm;
      ASSERT_TRUE(std::regex_search(data, mm, std::regex("\r\nemail: ([^\r]+)\r\n")));
      queued[mm[1].str()] = data;
    }
    pg_close(c);
  }
  ASSERT_EQ(static_cast<size_t>(kPosts), queued.size());

  pvtest::TempDir mails;
  pvtest::CaptureServer smtp(mails.path());
  ASSERT_TRUE(smtp.ok());
  for (int i : {0, 2}) m(i).default_ini(smtp.host(), db_settings(i) + "queue yes\n");
  pvtest::RunResult flushed[2];
  {
    std::thread a([&] { flushed[0] = command(0, {"-flush"}); });
    std::thread b([&] { flushed[1] = command(2, {"-flush"}); });
    a.join();
    b.join();
  }
  int sent = 0;
  for (const pvtest::RunResult& r : flushed) {
    EXPECT_EQ(0, r.exit_code) << r.err;
    std::smatch mm;
    ASSERT_TRUE(std::regex_search(r.out, mm, std::regex("flush: ([0-9]+) sent"))) << r.out;
    sent += std::atoi(mm[1].str().c_str());
  }
  EXPECT_EQ(kPosts, sent);
  EXPECT_EQ(0, number("SELECT count(*) FROM pv.postvane_queue"));
  std::set<std::string> delivered;
  for (int n = 1; n <= kPosts + 1; ++n) {
    const std::string f = mails.file("msg" + std::to_string(n) + ".eml");
    if (!pvtest::file_exists(f)) continue;
    const std::string text = pvtest::read_file(f);
    const std::string data = text.substr(text.find("\n\n") + 2);
    std::smatch mm;
    ASSERT_TRUE(std::regex_search(data, mm, std::regex("\r\nemail: ([^\r]+)\r\n")));
    EXPECT_TRUE(delivered.insert(mm[1].str()).second) << "delivered twice: " << mm[1];
    EXPECT_EQ(queued[mm[1].str()], data) << "not as queued: " << mm[1];
    EXPECT_EQ(0u, text.find("MAIL FROM:<bounce@example.org>\nRCPT TO:<owner@example.org>\n\n"));
  }
  EXPECT_EQ(static_cast<size_t>(kPosts), delivered.size());
}

// The server stops (fast shutdown) while posts arrive on all four
// machines: every post is answered, none waits past database_timeout, and
// every post answered as sent is in the database when it is back.
TEST_F(Cluster, ServerStoppedInTheMiddleOfALoadRunLosesNoAnsweredRecord) {
  constexpr int kPosts = 64;
  pvtest::TempDir mails;
  pvtest::CaptureServer smtp(mails.path());
  ASSERT_TRUE(smtp.ok());
  settings(smtp.host(), "");
  std::vector<Post> posts;
  for (int k = 0; k < kPosts; ++k) posts.push_back({k % kMachines, body(k), {"REMOTE_ADDR=192.0.2.9"}});
  post_all(&posts, 15, kPosts / 3, [this] { pg_.stop(); });
  std::string why;
  ASSERT_TRUE(pg_.restart(&why)) << why;
  std::set<std::string> sent, failed;
  for (const Post& p : posts) {
    SCOPED_TRACE(p.body);
    ASSERT_TRUE(p.status == 200 || p.status == 500) << p.out;
    // database_timeout is 3 s; a loaded machine gets as much again.
    EXPECT_LT(p.ms, 6000);
    const std::string email = std::regex_replace(field(p.body, "email"), std::regex("%40"), "@");
    if (p.status == 200) {
      sent.insert(email);
    } else {
      EXPECT_NE(std::string::npos, p.out.find("Reference ")) << p.out;
      EXPECT_EQ(std::string::npos, p.out.find("database")) << "no internals shown: " << p.out;
      failed.insert(email);
    }
  }
  EXPECT_GT(sent.size(), 0u) << "some posts came before the stop";
  EXPECT_GT(failed.size(), 0u) << "some came after it";
  const std::vector<std::string> stored = stored_emails(1);
  const std::set<std::string> in(stored.begin(), stored.end());
  EXPECT_EQ(stored.size(), in.size()) << "no record twice";
  for (const std::string& e : sent) EXPECT_EQ(1u, in.count(e)) << "answered as sent but not stored: " << e;
}

// Each way the database can fail a submission, with its answer, the time
// it takes and what is kept. database_timeout is 2 s here.
TEST_F(Cluster, EachDatabaseFaultIsAnsweredWithinTheTimeOut) {
  struct Row {
    const char* name;
    std::string user;
    std::string extra;
    std::function<void()> before, after;
    int status;
    std::string log;  ///< a text one of the run's log lines holds
    long long min_ms, max_ms;
    bool stored;
  };
  PgConn* locker = nullptr;
  char reason[kTextSize];
  const auto lock = [&](const std::string& table) {
    return [&, table] {
      PgFail kind = kPgNone;
      locker = pg_open(pg_.conninfo("pvadmin").c_str(), nullptr, 20000, &kind, reason);
      ASSERT_NE(nullptr, locker) << reason;
      ASSERT_EQ(1, pg_begin(locker, nullptr, reason));
      ASSERT_EQ(1, pg_exec(locker, ("LOCK TABLE pv." + table + " IN ACCESS EXCLUSIVE MODE").c_str(), nullptr, nullptr,
                           reason))
          << reason;
    };
  };
  const auto unlock = [&] {
    pg_close(locker);
    locker = nullptr;
  };
  std::string why;
  ASSERT_TRUE(pg_.admin("CREATE DATABASE nothing", &why, "postgres")) << why;
  std::vector<Row> rows = {
      {"no rights on the tables", "pvnone", "", {}, {}, 500, "database refused: permission denied", 0, 2000, false},
      {"record table held by a lock", "pvweb", "", lock("postvane_submission"), unlock, 500, "database timed out after",
       1900, 8000, false},
      {"rate table held by a lock: let through", "pvweb", "rate_limit 5/1h\n", lock("postvane_rate"), unlock, 502,
       ", post let through", 1900, 8000, true},
      {"used list held by a lock: refused for now", "pvweb", "challenge yes\nchallenge_max 10\n", lock("postvane_used"),
       unlock, 503, ", post refused for now", 1900, 8000, false},
      {"server frozen", "pvweb", "", [&] { pg_.freeze(); }, [&] { pg_.thaw(); }, 500,
       "database timed out after 2000 ms while connecting", 1900, 8000, false},
      {"server stopped", "pvweb", "", [&] { pg_.stop(); }, [&] { ASSERT_TRUE(pg_.restart(&why)) << why; }, 500,
       "database down or unreachable", 0, 2000, false},
      {"no schema", "pvweb", "", {}, {}, 500, "is the schema installed? (-install-database)", 0, 2000, false},
      {"password file others may read", "pvweb", "", [&] { chmod((m(0).path() + "/db.pw").c_str(), 0644); },
       [&] { chmod((m(0).path() + "/db.pw").c_str(), 0600); }, 500, "may be read by group or others", 0, 2000, false},
  };
  int n = 0;
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string dbs = db_settings(0, row.user, "2s");
    if (std::string(row.name) == "no schema")
      dbs = std::regex_replace(dbs, std::regex("dbname=postvane"), "dbname=nothing");
    m(0).default_ini(refused_.host(), dbs + row.extra);
    std::string payload;
    if (row.extra.find("challenge") != std::string::npos) {
      pvtest::RunResult c = m(0).post("", {"REQUEST_METHOD=GET", "QUERY_STRING=challenge", "CONTENT_LENGTH"});
      payload = "&altcha=" + urlenc(solve(c.out.substr(c.out.find("\n\n") + 2)));
    }
    const size_t log_before = pvtest::file_exists(m(0).log()) ? cgitest::log_texts(m(0).log()).size() : 0;
    const long long before_rows = number("SELECT count(*) FROM pv.postvane_submission");
    if (row.before) row.before();
    const long long t0 = now_ms();
    std::vector<Post> posts = {Post(0, body(1000 + n++) + payload, {"REMOTE_ADDR=192.0.2.50"})};
    post_all(&posts);
    const long long ms = now_ms() - t0;
    if (row.after) row.after();
    EXPECT_EQ(row.status, posts[0].status) << posts[0].out;
    if (row.status == 503) {
      EXPECT_NE(std::string::npos, posts[0].out.find("\nRetry-After: 60\n")) << posts[0].out;
    }
    EXPECT_GE(ms, row.min_ms);
    EXPECT_LE(ms, row.max_ms);
    const std::vector<std::string> lines = cgitest::log_texts(m(0).log());
    bool found = false;
    for (size_t k = log_before; k < lines.size(); ++k) {
      found = found || lines[k].find(row.log) != std::string::npos;
      EXPECT_EQ(std::string::npos, lines[k].find(PgServer::kWebPassword)) << lines[k];
    }
    EXPECT_TRUE(found) << "no log line with: " << row.log << "\n" << ::testing::PrintToString(lines);
    EXPECT_EQ(before_rows + (row.stored ? 1 : 0), number("SELECT count(*) FROM pv.postvane_submission"));
  }
  // A challenge asked for while the key's server is stopped: 503 too.
  m(0).default_ini(refused_.host(), db_settings(0, "pvweb", "2s") + "challenge yes\n");
  pg_.stop();
  pvtest::RunResult r = m(0).post("", {"REQUEST_METHOD=GET", "QUERY_STRING=challenge", "CONTENT_LENGTH"});
  ASSERT_TRUE(pg_.restart(&why)) << why;
  EXPECT_EQ(0u, r.out.find("Status: 503 Service Unavailable\nRetry-After: 60\n")) << r.out;
}

// A record file moved in, twice: the second run adds nothing, two
// identical records of one second both move, and the export from the
// database is the export of the file (its route and file lines too).
TEST_F(Cluster, ARecordFileMovesInOnceAndExportsAsItDid) {
  const std::string t = "x-time: 1767139200 Wed Dec 31 00:00:00 2025\n";
  const std::string end = "--RECORD-ENDS----------------------------------------\n";
  const std::string file =
      t + "email: a@example.org\nmessage: --MULTI-LINE-FIELD--\r\nline 1\r\n+--line 2\r\n--EOR--\n" + end + t +
      "email: b@example.org\n" + end + t + "email: b@example.org\n" + end +
      "x-time: 1767139300 Wed Dec 31 00:01:40 2025\nx-route: topic=Sales\nx-file: cv stored=20251231-000140-7-1.pdf "
      "size=12 sha256=" +
      std::string(64, 'a') + " name=My CV.pdf\nemail: c@example.org\nname: \xc3\xa9t\xc3\xa9\n" + end;
  settings(refused_.host(), "");
  pvtest::write_file(m(0).rec(), file);
  std::vector<std::string> files_export;
  for (const char* fmt : {"csv", "json", "jsonl"}) {
    pvtest::RunResult r = command(0, {"-export", fmt, m(0).rec()});
    EXPECT_EQ(0, r.exit_code) << r.err;
    files_export.push_back(r.out);
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    pvtest::RunResult r = command(0, {"-import-records"});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(run == 0 ? "4 records read, 4 moved in, 0 there already"
                                                     : "4 records read, 0 moved in, 4 there already"))
        << r.out;
  }
  EXPECT_EQ(4, number("SELECT count(*) FROM pv.postvane_submission"));
  int k = 0;
  for (const char* fmt : {"csv", "json", "jsonl"}) {
    SCOPED_TRACE(fmt);
    pvtest::RunResult r = command(1, {"-export", fmt});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(files_export[static_cast<size_t>(k++)], r.out);
  }
}

// -purge and -erase on one machine take records out of the shared
// database, a box at a time, and the stored upload files their records
// named with them; the other records stay.
TEST_F(Cluster, PurgeAndEraseTakeRecordsOutOfTheDatabase) {
  settings(refused_.host(), "from_field email\n");
  const long long now = static_cast<long long>(std::time(nullptr));
  const auto record = [](long long t, const std::string& lines) {
    return "x-time: " + std::to_string(t) + " Wed Dec 31 00:00:00 2025\n" + lines +
           "--RECORD-ENDS----------------------------------------\n";
  };
  const std::string file_line = "x-file: cv stored=old-1.pdf size=3 sha256=" + std::string(64, 'a') + " name=cv.pdf\n";
  pvtest::write_file(m(0).rec(), record(now - 100 * 86400, file_line + "email: old@example.org\n") +
                                     record(now, "email: jo@example.org\n") + record(now, "email: ann@example.org\n"));
  ASSERT_EQ(0, command(0, {"-import-records"}).exit_code);
  const std::string files = m(0).work() + "/postvane.files";
  ASSERT_EQ(0, mkdir(files.c_str(), 0750));
  pvtest::write_file(files + "/old-1.pdf", "pdf");
  pvtest::RunResult r = command(0, {"-purge", "30d"});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find(": 1 taken out (older than 30d")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("2 kept, 1 stored file removed")) << r.out;
  EXPECT_FALSE(pvtest::file_exists(files + "/old-1.pdf"));
  r = command(1, {"-erase", "jo@EXAMPLE.org"});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("1 record of jo@EXAMPLE.org taken out, 1 kept")) << r.out;
  EXPECT_EQ(1, number("SELECT count(*) FROM pv.postvane_submission"));
}

}  // namespace
