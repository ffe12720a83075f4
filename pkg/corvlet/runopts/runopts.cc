/*
 * Turns a pod's spec into the names, mounts, files and directories its containers start with. No
 * state is kept between calls; the caller carries results along, as when the host name and domain
 * from GeneratePodHostNameAndDomain go into MakeMounts and on into the hosts file. MakeMounts may
 * write that file under the pod directory but does not create the directory, so it has to exist by
 * then, which is what MakePodDataDirs is for. Failures come back as a status, except that a mount
 * whose volume is missing is logged and left out.
 */
#include "pkg/corvlet/runopts/runopts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/reflect/print.h"
#include "machinery/util/validation/validation.h"
#include "pkg/corvlet/runopts/subpath.h"

namespace unicorv::pkg::corvlet::runopts {
namespace {

using base::strings::Quote;
namespace validation = ::unicorv::machinery::util::validation;

// mkdir's mode is cut by the umask (0750 under 077 becomes 0700), so a new directory gets a chmod.
// Whether it is new must be found out before MakeDirs; an existing directory keeps its mode.
base::Status MakeDir(const std::string& path) {
  std::error_code ec;
  const bool made = !std::filesystem::is_directory(path, ec);
  UNICORV_RETURN_IF_ERROR(base::MakeDirs(path, 0750));
  if (made && ::chmod(path.c_str(), 0750) != 0) return base::ErrnoStatus(errno, "chmod " + path);
  return base::OkStatus();
}

// Making device nodes, setting the clock and loading modules act on the host kernel as a whole, so
// a user namespace cannot grant them. Only added capabilities count.
bool HasNonNamespacedCapability(const v1::Pod& pod) {
  for (const auto& c : pod.Spec.Containers) {
    if (!c.SecurityContext || !c.SecurityContext->Capabilities) continue;
    for (const auto& cap : c.SecurityContext->Capabilities->Add)
      if (cap == "MKNOD" || cap == "SYS_TIME" || cap == "SYS_MODULE") return true;
  }
  return false;
}

bool HasHostVolume(const v1::Pod& pod) {
  for (const auto& v : pod.Spec.Volumes)
    if (v.VolumeSource.HostPath) return true;
  return false;
}

}  // namespace

// Names of up to 63 characters pass unchanged. Longer ones are cut, then lose any '-' or '.' left
// at the end: 62 letters followed by "-b" are cut to 63 characters ending in '-', and end up as
// the 62 letters. A name with nothing left is an error. The log line shows the name before that
// trimming.
base::Result<std::string> TruncatePodHostnameIfNeeded(const std::string& pod_name, const std::string& hostname) {
  if (hostname.size() <= kHostnameMaxLen) return hostname;
  std::string cut = hostname.substr(0, kHostnameMaxLen);
  base::LogError("hostname for pod:{} was longer than {}. Truncated hostname to :{}", Quote(pod_name),
                 kHostnameMaxLen, Quote(cut));
  while (!cut.empty() && (cut.back() == '-' || cut.back() == '.')) cut.pop_back();
  if (cut.empty())
    return base::InvalidArgument(fmt::format("hostname for pod {} was invalid: {}", Quote(pod_name), Quote(hostname)));
  return cut;
}

// A host name in the spec must be a valid label, which already limits it to 63 characters, so
// truncation really serves the fallback to the pod's name. With subdomain "db", namespace "prod"
// and cluster domain "cluster.local" the domain is "db.prod.svc.cluster.local"; without a
// subdomain it stays empty.
base::Result<HostNameAndDomain> GeneratePodHostNameAndDomain(const v1::Pod& pod, const std::string& cluster_domain) {
  HostNameAndDomain out;
  out.hostname = pod.ObjectMeta.Name;
  if (!pod.Spec.Hostname.empty()) {
    auto msgs = validation::IsDNS1123Label(pod.Spec.Hostname);
    if (!msgs.empty())
      return base::InvalidArgument(fmt::format("Pod Hostname {} is not a valid DNS label: {}",
                                               Quote(pod.Spec.Hostname), base::strings::Join(msgs, ";")));
    out.hostname = pod.Spec.Hostname;
  }
  UNICORV_ASSIGN_OR_RETURN(out.hostname, TruncatePodHostnameIfNeeded(pod.ObjectMeta.Name, out.hostname));
  if (!pod.Spec.Subdomain.empty()) {
    auto msgs = validation::IsDNS1123Label(pod.Spec.Subdomain);
    if (!msgs.empty())
      return base::InvalidArgument(fmt::format("Pod Subdomain {} is not a valid DNS label: {}",
                                               Quote(pod.Spec.Subdomain), base::strings::Join(msgs, ";")));
    out.domain = fmt::format("{}.{}.svc.{}", pod.Spec.Subdomain, pod.ObjectMeta.Namespace, cluster_domain);
  }
  return out;
}

std::string HostsFileContent(const std::string& pod_ip, const std::string& hostname, const std::string& domain,
                             const std::vector<v1::HostAlias>& aliases) {
  std::string s =
      "# Corvane-managed hosts file.\n"
      "127.0.0.1\tlocalhost\n"
      "::1\tlocalhost ip6-localhost ip6-loopback\n"
      "fe00::0\tip6-localnet\n"
      "fe00::0\tip6-mcastprefix\n"
      "fe00::1\tip6-allnodes\n"
      "fe00::2\tip6-allrouters\n";
  // The full name comes first because resolvers take the first name on a hosts line as the
  // canonical one. Host "web" in domain "db.prod.svc.cluster.local" gets that full name, then
  // plain "web".
  if (domain.empty()) s += fmt::format("{}\t{}\n", pod_ip, hostname);
  else s += fmt::format("{}\t{}.{}\t{}\n", pod_ip, hostname, domain, hostname);
  // One line per name: an alias with two host names gives two lines with the same IP, and one
  // without names gives none.
  for (const auto& a : aliases)
    for (const auto& h : a.Hostnames) s += fmt::format("{}\t{}\n", a.IP, h);
  return s;
}

base::Status EnsureHostsFile(const std::string& path, const std::string& pod_ip, const std::string& hostname,
                             const std::string& domain, const std::vector<v1::HostAlias>& aliases) {
  std::string content = HostsFileContent(pod_ip, hostname, domain, aliases);
  // Truncating in place keeps the same inode, so a container that already has the file
  // bind-mounted sees the new text; a new file renamed over it would leave the old one mounted.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + path);
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from `done`. An interrupted call
  // wrote nothing and is simply repeated.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close can overwrite errno and hide the real cause.
      int err = errno;
      ::close(fd);
      return base::ErrnoStatus(err, "write " + path);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::ErrnoStatus(errno, "close " + path);
  return base::OkStatus();
}

// The file is written before the mount is handed out, and again on each call, so the latest IP and
// aliases win. The relabel flag is fixed here and takes no part in the tracking MakeMounts does
// for volumes.
base::Result<container::Mount> MakeHostsMount(const std::string& pod_dir, const std::string& pod_ip,
                                              const std::string& hostname, const std::string& domain,
                                              const std::vector<v1::HostAlias>& aliases) {
  std::string path = dirs::JoinPath(pod_dir, dirs::kEtcHostsFileName);
  UNICORV_RETURN_IF_ERROR(EnsureHostsFile(path, pod_ip, hostname, domain, aliases));
  return container::Mount{.Name = kManagedHostsMountName,
                          .ContainerPath = kEtcHostsPath,
                          .HostPath = path,
                          .ReadOnly = false,
                          .SELinuxRelabel = true};
}

base::Result<std::vector<container::Mount>> MakeMounts(const v1::Pod& pod, const std::string& pod_dir,
                                                       const v1::Container& container, const std::string& hostname,
                                                       const std::string& domain, const std::string& pod_ip,
                                                       const VolumeMap& volumes) {
  bool hosts = !pod.Spec.HostNetwork && !pod_ip.empty();
  UNICORV_V(3)("container: {}/{}/{} podIP: {} creating hosts mount: {}", pod.ObjectMeta.Namespace,
               pod.ObjectMeta.Name, container.Name, Quote(pod_ip), hosts);
  std::vector<container::Mount> out;
  // Host paths relabelled for this container: a later mount of the same
  // path, or of one inside it, shares that label. A sub-path elsewhere in
  // the volume is relabelled on its own.
  std::vector<std::string> labeled;
  // With "/v/a" relabelled, "/v/a" and "/v/a/b" are covered but "/v/ab" is not, because the
  // character after the prefix must be a slash. A recorded path that itself ends in '/' needs no
  // such check.
  auto covered = [&labeled](const std::string& path) {
    for (const auto& l : labeled) {
      if (path == l || (path.size() > l.size() && path.starts_with(l) && (l.ends_with('/') || path[l.size()] == '/')))
        return true;
    }
    return false;
  };
  for (const auto& m : container.VolumeMounts) {
    // Tested before the volume lookup, so a mount at /etc/hosts turns the managed file off even if
    // its own volume is then skipped.
    if (m.MountPath == kEtcHostsPath) hosts = false;
    auto it = volumes.find(m.Name);
    if (it == volumes.end() || it->second.mounter == nullptr) {
      // The whole mount: one volume may be mounted at several paths.
      base::LogWarning(
          "Mount cannot be satisfied for container {}, because the volume is missing or the volume mounter is nil: "
          "{}",
          Quote(container.Name), machinery::reflect::FieldsText(m));
      continue;
    }
    auto attrs = it->second.mounter->GetAttributes();
    UNICORV_ASSIGN_OR_RETURN(std::string host_path, it->second.mounter->GetPath());
    // The sub-path is resolved before the relabel decision, so that the label is tracked for the
    // directory really mounted. Failing to get or resolve a path fails the whole call, unlike a
    // missing volume.
    if (!m.SubPath.empty()) {
      UNICORV_ASSIGN_OR_RETURN(host_path, ResolveSubPath(host_path, m.SubPath));
    }
    // Only paths that are really relabelled are recorded; one that is unmanaged or already
    // labelled must not make later mounts look covered.
    bool relabel = attrs.Managed && attrs.SupportsSELinux && !it->second.SELinuxLabeled && !covered(host_path);
    if (relabel) labeled.push_back(host_path);
    out.push_back(container::Mount{.Name = m.Name,
                                   .ContainerPath = m.MountPath,
                                   .HostPath = host_path,
                                   .ReadOnly = m.ReadOnly,
                                   .SELinuxRelabel = relabel});
  }
  // Waits until the loop is over because any mount in it may clear `hosts`; the file is then not
  // even written.
  if (hosts) {
    UNICORV_ASSIGN_OR_RETURN(auto mount, MakeHostsMount(pod_dir, pod_ip, hostname, domain, pod.Spec.HostAliases));
    out.push_back(std::move(mount));
  }
  return out;
}

// Each directory gets its own MakeDir call, outermost first. A parent created only on the way to a
// deeper path would already exist at its own turn and miss the chmod. The first failure stops the
// rest.
base::Status MakePodDataDirs(const dirs::Layout& layout, const std::string& uid) {
  UNICORV_RETURN_IF_ERROR(MakeDir(layout.PodDir(uid)));
  UNICORV_RETURN_IF_ERROR(MakeDir(layout.PodVolumesDir(uid)));
  return MakeDir(layout.PodPluginsDir(uid));
}

// True as soon as one condition holds. An unset Privileged counts as false.
bool EnableHostUserNamespace(const v1::Pod& pod, const std::function<bool(const v1::Pod&)>& host_path_claim) {
  for (const auto& c : pod.Spec.Containers)
    if (c.SecurityContext && c.SecurityContext->Privileged.value_or(false)) return true;
  if (pod.Spec.SecurityContext && (pod.Spec.HostIPC || pod.Spec.HostNetwork || pod.Spec.HostPID)) return true;
  if (HasHostVolume(pod)) return true;
  if (HasNonNamespacedCapability(pod)) return true;
  // Asked last, only when the spec itself has not settled the answer; a null function counts as
  // no.
  return host_path_claim && host_path_claim(pod);
}

}  // namespace unicorv::pkg::corvlet::runopts
