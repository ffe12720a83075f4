/*
 * Loads a pod manifest from a file and writes whole files in two ways. StdWriter uses system calls
 * in the process's own mount namespace, while NsenterWriter starts one program to write the data
 * and a second to set the mode. Both writers return the first failure as a status and go no
 * further.
 */
#include "pkg/util/io/io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/runtime/codec.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"

namespace unicorv::pkg::util::io {
namespace {

std::string ShowArgs(const std::vector<std::string>& args) { return "[" + fmt::format("{}", fmt::join(args, " ")) + "]"; }

}  // namespace

base::Result<api::v1::Pod> LoadPodFromFile(const std::string& path) {
  if (path.empty()) return base::InvalidArgument("file path not specified");
  // Read whole by descriptor: a stream's read of a directory throws.
  auto read = base::ReadFile(path);
  if (!read.ok()) return read.status().WithContext(fmt::format("failed to read file path {}", path));
  const std::string& data = *read;
  if (data.empty()) return base::InvalidArgument(fmt::format("file was empty: {}", path));
  api::install::InstallDefault();
  auto group = api::Registry().GroupOrDie(api::kGroupName);
  auto codec = api::Codecs().LegacyCodec({group.GroupVersion});
  auto obj = machinery::runtime::MakeObject(api::v1::Pod{});
  base::Status s = machinery::runtime::DecodeInto(*codec, data, obj);
  if (!s.ok()) return s.WithContext("failed decoding file");
  // The decoded object is checked for its type before it is copied out, so any other kind ends as
  // an error and not as a null dereference.
  const auto* pod = obj->As<api::v1::Pod>();
  if (!pod) return base::InvalidArgument("failed decoding file: not a pod");
  return *pod;
}

base::Status StdWriter::WriteFile(const std::string& filename, std::string_view data, unsigned mode) {
  int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + filename);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // Interrupted before a byte was written: the same data is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may set errno itself.
      int err = errno;
      ::close(fd);
      return base::ErrnoStatus(err, "write " + filename);
    }
    // write may take only part of the data; with 10 bytes left and n = 4, the next round writes
    // the last 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::ErrnoStatus(errno, "close " + filename);
  return base::OkStatus();
}

// own_ is declared before exec_ and so is set first; exec_ can then point into it when no runner
// was given.
NsenterWriter::NsenterWriter(exec::Interface* exec, std::string rootfs)
    : own_(exec ? nullptr : exec::New()),
      exec_(exec ? exec : own_.get()),
      mount_flag_(fmt::format("--mount={}/proc/1/ns/mnt", rootfs)) {}

base::Status NsenterWriter::WriteFile(const std::string& filename, std::string_view data, unsigned mode) {
  // "$1" is the file name, handed over as an argument of its own.
  std::vector<std::string> args = {mount_flag_, "--", "sh", "-c", "cat > \"$1\"", "sh", filename};
  UNICORV_V(5)("Command to write data to file: {} {}", "nsenter", ShowArgs(args));
  auto cmd = exec_->Command("nsenter", args);
  cmd->SetStdin(std::string(data));
  exec::CmdOutput out = cmd->CombinedOutput();
  if (!out.err.ok()) {
    base::LogError("Output from writing to {}: {}", base::strings::Quote(filename), out.bytes);
    return out.err.status;
  }
  // chmod takes the mode in octal digits, so 0644 is passed as "644". It runs after each
  // successful write, so unlike StdWriter the mode is also set on a file that was there before.
  std::vector<std::string> chmod = {mount_flag_, "--", "chmod", fmt::format("{:o}", mode), filename};
  UNICORV_V(5)("Command to change permissions to file: {} {}", "nsenter", ShowArgs(chmod));
  exec::CmdOutput out2 = exec_->Command("nsenter", chmod)->CombinedOutput();
  if (!out2.err.ok()) {
    base::LogError("Output from chmod command: {}", out2.bytes);
    return out2.err.status;
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::util::io
