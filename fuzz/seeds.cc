// Writes the seed corpora of the fuzz targets, built in code:
//   fuzz_seeds DIR  ->  DIR/table, DIR/index, DIR/number, DIR/job
// Each seed is laid out as its target reads its input (see the targets).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/reliability/dataset.h"

namespace {

using klv::reliability::FieldDef;
using klv::reliability::RecordDef;

int written = 0;

void put(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) {
    std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
    std::exit(1);
  }
  ++written;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Low byte first, as fuzz_job.cc puts its two-byte fields together: 0x8002 becomes 02 80. Bits
// above the lowest 16 are dropped.
std::string le16(unsigned v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }

// An index over one field of the records, built by the index engine.
std::string index_bytes(const std::string& scratch, const std::vector<FieldDef>& fields,
                        const std::vector<RecordDef>& records, const std::string& key, int length) {
  // Each call reuses this one path and unlinks the file once its bytes are in memory, so that the
  // scratch directory is empty when main removes it.
  const std::string path = scratch + "/SEED.NDX";
  if (!klv::reliability::write_ndx(path, key, fields, records, key, length)) {
    std::fprintf(stderr, "the index engine refused a seed index\n");
    std::exit(1);
  }
  std::string bytes = slurp(path);
  ::unlink(path.c_str());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const std::string root = argv[1];
  // The empty string comes first because the root must exist before its subdirectories. Results
  // are ignored, so a rerun over existing directories works; a directory that is really absent
  // shows when put fails.
  for (const char* sub : {"", "/table", "/index", "/number", "/job", "/scratch"}) ::mkdir((root + sub).c_str(), 0777);
  const std::string scratch = root + "/scratch";

  const std::vector<FieldDef>& parcel = klv::reliability::parcel_fields();
  const std::vector<RecordDef> few = klv::reliability::make_parcels(6, 11);
  const std::vector<RecordDef> many = klv::reliability::make_parcels(60, 12);  // several index pages
  const std::vector<FieldDef> small = {{"CODE", 'C', 3}, {"AMOUNT", 'N', 6, 2}, {"WHEN", 'D', 8}, {"OK", 'L', 1}};
  const std::vector<RecordDef> small_records = {
      {{{"CODE", "ABC"}, {"AMOUNT", "12.50"}, {"WHEN", "20240105"}, {"OK", "T"}}},
      {{{"CODE", "DEF"}, {"AMOUNT", "-0.70"}, {"WHEN", "19000101"}, {"OK", "F"}}, true},
      {}};

  // Table engine: byte 0 arms a fault (0: none), then the file.
  const std::string parcel_table = klv::reliability::table_bytes(parcel, few);
  const std::string small_table = klv::reliability::table_bytes(small, small_records);
  std::string memo_version = small_table;
  // Only the first byte differs from small_table; the layout and records behind it stay the same.
  memo_version[0] = '\x83';
  put(root + "/table", "parcels", std::string(1, '\0') + parcel_table);
  put(root + "/table", "small", std::string(1, '\0') + small_table);
  put(root + "/table", "small-0x83", std::string(1, '\0') + memo_version);
  // With a record count of 0 the target skips its read loop and goes on to the appends.
  put(root + "/table", "empty", std::string(1, '\0') + klv::reliability::table_bytes(small, {}));
  // 0x07 has bits 6 and 7 clear: the seventh file operation fails, on a read-write open.
  put(root + "/table", "fault-write", std::string(1, '\x07') + small_table);
  // 0x42 is bit 6 plus 2: the second file operation comes up short instead of failing.
  put(root + "/table", "short-read", std::string(1, '\x42') + parcel_table);

  // Index engine: byte 0 arms a fault, byte 1 plans the adds, then the file.
  const std::string parcel_index = index_bytes(scratch, parcel, many, "INVOICE", 13);
  const std::string code_index = index_bytes(scratch, small, small_records, "CODE", 3);
  // The explicit length 2 is needed: built from the literal alone, the string would end at the
  // first zero byte and lose the header.
  put(root + "/index", "parcels", std::string("\0\0", 2) + parcel_index);
  // Plan 0x05 sets bit 0 (add keys) and leaves bit 1 clear (read-write). The target also steps its
  // key letters by plan | 1, here 5, so the added keys start with A, F, K and so on.
  put(root + "/index", "parcels-adds", std::string("\0\x05", 2) + parcel_index);
  // Plan 0x0b sets bits 0 and 1, so the adds run on a read-only index and each must be refused.
  put(root + "/index", "codes-adds", std::string("\0\x0b", 2) + code_index);
  put(root + "/index", "codes-fault", std::string("\x09\x03", 2) + code_index);

  // Numbers: W byte, D byte, operation byte, text.
  struct NumberSeed {
    int w, d, op;
    const char* text;
  };
  // Operation 0 calls number_format directly, 1 goes through an N field, 2 and 3 through a C
  // field, left and right justified. Some seeds are meant to be refused: 1234.5 with W=6, D=2 has
  // four integer digits but room for 6 - 2 - 1 = 3.
  const NumberSeed numbers[] = {
      {6, 2, 0, "12.5"},   {6, 2, 0, "12.345"}, {4, 0, 0, "12.7"},   {4, 0, 0, "-0.7"},  {4, 2, 1, ".5"},
      {5, 2, 1, "-.5"},    {3, 0, 1, "+5"},     {6, 2, 1, "0.00"},   {3, 0, 0, "007"},   {4, 0, 0, "-007"},
      {5, 1, 0, "12."},    {6, 2, 1, "1234.5"}, {6, 2, 1, "1,000"},  {6, 2, 1, "12.50 "}, {6, 2, 1, "1e+07"},
      {6, 2, 1, ""},       {6, 2, 1, "123.456"}, {3, 2, 0, "1"},     {4, 0, 2, "7"},     {4, 0, 3, "ABCDEF"},
  };
  int i = 0;
  for (const NumberSeed& s : numbers) {
    std::string bytes;
    // Adding 2 undoes the target's decoding, data[0] % 43 - 2 for W and data[1] % 23 - 2 for D:
    // W=6 is stored as 8 and read back as 6.
    bytes += static_cast<char>(s.w + 2);
    bytes += static_cast<char>(s.d + 2);
    bytes += static_cast<char>(s.op);
    bytes += s.text;
    put(root + "/number", "n" + std::to_string(i++), bytes);
  }

  // Whole job: flags, fault (2 bytes), KLV.DBF length (2 bytes), KLV.DBF, KLV.NDX.
  const std::string job_table = parcel_table;
  // Built from the same six records as job_table, so that the index and the table of a seed agree.
  const std::string job_index = index_bytes(scratch, parcel, few, "INVOICE", 13);
  auto job_seed = [&](bool index, unsigned fault) {
    return std::string(1, index ? '\1' : '\0') + le16(fault) + le16(static_cast<unsigned>(job_table.size())) +
           job_table + (index ? job_index : std::string());
  };
  put(root + "/job", "with-index", job_seed(true, 0));
  put(root + "/job", "build-index", job_seed(false, 0));
  put(root + "/job", "fault", job_seed(true, 40));
  // Bit 15 asks for a short transfer and the low bits pick operation 2; the seed above, with 40,
  // makes the fortieth operation fail outright.
  put(root + "/job", "short-write", job_seed(false, 0x8000 | 2));

  ::rmdir(scratch.c_str());
  std::printf("%d seeds written to %s\n", written, root.c_str());
  return 0;
}
