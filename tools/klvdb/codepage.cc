// Code pages of dBASE tables: the upper half (bytes 0x80-0xFF) of each page as
// Unicode code points; the lower half is ASCII in all of them. Bytes 0x81,
// 0x8D, 0x8F, 0x90 and 0x9D of 1252 are unassigned and map to the C1 control
// of the same value, so that every byte converts and converts back.
#include "tools/klvdb/codepage.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace klv::klvdb {
namespace {

using Half = std::array<char32_t, 128>;

// The index is the byte less 0x80, so the order of the entries is the mapping itself. Decoding
// indexes the table and encoding searches it, so one copy serves both directions.
constexpr Half kCp437 = {{
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
}};

// The same byte can differ between pages: 0x9B is U+00F8 here but U+00A2 in 437, so reading a text
// by the wrong page changes it without any error.
constexpr Half kCp850 = {{
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,  // 0xB0
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  // 0xC8
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,  // 0xD0
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,  // 0xD8
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,  // 0xE0
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,  // 0xE8
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,  // 0xF0
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
}};

// From 0xA0 up each entry equals its byte, as in latin1; the two pages differ only within the
// first four rows.
constexpr Half kCp1252 = {{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // 0xA0
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,  // 0xA8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,  // 0xB8
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,  // 0xC0
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // 0xC8
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,  // 0xD0
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,  // 0xD8
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,  // 0xE0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,  // 0xE8
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,  // 0xF0
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,  // 0xF8
}};

// Null means there is no table to consult: latin1 bytes are their own code points, and raw is not
// converted. The callers deal with raw first, so a null that reaches them stands for latin1.
const Half* upper_half(CodePage page) {
  switch (page) {
    case CodePage::cp437: return &kCp437;
    case CodePage::cp850: return &kCp850;
    case CodePage::cp1252: return &kCp1252;
    case CodePage::latin1:
    case CodePage::raw: return nullptr;
  }
  return nullptr;
}

// Picks the shortest form by range and puts six bits in each continuation byte. U+20AC is below
// 0x10000, so it becomes 0xE2 (0x20AC >> 12 is 2), 0x82 and 0xAC. The caller supplies a valid code
// point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at text[i]; advances i. Returns false for a
// malformed sequence (bad lead byte, missing continuation, overlong form,
// surrogate or value beyond U+10FFFF).
bool next_utf8(std::string_view text, std::size_t& i, char32_t& cp) {
  // Needs i below text.size(). i moves only on success, while cp may hold a partial value after a
  // failure.
  const auto lead = static_cast<unsigned char>(text[i]);
  int extra = 0;
  char32_t min = 0;
  if (lead < 0x80) { cp = lead; ++i; return true; }
  // min is the least value that needs this length: 0xC0 0x80 gathers to 0, which is below 0x80, so
  // it is refused as overlong.
  if ((lead & 0xE0) == 0xC0) { extra = 1; cp = lead & 0x1F; min = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { extra = 2; cp = lead & 0x0F; min = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { extra = 3; cp = lead & 0x07; min = 0x10000; }
  else return false;
  // The lead byte and all its continuation bytes must be present, which keeps the loop below
  // inside the text.
  if (text.size() - i <= static_cast<std::size_t>(extra)) return false;
  for (int k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += extra + 1;
  return true;
}

}  // namespace

std::string_view code_page_name(CodePage page) {
  switch (page) {
    case CodePage::cp437: return "437";
    case CodePage::cp850: return "850";
    case CodePage::cp1252: return "1252";
    case CodePage::latin1: return "latin1";
    case CodePage::raw: return "raw";
  }
  return "raw";
}

namespace {

// ASCII is answered before any table is searched, because the tables hold only the upper half.
// latin1 then holds exactly the values below 0x100.
bool holds(CodePage page, char32_t cp) {
  if (cp < 0x80 || page == CodePage::raw) return true;
  const Half* half = upper_half(page);
  if (half == nullptr) return cp < 0x100;
  for (char32_t c : *half) {
    if (c == cp) return true;
  }
  return false;
}

}  // namespace

// Uses the same decoder and tables as from_utf8, so it returns nothing exactly when that
// conversion succeeds. For "é€" and latin1, é passes as U+00E9 and the report is character 2, byte
// 3, since é took two bytes.
std::optional<Unheld> find_unheld(std::string_view text, CodePage page) {
  if (page == CodePage::raw) return std::nullopt;
  std::size_t i = 0;
  std::size_t character = 0;
  while (i < text.size()) {
    ++character;
    const std::size_t at = i;
    char32_t cp = 0;
    if (!next_utf8(text, i, cp)) return Unheld{true, character, at + 1, 0};
    if (!holds(page, cp)) return Unheld{false, character, at + 1, cp};
  }
  return std::nullopt;
}

// The order of this list is the order of the names in the hint, and the first page found is the
// one the hint proposes converting to. raw is left out because holds() accepts every character for
// it.
std::vector<CodePage> pages_holding(char32_t code_point) {
  std::vector<CodePage> pages;
  for (CodePage p : {CodePage::cp437, CodePage::cp850, CodePage::cp1252, CodePage::latin1}) {
    if (holds(p, code_point)) pages.push_back(p);
  }
  return pages;
}

// The leading "; " lets the hint follow a message already begun. U+20AC is in 1252 alone, so that
// is the only page named for it. The early return for no pages also keeps pages.front() below from
// meeting an empty list.
std::string holding_pages_hint(char32_t code_point, std::string_view existing_table) {
  const std::vector<CodePage> pages = pages_holding(code_point);
  if (pages.empty()) return "; no code page offered holds it";
  std::string hint = "; code pages that hold it:";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    hint += (i == 0 ? " " : ", ") + std::string(code_page_name(pages[i]));
  }
  if (existing_table.empty()) return hint + " (--codepage)";
  return hint + "; convert the table first: klvdb convert " + std::string(existing_table) + " --codepage " +
         std::string(code_page_name(pages.front()));
}

// Pads to four hex digits, and the buffer has room for any 32-bit value. ASCII would also be shown
// by its code point alone, but find_unheld does not report ASCII characters as lacking.
std::string show_character(char32_t code_point) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(code_point));
  std::string out;
  // Control characters are shown by their code point alone.
  if (code_point >= 0xA0) {
    append_utf8(out, code_point);
    out += " ";
  }
  return out + "(" + hex + ")";
}

