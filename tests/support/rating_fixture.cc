#include "tests/support/rating_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "tests/support/normal_user.h"

namespace klv::test {
namespace {

void put16(std::string& b, std::size_t at, unsigned v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
unsigned get16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::uint32_t get32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

std::string stored(const FieldDef& field, const std::string& value) {
  const auto width = static_cast<std::size_t>(field.length);
  std::string v = value.substr(0, width);
  if (field.type == 'N') return std::string(width - v.size(), ' ') + v;
  return v + std::string(width - v.size(), ' ');
}

// DBF header: offset 0 version, 1-3 date YMD, 4 record count (32), 8 header
// length (16), 10 record length (16); then 32-byte descriptors (name 0-10,
// type 11, length 16, decimals 17), 0x0D, the records, 0x1A.
void write_dbf(const std::string& path, const std::vector<FieldDef>& fields,
               const std::vector<RecordDef>& records) {
  int record_length = 1;
  for (const FieldDef& f : fields) record_length += f.length;
  const std::size_t header_length = 32 + 32 * fields.size() + 1;
  std::string b(header_length, '\0');
  b[0] = 0x03;
  b[1] = 126;
  b[2] = 1;
  b[3] = 1;
  put32(b, 4, static_cast<std::uint32_t>(records.size()));
  put16(b, 8, static_cast<unsigned>(header_length));
  put16(b, 10, static_cast<unsigned>(record_length));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t at = 32 + 32 * i;
    std::copy_n(fields[i].name.begin(), std::min<std::size_t>(fields[i].name.size(), 10),
                b.begin() + static_cast<std::ptrdiff_t>(at));
    b[at + 11] = fields[i].type;
    b[at + 16] = static_cast<char>(fields[i].length);
    b[at + 17] = static_cast<char>(fields[i].decimals);
  }
  b[header_length - 1] = 0x0D;
  for (const RecordDef& r : records) {
    b += r.deleted ? '*' : ' ';
    for (const FieldDef& f : fields) {
      const auto it = r.values.find(f.name);
      b += stored(f, it == r.values.end() ? std::string() : it->second);
    }
  }
  b += '\x1A';
  write_file(path, b);
}

// NDX header page: 0 root, 4 next free, 12 key length, 14 keys per page, 16
// key type, 18 entry size, 24 key expression. Page 1: count, then entries of
// child (0 in a leaf), record number, key.
void write_ndx(const std::string& path, int key_length,
               std::vector<std::pair<std::string, std::uint32_t>> entries) {
  for (auto& [key, recno] : entries) key.resize(static_cast<std::size_t>(key_length), ' ');
  // std::string compares bytes as unsigned values, as the index does.
  std::sort(entries.begin(), entries.end());
  const int entry_size = key_length + 8;
  const int per_page = 504 / entry_size;
  if (static_cast<int>(entries.size()) > per_page) throw std::runtime_error("too many keys");
  std::string b(1024, '\0');
  put32(b, 0, 1);
  put32(b, 4, 2);
  put16(b, 12, static_cast<unsigned>(key_length));
  put16(b, 14, static_cast<unsigned>(per_page));
  put16(b, 16, 0);
  put16(b, 18, static_cast<unsigned>(entry_size));
  const std::string expression = "KEY";
  std::copy(expression.begin(), expression.end(), b.begin() + 24);
  put32(b, 512, static_cast<std::uint32_t>(entries.size()));
  std::size_t at = 516;
  for (const auto& [key, recno] : entries) {
    put32(b, at, 0);
    put32(b, at + 4, recno);
    std::copy(key.begin(), key.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 8));
    at += static_cast<std::size_t>(entry_size);
  }
  write_file(path, b);
}

TableDump read_dbf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 32) throw std::runtime_error("short table " + path);
  TableDump dump;
  const std::uint32_t count = get32(b, 4);
  const unsigned header_length = get16(b, 8);
  const unsigned record_length = get16(b, 10);
  for (std::size_t at = 32; at + 32 <= b.size() && b[at] != 0x0D; at += 32) {
    FieldDef f;
    f.name = std::string(b.c_str() + at);
    f.type = b[at + 11];
    f.length = static_cast<unsigned char>(b[at + 16]);
    f.decimals = static_cast<unsigned char>(b[at + 17]);
    dump.fields.push_back(f);
  }
  for (std::uint32_t r = 0; r < count; ++r) {
    const std::size_t at = header_length + std::size_t{r} * record_length;
    if (at + record_length > b.size()) throw std::runtime_error("records cut short " + path);
    dump.deleted.push_back(b[at] != ' ');
    std::vector<std::string> fields;
    std::size_t p = at + 1;
    for (const FieldDef& f : dump.fields) {
      fields.push_back(b.substr(p, static_cast<std::size_t>(f.length)));
      p += static_cast<std::size_t>(f.length);
    }
    dump.records.push_back(std::move(fields));
  }
  return dump;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "klvrate-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

RunOutput run_klvrate(const std::string& dir) {
  const std::string command =
      "cd '" + dir + "' && '" KLV_BINARY_DIR "/klvrate' </dev/null 2>/dev/null";
  RunOutput result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

RunOutput run_shell_as_normal_user(const std::string& command) {
  RunOutput result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) ::dup2(null_in, STDIN_FILENO);
    if (!become_normal_user()) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  result.out = read_to_end(fds[0]);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string program_for_normal_user(const std::string& name) {
  const std::string built = std::string(KLV_BINARY_DIR) + "/" + name;
  if (::geteuid() != 0) return built;
  static std::string dir;
  static pid_t owner = 0;
  static std::map<std::string, std::string> copies;
  if (dir.empty()) {
    char tmpl[] = "/tmp/klv-programs.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr || ::chmod(tmpl, 0755) != 0) return built;
    dir = tmpl;
    owner = ::getpid();
    // Only the process that made the copies removes them: a forked child
    // that exits must not take them from its parent.
    std::atexit([] {
      if (::getpid() == owner) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    });
  }
  if (const auto it = copies.find(name); it != copies.end()) return it->second;
  const std::string copy = dir + "/" + name;
  std::error_code ec;
  if (!std::filesystem::copy_file(built, copy, std::filesystem::copy_options::overwrite_existing, ec) ||
      ::chmod(copy.c_str(), 0755) != 0) {
    return built;
  }
  copies.emplace(name, copy);
  return copy;
}

RunOutput run_klvrate_as_normal_user(const std::string& dir) {
  return run_shell_as_normal_user("cd " + shell_quoted(dir) + " && " +
                                  shell_quoted(program_for_normal_user("klvrate")) + " 2>/dev/null");
}

std::vector<std::string> temporary_files(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
bool is_regular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string shell_quoted(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) {
    if (c == '\'') q += "'\\''";
    else q.push_back(c);
  }
  return q + "'";
}

}  // namespace klv::test
