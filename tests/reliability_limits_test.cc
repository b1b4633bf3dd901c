// Limits of the file formats, stated and enforced. Record offsets are 32-bit
// in the table format: a record that would start beyond 4 GiB is refused as
// out of range (status 3), never wrapped onto a record near the start of the
// file. A table or index the engines refuse ends the job with a message and
// status 1, and leaves every file as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "dbf/table.h"
#include "tests/reliability/dataset.h"
#include "tests/reliability/harness.h"

namespace klv::reliability {
namespace {

// Five fields of 1023 bytes in all: records of exactly 1024 bytes, so that
// record 2^22 + 1 would start at header length + 2^32, which a 32-bit offset
// wraps onto record 1.
const std::vector<FieldDef> kWideFields = {
    {"A", 'C', 255}, {"B", 'C', 255}, {"C", 'C', 255}, {"D", 'C', 255}, {"E", 'C', 3}};
constexpr std::uint32_t kWrapsOntoRecord1 = (1u << 22) + 1;

using test::put_le32;

class FourGigabyteLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("limits");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { remove_tree(dir_); }

  // A small file whose header claims `count` records of 1024 bytes; it
  // holds two real ones, of 'a' and 'b'.
  std::string write_claiming(std::uint32_t count) {
    std::string bytes = table_bytes(kWideFields, {RecordDef{{{"A", std::string(255, 'a')}}}, RecordDef{{{"A", std::string(255, 'b')}}}});
    put_le32(bytes, 4, count);
    path_ = dir_ + "/WIDE.DBF";
    EXPECT_TRUE(write_file(path_, bytes));
    return bytes;
  }

