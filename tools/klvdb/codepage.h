// Conversion between the code page of a table's texts and UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace klv::klvdb {

enum class CodePage { cp437, cp850, cp1252, latin1, raw };

// "437", "850", "1252", "latin1" or "raw"; nothing for any other name.
std::optional<CodePage> parse_code_page(std::string_view name);

// Table bytes to UTF-8. Every byte has a character, so this cannot fail;
// raw passes the bytes through unchanged.
std::string to_utf8(std::string_view bytes, CodePage page);
// to_utf8, appended to `out`.
void append_as_utf8(std::string& out, std::string_view bytes, CodePage page);

// UTF-8 to table bytes; nothing when the text is not valid UTF-8 or holds a
// character the code page lacks. raw passes the bytes through unchanged.
std::optional<std::string> from_utf8(std::string_view text, CodePage page);

// The name --codepage takes for a code page.
std::string_view code_page_name(CodePage page);

// Why from_utf8 refuses a text: the first character the code page lacks, or
// the first byte that is not well-formed UTF-8; nothing when it takes it.
struct Unheld {
  bool malformed = false;
  std::size_t character = 0;  // from 1, counting UTF-8 characters
  std::size_t byte = 0;       // from 1
  char32_t code_point = 0;    // the character (when not malformed)
};
std::optional<Unheld> find_unheld(std::string_view text, CodePage page);

// The offered code pages (raw apart) that hold a character.
std::vector<CodePage> pages_holding(char32_t code_point);

// The way to a code page that holds a character the table's lacks, for a
// message: "; code pages that hold it: 850, 1252 (--codepage)" for a table
// still to be made; for an existing table, whose code page is fixed, the
// conversion of the table to the first of them: "; code pages that hold it:
// 850, 1252; convert the table first: klvdb convert KLV.DBF --codepage 850";
// "; no code page offered holds it" when none does.
std::string holding_pages_hint(char32_t code_point, std::string_view existing_table = {});

// The character as a message shows it: itself and its code point, "€ (U+20AC)".
std::string show_character(char32_t code_point);

// The language driver, header byte 29, says which code page a table's texts
// are in, so that other dBASE tools decode them on their own. klvdb writes
// 0x01 for 437, 0x02 for 850, 0x03 for 1252, 0x57 (ANSI, which other tools
// read as 1252, the same as latin1 from 0xA0 up) for latin1, and 0 for raw
// (no code page given).
std::uint8_t language_driver(CodePage page);

// The one reading of a language driver in klvdb: 0x01 437, 0x02 850, 0x03
// and the ANSI drivers 0x58-0x59 1252, 0x57 latin1 (what klvdb writes for
// it). Nothing for 0 and for drivers of other code pages.
std::optional<CodePage> code_page_of_driver(std::uint8_t driver);

// What the driver says of a table's texts, by that reading: the code page
// they are in (437 for a table without a driver, which is read so), or that
// the driver names a code page klvdb does not offer. Every command that reads
// or writes texts takes its page from here, by one rule for a foreign
// driver: what only shows the texts (dump) reads them as 437 and says so;
// what adds to or rewrites them (append, convert, import --like) refuses.
struct TextsPage {
  CodePage page = CodePage::cp437;
  bool given = false;    // the driver names the page (not 0, not foreign)
  bool foreign = false;  // the driver names a code page klvdb does not offer
};
TextsPage texts_page(std::uint8_t driver);

// The driver as messages show it: "0x64".
std::string driver_hex(std::uint8_t driver);
// What info says of it: "0x57 (code page latin1)", "0x00 (no code page
// given; read as 437)", "0x64 (a code page klvdb does not offer; read as 437)".
std::string driver_text(std::uint8_t driver);
// The words of a foreign driver: "its language driver 0x64 names a code
// page klvdb does not offer".
std::string foreign_driver_words(std::uint8_t driver);

}  // namespace klv::klvdb
