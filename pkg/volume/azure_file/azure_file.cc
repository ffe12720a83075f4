/*
 * Mounts Azure file shares into pod directories over SMB and hands provisioning and deletion of
 * shares to the Azure cloud provider. A Plugin gets its host from Init and passes that host to the
 * mounters, unmounters, provisioners and deleters it makes, so Init has to run first. Mounting
 * goes from the spec to a Source, then to a FileMounter that reads the secret, prepares the
 * directory and calls the node's mounter. Unmounting needs only the pod's UID and the volume's
 * name, because both directions derive the directory through PodDir.
 */
#include "pkg/volume/azure_file/azure_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/log.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/azure_file/plugin.h"
#include "pkg/volume/util/blockdev/blockdev.h"
#include "pkg/volume/util/network_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::azure_file {

// The result points into the spec and is valid only as long as the spec's volume is; FileMounter
// copies the strings it needs. An inline volume is looked at before a persistent one.
base::Result<Source> GetVolumeSource(const Spec& spec) {
  if (spec.Volume && spec.Volume->VolumeSource.AzureFile) {
    const auto& s = *spec.Volume->VolumeSource.AzureFile;
    return Source{&s, s.ReadOnly};
  }
  // For a persistent volume the read-only flag comes from the spec, not from the source: a source
  // marked read-only but used with spec.ReadOnly false yields false.
  if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.AzureFile) {
    return Source{&*spec.PersistentVolume->Spec.PersistentVolumeSource.AzureFile, spec.ReadOnly};
  }
  return base::InvalidArgument("Spec does not reference an AzureFile volume type");
}

// A null host, a host without a provider and a provider of another kind all end in the same error,
// because dynamic_cast of a null pointer gives null. The text then tells them apart only as
// "<nil>" or the provider's name.
base::Result<cloudprovider::azure::Cloud*> GetAzureCloudProvider(VolumeHost* host) {
  cloudprovider::Interface* cloud = host ? host->GetCloudProvider() : nullptr;
  if (auto* c = dynamic_cast<cloudprovider::azure::Cloud*>(cloud)) return c;
  return base::FailedPrecondition(fmt::format("Failed to get Azure Cloud Provider. GetCloudProvider returned {} instead",
                                              cloud ? cloud->ProviderName() : "<nil>"));
}

// The mounter and the unmounter must agree on this path, so both take it from here. The plug-in's
// name contains a "/" and is escaped before it becomes part of a path. The host must not be null.
std::string PodDir(VolumeHost* host, const std::string& pod_uid, const std::string& vol_name) {
  return host->GetPodVolumeDir(pod_uid, pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName), vol_name);
}

namespace {

std::string Masked(std::string text, const std::string& key) {
  // An empty key stops the loop before the search, as an empty string would be found at position 0
  // every time.
  for (size_t at; !key.empty() && (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), "<masked>");
  return text;
}

// Copies the names, flags and options out of the pod and spec when built, so neither has to
// outlive it. The host is only borrowed and must.
class FileMounter final : public Mounter {
 public:
  FileMounter(VolumeHost* host, const Settings& settings, const v1::Pod& pod, const Spec& spec, const Source& src)
      : host_(host), settings_(settings), ns_(pod.ObjectMeta.Namespace), secret_(src.source->SecretName),
        share_(src.source->ShareName), read_only_(src.read_only), options_(util::MountOptionFromSpec(spec)),
        dir_(PodDir(host, pod.ObjectMeta.UID, spec.Name())), metrics_(dir_) {}

  std::string GetPath() const override { return dir_; }
  base::Result<Metrics> GetMetrics() override { return metrics_.GetMetrics(); }
  base::Status CanMount() override { return base::OkStatus(); }
  // A read-only volume is reported as not managed, a writable one as managed; SELinux support is
  // denied for both.
  Attributes GetAttributes() const override { return {read_only_, !read_only_, false}; }
  base::Status SetUp(std::optional<int64_t> fs_group) override { return SetUpAt(dir_, fs_group); }

  // The group is ignored: the mount options present files and directories with mode 0777 instead.
  // Calling this again on a mounted directory succeeds without reading the secret.
  base::Status SetUpAt(const std::string& dir, std::optional<int64_t>) override {
    mount::Interface* mounter = host_->GetMounter();
    if (!mounter) return base::FailedPrecondition("Azure file volumes need the node's mounter");
    auto not_mnt = mounter->IsLikelyNotMountPoint(dir);
    UNICORV_V(4)("AzureFile mount set up: {} {} {}", dir, not_mnt.ok() && !*not_mnt,
                 not_mnt.ok() ? "<nil>" : not_mnt.status().message());
    // "Not found" is the usual state before a first mount and goes on; other errors end the
    // set-up.
    if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) return not_mnt.status();
    if (not_mnt.ok() && !*not_mnt) return base::OkStatus();
    // The secret is read and checked before the directory is made, so a missing or refused secret
    // leaves no directory behind.
    UNICORV_ASSIGN_OR_RETURN(auto creds, GetAzureCredentials(host_, ns_, secret_));
    const auto& [account, key] = creds;
    // Nothing in the name or key may change the share's address or the
    // credentials file's lines.
    if (account.find_first_of(",/\n") != std::string::npos || key.find_first_of(",\n") != std::string::npos ||
        share_.find_first_of(",/\n") != std::string::npos) {
      // A "/" is refused in the account and share names but accepted in the key, since base64 text
      // may contain it. The message names the secret and never its values.
      return base::InvalidArgument(fmt::format(
          "azureFile - the account name or key of secret {}/{}, or the share name, holds a character that is not "
          "allowed (\",\", \"/\" or a line end)", ns_, secret_));
    }
    // Checked and logged above: the directory is only made here.
    UNICORV_ASSIGN_OR_RETURN(bool mounted, util::PrepareNetworkMountDir(*mounter, dir, ""));
    if (mounted) return base::OkStatus();
    // The credentials file lives only for the mount call.
    const std::string cred_dir = host_->GetPluginDir(kPluginName) + "/credentials";
    std::error_code ec;
    std::filesystem::create_directories(cred_dir, ec);
    ::chmod(cred_dir.c_str(), 0700);
    // The file is removed when creds_file goes out of scope, so the object has to stay alive until
    // Mount has returned.
    UNICORV_ASSIGN_OR_RETURN(auto creds_file, util::blockdev::KeyFile::Write(
                                                  "username=" + account + "\npassword=" + key + "\n", cred_dir));
    std::vector<std::string> options{"vers=3.0", "credentials=" + creds_file->path(), "dir_mode=0777", "file_mode=0777"};
    if (read_only_) options.push_back("ro");
    // For account "west1" and share "share1" with the default domain this gives
    // "//west1.file.core.windows.net/share1".
    const std::string source = "//" + account + "." + settings_.file_domain + "/" + share_;
    auto st = mounter->Mount(source, dir, "cifs", util::JoinMountOptions(options_, options));
    // The mount program's output can end up in the message and may quote the credentials file, so
    // the key is masked. The status code is passed on unchanged.
    if (!st.ok()) {
      util::CleanUpFailedMount(*mounter, dir);
      return base::Status(st.code(), Masked(st.message(), key));
    }
    return base::OkStatus();
  }

