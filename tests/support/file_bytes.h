// The tests' one reader of a whole file and one writer of a file of given
// bytes. Header-only, so that the platform and engine tests, which link only
// their layer, use it too.
#pragma once

#include <fstream>
#include <string>

namespace klv::test {

// A whole file's bytes (empty when it cannot be read). Read a block at a
// time: the harnesses read a growing output file while the job runs, and a
// byte at a time is slow in a build without optimisation.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0) bytes.append(block, static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Makes the file (replacing any by its name) of exactly the given bytes.
inline void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace klv::test
