// Atomic batches of writes with a rollback journal.
//
// A journaled file holds the writes made to it in memory, as a batch, and
// serves reads of the regions they cover from there. A batch goes to the
// file as one unit, on its bound, on commit() and on close():
//
//   1. the old bytes of every region the batch overwrites are written to the
//      journal, a new file beside this one (its name + kJournalSuffix,
//      created exclusively, with no wider permissions than the file's),
//      which is synced with its directory;
//   2. the batch is written to the file, and the file synced;
//   3. the journal is removed (on commit() and close(), its directory synced
//      again; between batches the next journal's directory sync makes the
//      removal durable along with it).
// A batch that reaches its bound is committed on a thread of its own while
// the next batch is gathered, so that the waits for the disk overlap the
// work that fills the next one. Until its commit has finished, its bytes
// still serve the reads of the regions it covers, and the next batch's old
// bytes are taken as they stand after it. At most one batch is in commit at
// a time: the next one waits for it before it is committed, so the journal
// of one batch is always gone before the next batch's is created, and a
// batch touches the file only once its own journal is durable. commit() and
// close() commit on the calling thread and return once the file is durable.
//
// A crash or power loss at any moment therefore leaves either no journal
// (the file holds no part of an unfinished batch), an incomplete journal
// (its checksum fails: the file was not yet touched for that batch) or a
// complete one, whose old bytes put the file back as it was before the
// batch, once the journal has proved it is the file's. recover_journal
// settles whichever it finds; every program that writes the file calls it
// before touching the file.
//
// A commit that fails on its thread is a failed write of the file: the next
// write_at (or commit(), or the next batch's hand-over) fails, last_os_error
// gives the commit's own reason, and the file refuses every further read
// and write. The thread makes only the commit's calls of the file layer
// (the journal's, the file's writes and syncs, the directory's sync); the
// thread that owns the file reads it meanwhile, and writes nothing else.
//
// Where it lives: in the file layer (platform/), below the table engine's
// record window. The window, its flush and every status and code of the table
// engine stay as they are; the engine only chooses at open whether a table's
// file is journaled (table_open_journaled, for the job's parcel table alone:
// lookup tables are only read, and klvdb writes new tables aside and renames
// them). Everything the batch writes passes through the fault seam, whose crash
// model (fault.h) can therefore stop the process at any write of a commit. The
// engine's flush would have been the other place; there the batch would have
// had to keep copies of windows the engine already owns, and the index engine
// could never share it.
//
// A write that repeats the bytes the file (or the batch) already holds is
// no change: only the changed span of a write joins the batch, so a record
// window written back for one changed record costs the batch that record's
// changed bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.h"

namespace klv::platform {

inline constexpr std::string_view kJournalSuffix = "-journal";

// The journal of a file: beside it, under the name the file has on disk
// (resolve_path) followed by kJournalSuffix.
std::string journal_path(std::string_view path);

// Process-wide settings of journaled files, for tests and the benchmark; the
// programs keep the defaults.
struct JournalSettings {
  // A batch commits once it holds this many bytes. Each batch syncs the
  // disk three times and rewrites every page its regions touch, so the
  // larger the batch, the fewer syncs and page writes a run makes (a walk
  // out of record order touches nearly every page of the table in each
  // batch); two batches are in memory at a time, at about two and a half
  // times this each (new and old bytes, the regions' index), which keeps a
  // run well within its memory.
  std::size_t batch_bytes = std::size_t{3} << 19;  // 1.5 MiB
  bool enabled = true;  // false: open_journaled opens a plain file (the benchmark's baseline)
  // A full batch is committed on a thread of its own (false, or when no
  // thread can be started: on the thread that filled it).
  bool background = true;
  // Called on that thread as its commit begins (tests hold a commit there).
  void (*commit_begins)() = nullptr;
};
JournalSettings& journal_settings();

class JournaledFile;
JournaledFile open_journaled(std::string_view path);

class JournaledFile {
 public:
  JournaledFile();
  // A plain file: reads and writes go straight to it, commit() does nothing.
  JournaledFile(File file);  // NOLINT(google-explicit-constructor): every File is a plain one
  JournaledFile(JournaledFile&&) noexcept;
  JournaledFile& operator=(JournaledFile&&) noexcept;
  // A batch not yet committed is dropped: the file keeps none of it. A batch
  // in commit is waited for. Moving the file waits for it too.
  ~JournaledFile();

  bool is_open() const { return file_.is_open(); }
  bool journaled() const { return journal_ != nullptr; }
  // The file's size on disk (File::size): a batch not yet committed is not in it.
  bool size(std::uint64_t& bytes) const { return file_.size(bytes); }

  // As File::read_at, with the batch's bytes where it covers the range.
  IoResult read_at(std::uint32_t offset, std::span<char> buf);
  // Adds the write to the batch and hands the batch over to be committed
  // when it reaches its bound. A failed commit is a failed write (of this
  // call or a later one, for a commit on its own thread); the file then
  // refuses every further read and write.
  IoResult write_at(std::uint32_t offset, std::span<const char> buf);
  // Commits the batch, after any batch still in commit; true when there was
  // none. On return every write made so far is durable.
  bool commit();
  // Commits the batch and closes the file; false when either failed.
  bool close();
  // Why the latest of its calls that failed failed, open_journaled's
  // included (File::error's rule: code 0 where the system gave no reason),
  // a failed commit on its own thread with that commit's reason.
  OsError error() const { return error_; }

