// cmake --install into a temporary prefix: both programs and both manual
// pages land where a user looks for them, the installed programs print the
// project's version, and the manual pages render without a warning.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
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
