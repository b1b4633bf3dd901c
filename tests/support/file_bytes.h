// The tests' one reader of a whole file and one writer of a file of given
// bytes. Header-only, so that the platform and engine tests, which link only
// their layer, use it too.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace klv::test {

// A whole file's bytes (empty when it cannot be read).
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes the file (replacing any by its name) of exactly the given bytes.
inline void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace klv::test
