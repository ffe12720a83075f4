/*
 * Builds a call of an external volume driver, runs it and turns its printed answer into a status.
 * AppendSpec merges the spec's options and encodes them twice, stripped of secrets for argv and
 * whole for standard input. Run starts the driver, stops it at the deadline and hands the output
 * to HandleCmdResponse. A "Not supported" answer is remembered in the shared DriverRunner, so
 * later calls of that command return at once without starting a process. Arguments and options
 * must be added before Run.
 */
#include "pkg/volume/flexvolume/driver_call.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"

namespace unicorv::pkg::volume::flexvolume {

// Compares the text and not the code, so an error wrapped with a prefix no longer counts as "Not
// supported".
bool IsCmdNotSupportedErr(const base::Status& err) { return !err.ok() && err.message() == kStatusNotSupported; }

bool DriverRunner::IsUnsupported(const std::string& command) const {
  base::MutexLock l(mu_);
  for (const auto& c : unsupported_) {
    if (c == command) return true;
  }
  return false;
}

void DriverRunner::MarkUnsupported(const std::string& command) {
  base::MutexLock l(mu_);
  // Two calls can both get past IsUnsupported before either has its answer, so the list is
  // searched again to keep each command in it once.
  for (const auto& c : unsupported_) {
    if (c == command) return;
  }
  unsupported_.push_back(command);
}

base::Result<FlexSource> GetVolumeSource(const Spec& spec) {
  if (spec.Volume && spec.Volume->VolumeSource.FlexVolume) {
    // The pointer leads into the volume the spec refers to and is valid only as long as that
    // volume is.
    return FlexSource{&*spec.Volume->VolumeSource.FlexVolume, spec.Volume->VolumeSource.FlexVolume->ReadOnly};
  }
  if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.FlexVolume) {
    return FlexSource{&*spec.PersistentVolume->Spec.PersistentVolumeSource.FlexVolume, spec.ReadOnly};
  }
  return base::InvalidArgument("Spec does not reference a Flex volume type");
}

OptionsForDriver NewOptionsForDriver(const Spec& spec, const OptionsForDriver& extra) {
  OptionsForDriver out;
  auto src = GetVolumeSource(spec);
  if (src.ok()) {
    for (const auto& [k, v] : src->source->Options) {
      if (!k.starts_with(kOptionPrefix)) out[k] = v;
    }
  }
  // Extra options are laid over the source's and may use the reserved prefix, which is how the
  // pod's fields and secrets get in. The fixed keys come last so that nothing can replace them.
  for (const auto& [k, v] : extra) out[k] = v;
  out[kOptionFSType] = src.ok() ? src->source->FSType : "";
  out[kOptionReadWrite] = src.ok() && src->read_only ? "ro" : "rw";
  out[kOptionPVOrVolumeName] = spec.Name();
  return out;
}

OptionsForDriver WithoutSecrets(const OptionsForDriver& options) {
  OptionsForDriver out;
  for (const auto& [k, v] : options) {
    if (!k.starts_with(kOptionSecretPrefix)) out[k] = v;
  }
  return out;
}

namespace {

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because with a signed char bytes from 0x80 up would be negative and pass the test
    // for control characters below.
    unsigned char c = s[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
          // U+2028 and U+2029 end lines in script contexts.
          out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          // The character takes three bytes (e2 80 a8 or e2 80 a9); the loop's own step skips the
          // third.
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

bool NameIs(const rapidjson::Value& name, std::string_view want) {
  return base::strings::EqualFold(std::string_view(name.GetString(), name.GetStringLength()), want);
}

base::Status TypeError(std::string_view member, std::string_view want) {
  return base::InvalidArgument(fmt::format("json: cannot unmarshal member {} into a {}", base::strings::Quote(member), want));
}

}  // namespace

std::string EncodeOptions(const OptionsForDriver& options) {
  std::string out = "{";
  bool first = true;
  // The map runs in key order, so equal options give equal text. DefaultVolumeName hashes this
  // text and relies on that.
  for (const auto& [k, v] : options) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, k);
    out += ':';
    AppendJsonString(out, v);
  }
  out += '}';
  return out;
}

