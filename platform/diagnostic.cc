#include "platform/diagnostic.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/engine_error.h"
#include "platform/file.h"

namespace klv::platform {
namespace {

// One write per line, so that lines of the job and of another process on the
// same standard error never interleave inside a line. A line is put
// together without taking memory (a line longer than the buffer is written
// in its parts), so that the diagnostic of a run out of memory is written
// all the same.
void line(std::string_view a, std::string_view b = {}, std::string_view c = {},
          std::string_view d = {}) {
  const std::string_view name = program_name();
  const std::string_view parts[] = {name, name.empty() ? std::string_view() : ": ", a, b, c, d, "\n"};
  char text[2048];
  std::size_t n = 0;
  for (const std::string_view part : parts) {
    if (part.empty()) continue;  // an empty view may hold no address to copy from
    if (part.size() > sizeof text - n) {
      std::fwrite(text, 1, n, stderr);
      n = 0;
      if (part.size() > sizeof text) {
        std::fwrite(part.data(), 1, part.size(), stderr);
        continue;
      }
    }
    std::memcpy(text + n, part.data(), part.size());
    n += part.size();
  }
  std::fwrite(text, 1, n, stderr);
}

}  // namespace

void diagnose(std::string_view file, std::string_view what) { line(file, ": ", what); }

void warn(std::string_view file, std::string_view what) { line("warning: ", file, ": ", what); }

void note(std::string_view text) { line(text); }

std::string engine_reason(std::string_view engine, bool (*names_a_call)(std::uint16_t),
                          const std::function<std::string(std::uint16_t)>& words) {
  const int os = last_os_error();
  const std::uint16_t code = engine_error();
  if (os != 0 && names_a_call(code)) return os_reason(os);
  std::string text = words(code);
  if (!text.empty()) return text;
  if (os != 0) return os_reason(os);
  return std::string(engine) + " error " + std::to_string(code);
}

std::string quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && c != '\\' && c != '\'') {
      out.push_back(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace klv::platform
