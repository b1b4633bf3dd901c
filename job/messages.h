// The job's files and its own messages about them, in one place: the names
// of the parcel table and its invoice index in the data directory, and the
// texts the run, the index build, a quote and an explanation write on
// standard output when they fail (exact bytes). The rating steps' messages
// are their own (rating/).
#pragma once

#include <string_view>

namespace klv::job {

// The parcel table and its invoice index, in the data directory.
inline constexpr std::string_view kParcelTable = "KLV.DBF";
inline constexpr std::string_view kInvoiceIndex = "KLV.NDX";

inline constexpr std::string_view kTableNotFound = "KLV.DBF Not Found\n";
inline constexpr std::string_view kIndexNotFound = "\nKLV.NDX Not Found\n";
inline constexpr std::string_view kUnableToOpenData = "\nUnable to Open Data\n";
inline constexpr std::string_view kUnableToOpenIndex = "\nUnable to Open Index\n";
inline constexpr std::string_view kUnableToRead = "\nUnable to Read KLV.DBF\n";
inline constexpr std::string_view kUnableToWrite = "\nUnable to Write KLV.DBF\n";
inline constexpr std::string_view kBadTable = "Bad KLV.DBF File\n";
inline constexpr std::string_view kOutOfStep =
    "\nKLV.NDX does not match KLV.DBF: delete KLV.NDX and run again to rebuild it\n";
inline constexpr std::string_view kInUse = "\nKLV.DBF is in use by another run\n";
inline constexpr std::string_view kRollbackFailed = "\nUnable to Roll Back KLV.DBF\n";
inline constexpr std::string_view kNoJournal = "\nCan't Create KLV.DBF-journal\n";
// The run found no record to rate: before the walk (an empty table) and
// after it (every record deleted).
inline constexpr std::string_view kEmpty = "\nDatabase Empty\n";
inline constexpr std::string_view kNothingToRate = "Database Empty\n";
inline constexpr std::string_view kIndexCloseFailed = "\nNDX Close Failed\n";
inline constexpr std::string_view kTableCloseFailed = "\nDBF Close Failed\n";

// The parcel checks of the run.
inline constexpr std::string_view kNoInvoice =
    "\nProcessing halted...Parcel found without invoice number!\n"
    "To process parcels, all must have invoice numbers!\n";
inline constexpr std::string_view kNoZoneNorZip =
    "\nProcessing halted...Either a Zone or a ZIP Code is required for each parcel!\n"
    "There is neither a Zone nor a ZIP Code found for invoice # [";

// The invoice index build.
inline constexpr std::string_view kIndexing = "Indexing Parcel Data...Please Standby\n";
inline constexpr std::string_view kCannotOpenIndex = "Can't Open KLV.NDX File\n";
inline constexpr std::string_view kCannotCreateIndex = "Can't Create KLV.NDX\n";
inline constexpr std::string_view kCannotOpenTable = "Can't Open KLV.DBF\n";

// The job's banner and closing messages.
inline constexpr std::string_view kBanner = "\nProcessing parcel data...Please standby!\n\n";
inline constexpr std::string_view kComplete = "\nJob Complete...\n";
inline constexpr std::string_view kFailed = "\n\nError Processing Data!\n\n";
inline constexpr std::string_view kBreak = "\n\nTo STOP printing press the ESC key...\n";
// A run with --keep-going that passed parcels over closes with "\nN parcels"
// (or "1 parcel") and this tail.
inline constexpr std::string_view kNotRatedTail = " could not be rated\n";

// An explanation's invoice that the index lacks: head, the invoice, tail.
inline constexpr std::string_view kNotInIndexHead = "\nInvoice # [";
inline constexpr std::string_view kNotInIndexTail = "] is not in KLV.NDX\n";

}  // namespace klv::job
