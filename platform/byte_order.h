// Little-endian integers in byte buffers: how every number of the table and
// index formats is stored, whatever the machine's own byte order.
#pragma once

#include <bit>
#include <cstdint>

namespace klv::platform {

inline std::uint16_t get_le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    static_cast<unsigned char>(p[1]) << 8);
}

inline std::uint32_t get_le32(const char* p) {
  return std::uint32_t{get_le16(p)} | std::uint32_t{get_le16(p + 2)} << 16;
}

inline std::uint64_t get_le64(const char* p) {
  return std::uint64_t{get_le32(p)} | std::uint64_t{get_le32(p + 4)} << 32;
}

inline void put_le16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}

inline void put_le32(char* p, std::uint32_t v) {
  put_le16(p, static_cast<std::uint16_t>(v & 0xFFFF));
  put_le16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

inline void put_le64(char* p, std::uint64_t v) {
  put_le32(p, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
  put_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// An IEEE double stored as its 8 bytes, least significant first.
inline double get_le_double(const char* p) { return std::bit_cast<double>(get_le64(p)); }
inline void put_le_double(char* p, double v) { put_le64(p, std::bit_cast<std::uint64_t>(v)); }

}  // namespace klv::platform
