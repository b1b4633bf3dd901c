// The command line of the built klvrate and klvdb: --quiet (-q) runs the job
// without its progress line; any other argument never starts a run (nothing
// in the working directory is opened or changed): --help and -h print the
// usage, --version the version project() in CMakeLists.txt gives, anything
// else is a usage error with status 2, told in one line and a pointer to
// --help.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/job_support.h"
#include "tests/support/rating_fixture.h"
#include "tests/support/rating_world.h"

namespace {

using klv::test::TempDir;
using klv::test::shell_quoted;
using klv::test::slurp;
namespace fs = std::filesystem;

struct ProgramRun {
  std::string out, err;
  int status = -1;
};

ProgramRun run(const TempDir& dir, const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = "cd " + shell_quoted(dir.path()) + " && " +
                    shell_quoted(std::string(KLV_BINARY_DIR "/") + program);
  for (const auto& a : args) cmd += " " + shell_quoted(a);
  cmd += " </dev/null >" + shell_quoted(dir.file(".out")) + " 2>" + shell_quoted(dir.file(".err"));
  const int raw = std::system(cmd.c_str());
  ProgramRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(dir.file(".out"));
  r.err = slurp(dir.file(".err"));
  fs::remove(dir.file(".out"));
  fs::remove(dir.file(".err"));
  return r;
}

// The version as CMakeLists.txt's project() states it, read from the source,
// so that a program printing any other copy is caught.
std::string project_version() {
  const std::string cmake = slurp(KLV_SOURCE_DIR "/CMakeLists.txt");
  std::smatch m;
  if (!std::regex_search(cmake, m, std::regex(R"(project\(klvrate VERSION ([0-9.]+))"))) return "";
  return m[1];
}

// A working directory the job would rate at once: settings, and one parcel
// that needs rating in KLV.DBF (DATA_DIR "."), no KLV.NDX yet.
void write_runnable_world(const TempDir& dir) {
  klv::test::write_settings(dir);
  klv::test::write_parcels(dir, {{klv::test::unweighed_parcel("INV1")}});
}

// Every file of the directory with its bytes.
std::vector<std::pair<std::string, std::string>> snapshot(const TempDir& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : fs::directory_iterator(dir.path()))
    files.emplace_back(e.path().filename().string(), slurp(e.path().string()));
  std::sort(files.begin(), files.end());
  return files;
}

