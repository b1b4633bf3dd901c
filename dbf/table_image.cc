/*
 * Builds a whole dBASE III table in memory and writes it to disk in one call. The field list is
 * first turned into descriptors and a record length, then header, descriptors, terminator, records
 * and the optional end marker are laid into one buffer. The single-record path runs the same two
 * helpers on a caller's buffer, so its field bytes match those of a full image. Failure passes up
 * as false from the helpers, an empty vector from the image and 1 from the int functions.
 */
#include "dbf/table_image.h"

#include <algorithm>
#include <cstring>

#include "dbf/field.h"
#include "dbf/format.h"
#include "dbf/header.h"
#include "platform/byte_order.h"

namespace klv {

using namespace dbf_format;

namespace {

// The engine's descriptors of a field list and the record length (flag byte
// included); false when a name, length or decimal count cannot be stored.
bool describe(std::span<const FieldDef> fields, std::vector<FieldDesc>& descs,
              std::uint32_t& record_length) {
  descs.assign(fields.size(), FieldDesc{});
  // Starts at 1 for the deletion flag byte: fields of 3 and 8 bytes give a record length of 12 and
  // 11 data bytes.
  record_length = 1;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldDef& f = fields[i];
    if (f.name.size() > kMaxNameLength || f.length < 0 || f.length > 255 || f.decimals < 0 ||
        f.decimals > 255)
      return false;
    // No terminator is copied; the zeroed descriptor supplies it, which is why the length check
    // must come first.
    std::memcpy(descs[i].name, f.name.data(), f.name.size());
    descs[i].type = f.type;
    descs[i].length = static_cast<std::uint8_t>(f.length);
    descs[i].decimals = static_cast<std::uint8_t>(f.decimals);
    record_length += static_cast<std::uint32_t>(f.length);
  }
  // The header stores this length in 16 bits, so the sum is kept wider: 257 fields of 255 bytes
  // give 65,536 and are refused.
  return record_length <= 0xFFFF;
}

// Stores texts into a record's field bytes (blank beforehand); false when a
// numeric text is refused or there are more texts than fields.
bool store_texts(std::span<const FieldDesc> descs, std::span<const std::string> texts,
                 std::span<char> data, const BuildOptions& options) {
  if (texts.size() > descs.size()) return false;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < descs.size(); ++i) {
    const std::span<char> field = data.subspan(offset, descs[i].length);
    offset += descs[i].length;
    if (i >= texts.size()) continue;
    const std::string_view text = texts[i];
    if (options.raw || descs[i].type != 'N') {
      field_store_text(field, 'l', text);
    } else if (options.numbers_as_given) {
      // The cut keeps the start of the text: 12345 for a 3-byte field is passed on as 123.
      field_store_text(field, 'r', text.substr(0, field.size()));
    } else if (!text.empty() &&
               field_put(descs[i].name_view(), 'l', text, descs.subspan(i, 1), field) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<char> table_image(std::span<const FieldDef> fields,
                              std::span<const std::vector<std::string>> records,
                              const BuildOptions& options) {
  std::vector<FieldDesc> descs;
  std::uint32_t record_length = 0;
  if (!describe(fields, descs, record_length)) return {};
  const std::size_t header_length = header_length_for(fields.size());
  if (header_length > 0xFFFF) return {};

  // The marker's extra byte is counted here, so the last record never shares it.
  std::vector<char> image(header_length + records.size() * record_length +
                              (options.eof_marker ? 1 : 0),
                          '\0');
  // The reserved header and descriptor bytes stay zero.
  const platform::Date date = options.date.value_or(platform::today_date());
  image[kVersionAt] = static_cast<char>(options.version);
  image[kLanguageDriverAt] = static_cast<char>(options.language_driver);
  // A given record count changes only the header; the image still holds exactly the records passed
  // in.
  stamp_header(image, date, options.record_count.value_or(static_cast<std::uint32_t>(records.size())));
  platform::put_le16(&image[kHeaderLengthAt], static_cast<std::uint16_t>(header_length));
  platform::put_le16(&image[kRecordLengthAt], static_cast<std::uint16_t>(record_length));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    char* d = &image[kFirstDescriptor + kDescriptorSize * i];
    std::memcpy(d + kNameAt, descs[i].name, fields[i].name.size());
    d[kTypeAt] = descs[i].type;
    d[kLengthAt] = static_cast<char>(descs[i].length);
    d[kDecimalsAt] = static_cast<char>(descs[i].decimals);
  }
  image[header_length - 1] = kTerminator;

  for (std::size_t r = 0; r < records.size(); ++r) {
    char* flag = &image[header_length + r * record_length];
    // The list counts records from 1 while r counts from 0. Numbers beyond the last record match
    // nothing.
    const bool deleted = std::find(options.deleted.begin(), options.deleted.end(),
                                   static_cast<std::uint32_t>(r + 1)) != options.deleted.end();
    *flag = deleted ? options.deleted_flag : kActive;
    const std::span<char> data(flag + 1, record_length - 1);
    // Must precede store_texts, which skips missing texts and would otherwise leave zero bytes in
    // those fields.
    std::fill(data.begin(), data.end(), ' ');
    if (!store_texts(descs, records[r], data, options)) return {};
  }
  if (options.eof_marker) image.back() = kEndOfFile;
  return image;
}

int record_image(std::span<const FieldDef> fields, std::span<const std::string> texts,
                 std::span<char> data, const BuildOptions& options) {
  std::vector<FieldDesc> descs;
  std::uint32_t record_length = 0;
  // record_length is at least 1 once describe succeeds, so the subtraction cannot wrap.
  if (!describe(fields, descs, record_length) || data.size() != record_length - 1) return 1;
  std::fill(data.begin(), data.end(), ' ');
  return store_texts(descs, texts, data, options) ? 0 : 1;
}

int write_file_bytes(std::string_view path, std::span<const char> bytes) {
  platform::File file = platform::create_truncate(path);
  if (!file.is_open()) return 1;
  const platform::IoResult put = file.write_at(0, bytes);
  // Closed before the result is judged, so a failed close also counts as failure. The file is
  // already truncated by then, and a failed write does not restore it.
  const bool closed = file.close();
  return put.ok() && put.bytes == bytes.size() && closed ? 0 : 1;
}

int build_table(std::string_view path, std::span<const FieldDef> fields,
                std::span<const std::vector<std::string>> records, const BuildOptions& options) {
  const std::vector<char> image = table_image(fields, records, options);
  // A successful image has at least its header, so empty can only mean failure. Returning here
  // leaves an existing file at path untouched.
  if (image.empty()) return 1;
  return write_file_bytes(path, image);
}

}  // namespace klv
