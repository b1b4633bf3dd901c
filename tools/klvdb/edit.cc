// klvdb set, delete, undelete, unrate: one record of a table corrected in
// place, as one atomic and durable change.
//
// The record is the one an invoice names through the parcel table's invoice
// index (KLV.NDX beside KLV.DBF, by the job's invoice key rule), or the one
// --record N names in any table. A shared invoice (several records under
// one key) changes nothing unless --record picks one of its records.
//
// Every command holds the table's run lock from its first read to its last
// write: a run of klvrate or another klvdb command that writes the table
// makes it stop with "in use" (it does not wait), and a journal an
// interrupted run left is rolled back first. The change then goes one of two
// ways:
//   - no key of an index of the table changes (a delete or undelete, which
//     leaves every key as it was since the indexes hold deleted records too;
//     a set or unrate of fields no index is keyed on): the record, and the
//     date in the header, are written through the table's rollback journal
//     (platform/journal.h), the one batch committed before the command says
//     what it did. A kill leaves the table as it was, or a journal that the
//     next holder of the lock rolls back, or the new record;
//   - a key changes (a set of INVOICE beside KLV.NDX, or of a field another
//     index of the table is keyed on): the table is copied beside itself with
//     the record changed, each index of it whose key changes is rebuilt on
//     the copy, and both take the files' places as one unit
//     (platform::Replacement), as convert replaces a table. The engine adds
//     keys but removes none, so an index is brought into step by a rebuild.
// Values are stored by import's rules (store_value); a value that does not
// fit, an unknown field or one given twice changes nothing.
#include "tools/klvdb/edit.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbf/format.h"
#include "dbf/header.h"
#include "dbf/index_key.h"
#include "ndx/format.h"
#include "ndx/inspect.h"
#include "platform/build_file.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "platform/journal.h"
#include "platform/plural.h"
#include "rating/parcel_layout.h"
#include "tools/klvdb/agree.h"
#include "tools/klvdb/cli.h"
#include "tools/klvdb/codepage.h"
#include "tools/klvdb/commands.h"
#include "tools/klvdb/engine.h"
#include "tools/klvdb/index_build.h"
#include "tools/klvdb/key.h"
#include "tools/klvdb/rows.h"

