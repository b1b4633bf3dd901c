// Conversion between the code page of a table's texts and UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace klv::klvdb {

enum class CodePage { cp437, cp850, cp1252, latin1, raw };

// "437", "850", "1252", "latin1" or "raw"; nothing for any other name.
std::optional<CodePage> parse_code_page(std::string_view name);

// Table bytes to UTF-8. Every byte has a character, so this cannot fail;
// raw passes the bytes through unchanged.
std::string to_utf8(std::string_view bytes, CodePage page);

// UTF-8 to table bytes; nothing when the text is not valid UTF-8 or holds a
// character the code page lacks. raw passes the bytes through unchanged.
std::optional<std::string> from_utf8(std::string_view text, CodePage page);

}  // namespace klv::klvdb
