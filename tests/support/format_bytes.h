// The tests' own writer and reader of dBASE III tables and NDX indexes, byte
// by byte from the two formats, sharing no code with the engines or the
// table builder that the tests check against them.
//
// DBF: offset 0 version, 1-3 date YMD, 4 record count (32 bits), 8 header
// length (16), 10 record length (16); then 32-byte descriptors (name 0-10,
// type 11, length 16, decimals 17), 0x0D, the records (a deletion mark, then
// the fields' bytes), 0x1A.
//
// NDX: pages of 512 bytes. Page 0, the header: 0 root page, 4 next free
// page, 12 key length, 14 keys per page, 16 key type (0 character, 1
// numeric), 18 entry size, 24 key expression. A node page: 4-byte count,
// then entries of child page (0 in a leaf), record number, key.
//
// Header-only and free of the engines, so that every test can use it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/file_bytes.h"

namespace klv::test {

// Little-endian fields of a byte buffer (std::string or std::vector<char>).
template <typename Bytes>
unsigned le16(const Bytes& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8;
}
template <typename Bytes>
std::uint32_t le32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
template <typename Bytes>
void put_le16(Bytes& b, std::size_t at, unsigned v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
template <typename Bytes>
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct FieldDef {
  std::string name;
  char type = 'C';
  int length = 1;
  int decimals = 0;
};

// One record: field name -> value. A C/D/L value is stored left-aligned, an N
// value right-aligned, both padded with blanks (and cut to the field length).
// Fields not named are blank.
using Values = std::map<std::string, std::string>;

struct RecordDef {
  Values values;
  bool deleted = false;
};

// The field's stored bytes for a value, as the fixtures write them.
inline std::string stored(const FieldDef& field, const std::string& value) {
  const auto width = static_cast<std::size_t>(field.length);
  std::string v = value.substr(0, width);
  if (field.type == 'N') return std::string(width - v.size(), ' ') + v;
  return v + std::string(width - v.size(), ' ');
}

inline void write_bytes_to(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The bytes of a dBASE III table (version 0x03, dated 2026-01-01).
inline std::string dbf_bytes(const std::vector<FieldDef>& fields, const std::vector<RecordDef>& records) {
  int record_length = 1;
  for (const FieldDef& f : fields) record_length += f.length;
  const std::size_t header_length = 32 + 32 * fields.size() + 1;
  std::string b(header_length, '\0');
  b[0] = 0x03;
  b[1] = 126;
  b[2] = 1;
  b[3] = 1;
  put_le32(b, 4, static_cast<std::uint32_t>(records.size()));
  put_le16(b, 8, static_cast<unsigned>(header_length));
  put_le16(b, 10, static_cast<unsigned>(record_length));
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
  return b;
}

// Writes dbf_bytes to a file; throws when it cannot.
inline void write_dbf(const std::string& path, const std::vector<FieldDef>& fields,
                      const std::vector<RecordDef>& records) {
  write_bytes_to(path, dbf_bytes(fields, records));
}

// A table read back: its fields and each record's raw field bytes.
struct TableDump {
  std::vector<FieldDef> fields;
  std::vector<std::vector<std::string>> records;  // raw bytes per field
  std::vector<bool> deleted;
};

// A table's bytes read back; throws when they are too short for the header
// or for the records it counts.
inline TableDump dump_dbf(std::string_view b) {
  if (b.size() < 32) throw std::runtime_error("short table");
  TableDump dump;
  const std::uint32_t count = le32(b, 4);
  const unsigned header_length = le16(b, 8);
  const unsigned record_length = le16(b, 10);
  for (std::size_t at = 32; at + 32 <= b.size() && b[at] != 0x0D; at += 32) {
    FieldDef f;
    const std::string_view name = b.substr(at, 11);
    f.name = std::string(name.substr(0, name.find('\0')));
    f.type = b[at + 11];
    f.length = static_cast<unsigned char>(b[at + 16]);
    f.decimals = static_cast<unsigned char>(b[at + 17]);
    dump.fields.push_back(f);
  }
  for (std::uint32_t r = 0; r < count; ++r) {
    const std::size_t at = header_length + std::size_t{r} * record_length;
    if (at + record_length > b.size()) throw std::runtime_error("records cut short");
    dump.deleted.push_back(b[at] != ' ');
    std::vector<std::string> fields;
    std::size_t p = at + 1;
    for (const FieldDef& f : dump.fields) {
      fields.emplace_back(b.substr(p, static_cast<std::size_t>(f.length)));
      p += static_cast<std::size_t>(f.length);
    }
    dump.records.push_back(std::move(fields));
  }
  return dump;
}

// A table file read back; throws as dump_dbf does, naming the file.
inline TableDump read_dbf(const std::string& path) {
  const std::string b = slurp(path);
  try {
    return dump_dbf(b);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + " " + path);
  }
}

inline constexpr std::size_t kNdxPage = 512;

// An index file image: the header page with the given fields, then `pages`
// node pages of zeros.
inline std::string ndx_image_bytes(std::uint32_t root, std::uint32_t next_free,
                                   std::uint8_t key_length, std::uint8_t keys_per_page,
                                   std::uint8_t key_type, std::uint8_t entry_size,
                                   const std::string& expression, std::size_t pages) {
  std::string b((pages + 1) * kNdxPage, '\0');
  put_le32(b, 0, root);
  put_le32(b, 4, next_free);
  b[12] = static_cast<char>(key_length);
  b[14] = static_cast<char>(keys_per_page);
  b[16] = static_cast<char>(key_type);
  b[18] = static_cast<char>(entry_size);
  b.replace(24, expression.size(), expression);
  return b;
}

// Writes entry i (from 1) of node page `page`: child, record number, and the
// key's bytes as given.
inline void put_ndx_entry(std::string& b, std::uint32_t page, std::size_t entry_size, std::size_t i,
                          std::uint32_t child, std::uint32_t recno, const std::string& key) {
  const std::size_t at = page * kNdxPage + 4 + (i - 1) * entry_size;
  put_le32(b, at, child);
  put_le32(b, at + 4, recno);
  b.replace(at + 8, key.size(), key);
}

// A character index of one leaf page (page 1): the keys padded with blanks
// to the key length and sorted, at most as many as a page holds.
inline std::string ndx_leaf_bytes(int key_length,
                                  std::vector<std::pair<std::string, std::uint32_t>> entries) {
  for (auto& [key, recno] : entries) key.resize(static_cast<std::size_t>(key_length), ' ');
  // std::string compares bytes as unsigned values, as the index does.
  std::sort(entries.begin(), entries.end());
  const int entry_size = key_length + 8;
  const int per_page = 504 / entry_size;
  if (static_cast<int>(entries.size()) > per_page) throw std::runtime_error("too many keys");
  std::string b = ndx_image_bytes(1, 2, static_cast<std::uint8_t>(key_length),
                                  static_cast<std::uint8_t>(per_page), 0,
                                  static_cast<std::uint8_t>(entry_size), "KEY", 1);
  put_le32(b, kNdxPage, static_cast<std::uint32_t>(entries.size()));
  std::size_t i = 1;
  for (const auto& [key, recno] : entries)
    put_ndx_entry(b, 1, static_cast<std::size_t>(entry_size), i++, 0, recno, key);
  return b;
}

// Writes ndx_leaf_bytes to a file; throws when it cannot.
inline void write_ndx(const std::string& path, int key_length,
                      std::vector<std::pair<std::string, std::uint32_t>> entries) {
  write_bytes_to(path, ndx_leaf_bytes(key_length, std::move(entries)));
}

// An index read back: its header fields and every entry as (key, record
// number) in the tree's order, leftmost leaf first.
struct IndexDump {
  std::uint32_t root = 0, next_free = 0;
  unsigned key_length = 0, keys_per_page = 0, key_type = 0, entry_size = 0;
  std::string expression;
  std::vector<std::pair<std::string, std::uint32_t>> entries;
};

namespace format_bytes_detail {

// Appends the entries below page `page`: a leaf's own (its first entry's
// child is 0), or those of each child of an inner page, the trailing
// pointer's last.
inline void collect_entries(const std::string& b, IndexDump& dump, std::uint32_t page, int depth) {
  if (depth > 32 || page == 0 || (std::size_t{page} + 1) * kNdxPage > b.size())
    throw std::runtime_error("no node page " + std::to_string(page) + " at depth " + std::to_string(depth));
  const std::size_t at = std::size_t{page} * kNdxPage;
  const std::uint32_t count = le32(b, at);
  const auto entry = [&](std::size_t i) { return at + 4 + i * dump.entry_size; };
  if (count == 0 || le32(b, entry(0)) == 0) {
    if (entry(count) > at + kNdxPage) throw std::runtime_error("a leaf's count beyond its page");
    for (std::size_t i = 0; i < count; ++i)
      dump.entries.emplace_back(b.substr(entry(i) + 8, dump.key_length), le32(b, entry(i) + 4));
    return;
  }
  if (entry(count) + 4 > at + kNdxPage) throw std::runtime_error("an inner page's count beyond its page");
  for (std::size_t i = 0; i <= count; ++i) collect_entries(b, dump, le32(b, entry(i)), depth + 1);
}

}  // namespace format_bytes_detail

// Reads an index file byte by byte; throws when it is too short for its
// header, or a page it names lies beyond it.
inline IndexDump read_ndx(const std::string& path) {
  const std::string b = slurp(path);
  if (b.size() < kNdxPage) throw std::runtime_error("no index header in " + path);
  IndexDump dump;
  dump.root = le32(b, 0);
  dump.next_free = le32(b, 4);
  dump.key_length = static_cast<unsigned char>(b[12]);
  dump.keys_per_page = static_cast<unsigned char>(b[14]);
  dump.key_type = static_cast<unsigned char>(b[16]);
  dump.entry_size = static_cast<unsigned char>(b[18]);
  dump.expression = std::string(b.c_str() + 24);
  format_bytes_detail::collect_entries(b, dump, dump.root, 0);
  return dump;
}

}  // namespace klv::test
