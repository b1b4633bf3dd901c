#include "rating/run_context.h"

namespace klv {

int RunContext::close_run() {
  if (index != kNoIndex) (void)ndx_close(index);
  index = kNoIndex;
  if (table != kNoTable) (void)table_close(table);
  table = kNoTable;
  return 1;
}

}  // namespace klv
