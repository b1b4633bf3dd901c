// cmake --install into a temporary prefix: both programs, both manual pages
// and both bash completions land where a user looks for them, the installed
// programs print the project's version, and the manual pages render without
// a warning. make install PREFIX=... installs the same, with the programs
// stripped, from a tree already built; package/deb.sh packs it for Debian.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>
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
                              "\nCOMP_LINE='klvdb dump T.DBF --format s'\nCOMP_POINT=${#COMP_LINE}\n"
                              "COMP_WORDS=(klvdb dump T.DBF --format s)\nCOMP_CWORD=4\n_klvdb klvdb s --format\n"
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

namespace {

// The lines of a command's standard output (its standard error kept in
// `err`), and its exit status.
struct Shown {
  int status = -1;
  std::string out;
  std::string err;
};
Shown shown(const TempDir& dir, const std::string& command) {
  Shown s;
  s.status = sh(command + " >" + shell_quoted(dir.file(".out")) + " 2>" + shell_quoted(dir.file(".err")));
  s.out = slurp(dir.file(".out"));
  s.err = slurp(dir.file(".err"));
  return s;
}

// The value of a field of a control file as dpkg-deb -f prints it.
std::string control_field(const TempDir& dir, const std::string& deb, const std::string& field) {
  std::string v = shown(dir, "dpkg-deb -f " + shell_quoted(deb) + " " + field).out;
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

// From "== Rated parcels" to the demo's closing words, which name the
// directories it ran in.
std::string demo_result(const std::string& out) {
  const std::size_t from = out.find("== Rated parcels");
  return from == std::string::npos ? "" : out.substr(from, out.find("The demo tables", from) - from);
}

// package/deb.sh over the tests' build tree: the package of the project's
// name and version, its control fields, every file owned by root where
// Debian puts it, and the installed programs rating the examples as the
// demo does.
class DebianPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps"}) {
      if (sh(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0)
        GTEST_SKIP() << tool << " is not installed (Debian's dpkg-dev)";
    }
    const Shown built = shown(dir_, std::string(KLV_SOURCE_DIR "/package/deb.sh ") +
                                        shell_quoted(KLV_BINARY_DIR) + " " + shell_quoted(dir_.file("out")));
    ASSERT_EQ(built.status, 0) << built.err;
    deb_ = built.out.substr(0, built.out.find('\n'));
  }
  TempDir dir_;
  std::string deb_;
};

TEST_F(DebianPackage, ItsControlFieldsComeFromTheProjectAndTheBinaries) {
  const std::string arch = shown(dir_, "dpkg --print-architecture").out;
  ASSERT_FALSE(arch.empty());
  const std::string version = project_version();
  EXPECT_EQ(deb_, dir_.file("out") + "/klvrate_" + version + "_" + arch.substr(0, arch.size() - 1) + ".deb");
  EXPECT_EQ(control_field(dir_, deb_, "Package"), "klvrate");
  EXPECT_EQ(control_field(dir_, deb_, "Version"), version);
  EXPECT_EQ(control_field(dir_, deb_, "Architecture") + "\n", arch);
  EXPECT_NE(control_field(dir_, deb_, "Maintainer").find('@'), std::string::npos);
  EXPECT_GT(std::atoi(control_field(dir_, deb_, "Installed-Size").c_str()), 100);
  // dpkg-shlibdeps names the C and C++ runtime libraries the programs link
  // (and, from a sanitizer build's tree, the sanitizers' runtimes).
  const std::string depends = control_field(dir_, deb_, "Depends");
  EXPECT_TRUE(std::regex_search(depends, std::regex(R"((^|, )libc6 \(>= [0-9.]+\)(,|$))"))) << depends;
  EXPECT_NE(depends.find("libstdc++6 (>= "), std::string::npos) << depends;
  EXPECT_EQ(control_field(dir_, deb_, "Description").rfind("rate the parcels of a dBASE III parcel table\n", 0), 0u);
  const Shown info = shown(dir_, "dpkg-deb -I " + shell_quoted(deb_));
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find(" md5sums"), std::string::npos) << info.out;
}

