// The command line of the built klvrate and klvdb: an argument never starts a
// run (nothing in the working directory is opened or changed), --help and -h
// print the usage, --version the version project() in CMakeLists.txt gives,
// anything else is a usage error with status 2.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/job_support.h"
#include "tests/support/rating_fixture.h"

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

TEST(KlvrateArguments, AnyOtherArgumentIsAUsageErrorAndStartsNoRun) {
  const std::vector<std::vector<std::string>> cases = {
      {"-x"},         {"--verbose"}, {"KLV.DBF"},          {""},
      {"--"},         {"-help"},     {"--help", "--help"}, {"--version", "x"},
      {"--help=yes"}, {"-hv"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "" : args[0] + (args.size() > 1 ? " " + args[1] : ""));
    TempDir dir;
    write_runnable_world(dir);
    const auto before = snapshot(dir);
    const ProgramRun r = run(dir, "klvrate", args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "standard output belongs to the job's own messages";
    EXPECT_EQ(r.err.rfind("klvrate: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nUsage: klvrate"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(dir), before);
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
