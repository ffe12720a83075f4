/*
 * Turns secrets, config maps and pod fields into maps from file path to content and mode, and
 * mounts such maps as pod volumes through one plug-in that a PublishedKind adapts. The plug-in
 * checks the names and makes a volume object, whose set-up mounts an inner empty-dir, asks the
 * kind for the payload, writes it and then applies the group. Tear-down needs only the names and
 * the medium. Volume objects point at the plug-in's own kind and at its host, so the plug-in must
 * be initialised before it makes them and must outlive them.
 */
#include "pkg/volume/util/published_volume.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/log.h"
#include "base/strings/url.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/fieldpath/fieldpath.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::util {

namespace {

// A missing default mode is refused first, even when each item brings its own. Without items each
// key becomes a file name; with items only the listed keys appear, and of two items with the same
// Path the later one stays. Key "a" listed with Path "x/b" and no Mode gives the file "x/b" with
// the default mode.
template <typename Get>
base::Result<Payload> MakePayload(const std::vector<v1::KeyToPath>& items, const std::map<std::string, std::string>& data,
                                  std::optional<int32_t> default_mode, bool optional, const char* missing) {
  if (!default_mode) return base::InvalidArgument("No defaultMode used, not even the default value for it");
  Payload out;
  if (items.empty()) {
    for (const auto& [k, v] : data) out[k] = FileProjection{v, *default_mode};
    return out;
  }
  for (const auto& item : items) {
    auto it = data.find(item.Key);
    if (it == data.end()) {
      // An optional miss drops just this file and the other items are still collected, so the
      // payload may come out empty.
      if (optional) continue;
      base::LogError("{}", missing);
      return base::InvalidArgument(missing);
    }
    out[item.Path] = FileProjection{it->second, item.Mode.value_or(*default_mode)};
  }
  return out;
}

// Makes the text independent of the order its lines arrive in, so the same set of lines always
// gives the same file. A closing newline counts as an empty last line and sorts to the front:
// "b\na\n" becomes "\na\nb". Empty text stays empty.
std::string SortLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t s = 0;;) {
    size_t c = text.find('\n', s);
    // For the last line c is npos; c - s is then at least as long as the remaining text, and
    // substr stops at the end.
    lines.push_back(text.substr(s, c - s));
    if (c == std::string::npos) break;
    s = c + 1;
  }
  std::sort(lines.begin(), lines.end());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

base::Result<Payload> MakeSecretPayload(const std::vector<v1::KeyToPath>& items, const v1::Secret& secret,
                                        std::optional<int32_t> default_mode, bool optional) {
  std::map<std::string, std::string> data;
  // Takes the bytes out of their wrapper type, so that secrets and config maps can share one
  // collector.
  for (const auto& [k, v] : secret.Data) data[k] = v.data;
  return MakePayload<void>(items, data, default_mode, optional, "references non-existent secret key");
}

base::Result<Payload> MakeConfigMapPayload(const std::vector<v1::KeyToPath>& items, const v1::ConfigMap& config_map,
                                           std::optional<int32_t> default_mode, bool optional) {
  return MakePayload<void>(items, config_map.Data, default_mode, optional, "references non-existent config key");
}

// Keys do not count: {"user": "bob", "pw": ""} gives 3.
size_t TotalSecretBytes(const v1::Secret& secret) {
  size_t total = 0;
  for (const auto& [k, v] : secret.Data) total += v.data.size();
  return total;
}

size_t TotalConfigMapBytes(const v1::ConfigMap& config_map) {
  size_t total = 0;
  for (const auto& [k, v] : config_map.Data) total += v.size();
  return total;
}


