/*
 * Reads an index file page by page without the engine, for inspecting files that may be damaged.
 * open must succeed first: it decodes the header and measures the file, and page then relies on
 * that size and on the header's entry and key lengths. Header values are taken as stored, so page
 * bounds each entry it reads by the 512-byte page and reports a count that does not fit through
 * overflows.
 */
#include "tools/klvdb/ndx_file.h"

#include <array>
#include <cstring>

namespace klv::klvdb {
namespace {

constexpr std::size_t kPage = 512;

// Little-endian, whatever the host: 02 01 00 00 gives 258. The unsigned char casts keep bytes from
// 0x80 up from being sign-extended.
std::uint32_t u32(const char* p) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[3])) << 24;
}

}  // namespace

std::optional<NdxFile> NdxFile::open(std::string_view path, std::string& why) {
  NdxFile f;
  f.file_ = platform::open_existing(path);
  if (!f.file_.is_open()) {
    why = "the file cannot be opened";
    return std::nullopt;
  }
  std::array<char, kPage> buf{};
  const auto r = f.file_.read_at(0, buf);
  if (!r.ok() || r.bytes < kPage) {
    why = "too short to be an index (no 512-byte header)";
    return std::nullopt;
  }
  f.header_.root = u32(&buf[0]);
  f.header_.next_free = u32(&buf[4]);
  f.header_.key_length = static_cast<std::uint8_t>(buf[12]);
  f.header_.keys_per_page = static_cast<std::uint8_t>(buf[14]);
  f.header_.key_type = static_cast<std::uint8_t>(buf[16]);
  f.header_.entry_size = static_cast<std::uint8_t>(buf[18]);
  const char* expr = &buf[24];
  // Bounded by the end of the page, so an expression without a NUL ends there.
  f.header_.expression.assign(expr, strnlen(expr, kPage - 24));

  // The size, found by reading: the file layer offers no stat. Pages are
  // probed by doubling, then by halving, with one-byte reads.
  auto has_byte = [&](std::uint64_t offset) {
    // Offsets beyond 32 bits would wrap in the cast below, so they count as past the end; the
    // measured size therefore stops at 4 GiB.
    if (offset > 0xFFFFFFFFu) return false;
    char b;
    const auto rr = f.file_.read_at(static_cast<std::uint32_t>(offset), std::span<char>(&b, 1));
    return rr.ok() && rr.bytes == 1;
  };
  // For a 1536-byte file, the bytes at 512 and 1024 exist and the one at 2048 does not, leaving
  // [1025, 2048], which the halving narrows to 1536.
  std::uint64_t lo = kPage;  // a byte at lo - 1 exists
  std::uint64_t hi = kPage;
  while (has_byte(hi)) {
    lo = hi + 1;
    hi *= 2;
  }
  // Now a byte at lo - 1 exists and none at hi: the size lies in [lo, hi].
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (has_byte(mid)) lo = mid + 1;
    else hi = mid;
  }
  f.file_size_ = lo;
  return f;
}

std::optional<NdxPage> NdxFile::page(std::uint32_t n) {
  // Page 0 is the header. The sum is done in 64 bits so a wild page number cannot wrap; passing it
  // also means the 32-bit offset below fits.
  if (n == 0 || static_cast<std::uint64_t>(n) * kPage + kPage > file_size_) return std::nullopt;
  std::array<char, kPage> buf{};
  const auto r = file_.read_at(n * static_cast<std::uint32_t>(kPage), buf);
  if (!r.ok() || r.bytes < kPage) return std::nullopt;
  NdxPage page;
  page.number = n;
  page.count = u32(&buf[0]);
  const std::size_t es = header_.entry_size;
  const std::size_t kl = header_.key_length;
  // An entry starts with two 4-byte numbers. A smaller size would make es - 8 wrap below, and zero
  // would divide by zero.
  if (es < 8) {
    page.overflows = page.count > 0;
    return page;
  }
  const std::size_t room = (kPage - 4) / es;  // whole entries that fit
  page.leaf = room == 0 || u32(&buf[4]) == 0;
  // An interior page has one more child than keys. With 20-byte entries room is 25, so an interior
  // count of 24 just fits, while 25 sets overflows and still yields 25 entries.
  const std::uint64_t wanted = page.count == 0 ? 0 : page.count + (page.leaf ? 0 : 1);
  const std::size_t take = wanted > room ? room : static_cast<std::size_t>(wanted);
  page.overflows = wanted > room;
  for (std::size_t i = 0; i < take; ++i) {
    const char* e = &buf[4 + i * es];
    NdxEntry entry;
    entry.child = u32(e);
    entry.recno = u32(e + 4);
    // The key is cut to what its entry can hold: key length 10 in a 16-byte entry gives 8 bytes.
    entry.key.assign(e + 8, kl + 8 <= es ? kl : es - 8);
    page.entries.push_back(std::move(entry));
  }
  return page;
}

}  // namespace klv::klvdb
