#include "tests/support/job_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "job/job.h"
#include "ndx/ndx.h"
#include "tests/support/world.h"

namespace klv::test {
namespace {

struct CarrierSetting {
  const char* name;
  char type;
  int width;
  int decimals;
  const char* value;
};

// Every carrier setting with the field a carrier table gives it, and the
// standard carrier's value. Amounts are numeric fields, stored right-aligned,
// so that they read without blanks.
constexpr CarrierSetting kCarrierSettings[] = {
    {"SSTATE", 'C', 3, 0, "NY"},      {"AOD_CHARGE", 'N', 6, 2, "1.10"},
    {"COD_CHARGE", 'N', 6, 2, "1.20"}, {"DV_CHARGE", 'N', 6, 2, "1.30"},
    {"CT_CHARGE", 'N', 6, 2, "1.40"},  {"COD_PRT", 'C', 1, 0, "C"},
    {"STD_PRT", 'C', 1, 0, "S"},       {"CUSTOM_PRT", 'C', 1, 0, "U"},
    {"OTHER_PRT", 'C', 1, 0, "O"},     {"VALUE", 'N', 5, 0, "100"},
    {"CALLTAG", 'C', 1, 0, "N"},       {"AOD", 'C', 1, 0, "N"},
    {"COD_AMOUNT", 'N', 8, 2, "0"},    {"AOD_COST", 'N', 6, 2, "0.10"},
    {"COD_COST", 'N', 6, 2, "0.20"},   {"DV_COST", 'N', 6, 2, "0.30"},
    {"CT_COST", 'N', 6, 2, "0.40"},
};

// The fixtures' tables are stamped 2026-01-01 like rating_fixture.h's.
constexpr platform::Date kFixtureDate{2026, 1, 1};

// Writes a table through the table builder.
void build_fixture_table(const std::string& path, const std::vector<FieldDef>& fields,
                         const std::vector<RecordDef>& records) {
  if (!build_world_table(path, fields, records, kFixtureDate))
    throw std::runtime_error("cannot build " + path);
}

// Writes a table through the table builder and its index through the index
// engine.
void build_fixture_table(const TempDir& dir, const std::string& base, const WorldTable& table) {
  if (!build_with_engines(dir.path(), base, table, kFixtureDate))
    throw std::runtime_error("cannot build " + dir.file(base + ".DBF") + " and its index");
}

// Reads whatever the descriptor has now; false at end of file (EIO is how a
// pseudo-terminal reports that its other side was closed).
bool drain_available(int fd, std::string& out, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, timeout_ms) > 0) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    timeout_ms = 0;
  }
  return true;
}

int pending_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Looks without reaping, so that the exit status stays to be collected.
bool still_running(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  return info.si_pid == 0;
}

