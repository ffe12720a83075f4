// Gives memory the heap has freed back to the system. The C library keeps
// what a burst (a large list, big bodies) freed inside its arenas, where
// only the top of the main heap ever shrinks by itself, so a process that
// once peaked would stay at its peak. A timer of the clock trims the heap
// every `interval` instead, each trim a turn of the delivery pool
// (bench/README.md has the figures that chose this over another allocator).
#pragma once

#include <chrono>

namespace unicorv::base {

// Starts the trims once per process; later calls do nothing. They run for
// the life of the process.
void StartReleasingFreedMemory(std::chrono::milliseconds interval = std::chrono::seconds(10));

// One release now: returns whether the heap gave memory back.
bool ReleaseFreedMemory();

// Unmaps the process's clean pages of the program's and its shared
// objects' read-only segments (code, read-only data), which the start
// touched once: they stay in the kernel's page cache, and those still used
// are mapped again on their next touch. A mapping holding any page of its
// own (relocated data made read-only, a debugger's breakpoint) is left
// whole, as is every file the process mapped itself. Returns the bytes that
// were mapped.
size_t ReleaseCleanFilePages();

}  // namespace unicorv::base
