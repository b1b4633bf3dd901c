// What the fuzz targets share: a scratch directory, writing the input as a
// file and reading it back, a fault picked by an input byte, and the checks that every engine
// handle and buffer was given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace klv::fuzz {

// A directory of this process for the files the targets write, created on
// first use (memory-backed when the machine has /dev/shm).
const std::string& scratch_dir();

// Writes bytes to a file, truncating it; aborts when that fails.
void write_input(const std::string& path, std::string_view bytes);

// The file's bytes, read through the file layer (empty when it cannot be
// read), to check that a read-only handle changed none of them.
std::string file_bytes(const std::string& path);

// Arms a fault of the file layer: the nth file operation (counted over
// every kind) fails, or comes up short when short_transfer is set. 0 arms
// nothing.
void arm_fault(std::uint32_t nth, bool short_transfer);
// Disarms every fault and zeroes the counters.
void disarm_faults();

// Aborts unless all 10 table slots and all 10 index handles are free: opens
// a small valid table and index of the scratch directory ten times each.
void check_no_handle_left_open();

// Reports a broken rule and aborts, so that libFuzzer keeps the input.
[[noreturn]] void finding(const char* what);

}  // namespace klv::fuzz
