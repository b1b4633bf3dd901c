// Index files and handles: create, open, close and what each writes.
#include <gtest/gtest.h>

#include <functional>

#include "ndx/testing.h"
#include "tests/support/ndx_engine.h"

namespace klv::ndx_test {
namespace {

using platform::fault::count;
using platform::fault::Op;

// Checks index files through two views: the status and error code each engine call leaves, and the
// raw bytes found on disk afterwards. A typical test creates a file, opens it into a handle, adds
// or seeks through that handle, closes it and reads the file back. Page changes may stay in memory
// until close, so the byte checks follow ndx_close. Where the amount of I/O matters, the
// platform's operation counters are reset just before the step being measured.
class NdxFile : public NdxTest {};

// The length and type go into ndx_create; the other four are the header values expected back. They
// differ for types N and D, where the passed length (13 or 0) is ignored and the key is 8 bytes.
struct CreateCase {
  std::uint8_t length;
  char type;
  std::uint8_t key_length, entry_size, keys_per_page, key_type;
};

TEST_F(NdxFile, CreateWritesHeaderAndEmptyLeaf) {
  // Entry size is the key length plus 8 (child pointer and record number). Keys per page is 504
  // divided by that, rounded down, which leaves room in 512 bytes for the 4-byte count and a
  // 4-byte trailing pointer: 504 / 21 = 24, 504 / 16 = 31, 504 / 108 = 4.
  for (const CreateCase& c : {CreateCase{13, 'C', 13, 21, 24, 0}, CreateCase{13, 'c', 13, 21, 24, 0},
                              CreateCase{13, 'N', 8, 16, 31, 1}, CreateCase{0, 'D', 8, 16, 31, 1},
                              CreateCase{100, 'C', 100, 108, 4, 0}, CreateCase{1, 'C', 1, 9, 56, 0},
                              CreateCase{12, 'C', 12, 20, 25, 0}}) {
    SCOPED_TRACE(std::string(1, c.type) + std::to_string(c.length));
    const std::string path = this->path("NEW.NDX");
    ASSERT_EQ(ndx_create(path, "INVOICE", c.length, c.type), kNdxOk);
    const std::string b = read_file(path);
    // One 512-byte header block and one 512-byte page.
    ASSERT_EQ(b.size(), 1024u);
    // Root 1, next free 2, and an empty leaf.
    const std::string expected = test::ndx_image_bytes(1, 2, c.key_length, c.keys_per_page,
                                                       c.key_type, c.entry_size, "INVOICE", 1);
    EXPECT_EQ(b, expected);
  }
}

TEST_F(NdxFile, CreateRefusals) {
  const std::string path = this->path("BAD.NDX");
  struct Case {
    std::string expression;
    std::uint8_t length;
    char type;
    int status;
    std::uint16_t code;
  };
  // Lengths 0 and 101 lie just outside the accepted 1 to 100 for type C. The last case passes an
  // explicit size of 4, since a plain literal would end at its leading NUL and merely repeat the
  // empty expression.
  for (const Case& c : {Case{"X", 13, 'X', kNdxFailed, 1301}, Case{"X", 13, 'L', kNdxFailed, 1301},
                        Case{"X", 0, 'C', kNdxFailed, 1302}, Case{"X", 101, 'C', kNdxFailed, 1302},
                        Case{"", 13, 'C', kNdxBadExpression, 1304},
                        Case{std::string(450, 'E'), 13, 'C', kNdxBadExpression, 1304},
                        Case{std::string("\0ABC", 4), 13, 'C', kNdxBadExpression, 1304}}) {
    EXPECT_EQ(ndx_create(path, c.expression, c.length, c.type), c.status);
    EXPECT_EQ(engine_error(), c.code);
    // All cases share this path, so a refusal has to come before the file is created.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // A refused expression leaves an existing file as it is.
  write_file(path, "keep me");
  EXPECT_EQ(ndx_create(path, std::string(450, 'E'), 13, 'C'), kNdxBadExpression);
  EXPECT_EQ(read_file(path), "keep me");
  // 449 characters are accepted and stored with their NUL.
  ASSERT_EQ(ndx_create(path, std::string(449, 'E'), 13, 'C'), kNdxOk);
  const std::string b = read_file(path);
  EXPECT_EQ(b.substr(24, 449), std::string(449, 'E'));
  EXPECT_EQ(b[24 + 449], '\0');
  // A file that cannot be created.
  EXPECT_EQ(ndx_create(this->path("no/such/dir.ndx"), "X", 13, 'C'), kNdxFailed);
  EXPECT_EQ(engine_error(), 1305);
}

TEST_F(NdxFile, NewIndexIsEmpty) {
  const std::string path = this->path("E.NDX");
  ASSERT_EQ(ndx_create(path, "INVOICE", 13, 'C'), kNdxOk);
  IndexHandle h = kNoIndex;
  ASSERT_EQ(ndx_open(path, h), kNdxOk);
  std::string key(13, '\0');
  // An arbitrary marker: it must still be 77 after both calls, so neither may store a record
  // number when the index is empty.
  std::uint32_t recno = 77;
  EXPECT_EQ(ndx_skip(h, key, recno), kNdxEmpty);
  EXPECT_EQ(engine_error(), 2020);
  EXPECT_EQ(ndx_seek(h, key13(1), recno), kNdxEmpty);
  EXPECT_EQ(engine_error(), 2601);
  EXPECT_EQ(recno, 77u);
  ASSERT_EQ(ndx_close(h), kNdxOk);
}

TEST_F(NdxFile, TenHandlesAtMost) {
  const std::string path = this->path("T.NDX");
  ASSERT_EQ(ndx_create(path, "K", 8, 'N'), kNdxOk);
  std::vector<IndexHandle> open;
  for (int i = 0; i < kMaxIndexes; ++i) {
    IndexHandle h = kNoIndex;
    ASSERT_EQ(ndx_open(path, h), kNdxOk);
    open.push_back(h);
  }
  IndexHandle extra = kNoIndex;
  EXPECT_EQ(ndx_open(path, extra), kNdxFailed);
  EXPECT_EQ(engine_error(), 1401);
  EXPECT_EQ(extra, kNoIndex);
  // With every slot taken, freeing one leaves a single place for the next open, which must
  // therefore return the same handle number.
  ASSERT_EQ(ndx_close(open[3]), kNdxOk);
  ASSERT_EQ(ndx_open(path, extra), kNdxOk);
  EXPECT_EQ(extra, open[3]);
  open[3] = extra;
  for (IndexHandle h : open) EXPECT_EQ(ndx_close(h), kNdxOk);
}

TEST_F(NdxFile, OpenRefusals) {
  IndexHandle h = kNoIndex;
  EXPECT_EQ(ndx_open(path("MISSING.NDX"), h), kNdxFailed);
  EXPECT_EQ(engine_error(), 1402);
  const std::string path = this->path("S.NDX");
  // Shorter than the 512-byte header, so the open fails while reading it.
  write_file(path, std::string(100, '\0'));
  EXPECT_EQ(ndx_open(path, h), kNdxFailed);
  EXPECT_EQ(engine_error(), 1404);
  // Key type 2: status 5, and the handle is free again (ten opens still work).
  ASSERT_EQ(ndx_create(path, "K", 13, 'C'), kNdxOk);
  std::string b = read_file(path);
  // Byte 16 is the low byte of the key type; create wrote 0 here for a character key.
  b[16] = 2;
  write_file(path, b);
  EXPECT_EQ(ndx_open(path, h), kNdxBadKeyType);
  EXPECT_EQ(engine_error(), 1405);
  EXPECT_EQ(h, kNoIndex);
  EXPECT_FALSE(ndx_in_use(0));
}

TEST_F(NdxFile, OpenAcceptsForeignHeaderBytes) {
  // The high bytes of the two-byte fields, the reserved fields and the
  // expression are not read.
  const std::string path = this->path("F.NDX");
  ASSERT_EQ(ndx_create(path, "K", 13, 'C'), kNdxOk);
  std::string b = read_file(path);
  // The fields start at 12, 14, 16 and 18, so the odd offsets 13 to 19 are their high bytes. If
  // byte 13 were read, the key length would be 0x5A0D, or 23053, instead of 13.
  for (int at : {8, 9, 10, 11, 13, 15, 17, 19, 20, 21, 22, 23}) b[at] = static_cast<char>(0x5A);
  b.replace(24, 5, "\xff\xfe\xfd\xfc\xfb");
  write_file(path, b);
  IndexHandle h = kNoIndex;
  ASSERT_EQ(ndx_open(path, h), kNdxOk);
  NdxInfo info;
  ASSERT_EQ(ndx_info(h, info), kNdxOk);
  EXPECT_EQ(info.key_length, 13);
  EXPECT_EQ(info.entry_size, 21);
  EXPECT_EQ(info.keys_per_page, 24);
  EXPECT_FALSE(info.numeric);
  ASSERT_EQ(ndx_add(h, key13(5), 5), kNdxOk);
  ASSERT_EQ(ndx_close(h), kNdxOk);
  // One add changes page 1 without a split, so close must leave the whole header block alone,
  // filler bytes included.
  EXPECT_EQ(read_file(path).substr(0, 512), b.substr(0, 512));
}

TEST_F(NdxFile, ClosedHandleIsRefusedEverywhere) {
  const std::string path = this->path("C.NDX");
  ASSERT_EQ(ndx_create(path, "K", 13, 'C'), kNdxOk);
  IndexHandle closed = kNoIndex;
  ASSERT_EQ(ndx_open(path, closed), kNdxOk);
  ASSERT_EQ(ndx_close(closed), kNdxOk);
  std::string key(13, ' ');
  std::uint32_t recno = 0;
  NdxInfo info;
  // A slot in range but no longer in use, the values just below and just above the range, and one
  // far outside it.
  for (IndexHandle h : {closed, -1, kMaxIndexes, 1000}) {
    SCOPED_TRACE(h);
    // ndx_reset returns nothing, so its lambda supplies kNdxFailed itself and only the error code
    // tests it.
    const std::vector<std::function<int()>> ops = {
        [&] { return ndx_close(h); },           [&] { return ndx_flush(h); },
        [&] { return ndx_load_page(h, 1); },    [&] { return ndx_seek(h, key, recno); },
        [&] { return ndx_go_top(h); },          [&] { return ndx_skip(h, key, recno); },
        [&] { return ndx_add(h, key, 1); },     [&] { return ndx_info(h, info); },
        [&] { ndx_reset(h); return kNdxFailed; }};
    for (const auto& op : ops) {
      // Cleared each time, so that a 1590 left by the previous operation cannot pass for this
      // one's.
      set_engine_error(0);
      EXPECT_EQ(op(), kNdxFailed);
      EXPECT_EQ(engine_error(), 1590);
    }
    EXPECT_FALSE(ndx_in_use(h));
  }
}

// What ndx_close writes: nothing after searching; the modified pages but not
// the header after adds without a split; pages and the header's first 8 bytes
// after a split.
TEST_F(NdxFile, CloseWritesOnlyWhatChanged) {
  const std::string path = this->path("W.NDX");
  ASSERT_EQ(ndx_create(path, "K", 13, 'C'), kNdxOk);
  IndexHandle h = kNoIndex;

  ASSERT_EQ(ndx_open(path, h), kNdxOk);
  // Record r gets key 2r, which leaves the odd keys missing for the seeks below.
  for (int r = 1; r <= 10; ++r) ASSERT_EQ(ndx_add(h, key13(r * 2), r), kNdxOk);
  platform::fault::reset();
  ASSERT_EQ(ndx_close(h), kNdxOk);
  EXPECT_EQ(count(Op::write), 1);  // page 1 only
  std::string b = read_file(path);
  EXPECT_EQ(u32(b, 0), 1u);
  EXPECT_EQ(u32(b, 4), 2u);
  EXPECT_EQ(u32(b, 512), 10u);

  ASSERT_EQ(ndx_open(path, h), kNdxOk);
  std::uint32_t recno = 0;
  EXPECT_EQ(ndx_seek(h, key13(8), recno), kNdxOk);
  EXPECT_EQ(recno, 4u);
  // Key 9 is absent, so the seek stops at the next greater key, 10, which belongs to record 5.
  EXPECT_EQ(ndx_seek(h, key13(9), recno), kNdxGreater);
  EXPECT_EQ(recno, 5u);
  platform::fault::reset();
  ASSERT_EQ(ndx_close(h), kNdxOk);
  EXPECT_EQ(count(Op::write), 0);
  EXPECT_EQ(read_file(path), b);

  ASSERT_EQ(ndx_open(path, h), kNdxOk);
  // The 25th key overflows the 24-entry leaf: page 1 keeps records 1 to 12, page 2 takes the rest
  // and page 3 becomes the root.
  for (int r = 11; r <= 30; ++r) ASSERT_EQ(ndx_add(h, key13(r * 2), r), kNdxOk);
  platform::fault::reset();
  ASSERT_EQ(ndx_close(h), kNdxOk);
  // The root split already wrote pages 1 to 3; the flush writes the leaf that
  // kept growing and the root whose trailing entry followed it, then the header.
  EXPECT_EQ(count(Op::write), 3);
  b = read_file(path);
  EXPECT_EQ(b.size(), 2048u);
  EXPECT_EQ(u32(b, 0), 3u);
  EXPECT_EQ(u32(b, 4), 4u);
  // Page 2 holds records 13 to 30, which is 18 entries.
  EXPECT_EQ(u32(b, 512 * 2), 18u);
}

TEST_F(NdxFile, LoadPageBringsAPageIntoTheWorkingLevel) {
  const std::string path = this->path("L.NDX");
  ASSERT_EQ(ndx_create(path, "K", 13, 'C'), kNdxOk);
  IndexHandle h = kNoIndex;
  ASSERT_EQ(ndx_open(path, h), kNdxOk);
  for (int r = 1; r <= 30; ++r) ASSERT_EQ(ndx_add(h, key13(r), r), kNdxOk);
  ASSERT_EQ(ndx_close(h), kNdxOk);
  // Reopening starts with no page held, and resetting the counters after it keeps the open's own
  // reads out of the count.
  ASSERT_EQ(ndx_open(path, h), kNdxOk);
  platform::fault::reset();
  EXPECT_EQ(ndx_load_page(h, 3), kNdxOk);
  EXPECT_EQ(ndx_load_page(h, 3), kNdxOk);  // already held: not read again
  EXPECT_EQ(count(Op::read), 1);
  // Page 0 is no node page; page 9 lies beyond the file.
  EXPECT_EQ(ndx_load_page(h, 0), kNdxFailed);
  EXPECT_EQ(engine_error(), ndx_code::kLoadMalformed);
  // The file ends at byte 2048 after page 3, while page 9 would start at 4608.
  EXPECT_EQ(ndx_load_page(h, 9), kNdxFailed);
  EXPECT_EQ(engine_error(), ndx_code::kLoadShortRead);
  ndx_reset(h);
  ASSERT_EQ(ndx_close(h), kNdxOk);
}

}  // namespace
}  // namespace klv::ndx_test
