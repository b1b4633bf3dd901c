// The bash completions of klvrate and klvdb, as the build tree configures
// them and cmake --install installs them: each file is sourced in a bash
// without bash-completion, and its function is called as bash calls it
// (COMP_LINE and COMP_POINT, COMP_WORDS and COMP_CWORD, the command's name
// first), the built programs on PATH; COMPREPLY is what it offers, as
// readline takes it (the part of the word after its last = or @). Then in a
// real interactive bash on a pseudo-terminal, with bash-completion loading
// the installed files, Tab completes the typed line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/job_support.h"
#include "tests/support/rating_fixture.h"

namespace {

using klv::test::TempDir;
using klv::test::shell_quoted;
using klv::test::slurp;
using klv::test::spit;

struct Offer {
  std::vector<std::string> words;  // the line's words, the last one the word being completed
  std::vector<std::string> reply;  // COMPREPLY, in any order
};

// COMPREPLY of the completion function for the line of these words, in
// dir, one reply a line, sorted.
std::vector<std::string> complete(const TempDir& dir, const std::string& script,
                                  const std::string& function, const std::vector<std::string>& words) {
  std::string array, line;
  for (const auto& w : words) {
    array += " " + shell_quoted(w);
    line += (line.empty() ? "" : " ") + w;
  }
  const std::string body = "PATH=" + shell_quoted(KLV_BINARY_DIR) + ":$PATH\nsource " + shell_quoted(script) +
                           " || exit 3\nCOMP_LINE=" + shell_quoted(line) + "\nCOMP_POINT=${#COMP_LINE}\n" +
                           "COMP_WORDS=(" + array + ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\n" +
                           function + " " + shell_quoted(words[0]) + " " + shell_quoted(words.back()) +
                           " || exit 4\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  spit(dir.file(".complete.sh"), body);
  const std::string cmd = "cd " + shell_quoted(dir.path()) + " && bash --norc --noprofile .complete.sh >.reply 2>.errors";
  const int raw = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << slurp(dir.file(".errors"));
  EXPECT_EQ(slurp(dir.file(".errors")), "");
  std::vector<std::string> reply;
  const std::string text = slurp(dir.file(".reply"));
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end != at) reply.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(reply.begin(), reply.end());
  return reply;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A directory with a table of each letter case, an index, a CSV file, a
// subdirectory with a table and an index, and a file of none of these kinds.
void write_files(const TempDir& dir) {
  for (const char* name : {"A.DBF", "b.dbf", "X.NDX", "rows.csv", "notes.txt", "KLV.fields", ".complete.sh"})
    spit(dir.file(name), "");
  std::filesystem::create_directory(dir.file("sub"));
  spit(dir.file("sub/C.DBF"), "");
  spit(dir.file("sub/C.NDX"), "");
  spit(dir.file("sub/D.fields"), "");
}

// A table T.DBF of three fields, made by klvdb.
void write_table(const TempDir& dir) {
  spit(dir.file("t.csv"), "ZONEKEY,WEIGHT,PRICE\n");
  ASSERT_EQ(std::system(("cd " + shell_quoted(dir.path()) + " && " KLV_BINARY_DIR
                         "/klvdb import T.DBF --fields ZONEKEY:C:4,WEIGHT:N:3,PRICE:N:6:2 t.csv >/dev/null")
                            .c_str()),
            0);
}

const std::string kKlvrate = KLV_BINARY_DIR "/completion/klvrate";
const std::string kKlvdb = KLV_BINARY_DIR "/completion/klvdb";

TEST(Completion, KlvdbOffersSubcommandsOptionsValuesAndFiles) {
  const std::vector<Offer> offers = {
      {{"klvdb", ""},
       {"info", "dump", "import", "append", "index", "check", "recover", "convert", "set", "delete", "undelete",
        "unrate", "--help", "--version"}},
      {{"klvdb", "u"}, {"undelete", "unrate"}},
      {{"klvdb", "set", ""}, {"A.DBF", "b.dbf", "sub/"}},
      {{"klvdb", "unrate", "A.DBF", "--"}, {"--record", "--help"}},
      {{"klvdb", "delete", "A.DBF", "--record", ""}, {}},
      {{"klvdb", "delete", "A.DBF", "--record="}, {}},
      {{"klvdb", "set", "A.DBF", ""}, {}},
      {{"klvdb", "i"}, {"info", "import", "index"}},
      {{"klvdb", "dump", "A.DBF", "--format", ""}, {"csv", "json", "sql", "table"}},
      {{"klvdb", "dump", "A.DBF", "--format", "j"}, {"json"}},
      {{"klvdb", "convert", "A.DBF", "--codepage", ""}, {"437", "850", "1252", "latin1"}},
      {{"klvdb", "append", "A.DBF", "--codepage", ""}, {"437", "850", "1252", "latin1", "raw"}},
      {{"klvdb", "import", "N.DBF", "--codepage", "l"}, {"latin1"}},
      {{"klvdb", "convert", "A.DBF", "--"}, {"--codepage", "--help"}},
      {{"klvdb", "append", "A.DBF", "--i"}, {"--index", "--ignore-extra-columns"}},
      {{"klvdb", "check", "A.DBF", "X.NDX", "--"}, {"--key", "--numeric", "--help"}},
      {{"klvdb", "dump", ""}, {"A.DBF", "b.dbf", "sub/"}},
      {{"klvdb", "dump", "sub/"}, {"sub/C.DBF"}},
      {{"klvdb", "check", "sub/C.DBF", "sub/"}, {"sub/C.NDX"}},
      {{"klvdb", "info", ""}, {"A.DBF", "b.dbf", "X.NDX", "sub/"}},
      {{"klvdb", "check", "A.DBF", ""}, {"X.NDX", "sub/"}},
      {{"klvdb", "index", "--key", "W", "A.DBF", ""}, {"X.NDX", "sub/"}},
      {{"klvdb", "append", "A.DBF", ""}, {"rows.csv", "sub/"}},
      {{"klvdb", "append", "A.DBF", "rows.csv", "--index", ""}, {"X.NDX", "sub/"}},
      {{"klvdb", "import", "N.DBF", "--like", ""}, {"A.DBF", "b.dbf", "sub/"}},
      {{"klvdb", "dump", "A.DBF", "--fields", ""}, {}},
      {{"klvdb", "nosuch", ""}, {}},
      // --option=VALUE: readline replaces the part after the =.
      {{"klvdb", "dump", "A.DBF", "--format="}, {"csv", "json", "sql", "table"}},
      {{"klvdb", "dump", "A.DBF", "--format=j"}, {"json"}},
      {{"klvdb", "convert", "A.DBF", "--codepage=1"}, {"1252"}},
      {{"klvdb", "append", "A.DBF", "--codepage="}, {"437", "850", "1252", "latin1", "raw"}},
      {{"klvdb", "append", "A.DBF", "rows.csv", "--index="}, {"X.NDX", "sub/"}},
      {{"klvdb", "append", "A.DBF", "rows.csv", "--index=sub/"}, {"sub/C.NDX"}},
      {{"klvdb", "import", "N.DBF", "--like=s"}, {"sub/"}},
      {{"klvdb", "append", "A.DBF", "--index=X.NDX", ""}, {"rows.csv", "sub/"}},
      {{"klvdb", "dump", "--format=csv", ""}, {"A.DBF", "b.dbf", "sub/"}},
      // --fields @FILE: the field list files, readline replacing the part
      // after the @.
      {{"klvdb", "import", "N.DBF", "--fields", "@"}, {"KLV.fields", "notes.txt", "sub/"}},
      {{"klvdb", "import", "N.DBF", "--fields", "@K"}, {"KLV.fields"}},
      {{"klvdb", "import", "N.DBF", "--fields", "@sub/"}, {"sub/D.fields"}},
      {{"klvdb", "import", "N.DBF", "--fields=@K"}, {"KLV.fields"}},
      {{"klvdb", "import", "N.DBF", "--fields", "NAME:C:30"}, {}},
      {{"klvdb", "info", "--fields", ""}, {"A.DBF", "b.dbf", "X.NDX", "sub/"}},
  };
  TempDir dir;
  write_files(dir);
  for (const Offer& o : offers) {
    std::string shown;
    for (const auto& w : o.words) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(complete(dir, kKlvdb, "_klvdb", o.words), sorted(o.reply));
  }
}

// set offers the table's fields as FIELD= once the record is named, by the
// program the words start with.
TEST(Completion, KlvdbSetOffersTheTablesFields) {
  TempDir dir;
  spit(dir.file("rows.csv"), "INVOICE,WEIGHT\nP1,3\n");
  ASSERT_EQ(std::system(("cd " + shell_quoted(dir.path()) + " && " KLV_BINARY_DIR
                         "/klvdb import KLV.DBF --fields INVOICE:C:13,WEIGHT:N:3,WIDTH:N:3 rows.csv >/dev/null")
                            .c_str()),
            0);
  const std::string klvdb = KLV_BINARY_DIR "/klvdb";
  const std::vector<Offer> offers = {
      {{klvdb, "set", "KLV.DBF", "P1", ""}, {"INVOICE=", "WEIGHT=", "WIDTH="}},
      {{klvdb, "set", "KLV.DBF", "P1", "WEIGHT=4", "W"}, {"WEIGHT=", "WIDTH="}},
      {{klvdb, "set", "KLV.DBF", "--record", "1", "I"}, {"INVOICE="}},
      {{klvdb, "set", "KLV.DBF", "--record=1", "I"}, {"INVOICE="}},
      {{klvdb, "set", "KLV.DBF", "P1", "WEIGHT="}, {}},
      {{klvdb, "set", "KLV.DBF", ""}, {}},
  };
  for (const Offer& o : offers) {
    std::string shown;
    for (const auto& w : o.words) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(complete(dir, kKlvdb, "_klvdb", o.words), sorted(o.reply));
  }
}

// The names of a table's fields for --key and dump's --fields, the last of
// a key's + or a list's commas completed.
TEST(Completion, KlvdbOffersTheTablesFieldNames) {
  const std::vector<Offer> offers = {
      {{"klvdb", "index", "T.DBF", "T.NDX", "--key", ""}, {"ZONEKEY", "WEIGHT", "PRICE"}},
      {{"klvdb", "index", "T.DBF", "T.NDX", "--key", "ZONEKEY+W"}, {"ZONEKEY+WEIGHT"}},
      {{"klvdb", "check", "T.DBF", "T.NDX", "--key=P"}, {"PRICE"}},
      {{"klvdb", "index", "--key", "Z"}, {}},
      {{"klvdb", "dump", "T.DBF", "--fields", "ZONEKEY,P"}, {"ZONEKEY,PRICE"}},
      {{"klvdb", "dump", "--fields", "W"}, {}},
      {{"klvdb", "dump", "NOSUCH.DBF", "--fields", ""}, {}},
  };
  TempDir dir;
  write_table(dir);
  for (const Offer& o : offers) {
    std::string shown;
    for (const auto& w : o.words) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(complete(dir, kKlvdb, "_klvdb", o.words), sorted(o.reply));
  }
}

// --quote offers the fields a parcel gives, as klvrate --quote --fields
// lists them, less those given already: not the ones the rating writes.
TEST(Completion, KlvrateOffersOptionsFormatsAndParcelFields) {
  const std::vector<Offer> offers = {
      {{"klvrate", ""},
       {"--quiet", "-q", "--keep-going", "-k", "--failures", "--quote", "--explain", "--record", "--audit",
        "--format", "--help", "-h", "--version"}},
      {{"klvrate", "-k", "--f"}, {"--failures", "--format"}},
      {{"klvrate", "--audit", "--k"}, {}},
      {{"klvrate", "--q"}, {"--quiet", "--quote"}},
      {{"klvrate", "--explain", "P1", "--format", ""}, {"text", "json"}},
      {{"klvrate", "--explain", "P1", "--format="}, {"text", "json"}},
      {{"klvrate", "--quote", "ZIP=1", "--format=j"}, {"json"}},
      {{"klvrate", "--quote", "WEI"}, {"WEIGHT="}},
      {{"klvrate", "--quote", "wei"}, {"WEIGHT="}},
      {{"klvrate", "--quote", "WEIGHT=5", "ZI"}, {"ZIP="}},
      {{"klvrate", "--quote", "WEIGHT=5", "ZO"}, {"ZONE="}},
      {{"klvrate", "--quote", "WEIGHT=5", "WEI"}, {}},
      {{"klvrate", "--quote", "COD_"}, {"COD_AMOUNT=", "COD_PRT="}},
      {{"klvrate", "--quote", "T_"}, {}},
      {{"klvrate", "--quote", "MANIF"}, {}},
      {{"klvrate", "--quote", "HZT_C"}, {"HZT_CHARGE="}},
      {{"klvrate", "--quote", "ZIP=94"}, {}},
      {{"klvrate", "--quote", "ZIP=94", "--f"}, {"--format"}},
      {{"klvrate", "--quote", "--f"}, {"--fields", "--format"}},
      {{"klvrate", "--explain", ""}, {}},
  };
  TempDir dir;
  for (const Offer& o : offers) {
    std::string shown;
    for (const auto& w : o.words) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(complete(dir, kKlvrate, "_klvrate", o.words), sorted(o.reply));
  }
}

// With a parcel table of its own in the data directory, --quote offers its
// fields: a field the standard layout lacks, none it lacks.
TEST(Completion, KlvrateOffersTheFieldsOfTheParcelTableThere) {
  TempDir dir;
  klv::test::write_settings(dir);
  std::vector<klv::test::FieldDef> fields;
  for (const auto& f : klv::test::parcel_fields())
    if (f.name != "TRACKER") fields.push_back(f);
  fields.push_back({"NOTE", 'C', 4, 0});
  klv::test::write_parcels(dir, {}, fields);
  EXPECT_EQ(complete(dir, kKlvrate, "_klvrate", {"klvrate", "--quote", "NO"}), sorted({"NOTE="}));
  EXPECT_EQ(complete(dir, kKlvrate, "_klvrate", {"klvrate", "--quote", "TRA"}), sorted({}));
  std::filesystem::remove(dir.file("KLV.DBF"));
  EXPECT_EQ(complete(dir, kKlvrate, "_klvrate", {"klvrate", "--quote", "TRA"}), sorted({"TRACKER="}));
}

// Sourcing registers each function for its program, as bash-completion's
// loader expects of a file in completions/.
TEST(Completion, SourcingRegistersTheFunctionForTheProgram) {
  TempDir dir;
  for (const auto& [script, line] : {std::pair{kKlvrate, std::string("complete -F _klvrate klvrate")},
                                     std::pair{kKlvdb, std::string("complete -F _klvdb klvdb")}}) {
    SCOPED_TRACE(script);
    spit(dir.file("c.sh"), "source " + shell_quoted(script) + "\ncomplete -p\n");
    ASSERT_EQ(std::system(("bash --norc --noprofile " + shell_quoted(dir.file("c.sh")) + " >" +
                           shell_quoted(dir.file("c.out")) + " 2>&1")
                              .c_str()),
              0);
    EXPECT_NE(slurp(dir.file("c.out")).find(line), std::string::npos) << slurp(dir.file("c.out"));
  }
}

}  // namespace

