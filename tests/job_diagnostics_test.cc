// The job's diagnostics end to end: the built klvrate runs in a directory of
// tables made in code, broken one way per case. Standard output stays the
// job's own, byte for byte; standard error holds, after each failure
// message, one line "klvrate: FILE: what happened" (the file, the key or
// record, the system's reason), then the run's summary line, and nothing
// else. A read-only manifest-charge table gets one warning line a run.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/job_support.h"
#include "tests/support/rating_fixture.h"
#include "tests/support/rating_world.h"

namespace {

using namespace klv::test;
namespace fs = std::filesystem;

constexpr const char* kIndexing = "Indexing Parcel Data...Please Standby\n";

struct JobRun {
  std::string out, err;
  int status = -1;
};

// For root every file is readable and writable, so permission cases run the
// job as nobody, for whom the permission bits decide.
bool can_drop_privileges() {
  return ::geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") == 0;
}

JobRun run_job(const std::string& dir, bool as_ordinary_user = false) {
  std::string cmd = "cd " + shell_quoted(dir) + " && ";
  if (as_ordinary_user && ::geteuid() == 0) cmd += "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  cmd += shell_quoted(as_ordinary_user ? program_for_normal_user("klvrate") : KLV_BINARY_DIR "/klvrate") +
         " </dev/null >../out 2>../err";
  const int raw = std::system(cmd.c_str());
  JobRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(dir + "/../out");
  r.err = slurp(dir + "/../err");
  return r;
}

// The summary line: "klvrate: R parcels rated, U unweighed, A already rated,
// D deleted passed over, in S.SS s"; after a failed run "klvrate: run failed
// after R parcels rated, ..., in S.SS s", ending "; parcels not yet written to
// KLV.DBF are rated again by the next run" when it rated or defaulted a
// parcel, since a failed batch is never kept; and "klvrate: run failed before
// any parcel was rated, in S.SS s" when it handled none.
struct Summary {
  bool matched = false;
  bool failed = false;
  int rated = -1, unweighed = -1, already = -1, deleted = -1;
};
Summary summary_of(const std::string& line) {
  static const std::regex kLine(
      R"(klvrate: (run failed after )?(\d+) parcels? rated, (\d+) unweighed, (\d+) already rated, (\d+) deleted passed over, in \d+\.\d\d s(; parcels not yet written to KLV\.DBF are rated again by the next run)?)");
  static const std::regex kNone(R"(klvrate: run failed before any parcel was rated, in \d+\.\d\d s)");
  std::smatch m;
  Summary s;
  if (std::regex_match(line, kNone)) return {true, true, 0, 0, 0, 0};
  if (!std::regex_match(line, m, kLine)) return s;
  s.failed = m[1].matched;
  s.rated = std::stoi(m[2]);
  s.unweighed = std::stoi(m[3]);
  s.already = std::stoi(m[4]);
  s.deleted = std::stoi(m[5]);
  if (m[6].matched != (s.failed && s.rated + s.unweighed > 0)) return {};
  if (s.failed && s.rated + s.unweighed + s.already + s.deleted == 0) return {};
  s.matched = true;
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

void make_writable_by_all(const std::string& dir) {
  ::chmod(dir.c_str(), 0777);
  ::chmod((dir + "/..").c_str(), 0777);
  for (const auto& e : fs::directory_iterator(dir)) ::chmod(e.path().c_str(), 0666);
}

// Overwrites bytes of a file in place.
void patch(const std::string& path, std::size_t at, const std::string& bytes) {
  std::string content = slurp(path);
  content.replace(at, bytes.size(), bytes);
  spit(path, content);
}

// An exclusive flock on a file, held until dropped: another run's lock.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool take(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }

 private:
  int fd_ = -1;
};

struct FailureCase {
  const char* name;
  std::function<void(World&)> setup;              // before the tables are written
  std::function<void(const std::string&)> after;  // on the written directory
  Values parcel;                                  // on top of the base parcel
  std::string out;     // standard output after the banner, before the closing message
  std::string line;    // the diagnostic line, without "klvrate: "
  bool ordinary_user = false;
  bool locked = false;  // another process holds KLV.DBF's run lock meanwhile
};

// The fields with `n` blank one-byte fields ahead of them, so that the
// table's own fields come last.
std::vector<FieldDef> with_fields_ahead(const std::vector<FieldDef>& fields, int n) {
  std::vector<FieldDef> out;
  for (int i = 0; i < n; ++i) out.push_back({"X" + std::to_string(i), 'C', 1});
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}

// One parcel of the base world, rated up to its failure: the job builds
// KLV.NDX, shows the parcel, and stops with the message.
std::string at_parcel(const std::string& message) {
  return std::string(kIndexing) + progress({kInvoice}) + message;
}

TEST(JobDiagnostics, EachFailureMessageIsFollowedByItsFileAndWhatHappened) {
  const std::vector<FailureCase> cases = {
      {"settings table missing", [](World& w) { w.drop("KLVSYS"); }, {}, {},
       "Unable to Open KLVSYS\n",
       "KLVSYS.DBF: No such file or directory (looked for in the current directory, {dir})"},
      {"settings table unreadable", {},
       [](const std::string& d) { ::chmod((d + "/KLVSYS.DBF").c_str(), 0); }, {},
       "Unable to Open KLVSYS\n", "KLVSYS.DBF: Permission denied", true},
      {"settings table without records",
       [](World& w) { w.table("KLVSYS").records.clear(); }, {}, {},
       "Cannot Read KLVSYS\n", "KLVSYS.DBF: record 1: no such record"},
      {"carrier index missing", [](World& w) { w.drop_index("KLVCAR"); }, {}, {},
       "Unable to Open KLVCAR\n",
       "KLVCAR.NDX: No such file or directory (looked for in the current directory, {dir})"},
      {"parcel's carrier not in the carrier index", {}, {}, {{"SHIPPED", "XYZ"}},
       std::string(kIndexing) + progress({kInvoice}) + "Carrier Not Found\n",
       "KLVCAR.NDX: no carrier 'XYZ'"},
      {"parcel table missing", {},
       [](const std::string& d) { fs::remove(d + "/KLV.DBF"); }, {},
       "KLV.DBF Not Found\n", "./KLV.DBF: No such file or directory"},
      {"parcel table read-only", {},
       [](const std::string& d) { ::chmod((d + "/KLV.DBF").c_str(), 0444); }, {},
       "KLV.DBF Not Found\n",
       "./KLV.DBF: read-only for every account (owned by {owner}, mode 0444): the job writes the parcels back"},
      {"parcel table a link to itself", {},
       [](const std::string& d) {
         fs::remove(d + "/KLV.DBF");
         fs::create_symlink("KLV.DBF", d + "/KLV.DBF");
       },
       {}, "KLV.DBF Not Found\n", "./KLV.DBF: Too many levels of symbolic links"},
      {"manifest-charge table a link to itself", {},
       [](const std::string& d) { fs::create_symlink("ABCHZT.DBF", d + "/ABCHZT.DBF"); }, {},
       at_parcel("\nCannot Open HZT File\n"), "ABCHZT.DBF: Too many levels of symbolic links"},
      {"parcel table not a table", {},
       [](const std::string& d) { patch(d + "/KLV.DBF", 0, "\x30"); }, {},
       "Can't Open KLV.DBF\n",
       "./KLV.DBF: not a dBASE III table (version byte 0x30, not 0x03 or 0x83)"},
      {"zone from a ZIP prefix no zone table holds", {}, {},
       {{"ZONE", ""}, {"ZIP", "97201"}, {"INVOICE", "INV0001"}},
       std::string(kIndexing) + progress({"INV0001"}) +
           "\nZone not found for ZIP Code for invoice # [INV0001      ]\n",
       "ABCZZ.NDX: no zone for ZIP prefix 972 (invoice INV0001)"},
      {"zone table missing", [](World& w) { w.drop("ABCZONE"); }, {}, {},
       at_parcel("\nCannot Open ZONE File\n"), "ABCZONE.DBF: No such file or directory"},
      {"zone index unreadable", {},
       [](const std::string& d) { ::chmod((d + "/ABCZONE.NDX").c_str(), 0); }, {},
       at_parcel("\nCannot Open ZONE Index\n"), "ABCZONE.NDX: Permission denied", true},
      {"zone not in the zone table", {}, {}, {{"ZONE", "9"}},
       at_parcel("\nZone not found in ZONE file for invoice # [" + std::string(kInvoice) + "]\n"),
       "ABCZONE.NDX: no zone '   9' (invoice " + std::string(kInvoice) + ")"},
      {"too much weight", {}, {}, {{"WEIGHT", "80"}},
       at_parcel("\nToo Much Weight for invoice # [" + std::string(kInvoice) + "]\n"),
       "ABCZONE.DBF: weight 80 is above the limit 35 (MAXINTER) of zone '   5' (invoice " +
           std::string(kInvoice) + ")"},
      {"price table's header length inside its descriptors", {},
       [](const std::string& d) { patch(d + "/ABCZP.DBF", 8, std::string("\x20\x00", 2)); }, {},
       at_parcel("\nCannot Open ZP File\n"),
       "ABCZP.DBF: header length 32 is shorter than its 6 field descriptors"},
      {"price table of 132 fields, the price among the last four",
       [](World& w) { w.table("ABCZP").fields = with_fields_ahead(w.table("ABCZP").fields, 126); },
       {}, {}, at_parcel("\nCannot Open ZP File\n"),
       "ABCZP.DBF: header length 4257 holds more field descriptors than the 128 the engine reads"},
      {"settings table of 132 fields",
       [](World& w) { w.table("KLVSYS").fields = with_fields_ahead(w.table("KLVSYS").fields, 128); },
       {}, {}, "Unable to Open KLVSYS\n",
       "KLVSYS.DBF: header length 4257 holds more field descriptors than the 128 the engine reads"},
      {"no price for the weight", {}, {}, {{"WEIGHT", "11"}},
       at_parcel("\nPrice not found for invoice # [" + std::string(kInvoice) + "]\n"),
       "ABCZP.NDX: no price for key '   5 11' (zone '   5', billing weight ' 11'; invoice " +
           std::string(kInvoice) + ")"},
      {"price index entry past the table's end",
       [](World& w) { w.table("ABCZP").extra_keys = {{"   5 11", 99}}; }, {}, {{"WEIGHT", "11"}},
       at_parcel("\nPrice not found for invoice # [" + std::string(kInvoice) + "]\n"),
       "ABCZP.NDX: no price for key '   5 11' (zone '   5', billing weight ' 11'; invoice " +
           std::string(kInvoice) + "): its entry names record 99, past the end of ABCZP.DBF"},
      {"manifest-charge table damaged",
       [](World& w) { w.table("ABCHZT") = {hzt_fields(), {{hzt_record("Y")}}, "", 0}; },
       [](const std::string& d) { patch(d + "/ABCHZT.DBF", 10, std::string("\x05\x00", 2)); }, {},
       at_parcel("\nCannot Open HZT File\n"),
       "ABCHZT.DBF: record length 5 is shorter than 1 + the 309 bytes of its 44 fields"},
      {"no ZIP-to-carrier table for a parcel without carrier",
       [](World& w) { w.drop("KLVZC"); }, {}, {{"SHIPPED", ""}},
       at_parcel("\nCannot Open KLVZC.DBF"), "KLVZC.DBF: No such file or directory"},
      {"parcel without invoice", {}, {}, {{"INVOICE", ""}},
       std::string(kIndexing) + "Working on Invoice # [             ]" +
           "\nProcessing halted...Parcel found without invoice number!\n"
           "To process parcels, all must have invoice numbers!\n",
       "./KLV.DBF: record 1: INVOICE is empty"},
      {"parcel table without an INVOICE field, its index of blank keys given", {},
       [](const std::string& d) {
         std::vector<FieldDef> fields;
         for (const FieldDef& f : kParcelFields)
           if (f.name != "INVOICE") fields.push_back(f);
         write_dbf(d + "/KLV.DBF", fields, {{base_parcel()}});
         write_ndx(d + "/KLV.NDX", 13, {{"", 1}});
         ::chmod((d + "/KLV.NDX").c_str(), 0666);
       },
       {},
       std::string("Working on Invoice # [             ]") +
           "\nProcessing halted...Parcel found without invoice number!\n"
           "To process parcels, all must have invoice numbers!\n",
       "./KLV.DBF: record 1: INVOICE is empty"},
      {"another run holds the lock", {}, {}, {}, "\nKLV.DBF is in use by another run\n",
       "./KLV.DBF: another run holds its lock", false, true},
      {"no journal can be created in the data directory", {},
       [](const std::string& d) {
         engine_index(d + "/KLV.NDX", 13, {{kInvoice, 1}});
         ::chmod((d + "/KLV.NDX").c_str(), 0666);
         ::chmod(d.c_str(), 0555);
       },
       {}, "\nCan't Create KLV.DBF-journal\n", "./KLV.DBF-journal: Permission denied", true},
      {"invoice index naming a record past the table's end", {},
       [](const std::string& d) {
         write_ndx(d + "/KLV.NDX", 13, {{kInvoice, 1}, {"ZZZ", 2}});
         ::chmod((d + "/KLV.NDX").c_str(), 0666);
       },
       {},
       progress({kInvoice}) +
           "\nKLV.NDX does not match KLV.DBF: delete KLV.NDX and run again to rebuild it\n",
       "./KLV.NDX: entry 'ZZZ          ' names record 2, past the table's last record 1"},
      {"invoice index naming a record twice", {},
       [](const std::string& d) {
         write_ndx(d + "/KLV.NDX", 13, {{kInvoice, 1}, {kInvoice, 1}});
         ::chmod((d + "/KLV.NDX").c_str(), 0666);
       },
       {},
       progress({kInvoice}) +
           "\nKLV.NDX does not match KLV.DBF: delete KLV.NDX and run again to rebuild it\n",
       "./KLV.NDX: entry '" + std::string(kInvoice) + "' names record 1, which an earlier entry named"},
      {"invoice index out of step with the table", {},
       [](const std::string& d) {
         write_ndx(d + "/KLV.NDX", 13, {{"OTHER", 1}});
         ::chmod((d + "/KLV.NDX").c_str(), 0666);
       },
       {},
       "\nKLV.NDX does not match KLV.DBF: delete KLV.NDX and run again to rebuild it\n",
       "./KLV.NDX: entry 'OTHER        ' names record 1, which holds invoice '" +
           std::string(kInvoice) + "'"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ordinary_user && !can_drop_privileges()) {
      ADD_FAILURE() << "running as root without setpriv(1)";
      continue;
    }
    TempDir tmp;
    const std::string dir = tmp.file("run");
    fs::create_directory(dir);
    World world;
    if (c.setup) c.setup(world);
    world.parcels() = {{merged(base_parcel(), c.parcel)}};
    world.write(dir);
    if (c.ordinary_user) make_writable_by_all(dir);
    if (c.after) c.after(dir);

    HeldLock lock;
    if (c.locked) {
      ASSERT_TRUE(lock.take(dir + "/KLV.DBF"));
    }
    const JobRun r = run_job(dir, c.ordinary_user);
    ::chmod(dir.c_str(), 0777);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + c.out + kError);
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    // A missing settings table is named with the directory it was looked for in.
    std::string line = c.line;
    if (const std::size_t at = line.find("{dir}"); at != std::string::npos)
      line.replace(at, 5, fs::canonical(dir).string());
    // A file's owner is the account running the tests.
    if (const std::size_t at = line.find("{owner}"); at != std::string::npos) {
      std::string owner = "uid " + std::to_string(::geteuid());
      if (const passwd* pw = ::getpwuid(::geteuid())) owner += std::string(" (") + pw->pw_name + ")";
      line.replace(at, 7, owner);
    }
    EXPECT_EQ(lines[0], "klvrate: " + line);
    const Summary s = summary_of(lines[1]);
    EXPECT_TRUE(s.matched) << lines[1];
    EXPECT_TRUE(s.failed) << lines[1];
    EXPECT_EQ(s.rated, c.out.find(progress({kInvoice}) + "\nKLV.NDX") == 0 ? 1 : 0);
  }
}

