// Field access by name on a caller-held record buffer, numeric formatting,
// and the text helpers for lookup keys. Pure functions: no file, no handle,
// no engine error code.
//
// Texts follow the system's C heritage: a text ends at its first NUL byte.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "dbf/table.h"

namespace klv {

// The field's bytes with leading blanks removed, trailing blanks kept, cut to
// max_length characters; empty when the field is blank. 0 when the field
// exists, 1 (and an empty text) when no field has that name.
int field_get(std::string_view name, int max_length, std::string& text,
              std::span<const FieldDesc> fields, std::span<const char> record);

// Stores a value by field name. N fields go through number_format; other
// types are stored as text, right-justified for 'r'/'R', else left-justified.
// 0 when stored; 1 when the name is unknown or a numeric value is refused, in
// which case the record is unchanged.
int field_put(std::string_view name, char justify, std::string_view value,
              std::span<const FieldDesc> fields, std::span<char> record);

// Formats a numeric text into exactly width bytes with decimals digits after
// the point, right-aligned, cutting (never rounding) surplus fraction digits.
// 0 when dest (at least width bytes) was written, 1 when refused (dest unchanged).
int number_format(std::string_view text, int width, int decimals, std::span<char> dest);

// In-place text helpers. White space: blank, tab, LF, VT, FF, CR, 0x89-0x8D, 0xA0.
void trim_left(std::string& text);
void trim_right(std::string& text);
void trim_both(std::string& text);
void reverse_text(std::string& text);
void left_justify(std::string& text, int width);
void right_justify(std::string& text, int width);

}  // namespace klv
