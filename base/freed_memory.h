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

}  // namespace unicorv::base