// A failing item does not stop the loop, but one error is enough to drop the collected files and
// return errors alone. An item with neither reference yields an empty file.
base::Result<Payload> CollectDownwardAPIData(const std::vector<v1::DownwardAPIVolumeFile>& items, const v1::Pod& pod,
                                             VolumeHost* host, std::optional<int32_t> default_mode) {
  if (!default_mode) return base::InvalidArgument("No defaultMode used, not even the default value for it");
  Payload out;
  std::vector<std::string> errs;
  for (const auto& item : items) {
    // No trailing slash: "x/" and "x/." name the file "x", so a later item
    // of that path replaces it.
    std::string path = base::strings::CleanPath(item.Path);
    FileProjection f{"", item.Mode.value_or(*default_mode)};
    if (item.FieldRef) {
      auto text = pkg::fieldpath::ExtractFieldPathAsString(&pod.ObjectMeta, item.FieldRef->FieldPath);
      if (text.ok()) {
        f.Data = SortLines(*text);
      } else {
        base::LogError("Unable to extract field {}: {}", item.FieldRef->FieldPath, text.status().message());
        errs.push_back(text.status().message());
      }
    } else if (item.ResourceFieldRef) {
      const auto& fs = *item.ResourceFieldRef;
      // The extraction below takes the node's allocatable resources, so a null host becomes this
      // item's error rather than being dereferenced. Field items work without a host.
      auto allocatable = host ? host->GetNodeAllocatable() : base::Result<v1::ResourceList>(base::Unavailable(
                                                                  "error retrieving node: no volume host"));
      if (!allocatable.ok()) {
        errs.push_back(allocatable.status().message());
      } else if (auto text = api::helper::ExtractResourceValueByContainerNameAndNodeAllocatable(fs, pod, fs.ContainerName,
                                                                                               *allocatable);
                 text.ok()) {
        f.Data = SortLines(*text);
      } else {
        base::LogError("Unable to extract field {}: {}", fs.Resource, text.status().message());
        errs.push_back(text.status().message());
      }
    }
    // Runs for a failed item too, with empty data; the check of errs below keeps such an entry
    // from reaching the caller.
    out[path] = std::move(f);
  }
  if (errs.empty()) return out;
  // A single error keeps its own text; two, say "a" and "b", come back as "[a, b]".
  if (errs.size() == 1) return base::InvalidArgument(errs[0]);
  return base::InvalidArgument(fmt::format("[{}]", fmt::join(errs, ", ")));
}

namespace {

// Set-up and tear-down both build the inner spec here, so they name an empty-dir of the same
// medium.
Spec WrappedSpec(const std::string& medium) {
  v1::Volume v;
  v.VolumeSource.EmptyDir.emplace();
  v.VolumeSource.EmptyDir->Medium = medium;
  return NewSpecFromVolume(v);
}

// Serves as mounter and as unmounter. Made as an unmounter it holds neither pod nor volume:
// SetUpAt refuses to run then, and tear-down does not read them.
class PublishedVolume final : public Mounter, public Unmounter {
 public:
  // GetPath() already runs in the initialiser list to give the metrics their path. So host must
  // not be null, and kind_, host_, vol_name_ and pod_uid_ have to stay declared before metrics_.
  PublishedVolume(const PublishedKind* kind, VolumeHost* host, std::string vol_name, std::string pod_uid,
                  std::optional<v1::Volume> volume, std::shared_ptr<const v1::Pod> pod, VolumeOptions opts)
      : kind_(kind),
        host_(host),
        vol_name_(std::move(vol_name)),
        pod_uid_(std::move(pod_uid)),
        volume_(std::move(volume)),
        pod_(std::move(pod)),
        opts_(std::move(opts)),
        metrics_(MetricsDu(GetPath())) {}

  std::string GetPath() const override {
    return host_->GetPodVolumeDir(pod_uid_, pkg::util::strings::EscapeQualifiedNameForDisk(kind_->plugin_name),
                                  vol_name_);
  }
  base::Result<Metrics> GetMetrics() override {
    if (!kind_->metrics) return MetricsNil().GetMetrics();
    return metrics_.GetMetrics();
  }
  base::Status CanMount() override { return base::OkStatus(); }
  Attributes GetAttributes() const override { return {true, true, true}; }
  base::Status SetUp(std::optional<int64_t> fs_group) override { return SetUpAt(GetPath(), fs_group); }

