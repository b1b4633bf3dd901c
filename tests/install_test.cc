// cmake --install into a temporary prefix: both programs, both manual pages
// and both bash completions land where a user looks for them, the installed
// programs print the project's version, and the manual pages render without
// a warning. make install PREFIX=... installs the same, with the programs
// stripped, from a tree already built.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/rating_fixture.h"

namespace {

using klv::test::TempDir;
using klv::test::shell_quoted;
using klv::test::slurp;

int sh(const std::string& command) {
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string project_version() {
  std::smatch m;
  const std::string cmake = slurp(KLV_SOURCE_DIR "/CMakeLists.txt");
  return std::regex_search(cmake, m, std::regex(R"(project\(klvrate VERSION ([0-9.]+))")) ? m[1].str()
                                                                                        : "";
}

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = dir_.file("prefix");
    ASSERT_EQ(sh("cmake --install " + shell_quoted(KLV_BINARY_DIR) + " --prefix " +
                 shell_quoted(prefix_) + " >" + shell_quoted(dir_.file("install.log")) + " 2>&1"),
              0)
        << slurp(dir_.file("install.log"));
  }
  TempDir dir_;
  std::string prefix_;
};

TEST_F(Install, ProgramsAndManualPagesLandUnderThePrefix) {
  const std::string version = project_version();
  ASSERT_FALSE(version.empty());
  for (const char* program : {"klvrate", "klvdb"}) {
    SCOPED_TRACE(program);
    const std::string path = prefix_ + "/bin/" + program;
    ASSERT_TRUE(executable_file(path));
    ASSERT_EQ(sh(shell_quoted(path) + " --version >" + shell_quoted(dir_.file("v")) + " 2>&1"), 0);
    EXPECT_EQ(slurp(dir_.file("v")), std::string(program) + " " + version + "\n");

    const std::string page = prefix_ + "/share/man/man1/" + program + ".1";
    EXPECT_EQ(slurp(page), slurp(std::string(KLV_SOURCE_DIR "/man/") + program + ".1"));
  }
}

