/*
 * Words the parcel's invoice for messages and releases the run's two files.
 */
#include "rating/run_context.h"

namespace klv {

std::string invoice_words(const RunContext& ctx) {
  std::string invoice(ctx.parcel.work(Work::INVOICE));
  // For an all-blank invoice, npos + 1 wraps to 0, so everything is erased.
  invoice.erase(invoice.find_last_not_of(' ') + 1);
  return "invoice " + invoice;
}

int RunContext::close_run() {
  if (index != kNoIndex) (void)ndx_close(index);
  // Resetting the handle makes a repeated call skip the close.
  index = kNoIndex;
  if (table != kNoTable) (void)table_close(table);
  table = kNoTable;
  return 1;
}

}  // namespace klv
