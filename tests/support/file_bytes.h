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

// The file's bytes from offset on (empty when it cannot be read or ends
// before), for a test that follows a file another process is writing.
inline std::string slurp_from(const std::string& path, std::size_t offset) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff end = in.tellg();
  if (end <= static_cast<std::streamoff>(offset)) return {};
  std::string bytes(static_cast<std::size_t>(end) - offset, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Makes the file (replacing any by its name) of exactly the given bytes.
inline void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace klv::test
