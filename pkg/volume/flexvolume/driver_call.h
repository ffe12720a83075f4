// One call of an external volume driver: the command word and its
// arguments, the options object handed to the driver, and the reading of
// the one JSON answer the driver prints.
//
// The options object goes on argv without secret values; the whole object,
// secrets included, goes to the driver's standard input, so a secret never
// shows in a process listing. Keys under "corvane.internal/" are the
// system's: a source option under that prefix is dropped, so a pod cannot
// forge its namespace, its group or a secret entry.
//
// Thread safety: a DriverCall is used by one thread; the plug-in's memory of
// unsupported commands is locked.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "pkg/util/exec/exec.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::flexvolume {

namespace exec = ::unicorv::pkg::util::exec;

// Command words.
inline constexpr char kInitCmd[] = "init";
inline constexpr char kAttachCmd[] = "attach";
inline constexpr char kWaitForAttachCmd[] = "waitforattach";
inline constexpr char kIsAttachedCmd[] = "isattached";
inline constexpr char kMountDeviceCmd[] = "mountdevice";
inline constexpr char kDetachCmd[] = "detach";
inline constexpr char kWaitForDetachCmd[] = "waitfordetach";
inline constexpr char kUnmountDeviceCmd[] = "unmountdevice";
inline constexpr char kMountCmd[] = "mount";
inline constexpr char kUnmountCmd[] = "unmount";
inline constexpr char kGetVolumeNameCmd[] = "getvolumename";

// Options keys.
inline constexpr char kOptionPrefix[] = "corvane.internal/";
inline constexpr char kOptionFSType[] = "corvane.internal/fsType";
inline constexpr char kOptionReadWrite[] = "corvane.internal/readwrite";
inline constexpr char kOptionPVOrVolumeName[] = "corvane.internal/pvOrVolumeName";
inline constexpr char kOptionPodName[] = "corvane.internal/pod.name";
inline constexpr char kOptionPodNamespace[] = "corvane.internal/pod.namespace";
inline constexpr char kOptionPodUID[] = "corvane.internal/pod.uid";
inline constexpr char kOptionServiceAccountName[] = "corvane.internal/serviceAccount.name";
inline constexpr char kOptionFSGroup[] = "corvane.internal/fsGroup";
inline constexpr char kOptionSecretPrefix[] = "corvane.internal/secret/";

inline constexpr char kStatusSuccess[] = "Success";
inline constexpr char kStatusFailure[] = "Failure";
inline constexpr char kStatusNotSupported[] = "Not supported";

inline constexpr base::ErrorKind kErrTimeout{base::Code::kDeadlineExceeded, "Timeout"};
inline constexpr base::ErrorKind kErrNotSupported{base::Code::kUnimplemented, "Not supported"};
inline const base::Status& ErrTimeout() { return base::Sentinel<kErrTimeout>(); }
inline const base::Status& ErrNotSupported() { return base::Sentinel<kErrNotSupported>(); }
// True exactly when the error's text is "Not supported".
bool IsCmdNotSupportedErr(const base::Status& err);

// The driver's answer.
struct DriverStatus {
  std::string Status;
  std::string Message;
  std::string DevicePath;
  std::string VolumeName;
  bool Attached = false;
  std::map<std::string, bool> Capabilities;
};

using OptionsForDriver = std::map<std::string, std::string>;

// The source and read-only flag a spec carries for a driver: the inline
// source with its own flag, else the persistent volume's with the claim's.
struct FlexSource {
  const v1::FlexVolumeSource* source = nullptr;
  bool read_only = false;
};
base::Result<FlexSource> GetVolumeSource(const Spec& spec);

// The options object: source options (reserved keys dropped), then the
// extra options, then the fixed keys; later entries win.
OptionsForDriver NewOptionsForDriver(const Spec& spec, const OptionsForDriver& extra);
// One compact JSON object, keys in byte order, "<", ">" and "&" escaped.
std::string EncodeOptions(const OptionsForDriver& options);
// The object without its secret entries: what argv carries.
OptionsForDriver WithoutSecrets(const OptionsForDriver& options);

// Reads one answer: the decoder's error, "Not supported", the failure text,
// or the answer.
base::Result<DriverStatus> HandleCmdResponse(const std::string& command, const std::string& output);

// What every call of one driver shares: its executable, the command
// runner and the memory of commands the driver answered "Not supported".
class DriverRunner {
 public:
  DriverRunner(std::string executable, std::shared_ptr<exec::Interface> runner)
      : executable_(std::move(executable)), runner_(std::move(runner)) {}
  const std::string& executable() const { return executable_; }
  exec::Interface& runner() { return *runner_; }
  bool IsUnsupported(const std::string& command) const;
  void MarkUnsupported(const std::string& command);

 private:
  std::string executable_;
  std::shared_ptr<exec::Interface> runner_;
  mutable base::Mutex mu_;
  std::vector<std::string> unsupported_ GUARDED_BY(mu_);
};

class DriverCall {
 public:
  DriverCall(DriverRunner* runner, std::string command, std::chrono::milliseconds timeout);

  void Append(std::string arg) { args_.push_back(std::move(arg)); }
  // Adds the options object (without secrets on argv, whole on stdin).
  void AppendSpec(const Spec& spec, const OptionsForDriver& extra = {});
  base::Result<DriverStatus> Run();

  const std::vector<std::string>& args() const { return args_; }

 private:
  DriverRunner* runner_;
  std::string command_;
  std::chrono::milliseconds timeout_;
  std::vector<std::string> args_;
  std::optional<std::string> stdin_;
};

}  // namespace unicorv::pkg::volume::flexvolume