  std::string dir_, path_;
};

TEST_F(FourGigabyteLimit, ReadAndReplaceBeyondFourGigabytesAreOutOfRange) {
  const std::string before = write_claiming(5'000'000);
  TableHandle t = kNoTable;
  ASSERT_EQ(table_open(path_, t), kTableOk);
  TableInfo info;
  ASSERT_EQ(table_info(t, info), kTableOk);
  ASSERT_EQ(info.data_length, 1023);
  std::vector<char> record(info.data_length, '?');
  bool deleted = false;

  ASSERT_EQ(record_read(t, 1, record, deleted), kTableOk);
  EXPECT_EQ(record[0], 'a');

  for (std::uint32_t n : {kWrapsOntoRecord1, kWrapsOntoRecord1 + 1, 5'000'000u}) {
    std::fill(record.begin(), record.end(), '?');
    EXPECT_EQ(record_read(t, n, record, deleted), kTableOutOfRange) << "record " << n;
    EXPECT_EQ(record[0], '?') << "record " << n << " was read from another record";
    const std::vector<char> replacement(info.data_length, 'Z');
    EXPECT_EQ(record_replace(t, n, replacement), kTableOutOfRange) << "record " << n;
  }
  EXPECT_EQ(table_close(t), kTableOk);
  EXPECT_EQ(test::slurp(path_), before) << "a refused replace changed the file";
}

TEST_F(FourGigabyteLimit, AppendBeyondFourGigabytesIsRefused) {
  // The next record would be record 2^22 + 1.
  const std::string before = write_claiming(kWrapsOntoRecord1 - 1);
  TableHandle t = kNoTable;
  ASSERT_EQ(table_open(path_, t), kTableOk);
  const std::vector<char> record(1023, 'Z');
  EXPECT_EQ(record_append(t, record), kTableOutOfRange);
  std::uint32_t count = 0;
  ASSERT_EQ(table_record_count(t, count), kTableOk);
  EXPECT_EQ(count, kWrapsOntoRecord1 - 1);
  (void)table_close(t);
  EXPECT_EQ(test::slurp(path_), before) << "a refused append changed the file";
}

// The job and tables the engines refuse.
constexpr std::string_view kBanner = "\nProcessing parcel data...Please standby!\n\n";

using Damage = std::function<void(std::string& bytes)>;

struct RefusedCase {
  const char* name;
  const char* file;        // relative to the job's directory
  bool with_index;         // DATA/KLV.NDX present beforehand
  Damage damage;
  std::string_view message;  // the failure message the run writes
};

// Test names and failure reports show the case by its name.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

void set_byte(std::string& b, std::size_t at, char v) { b[at] = v; }
// One less in the 16-bit little-endian field at `at` (a header's lengths).
void one_less16(std::string& b, std::size_t at) {
  const unsigned v = static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
  b[at] = static_cast<char>((v - 1) & 0xFF);
  b[at + 1] = static_cast<char>(((v - 1) >> 8) & 0xFF);
}

const RefusedCase kRefused[] = {
    {"TableVersionByte", "DATA/KLV.DBF", true, [](std::string& b) { set_byte(b, 0, 0x04); },
     "\nUnable to Open Data\n"},
    {"TableVersionByteNoIndex", "DATA/KLV.DBF", false, [](std::string& b) { set_byte(b, 0, 0x04); },
     "Can't Open KLV.DBF\n"},
    {"TableRecordLength", "DATA/KLV.DBF", true, [](std::string& b) { one_less16(b, 10); },
     "\nUnable to Open Data\n"},
    {"TableHeaderLength", "DATA/KLV.DBF", true, [](std::string& b) { set_byte(b, 8, 32), set_byte(b, 9, 0); },
     "\nUnable to Open Data\n"},
    {"TableTooShort", "DATA/KLV.DBF", true, [](std::string& b) { b.resize(60); }, "\nUnable to Open Data\n"},
    {"TableTooShortNoIndex", "DATA/KLV.DBF", false, [](std::string& b) { b.resize(60); }, "Can't Open KLV.DBF\n"},
    {"IndexKeyType", "DATA/KLV.NDX", true, [](std::string& b) { set_byte(b, 16, 2); }, "\nUnable to Open Index\n"},
    {"IndexTooShort", "DATA/KLV.NDX", true, [](std::string& b) { b.resize(100); }, "\nUnable to Open Index\n"},
    {"SettingsVersionByte", "KLVSYS.DBF", true, [](std::string& b) { set_byte(b, 0, 0x30); },
     "Unable to Open KLVSYS\n"},
    {"CarrierIndexKeyType", "KLVCAR.NDX", true, [](std::string& b) { set_byte(b, 16, 7); },
     "Unable to Open KLVCAR\n"},
    // Layouts the header cannot hold: record 1 inside the descriptors, or a
    // record shorter than its fields.
    {"SettingsHeaderLength", "KLVSYS.DBF", true, [](std::string& b) { set_byte(b, 8, 64), set_byte(b, 9, 0); },
     "Unable to Open KLVSYS\n"},
    {"SettingsRecordLength", "KLVSYS.DBF", true, [](std::string& b) { one_less16(b, 10); },
     "Unable to Open KLVSYS\n"},
    {"CarrierHeaderLength", "KLVCAR.DBF", true, [](std::string& b) { set_byte(b, 8, 32), set_byte(b, 9, 0); },
     "Unable to Open KLVCAR\n"},
    {"CarrierRecordLength", "KLVCAR.DBF", true, [](std::string& b) { one_less16(b, 10); },
     "Unable to Open KLVCAR\n"},
};

class RefusedFiles : public ::testing::TestWithParam<RefusedCase> {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("refused");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { remove_tree(dir_); }

  // Every file of the directory tree and its bytes: a file the run added
  // (a build file left behind, say) shows as well as a changed one.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().string().substr(dir_.size() + 1);
      files[name] = test::slurp(e.path().string());
    }
    return files;
  }
  std::string dir_;
};