base::Result<DriverStatus> HandleCmdResponse(const std::string& command, const std::string& output) {
  // Decoding sits in a lambda so that its several error returns meet at one place, where command
  // and output are logged.
  auto decode = [&]() -> base::Result<DriverStatus> {
    rapidjson::Document doc;
    doc.Parse(output.data(), output.size());
    if (doc.HasParseError()) {
      return base::InvalidArgument(fmt::format("invalid JSON at offset {}: {}", doc.GetErrorOffset(),
                                               rapidjson::GetParseError_En(doc.GetParseError())));
    }
    if (!doc.IsObject()) return base::InvalidArgument("json: cannot unmarshal a non-object into the driver status");
    DriverStatus st;
    for (const auto& m : doc.GetObject()) {
      std::string_view name(m.name.GetString(), m.name.GetStringLength());
      const auto& v = m.value;
      auto text = [&](std::string& into) -> base::Status {
        // A null leaves the field at its default, just as a missing member does.
        if (v.IsNull()) return base::OkStatus();
        if (!v.IsString()) return TypeError(name, "text");
        into.assign(v.GetString(), v.GetStringLength());
        return base::OkStatus();
      };
      base::Status err;
      if (NameIs(m.name, "status")) {
        err = text(st.Status);
      } else if (NameIs(m.name, "message")) {
        err = text(st.Message);
      } else if (NameIs(m.name, "device")) {
        err = text(st.DevicePath);
      } else if (NameIs(m.name, "volumeName")) {
        err = text(st.VolumeName);
      } else if (NameIs(m.name, "attached")) {
        if (v.IsBool()) {
          st.Attached = v.GetBool();
        } else if (!v.IsNull()) {
          err = TypeError(name, "flag");
        }
      } else if (NameIs(m.name, "capabilities")) {
        if (v.IsObject()) {
          // Cleared first, so a repeated "capabilities" member replaces the earlier table and does
          // not merge with it.
          st.Capabilities.clear();
          for (const auto& c : v.GetObject()) {
            if (!c.value.IsBool()) return TypeError(c.name.GetString(), "flag");
            st.Capabilities[std::string(c.name.GetString(), c.name.GetStringLength())] = c.value.GetBool();
          }
        } else if (!v.IsNull()) {
          err = TypeError(name, "table");
        }
      }
      if (!err.ok()) return err;
    }
    return st;
  };
  auto st = decode();
  if (!st.ok()) {
    base::LogError("Failed to unmarshal output for command: {}, output: {}, error: {}", command, output,
                   st.status().message());
    return st.status();
  }
  if (st->Status == kStatusNotSupported) {
    UNICORV_V(5)("{} command is not supported by the driver", command);
    return ErrNotSupported();
  }
  // The match is exact: an answer of "success" in lower case, or one with no status, ends in the
  // failure below.
  if (st->Status == kStatusSuccess) return st;
  std::string msg = fmt::format("{} command failed, status: {}, reason: {}", command, st->Status, st->Message);
  base::LogError("{}", msg);
  return base::UnknownError(std::move(msg));
}

// args_ is filled from the member command_, since the parameter has been moved from by then. This
// needs command_ to stay declared before args_.
DriverCall::DriverCall(DriverRunner* runner, std::string command, std::chrono::milliseconds timeout)
    : runner_(runner), command_(std::move(command)), timeout_(timeout), args_{command_} {}

void DriverCall::AppendSpec(const Spec& spec, const OptionsForDriver& extra) {
  OptionsForDriver options = NewOptionsForDriver(spec, extra);
  // The object takes the next place on argv, so where a caller puts AppendSpec among its Append
  // calls decides the position the driver sees.
  Append(EncodeOptions(WithoutSecrets(options)));
  stdin_ = EncodeOptions(options);
}

base::Result<DriverStatus> DriverCall::Run() {
  if (runner_->IsUnsupported(command_)) return ErrNotSupported();
  auto cmd = runner_->runner().Command(runner_->executable(), args_);
  if (stdin_) cmd->SetStdin(*stdin_);

  std::atomic<bool> timed_out{false};
  base::Mutex mu;
  base::CondVar cv;
  bool done = false;  // under mu
  std::thread timer;
  // A timeout of zero means no limit: no timer thread is started.
  if (timeout_.count() > 0) {
    timer = std::thread([&] {
      base::MutexLock l(mu);
      // Testing done under the lock covers a driver that finishes before the timer begins to wait;
      // a missed notification then does no harm.
      if (!cv.WaitFor(l, timeout_, [&] { return done; })) {
        timed_out = true;
        cmd->Stop();
      }
    });
  }
  exec::CmdOutput out = cmd->CombinedOutput();
  if (timer.joinable()) {
    {
      base::MutexLock l(mu);
      done = true;
    }
    cv.NotifyAll();
    // The timer uses this function's locals and cmd by reference, so it must have ended before
    // they go away.
    timer.join();
  }

  if (!out.err.ok()) {
    // The flag counts only when the command failed: a driver that ends well just as the time runs
    // out keeps its answer.
    if (timed_out) return ErrTimeout();
    // A driver may exit with an error and still print an answer, and that answer says more than
    // the exit status.
    auto st = HandleCmdResponse(command_, out.bytes);
    if (st.ok()) {
      base::LogError("FlexVolume: driver bug: {}: exec error ({}) but no error in response.",
                     runner_->executable(), out.err.status.message());
      return out.err.status;
    }
    if (IsCmdNotSupportedErr(st.status())) {
      runner_->MarkUnsupported(command_);
    } else {
      // argv carries no secret values, so it may be logged whole.
      base::LogWarning("FlexVolume: driver call failed: executable: {}, args: [{}], error: {}, output: {}",
                       runner_->executable(), fmt::join(args_, " "), out.err.status.message(), out.bytes);
    }
    return st.status();
  }
  auto st = HandleCmdResponse(command_, out.bytes);
  if (!st.ok() && IsCmdNotSupportedErr(st.status())) runner_->MarkUnsupported(command_);
  return st;
}

}  // namespace unicorv::pkg::volume::flexvolume