namespace {

using klv::test::TempDir;
using klv::test::shell_quoted;
using klv::test::slurp;
using klv::test::spit;

// An interactive bash on a pseudo-terminal, with bash-completion loaded and
// the completions and programs that cmake --install put under `prefix`
// found as an installed system finds them (XDG_DATA_DIRS, PATH). Ctrl-T
// prints readline's line between << and >>; Ctrl-U empties it.
class Terminal {
 public:
  Terminal(const TempDir& dir, const std::string& prefix) {
    spit(dir.file(".bashrc"),
         "source /usr/share/bash-completion/bash_completion\n"
         "export XDG_DATA_DIRS=" + shell_quoted(prefix + "/share") + ":/usr/share\n"
         "PATH=" + shell_quoted(prefix + "/bin") + ":$PATH\n"
         "PS1='$ '\nHISTFILE=/dev/null\n"
         "bind 'set bell-style none'\nbind 'set enable-bracketed-paste off'\n"
         "bind 'set show-all-if-ambiguous on'\nbind 'set completion-query-items 0'\n"
         "bind 'set page-completions off'\n"
         "bind -x '\"\\C-t\": printf \"<<%s>>\\n\" \"$READLINE_LINE\"'\n"
         "cd " + shell_quoted(dir.path()) + "\n");
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave = ::ptsname(master_);
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 250;
    ::ioctl(master_, TIOCSWINSZ, &size);
    const std::string rc = dir.file(".bashrc");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int fd = ::open(slave.c_str(), O_RDWR);
      if (fd < 0) ::_exit(127);
      ::ioctl(fd, TIOCSCTTY, 0);
      for (int std_fd = 0; std_fd < 3; ++std_fd) ::dup2(fd, std_fd);
      if (fd > 2) ::close(fd);
      ::close(master_);
      ::setenv("TERM", "dumb", 1);
      ::execlp("bash", "bash", "--noprofile", "--rcfile", rc.c_str(), "-i", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return master_ >= 0 && pid_ > 0; }

  // Reads until the shell's first prompt; keys typed before it would reach
  // the terminal's own line editing, not readline's.
  bool prompted() {
    read_until([this] { return shown_.find("$ ") != std::string::npos; });
    return shown_.find("$ ") != std::string::npos;
  }

  // Types the keys, then reads until the terminal has shown `count` lines
  // <<...>> in all (or 20 s have passed); returns everything shown.
  std::string type(const std::string& keys, int count) {
    (void)!::write(master_, keys.data(), keys.size());
    read_until([&] { return shown_markers() >= count; });
    return shown_;
  }

  // The lines readline held at each Ctrl-T, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (std::size_t at = shown_.find("<<"); at != std::string::npos; at = shown_.find("<<", at + 2)) {
      const std::size_t end = shown_.find(">>", at);
      if (end == std::string::npos) break;
      out.push_back(shown_.substr(at + 2, end - at - 2));
    }
    return out;
  }