TEST_P(RefusedFiles, EndTheJobWithAMessageAndTouchNothing) {
  const RefusedCase& c = GetParam();
  const std::vector<RecordDef> parcels = make_parcels(30, 5);
  ASSERT_TRUE(write_lookup_tables(dir_));
  ASSERT_TRUE(write_table(dir_ + "/DATA/KLV.DBF", parcel_fields(), parcels));
  if (c.with_index) {
    ASSERT_TRUE(write_ndx(dir_ + "/DATA/KLV.NDX", "INVOICE", parcel_fields(), parcels, "INVOICE", 13));
  }
  const std::string path = dir_ + "/" + c.file;
  std::string bytes = test::slurp(path);
  ASSERT_FALSE(bytes.empty());
  c.damage(bytes);
  ASSERT_TRUE(write_file(path, bytes));
  const auto before = snapshot();

  const JobOutcome o = run_job(dir_);
  ASSERT_TRUE(o.exited) << o.describe();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, std::string(kBanner) + std::string(c.message) + std::string(kFailedClosing));
  EXPECT_TRUE(before == snapshot()) << "the refused run changed files";
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedFiles, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the built klvrate in dir under a file-size limit (ulimit -f), its
// output in out_path.
JobOutcome run_limited(const std::string& dir, rlim_t limit, const std::string& out_path) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const rlimit lim{limit, limit};
    if (fd < 0 || ::chdir(dir.c_str()) != 0 || ::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(99);
    ::dup2(fd, STDOUT_FILENO);
    ::execl(KLV_BINARY_DIR "/klvrate", "klvrate", static_cast<char*>(nullptr));
    ::_exit(98);
  }
  return wait_job(pid, out_path);
}

// A file-size limit the table reaches past: the job is not killed by
// SIGXFSZ, the failed write is reported as a write, and a run without the
// limit then finishes the work with exactly the undisturbed result. Limits
// at no record boundary in particular, one inside the index build's reach.
TEST(FileSizeLimit, AFailedWriteIsReportedAndARerunFinishesTheWork) {
  const std::string root = make_temp_dir("fsize");
  ASSERT_FALSE(root.empty());
  const std::string pristine = root + "/pristine";
  ASSERT_TRUE(make_dir(pristine));
  ASSERT_TRUE(write_demo(pristine, 3000, 5));
  const std::string ref = root + "/reference";
  ASSERT_TRUE(copy_dir(pristine, ref));
  const JobOutcome quiet = run_job(ref);
  ASSERT_TRUE(quiet.exited && quiet.code == 0) << quiet.describe();
  const std::string expected = test::slurp(ref + "/DATA/KLV.DBF");
  const std::string index = test::slurp(ref + "/DATA/KLV.NDX");
  const std::size_t size = expected.size();

  struct Limit {
    std::size_t bytes;
    bool with_index;
  };
  const Limit limits[] = {{size / 3 + 101, true}, {size / 2 + 7, true}, {size * 3 / 4 + 13, true},
                          {size / 2 + 7, false}, {index.size() / 2, false}};
  for (const Limit& l : limits) {
    SCOPED_TRACE("limit " + std::to_string(l.bytes) + (l.with_index ? " with KLV.NDX" : " building KLV.NDX"));
    const std::string dir = root + "/limited";
    remove_tree(dir);
    ASSERT_TRUE(copy_dir(pristine, dir));
    if (l.with_index) {
      ASSERT_TRUE(write_file(dir + "/DATA/KLV.NDX", index));
    }
    const JobOutcome o = run_limited(dir, static_cast<rlim_t>(l.bytes), root + "/limited.out");
    ASSERT_TRUE(o.exited) << "ended by signal " << o.signal;
    EXPECT_EQ(o.code, 1);
    const std::string tail = l.with_index || l.bytes > index.size() ? "\nUnable to Write KLV.DBF\n"
                                                                   : "Can't Create KLV.NDX\n";
    const std::string closing = tail + std::string(kFailedClosing);
    EXPECT_TRUE(o.out.size() >= closing.size() && o.out.ends_with(closing))
        << o.out.substr(o.out.size() > 200 ? o.out.size() - 200 : 0);
    const JobOutcome rerun = run_job(dir);
    EXPECT_TRUE(rerun.exited && rerun.code == 0) << rerun.describe();
    EXPECT_EQ(table_difference(expected, test::slurp(dir + "/DATA/KLV.DBF")), "");
    EXPECT_EQ(index_problem(dir), "");
  }
  remove_tree(root);
}

}  // namespace
}  // namespace klv::reliability
