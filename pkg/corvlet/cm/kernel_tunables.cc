#include "pkg/corvlet/cm/kernel_tunables.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/text.h"
#include "pkg/corvlet/dirs/layout.h"

namespace unicorv::pkg::corvlet::cm {
namespace {

base::Result<int64_t> Read(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size())
    return base::InvalidArgument(fmt::format("{}: not a number: {}", path, text));
  return v;
}

base::Status Write(const std::string& path, int64_t v) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + path);
  std::string text = std::to_string(v);
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return base::ErrnoStatus(err, "write " + path);
  return base::OkStatus();
}

}  // namespace

const std::vector<KernelTunable>& ExpectedKernelTunables() {
  static const std::vector<KernelTunable> kTunables = {
      {"vm/overcommit_memory", 1},          {"vm/panic_on_oom", 0},
      {"kernel/panic", 10},                 {"kernel/panic_on_oops", 1},
      {"kernel/keys/root_maxkeys", 1000000}, {"kernel/keys/root_maxbytes", 25000000},
  };
  return kTunables;
}

TunableBehaviour KernelTunablesBehaviour(bool protect_kernel_defaults, bool modify_kernel_tunables) {
  if (protect_kernel_defaults) return TunableBehaviour::kError;
  return modify_kernel_tunables ? TunableBehaviour::kModify : TunableBehaviour::kWarn;
}

base::Status SetupKernelTunables(TunableBehaviour behaviour, const std::string& root) {
  std::vector<std::string> failures;
  for (const auto& t : ExpectedKernelTunables()) {
    std::string path = dirs::JoinPath(root, t.path);
    auto current = Read(path);
    if (!current.ok()) {
      failures.push_back(current.status().message());
      continue;
    }
    if (*current == t.expected) continue;
    std::string text =
        fmt::format("kernel flag: {}, expected value: {}, actual value: {}", t.path, t.expected, *current);
    switch (behaviour) {
      case TunableBehaviour::kWarn:
        base::LogWarning("Invalid {}", text);
        break;
      case TunableBehaviour::kError:
        failures.push_back("Invalid " + text);
        break;
      case TunableBehaviour::kModify: {
        UNICORV_V(2)("Updating {}", text);
        base::Status s = Write(path, t.expected);
        if (!s.ok()) failures.push_back(s.message());
        break;
      }
    }
  }
  if (failures.empty()) return base::OkStatus();
  if (failures.size() == 1) return base::FailedPrecondition(failures[0]);
  return base::FailedPrecondition("[" + base::strings::Join(failures, ", ") + "]");
}

}  // namespace unicorv::pkg::corvlet::cm
