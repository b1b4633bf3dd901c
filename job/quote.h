// klvrate --quote FIELD=VALUE... [--format text|json]: rates one parcel given
// by its field values, in memory, with the current directory's settings and
// lookup tables, exactly as the run would rate a record holding those
// values, and prints every field the rating stores, the totals last. It
// writes nothing, creates no file and takes no lock.
#pragma once

#include <span>
#include <string_view>

#include "job/run.h"

namespace klv {

// The FIELD=VALUE words of --quote (each with its "=" after at least one
// character), answered in the format. 0 with the quote printed; 1 when the
// rating fails (the run's own message on standard output, or as JSON, its
// diagnostic on standard error); 2 for a usage error (a field the layout
// lacks, with the nearest one it has; a value its field cannot hold; a field
// given twice).
int quote_main(std::span<const std::string_view> words, ReportFormat format);

// klvrate --quote --fields: the fields of the layout a quote takes, each
// with its type and width and whether it is given or rated. 0, or 1 when
// the parcel table cannot be read.
int quote_fields_main();

}  // namespace klv
