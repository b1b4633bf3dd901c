// klvrate --quote FIELD=VALUE... [--format text|json]: rates one parcel given
// by its field values, in memory, with the current directory's settings and
// lookup tables, exactly as the run would rate a record holding those
// values, and prints every field the rating stores, the totals last. It
// writes nothing, creates no file and takes no lock.
#pragma once

#include <span>
#include <string_view>

namespace klv {

// The arguments after "--quote". 0 with the quote printed; 1 when the
// rating fails (the run's own message on standard output, its diagnostic on
// standard error); 2 for a usage error (no FIELD=VALUE, a field the layout
// lacks, a value its field cannot hold, a field given twice).
int quote_main(std::span<const std::string_view> args);

}  // namespace klv