int exit_status_of(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The process sits in write(2) on its standard output, as /proc shows it
// (the system call number and the first argument, the descriptor).
bool blocked_writing_stdout(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string fd;
  if (!(in >> number >> fd)) return false;  // "running", or the process is gone
  return number == SYS_write && fd == "0x1";
}

std::vector<FieldDef> carrier_fields() {
  std::vector<FieldDef> fields = {{"CODE", 'C', 3, 0}};
  for (const CarrierSetting& s : kCarrierSettings)
    fields.push_back({s.name, s.type, s.width, s.decimals});
  return fields;
}

Values standard_carrier(const std::string& code) {
  Values v{{"CODE", code}};
  for (const CarrierSetting& s : kCarrierSettings) v[s.name] = s.value;
  return v;
}

void write_settings(const TempDir& dir, const SystemRecord& system, std::vector<Values> carriers) {
  build_fixture_table(dir.file("KLVSYS.DBF"), demo_layout("KLVSYS"),
                      {{{{"D_CARRIER", system.d_carrier},
                         {"WEIGHT", system.weight},
                         {"DATA_DIR", system.data_dir},
                         {"OVERSIZE", system.oversize}}}});
  if (carriers.empty()) carriers.push_back(standard_carrier(system.d_carrier));
  std::vector<RecordDef> records;
  for (const Values& c : carriers) records.push_back({c});
  build_fixture_table(dir, "KLVCAR", {carrier_fields(), records, "CODE", 3});
}

void write_zip_carriers(const TempDir& dir,
                        const std::vector<std::pair<std::string, std::string>>& prefix_to_carrier) {
  std::vector<RecordDef> records;
  for (const auto& [prefix, carrier] : prefix_to_carrier)
    records.push_back({{{"ZIP", prefix}, {"SHIPPED", carrier}}});
  build_fixture_table(dir, "KLVZC", {demo_layout("KLVZC"), records, "ZIP", 3});
}

std::vector<FieldDef> parcel_fields() { return parcel_layout(); }

Values rated_parcel(const std::string& invoice) {
  return {{"INVOICE", invoice}, {"WEIGHT", "2"},      {"ZIP", "10001"},
          {"SHIPPED", "ABC"},   {"ZONE", "2"},        {"T_CHARGES", "5.00"},
          {"T_COST", "4.00"},   {"MANIF_DATE", "20240105"}, {"MANIF_NUM", "M1"}};
}

Values unweighed_parcel(const std::string& invoice) {
  return {{"INVOICE", invoice}, {"WEIGHT", "0"}, {"ZIP", "10001"}, {"SHIPPED", "ABC"}};
}

void write_parcels(const TempDir& dir, const std::vector<RecordDef>& records,
                   const std::vector<FieldDef>& fields) {
  build_fixture_table(dir.file("KLV.DBF"), fields, records);
}

void engine_index(const std::string& path, int key_length,
                  const std::vector<std::pair<std::string, std::uint32_t>>& entries) {
  if (!build_engine_index(path, "KEY", key_length, entries))
    throw std::runtime_error("the index engine refused " + path);
}

std::vector<std::pair<std::string, std::uint32_t>> index_entries(const std::string& path) {
  return read_ndx(path).entries;
}

RunOutput run_in_child(const std::string& dir, const std::function<int()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    int status = 99;
    if (::chdir(dir.c_str()) == 0) status = body();
    std::fflush(stdout);
    ::_exit(status);
  }
  ::close(fds[1]);
  RunOutput result;
  result.out = read_to_end(fds[0]);
  ::close(fds[0]);
  result.status = exit_status_of(pid);
  return result;
}

RunOutput run_job_in_child(const std::string& dir) {
  return run_in_child(dir, [] { return job_main(); });
}

SignalledRun run_klvrate_with_breaks(const std::string& dir, int signals) {
  int master = -1, slave = -1;
  termios raw{};
  ::cfmakeraw(&raw);
  if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(master);
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::close(slave);
    if (::chdir(dir.c_str()) != 0) ::_exit(98);
    const std::string binary = KLV_BINARY_DIR "/klvrate";
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(97);
  }
  ::close(slave);
  SignalledRun result;
  result.all_sent_while_running = true;
  std::string& out = result.run.out;
  bool open = true;
  // The handler is installed before the banner is written: wait for the
  // progress line, so that every signal reaches a job that is walking.
  while (open && out.find("Working on Invoice # [") == std::string::npos)
    open = drain_available(master, out, 5000);
  for (int i = 0; i < signals && open; ++i) {
    // Leave the terminal unread until the job is blocked writing to it: the
    // count of unread bytes stops growing (the terminal shows at most 4,095
    // of them, while the job may still be filling buffers behind) and the
    // job sits in a write to it.
    int last = -1, steady = 0;
    while ((steady < 5 || !blocked_writing_stdout(pid)) && still_running(pid)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int now = pending_bytes(master);
      steady = now == last ? steady + 1 : 0;
      last = now;
    }
    if (!still_running(pid)) result.all_sent_while_running = false;
    ::kill(pid, i % 2 == 0 ? SIGINT : SIGQUIT);
    // Read a part of what is waiting so that the handler's message and the
    // job's next writes get through, then let the terminal fill again.
    char buf[1024];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else open = false;
  }
  while (open) open = drain_available(master, out, 5000);
  ::close(master);
  result.run.status = exit_status_of(pid);
  return result;
}

std::string without_break_messages(std::string text) {
  const std::string message = kBreakMessage;
  for (auto at = text.find(message); at != std::string::npos; at = text.find(message))
    text.erase(at, message.size());
  return text;
}

std::string progress(const std::vector<std::string>& invoices, int field_width) {
  std::string text = "Working on Invoice # [             ]";
  for (std::string invoice : invoices) {
    if (invoice.size() < static_cast<std::size_t>(field_width))
      invoice.resize(static_cast<std::size_t>(field_width), ' ');
    char line[64];
    std::snprintf(line, sizeof line, "\b\b\b\b\b\b\b\b\b\b\b\b\b\b%13.13s]", invoice.c_str());
    text += line;
  }
  return text;
}

}  // namespace klv::test