namespace klv::klvdb {

const std::string_view kSetHelp =
    "Usage: klvdb set TABLE INVOICE FIELD=VALUE...\n"
    "       klvdb set TABLE [INVOICE] --record N FIELD=VALUE...\n"
    "\n"
    "Changes fields of one record: the one of INVOICE in the parcel table\n"
    "(found through the invoice index KLV.NDX beside KLV.DBF), or record N of\n"
    "any table. Each VALUE is stored by import's rules (numbers formatted to the\n"
    "field, dates YYYYMMDD, logicals Y N T F ?, texts in the table's code page);\n"
    "VALUE empty blanks the field. A FIELD is the field of exactly that name, or\n"
    "the one field that name matches without regard to letter case. An unknown\n"
    "field or one given twice is a usage error, a value that does not fit its\n"
    "field a data error; either changes nothing. Prints each field's old and new\n"
    "text.\n"
    "\n"
    "An invoice that several records share changes nothing: they are named, and\n"
    "--record N picks one of them. The change is atomic and durable: written\n"
    "through the table's journal, or, when a field an index of the table is\n"
    "keyed on changes (INVOICE for KLV.NDX), by a copy of the table and a rebuild\n"
    "of that index put in place as one unit. It takes the table's lock: while a\n"
    "run or another klvdb command writes the table it says \"in use\" and\n"
    "changes nothing. A journal an interrupted run left is rolled back first.\n"
    "\n"
    "  --record N   the record N (from 1); with INVOICE, it must hold INVOICE\n";

const std::string_view kDeleteHelp =
    "Usage: klvdb delete TABLE INVOICE\n"
    "       klvdb delete TABLE [INVOICE] --record N\n"
    "\n"
    "Marks one record deleted (its flag byte '*'): the one of INVOICE in the\n"
    "parcel table (through KLV.NDX), or record N of any table. The run passes\n"
    "over deleted parcels; dump leaves them out unless --deleted. The indexes\n"
    "keep the record's entry, as they hold deleted records too. Atomic, durable\n"
    "and under the table's lock as klvdb set; a shared invoice changes nothing\n"
    "unless --record picks one of its records.\n";

const std::string_view kUndeleteHelp =
    "Usage: klvdb undelete TABLE INVOICE\n"
    "       klvdb undelete TABLE [INVOICE] --record N\n"
    "\n"
    "Marks one deleted record active again: the one of INVOICE in the parcel\n"
    "table (through KLV.NDX), or record N of any table. Atomic, durable and under\n"
    "the table's lock as klvdb set; a shared invoice changes nothing unless\n"
    "--record picks one of its records.\n";

const std::string_view kUnrateHelp =
    "Usage: klvdb unrate TABLE INVOICE\n"
    "       klvdb unrate TABLE [INVOICE] --record N\n"
    "\n"
    "Puts one parcel back to be rated by the next run: blanks the fields in which\n"
    "the rating stores its price, those of them the table has:\n"
    "  CHARGES COST DV_CHARGE DV_COST CT_CHARGE CT_COST CT_RECEIVE AOD_CHARGE\n"
    "  AOD_COST AOD_RECEIV COD_CHARGE COD_COST COD_PAID T_CHARGES T_COST\n"
    "  MANIF_DATE MANIF_NUM\n"
    "A carrier (SHIPPED) or zone (ZONE) filled in stays, and so does what the\n"
    "parcel asks for (its weight, value, services, the extras' choices), which\n"
    "the next run prices again. Prints each field's old text. Atomic, durable and\n"
    "under the table's lock as klvdb set; a shared invoice changes nothing\n"
    "unless --record picks one of its records.\n";

namespace {

enum class Edit { set, remove, restore, unrate };

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Where each field lies in the record buffer.
struct Field {
  const FieldDesc* desc = nullptr;
  std::size_t offset = 0;
};
std::vector<Field> fields_of(const TableInfo& info) {
  std::vector<Field> out;
  std::size_t offset = 0;
  for (const FieldDesc& f : info.fields) {
    out.push_back({&f, offset});
    offset += f.length;
  }
  return out;
}

// The field a name on the command line means: the one of exactly that name,
// else the one it matches without regard to letter case; a usage error when
// it matches none or several.
Result<const Field*> find_field(const std::vector<Field>& fields, std::string_view name,
                                const std::string& table_path) {
  for (const Field& f : fields) {
    if (f.desc->name_view() == name) return &f;
  }
  std::vector<const Field*> alike;
  for (const Field& f : fields) {
    if (upper(f.desc->name_view()) == upper(name)) alike.push_back(&f);
  }
  if (alike.size() == 1) return alike.front();
  if (alike.empty()) {
    return usage_error("no field " + std::string(name) + " in " + table_path + " (klvdb info " + table_path +
                " --fields lists them); nothing was changed");
  }
  std::string names;
  for (const Field* f : alike) names += (names.empty() ? "" : ", ") + std::string(f->desc->name_view());
  return usage_error(std::string(name) + " matches the fields " + names + " of " + table_path +
              " without regard to letter case; give one exactly; nothing was changed");
}

// --record N: a record number from 1.
Result<std::uint32_t> parse_record_number(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoull(text) == 0 || std::stoull(text) > 0xFFFFFFFFull) {
    return usage_error("--record " + text + ": a record number from 1");
  }
  return static_cast<std::uint32_t>(std::stoull(text));
}

// What the command line asks.
struct Request {
  Edit edit = Edit::set;
  std::string table_path;
  std::optional<std::string> invoice;
  std::optional<std::uint32_t> record;
  std::vector<std::pair<std::string, std::string>> assignments;  // FIELD, VALUE as given
};

Result<Request> parse_request(Edit edit, std::span<const std::string> argv) {
  static constexpr OptionDef kOptions[] = {{"record", true}};
  const Result<Args> parsed = parse_args(argv, kOptions);
  if (!parsed.ok()) return parsed.failure();
  const Args& args = *parsed;
  Request r;
  r.edit = edit;
  if (const std::string* n = args.value("record")) {
    const Result<std::uint32_t> record = parse_record_number(*n);
    if (!record.ok()) return record.failure();
    r.record = *record;
  }
  if (args.operands.empty()) return usage_error("missing operand");
  r.table_path = args.operands[0];
  std::size_t next = 1;
  // The invoice is the operand after TABLE; for set, one without '=' (every
  // FIELD=VALUE has one).
  if (next < args.operands.size() && (edit != Edit::set || args.operands[next].find('=') == std::string::npos)) {
    r.invoice = args.operands[next++];
  }
  if (!r.invoice && !r.record) return usage_error("missing operand: the INVOICE, or --record N");
  if (edit != Edit::set) {
    if (next < args.operands.size()) return usage_error("unexpected operand " + args.operands[next]);
    return r;
  }
  for (; next < args.operands.size(); ++next) {
    const std::string& a = args.operands[next];
    const auto eq = a.find('=');
    if (eq == std::string::npos || eq == 0) return usage_error(a + ": give FIELD=VALUE");
    r.assignments.emplace_back(a.substr(0, eq), a.substr(eq + 1));
  }
  if (r.assignments.empty()) return usage_error("missing FIELD=VALUE: what to set");
  return r;
}

// The record the command changes.
struct Target {
  std::uint32_t recno = 0;
  bool deleted = false;
  std::string data;  // the record buffer (no deletion flag)
};

std::string shown_invoice(std::string_view invoice) { return platform::quoted(invoice); }

// The invoice index of the parcel table beside it (is_invoice_index), and
// the typed invoice keyed by the job's rule: the bytes INVOICE would hold,
// read as the job reads the field.
struct InvoiceIndex {
  std::string path;
  KeyLayout layout;
};
Result<InvoiceIndex> invoice_index_of(const OpenTable& table) {
  const std::string& table_path = table.path();
  for (const std::string& path : platform::files_beside(table_path, ".NDX")) {
    NdxInspector file;
    if (file.open(path) != 0) continue;
    const NdxFileHeader& h = file.header();
    if (is_invoice_index(table_path, path, h.expression, h.key_type == ndx_format::kKeyTypeNumeric)) {
      return InvoiceIndex{path, invoice_key_layout(table.info().fields)};
    }
  }
  const std::string table_name = std::string(kParcelTable);
  if (upper(table_path.substr(table_path.find_last_of('/') + 1)) != table_name) {
    return usage_error("an invoice names a record of the parcel table " + table_name + " through its index " +
                std::string(kInvoiceIndex) + "; --record N names a record of " + table_path);
  }
  return data_error(table_path + ": no invoice index " + std::string(kInvoiceIndex) +
             " beside it (the next klvrate run builds it, as does klvdb index " + table_path + " " +
             std::string(kInvoiceIndex) + " --key INVOICE); --record N names a record without it");
}

Result<std::string> read_record(const OpenTable& table, std::uint32_t recno, bool& deleted) {
  std::string data(table.info().data_length, ' ');
  if (record_read(table.handle(), recno, std::span<char>(data.data(), data.size()), deleted) != kTableOk) {
    return data_error(table.path() + ": record " + std::to_string(recno) + ": " + table_failure(table.path()));
  }
  return data;
}

// The records the invoice names through the invoice index; every entry is
// checked against the record it names.
Result<std::vector<Target>> records_of_invoice(const OpenTable& table, const std::string& invoice,
                                               std::uint32_t count) {
  const Result<InvoiceIndex> found_index = invoice_index_of(table);
  if (!found_index.ok()) return found_index.failure();
  const InvoiceIndex& index = *found_index;
  const std::string shown = shown_invoice(invoice);
  // The key: the typed invoice put in INVOICE of an otherwise blank record,
  // keyed as every record is.
  std::string typed(table.info().data_length, ' ');
  const auto cut = invoice.find_first_not_of(' ');
  const std::string_view text = cut == std::string::npos ? std::string_view{} : std::string_view(invoice).substr(cut);
  const bool fits = !index.layout.parts.empty() && text.size() <= index.layout.parts.front().length;
  if (fits) typed.replace(index.layout.parts.front().offset, text.size(), text);
  const std::string key = key_of(index.layout, typed);
  Result<OpenIndex> opened = OpenIndex::open(index.path, Access::read_only);
  if (!opened.ok()) return opened.failure();
  OpenIndex& ndx = *opened;
  std::vector<Target> found;
  std::uint32_t recno = 0;
  int status = fits && !text.empty() ? ndx_seek(ndx.handle(), key, recno) : kNdxEnd;
  std::vector<char> next(key.size());
  while (status == kNdxOk) {
    if (recno == 0 || recno > count) {
      return data_error(index.path + ": its entry for invoice " + shown + " names record " + std::to_string(recno) +
                 ", past the table's last record " + std::to_string(count) + "; rebuild it (klvdb index " +
                 table.path() + " " + index.path + " --key INVOICE); nothing was changed");
    }
    Target t;
    t.recno = recno;
    Result<std::string> data = read_record(table, recno, t.deleted);
    if (!data.ok()) return data.failure();
    t.data = std::move(*data);
    if (key_of(index.layout, t.data) != key) {
      return data_error(index.path + ": its entry for invoice " + shown + " names record " + std::to_string(recno) +
                 ", which holds invoice " + platform::quoted(key_of(index.layout, t.data)) +
                 "; rebuild it (klvdb index " + table.path() + " " + index.path + " --key INVOICE); nothing was "
                 "changed");
    }
    found.push_back(std::move(t));
    status = ndx_skip(ndx.handle(), next, recno);
    if (status == kNdxOk && std::string_view(next.data(), next.size()) != key) break;
  }
  if (status == kNdxFailed || status == kNdxShortWrite) return data_error(index.path + ": " + index_failure());
  if (Status closed = ndx.close(); !closed.ok()) return closed.failure();
  if (found.empty()) return data_error(table.path() + ": no record holds invoice " + shown + " (" + index.path + "); nothing was changed");
  return found;
}

// The one record the request names.
Result<Target> find_target(const OpenTable& table, const Request& r) {
  const Result<std::uint32_t> counted = table.checked_record_count();
  if (!counted.ok()) return counted.failure();
  const std::uint32_t count = *counted;
  if (r.record && *r.record > count) {
    return data_error(table.path() + ": no record " + std::to_string(*r.record) + " (it holds " +
               platform::counted(count, "record", "records") + "); nothing was changed");
  }
  if (!r.invoice) {
    Target t;
    t.recno = *r.record;
    Result<std::string> data = read_record(table, t.recno, t.deleted);
    if (!data.ok()) return data.failure();
    t.data = std::move(*data);
    return t;
  }
  Result<std::vector<Target>> invoiced = records_of_invoice(table, *r.invoice, count);
  if (!invoiced.ok()) return invoiced.failure();
  std::vector<Target>& found = *invoiced;
  std::string names;
  for (const Target& t : found) {
    names += (names.empty() ? "" : ", ") + std::to_string(t.recno) + (t.deleted ? " (deleted)" : "");
  }
  if (r.record) {
    for (Target& t : found) {
      if (t.recno == *r.record) return std::move(t);
    }
    return data_error(table.path() + ": record " + std::to_string(*r.record) + " does not hold invoice " +
               shown_invoice(*r.invoice) + " (" + (found.size() == 1 ? "record " : "records ") + names +
               " do); nothing was changed");
  }
  if (found.size() > 1) {
    return data_error(table.path() + ": invoice " + shown_invoice(*r.invoice) + " is shared by records " + names +
               "; nothing was changed (--record N picks one)");
  }
  return std::move(found.front());
}

// A field's stored text as a change shows it: in the table's code page
// decoded, in double quotes, without its trailing blanks (and a number's,
// date's or logical's leading ones; a text's leading blanks are its own).
std::string shown_text(std::string_view bytes, char type, CodePage page) {
  std::string text = to_utf8(bytes, page);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (type != 'C') text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
  return "\"" + text + "\"";
}

// The new record of a set or unrate, and the lines that say what changed.
struct Changes {
  std::string data;
  std::vector<std::string> lines;
  std::vector<const Field*> changed;
};

Result<Changes> set_fields(const Request& r, const OpenTable& table, const Target& target) {
  const std::string& path = r.table_path;
  const std::vector<Field> fields = fields_of(table.info());
  const std::uint8_t driver = table.info().language_driver;
  const TextsPage texts = texts_page(driver);
  Changes c;
  c.data = target.data;
  std::vector<const Field*> seen;
  for (const auto& [name, value] : r.assignments) {
    const Result<const Field*> named = find_field(fields, name, path);
    if (!named.ok()) return named.failure();
    const Field& f = **named;
    const std::string field_name(f.desc->name_view());
    if (std::find(seen.begin(), seen.end(), &f) != seen.end()) {
      return usage_error("field " + field_name + " is given twice; nothing was changed");
    }
    seen.push_back(&f);
    const char type = f.desc->type;
    if (type != 'C' && type != 'N' && type != 'D' && type != 'L') {
      return data_error(path + ": field " + field_name + " is of type " + std::string(1, type) +
                 "; set stores only C, N, D and L fields; nothing was changed");
    }
    if (type == 'C' && texts.foreign) {
      return data_error(path + ": " + foreign_driver_words(driver) + "; its texts cannot be changed; nothing was changed");
    }
    ImportField as;
    as.desc = FieldDef{field_name, type, f.desc->length, type == 'N' ? f.desc->decimals : 0};
    std::string bytes(f.desc->length, ' ');
    const std::string problem = store_value(as, value, texts.page, path, std::span<char>(bytes.data(), bytes.size()));
    if (!problem.empty()) return data_error(path + ": field " + field_name + ": " + problem + "; nothing was changed");
    const std::string old_bytes = c.data.substr(f.offset, f.desc->length);
    c.data.replace(f.offset, f.desc->length, bytes);
    std::string line = "  " + field_name + ": " + shown_text(old_bytes, type, texts.page);
    if (old_bytes == bytes) {
      line += " (unchanged)";
    } else {
      line += " -> " + shown_text(bytes, type, texts.page);
      c.changed.push_back(&f);
    }
    c.lines.push_back(std::move(line));
  }
  return c;
}

Changes clear_price(const OpenTable& table, const Target& target) {
  const std::vector<Field> fields = fields_of(table.info());
  const CodePage page = texts_page(table.info().language_driver).page;
  Changes c;
  c.data = target.data;
  for (const std::string_view name : price_fields()) {
    for (const Field& f : fields) {
      if (f.desc->name_view() != name) continue;
      const std::string old_bytes = c.data.substr(f.offset, f.desc->length);
      const std::string blank(f.desc->length, ' ');
      if (old_bytes == blank) break;
      c.data.replace(f.offset, f.desc->length, blank);
      c.lines.push_back("  " + std::string(name) + ": " + shown_text(old_bytes, f.desc->type, page) + " -> \"\"");
      c.changed.push_back(&f);
      break;
    }
  }
  return c;
}

// An index of the table whose key the change alters, rebuilt beside its file.
struct Rebuilt {
  std::string path;
  KeyLayout layout;
  std::unique_ptr<IndexBuild> build;
};

// The indexes that belong to the table (indexes_of) whose key of the record
// differs between its old and new bytes.
std::vector<Rebuilt> indexes_whose_key_changes(const OpenTable& table, const std::string& old_data,
                                               const std::string& new_data) {
  std::vector<Rebuilt> out;
  bool any = false;
  const std::vector<std::string> beside = platform::files_beside(table.path(), ".NDX");
  // A first look at each index's key alone, so that the tables whose keys
  // stay (nearly every change) are never read through.
  for (const std::string& path : beside) {
    NdxInspector file;
    if (file.open(path) != 0) continue;
    const NdxFileHeader& h = file.header();
    // An index not keyed on fields of this table is none of its indexes.
    const Result<KeyLayout> layout = index_key_layout(h.expression, h.key_type == ndx_format::kKeyTypeNumeric,
                                                      table.info(), table.path(), path);
    any = any || (layout.ok() && key_of(*layout, old_data) != key_of(*layout, new_data));
  }
  if (!any) return out;
  for (const TableIndex& index : indexes_of(table.path(), &table)) {
    NdxInspector file;
    if (file.open(index.path) != 0) continue;
    const NdxFileHeader& h = file.header();
    const Result<KeyLayout> layout = index_key_layout(h.expression, h.key_type == ndx_format::kKeyTypeNumeric,
                                                      table.info(), table.path(), index.path);
    if (!layout.ok() || key_of(*layout, old_data) == key_of(*layout, new_data)) continue;
    out.push_back({index.path, *layout, nullptr});
  }
  return out;
}

// The record's new bytes (flag included) and the header's date, through the
// table's journal: one batch, durable when close returns.
Status write_through_journal(const OpenTable& table, std::uint32_t recno, char flag, const std::string& data,
                             std::uint32_t count) {
  const std::string& path = table.path();
  const TableInfo& info = table.info();
  const std::uint64_t offset = info.header_length + std::uint64_t{recno - 1} * (std::uint64_t{info.data_length} + 1);
  std::string head(dbf_format::kRecordCountAt + 4, '\0');
  stamp_header(head, platform::today_date(), count);
  std::string record(1, flag);
  record += data;
  platform::JournaledFile file = platform::open_journaled(path);
  if (!file.is_open()) {
    return data_error(path + ": cannot be opened to be written (" + file.error().text() + "); nothing was changed");
  }
  const std::span<const char> date(head.data() + dbf_format::kDateAt, head.size() - dbf_format::kDateAt);
  const bool written = file.write_at(static_cast<std::uint32_t>(offset), record).ok() &&
                       file.write_at(dbf_format::kDateAt, date).ok();
  const bool closed = file.close();
  if (written && closed) return {};
  const std::string why = file.error().text();
  if (platform::journal_beside(path)) {
    return data_error(path + ": the change could not be written (" + why + "); the journal beside it (" +
               platform::journal_path(path) + ") puts the record back as it was: run klvdb recover " + path);
  }
  // No journal: the batch never reached the table, or reached it whole and
  // only a sync after it failed.
  std::string now(record.size(), '\0');
  if (platform::File check = platform::open_read_only(path);
      check.is_open() && platform::read_all(check, offset, std::span<char>(now.data(), now.size())) && now == record) {
    return data_error(path + ": the change is written, but may not survive a power loss (" + why + ")");
  }
  return data_error(path + ": the change could not be written (" + why + "); nothing was changed");
}

// The copy of the table at `copy_path` read back (`count` records), and each
// index rebuilt on it.
Status rebuild_on_copy(const std::string& copy_path, std::uint32_t count, std::vector<Rebuilt>& indexes) {
  Result<OpenTable> copy = OpenTable::open(copy_path, Access::read_only);
  if (!copy.ok()) return copy.failure();
  const Result<std::uint32_t> counted = copy->record_count();
  if (!counted.ok()) return counted.failure();
  if (*counted != count) return data_error(copy_path + ": record count does not match");
  for (Rebuilt& r : indexes) {
    Result<std::unique_ptr<IndexBuild>> built = build_index_file(*copy, r.layout, r.path);
    if (!built.ok()) return built.failure();
    r.build = std::move(*built);
  }
  return copy->close();
}

// The table copied beside itself with the record's new bytes and the date of
// this change, and the indexes whose keys change rebuilt on the copy; then
// all of it put in place as one unit.
Status replace_with_indexes(OpenTable& table, std::uint32_t recno, char flag, const std::string& data,
                            std::uint32_t count, std::vector<Rebuilt>& indexes) {
  const std::string path = table.path();
  const TableInfo info = table.info();
  for (const Rebuilt& r : indexes) {
    if (Status writable = require_writable(r.path, "index", ", and its key of the record changes"); !writable.ok()) {
      return writable;
    }
  }
  platform::BuildFile build(platform::resolve_path(path));
  if (!build.created()) {
    return data_error(path + ": no file can be created beside it (" + build.file().error().text() +
                      "); nothing was changed");
  }
  const std::uint64_t record_length = std::uint64_t{info.data_length} + 1;
  const std::uint64_t end = info.header_length + count * record_length;
  const std::uint64_t at = info.header_length + std::uint64_t{recno - 1} * record_length;
  platform::File source = platform::open_read_only(path);
  if (!source.is_open()) {
    return data_error(path + ": cannot be read (" + source.error().text() + "); nothing was changed");
  }
  auto copy_failed = [&](const platform::OsError& why) {
    return data_error(path + ": its copy with the change cannot be written beside it (" + why.text() +
                      "); nothing was changed");
  };
  constexpr std::uint64_t kChunk = 256 * 1024;
  std::string chunk;
  for (std::uint64_t offset = 0; offset < end; offset += chunk.size()) {
    chunk.assign(static_cast<std::size_t>(std::min(kChunk, end - offset)), '\0');
    if (!platform::read_all(source, offset, std::span<char>(chunk.data(), chunk.size()))) {
      return copy_failed(source.error());
    }
    if (offset == 0) {
      std::string head(chunk.substr(0, dbf_format::kRecordCountAt + 4));
      stamp_header(head, platform::today_date(), count);
      chunk.replace(0, head.size(), head);
    }
    // The record's bytes where this chunk holds them.
    for (std::uint64_t i = std::max(at, offset); i < std::min(at + record_length, offset + chunk.size()); ++i) {
      chunk[static_cast<std::size_t>(i - offset)] = i == at ? flag : data[static_cast<std::size_t>(i - at - 1)];
    }
    if (!platform::write_all(build.file(), offset, chunk)) return copy_failed(build.file().error());
  }
  if (!platform::write_all(build.file(), end, std::string(1, dbf_format::kEndOfFile))) {
    return copy_failed(build.file().error());
  }
  source.close();
  if (Status closed = table.close(); !closed.ok()) return closed;
  if (Status built = rebuild_on_copy(build.path(), count, indexes); !built.ok()) {
    return data_error(built.failure().message + "; nothing was changed");
  }
  if (!build.lock()) {
    return data_error(path + ": the changed table cannot be locked against other runs; nothing was changed");
  }
  platform::Replacement replacement(path);
  for (Rebuilt& r : indexes) replacement.rename(r.build->file());
  replacement.rename(build);
  if (Status committed = commit_replacement(replacement, path, "change"); !committed.ok()) return committed;
  return sync_directory_of(path);
}

Result<int> run_edit(Edit edit, std::span<const std::string> argv, const Reporter& report) {
  const Result<Request> requested = parse_request(edit, argv);
  if (!requested.ok()) return requested.failure();
  const Request& r = *requested;
  const std::string& path = r.table_path;
  // From the first read to the last write: no run writes the table meanwhile.
  Result<HeldTable> held = hold_table(report, path);
  if (!held.ok()) return held.failure();
  OpenTable& table = held->table;
  const Result<std::uint32_t> counted = table.checked_record_count();
  if (!counted.ok()) return counted.failure();
  const std::uint32_t count = *counted;
  const Result<Target> found = find_target(table, r);
  if (!found.ok()) return found.failure();
  const Target& target = *found;
  std::string heading = path + ": record " + std::to_string(target.recno);
  if (r.invoice) heading += " (invoice " + shown_invoice(*r.invoice) + ")";

  char flag = target.deleted ? dbf_format::kDeleted : dbf_format::kActive;
  Changes changes;
  changes.data = target.data;
  std::string said;
  switch (edit) {
    case Edit::set: {
      Result<Changes> set = set_fields(r, table, target);
      if (!set.ok()) return set.failure();
      changes = std::move(*set);
      break;
    }
    case Edit::unrate: changes = clear_price(table, target); break;
    case Edit::remove:
      if (target.deleted) said = heading + " is deleted already; nothing was changed\n";
      flag = dbf_format::kDeleted;
      break;
    case Edit::restore:
      if (!target.deleted) said = heading + " is not deleted; nothing was changed\n";
      flag = dbf_format::kActive;
      break;
  }
  if ((edit == Edit::set || edit == Edit::unrate) && changes.changed.empty()) {
    said = heading + (edit == Edit::unrate ? ": its price fields are blank already" : "") + "\n";
    for (const std::string& line : changes.lines) said += line + "\n";
    said += "nothing was changed\n";
  }
  if (!said.empty()) {
    if (Status closed = table.close(); !closed.ok()) return closed.failure();
    if (Status written = write_out(said); !written.ok()) return written.failure();
    return kExitOk;
  }
  // A table this user may not write is not changed, whatever its directory allows.
  if (Status writable = require_writable(path, "table"); !writable.ok()) return writable.failure();

  std::string out = heading;
  if (edit == Edit::remove) out += ": deleted";
  if (edit == Edit::restore) out += ": undeleted";
  out += "\n";
  for (const std::string& line : changes.lines) out += line + "\n";
  std::vector<Rebuilt> indexes;
  if (edit == Edit::set || edit == Edit::unrate) indexes = indexes_whose_key_changes(table, target.data, changes.data);
  if (indexes.empty()) {
    if (Status written = write_through_journal(table, target.recno, flag, changes.data, count); !written.ok()) {
      return written.failure();
    }
    if (Status closed = table.close(); !closed.ok()) return closed.failure();
  } else {
    if (Status replaced = replace_with_indexes(table, target.recno, flag, changes.data, count, indexes);
        !replaced.ok()) {
      return replaced.failure();
    }
    for (const Rebuilt& i : indexes) {
      out += i.path + ": rebuilt, " + platform::counted(count, "entry", "entries") + ", key " + i.layout.expression + "\n";
    }
  }
  if (Status written = write_out(out); !written.ok()) return written.failure();
  return kExitOk;
}

}  // namespace

Result<int> run_set(std::span<const std::string> args, const Reporter& report) {
  return run_edit(Edit::set, args, report);
}
Result<int> run_delete(std::span<const std::string> args, const Reporter& report) {
  return run_edit(Edit::remove, args, report);
}
Result<int> run_undelete(std::span<const std::string> args, const Reporter& report) {
  return run_edit(Edit::restore, args, report);
}
Result<int> run_unrate(std::span<const std::string> args, const Reporter& report) {
  return run_edit(Edit::unrate, args, report);
}

}  // namespace klv::klvdb