TEST_F(DebianPackage, ItsFilesLieWhereDebianPutsThem) {
  const Shown listing = shown(dir_, "dpkg-deb -c " + shell_quoted(deb_));
  ASSERT_EQ(listing.status, 0) << listing.err;
  // Path and mode of each file of the package, every one owned by root.
  std::map<std::string, std::string> files;
  static const std::regex kLine(R"(^(\S+) (\S+) +\d+ \S+ \S+ \./(\S*)$)");
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    EXPECT_EQ(m[2].str(), "root/root") << line;
    if (m[1].str()[0] == '-') files[m[3].str()] = m[1].str();
  }
  const std::string exe = "-rwxr-xr-x", doc = "-rw-r--r--";
  const std::string share = "usr/share/", examples = "usr/share/doc/klvrate/examples/";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"usr/bin/klvrate", exe},
      {"usr/bin/klvdb", exe},
      {share + "man/man1/klvrate.1.gz", doc},
      {share + "man/man1/klvdb.1.gz", doc},
      {share + "bash-completion/completions/klvrate", doc},
      {share + "bash-completion/completions/klvdb", doc},
      {share + "doc/klvrate/copyright", doc},
      {share + "doc/klvrate/changelog.gz", doc},
      {share + "doc/klvrate/README.md.gz", doc},
      {examples + "run.sh", exe},
      {examples + "fields/KLV.fields", doc},
      {examples + "tables/KLV.csv", doc},
      {examples + "tables/KLVSYS.csv", doc},
      {examples + "rates/ZP_RATES.csv", doc},
  };
  for (const auto& [path, mode] : expected) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(files.count(path)) << listing.out;
    EXPECT_EQ(files[path], mode);
  }
  // The examples are every file of the demo's fields, tables and rates.
  std::size_t demo_files = 0;
  for (const char* sub : {"fields", "tables", "rates"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(KLV_SOURCE_DIR "/demo/") + sub)) {
      ++demo_files;
      EXPECT_TRUE(files.count(examples + sub + "/" + entry.path().filename().string())) << entry.path();
    }
  }
  std::size_t shipped = 0;
  for (const auto& [path, mode] : files) shipped += path.rfind(examples, 0) == 0 && path != examples + "run.sh";
  EXPECT_EQ(shipped, demo_files);
  // Nothing but these under /usr.
  for (const auto& [path, mode] : files) EXPECT_EQ(path.rfind("usr/", 0), 0u) << path;
}

TEST_F(DebianPackage, ItsProgramsRunInAScratchRootAndRateTheExamples) {
  const std::string root = dir_.file("root");
  ASSERT_EQ(sh("dpkg-deb -x " + shell_quoted(deb_) + " " + shell_quoted(root)), 0);
  const std::string version = project_version();
  for (const char* program : {"klvrate", "klvdb"}) {
    SCOPED_TRACE(program);
    const std::string path = root + "/usr/bin/" + program;
    const Shown v = shown(dir_, shell_quoted(path) + " --version");
    EXPECT_EQ(v.out, std::string(program) + " " + version + "\n");
    if (sh("command -v readelf >/dev/null 2>&1") == 0) {
      const std::string sections = sections_of(path, dir_.file("sections"));
      ASSERT_NE(sections.find(".text"), std::string::npos) << sections;
      EXPECT_EQ(sections.find(".symtab"), std::string::npos);
      EXPECT_EQ(sections.find(".debug_"), std::string::npos);
    }
    // The page, uncompressed, is the source's; the completion the build's.
    const Shown page = shown(dir_, "gzip -dc " + shell_quoted(root + "/usr/share/man/man1/" + program + ".1.gz"));
    EXPECT_EQ(page.out, slurp(std::string(KLV_SOURCE_DIR "/man/") + program + ".1"));
    EXPECT_EQ(slurp(root + "/usr/share/bash-completion/completions/" + program),
              slurp(std::string(KLV_BINARY_DIR "/completion/") + program));
  }
  const Shown changelog = shown(dir_, "gzip -dc " + shell_quoted(root + "/usr/share/doc/klvrate/changelog.gz"));
  EXPECT_EQ(changelog.out.rfind("klvrate (" + version + ") ", 0), 0u) << changelog.out;
  EXPECT_NE(slurp(root + "/usr/share/doc/klvrate/copyright").find("Files: *"), std::string::npos);

  // The installed examples' run, with the installed programs, rates the
  // demo's parcels as the demo of the build tree does.
  const Shown installed = shown(dir_, shell_quoted(root + "/usr/share/doc/klvrate/examples/run.sh") + " " +
                                          shell_quoted(root + "/usr/bin") + " " + shell_quoted(dir_.file("work")));
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("\nJob Complete...\n"), std::string::npos) << installed.out;
  EXPECT_NE(installed.out.find("187 parcels rated"), std::string::npos) << installed.out;
  EXPECT_NE(installed.out.find("4 unweighed"), std::string::npos);
  EXPECT_NE(installed.out.find("3 already rated"), std::string::npos);
  const Shown built = shown(dir_, std::string(KLV_SOURCE_DIR "/demo/run.sh ") + shell_quoted(KLV_BINARY_DIR) +
                                      " " + shell_quoted(dir_.file("built-work")));
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  EXPECT_FALSE(demo_result(installed.out).empty());
  EXPECT_EQ(demo_result(installed.out), demo_result(built.out));
  EXPECT_EQ(slurp(dir_.file("work/data/KLV.DBF")), slurp(dir_.file("built-work/data/KLV.DBF")));
}

