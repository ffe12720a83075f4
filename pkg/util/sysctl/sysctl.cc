/*
 * Reads and writes integer tunables as small text files below a configurable root. Both operations
 * build the file name with Path, open the file anew and keep nothing between calls.
 */
#include "pkg/util/sysctl/sysctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings/quote.h"
#include "fmt/format.h"

#include "base/file.h"
#include "base/status.h"
#include "base/strings/text.h"

namespace unicorv::pkg::util::sysctl {
namespace {

class ProcSysctl final : public Interface {
 public:
  explicit ProcSysctl(std::string root) : root_(std::move(root)) {}

  base::Result<int64_t> GetSysctl(std::string_view name) override {
    const std::string path = Path(root_, name);
    // A tunable that opens but refuses the read (a directory, a write-only
    // knob) gives the read's error, not a parse one.
    UNICORV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
    // Only blanks and line feeds are trimmed: " 7 \n" gives b = e = 1 and so "7", while a tab
    // stays and fails the parse. Text with nothing else in it gives an empty view, which is a
    // parse error too.
    size_t b = text.find_first_not_of(" \n");
    size_t e = text.find_last_not_of(" \n");
    std::string_view t = b == std::string::npos ? std::string_view() : std::string_view(text).substr(b, e - b + 1);
    auto v = base::strings::ParseDecimalInt(t);
    if (!v) return base::InvalidArgument(fmt::format("parsing {}: invalid syntax", base::strings::Quote(t)));
    return *v;
  }

  base::Status SetSysctl(std::string_view name, int64_t value) override {
    const std::string path = Path(root_, name);
    // O_TRUNC matters for ordinary files: without it, writing "10" over "12345\n" would leave
    // "10345\n".
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return base::ErrnoStatus(errno, fmt::format("open {}", path));
    const std::string text = std::to_string(value);
    ssize_t n = ::write(fd, text.data(), text.size());
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    // A short write sets no errno, so it is reported as EIO.
    if (n != static_cast<ssize_t>(text.size())) return base::ErrnoStatus(n < 0 ? err : EIO, fmt::format("write {}", path));
    return base::OkStatus();
  }

 private:
  const std::string root_;
};

}  // namespace

std::string Path(std::string_view root, std::string_view name) {
  std::string out(root);
  while (!out.empty() && out.back() == '/') out.pop_back();
  size_t i = 0;
  while (i < name.size() && name[i] == '/') ++i;
  out += '/';
  // Doubled separators inside the name collapse too.
  for (; i < name.size(); ++i) {
    // `out` already ends in "/" when the loop starts, so "/proc/sys/" with "//net//ipv4/x" gives
    // "/proc/sys/net/ipv4/x".
    if (name[i] == '/' && out.back() == '/') continue;
    out += name[i];
  }
  return out;
}

std::unique_ptr<Interface> New(std::string root) { return std::make_unique<ProcSysctl>(std::move(root)); }

}  // namespace unicorv::pkg::util::sysctl
