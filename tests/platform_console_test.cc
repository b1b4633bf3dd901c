// The diagnostic lines carry the name the program's main gave, and nothing
// before a name is given.
#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"
#include "platform/diagnostic.h"

namespace klv::platform {
namespace {

std::string diagnosed(void (*write)()) {
  ::testing::internal::CaptureStderr();
  write();
  return ::testing::internal::GetCapturedStderr();
}

TEST(Console, DiagnosticLinesStartWithTheProgramsName) {
  const auto lines = [] {
    diagnose("KLV.DBF", "no records");
    warn("ABCHZT.DBF", "read-only");
    note("3 parcels rated");
  };
  EXPECT_EQ(diagnosed(lines), "KLV.DBF: no records\nwarning: ABCHZT.DBF: read-only\n3 parcels rated\n");
  set_program_name("klvtest");
  EXPECT_EQ(program_name(), "klvtest");
  EXPECT_EQ(diagnosed(lines),
            "klvtest: KLV.DBF: no records\nklvtest: warning: ABCHZT.DBF: read-only\n"
            "klvtest: 3 parcels rated\n");
}

}  // namespace
}  // namespace klv::platform
