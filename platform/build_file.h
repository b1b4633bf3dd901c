// Files written to take the place of others: a file written beside its
// target and renamed onto it once complete (BuildFile), and the replacement
// of several files beside a table as one unit (Replacement), which a process
// killed half-way leaves for the next holder of the table's lock to finish.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace klv::platform {

// A file written beside its target: created where nothing was, under a name
// of this process (create_beside), reached only through its descriptors, and
// renamed onto the target only once complete, so that nobody ever finds a
// partial file under the real name. Removed when dropped unless published.
// What killed processes left beside the same target is removed first
// (remove_stale_beside), so create it while holding the lock every writer of
// the target takes.
class BuildFile {
 public:
  explicit BuildFile(std::string_view target);
  BuildFile(const BuildFile&) = delete;
  BuildFile& operator=(const BuildFile&) = delete;
  ~BuildFile();

  // Whether it could be created (file().error() says why not).
  bool created() const { return made_.file.is_open(); }
  File& file() { return made_.file; }
  const std::string& path() const { return made_.path; }
  const std::string& target() const { return target_; }

  // Takes the lock of the new file (File::try_lock) and keeps it while this
  // object lives: a table renamed in stays locked against other runs until
  // the replacer is done. file().error() says why not.
  bool lock();
  // Makes it ready to be renamed in: durable, with the permission bits of
  // the file it replaces and, as far as this user may set them, its owner
  // and group (File::take_attributes_of), and still under its name.
  Done prepare();
  // prepare, then the rename onto the target; unless `replace`, only where
  // no file of the target's name is (EEXIST otherwise). The target is left
  // as it was when it fails.
  Done publish(bool replace = true);
  // The file was renamed onto its target by someone else (a Replacement).
  void mark_published() { published_ = true; }
  bool published() const { return published_; }

 private:
  std::string target_;
  NewFile made_;
  bool published_ = false;
};

// Several files beside a table replaced as one unit: new files renamed onto
// old names, old files removed, the first bytes of the table rewritten. The
// steps are first written to the replacement record beside the table
// (replacement_path; itself built beside and renamed in, so that it is
// either whole or absent), made durable with every new file they name, and
// only then carried out. A process killed at any point leaves either no
// record (nothing has changed yet) or a record whose remaining steps
// settle_replacement carries out, which lock_existing does for every process
// that takes the table's lock: nobody works on a half-replaced set.
//
// A record names only the table's own set of files, by their names in the
// table's directory: the table, the indexes beside it (names ending in .NDX)
// and the build files of either; every step is carried out through the
// directory's descriptor (Directory), so no link is followed and a copy of
// the directory acts on itself alone. A step may rename a build file onto
// the table or onto an index, remove an index, or rewrite the table's first
// bytes; a commit whose steps would do anything else is not started.
class Replacement {
 public:
  explicit Replacement(std::string_view table_path);

  // Renames the build file onto its target (prepared by commit).
  void rename(BuildFile& build);
  // Removes a file.
  void remove(std::string_view path);
  // Writes `after` over the first bytes of the table, which hold `before`
  // (the same length, at most 512 bytes).
  void write_start(std::string_view before, std::string_view after);

  // What commit did.
  enum class Outcome {
    done,         // every step carried out, made durable, the record removed
    not_started,  // the record could not be written: nothing was changed
    pending,      // a step failed after the record was in place: the record
                  // stays, and the next holder of the lock finishes the steps
  };
  // Carries out the steps in the order given; `what` says what failed.
  Outcome commit(std::string& what);

 private:
  struct Step {
    char kind;  // 'R' rename, 'D' remove, 'W' write the table's first bytes
    std::string to;             // 'D'
    std::string before, after;  // 'W'
    BuildFile* build = nullptr; // 'R'
  };
  std::string table_;  // as resolved
  std::vector<Step> steps_;
};

// The record of an unfinished replacement beside the table.
std::string replacement_path(std::string_view table_path);
// Whether a replacement record is beside the table.
bool replacement_pending(std::string_view table_path);

enum class Settlement {
  none,       // no record beside the table
  completed,  // its remaining steps carried out, the record removed
  refused,    // not acted on: `what` says why, and every file is as it was
  failed,     // a step failed after others were carried out: the record stays
};
// Carries out the remaining steps of a replacement record beside the table
// and removes it; the caller holds the table's lock, on `locked`. Nothing is
// acted on (refused) unless the record proves to be the table's own:
// - it, the table and every file a step takes or replaces are regular files,
//   looked at in the table's directory without following a link, and that
//   directory holds `locked` under the table's name;
// - the record, each build file it names and each index it replaces or
//   removes belong to accounts that could write the table (account_may_write,
//   owner.h), the record's owner may write each such index and, in a
//   sticky directory, rename or remove each such file (the settlement does
//   nothing that account could not have done itself);
// - it is whole, of its own layout, and every step is of the table's own
//   set (see Replacement) — a record of paths from the root (the record's
//   first format) only where each path is a name in the table's directory as
//   that resolves now, so that a record of a directory copied elsewhere is
//   never carried out;
// - the table's first bytes are those before or those after the rewrite.
// `what` then reads "the replacement record beside it (RECORD) was not
// carried out: WHY; nothing was changed", to follow "TABLE: "; `reason`,
// when given, gets the system's reason where a call failed (0 for a record
// refused on what it holds).
Settlement settle_replacement(std::string_view table_path, const File& locked, std::string& what,
                              OsError* reason = nullptr);

}  // namespace klv::platform
