/*
 * Ties each klvdb subcommand name to its summary, its help text and the function that runs it, and
 * hands the whole list out as one span. The help texts are constants that the table refers to, so
 * adding a command means a text, a run function and a row. Nothing here parses options or touches
 * a table; that is left to the run functions. write_out is the shared way to put text on standard
 * output with a failed write turned into a Status.
 */
#include "tools/klvdb/commands.h"

#include <cstdio>

#include "tools/klvdb/edit.h"

namespace klv::klvdb {
namespace {

// The adjacent literals join into one string, so each line needs its own \n and the text ends with
// one. The NAME:TYPE:LENGTH[:DECIMALS] form promised here is also the input of import --fields
// @FILE; a change to either form has to be made in both, or a printed list no longer loads.
constexpr std::string_view kInfoHelp =
    "Usage: klvdb info FILE\n"
    "       klvdb info TABLE --fields\n"
    "\n"
    "Shows what the header of a table (.DBF) or an index (.NDX) says.\n"
    "  table: version, last update, record count, header and record length, and\n"
    "         each field's name, type, length and decimals;\n"
    "  index: root page, next free page, key length and type, keys per page, key\n"
    "         expression, depth of the tree and number of entries.\n"
    "A file ending in neither .DBF nor .NDX is read as a table when it is one,\n"
    "else as an index; a file that is neither is said to be neither.\n"
    "With --fields only the table's field list is printed, one NAME:TYPE:LENGTH\n"
    "[:DECIMALS] per line: the format import --fields @FILE reads.\n"
    "Exit status 1 when the file cannot be read or the index tree is damaged.\n";

// The three hex escapes are the UTF-8 bytes of U+2026, the ellipsis. A hex escape runs on for as
// long as hex digits follow, so the escaped quote after the last one also ends it; a letter from A
// to F there would be taken into the escape. The default of 437 for a table without a language
// driver is the one texts_page gives, so the two must change together.
constexpr std::string_view kDumpHelp =
    "Usage: klvdb dump TABLE [--format csv|json|sql|table] [--fields A,B,...]\n"
    "                        [--deleted] [--codepage CP] [--drop]\n"
    "\n"
    "Writes the records to standard output, deleted records left out:\n"
    "  csv    (the default) RFC 4180, CRLF line ends: a header row of field names,\n"
    "         then one row per record. Trailing blanks are trimmed; numbers, dates\n"
    "         and logicals lose their leading blanks too.\n"
    "  json   one array of objects, a record to a line, field name to value: texts\n"
    "         without trailing blanks, numbers as numbers, dates as \"YYYY-MM-DD\",\n"
    "         logicals true or false; a blank number, date or logical is null.\n"
    "  sql    CREATE TABLE named after the file (KLV.DBF: \"KLV\") with columns\n"
    "         TEXT, NUMERIC, DATE and BOOLEAN, then one INSERT per record, in one\n"
    "         transaction; for sqlite3 and psql alike. With --drop the\n"
    "         transaction begins with DROP TABLE IF EXISTS, so that a load\n"
    "         replaces the table instead of adding its rows again.\n"
    "  table  an aligned text table for a terminal; texts longer than 30\n"
    "         characters are cut and end in \"\xE2\x80\xA6\".\n"
    "A number or date field holding something else stops json and sql with the\n"
    "record and field.\n"
    "\n"
    "  --fields A,B,...  only these fields, in this order\n"
    "  --deleted         include deleted records: csv and table add a DELETED column\n"
    "                    (Y or N), json a \"_deleted\" member, sql a \"_deleted\" column\n"
    "  --codepage CP     code page of the table's texts: 437, 850, 1252, latin1, or\n"
    "                    raw (bytes as they are, csv and table only); texts are\n"
    "                    written as UTF-8. Without it the table's language driver\n"
    "                    (header byte 29) names the code page; a table without one\n"
    "                    is read as 437\n"
    "  --drop            (sql) drop a table of the name first: a reload replaces it\n";

// A numeric length counts every character, the point and any minus sign included: NAME:N:6:2 has
// room for 999.99 but only for -99.99 below zero. The driver bytes listed under --codepage are
// those language_driver returns, in the same order as the pages, with 0 for raw. The code pages a
// refusal names are what holding_pages_hint lists.
constexpr std::string_view kImportHelp =
    "Usage: klvdb import TABLE --fields FIELD[,FIELD...] [OPTIONS] [CSV]\n"
    "       klvdb import TABLE --fields @FILE [OPTIONS] [CSV]\n"
    "       klvdb import TABLE --like OTHER.DBF [OPTIONS] [CSV]\n"
    "\n"
    "Creates a new dBASE III table from CSV (RFC 4180; a bare LF also ends a row)\n"
    "read from the file CSV, or from standard input when CSV is absent or '-'.\n"
    "The first row names the columns; each is matched to the field of that name\n"
    "(letter case does not matter). A field without a column stays blank. A column\n"
    "DELETED, when no field has that name, marks records deleted (Y or *). A column\n"
    "without a field is refused unless --ignore-extra-columns is given.\n"
    "\n"
    "  FIELD is NAME:TYPE[:LENGTH[:EXTRA]]:\n"
    "    NAME:C:30     character field of 30; NAME:C:4:R stores texts right-justified\n"
    "    NAME:N:6:2    numeric field 6 wide with 2 decimals (NAME:N:3 = no decimals)\n"
    "    NAME:D        date, 8 characters YYYYMMDD\n"
    "    NAME:L        logical, one of Y N T F ?\n"
    "  (blanks after the commas are allowed)\n"
    "  --fields @FILE  the fields from FILE, one per line, # starting a comment\n"
    "                  (klvdb info TABLE --fields prints a table's list so)\n"
    "  --like OTHER    the fields of the existing table OTHER (C fields\n"
    "                  left-justified), and the code page its language driver\n"
    "                  names unless --codepage is given\n"
    "  --ignore-extra-columns  pass over CSV columns without a field\n"
    "  --force         replace an existing table\n"
    "  --no-index      remove the table's indexes instead of rebuilding them\n"
    "  --codepage CP   code page the texts are stored in: 437 (default), 850, 1252,\n"
    "                  latin1, or raw (UTF-8 bytes as they are); header byte 29 (the\n"
    "                  language driver) says which: 0x01, 0x02, 0x03, 0x57, or 0\n"
    "\n"
    "Numbers are formatted as the table engine formats them: right-aligned, with\n"
    "the field's decimals. A value that does not fit its field (too long, too many\n"
    "digits or decimals, not a number, a character the code page lacks: then the\n"
    "code pages that hold it are named) stops the import with its line and column,\n"
    "and no table is left behind: the table is written under a temporary name and\n"
    "renamed when complete.\n"
    "\n"
    "The indexes beside TABLE that belong to it (the one of its name, KLV.NDX\n"
    "beside KLV.DBF, and any other that agrees entry for entry with the table\n"
    "replaced) are rebuilt on the new records by the key expression stored in\n"
    "them, or removed with --no-index; an index whose key names a field the new\n"
    "table lacks stops the import before anything is written.\n";

// The order described is what makes the append all or nothing: records written behind the last one
// do not exist for a reader until the header's count covers them. With 100 records and 5 added, a
// stop before the count is raised still leaves a table of 100. --codepage matters only for driver
// 0, since any other driver already says how the stored texts are to be read, and one table cannot
// hold texts in two pages.
constexpr std::string_view kAppendHelp =
    "Usage: klvdb append TABLE [CSV] [--index INDEX]... [--codepage CP]\n"
    "                    [--ignore-extra-columns]\n"
    "\n"
    "Adds the rows of CSV (or standard input when CSV is absent or '-') to the\n"
    "existing TABLE as new records, by import's rules: the header row names the\n"
    "columns, matched to the table's fields; a DELETED column marks records\n"
    "deleted; a value that does not fit its field stops the append with its line\n"
    "and column. Each INDEX gets the new records' keys, made by the key expression\n"
    "stored in it; it must agree with the table beforehand, and an index beside\n"
    "the table with the table's name (KLV.NDX beside KLV.DBF) must be named.\n"
    "\n"
    "All or nothing: on any failure no record is counted and every index is as\n"
    "before. The records are written behind the last one first, the header's\n"
    "count is raised last, and each index is updated in a copy beside it that is\n"
    "renamed onto it at the end.\n"
    "\n"
    "The append takes the table's lock, so it never runs beside a rating run or\n"
    "another klvdb writing the table; a journal an interrupted run left is\n"
    "rolled back first.\n"
    "\n"
    "  --index INDEX   an index of the table to update (repeatable)\n"
    "  --codepage CP   the code page of a table whose language driver is 0\n"
    "                  (default 437; its driver is then written); a table with a\n"
    "                  driver takes its own, and another --codepage is refused\n"
    "  --ignore-extra-columns  pass over CSV columns without a field\n";

// Deleted records are included because check expects a key for every record, whether deleted or
// not. The 100-byte limit applies to the sum of the field lengths, as blanks are kept: fields of
// 30, 30 and 40 just fit, and one more byte does not. Storing the --key text lets import, append
// and check make the same keys later without being told the fields.
constexpr std::string_view kIndexHelp =
    "Usage: klvdb index TABLE INDEX --key FIELD[+FIELD...] [--numeric]\n"
    "\n"
    "Builds the index INDEX over every record of TABLE, deleted ones included.\n"
    "The character key of a record is the concatenation of the named fields'\n"
    "stored bytes (blanks included), at most 100 bytes; the --key text is stored\n"
    "in the index header as its key expression. With --numeric the key is the\n"
    "value of one N field. An existing INDEX is replaced; the new one is built\n"
    "under a temporary name and renamed when complete.\n";

// Structure and agreement are separate questions: an index can be a sound tree and still lack a
// record's key or name a record the table does not have. The exit status lets a script tell a good
// index from a bad one without reading the printed problems.
constexpr std::string_view kCheckHelp =
    "Usage: klvdb check TABLE INDEX [--key FIELD[+FIELD...]] [--numeric]\n"
    "\n"
    "Verifies INDEX: its structure (every page reachable from the root exactly\n"
    "once, entry counts, leaves at one depth, keys in order, each inner entry the\n"
    "greatest entry below it, next free page matching the file) and its agreement\n"
    "with TABLE (every record's key present with its record number, no entry\n"
    "naming a missing record, no extra entries). Without --key the key\n"
    "expression in the index header names the fields.\n"
    "Prints each problem; exit status 1 when there is one.\n";

// The two cases turn on whether the journal is complete. A complete one may stand for changes
// already made to the table, so it is rolled back; one cut short was never followed by a change to
// the table, so removing it loses nothing.
constexpr std::string_view kRecoverHelp =
    "Usage: klvdb recover TABLE\n"
    "\n"
    "Settles the journal an interrupted run left beside TABLE (KLV.DBF-journal\n"
    "beside KLV.DBF) without rating anything: a complete journal is rolled back,\n"
    "so that every record is as it was before the interrupted batch (the next run\n"
    "rates those parcels again), and a journal cut short, which the table was\n"
    "never touched for, is removed. After it, info, dump, check and index read\n"
    "the table again. Says on standard output what it found.\n"
    "\n"
    "It takes the table's lock, so it never runs beside a rating run or another\n"
    "klvdb writing the table. Exit status 1 when the table is in use, missing or\n"
    "read-only with a journal beside it, or when the journal cannot be settled;\n"
    "the table and the journal are then left as they are.\n";

// raw is not among the targets, because a conversion needs a page that gives each byte a
// character. The character that stops a conversion is one the target lacks: U+20AC can go to 1252
// but not to 437, 850 or latin1. An index has to be rebuilt only when a key changes, since its
// keys are the stored bytes of the fields; a table whose key fields are plain ASCII keeps its
// indexes.
constexpr std::string_view kConvertHelp =
    "Usage: klvdb convert TABLE --codepage CP\n"
    "\n"
    "Converts the texts of TABLE (its C fields, in every record, deleted ones\n"
    "included) from the code page they are in to CP: 437, 850, 1252 or latin1.\n"
    "The table's language driver (header byte 29) names the code page it is in;\n"
    "a table without one is taken as 437. Afterwards the driver names CP.\n"
    "\n"
    "All or nothing: a character CP lacks stops the conversion before anything\n"
    "is written, naming the record and the field, and the table and its indexes\n"
    "stay exactly as they were. The converted table is written beside the\n"
    "table; the indexes beside it that belong to it (the one of its name, KLV.NDX\n"
    "beside KLV.DBF, and any other that agrees entry for entry with it) are\n"
    "rebuilt when a key of theirs changes, and left as they are otherwise; then\n"
    "the converted table and those indexes take the files' places as one unit.\n"
    "An index of the table's name that does not agree with it stops the\n"
    "conversion (rebuild it with klvdb index first).\n"
    "\n"
    "The conversion takes the table's lock, so it never runs beside a rating run\n"
    "or another klvdb writing the table; a journal an interrupted run left is\n"
    "rolled back first. A table whose texts are in CP already is left as it is.\n";

// Rows are filled by position, so they must keep the member order of Command. The closing true is
// given for info, dump and check, the commands whose help describes only reading and reporting;
// the other rows leave that member at its default. A new row has to decide on it, as leaving it
// out is no error.
const Command kCommands[] = {
    {"info", "show the header of a table or an index", kInfoHelp, run_info, true},
    {"dump", "write a table's records as CSV, JSON, SQL or a text table", kDumpHelp, run_dump, true},
    {"import", "create a table from CSV", kImportHelp, run_import},
    {"append", "add CSV rows to a table and its indexes", kAppendHelp, run_append},
    {"index", "build an index over a table", kIndexHelp, run_index},
    {"check", "verify an index against its table", kCheckHelp, run_check, true},
    {"recover", "roll back the journal an interrupted run left beside a table", kRecoverHelp,
     run_recover},
    {"convert", "convert a table's texts to another code page", kConvertHelp, run_convert},
    {"set", "change fields of one record (an invoice's, or --record N)", kSetHelp, run_set},
    {"delete", "mark one record deleted", kDeleteHelp, run_delete},
    {"undelete", "mark one deleted record active again", kUndeleteHelp, run_undelete},
    {"unrate", "blank one parcel's price so that the next run rates it again", kUnrateHelp, run_unrate},
};

}  // namespace

// The span refers to the static array, so it stays valid for the whole run and nothing is copied.
// It is also the way in from other files, since kCommands itself is local to this one.
std::span<const Command> commands() { return kCommands; }

// The length is passed explicitly, so null bytes inside the text are written like any others. With
// an element size of 1 fwrite counts bytes, and a smaller count than asked for means a failed
// write. Empty text succeeds without a call, which also covers a view whose data pointer is null.
Status write_out(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    return data_error("standard output could not be written");
  }
  return {};
}

}  // namespace klv::klvdb