// A run that succeeds writes exactly its usual standard output, and on
// standard error only the summary, whose counts are those of the parcels.
TEST(JobDiagnostics, AGoodRunEndsWithItsSummaryOnly) {
  TempDir tmp;
  const std::string dir = tmp.file("run");
  fs::create_directory(dir);
  World world;
  const Values rated = merged(base_parcel(kInvoice2), {{"T_CHARGES", "5.00"}});
  world.parcels() = {{base_parcel(kInvoice)},
                     {rated},
                     {merged(base_parcel("2024000000003"), {{"WEIGHT", "0"}})},
                     {merged(base_parcel("2024000000004"), {}), true},
                     {merged(base_parcel("2024000000005"), {{"WEIGHT", "20"}})}};
  world.write(dir);
  const JobRun r = run_job(dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kBanner + std::string(kIndexing) +
                       progress({kInvoice, kInvoice2, "2024000000003", "2024000000005"}) +
                       kComplete);
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  const Summary s = summary_of(lines[0]);
  ASSERT_TRUE(s.matched) << lines[0];
  EXPECT_FALSE(s.failed) << lines[0];
  EXPECT_EQ(s.rated, 2);
  EXPECT_EQ(s.unweighed, 1);
  EXPECT_EQ(s.already, 1);
  EXPECT_EQ(s.deleted, 1);
}