 private:
  template <typename Done>
  void read_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown_.append(buf, static_cast<std::size_t>(n));
    }
  }
  int shown_markers() const { return static_cast<int>(lines().size()); }
  int master_ = -1;
  pid_t pid_ = -1;
  std::string shown_;
};

struct Typed {
  std::string keys;      // what is typed before Tab
  std::string tabs;      // one Tab, or two to list
  std::string becomes;   // readline's line after them
};

TEST(CompletionInATerminal, TabCompletesTheTypedLine) {
  if (!std::filesystem::exists("/usr/share/bash-completion/bash_completion"))
    GTEST_SKIP() << "bash-completion is not installed";
  TempDir dir;
  const std::string prefix = dir.file("prefix");
  ASSERT_EQ(std::system(("cmake --install " + shell_quoted(KLV_BINARY_DIR) + " --prefix " + shell_quoted(prefix) +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  spit(dir.file("KLV.fields"), "INVOICE:C:13\n");
  std::filesystem::create_directory(dir.file("lists"));
  spit(dir.file("lists/L.fields"), "INVOICE:C:13\n");
  spit(dir.file("A.DBF"), "");
  spit(dir.file("t.csv"), "ZONEKEY,WEIGHT\n");
  ASSERT_EQ(std::system(("cd " + shell_quoted(dir.path()) + " && " KLV_BINARY_DIR
                         "/klvdb import T.DBF --fields ZONEKEY:C:4,WEIGHT:N:3 t.csv >/dev/null")
                            .c_str()),
            0);
  const std::vector<Typed> cases = {
      {"klvdb import NEW.DBF --fields @KL", "\t", "klvdb import NEW.DBF --fields @KLV.fields "},
      {"klvdb import NEW.DBF --fields=@KL", "\t", "klvdb import NEW.DBF --fields=@KLV.fields "},
      {"klvdb import NEW.DBF --fields @li", "\t", "klvdb import NEW.DBF --fields @lists/"},
      {"klvdb import NEW.DBF --fields @lists/", "\t", "klvdb import NEW.DBF --fields @lists/L.fields "},
      {"klvdb dump A.DBF --format=j", "\t", "klvdb dump A.DBF --format=json "},
      {"klvdb dump A.DBF --format s", "\t", "klvdb dump A.DBF --format sql "},
      {"klvdb convert A.DBF --codepage=la", "\t", "klvdb convert A.DBF --codepage=latin1 "},
      {"klvdb index T.DBF T.NDX --key=ZO", "\t", "klvdb index T.DBF T.NDX --key=ZONEKEY "},
      {"klvrate --explain P1 --format=t", "\t", "klvrate --explain P1 --format=text "},
      {"klvrate --quote WEI", "\t", "klvrate --quote WEIGHT="},
      {"klvrate --quote INVOICE=P1 T_C", "\t", "klvrate --quote INVOICE=P1 T_C"},
  };
  Terminal t(dir, prefix);
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.prompted());
  int markers = 0;
  for (const Typed& c : cases) {
    SCOPED_TRACE(c.keys);
    markers += 1;
    const std::string shown = t.type(c.keys + c.tabs + "\x14\x15", markers);
    const std::vector<std::string> lines = t.lines();
    ASSERT_EQ(static_cast<int>(lines.size()), markers) << shown;
    EXPECT_EQ(lines.back(), c.becomes);
  }
  // Two offers or more are listed under the line: the fields a parcel
  // gives, not the ones the rating writes.
  const std::string before = t.type("klvrate --quote COD_\x14", markers + 1);
  const std::string listed = t.type("\t\x14\x15", markers + 2);
  const std::string list = listed.substr(before.size());
  EXPECT_NE(list.find("COD_AMOUNT="), std::string::npos) << list;
  EXPECT_NE(list.find("COD_PRT="), std::string::npos) << list;
  EXPECT_EQ(list.find("COD_CHARGE"), std::string::npos) << list;
  EXPECT_EQ(list.find("COD_PAID"), std::string::npos) << list;
}

}  // namespace