 private:
  friend JournaledFile open_journaled(std::string_view path);
  struct Journal;
  IoResult read_batched(std::uint32_t offset, std::span<char> buf);
  IoResult write_batched(std::uint32_t offset, std::span<const char> buf);
  bool commit_batched();
  bool close_batched();
  // The result of a call; where it failed, the reason the file layer gave
  // for the failing step (or the commit thread handed back) kept as error().
  IoResult kept(IoResult result) {
    if (!result.ok()) error_ = OsError{last_os_error()};
    return result;
  }
  bool kept(bool ok) {
    if (!ok) error_ = OsError{last_os_error()};
    return ok;
  }
  bool hand_over(bool on_a_thread);
  bool land();
  void quiesce();
  File file_;
  std::unique_ptr<Journal> journal_;
  OsError error_;
};

// Opens an existing file for reading and writing (as open_existing), its
// writes journaled. Returns a closed file on failure; throws std::bad_alloc
// (the file closed again) when the room for its batches cannot be had.
JournaledFile open_journaled(std::string_view path);

// What recover_journal found beside a file.
enum class Recovery {
  none,         // no journal
  rolled_back,  // a complete journal: the file is back as before its batch; journal removed
  discarded,    // an incomplete journal (the file was not touched for it): removed
  failed,       // a journal that could not be settled: it is not to be trusted, does not
                // fit the file, or a step of the rollback failed (RecoveryReport says which,
                // and whether the file was written before it)
};

// What a rollback must know of the file's format, from the layer that knows
// it: the bytes a batch may write, and how far the file's own contents reach.
struct JournalFrame {
  // Spans [first, second) of the file's head that a batch may write, all
  // below `body` (a table's date and record count).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> head_writes;
  std::uint64_t body = 0;        // from here on a batch may write any byte
  std::uint64_t least_size = 0;  // the file holds this many bytes of its own
};
// The head a frame is read from: the file's first bytes.
inline constexpr std::size_t kJournalHead = 8192;
// Fills the frame from the file's first bytes as the rollback would leave
// them (kJournalHead of them, fewer for a shorter file); false when they are
// no file of the caller's kind.
using FrameReader = bool (*)(std::span<const char> head, JournalFrame& frame);

// What the caller of a rollback knows.
struct RollbackGuard {
  FrameReader frame = nullptr;   // nullptr: any layout (plain files, the layer's tests)
  const File* locked = nullptr;  // the caller's lock: the file written must be this one
  // The caller holds the lock through an open file of its own that it does
  // not give: the file written must be the locked one, which the rollback's
  // own try at the lock on it tells (busy).
  bool lock_held = false;
};
struct RecoveryReport {
  std::string why;             // for failed: what did not match, or which step failed
  bool file_written = false;   // for failed: the file was written before the failure
  // What happened, for a message: whether anything was written, why, and
  // what became of the two files.
  std::string describe() const;
};

// Settles the journal beside the file. A complete journal is rolled back
// only once it has proved, before a byte is written, that it is this file's:
//   - its owner could write the file: root, the file's owner, a member of
//     its group when the group may write it, or anyone when others may
//     (anything but a regular file under its name holds no complete
//     journal: read as empty, it is removed as one cut short);
//   - the file is opened without following a link, is a regular file, and
//     is the file the caller holds the lock on (guard);
//   - every 512-byte sector a region covers whole holds either the
//     journal's old bytes or the batch's new bytes, every part of a sector
//     it covers some mix of the two byte by byte (a write a device left
//     torn there), and the file's bytes beyond its size before the batch
//     are the batch's (or zeros never written);
//   - the file's first kJournalHead bytes as the rollback leaves them are
//     those the batch started from (the identity of its header);
//   - with a frame: those bytes are a file of the caller's kind, every region
//     lies where a batch writes, and the size before the batch holds the
//     file's own contents;
//   - the journal can be removed afterwards (its directory may be written).
// A complete journal of the first format (which earlier builds wrote) holds
// neither the batch's new bytes nor the identity: it is rolled back on the
// other checks (its owner, the locked file reached without a link, with a
// frame its regions and size before the batch, its removal), its regions
// lying below that size and the file holding at least as much.
// Otherwise nothing is written and the file and journal stay byte for byte.
Recovery recover_journal(std::string_view path, const RollbackGuard& guard, RecoveryReport& report);
// The same without a frame or a lock to compare with.
Recovery recover_journal(std::string_view path);

// The checksum of the journal's format: of a journal's bytes, of a file's
// head, of a whole sector's new bytes. Of n bytes:
//   h = 0x2545F4914F6CDD1D xor n;
//   for each whole 8-byte word w of the bytes, least significant byte first,
//   then for each of the (fewer than 8) bytes left over, as a number b:
//     h = (h xor w) * 0x9E3779B97F4A7C15 (mod 2^64); h = h xor (h >> 29);
//   h = h xor (h >> 32); h = h * 0x9E3779B97F4A7C15; the checksum is h xor (h >> 29).
// Every change of the covered bytes, a torn tail of zeros or stale bytes
// included, changes it but for a chance of 2^-64.
std::uint64_t journal_checksum(std::span<const char> bytes);

// The same checksum of bytes fed a piece at a time, their total count known
// from the start: the words are those of the whole, wherever the pieces
// divide it.
class JournalChecksum {
 public:
  explicit JournalChecksum(std::uint64_t total);
  void feed(std::span<const char> bytes);
  // The checksum, once `total` bytes have been fed.
  std::uint64_t finish() const;

 private:
  std::uint64_t h_;
  char word_[8] = {};         // the bytes of a word not yet whole
  std::size_t pending_ = 0;   // how many
};

// A journal (or anything under its name) is beside the file, or its
// presence cannot be told.
bool journal_beside(std::string_view path);

// A journal can be created beside the file (it is created and removed again).
Done journal_can_be_created(std::string_view path);

}  // namespace klv::platform
