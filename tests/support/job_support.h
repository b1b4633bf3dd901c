// Helpers of the job's end-to-end tests, for anyone who needs a working
// directory of settings, lookup and parcel tables:
//
// - the standard settings set (KLVSYS.DBF, KLVCAR.DBF/KLVCAR.NDX) and the
//   ZIP-to-carrier table (KLVZC.DBF/KLVZC.NDX), written in code;
// - the standard parcel layout (every field the job knows) and parcel tables;
// - indexes made with the index engine (any key length, any number of keys,
//   several pages when needed), and read back byte by byte;
// - running the job in a forked child of the test itself (so that the fault
//   seam can be armed for it), or any function of the system the same way;
// - running the built klvrate on a terminal while break signals are sent to it.
//
// Tables are built by the table builder (world.h's build_world_table) with
// every text stored as given, numbers right-aligned, so that they hold the
// same bytes as rating_fixture.h's write_dbf would write; read them back
// with read_dbf.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/rating_fixture.h"

namespace klv::test {

// The system settings record (KLVSYS.DBF, one record; WEIGHT is N 3, the
// others character fields of their widths).
struct SystemRecord {
  std::string d_carrier = "ABC";
  std::string weight = "1";
  std::string data_dir = ".";
  std::string oversize = "N";
};

// KLVCAR.DBF's fields: CODE, then every carrier setting at its width (the
// amounts numeric: AOD/COD/DV/CT charges and costs N 6.2, VALUE N 5,
// COD_AMOUNT N 8.2; the flags and SSTATE character fields).
std::vector<FieldDef> carrier_fields();

// One carrier record with every setting filled (distinct values, so a test
// can tell which setting went where): SSTATE "NY", AOD_CHARGE "1.10",
// COD_CHARGE "1.20", DV_CHARGE "1.30", CT_CHARGE "1.40", COD_PRT "C",
// STD_PRT "S", CUSTOM_PRT "U", OTHER_PRT "O", VALUE "100", CALLTAG "N",
// AOD "N", COD_AMOUNT "0", AOD_COST "0.10", COD_COST "0.20", DV_COST "0.30",
// CT_COST "0.40".
Values standard_carrier(const std::string& code);

// Writes KLVSYS.DBF with one record, and KLVCAR.DBF with KLVCAR.NDX (key
// length 3, each code blank-padded to 3) holding the given carriers; by
// default the one carrier of the system's D_CARRIER.
void write_settings(const TempDir& dir, const SystemRecord& system = {},
                    std::vector<Values> carriers = {});

// Writes KLVZC.DBF/KLVZC.NDX mapping ZIP prefixes (3 characters) to carrier codes.
void write_zip_carriers(const TempDir& dir,
                        const std::vector<std::pair<std::string, std::string>>& prefix_to_carrier);

// The parcel table's fields: its layout as users get it (world.h's
// parcel_layout, the demo's field list).
std::vector<FieldDef> parcel_fields();

// A parcel that the run leaves alone: already rated (T_CHARGES 5.00, ZONE 2),
// with the given invoice and a ZIP and carrier.
Values rated_parcel(const std::string& invoice);
// An unweighed parcel (WEIGHT 0), ZIP and carrier set, flags empty.
Values unweighed_parcel(const std::string& invoice);

// Writes KLV.DBF in the directory (no index).
void write_parcels(const TempDir& dir, const std::vector<RecordDef>& records,
                   const std::vector<FieldDef>& fields = parcel_fields());

// Builds an index with the index engine: a character index of the given key
// length with the entries in the given order (keys passed exactly as given;
// the engine reads a shorter key as if NULs followed it). Throws on failure.
void engine_index(const std::string& path, int key_length,
                  const std::vector<std::pair<std::string, std::uint32_t>>& entries);

// Every entry of an index as (key, record number), in index order, read
// byte by byte (format_bytes.h's read_ndx), so that what the engines wrote
// is checked without them. Throws when the file is no index it can walk.
std::vector<std::pair<std::string, std::uint32_t>> index_entries(const std::string& path);

// Runs body in a forked child whose current directory is dir, with standard
// output going into a pipe; the child exits with body's result. Returns what
// the child wrote and its exit status (-1 when it did not exit normally).
RunOutput run_in_child(const std::string& dir, const std::function<int()>& body);

// The whole job (job_main) in a forked child in dir.
RunOutput run_job_in_child(const std::string& dir);

// Runs the built klvrate in dir on a pseudo-terminal (raw, so that a line
// feed stays one byte) and sends it `signals` break signals, alternately
// SIGINT and SIGQUIT, while it writes its progress: the terminal is left
// unread until the job blocks writing to it, then each signal is sent and
// the output drained. Also says whether every signal was sent while the job
// was still running.
struct SignalledRun {
  RunOutput run;
  bool all_sent_while_running = false;
};
SignalledRun run_klvrate_with_breaks(const std::string& dir, int signals);

// The process sits in write(2) on its standard output (as /proc shows it).
bool blocked_writing_stdout(pid_t pid);

// The text with every occurrence of the break handler's message removed.
std::string without_break_messages(std::string text);

// The job's banner and closing messages.
inline constexpr const char* kBanner = "\nProcessing parcel data...Please standby!\n\n";
inline constexpr const char* kComplete = "\nJob Complete...\n";
inline constexpr const char* kError = "\n\nError Processing Data!\n\n";
inline constexpr const char* kBreakMessage = "\n\nTo STOP printing press the ESC key...\n";

// The progress text of a walk over the given invoices: the progress line's
// head, then each invoice over the previous one. Each invoice is shown as the
// INVOICE working copy holds it: as stored in a character field of
// field_width characters (blank-padded; 0 takes the texts as given).
std::string progress(const std::vector<std::string>& invoices, int field_width = 13);

}  // namespace klv::test
