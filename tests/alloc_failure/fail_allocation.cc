// Allocations made to fail, at each allocation of a run: operator new and
// delete that stand in for the C++ library's in every allocation of a
// program, its commit thread's too. Preloaded into a built program
// (LD_PRELOAD of the library klv_fail_allocation), it is armed by the
// environment:
//
//   KLV_FAIL_ALLOCATION=N        the N-th allocation (from 1) throws
//                                std::bad_alloc (a nothrow one gives null)
//   KLV_FAIL_ALLOCATION_ON=1     and so does every allocation after it, as
//                                when memory is exhausted for good
//   KLV_COUNT_ALLOCATIONS=FILE   at exit, the number of allocations made is
//                                written to FILE
//
// Linked into a test program instead, it is armed by fail_allocation.h.
// Memory comes from malloc and goes back to free, which the C library's own
// allocations (stdio's buffers) keep using as they are.
#include "tests/alloc_failure/fail_allocation.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// The replacements pair malloc with free themselves; GCC cannot see that
// when it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<long> g_made{0};
std::atomic<long> g_fail_at{0};  // 0: none fails
std::atomic<bool> g_fail_on{false};  // every one from g_fail_at on
const char* g_count_file = nullptr;
std::atomic<bool> g_failed_off_main{false};

void write_count() {
  if (g_count_file == nullptr) return;
  const int fd = ::open(g_count_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%ld\n", g_made.load());
  if (n > 0) (void)!::write(fd, text, static_cast<std::size_t>(n));
  ::close(fd);
}

__attribute__((constructor)) void arm() {
  if (const char* n = std::getenv("KLV_FAIL_ALLOCATION")) g_fail_at = std::atol(n);
  if (const char* on = std::getenv("KLV_FAIL_ALLOCATION_ON")) g_fail_on = std::strcmp(on, "1") == 0;
  g_count_file = std::getenv("KLV_COUNT_ALLOCATIONS");
  if (g_count_file != nullptr) std::atexit(write_count);
}

// Whether this allocation is one to fail.
bool fails() {
  const long nth = ++g_made;
  const long at = g_fail_at.load();
  if (at != 0 && nth == at) g_failed_off_main = ::gettid() != ::getpid();
  return at != 0 && (nth == at || (g_fail_on && nth > at));
}

void* take(std::size_t size) {
  if (fails()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* take(std::size_t size, std::align_val_t align) {
  if (fails()) throw std::bad_alloc();
  const std::size_t a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

void klv_fail_allocation(long nth, bool from_then_on) {
  g_made = 0;
  g_failed_off_main = false;
  g_fail_on = from_then_on;
  g_fail_at = nth;
}

long klv_allocations_made() { return g_made.load(); }

bool klv_failed_off_main_thread() { return g_failed_off_main.load(); }

void* operator new(std::size_t size) { return take(size); }
void* operator new[](std::size_t size) { return take(size); }
void* operator new(std::size_t size, std::align_val_t a) { return take(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return take(size, a); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return take(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return take(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
