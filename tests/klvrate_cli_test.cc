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

#include "job/arguments.h"
#include "tests/support/job_support.h"
#include "tests/support/parcel_questions.h"
#include "tests/support/rating_fixture.h"
#include "tests/support/rating_world.h"

namespace {

using klv::test::TempDir;
using klv::test::shell_quoted;
using klv::test::slurp;
namespace fs = std::filesystem;

using klv::test::ProgramRun;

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
  EXPECT_EQ(r.out.rfind("Usage: klvrate [--quiet | -q] [--keep-going | -k [--failures FILE]]\n", 0), 0u)
      << r.out;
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

// What the command line reads as, in words a case can state: the mode, the
// run's options, the format, the invoice and record of --explain and the
// words of --quote; or "usage: " and the line of a usage error.
std::string read_as(const std::vector<std::string>& words) {
  const std::vector<std::string_view> args(words.begin(), words.end());
  const auto parsed = klv::parse_command(args);
  if (const auto* refused = std::get_if<klv::UsageError>(&parsed)) return "usage: " + refused->what;
  const klv::Command& c = std::get<klv::Command>(parsed);
  using Mode = klv::Command::Mode;
  std::string out = c.mode == Mode::run       ? "run"
                    : c.mode == Mode::quote   ? "quote"
                    : c.mode == Mode::explain ? "explain"
                    : c.mode == Mode::audit   ? "audit"
                    : c.mode == Mode::help    ? "help"
                    : c.mode == Mode::version ? "version"
                                              : "other";
  if (!c.run.progress) out += " quiet";
  if (c.run.keep_going) out += " keep-going";
  if (!c.run.failures.empty()) out += " failures=" + c.run.failures;
  if (c.format == klv::ReportFormat::json) out += " json";
  if (c.format == klv::ReportFormat::csv) out += " csv";
  if (!c.invoice.empty()) out += " invoice=" + std::string(c.invoice);
  if (c.record) out += " record=" + std::to_string(*c.record);
  for (const std::string_view w : c.quoted) out += " [" + std::string(w) + "]";
  return out;
}

// Options in any order and in either form: every order of the same options
// reads the same, and each misuse is told in one line naming what is wrong.
TEST(KlvrateArguments, OptionsInAnyOrderAndEitherForm) {
  struct Case {
    std::vector<std::string> args;
    std::string read;  // read_as of the arguments
  };
  const std::vector<Case> cases = {
      {{}, "run"},
      {{"-q"}, "run quiet"},
      {{"--quiet", "-q"}, "run quiet"},
      {{"-k"}, "run keep-going"},
      {{"-q", "-k"}, "run quiet keep-going"},
      {{"--keep-going", "--quiet"}, "run quiet keep-going"},
      {{"--failures", "f.csv", "-k"}, "run keep-going failures=f.csv"},
      {{"-k", "--failures=f.csv", "-q"}, "run quiet keep-going failures=f.csv"},
      {{"--audit"}, "audit"},
      {{"--format", "csv", "--audit"}, "audit csv"},
      {{"--audit", "--format=json", "-q"}, "audit quiet json"},
      {{"--quote", "INVOICE=A", "ZIP=1"}, "quote [INVOICE=A] [ZIP=1]"},
      {{"-q", "--quote", "INVOICE=A", "ZIP=1"}, "quote quiet [INVOICE=A] [ZIP=1]"},
      {{"--quote", "INVOICE=A", "-q", "ZIP=1"}, "quote quiet [INVOICE=A] [ZIP=1]"},
      {{"INVOICE=A", "ZIP=1", "--quote"}, "quote [INVOICE=A] [ZIP=1]"},
      {{"--quote=INVOICE=A", "ZIP=1"}, "quote [INVOICE=A] [ZIP=1]"},
      {{"--format", "json", "--quote", "INVOICE=A"}, "quote json [INVOICE=A]"},
      {{"--format=json", "--quote", "INVOICE=A"}, "quote json [INVOICE=A]"},
      {{"--quote", "INVOICE=A", "--format=json"}, "quote json [INVOICE=A]"},
      {{"--quote", "INVOICE=A", "--format", "text"}, "quote [INVOICE=A]"},
      {{"--format", "text", "--format", "json", "--quote", "A=1"}, "quote json [A=1]"},
      {{"--explain", "P1"}, "explain invoice=P1"},
      {{"--explain=P1"}, "explain invoice=P1"},
      {{"--format", "json", "--explain", "P1"}, "explain json invoice=P1"},
      {{"--explain", "P1", "--format=json", "-q"}, "explain quiet json invoice=P1"},
      {{"--record", "5", "--explain", "P1"}, "explain invoice=P1 record=5"},
      {{"--explain=P1", "--record=5"}, "explain invoice=P1 record=5"},
      {{"--explain", "-P1"}, "explain invoice=-P1"},
      {{"--explain=--P1"}, "explain invoice=--P1"},
      {{"--help"}, "help"},
      {{"-h"}, "help"},
      {{"--version"}, "version"},
      // Misuses, each named.
      {{"--quote", "A=1", "--explain", "P1"}, "usage: --quote and --explain cannot be given together"},
      {{"--explain", "P1", "--quote", "A=1"}, "usage: --explain and --quote cannot be given together"},
      {{"--explain", "P1", "--explain", "P2"}, "usage: --explain is given twice"},
      {{"--quote", "A=1", "--quote", "B=2"}, "usage: --quote is given twice"},
      {{"--format", "json"}, "usage: --format goes with --quote, --explain or --audit"},
      {{"--audit", "--explain", "P1"}, "usage: --audit and --explain cannot be given together"},
      {{"--quote", "A=1", "--audit"}, "usage: --quote and --audit cannot be given together"},
      {{"--audit", "--format", "xml"}, "usage: --format takes text, csv or json, not 'xml'"},
      {{"--quote", "A=1", "--format", "csv"}, "usage: --format takes text or json, not 'csv'"},
      {{"--audit", "X"}, "usage: unexpected argument 'X' (--audit takes no file names)"},
      {{"--failures", "f.csv"}, "usage: --failures goes with --keep-going (-k)"},
      {{"-k", "--failures"}, "usage: --failures needs a FILE"},
      {{"-k", "--failures="}, "usage: --failures needs a FILE"},
      {{"-k", "--quote", "A=1"}, "usage: --keep-going goes with a run, not --quote"},
      {{"--audit", "-k"}, "usage: --keep-going goes with a run, not --audit"},
      {{"--explain", "P1", "-k", "--failures", "f"}, "usage: --keep-going goes with a run, not --explain"},
      {{"--keep-going=yes"}, "usage: --keep-going takes no value, not '--keep-going=yes'"},
      {{"--record", "2"}, "usage: --record goes with --explain"},
      {{"--quote", "A=1", "--record", "2"}, "usage: --record goes with --explain"},
      {{"--explain", "P1", "--record", "0"}, "usage: --record takes a record number (1 or more), not '0'"},
      {{"--explain", "P1", "--record", "x"}, "usage: --record takes a record number (1 or more), not 'x'"},
      {{"--explain", "P1", "--record", "4294967296"},
       "usage: --record takes a record number (1 or more), not '4294967296'"},
      {{"--explain", "P1", "--record"}, "usage: --record needs a record number"},
      {{"--explain", "--format", "json"}, "usage: --explain needs the INVOICE of a parcel"},
      {{"--explain"}, "usage: --explain needs the INVOICE of a parcel"},
      {{"--explain="}, "usage: --explain needs the INVOICE of a parcel"},
      {{"--quote", "A=1", "--format"}, "usage: --format needs text or json"},
      {{"--quote", "A=1", "--format=xml"}, "usage: --format takes text or json, not 'xml'"},
      {{"--quote", "A"}, "usage: --quote takes FIELD=VALUE, not 'A'"},
      {{"--quote=", "A=1"}, "usage: --quote takes FIELD=VALUE, not ''"},
      {{"--quote"}, "usage: --quote needs FIELD=VALUE for at least one field"},
      {{"--quiet=yes"}, "usage: --quiet takes no value, not '--quiet=yes'"},
      {{"-q", "--help"}, "usage: --help takes no other arguments"},
      {{"X"}, "usage: unexpected argument 'X' (the job takes no file names)"},
      {{"--explain", "P1", "X"}, "usage: --explain takes one INVOICE, not also 'X'"},
      {{"-qk"}, "usage: unknown option '-qk'"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(read_as(c.args), c.read);
  }
}

// The built program answers the same question in every order of its
// options, byte for byte, over the demo's tables.
TEST(KlvrateArguments, EveryOrderGivesTheSameAnswer) {
  TempDir dir;
  const std::string work = dir.file("demo");
  ASSERT_EQ(klv::test::prepare_demo_before_run(work), "");
  const std::vector<std::vector<std::vector<std::string>>> orders = {
      {{"--quote", "INVOICE=P1", "ZIP=84132", "WEIGHT=7", "--format", "json"},
       {"-q", "--format=json", "--quote", "INVOICE=P1", "ZIP=84132", "WEIGHT=7"},
       {"INVOICE=P1", "--format", "json", "ZIP=84132", "--quote=WEIGHT=7", "--quiet"}},
      {{"--explain", "P2602295"}, {"-q", "--explain=P2602295"}, {"--format=text", "--explain", "P2602295"}},
      {{"--explain", "P2602295", "--format", "json"},
       {"--format", "json", "-q", "--explain", "P2602295"}},
  };
  for (const auto& same : orders) {
    const ProgramRun first = klv::test::klvrate_with(work, same.front());
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_FALSE(first.out.empty());
    for (const auto& args : same) {
      std::string shown;
      for (const auto& a : args) shown += "[" + a + "]";
      SCOPED_TRACE(shown);
      const ProgramRun r = klv::test::klvrate_with(work, args);
      EXPECT_EQ(r.status, first.status);
      EXPECT_EQ(r.out, first.out);
      EXPECT_EQ(r.err, first.err);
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
