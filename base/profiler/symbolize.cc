/*
 * Turns code addresses into readable function names. Symbolize asks the dynamic linker first and
 * falls back to a table built from the program's own ELF file, which is loaded on the first miss
 * and then shared for the life of the process. LookupSymbols splits a request into addresses and
 * passes each one through Symbolize. A stripped or unreadable program gives an empty table, so
 * such lookups end in nullopt rather than an error.
 */
#include "base/profiler/symbolize.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>


namespace unicorv::base::profiler {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  // The demangler returns malloc'd memory, hence free as the deleter. A name that is not mangled,
  // such as main, sets a non-zero status and is returned unchanged.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The main program's function symbols, by run-time address.
struct ProgramSymbols {
  struct Entry {
    // Covers start up to but not including end.
    uintptr_t start, end;
    std::string name;
  };
  std::vector<Entry> entries;  // sorted by start

  const Entry* Find(uintptr_t pc) const {
    // Finds the first entry that starts after pc, then steps back one. With [0x100, 0x140) and
    // [0x200, 0x210), 0x120 lands in the first; 0x150 steps back to it too but is past its end,
    // and 0x50 has nothing before it.
    auto it = std::upper_bound(entries.begin(), entries.end(), pc,
                               [](uintptr_t p, const Entry& e) { return p < e.start; });
    if (it == entries.begin()) return nullptr;
    --it;
    return pc < it->end ? &*it : nullptr;
  }
};

int MainBase(dl_phdr_info* info, size_t, void* data) {
  // The first object is the main program; its load bias maps file to run-time addresses.
  *static_cast<uintptr_t*>(data) = info->dlpi_addr;
  // A non-zero result stops the walk, so later libraries cannot overwrite the bias.
  return 1;
}

ProgramSymbols LoadProgramSymbols() {
  ProgramSymbols out;
  // Mapped, not read: a program with debug information is large.
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  void* map = fstat(fd, &st) == 0 && st.st_size > 0
                  ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                  : MAP_FAILED;
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) return out;
  // Releases the mapping on every return below; entries hold copies of the names, so the table
  // outlives it.
  struct Unmap {
    void* p;
    size_t n;
    ~Unmap() { munmap(p, n); }
  } unmap{map, static_cast<size_t>(st.st_size)};
  std::string_view f(static_cast<const char*>(map), static_cast<size_t>(st.st_size));
  if (f.size() < sizeof(Elf64_Ehdr) || std::memcmp(f.data(), ELFMAG, SELFMAG) != 0 ||
      f[EI_CLASS] != ELFCLASS64) {
    return out;
  }
  Elf64_Ehdr eh;
  std::memcpy(&eh, f.data(), sizeof eh);
  // The entry size must match because section() steps by sizeof(Elf64_Shdr).
  if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
      eh.e_shoff + uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) > f.size()) {
    return out;
  }
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, f.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    return sh;
  };
  uintptr_t bias = 0;
  dl_iterate_phdr(MainBase, &bias);
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= eh.e_shnum || sh.sh_offset + sh.sh_size > f.size()) continue;
    Elf64_Shdr strtab = section(sh.sh_link);
    if (strtab.sh_offset + strtab.sh_size > f.size()) continue;
    for (size_t k = 0; k + sizeof(Elf64_Sym) <= sh.sh_size; k += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, f.data() + sh.sh_offset + k, sizeof sym);
      // A value of 0 marks a function that is not defined in this file.
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= strtab.sh_size) continue;
      const char* name = f.data() + strtab.sh_offset + sym.st_name;
      // Stops at the end of the string table even if the name has no terminator.
      size_t len = strnlen(name, strtab.sh_size - sym.st_name);
      uintptr_t start = bias + sym.st_value;
      // A symbol without a size still covers its first byte: bias 0x5000, value 0x1130 and size 0
      // give [0x6130, 0x6131).
      out.entries.push_back({start, start + std::max<uint64_t>(sym.st_size, 1), std::string(name, len)});
    }
  }
  std::sort(out.entries.begin(), out.entries.end(),
            [](const auto& a, const auto& b) { return a.start < b.start; });
  return out;
}

const ProgramSymbols& Program() {
  // A function-local static is initialized once even when several threads arrive together; the
  // others wait for the load.
  static const ProgramSymbols symbols = LoadProgramSymbols();
  return symbols;
}

}  // namespace

std::optional<std::string> Symbolize(uintptr_t pc) {
  Dl_info info{};
  // dladdr can find the object yet no symbol in it, so the name is checked as well.
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
    return Demangle(info.dli_sname);
  }
  if (const auto* e = Program().Find(pc)) return Demangle(e->name.c_str());
  return std::nullopt;
}

std::string LookupSymbols(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    size_t plus = body.find('+');
    std::string_view word = body.substr(0, plus);
    body = plus == std::string_view::npos ? std::string_view{} : body.substr(plus + 1);
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) word.remove_suffix(1);
    // from_chars accepts no 0x prefix, even in base 16.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uintptr_t pc = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pc, 16);
    // A word that is empty or not wholly hex is skipped, and the rest of the request is still
    // answered.
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) continue;
    if (auto name = Symbolize(pc)) out += fmt::format("{:#x} {}\n", pc, *name);
  }
  return out;
}

}  // namespace unicorv::base::profiler