 private:
  VolumeHost* host_;
  Settings settings_;
  std::string ns_, secret_, share_;
  bool read_only_;
  std::vector<std::string> options_;
  // Has to be declared before metrics_, which is built from it: members are initialised in
  // declaration order.
  std::string dir_;
  MetricsStatFS metrics_;
};

// Works without spec or secret, so a volume can be torn down after either is gone.
class FileUnmounter final : public Unmounter {
 public:
  FileUnmounter(VolumeHost* host, std::string dir) : host_(host), dir_(std::move(dir)), metrics_(dir_) {}
  std::string GetPath() const override { return dir_; }
  base::Result<Metrics> GetMetrics() override { return metrics_.GetMetrics(); }
  base::Status TearDown() override { return TearDownAt(dir_); }
  base::Status TearDownAt(const std::string& dir) override { return util::TearDownWithHostMounter(host_, dir); }

 private:
  VolumeHost* host_;
  std::string dir_;
  MetricsStatFS metrics_;
};

class Plugin final : public PersistentVolumePlugin, public DeletableVolumePlugin, public ProvisionableVolumePlugin {
 public:
  explicit Plugin(Settings settings) : settings_(std::move(settings)) {}

  base::Status Init(VolumeHost* host) override {
    host_ = host;
    return base::OkStatus();
  }
  std::string GetPluginName() const override { return kPluginName; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    return src.source->ShareName;
  }
  // Tests the same two fields as GetVolumeSource, so a spec accepted here also yields a source
  // there.
  bool CanSupport(const Spec& spec) const override {
    return (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.AzureFile) ||
           (spec.Volume && spec.Volume->VolumeSource.AzureFile);
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsMountOption() const override { return true; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  std::vector<std::string> GetAccessModes() const override { return kAccessModes; }

  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    // Runs before the pod is dereferenced below.
    UNICORV_RETURN_IF_ERROR(util::CheckMounterPod(pod.get(), spec, "azureFile"));
    return std::unique_ptr<Mounter>(std::make_unique<FileMounter>(host_, settings_, *pod, spec, src));
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& vol_name,
                                                        const std::string& pod_uid) override {
    // Both names become parts of a path that is later unmounted, so they are validated before
    // PodDir uses them.
    UNICORV_RETURN_IF_ERROR(util::ValidatePodVolumeNames(pod_uid, vol_name));
    return std::unique_ptr<Unmounter>(std::make_unique<FileUnmounter>(host_, PodDir(host_, pod_uid, vol_name)));
  }
  // The path is ignored and the volume's name is all there is to go on, so it fills both fields:
  // "v" gives secret "v" and share "v", which need not be the ones really mounted.
  base::Result<Spec> ConstructVolumeSpec(const std::string& vol_name, const std::string&) const override {
    v1::Volume v;
    v.Name = vol_name;
    auto& s = v.VolumeSource.AzureFile.emplace();
    s.SecretName = s.ShareName = vol_name;
    return NewSpecFromVolume(v);
  }

  base::Result<std::unique_ptr<Deleter>> NewDeleter(const Spec& spec) override {
    auto cloud = GetAzureCloudProvider(host_);
    if (!cloud.ok()) {
      UNICORV_V(4)("failed to get azure provider");
      return cloud.status();
    }
    // The namespace is spelled out because the bare name would find this member function instead
    // of the free one.
    return azure_file::NewDeleter(host_, *cloud, spec);
  }
  base::Result<std::unique_ptr<Provisioner>> NewProvisioner(const VolumeOptions& options) override {
    auto cloud = GetAzureCloudProvider(host_);
    if (!cloud.ok()) {
      UNICORV_V(4)("failed to get azure provider");
      return cloud.status();
    }
    return azure_file::NewProvisioner(host_, *cloud, options);
  }

 private:
  // Null until Init.
  VolumeHost* host_ = nullptr;
  Settings settings_;
};

}  // namespace

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(Settings settings) {
  return std::make_shared<Plugin>(std::move(settings));
}

}  // namespace unicorv::pkg::volume::azure_file