// A manifest-charge table the user may not write is passed over, as the
// rules say, with one warning a run however many parcels need it.
TEST(JobDiagnostics, AReadOnlyManifestChargeTableIsPassedOverWithOneWarning) {
  if (!can_drop_privileges()) GTEST_SKIP() << "running as root without setpriv(1)";
  TempDir tmp;
  const std::string dir = tmp.file("run");
  fs::create_directory(dir);
  World world;
  world.table("ABCHZT") = {hzt_fields(), {{hzt_record("Y")}}, "", 0};
  world.parcels() = {{base_parcel(kInvoice)}, {base_parcel(kInvoice2)}};
  world.write(dir);
  make_writable_by_all(dir);
  ASSERT_EQ(::chmod((dir + "/ABCHZT.DBF").c_str(), 0444), 0);
  const JobRun r = run_job(dir, true);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kBanner + std::string(kIndexing) + progress({kInvoice, kInvoice2}) + kComplete);
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0],
            "klvrate: warning: ABCHZT.DBF: read-only or not a regular file: carrier 'ABC' is rated "
            "without its manifest extras");
  const Summary s = summary_of(lines[1]);
  EXPECT_TRUE(s.matched) << lines[1];
  EXPECT_EQ(s.rated, 2);
  // Rated without the extras: the base price alone.
  const TableDump t = read_dbf(dir + "/KLV.DBF");
  EXPECT_EQ(t.records.size(), 2u);
}