TEST(KlvrateArguments, HelpPrintsTheUsageAndStartsNoRun) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    TempDir dir;
    write_runnable_world(dir);
    const auto before = snapshot(dir);
    const ProgramRun r = run(dir, "klvrate", {flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: klvrate", 0), 0u) << r.out;
    // What it does, where it looks for its tables, its exit statuses.
    for (const char* part : {"KLV.DBF", "KLV.NDX", "KLVSYS.DBF", "current directory", "DATA_DIR",
                             "Exit status: 0", "1 the run failed", "2 a usage error"}) {
      EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(r.out.find("Processing parcel data"), std::string::npos);
    EXPECT_EQ(snapshot(dir), before);
  }
}

TEST(KlvrateArguments, VersionIsTheProjectsVersion) {
  const std::string version = project_version();
  ASSERT_FALSE(version.empty());
  TempDir dir;
  write_runnable_world(dir);
  const auto before = snapshot(dir);
  const ProgramRun rate = run(dir, "klvrate", {"--version"});
  EXPECT_EQ(rate.status, 0);
  EXPECT_EQ(rate.out, "klvrate " + version + "\n");
  EXPECT_EQ(rate.err, "");
  const ProgramRun db = run(dir, "klvdb", {"--version"});
  EXPECT_EQ(db.status, 0);
  EXPECT_EQ(db.out, "klvdb " + version + "\n");
  EXPECT_EQ(db.err, "");
  EXPECT_EQ(snapshot(dir), before);
}

// A usage error says in one line what was wrong, naming the argument, and
// points to --help, without the usage text: standard error holds exactly the
// two lines.
TEST(KlvrateArguments, AnyOtherArgumentIsAUsageErrorAndStartsNoRun) {
  struct Case {
    std::vector<std::string> args;
    std::string named;  // what the first line names
  };
  const std::vector<Case> cases = {
      {{"-x"}, "'-x'"},
      {{"--verbose"}, "'--verbose'"},
      {{"KLV.DBF"}, "'KLV.DBF'"},
      {{""}, "''"},
      {{"--"}, "'--'"},
      {{"-help"}, "'-help'"},
      {{"--help", "--help"}, "--help"},
      {{"--version", "x"}, "--version"},
      {{"--help=yes"}, "'--help=yes'"},
      {{"-hv"}, "'-hv'"},
      {{"--quiet=yes"}, "'--quiet=yes'"},
      {{"-qq"}, "'-qq'"},
      {{"--quiet", "--help"}, "--help"},
      {{"-q", "--version"}, "--version"},
      {{"--quiet", "KLV.DBF"}, "'KLV.DBF'"},
      {{"-q", "-x"}, "'-x'"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    TempDir dir;
    write_runnable_world(dir);
    const auto before = snapshot(dir);
    const ProgramRun r = run(dir, "klvrate", c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "standard output belongs to the job's own messages";
    const std::size_t first_end = r.err.find('\n');
    ASSERT_NE(first_end, std::string::npos) << r.err;
    const std::string first = r.err.substr(0, first_end);
    EXPECT_EQ(first.rfind("klvrate: ", 0), 0u) << r.err;
    EXPECT_NE(first.find(c.named), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(first_end + 1), "Try 'klvrate --help'.\n") << r.err;
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(dir), before);
  }
}

// The usage names the option that leaves out the progress line.
TEST(KlvrateArguments, HelpNamesQuiet) {
  TempDir dir;
  const ProgramRun r = run(dir, "klvrate", {"--help"});
  EXPECT_EQ(r.out.rfind("Usage: klvrate [--quiet | -q]\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("-q, --quiet"), std::string::npos) << r.out;
}

// Standard error without the run's time, which differs between runs.
std::string timeless(const std::string& err) {
  return std::regex_replace(err, std::regex(R"(in \d+\.\d\d s)"), "in T s");
}

// --quiet and -q: the same run, the same tables and the same standard error;
// standard output is the usual one without the progress text (no "Working on
// Invoice" and no backspace), every other message in its place: for a run
// that succeeds, and for one that fails at its second parcel.
TEST(KlvrateQuiet, TheRunWithoutItsProgressLine) {
  using klv::test::World;
  using klv::test::base_parcel;
  using klv::test::kBanner;
  using klv::test::kComplete;
  using klv::test::kError;
  const std::string indexing = "Indexing Parcel Data...Please Standby\n";
  struct Case {
    const char* name;
    std::vector<klv::test::RecordDef> parcels;
    std::string out;  // standard output of the quiet run
    int status;
  };
  auto parcel = [](const char* invoice, std::map<std::string, std::string> changed = {}) {
    klv::test::Values v = base_parcel(invoice);
    for (const auto& [k, val] : changed) v[k] = val;
    return klv::test::RecordDef{v};
  };
  const std::vector<Case> cases = {
      {"rated", {parcel("Q1"), parcel("Q2"), parcel("Q3", {{"WEIGHT", "0"}})},
       kBanner + indexing + kComplete, 0},
      {"failed", {parcel("Q1"), parcel("Q2", {{"SHIPPED", "XYZ"}})},
       kBanner + indexing + "Carrier Not Found\n" + kError, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir loud;
    World world;
    world.parcels() = c.parcels;
    world.write(loud.path());
    const ProgramRun usual = run(loud, "klvrate", {});
    EXPECT_EQ(usual.status, c.status) << usual.out << usual.err;
    ASSERT_NE(usual.out.find("Working on Invoice # ["), std::string::npos) << usual.out;
    for (const char* flag : {"--quiet", "-q"}) {
      SCOPED_TRACE(flag);
      TempDir quiet;
      world.write(quiet.path());
      const ProgramRun r = run(quiet, "klvrate", {flag});
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.out.find('\b'), std::string::npos);
      EXPECT_EQ(timeless(r.err), timeless(usual.err));
      EXPECT_EQ(snapshot(quiet), snapshot(loud)) << "the same tables and index";
    }
  }
}

TEST(KlvrateArguments, WithoutArgumentsTheJobRuns) {
  TempDir dir;
  write_runnable_world(dir);
  const ProgramRun r = run(dir, "klvrate", {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind(klv::test::kBanner, 0), 0u);
  EXPECT_TRUE(fs::exists(dir.file("KLV.NDX")));
}

}  // namespace
