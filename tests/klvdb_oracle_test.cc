// Tables made by klvdb import and indexes made by klvdb index, read by
// independent dBASE readers (Debian's python3-dbfread and XBase::Index).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/rating_fixture.h"

namespace {

using klv::test::TempDir;

using klv::test::slurp;

// Runs cmd through the shell and returns its exit status, or -1 if it ended any other way, such as
// by a signal, so a comparison with 0 also catches a crash.
int sh(const std::string& cmd) {
  const int raw = std::system(cmd.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// 900 records keyed on a right-justified zone and a weight, like a price
// table: an index of several levels.
std::string price_csv() {
  std::string csv = "ZONEKEY,WEIGHT,PRICE\n";
  for (int z = 2; z <= 7; ++z) {
    for (int w = 1; w <= 150; ++w) {
      char row[64];
      // Odd zones get an R prefix, and the price follows from zone and weight: z = 3, w = 25 gives
      // "R3,25,5.25". The zone is written unpadded, which leaves the justifying to the import.
      std::snprintf(row, sizeof row, "%s%d,%d,%d.%02d\n", z % 2 ? "R" : "", z, w, z + w / 10, w % 100);
      csv += row;
    }
  }
  return csv;
}

TEST(KlvdbOracle, IndependentReadersAgree) {
  // Probes the same interpreter path that runs read.py later, since another python3 on the PATH
  // may lack the module.
  if (sh("/usr/bin/python3 -c 'import dbfread' 2>/dev/null") != 0 ||
      sh("perl -MXBase::Index -e 1 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-dbfread or libdbd-xbase-perl not installed";
  }
  TempDir dir;
  {
    // The temporary stream closes at the end of this statement, so the rows are on file before
    // klvdb opens it.
    std::ofstream(dir.file("p.csv")) << price_csv();
  }
  const std::string klvdb = KLV_BINARY_DIR "/klvdb";
  ASSERT_EQ(sh("cd " + dir.path() + " && " + klvdb +
               " import ZP.DBF --fields ZONEKEY:C:4:R,WEIGHT:N:3,PRICE:N:6:2 p.csv >/dev/null"),
            0);
  ASSERT_EQ(sh("cd " + dir.path() + " && " + klvdb +
               " index ZP.DBF ZP.NDX --key ZONEKEY+WEIGHT >/dev/null"),
            0);

  // dbfread sees every record with the values given.
  const std::string py =
      "import dbfread\n"
      "t = dbfread.DBF('ZP.DBF', raw=True, encoding='latin-1')\n"
      "out = open('py.txt', 'w')\n"
      "for r in t:\n"
      "    out.write('%s|%s|%s\\n' % (r['ZONEKEY'].decode(), r['WEIGHT'].decode(), r['PRICE'].decode()))\n";
  {
    std::ofstream(dir.file("read.py")) << py;
  }
  ASSERT_EQ(sh("cd " + dir.path() + " && /usr/bin/python3 read.py"), 0);
  std::string expected;
  for (int z = 2; z <= 7; ++z) {
    for (int w = 1; w <= 150; ++w) {
      char row[64];
      // raw=True hands back the stored bytes with their padding, so the widths here must match
      // --fields: zone 3, weight 25 is "  R3| 25|  5.25".
      std::snprintf(row, sizeof row, "%4s|%3d|%3d.%02d\n", ((z % 2 ? "R" : "") + std::to_string(z)).c_str(),
                    w, z + w / 10, w % 100);
      expected += row;
    }
  }
  EXPECT_EQ(slurp(dir.file("py.txt")), expected);

  // XBase::Index finds every key at its record number.
  const std::string pl =
      "use XBase::Index;\n"
      "my $i = XBase::Index->new('ZP.NDX') or die;\n"
      "my ($n, $bad) = (0, 0);\n"
      "for my $z (2..7) { for my $w (1..150) {\n"
      "  $n++;\n"
      "  my $key = sprintf('%4s%3d', ($z % 2 ? 'R' : '') . $z, $w);\n"
      "  $i->prepare_select_eq($key) or die;\n"
      "  my ($k, $rec) = $i->fetch;\n"
      "  $bad++ unless defined $k && $k eq $key && $rec == $n;\n"
      "}}\n"
      "print \"$n $bad\\n\";\n";
  {
    // The script counts $n in the row order of price_csv, so zone 3, weight 25 must be found under
    // "  R3 25" at record 175.
    std::ofstream(dir.file("seek.pl")) << pl;
  }
  // A die in the script fails here; a wrong key or record number only raises $bad, which the next
  // check sees.
  ASSERT_EQ(sh("cd " + dir.path() + " && perl seek.pl >pl.txt"), 0);
  EXPECT_EQ(slurp(dir.file("pl.txt")), "900 0\n");
}

}  // namespace