// The completions land where bash-completion's loader looks for a program's
// file, and the installed one completes.
TEST_F(Install, BashCompletionsLandUnderThePrefix) {
  for (const char* program : {"klvrate", "klvdb"}) {
    SCOPED_TRACE(program);
    const std::string file = prefix_ + "/share/bash-completion/completions/" + program;
    EXPECT_EQ(slurp(file), slurp(std::string(KLV_BINARY_DIR "/completion/") + program));
    EXPECT_NE(slurp(file).find(std::string("complete -F _") + program + " " + program), std::string::npos);
  }
  const std::string script = dir_.file("c.sh");
  klv::test::spit(script, "source " + shell_quoted(prefix_ + "/share/bash-completion/completions/klvdb") +
                              "\nCOMP_WORDS=(klvdb dump T.DBF --format s)\nCOMP_CWORD=4\n_klvdb\n"
                              "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
  ASSERT_EQ(sh("bash --norc --noprofile " + shell_quoted(script) + " >" + shell_quoted(dir_.file("c.out")) +
               " 2>&1"),
            0);
  EXPECT_EQ(slurp(dir_.file("c.out")), "sql\n");
}

// The sections of an ELF file as readelf lists them.
std::string sections_of(const std::string& path, const std::string& scratch) {
  if (sh("readelf -S -W " + shell_quoted(path) + " >" + shell_quoted(scratch) + " 2>&1") != 0) return "";
  return slurp(scratch);
}

// make install PREFIX=P BUILD=TREE: the programs stripped of their symbols
// and debugging sections (the build tree's keep theirs), the pages and the
// completions beside them; the installed programs run.
TEST(MakeInstall, InstallsStrippedProgramsFromTheBuiltTree) {
  if (sh("command -v readelf >/dev/null 2>&1") != 0) GTEST_SKIP() << "readelf is not installed";
  TempDir dir;
  const std::string prefix = dir.file("usr");
  const std::string log = dir.file("make.log");
  ASSERT_EQ(sh("make -s -C " + shell_quoted(KLV_SOURCE_DIR) + " install PREFIX=" + shell_quoted(prefix) +
               " BUILD=" + shell_quoted(KLV_BINARY_DIR) + " >" + shell_quoted(log) + " 2>&1"),
            0)
      << slurp(log);
  const std::string version = project_version();
  for (const char* program : {"klvrate", "klvdb"}) {
    SCOPED_TRACE(program);
    const std::string built = sections_of(std::string(KLV_BINARY_DIR "/") + program, dir.file("b"));
    ASSERT_NE(built.find(".symtab"), std::string::npos) << "the build tree's program has its symbols";
    const std::string path = prefix + "/bin/" + program;
    ASSERT_TRUE(executable_file(path));
    const std::string installed = sections_of(path, dir.file("i"));
    ASSERT_NE(installed.find(".text"), std::string::npos) << installed;
    EXPECT_EQ(installed.find(".symtab"), std::string::npos) << installed;
    EXPECT_EQ(installed.find(".debug_"), std::string::npos) << installed;
    ASSERT_EQ(sh(shell_quoted(path) + " --version >" + shell_quoted(dir.file("v")) + " 2>&1"), 0);
    EXPECT_EQ(slurp(dir.file("v")), std::string(program) + " " + version + "\n");
    EXPECT_TRUE(std::ifstream(prefix + "/share/man/man1/" + program + ".1").good());
    EXPECT_TRUE(std::ifstream(prefix + "/share/bash-completion/completions/" + program).good());
  }
}

// A tree without the built programs installs nothing and says what to run.
TEST(MakeInstall, ATreeNotBuiltIsRefusedWithWhatToRun) {
  TempDir dir;
  const std::string prefix = dir.file("usr");
  const std::string log = dir.file("make.log");
  EXPECT_NE(sh("make -s -C " + shell_quoted(KLV_SOURCE_DIR) + " install PREFIX=" + shell_quoted(prefix) +
               " BUILD=" + shell_quoted(dir.file("no-tree")) + " >" + shell_quoted(log) + " 2>&1"),
            0);
  EXPECT_NE(slurp(log).find("holds no built klvrate and klvdb; run make build"), std::string::npos)
      << slurp(log);
  EXPECT_FALSE(std::filesystem::exists(prefix));
}

// groff with every warning on (-ww), output thrown away (-z): whatever it
// writes is a warning or an error of the page's roff.
TEST_F(Install, ManualPagesRenderWithoutWarnings) {
  if (sh("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
  for (const char* program : {"klvrate", "klvdb"}) {
    SCOPED_TRACE(program);
    const std::string page = prefix_ + "/share/man/man1/" + program + ".1";
    const std::string log = dir_.file(std::string(program) + ".log");
    for (const char* device : {"utf8", "ascii"}) {
      SCOPED_TRACE(device);
      EXPECT_EQ(sh(std::string("groff -man -T") + device + " -ww -z " + shell_quoted(page) + " 2>" +
                   shell_quoted(log)),
                0);
      EXPECT_EQ(slurp(log), "");
    }
    // Rendered, the page has its sections and names the other program.
    const std::string text = dir_.file(std::string(program) + ".txt");
    ASSERT_EQ(sh("groff -man -Tascii -P-cbou " + shell_quoted(page) + " >" + shell_quoted(text)), 0);
    const std::string rendered = slurp(text);
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES",
                                "SEE ALSO"}) {
      EXPECT_NE(rendered.find(section), std::string::npos) << section;
    }
    EXPECT_NE(rendered.find(std::string(program) == "klvrate" ? "klvdb(1)" : "klvrate(1)"),
              std::string::npos);
  }
}

// man(1) finds the installed pages through the prefix's manual tree.
TEST_F(Install, ManFindsThePagesUnderThePrefix) {
  if (sh("command -v man >/dev/null 2>&1") != 0) GTEST_SKIP() << "man is not installed";
  for (const char* program : {"klvrate", "klvdb"}) {
    SCOPED_TRACE(program);
    const std::string out = dir_.file("man.out");
    EXPECT_EQ(sh("MANWIDTH=80 MANPAGER=cat PAGER=cat man -M " + shell_quoted(prefix_ + "/share/man") +
                 " 1 " + program + " >" + shell_quoted(out) + " 2>&1"),
              0)
        << slurp(out);
    EXPECT_NE(slurp(out).find(program), std::string::npos);
  }
}

}  // namespace

namespace {

// make demo configures its own tree without the tests: the configure line
// the Makefile runs succeeds on a machine without GoogleTest and Google
// Benchmark (their packages made unfindable here), and the tree it makes
// builds klvrate and klvdb and no test.
TEST(Setup, TheDemoConfiguresWithoutTheTestFrameworks) {
  TempDir dir;
  const std::string tree = dir.file("demo-tree");
  ASSERT_EQ(sh("make -s -n -C " + shell_quoted(KLV_SOURCE_DIR) + " demo BUILD_DEMO=" + shell_quoted(tree) +
               " >" + shell_quoted(dir.file("plan")) + " 2>&1"),
            0)
      << slurp(dir.file("plan"));
  const std::string plan = slurp(dir.file("plan"));
  const std::string configure = plan.substr(0, plan.find('\n'));
  ASSERT_EQ(configure.rfind("cmake -S . -B ", 0), 0u) << plan;
  EXPECT_NE(configure.find("-DKLV_TESTS=OFF"), std::string::npos) << configure;
  EXPECT_NE(plan.find("--target klvrate klvdb"), std::string::npos) << plan;

  ASSERT_EQ(sh("cd " + shell_quoted(KLV_SOURCE_DIR) + " && " + configure +
               " -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >" +
               shell_quoted(dir.file("configure.log")) + " 2>&1"),
            0)
      << slurp(dir.file("configure.log"));
  ASSERT_EQ(sh("ninja -C " + shell_quoted(tree) + " -t targets all >" + shell_quoted(dir.file("targets")) +
               " 2>&1"),
            0);
  const std::string targets = slurp(dir.file("targets"));
  EXPECT_NE(targets.find("klvrate: "), std::string::npos);
  EXPECT_NE(targets.find("klvdb: "), std::string::npos);
  EXPECT_EQ(targets.find("_test"), std::string::npos);
}

}  // namespace
