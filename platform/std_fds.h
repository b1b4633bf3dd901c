// The standard descriptors 0, 1 and 2 at start-up.
//
// A program started with one of them closed (`klvrate <&- >&-`, as some
// schedulers start jobs) would be handed that number by its first open: the
// table would become standard output, and the buffered progress text or a
// diagnostic would be written into it. Both programs therefore put /dev/null
// on every closed one before they open anything else, and remember which
// were closed: a command whose result is its standard output has nowhere to
// put it, and fails instead of writing it into /dev/null.
#pragma once

namespace klv::platform {

// Which of the standard descriptors were closed at start-up.
struct ClosedAtStart {
  bool input = false, output = false, error = false;
};

// Opens /dev/null (read-write) on each of descriptors 0, 1 and 2 that is
// closed, and says in `closed` which those were; the others are left as they
// are. False when one stays closed (/dev/null cannot be opened): the program
// must then not open any file.
bool open_standard_descriptors(ClosedAtStart& closed);

}  // namespace klv::platform
