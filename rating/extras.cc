// Manifest-charge extras (placeholder).
#include "rating/run.h"

namespace klv {

int apply_manifest_extras(RunContext&) { return 0; }

}  // namespace klv
