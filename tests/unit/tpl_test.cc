// Tests for tpl: template variables, substitution budget, the renderer's
// piece cutting, conditionals, blocks and handlers, and missing templates.
//
// The module's state lasts for the whole test binary: variables are never
// removed (a test that wants a name "unset" sets it to empty text, which
// reads the same), a block left open carries into the next file, and the
// handler table only grows. Page output goes to standard output, which each
// test captures by pointing descriptor 1 at a file for the duration.

#include "tpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "emsg.h"
#include "testutil.h"

namespace {

// Redirects standard output (descriptor 1 and the stdout stream) into a
// file until take() is called.
class Capture {
 public:
  explicit Capture(const std::string &path) : path_(path) {
    fflush(stdout);
    saved_ = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~Capture() { restore(); }
  std::string take() {
    restore();
    return pvtest::read_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// Text collected by the test handler, and how often it ran.
std::string got_block;
int block_calls = 0;
int keep_block(char *text) {
  got_block = text;
  ++block_calls;
  return 0;
}

// Registers keep_block under "keep" once per test binary.
void register_keep() {
  static bool registered = false;
  if (!registered) {
    EXPECT_EQ(tpl_callback("keep", keep_block), 1);
    registered = true;
  }
}

class TplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tpl_set_templates(dir_.path().c_str());
    tpl_var_add("error", "");
    // Rendering a file resets the conditional state left by earlier tests.
    render("", "empty.htm");
  }

  // Writes `text` as template `name` and renders it; returns the page.
  std::string render(const std::string &text, const std::string &name = "page.htm") {
    pvtest::write_file(dir_.file(name), text);
    return show(name);
  }
  std::string show(const std::string &name) {
    Capture cap(dir_.file("stdout.txt"));
    EXPECT_EQ(tpl_showfile(name.c_str()), 1);
    return cap.take();
  }
  std::string show_line(const std::string &line) {
    Capture cap(dir_.file("stdout.txt"));
    tpl_show_line(line.c_str());
    return cap.take();
  }

  pvtest::TempDir dir_;
};

std::string replace(const std::string &line, int outlen) {
  std::vector<char> out(outlen > 0 ? outlen : 1, 'Z');
  EXPECT_EQ(tpl_var_replace(line.c_str(), out.data(), outlen), 1);
  return std::string(out.data());
}

// ---- Template variables ---------------------------------------------------

TEST_F(TplTest, NullNameOrValueIsAFatalStop) {
  // The stop record goes to the working directory: keep it in the TempDir.
  EXPECT_EXIT(
      {
        if (chdir(dir_.path().c_str()) != 0) _exit(9);
        tpl_var_add(nullptr, "x");
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(
      {
        if (chdir(dir_.path().c_str()) != 0) _exit(9);
        tpl_var_add("x", nullptr);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_STREQ(tpl_var_find("x"), "");
}

TEST_F(TplTest, VariablesAreSetReplacedAndCaseSensitive) {
  EXPECT_STREQ(tpl_var_find("never_set_anywhere"), "");
  EXPECT_NE(tpl_var_find("never_set_anywhere"), nullptr);
  EXPECT_NE(tpl_var_find(nullptr), nullptr);

  EXPECT_EQ(tpl_var_add("error", "first"), 1);
  EXPECT_EQ(tpl_var_add("error", "second"), 1);
  EXPECT_STREQ(tpl_var_find("error"), "second");
  EXPECT_STREQ(tpl_var_find("Error"), "");
  EXPECT_STREQ(tpl_var_find("error "), "");

  // The value is a copy: changing the caller's text changes nothing.
  char val[] = "mine";
  tpl_var_add("copied", val);
  val[0] = 'X';
  EXPECT_STREQ(tpl_var_find("copied"), "mine");
}

TEST_F(TplTest, SubstitutionTable) {
  tpl_var_add("error", "12345");
  tpl_var_add("a", "AA");
  tpl_var_add("b", "B");
  tpl_var_add("selfref", "||error||");
  tpl_var_add("|x", "barname");
  struct Row {
    const char *name;
    const char *line;
    int outlen;
    const char *want;
  };
  const Row rows[] = {
      {"plain text", "hello", 100, "hello"},
      {"reference", "x||error||y", 100, "x12345y"},
      {"unset name vanishes", "x||nosuch||y", 100, "xy"},
      {"case matters", "x||Error||y", 100, "xy"},
      {"empty name unset", "x||||y", 100, "xy"},
      {"unclosed opening copied", "x||error y", 100, "x||error y"},
      {"lone bar copied", "a|b", 100, "a|b"},
      {"back to back", "||a||||b||", 100, "AAB"},
      {"closing pair is the first after the opening", "|||x||", 100, "barname"},
      {"three bars alone", "|||", 100, "|||"},
      {"value not substituted again", "<||selfref||>", 100, "<||error||>"},
      {"all fits", "a||error||b", 8, "a12345b"},
      {"last letter refused", "a||error||b", 7, "a12345"},
      {"value refused, rest dropped", "a||error||b", 6, "a"},
      {"refused value stops later text", "||error||b", 5, ""},
      {"outlen 1", "abc", 1, ""},
      {"outlen 2", "abc", 2, "a"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(replace(r.line, r.outlen), r.want);
  }
}

TEST_F(TplTest, SubstitutionEmptyNameAndSmallBuffers) {
  tpl_var_add("", "EMPTYNAME");
  EXPECT_EQ(replace("<||||>", 100), "<EMPTYNAME>");
  tpl_var_add("", "");

  // outlen below 1 leaves no room even for the terminator: nothing written.
  char out[4] = {'Q', 'Q', 'Q', '\0'};
  EXPECT_EQ(tpl_var_replace("abc", out, 0), 1);
  EXPECT_STREQ(out, "QQQ");
  EXPECT_EQ(tpl_var_replace("abc", out, -5), 1);
  EXPECT_STREQ(out, "QQQ");
}

TEST_F(TplTest, SubstitutionOfLongLinesAndNames) {
  // A name longer than any working buffer is looked up where it stands.
  std::string longname(90000, 'n');
  tpl_var_add(longname.c_str(), "found");
  std::string line = "<||" + longname + "||>";
  EXPECT_EQ(replace(line, 100), "<found>");

  // A value that does not leave room for the terminator is dropped whole.
  std::string big(99, 'v');
  tpl_var_add("big", big.c_str());
  EXPECT_EQ(replace("||big||", 100), big);
  EXPECT_EQ(replace("||big||", 99), "");
  EXPECT_EQ(replace("x||big||", 100), "x");
}

// ---- Rendering ------------------------------------------------------------

struct PageRow {
  const char *name;
  std::vector<std::pair<const char *, const char *>> vars;
  const char *page;
  const char *want;
};

TEST_F(TplTest, RenderTable) {
  const PageRow rows[] = {
      {"installed line with reason",
       {{"error", "No mail (x)"}},
       "Sorry an error occured: ||error||\n",
       "Sorry an error occured: No mail (x)\n"},
      {"installed line without reason", {}, "Sorry an error occured: ||error||\n", "Sorry an error occured: \n"},
      {"letter reference letter", {{"error", "E"}}, "a||error||b\n", "aEb\n"},
      {"lone bar between spaces", {}, "a | b\n", "a | b\n"},
      {"bar piece ends at < and >", {{"error", "E"}}, "<b>||error||</b>\n", "<b>E</b>\n"},
      {"tab does not end a bar piece", {{"error", "E"}}, "||error||\tx\n", "E\tx\n"},

      {"directive-only lines write nothing", {{"error", "set"}}, "||ifdef||error||\n||else||\n||endif||\n", ""},
      {"true branch shown", {{"error", "set"}}, "||ifdef||error||\nyes\n||else||\nno\n||endif||\n", "yes\n"},
      {"false branch suppressed", {}, "||ifdef||error||\nyes\n||else||\nno\n||endif||\n", "no\n"},
      {"blanks before a directive are text", {}, "  ||ifdef||error||\nyes\n  ||endif||\nafter\n", "  after\n"},
      {"text after a false directive is suppressed", {}, "||ifdef||error|| hidden\n||endif||\nshown\n", "shown\n"},
      {"text after a true directive is shown", {{"error", "set"}}, "||ifdef||error|| shown\n||endif||\n", " shown\n"},
      {"text glued to a directive is consumed",
       {{"error", "set"}},
       "||ifdef||error||glued\n||endif||tail\nend\n",
       "end\n"},
      {"unclosed name takes the line feed",
       {{"error", "set"}},
       "||ifdef||error\nhidden\n||endif||\nshown\n",
       "shown\n"},
      {"else while showing always suppresses", {{"error", "set"}}, "a\n||else||\nb\n||endif||\nc\n", "a\nc\n"},
      {"else with extra characters", {}, "a\n||else||more\nb\n||endif||\nc\n", "a\nc\n"},
      {"endif while showing does nothing", {}, "a\n||endif||\nb\n", "a\nb\n"},

      {"false outer, complete inner with else",
       {{"error", "set"}},
       "||ifdef||nosuch||\na\n||ifdef||error||\nb\n||else||\nc\n||endif||\nd\n||else||\ne\n"
       "||endif||\nf\n",
       "e\nf\n"},
      {"false outer, complete inner without else",
       {{"error", "set"}},
       "||ifdef||nosuch||\na\n||ifdef||error||\nb\n||endif||\nd\n||else||\ne\n||endif||\nf\n",
       "e\nf\n"},
      {"true outer, false inner",
       {{"error", "set"}},
       "||ifdef||error||\na\n||ifdef||nosuch||\nb\n||endif||\nc\n||else||\nd\n||endif||\ne\n",
       "a\nc\ne\n"},
      {"doubly nested suppressed",
       {},
       "||ifdef||x1||\n||ifdef||x2||\n||ifdef||x3||\n||endif||\n||else||\nq\n||endif||\n"
       "||else||\nshown\n||endif||\nr\n",
       "shown\nr\n"},
      {"conditional on a value set empty", {{"emptyval", ""}}, "||ifdef||emptyval||\nx\n||endif||\ny\n", "y\n"},

      {"block directive inside a suppressed branch has no effect",
       {},
       "||ifdef||nosuch||\n||begin_x\n||endif||\nshown ||error||!\n",
       "shown !\n"},
      {"closed block writes the no-match line",
       {},
       "before ||begin_x|| inside\n||end_nohandler||\nafter\n",
       "before Unknown callback function used, panic (nohandler||\n)\nafter\n"},
      {"begin_ name is a block, not a reference",
       {{"begin_v", "V"}},
       "x ||begin_v|| y\n||end_v|| z\n",
       "x Unknown callback function used, panic (v||)\n z\n"},
      {"end_ with no open block does nothing", {}, "a ||end_x|| b\n", "a  b\n"},
  };
  for (const PageRow &r : rows) {
    SCOPED_TRACE(r.name);
    tpl_var_add("error", "");
    for (const auto &[var, val] : r.vars) tpl_var_add(var, val);
    EXPECT_EQ(render(r.page), r.want);
  }
}

TEST_F(TplTest, ConditionalStateIsResetForEachFile) {
  // A file that ends while suppressing does not suppress the next one.
  EXPECT_EQ(render("||ifdef||nosuch||\nhidden\n", "a.htm"), "");
  EXPECT_EQ(render("shown\n", "b.htm"), "shown\n");
}

TEST_F(TplTest, MissingTemplateWritesThe550Text) {
  EXPECT_EQ(show("failed.htm"),
            "HTTP/1.0 550 Sorry, no such template (" + dir_.path() + "/failed.htm)\r\n\r\nNo such template\r\n");
  // A directory opens for reading but is no template; neither is a FIFO
  // (its open would wait for a writer for ever) or a device. A link to a
  // regular file is one.
  ASSERT_EQ(mkdir(dir_.file("sub.htm").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(dir_.file("fifo.htm").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", dir_.file("dev.htm").c_str()), 0);
  for (const char *name : {"sub.htm", "fifo.htm", "dev.htm"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(show(name),
              "HTTP/1.0 550 Sorry, no such template (" + dir_.path() + "/" + name + ")\r\n\r\nNo such template\r\n");
  }
  pvtest::write_file(dir_.file("real.htm"), "real\n");
  ASSERT_EQ(symlink(dir_.file("real.htm").c_str(), dir_.file("link.htm").c_str()), 0);
  EXPECT_EQ(show("link.htm"), "real\n");
}

// The check of a template: its directives must close what they open, each
// block must have a handler, and the template must be there. The first
// problem is named with its line; a page is neither rendered nor changed.
TEST_F(TplTest, CheckFindsTheFirstProblemAndItsLine) {
  register_keep();
  struct Row {
    const char *name;
    std::string text;
    std::string reason;  // after "template <path>: ", "" when it is good
  };
  const Row rows[] = {
      {"the installed failure page", "<p>Sorry an error occured: ||error||</p>\n", ""},
      {"nested conditionals and a block",
       "||ifdef||a||\n||ifdef||b|| x ||else|| y ||endif||\n||endif||\n||begin_x\nz\n||end_keep||\n", ""},
      // A directive glued to the end of another piece is part of it, as
      // the renderer takes it: this endif closes nothing.
      {"an endif glued to a conditional", "||ifdef||b||x||endif||\n", "||ifdef|| in line 1 has no ||endif||"},
      {"a conditional left open", "a\n||ifdef||error||\nb\n", "||ifdef|| in line 2 has no ||endif||"},
      {"an endif with nothing open", "a\nb ||endif||\n", "||endif|| in line 2 has no ||ifdef|| before it"},
      {"an else with nothing open", "||else||\n", "||else|| in line 1 has no ||ifdef|| before it"},
      {"a block without a handler", "||begin_x\n||end_nosuch||\n",
       "the block from line 1 ends in ||end_nosuch||, which no handler takes"},
      {"a block left open", "x\n||begin_\ny\n", "||begin_ in line 2 has no ||end_"},
      {"an end with nothing open", "||end_keep||\n", "||end_ in line 1 has no ||begin_ before it"},
      {"a block inside a block", "||begin_\n||begin_\n||end_keep||\n",
       "||begin_ in line 2 opens a block inside the one from line 1"},
      // Directives count only at the start of a piece, as the renderer
      // takes them: after a reference in the same piece it is text.
      {"not a directive after a reference", "||error||ifdef||a||\n", ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::write_file(dir_.file("c.htm"), row.text);
    char reason[1000] = "";
    EXPECT_EQ(row.reason.empty() ? 1 : 0, tpl_check("c.htm", reason));
    if (!row.reason.empty()) {
      EXPECT_EQ("template " + dir_.file("c.htm") + ": " + row.reason, std::string(reason));
    }
  }
  char reason[1000] = "";
  EXPECT_EQ(0, tpl_check("none.htm", reason));
  EXPECT_EQ("no such template (" + dir_.file("none.htm") + "): No such file or directory", std::string(reason));
  ASSERT_EQ(mkfifo(dir_.file("fifo.htm").c_str(), 0600), 0);
  EXPECT_EQ(0, tpl_check("fifo.htm", reason));
  EXPECT_EQ("no such template (" + dir_.file("fifo.htm") + "): not a regular file", std::string(reason));
  // Checking changed nothing the renderer keeps.
  EXPECT_EQ(render("shown\n"), "shown\n");
}

TEST_F(TplTest, TemplatePathIsCutAndNeverOpenedCut) {
  char bf[1000];
  tpl_set_templates("");
  EXPECT_STREQ(tpl_file(bf, "sent.htm"), "/sent.htm");

  // A directory longer than 200 characters is refused, never cut (a cut
  // one would be some other directory): the one before stays.
  tpl_set_templates("/kept");
  EXPECT_EQ(tpl_set_templates(std::string(201, 'd').c_str()), 0);
  EXPECT_STREQ(tpl_file(bf, "x.htm"), "/kept/x.htm");
  EXPECT_EQ(tpl_set_templates(std::string(200, 'd').c_str()), 1);
  EXPECT_EQ(std::string(tpl_file(bf, "x.htm")), std::string(200, 'd') + "/x.htm");

  // A name that makes the path 999 characters long: the path is cut to 998
  // in the buffer, and the cut path (here an existing file) is not opened.
  tpl_set_templates(dir_.path().c_str());
  std::string name;
  while (dir_.path().size() + 1 + name.size() + 101 < 900) {
    name += std::string(100, 'd') + "/";
    ASSERT_EQ(mkdir(dir_.file(name).c_str(), 0700), 0);
  }
  name += std::string(999 - (dir_.path().size() + 1 + name.size()), 'n');
  std::string full = dir_.file(name);
  ASSERT_EQ(full.size(), 999u);
  std::string cut = full.substr(0, 998);
  EXPECT_EQ(std::string(tpl_file(bf, name.c_str())), cut);
  pvtest::write_file(cut, "wrong file\n");
  EXPECT_EQ(show(name), "HTTP/1.0 550 Sorry, no such template (" + cut + ")\r\n\r\nNo such template\r\n");
  // One character shorter, the same kind of name is opened.
  EXPECT_EQ(show(cut.substr(dir_.path().size() + 1)), "wrong file\n");
}

TEST_F(TplTest, LongPhysicalLinesArriveAsSeveralReads) {
  tpl_var_add("error", "E");
  // 997 characters and a reference: the first read ends after one bar of
  // the opening pair, so the reference is cut in two and shows as text.
  std::string page = std::string(997, 'x') + "||error||\n";
  EXPECT_EQ(render(page), std::string(997, 'x') + "||error||\n");
  // A reference that ends within the first read is substituted.
  page = std::string(989, 'x') + "||error||\n";
  EXPECT_EQ(render(page), std::string(989, 'x') + "E\n");
}

TEST_F(TplTest, PieceOutputBudgetIs79999) {
  // A piece is substituted with a budget of 79999 bytes, terminator
  // included: 79998 characters are written, one more is cut.
  struct Row {
    const char *name;
    size_t textlen;
    size_t vallen;  // length of error's value, referenced after the text
    std::string want;
  };
  const Row rows[] = {
      {"79998 characters fit", 79998, 0, std::string(79998, 't')},
      {"79999 characters: the last is cut", 79999, 0, std::string(79998, 't')},
      {"value that just fits", 1, 79997, "t" + std::string(79997, 'v')},
      {"value one too long is dropped", 1, 79998, "t"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    tpl_var_add("error", std::string(r.vallen, 'v').c_str());
    std::string piece = std::string(r.textlen, 't') + (r.vallen > 0 ? "||error||" : "");
    Capture cap(dir_.file("stdout.txt"));
    EXPECT_EQ(tpl_show_linex(piece.c_str()), 1);
    EXPECT_EQ(cap.take(), r.want);
  }

  // A line with a bar-free run longer than the piece buffer is handed on in
  // several pieces, each within that budget, and the text after it is still
  // rendered.
  tpl_var_add("error", "E");
  std::string line = std::string(100000, 'u') + " ||error|| end\n";
  EXPECT_EQ(show_line(line), std::string(79998, 'u') + std::string(20001, 'u') + " E end\n");
}

// ---- Against the character-by-character renderer ---------------------------

// The renderer as it was first written, one character at a time: pieces
// gathered in a buffer, substitution into a buffer, the file read in
// pieces of at most 998 characters. The engine must give the same page.
struct Reference {
  std::vector<std::pair<std::string, std::string>> vars;
  int skipif = 0;
  int nif = 0;
  bool block = false;
  std::string collected;
  std::string out;

  std::string value(const std::string &name) const {
    for (const auto &[n, v] : vars)
      if (n == name) return v;
    return "";
  }
  std::string replace(const std::string &line, long long budget) const {
    std::string o;
    for (size_t i = 0; i < line.size();) {
      if (line.compare(i, 2, "||") == 0) {
        size_t close = line.find("||", i + 2);
        if (close != std::string::npos) {
          std::string v = value(line.substr(i + 2, close - i - 2));
          budget -= static_cast<long long>(v.size());
          if (budget <= 0) break;
          o += v;
          i = close + 2;
          continue;
        }
      }
      if (--budget <= 0) break;
      o += line[i++];
    }
    return o;
  }
  static bool starts(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }
  void linex(const std::string &pc) {
    if (skipif) {
      if (starts(pc, "||ifdef||"))
        ++nif;
      else if (starts(pc, "||else||")) {
        if (nif == 0) skipif = 0;
      } else if (starts(pc, "||endif||")) {
        if (nif > 0)
          --nif;
        else
          skipif = 0;
      }
      return;
    }
    if (starts(pc, "||ifdef||")) {
      std::string name = pc.substr(9, 100);
      name = name.substr(0, name.find("||"));
      if (value(name).empty()) skipif = 1, nif = 0;
    } else if (starts(pc, "||endif||")) {
    } else if (starts(pc, "||else||")) {
      skipif = 1, nif = 0;
    } else if (starts(pc, "||begin_")) {
      block = true;
      collected.clear();
    } else if (starts(pc, "||end_")) {
      if (block) out += "Unknown callback function used, panic (" + pc.substr(6) + ")\n";
      block = false;
    } else if (block) {
      collected += pc;
    } else {
      out += replace(pc, 79999);
    }
  }
  void show_line(const std::string &line) {
    std::string piece;
    for (size_t i = 0;;) {
      if (i == line.size() || line[i] == '\0') return linex(piece);
      if (line[i] != '|') {
        if (piece.size() == 79999) linex(piece), piece.clear();
        piece += line[i++];
        continue;
      }
      linex(piece);
      piece = line[i++];
      while (i < line.size() && line[i] != '\0' && line[i] != ' ' && line[i] != '<' && line[i] != '>' &&
             piece.size() < 79999)
        piece += line[i++];
      linex(piece);
      piece.clear();
    }
  }
  void show_file(const std::string &text) {
    skipif = nif = 0;
    std::string line;
    for (char ch : text) {
      line += ch;
      if (ch == '\n' || line.size() == 998) show_line(line), line.clear();
    }
    if (!line.empty()) show_line(line);
  }
};

TEST_F(TplTest, PagesMatchTheCharacterByCharacterRenderer) {
  // Random pages built from the syntax's own pieces (directives,
  // references set and unset, bars, the characters that end a bar piece,
  // line feeds, 0 bytes, runs long enough to cross the 998-character
  // pieces and the 8 KiB reads), rendered from a file and line by line.
  Reference ref;
  const std::pair<const char *, const char *> vars[] = {
      {"a", "AA"}, {"e", ""}, {"long", "value with || bars | and spaces"}, {"x y", "spaced"}};
  for (const auto &[n, v] : vars) {
    tpl_var_add(n, v);
    ref.vars.emplace_back(n, v);
  }
  const char *atoms[] = {"||ifdef||a||",
                         "||ifdef||e||",
                         "||ifdef||nosuch||",
                         "||else||",
                         "||endif||",
                         "||a||",
                         "||e||",
                         "||long||",
                         "||x y||",
                         "||",
                         "|",
                         " ",
                         "<",
                         ">",
                         "\n",
                         "\r\n",
                         "text",
                         "\t",
                         "||begin_b",
                         "||end_zz",
                         std::string_view("\0", 1).data()};
  std::uint32_t seed = 12345;
  const auto rnd = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  // Back to showing with no block open, as a fresh file starts.
  const auto settle = [&] {
    render("", "reset.htm");
    if (ref.block) show_line("||end_zz\n");
    ref.skipif = ref.nif = 0;
    ref.block = false;
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::string page;
    const int atoms_n = static_cast<int>(rnd(120));
    for (int i = 0; i < atoms_n; ++i) {
      const std::uint32_t k = rnd(sizeof atoms / sizeof atoms[0] + 2);
      if (k == sizeof atoms / sizeof atoms[0]) {
        page += std::string(rnd(1500), 'r');  // crosses a 998-character piece
      } else if (k == sizeof atoms / sizeof atoms[0] + 1) {
        page += '\0';
      } else {
        page += atoms[k];
      }
    }
    if (rnd(8) == 0) page = std::string(8192 - rnd(40), 'p') + page;  // crosses a read
    ref.out.clear();
    ref.show_file(page);
    EXPECT_EQ(render(page), ref.out);
    settle();

    // The same text as one line (no 998-character pieces).
    ref.out.clear();
    const std::string line = page.substr(0, page.find('\0'));
    ref.show_line(line);
    EXPECT_EQ(show_line(line), ref.out);
    settle();
    for (long long budget : {1LL, 2LL, 7LL, 50LL, 100000LL}) {
      EXPECT_EQ(replace(line, static_cast<int>(budget)), ref.replace(line, budget)) << budget;
    }
  }
}

// ---- Blocks and handlers --------------------------------------------------

TEST_F(TplTest, BlocksCollectRawTextForTheirHandler) {
  register_keep();
  tpl_var_add("error", "E");
  block_calls = 0;
  EXPECT_EQ(render("a ||begin_x||\nhello ||error||\n||end_keep|| b\n"), "a  b\n");
  EXPECT_EQ(block_calls, 1);
  // The line feed after "||begin_x||" belongs to the directive's piece.
  EXPECT_EQ(got_block, "hello ||error||\n");

  // Conditionals act inside a block; their pieces are not collected.
  EXPECT_EQ(render("||begin_x\n||ifdef||nosuch||\nhidden\n||endif||\nkept\n||end_keep_more\n"), "");
  EXPECT_EQ(block_calls, 2);
  EXPECT_EQ(got_block, "kept\n");

  // A second begin_ starts the block afresh.
  EXPECT_EQ(render("||begin_a\nold\n||begin_b\nnew\n||end_keep\n"), "");
  EXPECT_EQ(got_block, "new\n");
}

TEST_F(TplTest, UnclosedBlockSwallowsTheFileAndCarriesOver) {
  EXPECT_EQ(render("a\n||begin_x\nb\nc\n", "one.htm"), "a\n");
  EXPECT_EQ(render("d\n||end_q||\ne\n", "two.htm"), "Unknown callback function used, panic (q||\n)\ne\n");
}

TEST_F(TplTest, FullBlockDropsPiecesThatDoNotFit) {
  register_keep();
  Capture cap(dir_.file("stdout.txt"));
  EXPECT_EQ(tpl_show_linex("||begin_full"), 1);
  std::string fill(31990, 'f');  // 31990 + 10 = 32000: fits exactly
  EXPECT_EQ(tpl_show_linex(fill.c_str()), 1);
  EXPECT_EQ(tpl_show_linex("x"), 0);
  EXPECT_EQ(tpl_show_linex(""), 1);
  EXPECT_EQ(tpl_show_linex("||end_keep"), 1);
  EXPECT_EQ(cap.take(), "");
  EXPECT_EQ(got_block, fill);

  std::string over(31991, 'o');
  Capture cap2(dir_.file("stdout.txt"));
  tpl_show_linex("||begin_full");
  EXPECT_EQ(tpl_show_linex(over.c_str()), 0);
  EXPECT_EQ(tpl_show_linex("short"), 1);
  tpl_show_linex("||end_keep");
  EXPECT_EQ(cap2.take(), "");
  EXPECT_EQ(got_block, "short");
}

// The page goes to the stream the caller names, and back to the one before.
TEST_F(TplTest, OutputGoesWhereTheCallerSays) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&buf, &len);
  ASSERT_NE(mem, nullptr);
  tpl_var_add("who", "you");
  std::string page;
  {
    Capture cap(dir_.file("stdout.txt"));
    tpl_show_line("before ");
    FILE *was = tpl_set_output(mem);
    tpl_show_line("hello ||who||\n");
    EXPECT_EQ(mem, tpl_set_output(was));
    tpl_show_line("after");
    page = cap.take();
  }
  fclose(mem);
  EXPECT_EQ("hello you\n", std::string(buf, len));
  free(buf);
  EXPECT_EQ("before after", page);
}

TEST_F(TplTest, FirstRegisteredPrefixWinsAndTableIsBounded) {
  // In a child process, so the filled table does not outlive the test.
  EXPECT_EXIT(
      {
        block_calls = 0;
        tpl_callback("pre", keep_block);
        tpl_callback(
            "prefix", +[](char *) {
              _exit(3);
              return 0;
            });
        tpl_cb_fn("prefix||\n", const_cast<char *>("t"));
        if (block_calls != 1) _exit(4);
        int ok = 1;
        while (ok == 1) ok = tpl_callback("filler", keep_block);
        // The first refusal came once the table held 100 handlers; later
        // ones are refused too.
        if (tpl_callback("late", keep_block) != 0) _exit(5);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TplTest, HandlerLineGoesToTheLog) {
  ASSERT_EQ(emsg_open(dir_.file("t.log").c_str()), 1);
  static bool registered = false;
  if (!registered) {
    EXPECT_EQ(tpl_callback("logged", keep_block), 1);
    registered = true;
  }
  EXPECT_EQ(render("||begin_x\nz\n||end_logged||\n"), "");
  fflush(nullptr);
  std::string log = pvtest::read_file(dir_.file("t.log"));
  EXPECT_NE(log.find("Running callback function (logged)\n"), std::string::npos) << log;
}

}  // namespace
