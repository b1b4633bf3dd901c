#include "tools/klvdb/input.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <span>

#include "platform/file.h"

namespace klv::klvdb {
namespace {

// Large blocks keep the calls few: a 10 MB CSV takes 11 reads.
constexpr std::size_t kBlock = 1 << 20;

}  // namespace

std::optional<std::string> read_whole_file(std::string_view path, platform::OsError& why) {
  platform::File file = platform::open_read_only(path);
  why = file.error();
  if (!file.is_open()) return std::nullopt;
  std::string text;
  // Only a read that moves nothing ends the file: a short one may be an
  // interrupted or injected short transfer, after which bytes still follow.
  for (;;) {
    if (text.size() > 0xFFFFFFFFu) return std::nullopt;
    const std::size_t at = text.size();
    text.resize(at + kBlock);
    const platform::IoResult r =
        file.read_at(static_cast<std::uint32_t>(at), std::span<char>(text.data() + at, kBlock));
    if (!r.ok()) {
      why = file.error();
      return std::nullopt;
    }
    text.resize(at + r.bytes);
    if (r.bytes == 0) return text;
  }
}

std::string unreadable_words(std::string_view path, const platform::OsError& why) {
  const std::string reason = why.text("");
  return std::string(path) + ": cannot be read" + (reason.empty() ? "" : ": " + reason);
}

std::optional<std::string> read_standard_input() {
  std::string text;
  for (;;) {
    const std::size_t at = text.size();
    text.resize(at + kBlock);
    const ssize_t n = ::read(0, text.data() + at, kBlock);
    if (n < 0) {
      text.resize(at);
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.resize(at + static_cast<std::size_t>(n));
    if (n == 0) return text;
  }
}

InputBlocks::InputBlocks(const std::string& name) : standard_input_(name == "-") {
  if (!standard_input_) file_ = platform::open_read_only(name);
}

std::ptrdiff_t InputBlocks::read(std::span<char> buf) {
  if (standard_input_) {
    for (;;) {
      const ssize_t n = ::read(0, buf.data(), buf.size());
      if (n >= 0) return n;
      if (errno != EINTR) return -1;
    }
  }
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), 0xFFFFFFFFu - offset_));
  if (room == 0) return -1;
  // Only a read that moves nothing ends the file (the caller reads on after
  // a short one, which may be an interrupted or injected short transfer).
  const platform::IoResult r = file_.read_at(static_cast<std::uint32_t>(offset_), buf.first(room));
  if (!r.ok()) return -1;
  offset_ += r.bytes;
  return static_cast<std::ptrdiff_t>(r.bytes);
}

}  // namespace klv::klvdb
