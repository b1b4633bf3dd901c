// Arming the allocation failures of fail_allocation.cc from a test program
// that links it.
#pragma once

extern "C" {
// From now on the nth allocation (counting from 1 again) fails, and with
// from_then_on every one after it; nth 0 disarms.
void klv_fail_allocation(long nth, bool from_then_on);
// The allocations made since the last klv_fail_allocation (failed ones
// included).
long klv_allocations_made();
// The allocation that failed first was made on another thread than the
// process's first (a journal's commit thread).
bool klv_failed_off_main_thread();
}
