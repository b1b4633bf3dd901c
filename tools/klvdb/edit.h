// Corrections of one record of a table: klvdb set, delete, undelete and
// unrate (edit.cc), with their help texts for the command table.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tools/klvdb/report.h"
#include "tools/klvdb/result.h"

namespace klv::klvdb {

extern const std::string_view kSetHelp;
extern const std::string_view kDeleteHelp;
extern const std::string_view kUndeleteHelp;
extern const std::string_view kUnrateHelp;

Result<int> run_set(std::span<const std::string> args, const Reporter& report);
Result<int> run_delete(std::span<const std::string> args, const Reporter& report);
Result<int> run_undelete(std::span<const std::string> args, const Reporter& report);
Result<int> run_unrate(std::span<const std::string> args, const Reporter& report);

}  // namespace klv::klvdb