// A failure after some parcels were rated: the summary counts them.
TEST(JobDiagnostics, TheSummaryOfAFailedRunCountsWhatWasDone) {
  TempDir tmp;
  const std::string dir = tmp.file("run");
  fs::create_directory(dir);
  World world;
  world.parcels() = {{base_parcel(kInvoice)}, {merged(base_parcel(kInvoice2), {{"ZONE", "9"}})}};
  world.write(dir);
  const JobRun r = run_job(dir);
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + std::string(kIndexing) + progress({kInvoice, kInvoice2}) +
                       "\nZone not found in ZONE file for invoice # [" + kInvoice2 + "]\n" + kError);
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0], "klvrate: ABCZONE.NDX: no zone '   9' (invoice " + std::string(kInvoice2) + ")");
  const Summary s = summary_of(lines[1]);
  ASSERT_TRUE(s.matched) << lines[1];
  EXPECT_TRUE(s.failed) << lines[1];
  EXPECT_EQ(s.rated, 1);
}

}  // namespace

namespace {

// Runs the built klvrate in dir under a file-size limit (RLIMIT_FSIZE, in
// bytes) with SIGXFSZ ignored, so that a write past the limit fails with
// EFBIG like any other failed write. Standard output and error are pipes,
// which the limit does not touch.
JobRun run_job_limited(const std::string& dir, rlim_t limit) {
  int out[2], err[2];
  JobRun r;
  if (::pipe(out) != 0 || ::pipe(err) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    const rlimit l{limit, limit};
    if (::chdir(dir.c_str()) != 0 || ::setrlimit(RLIMIT_FSIZE, &l) != 0) ::_exit(126);
    ::signal(SIGXFSZ, SIG_IGN);
    ::execl(KLV_BINARY_DIR "/klvrate", "klvrate", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open_pipes = 2;
  while (open_pipes > 0 && ::poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The system's reason of a failed write reaches the diagnostic through the
// engines, the journal and the cleanup they do after the failure.
TEST(JobDiagnostics, AWriteTheFileSizeLimitRefusesSaysFileTooLarge) {
  for (const bool with_index : {true, false}) {
    SCOPED_TRACE(with_index ? "KLV.NDX there: the parcels' batch" : "KLV.NDX built: the index");
    TempDir tmp;
    const std::string dir = tmp.file("run");
    fs::create_directory(dir);
    World world;
    world.parcels() = {{base_parcel(kInvoice)}};
    world.write(dir);
    if (with_index) engine_index(dir + "/KLV.NDX", 13, {{kInvoice, 1}});
    const std::string before = slurp(dir + "/KLV.DBF");
    const JobRun r = run_job_limited(dir, 0);
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    if (with_index) {
      EXPECT_EQ(r.out, kBanner + progress({kInvoice}) + "\nUnable to Write KLV.DBF\n" + kError);
      EXPECT_EQ(lines[0], "klvrate: ./KLV.DBF: the last batch of parcels: File too large");
    } else {
      EXPECT_EQ(r.out, kBanner + std::string("Can't Create KLV.NDX\n") + kError);
      EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(klvrate: \./KLV\.NDX\S*: File too large)")))
          << lines[0];
    }
    // Nothing reached the table: the summary must not pass the parcel off
    // as rated, but say that the run failed and the next run rates it.
    const Summary s = summary_of(lines[1]);
    EXPECT_TRUE(s.matched) << lines[1];
    EXPECT_TRUE(s.failed) << lines[1];
    EXPECT_EQ(slurp(dir + "/KLV.DBF"), before);
  }
}

}  // namespace
