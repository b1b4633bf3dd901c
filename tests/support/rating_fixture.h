// Fixtures of the rating tests: dBASE tables and single-leaf NDX indexes
// written byte by byte (format_bytes.h, independent of the engines under
// test), a temporary directory (scratch_dir.h), running the built klvrate in
// it, and reading a table back as raw field texts so that whole records can
// be compared.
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

#include "tests/support/file_bytes.h"
#include "tests/support/format_bytes.h"
#include "tests/support/scratch_dir.h"

namespace klv::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when dropped.
using TempDir = ScratchDir;

struct RunOutput {
  std::string out;  // standard output
  int status = -1;  // exit status
};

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
