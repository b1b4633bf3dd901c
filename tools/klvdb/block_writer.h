// Bytes written to a file one after the other from an offset, gathered into
// blocks so that the system calls stay few and the memory held stays one
// block, however many bytes pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace klv::klvdb {

class BlockWriter {
 public:
  static constexpr std::size_t kBlock = 256 * 1024;

  BlockWriter(platform::File& file, std::uint64_t offset) : file_(file), offset_(offset) {
    pending_.reserve(kBlock + 1024);
  }

  // Adds bytes behind those before; false when a write failed (the file
  // layer keeps the reason).
  bool put(std::string_view bytes) {
    pending_.append(bytes);
    return pending_.size() < kBlock || flush();
  }
  // Writes what is gathered.
  bool flush() {
    if (pending_.empty()) return true;
    if (!platform::write_all(file_, offset_, pending_)) return false;
    offset_ += pending_.size();
    pending_.clear();
    return true;
  }
  // Where the next byte goes: behind every byte put.
  std::uint64_t end() const { return offset_ + pending_.size(); }

 private:
  platform::File& file_;
  std::uint64_t offset_;
  std::string pending_;
};

}  // namespace klv::klvdb