  base::Status SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) override {
    if (!pod_ || !volume_) return base::FailedPrecondition("a published volume is set up from its pod volume");
    const std::string& kind = kind_->setup_lines;
    const std::string& ns = pod_->ObjectMeta.Namespace;
    const std::string& name = pod_->ObjectMeta.Name;
    if (kind.empty()) {
      UNICORV_V(3)("Setting up volume {} for pod {} at {}", vol_name_, pod_uid_, dir);
    } else {
      UNICORV_V(3)("Setting up a {} volume {} for pod {}/{} at {}", kind, vol_name_, ns, name, dir);
    }
    // The inner volume is set up before anything is written, since the writer publishes into the
    // directory it provides.
    auto wrapped = host_->NewWrapperMounter(vol_name_, WrappedSpec(kind_->medium), pod_, opts_);
    if (!wrapped.ok()) {
      // Kinds without setup_lines return the inner volume's failure without logging it here.
      if (!kind.empty()) {
        base::LogError("Couldn't setup {} volume {} for pod {}/{}: {}", kind, vol_name_, ns, name,
                       wrapped.status().message());
      }
      return wrapped.status();
    }
    if (auto st = (*wrapped)->SetUpAt(dir, fs_group); !st.ok()) {
      if (!kind.empty()) {
        base::LogError("Unable to setup {} volume {} for pod {}/{}: {}", kind, vol_name_, ns, name, st.message());
      }
      return st;
    }
    // Asked anew on each set-up. A failure returns before the writer is made, so nothing of a
    // broken payload is written.
    auto payload = kind_->payload(*volume_, *pod_, host_);
    if (!payload.ok()) return payload.status();
    auto writer = AtomicWriter::New(
        dir, fmt::format("pod {}/{} volume {}", pod_->ObjectMeta.Namespace, pod_->ObjectMeta.Name, vol_name_));
    if (!writer.ok()) {
      base::LogError("Error creating atomic writer: {}", writer.status().message());
      return writer.status();
    }
    if (auto st = writer->Write(*payload); !st.ok()) {
      base::LogError("Error writing payload to dir: {}", st.message());
      return st;
    }
    // Comes after the write, so that the files just published are there when the group is applied.
    if (auto st = SetVolumeOwnership(*this, fs_group); !st.ok()) {
      base::LogError("Error applying volume ownership settings for group: {}", *fs_group);
      return st;
    }
    return base::OkStatus();
  }

  base::Status TearDown() override { return TearDownAt(GetPath()); }
  // Works from names, medium and host alone, which is all an unmounter has.
  base::Status TearDownAt(const std::string& dir) override {
    return UnmountViaEmptyDir(dir, host_, vol_name_, WrappedSpec(kind_->medium), pod_uid_);
  }

 private:
  const PublishedKind* kind_;
  VolumeHost* host_;
  std::string vol_name_, pod_uid_;
  std::optional<v1::Volume> volume_;
  std::shared_ptr<const v1::Pod> pod_;
  VolumeOptions opts_;
  CachedMetrics<MetricsDu> metrics_;
};

// One instance per kind. It owns the kind and lends its address to each volume object it makes.
class PublishedPlugin final : public VolumePlugin {
 public:
  explicit PublishedPlugin(PublishedKind kind) : kind_(std::move(kind)) {}
  bool CanSupport(const Spec& spec) const override { return kind_.supports(spec); }
  // The spec is rebuilt from the volume name alone; the second argument is ignored.
  base::Result<Spec> ConstructVolumeSpec(const std::string& name, const std::string&) const override {
    return kind_.construct(name);
  }
  std::string GetPluginName() const override { return kind_.plugin_name; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override { return kind_.volume_name(spec); }
  base::Status Init(VolumeHost* host) override {
    host_ = host;
    return base::OkStatus();
  }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions& opts) override {
    if (!pod || !spec.Volume) return base::InvalidArgument(fmt::format("{} mounts pod volumes", kind_.plugin_name));
    // Checked before the object is made, because its constructor already builds a directory path
    // from the UID and the name.
    if (auto st = ValidatePodVolumeNames(pod->ObjectMeta.UID, spec.Name()); !st.ok()) return st;
    return std::unique_ptr<Mounter>(std::make_unique<PublishedVolume>(&kind_, host_, spec.Name(),
                                                                      pod->ObjectMeta.UID, spec.Volume, pod, opts));
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& name, const std::string& uid) override {
    if (auto st = ValidatePodVolumeNames(uid, name); !st.ok()) return st;
    return std::unique_ptr<Unmounter>(
        std::make_unique<PublishedVolume>(&kind_, host_, name, uid, std::nullopt, nullptr, VolumeOptions{}));
  }
  // SetUpAt is where the payload is built and written, so an update needs another set-up to reach
  // the pod.
  bool RequiresRemount() const override { return true; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return false; }

 private:
  PublishedKind kind_;
  // Null until Init, and not owned. Making a mounter or unmounter before Init would dereference
  // null in GetPath().
  VolumeHost* host_ = nullptr;
};

}  // namespace

std::shared_ptr<VolumePlugin> NewPublishedPlugin(PublishedKind kind) {
  return std::make_shared<PublishedPlugin>(std::move(kind));
}

}  // namespace unicorv::pkg::volume::util
