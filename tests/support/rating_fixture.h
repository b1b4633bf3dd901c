// Fixtures of the rating tests: dBASE tables and single-leaf NDX indexes
// written byte by byte (independent of the engines under test), a temporary
// directory, running the built klvrate in it, and reading a table back as
// raw field texts so that whole records can be compared.
//
// write_dbf and write_ndx are the tests' one writer of both formats that
// shares no code with the engines or the table builder: the rating tests'
// world is written with them, and the table builder's tests compare its
// tables with theirs. Every other world is built by the table builder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace klv::test {

struct FieldDef {
  std::string name;
  char type = 'C';
  int length = 1;
  int decimals = 0;
};

// One record: field name -> value. A C/D/L value is stored left-aligned, an N
// value right-aligned, both padded with blanks (and cut to the field length).
// Fields not named are blank.
using Values = std::map<std::string, std::string>;

struct RecordDef {
  Values values;
  bool deleted = false;
};

// The field's stored bytes for a value, as the fixtures write them.
std::string stored(const FieldDef& field, const std::string& value);

// Writes a dBASE III table (version 0x03, 0x0D after the descriptors, 0x1A
// after the records).
void write_dbf(const std::string& path, const std::vector<FieldDef>& fields,
               const std::vector<RecordDef>& records);

// Writes a character NDX index of one leaf page (key length from the first
// key unless given). Keys are stored exactly as given, padded with blanks to
// the key length, and sorted.
void write_ndx(const std::string& path, int key_length,
               std::vector<std::pair<std::string, std::uint32_t>> entries);

// A table read back: its fields and each record's raw field bytes.
struct TableDump {
  std::vector<FieldDef> fields;
  std::vector<std::vector<std::string>> records;  // raw bytes per field
  std::vector<bool> deleted;
};
TableDump read_dbf(const std::string& path);

// A fresh directory under the system's temporary directory, removed with
// everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunOutput {
  std::string out;  // standard output
  int status = -1;  // exit status
};

// A whole file's bytes (empty when it cannot be read), and a file made of
// the given bytes.
std::string slurp(const std::string& path);
void spit(const std::string& path, const std::string& bytes);
// The temporary files left in a directory: the names ending in ".tmp" (the
// job's index build files and klvdb's temporaries end so), sorted.
std::vector<std::string> temporary_files(const std::string& dir);
// What a descriptor yields until its end (a pipe: until every writer has
// closed it) or a failed read.
std::string read_to_end(int fd);
// The text quoted for a POSIX shell command line.
std::string shell_quoted(const std::string& arg);

// What a name is, the name itself and not what a link points to.
bool is_link(const std::string& path);
bool is_regular(const std::string& path);

// Runs the built klvrate with the directory as its current directory.
RunOutput run_klvrate(const std::string& dir);

// Runs a shell command line as a normal user (normal_user.h: uid and gid
// 65534 when the tests run as root, the user itself otherwise), standard
// input from /dev/null; returns its standard output and exit status (-1 when
// it did not exit normally or could not become that user).
RunOutput run_shell_as_normal_user(const std::string& command);
// The path of a built program (klvrate, klvdb) that a normal user may run.
// The build tree may lie in a directory only root can enter (a checkout in a
// mkdtemp directory is 0700), so when the tests run as root the program is
// copied once per test process into a directory everyone may enter, removed
// when the process ends; otherwise it is the built program itself.
std::string program_for_normal_user(const std::string& name);

// The built klvrate, as a normal user, in the directory (which that user must
// be able to reach).
RunOutput run_klvrate_as_normal_user(const std::string& dir);

}  // namespace klv::test
