#include "hoard/hoardserver/vars.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "base/mutex.h"

namespace unicorv::hoard::hoardserver {

namespace {

// The process's arguments as a JSON array of texts.
std::string CmdlineJSON() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartArray();
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    w.String(all.data() + start, static_cast<rapidjson::SizeType>(end - start));
    start = end + 1;
  }
  w.EndArray();
  return std::string(buf.GetString(), buf.GetSize());
}

// The process's memory, from the allocator and the kernel, in bytes:
// what live allocations hold, what the heap took from the system, its free
// part, what large blocks mapped apart from it, and what is resident.
std::string MemstatsJSON() {
  const struct mallinfo2 mi = mallinfo2();
  uint64_t resident = 0;
  std::ifstream statm("/proc/self/statm");
  uint64_t size_pages = 0, resident_pages = 0;
  if (statm >> size_pages >> resident_pages) resident = resident_pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  const std::pair<const char*, uint64_t> fields[] = {
      {"Alloc", mi.uordblks + mi.hblkhd},
      {"Sys", mi.arena + mi.hblkhd},
      {"HeapAlloc", mi.uordblks},
      {"HeapSys", mi.arena},
      {"HeapIdle", mi.fordblks},
      {"HeapReleasable", mi.keepcost},
      {"MmapSys", mi.hblkhd},
      {"MmapBlocks", mi.hblks},
      {"Resident", resident},
  };
  for (const auto& [name, value] : fields) {
    w.Key(name);
    w.Uint64(value);
  }
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace

Vars::Vars() {
  vars_["cmdline"] = CmdlineJSON;
  vars_["memstats"] = MemstatsJSON;
}

void Vars::Publish(std::string name, std::function<std::string()> render) {
  base::WriterLock lock(mu_);
  vars_[std::move(name)] = std::move(render);
}

std::vector<std::pair<std::string, std::string>> Vars::Render() const {
  base::ReaderLock lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(vars_.size());
  for (const auto& [name, render] : vars_) out.emplace_back(name, render());
  return out;
}

}  // namespace unicorv::hoard::hoardserver