// Installed, the examples' run wants the working directory named, and never
// empties a directory that holds anything but an earlier demo.
TEST_F(DebianPackage, TheExamplesRunRefusesToEmptyADirectoryOfAnotherUse) {
  const std::string root = dir_.file("root");
  ASSERT_EQ(sh("dpkg-deb -x " + shell_quoted(deb_) + " " + shell_quoted(root)), 0);
  const std::string run = shell_quoted(root + "/usr/share/doc/klvrate/examples/run.sh") + " " +
                          shell_quoted(root + "/usr/bin");
  const Shown unnamed = shown(dir_, run);
  EXPECT_EQ(unnamed.status, 2);
  EXPECT_EQ(unnamed.err, "demo: name the working directory to make: run.sh PROGRAM_DIR WORK_DIR\n");
  EXPECT_FALSE(std::filesystem::exists(root + "/usr/bin/demo"));
  std::filesystem::create_directory(dir_.file("mine"));
  klv::test::spit(dir_.file("mine/notes.txt"), "keep me");
  const Shown other = shown(dir_, run + " " + shell_quoted(dir_.file("mine")));
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("is not empty and holds no earlier demo"), std::string::npos) << other.err;
  EXPECT_EQ(slurp(dir_.file("mine/notes.txt")), "keep me");
}

// lintian, where it is installed, finds no error in the package.
TEST_F(DebianPackage, LintianFindsNoError) {
  if (sh("command -v lintian >/dev/null 2>&1") != 0) GTEST_SKIP() << "lintian is not installed";
  const Shown lint = shown(dir_, "lintian --no-tag-display-limit " + shell_quoted(deb_));
  EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;
  EXPECT_EQ(lint.out.find("W: "), std::string::npos) << lint.out;
}

}  // namespace

namespace {

// make test runs ctest through tests/ctest.sh: on a project of its own with
// GoogleTest tests (one skipped with its reason, one with a long name, one
// failing), the lines carry no padding and no start lines, each skipped
// test is listed with the reason GTEST_SKIP gave, and ctest's failure is the
// script's exit status.
TEST(Setup, MakeTestShowsWhyATestWasSkippedInShortLines) {
  TempDir dir;
  const std::string project = dir.file("project");
  std::filesystem::create_directory(project);
  klv::test::spit(project + "/CMakeLists.txt",
                  "cmake_minimum_required(VERSION 3.25)\nproject(t CXX)\nfind_package(GTest REQUIRED)\n"
                  "include(GoogleTest)\nenable_testing()\nadd_executable(t t.cc)\n"
                  "target_link_libraries(t GTest::gtest GTest::gtest_main)\ngtest_discover_tests(t)\n");
  klv::test::spit(project + "/t.cc",
                  "#include <gtest/gtest.h>\n"
                  "TEST(Tool, SkipsItself) { GTEST_SKIP() << \"frob is not installed\"; }\n"
                  "TEST(Tool, HasANameLongerThanEveryOtherTestsNameByFarSoThatCtestPadsTheOthers) {}\n"
                  "TEST(Tool, Fails) { if (std::getenv(\"FAIL\")) FAIL() << \"it broke\"; }\n");
  const std::string tree = dir.file("tree");
  ASSERT_EQ(sh("cmake -S " + shell_quoted(project) + " -B " + shell_quoted(tree) + " -G Ninja >" +
               shell_quoted(dir.file("log")) + " 2>&1 && cmake --build " + shell_quoted(tree) + " >>" +
               shell_quoted(dir.file("log")) + " 2>&1"),
            0)
      << slurp(dir.file("log"));
  const std::string run = std::string(KLV_SOURCE_DIR "/tests/ctest.sh ") + shell_quoted(tree) + " -j 2";
  const Shown passing = shown(dir, run);
  EXPECT_EQ(passing.status, 0) << passing.out << passing.err;
  EXPECT_NE(passing.out.find("\n1 test skipped, and why:\n  Tool.SkipsItself: frob is not installed\n"),
            std::string::npos)
      << passing.out;
  EXPECT_NE(passing.out.find(": Tool.SkipsItself ***Skipped"), std::string::npos) << passing.out;
  EXPECT_NE(passing.out.find(": Tool.HasANameLongerThanEveryOtherTestsNameByFarSoThatCtestPadsTheOthers Passed"),
            std::string::npos)
      << passing.out;
  EXPECT_EQ(passing.out.find("..."), std::string::npos) << passing.out;
  EXPECT_EQ(passing.out.find("Start "), std::string::npos) << passing.out;

  const Shown failing = shown(dir, "FAIL=1 " + run);
  EXPECT_NE(failing.status, 0);
  EXPECT_NE(failing.out.find("it broke"), std::string::npos) << failing.out;
  EXPECT_NE(failing.out.find("Tool.SkipsItself: frob is not installed"), std::string::npos) << failing.out;
}

}  // namespace
