// Our layer over the operating system's files.
//
// Every byte the engines move goes through File. Reads and writes are
// positioned (one system call each); the engines still see a "seek" step
// because the file formats distinguish a failed seek from a failed read or
// write, and the fault seam (fault.h) can make either fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace klv::platform {

enum class IoStatus {
  ok,           // bytes tells how many bytes moved (fewer than asked is a short transfer)
  seek_failed,  // the position could not be reached; nothing moved
  failed,       // the read or write itself failed; nothing is known to have moved
};

struct IoResult {
  IoStatus status = IoStatus::failed;
  std::size_t bytes = 0;
  bool ok() const { return status == IoStatus::ok; }
};

// An open file; closes itself when dropped. Movable, not copyable.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }

  // Reads up to buf.size() bytes at offset in one system call; a short count
  // means the file ends there (or an injected short read).
  IoResult read_at(std::uint32_t offset, std::span<char> buf);
  // Writes buf at offset; a count below buf.size() is a short write.
  IoResult write_at(std::uint32_t offset, std::span<const char> buf);
  // Closes the file; false when the system reported a failure. The file is
  // closed either way.
  bool close();

 private:
  int fd_ = -1;
};

// Opens an existing file for reading and writing, binary. On a case-sensitive
// file system the exact name is taken when it exists, otherwise the single
// entry of its directory that matches it without regard to case. Returns a
// closed File on failure.
File open_existing(std::string_view path);

// Opens an existing file for reading only (the companion tool's inputs, which
// may well be read-only), with the same name matching as open_existing.
File open_read_only(std::string_view path);

// Creates a file for reading and writing (truncating an existing one), with
// the name exactly as given. A file without any write permission bit is
// read-only and is never truncated: that fails like on a read-only MS-DOS file.
File create_truncate(std::string_view path);

// The file exists, can be examined and is not read-only. A file without any
// write permission bit counts as read-only, for root as for any user.
bool exists_writable(std::string_view path);

// The same check with its answers told apart: a file that is not there, one
// that is there but read-only (or not a plain file), and a file that could
// not be examined at all (an I/O error, an injected failure), which is
// neither "there" nor "missing".
enum class FileCheck { writable, absent, read_only, failed };
FileCheck check_writable(std::string_view path);

// The name on disk that open_existing would open (the path itself when
// nothing matches).
std::string resolve_path(std::string_view path);

// Removes a file; false when it could not be removed.
bool remove_file(std::string_view path);
// Renames a file over another one, atomically on the same file system.
bool rename_file(std::string_view from, std::string_view to);
// Makes the contents of a file durable before a rename publishes it.
bool sync_file(std::string_view path);

struct Date {
  int year;   // calendar year, e.g. 2026
  int month;  // 1-12
  int day;    // 1-31
};

// Today's local date.
Date today_date();

}  // namespace klv::platform