// code_page_of_driver has to read each of these bytes back as the same page, so the two switches
// change together. Only raw does not come back, as its 0 reads as no page given.
std::uint8_t language_driver(CodePage page) {
  switch (page) {
    case CodePage::cp437: return 0x01;
    case CodePage::cp850: return 0x02;
    case CodePage::cp1252: return 0x03;
    case CodePage::latin1: return 0x57;
    case CodePage::raw: return 0x00;
  }
  return 0x00;
}

std::optional<CodePage> code_page_of_driver(std::uint8_t driver) {
  switch (driver) {
    case 0x01: return CodePage::cp437;
    case 0x02: return CodePage::cp850;
    // 0x58 and 0x59 are read but not written: language_driver turns their page into 0x03.
    case 0x03:
    case 0x58:
    case 0x59: return CodePage::cp1252;
    case 0x57: return CodePage::latin1;
    default: return std::nullopt;
  }
}

TextsPage texts_page(std::uint8_t driver) {
  TextsPage t;
  // 0 is settled before the lookup, which returns nothing for it just as for a foreign driver;
  // otherwise a table without a driver would be called foreign. page keeps its default of 437 in
  // both of those cases.
  if (driver == 0) return t;
  if (const std::optional<CodePage> named = code_page_of_driver(driver)) {
    t.page = *named;
    t.given = true;
  } else {
    t.foreign = true;
  }
  return t;
}

std::string driver_hex(std::uint8_t driver) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", driver);
  return hex;
}

// The wording follows texts_page, so the page shown is the one the texts are read by: 0x58 gives
// "0x58 (code page 1252)".
std::string driver_text(std::uint8_t driver) {
  const TextsPage t = texts_page(driver);
  if (t.given) return driver_hex(driver) + " (code page " + std::string(code_page_name(t.page)) + ")";
  if (t.foreign) return driver_hex(driver) + " (a code page klvdb does not offer; read as 437)";
  return driver_hex(driver) + " (no code page given; read as 437)";
}

std::string foreign_driver_words(std::uint8_t driver) {
  return "its language driver " + driver_hex(driver) + " names a code page klvdb does not offer";
}

// Matches exactly, letter case included. The hints print names from code_page_name for use with
// --codepage, so the two lists must agree.
std::optional<CodePage> parse_code_page(std::string_view name) {
  if (name == "437") return CodePage::cp437;
  if (name == "850") return CodePage::cp850;
  if (name == "1252") return CodePage::cp1252;
  if (name == "latin1") return CodePage::latin1;
  if (name == "raw") return CodePage::raw;
  return std::nullopt;
}

void append_as_utf8(std::string& out, std::string_view bytes, CodePage page) {
  if (page == CodePage::raw) {
    out.append(bytes);
    return;
  }
  const Half* half = upper_half(page);
  for (char ch : bytes) {
    // A plain char may be signed; as unsigned, b - 0x80 stays within 0 to 127 for the upper half.
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) out.push_back(ch);
    else append_utf8(out, half ? (*half)[b - 0x80] : char32_t{b});
  }
}

std::string to_utf8(std::string_view bytes, CodePage page) {
  std::string out;
  out.reserve(bytes.size());
  append_as_utf8(out, bytes, page);
  return out;
}

// One refused character drops the whole text, so a caller never gets a partial result. The bytes
// 0xC3 0xA9 decode to U+00E9, found at index 2 of 437, and the output is the single byte 0x82.
std::optional<std::string> from_utf8(std::string_view text, CodePage page) {
  if (page == CodePage::raw) return std::string(text);
  const Half* half = upper_half(page);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    if (!next_utf8(text, i, cp)) return std::nullopt;
    if (cp < 0x80) { out.push_back(static_cast<char>(cp)); continue; }
    int found = -1;
    if (half) {
      for (int k = 0; k < 128; ++k) {
        if ((*half)[k] == cp) { found = 0x80 + k; break; }
      }
    } else if (cp < 0x100) {
      found = static_cast<int>(cp);
    }
    if (found < 0) return std::nullopt;
    out.push_back(static_cast<char>(found));
  }
  return out;
}

}  // namespace klv::klvdb
