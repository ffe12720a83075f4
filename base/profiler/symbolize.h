// Names for program addresses: the dynamic symbol table (dladdr) first,
// then the main program's own symbol table read from /proc/self/exe (the
// functions a program does not export), demangled.
//
// Thread safety: any thread; the program's table is read once, on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace unicorv::base::profiler {

// The demangled name of the function holding `pc`; nullopt when none is known.
std::optional<std::string> Symbolize(uintptr_t pc);

// The symbol lookup protocol of profile viewers: for the body "0x1a+0x2b..."
// (addresses joined by '+'), one line "0x1a name" per address with a name.
std::string LookupSymbols(std::string_view body);

}  // namespace unicorv::base::profiler
