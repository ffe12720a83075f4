// The App Container pod manifest of a pod: one app per container, built
// from its image's manifest and overridden by what the pod asks for.
#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/util/uuid/uuid.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/corvruntime/security_context.h"
#include "pkg/corvlet/rkt/manifest_json.h"
#include "pkg/corvlet/rkt/manifest_builder.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::rkt {
namespace {

using base::strings::Quote;
using rapidjson::Value;

// Both annotations carry a JSON list of strings as their text, such as ["/bin/sh","-c"]. SetApp
// reads them as the defaults for the command and its arguments.
constexpr char kEntrypointAnno[] = "appc.io/docker/entrypoint";
constexpr char kCmdAnno[] = "appc.io/docker/cmd";

// "<algorithm>-<hex digest>", the App Container image hash.
base::Status CheckImageHash(const std::string& s) {
  // The first dash splits the text: in "sha512-ab12" it is at 6, with lowercase letters and digits
  // before it and lowercase hex after it. A second dash fails the hex test, and an empty part on
  // either side is refused.
  size_t dash = s.find('-');
  bool ok = dash != std::string::npos && dash > 0 && dash + 1 < s.size();
  for (size_t i = 0; ok && i < s.size(); ++i) {
    char c = s[i];
    if (i < dash) ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (i > dash) ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }
  if (!ok) return base::InvalidArgument(fmt::format("input {} is not a valid image hash", Quote(s)));
  return base::OkStatus();
}

base::Result<std::vector<std::string>> StringList(const std::string& json, const char* what) {
  rapidjson::Document d;
  d.Parse(json.c_str(), json.size());
  // The type is settled before Size() is called, since rapidjson asserts on Size() of a value that
  // is no array. JSON null is therefore an error here, not an empty list.
  bool ok = !d.HasParseError() && d.IsArray();
  std::vector<std::string> out;
  for (size_t i = 0; ok && i < d.Size(); ++i) {
    ok = d[i].IsString();
    if (ok) out.emplace_back(d[i].GetString(), d[i].GetStringLength());
  }
  if (!ok) return base::InvalidArgument(fmt::format("cannot unmarshal {} {}: not a list of strings", what, Quote(json)));
  return out;
}

// A mount record in its plain value form: {name container-path host-path
// read-only relabel}.
std::string MountText(const container::Mount& m) {
  return fmt::format("{{{} {} {} {} {}}}", m.Name, m.ContainerPath, m.HostPath, m.ReadOnly, m.SELinuxRelabel);
}

// Merges two lists through a map on the text of `key`, with `extra` written last so that it wins.
// An image list {PATH=/bin} with extra {PATH=/usr/bin, A=1} gives A=1, PATH=/usr/bin: the result
// is sorted by key, not in input order. Existing entries without a text key are dropped, and of
// duplicates the last one stays. Each entry of `extra` must have the key as a string. The member
// is written even when the result is empty.
void MergeNamed(Value& app, const char* member, const char* key, std::vector<Value> extra, Alloc& a) {
  std::map<std::string, Value> by;
  if (app.HasMember(member) && app[member].IsArray()) {
    for (auto& v : app[member].GetArray()) {
      // The old entry is deep-copied because the array it sits in is replaced by Set at the end.
      if (v.IsObject() && v.HasMember(key) && v[key].IsString()) by[v[key].GetString()] = Value(v, a);
    }
  }
  for (auto& v : extra) by[v[key].GetString()] = std::move(v);
  Value arr(rapidjson::kArrayType);
  for (auto& [k, v] : by) arr.PushBack(v, a);
  Set(app, member, std::move(arr), a);
}

// Why the image manifest's members that the app is built from do not have
// the types an image manifest gives them, or empty: a member of another type
// is a decoding error and never reads as absent (a user that is no text
// would run the app as root). A null member is an absent one.
std::string ImageManifestTypeError(const Value& im) {
  // HasMember requires an object, so each use below comes after a check that the value is one.
  auto present = [](const Value& o, const char* k) { return o.HasMember(k) && !o[k].IsNull(); };
  // Accepts an absent list, and entries that lack some of the named fields; it refuses an entry
  // that is no object or a named field of another type. For "ports", {"name": "http"} passes and
  // {"name": 80} does not.
  auto list_of = [&](const Value& o, const char* k, const std::vector<const char*>& texts) {
    if (!present(o, k)) return true;
    if (!o[k].IsArray()) return false;
    for (const auto& e : o[k].GetArray()) {
      if (!e.IsObject()) return false;
      for (const char* t : texts) {
        if (present(e, t) && !e[t].IsString()) return false;
      }
    }
    return true;
  };
  if (present(im, "name") && !im["name"].IsString()) return "its name is not a text";
  if (!list_of(im, "annotations", {"name", "value"})) return "its annotations are not a list of text names and values";
  // An image without an app passes; NewAppcRuntimeApp then starts from an empty app object.
  if (!present(im, "app")) return "";
  const Value& app = im["app"];
  if (!app.IsObject()) return "its app is not an object";
  for (const char* k : {"user", "group", "workingDirectory"}) {
    if (present(app, k) && !app[k].IsString()) return fmt::format("its app's {} is not a text", k);
  }
  if (present(app, "exec")) {
    if (!app["exec"].IsArray()) return "its app's exec is not a list of texts";
    for (const auto& w : app["exec"].GetArray()) {
      if (!w.IsString()) return "its app's exec is not a list of texts";
    }
  }
  if (present(app, "supplementaryGIDs")) {
    if (!app["supplementaryGIDs"].IsArray()) return "its app's supplementaryGIDs are not a list of numbers";
    for (const auto& g : app["supplementaryGIDs"].GetArray()) {
      // Only whole numbers within 64 signed bits pass: 1000 does, while 1000.0 and "1000" do not.
      if (!g.IsInt64()) return "its app's supplementaryGIDs are not a list of numbers";
    }
  }
  for (auto [k, texts] : {std::pair<const char*, std::vector<const char*>>{"environment", {"name", "value"}},
                          {"mountPoints", {"name", "path"}},
                          {"ports", {"name", "protocol"}},
                          {"isolators", {"name"}}}) {
    if (!list_of(app, k, texts)) return fmt::format("its app's {} are not a list of entries with text fields", k);
  }
  return "";
}

// The termination-message file of a container start: a fresh file, so that
// a restart never writes over the earlier message, and its writable mount.
// None when the agent names no container directory or the container no
// termination-message path.
base::Result<std::optional<container::Mount>> MakeContainerLogMount(const container::RunContainerOptions& opts,
                                                                    const v1::Container& c) {
  if (opts.PodContainerDir.empty() || c.TerminationMessagePath.empty()) return std::optional<container::Mount>();
  // The one UUID names both the file and its mount, so neither repeats the name used for an
  // earlier start or for another container of the pod.
  std::string id = machinery::util::uuid::NewUUID();
  std::string host = opts.PodContainerDir + "/" + id;
  // The agent names the container's directory; it may not have made it.
  UNICORV_RETURN_IF_ERROR(container::RealOS().MkdirAll(opts.PodContainerDir, 0755));
  UNICORV_RETURN_IF_ERROR(container::RealOS().CreateFile(host, 0644));
  return std::optional<container::Mount>(
      container::Mount{"termination-message-" + id, c.TerminationMessagePath, host, false, false});
}

// The source is read in full before anything is written, so a failed read leaves the destination
// as it was.
base::Status CopyFile(const std::string& src, const std::string& dst) {
  UNICORV_ASSIGN_OR_RETURN(std::string data, base::ReadFile(src));
  return base::WriteFileAtomic(dst, data, 0644);
}

// For a pod on the host network: copies of the host's hosts and resolv.conf
// files, each mounted unless the pod mounts that file itself.
base::Status MakeHostNetworkMount(container::RunContainerOptions& opts, const std::string& hosts_file,
                                  const std::string& resolv_file) {
  // Both flags are worked out before the loop below appends to the mounts. The comparison is on
  // the exact path text.
  bool has_hosts = false, has_resolv = false;
  for (const auto& mt : opts.Mounts) {
    has_hosts |= mt.ContainerPath == "/etc/hosts";
    has_resolv |= mt.ContainerPath == "/etc/resolv.conf";
  }
  struct File {
    bool provided;
    std::string src, dst, name, path;
  };
  for (const File& f : {File{has_hosts, hosts_file, "etc-hosts", "corvane-hostnetwork-hosts-conf", "/etc/hosts"},
                        File{has_resolv, resolv_file, "etc-resolv-conf", "corvane-hostnetwork-resolv-conf",
                             "/etc/resolv.conf"}}) {
    if (f.provided) continue;
    // The directory is made here too, because MakeContainerLogMount returns before making it when
    // the container has no termination-message path.
    UNICORV_RETURN_IF_ERROR(container::RealOS().MkdirAll(opts.PodContainerDir, 0755));
    std::string dst = opts.PodContainerDir + "/" + f.dst;
    UNICORV_RETURN_IF_ERROR(CopyFile(f.src, dst));
    opts.Mounts.push_back({f.name, f.path, dst, false, false});
  }
  return base::OkStatus();
}

// One host volume per host path (read-only as its first mount), one mount
// point per container path; a second mount of a container path is skipped.
std::pair<std::vector<Value>, std::vector<Value>> ConvertCorvMounts(const std::vector<container::Mount>& mounts,
                                                                    Alloc& a) {
  // Maps a host path to the name of its volume. For the mounts /data on /a, /data on /b and /logs
  // on /a, the volumes are /data and /logs and the mount points /a and /b, both on the /data
  // volume; the third mount is skipped with a warning. The map lives for one call, so another
  // container that mounts /data gets a volume of its own, and the UUID names keep the two apart in
  // the pod's shared volume list.
  std::map<std::string, std::string> volume_of;
  std::set<std::string> paths;
  std::vector<Value> volumes, mount_points;
  for (const auto& mt : mounts) {
    if (!volume_of.count(mt.HostPath)) {
      std::string name = machinery::util::uuid::NewUUID();
      volume_of[mt.HostPath] = name;
      Value v(rapidjson::kObjectType);
      Set(v, "name", Str(name, a), a);
      Set(v, "kind", Str("host", a), a);
      Set(v, "source", Str(mt.HostPath, a), a);
      Set(v, "readOnly", Value(mt.ReadOnly), a);
      volumes.push_back(std::move(v));
    }
    // The insert doubles as the test: it reports false when the path was taken by an earlier
    // mount. Order in `mounts` therefore decides which one stays.
    if (!paths.insert(mt.ContainerPath).second) {
      base::LogWarning("Multiple mount points with the same container path {}, ignore it", MountText(mt));
      continue;
    }
    Value mp(rapidjson::kObjectType);
    // The name ties the mount point to its volume, so it must be the one stored in `volume_of`,
    // not a new one.
    Set(mp, "name", Str(volume_of[mt.HostPath], a), a);
    Set(mp, "path", Str(mt.ContainerPath, a), a);
    Set(mp, "readOnly", Value(mt.ReadOnly), a);
    mount_points.push_back(std::move(mp));
  }
  return {std::move(volumes), std::move(mount_points)};
}

// The app ports and the pod's exposed ports of the mappings with a host port.
base::Result<std::pair<std::vector<Value>, std::vector<Value>>> ConvertCorvPortMappings(
    const std::vector<container::PortMapping>& mappings, Alloc& a) {
  std::vector<Value> app_ports, exposed;
  for (const auto& pm : mappings) {
    if (pm.HostPort == 0) continue;
    // The converted name goes into both the app's port and the pod's exposed port, and is what
    // links the two. A name that cannot be converted fails the whole conversion, but only for
    // mappings that have a host port.
    UNICORV_ASSIGN_OR_RETURN(std::string name, ConvertToACName(pm.Name));
    Value p(rapidjson::kObjectType);
    Set(p, "name", Str(name, a), a);
    Set(p, "protocol", Str(pm.Protocol, a), a);
    Set(p, "port", Value(pm.ContainerPort), a);
    Set(p, "count", Value(0), a);
    Set(p, "socketActivated", Value(false), a);
    app_ports.push_back(std::move(p));
    Value e(rapidjson::kObjectType);
    Set(e, "name", Str(name, a), a);
    Set(e, "hostPort", Value(pm.HostPort), a);
    exposed.push_back(std::move(e));
  }
  return std::pair{std::move(app_ports), std::move(exposed)};
}

// Gives the empty string for a missing member and for one that is no string alike. `o` must be an
// object.
std::string TextMember(const Value& o, const char* k) {
  return o.HasMember(k) && o[k].IsString() ? std::string(o[k].GetString()) : std::string();
}

// Does nothing unless RunAsNonRoot is set to true. Then a RunAsUser of 0 is refused, another
// RunAsUser is accepted without looking at the image, and without a RunAsUser an image user that
// is empty or "0" is refused.
base::Status VerifyNonRoot(const Value& app, const std::optional<v1::SecurityContext>& sc) {
  if (!sc || !sc->RunAsNonRoot.value_or(false)) return base::OkStatus();
  if (sc->RunAsUser && *sc->RunAsUser == 0) {
    return base::PermissionDenied("container's runAsUser breaks non-root policy");
  }
  const std::string user = TextMember(app, "user");
  if (!sc->RunAsUser && (user.empty() || user == "0")) {
    return base::PermissionDenied("container has no runAsUser and image will run as root");
  }
  return base::OkStatus();
}

// With a pod security context or extra groups, the app's groups are
// replaced: the context's supplemental groups, its FSGroup, then the extra
// ones. Otherwise the image's stay.
void SetSupplementalGIDs(Value& app, const std::optional<v1::PodSecurityContext>& psc,
                         const std::vector<int64_t>& extra, Alloc& a) {
  // With context groups 10 and 20, FSGroup 30 and extra group 40, the list becomes 10, 20, 30, 40.
  // A context that names no groups still replaces the image's list, with an empty one; duplicates
  // are kept.
  if (!psc && extra.empty()) return;
  Value gids(rapidjson::kArrayType);
  if (psc) {
    for (int64_t g : psc->SupplementalGroups) gids.PushBack(Value(g), a);
    if (psc->FSGroup) gids.PushBack(Value(*psc->FSGroup), a);
  }
  for (int64_t g : extra) gids.PushBack(Value(g), a);
  Set(app, "supplementaryGIDs", std::move(gids), a);
}

// The container wins over the image, entry by entry.
void MergeMounts(Value& app, std::vector<Value> mount_points, Alloc& a) {
  // The key is the path, not the name, so a container mount at a path the image declares takes
  // over the image's entry.
  MergeNamed(app, "mountPoints", "path", std::move(mount_points), a);
}
void MergeEnv(Value& app, const std::vector<container::EnvVar>& envs, Alloc& a) {
  std::vector<Value> env;
  for (const auto& e : envs) {
    Value v(rapidjson::kObjectType);
    Set(v, "name", Str(e.Name, a), a);
    Set(v, "value", Str(e.Value, a), a);
    env.push_back(std::move(v));
  }
  // When `envs` holds a name twice, the later value is the one that remains.
  MergeNamed(app, "environment", "name", std::move(env), a);
}
void MergePortMappings(Value& app, std::vector<Value> app_ports, Alloc& a) {
  MergeNamed(app, "ports", "name", std::move(app_ports), a);
}

// Each isolator replaces the app's of the same name, else it is appended.
void MergeIsolators(Value& app, std::vector<Value> isolators, Alloc& a) {
  // The loop below takes a reference to this list, so it has to exist and be an array first.
  if (!app.HasMember("isolators") || !app["isolators"].IsArray()) Set(app, "isolators", Value(rapidjson::kArrayType), a);
  for (auto& iso : isolators) {
    Value& list = app["isolators"];
    bool replaced = false;
    // The search also covers isolators appended in earlier rounds, so a repeated name in
    // `isolators` replaces instead of doubling. Unlike MergeNamed, this keeps the image's order
    // and its entries without a text name.
    for (auto& old : list.GetArray()) {
      if (old.IsObject() && old.HasMember("name") && old["name"].IsString() &&
          std::string(old["name"].GetString()) == iso["name"].GetString()) {
        old = std::move(iso);
        replaced = true;
        break;
      }
    }
    if (!replaced) list.PushBack(iso, a);
  }
}

// Capabilities (every known one for a privileged container), then cpu and
// memory from the limits and requests; any other resource is refused.
base::Status SetIsolators(Value& app, const v1::Container& c, const std::optional<v1::SecurityContext>& sc, Alloc& a) {
  std::vector<Value> isolators;
  auto caps = [&](const char* name, const std::vector<std::string>& set) {
    Value v(rapidjson::kObjectType), val(rapidjson::kObjectType), s(rapidjson::kArrayType);
    for (const auto& x : set) s.PushBack(Str(x, a), a);
    Set(val, "set", std::move(s), a);
    Set(v, "name", Str(name, a), a);
    Set(v, "value", std::move(val), a);
    isolators.push_back(std::move(v));
  };
  // Without a security context no capability isolator is made, and those of the image stay in
  // force through the merge.
  if (sc) {
    std::vector<std::string> add, drop;
    // For a privileged container the context's own add and drop lists are not read, so `drop`
    // stays empty and no remove set is written.
    if (sc->Privileged.value_or(false)) {
      add = AllCapabilities();
    } else if (sc->Capabilities) {
      std::tie(add, drop) = container::MakeCapabilities(sc->Capabilities->Add, sc->Capabilities->Drop);
    }
    if (!add.empty()) caps("os/linux/capabilities-retain-set", add);
    if (!drop.empty()) caps("os/linux/capabilities-remove-set", drop);
  }
  // A side that is missing takes the value of the other: limit 2 with request 1 gives {2, 1},
  // limit 2 alone gives {2, 2}, and request 1 alone gives {1, 1}. The limits must be entered
  // first, since the requests loop treats a name it does not find as having no limit.
  std::map<std::string, std::pair<std::string, std::string>> res;  // name: limit, request
  for (const auto& [k, q] : c.Resources.Limits) res[k] = {q.String(), q.String()};
  for (const auto& [k, q] : c.Resources.Requests) {
    if (auto it = res.find(k); it != res.end()) {
      it->second.second = q.String();
    } else {
      res[k] = {q.String(), q.String()};
    }
  }
  for (const auto& [k, lr] : res) {
    // This returns before the merge, so the app's isolators are untouched on failure. The map is
    // sorted, which makes the resource named in the error the first unsupported one by name.
    if (k != "cpu" && k != "memory") return base::InvalidArgument(fmt::format("resource type not supported: {}", k));
    Value v(rapidjson::kObjectType), val(rapidjson::kObjectType);
    Set(val, "request", Str(lr.second, a), a);
    Set(val, "limit", Str(lr.first, a), a);
    Set(v, "name", Str("resource/" + k, a), a);
    Set(v, "value", std::move(val), a);
    isolators.push_back(std::move(v));
  }
  MergeIsolators(app, std::move(isolators), a);
  return base::OkStatus();
}

// The app section: the image's app rewritten by what the container asks for.
base::Status SetApp(const Value& im, Value& app, const v1::Container& c, std::vector<Value> mount_points,
                    std::vector<Value> app_ports, const std::vector<container::EnvVar>& envs,
                    const std::optional<v1::SecurityContext>& sc, const std::optional<v1::PodSecurityContext>& psc,
                    const std::vector<int64_t>& extra, Alloc& a) {
  // These start as the image's defaults. Take an image with entrypoint ["/bin/srv"] and cmd
  // ["-v"]: container args ["-q"] give ["/bin/srv", "-q"], while a container command ["sh"]
  // without args gives just ["sh"].
  std::vector<std::string> command, args;
  if (auto ep = GetAnnotation(im, kEntrypointAnno)) {
    UNICORV_ASSIGN_OR_RETURN(command, StringList(*ep, "ENTRYPOINT"));
  }
  if (auto cmd = GetAnnotation(im, kCmdAnno)) {
    UNICORV_ASSIGN_OR_RETURN(args, StringList(*cmd, "CMD"));
  }
  auto expanded = container::ExpandContainerCommandAndArgs(c, envs);
  if (!expanded.Command.empty()) {
    command = expanded.Command;
    // The image's arguments were meant for its own entrypoint, so a command from the container
    // discards them; the container's own arguments are put in next.
    args.clear();
  }
  if (!expanded.Args.empty()) args = expanded.Args;
  command.insert(command.end(), args.begin(), args.end());
  // With nothing from the annotations or the container, the exec line copied from the image's app
  // is left in place.
  if (!command.empty()) {
    Value exec(rapidjson::kArrayType);
    for (const auto& w : command) exec.PushBack(Str(w, a), a);
    Set(app, "exec", std::move(exec), a);
  }
  // This must run while "user" still holds the image's value: the lines below overwrite it with
  // RunAsUser or with the default "0".
  UNICORV_RETURN_IF_ERROR(VerifyNonRoot(app, sc));
  if (sc && sc->RunAsUser) Set(app, "user", Str(std::to_string(*sc->RunAsUser), a), a);
  SetSupplementalGIDs(app, psc, extra, a);
  // An app with no user runs as 0:0, and a group set by the image is overwritten with it.
  if (TextMember(app, "user").empty()) {
    Set(app, "user", Str("0", a), a);
    Set(app, "group", Str("0", a), a);
  }
  // Reached when there is a user but no group. RunAsUser 1000 on an image without a group ends
  // here, because only the user was replaced and the default above did not apply.
  if (TextMember(app, "group").empty()) {
    return base::InvalidArgument(fmt::format("cannot determine the GID of the app {}", Quote(TextMember(im, "name"))));
  }
  if (!c.WorkingDir.empty()) Set(app, "workingDirectory", Str(c.WorkingDir, a), a);
  MergeMounts(app, std::move(mount_points), a);
  MergeEnv(app, envs, a);
  MergePortMappings(app, std::move(app_ports), a);
  return SetIsolators(app, c, sc, a);
}

}  // namespace

base::Result<container::Pod> ApiPodToRuntimePod(const std::string& uuid, const v1::Pod& pod) {
  container::Pod rp;
  rp.ID = pod.ObjectMeta.UID;
  rp.Name = pod.ObjectMeta.Name;
  rp.Namespace = pod.ObjectMeta.Namespace;
  for (const auto& c : pod.Spec.Containers) {
    // The same conversion names the app in NewAppcRuntimeApp, so the container ID built here
    // matches the app's name in the manifest.
    UNICORV_ASSIGN_OR_RETURN(std::string app, ConvertToACName(c.Name));
    auto ct = std::make_shared<container::Container>();
    ct->ID = BuildContainerID({uuid, app});
    ct->Name = c.Name;
    ct->Image = c.Image;
    ct->Hash = container::HashContainerLegacy(c);
    rp.Containers.push_back(std::move(ct));
  }
  return rp;
}

base::Result<std::string> ManifestBuilder::MakePodManifest(const v1::Pod& pod, const std::string& pod_ip,
                                                   const std::vector<v1::Secret>& pull_secrets) {
  rapidjson::Document m(rapidjson::kObjectType);
  // Values added to the manifest take their memory from this allocator, which belongs to `m`, so
  // they are valid as long as the document is.
  auto& a = m.GetAllocator();
  Set(m, "acKind", Str("PodManifest", a), a);
  Set(m, "acVersion", Str("0.8.9+git", a), a);
  // The lists are created up front because the code that follows, NewAppcRuntimeApp included,
  // appends to them without checking that they exist.
  Set(m, "apps", Value(rapidjson::kArrayType), a);
  Set(m, "volumes", Value(rapidjson::kArrayType), a);
  Set(m, "isolators", Value(rapidjson::kArrayType), a);
  Set(m, "annotations", Value(rapidjson::kArrayType), a);
  Set(m, "ports", Value(rapidjson::kArrayType), a);

  auto listed = pods_.ListManagedPods(pod.ObjectMeta.UID, true, std::nullopt);
  // A failed listing ends the build, whereas a single pod whose manifest or count cannot be read
  // is only passed over in the loop below.
  if (!listed.ok()) return listed.status();
  // The new count is one more than the highest found, not the number of pods: earlier counts 0, 1
  // and 3 give 4. It is 0 when no earlier pod has a readable count.
  int64_t restart = 0;
  for (const auto& p : listed->pods()) {
    auto pm = DecodeManifest(p.manifest());
    if (!pm.ok()) {
      base::LogWarning("rkt: error unmatshaling pod manifest: {}", pm.status().message());
      continue;
    }
    auto v = (*pm)->Annotation(kRestartCountAnno);
    if (!v) continue;
    auto n = base::strings::ParseDecimalInt(*v);
    if (!n) {
      base::LogWarning("rkt: error reading restart count on pod: parsing {}: invalid syntax", Quote(*v));
      continue;
    }
    // The largest count wraps to the smallest, as 64-bit sums do, and is passed over.
    restart = std::max<int64_t>(restart, static_cast<int64_t>(static_cast<uint64_t>(*n) + 1));
  }
  // This reference points into the document's members. Adding a new top-level member to `m` could
  // move them, so all of those are set before this line.
  Value& annos = m["annotations"];
  SetAnnotation(annos, kManagedByAnno, "true", a);
  SetAnnotation(annos, kPodUIDAnno, pod.ObjectMeta.UID, a);
  SetAnnotation(annos, kPodNameAnno, pod.ObjectMeta.Name, a);
  SetAnnotation(annos, kPodNamespaceAnno, pod.ObjectMeta.Namespace, a);
  SetAnnotation(annos, kContainerNameAnno, "POD", a);
  SetAnnotation(annos, kRestartCountAnno, std::to_string(restart), a);
  bool custom_stage1 = false;
  if (auto it = pod.ObjectMeta.Annotations.find(kStage1OverrideAnno); it != pod.ObjectMeta.Annotations.end()) {
    SetAnnotation(annos, kStage1OverrideAnno, it->second, a);
    custom_stage1 = true;
  }
  // The apps keep the order of the spec's containers. The first container that fails ends the
  // build, and the partly filled document is discarded.
  for (const auto& c : pod.Spec.Containers) {
    UNICORV_RETURN_IF_ERROR(NewAppcRuntimeApp(pod, pod_ip, c, custom_stage1, pull_secrets, &m));
  }
  return ToJSON(m);
}

base::Status ManifestBuilder::NewAppcRuntimeApp(const v1::Pod& pod, const std::string& pod_ip, const v1::Container& c,
                                        bool custom_stage1, const std::vector<v1::Secret>& pull_secrets,
                                        void* manifest_ptr) {
  // The pointer must be to a rapidjson::Document that already has the "apps", "volumes" and
  // "ports" arrays, as MakePodManifest prepares it.
  auto& m = *static_cast<rapidjson::Document*>(manifest_ptr);
  auto& a = m.GetAllocator();
  Value app_annos(rapidjson::kArrayType);
  SetAnnotation(app_annos, kContainerHashAnno, std::to_string(container::HashContainerLegacy(c)), a);
  SetAnnotation(app_annos, kContainerNameAnno, c.Name, a);
  // Tested before the image is ensured, so a refused container causes no pull. It looks at the
  // container's own security context, not at the effective one worked out later.
  if (custom_stage1 && !(c.SecurityContext && c.SecurityContext->Privileged.value_or(false))) {
    return base::FailedPrecondition(fmt::format(
        "cannot make {}: running a custom stage1 requires a privileged security context",
        Quote(util::format::Pod(pod))));
  }
  auto ensured = puller_.EnsureImageExists(pod, c, pull_secrets);
  if (!ensured.Error.ok()) {
    // The status code is kept for the caller; the puller's message, when there is one, replaces
    // the error's text.
    return base::Status(ensured.Error.code(),
                        ensured.Message.empty() ? ensured.Error.message() : ensured.Message);
  }
  UNICORV_ASSIGN_OR_RETURN(std::string image_manifest, images_.GetImageManifest(c.Image));
  rapidjson::Document im;
  im.Parse(image_manifest.data(), image_manifest.size());
  if (im.HasParseError() || !im.IsObject()) {
    return base::InvalidArgument(fmt::format("the manifest of image {} is not a JSON object", Quote(c.Image)));
  }
  if (std::string why = ImageManifestTypeError(im); !why.empty()) {
    return base::InvalidArgument(fmt::format("the manifest of image {} does not decode: {}", Quote(c.Image), why));
  }
  Value app(rapidjson::kObjectType);
  // A deep copy into the manifest's allocator: `im` has its own and is destroyed on return, so
  // values shared with it would dangle.
  if (im.HasMember("app") && im["app"].IsObject()) app.CopyFrom(im["app"], a);
  UNICORV_RETURN_IF_ERROR(CheckImageHash(ensured.ImageRef));
  UNICORV_ASSIGN_OR_RETURN(auto ro, core_.o.helper->GenerateRunContainerOptions(pod, c, pod_ip));
  // A copy, because the termination-message and host-network mounts are appended to it below.
  auto opts = *ro.Options;

  UNICORV_ASSIGN_OR_RETURN(auto log_mount, MakeContainerLogMount(opts, c));
  if (log_mount) {
    opts.Mounts.push_back(*log_mount);
    // The file's name holds a fresh UUID and cannot be worked out from the pod, so its host path
    // is recorded with the app.
    SetAnnotation(app_annos, kTerminationPathAnno, log_mount->HostPath, a);
  }
  if (pod.Spec.HostNetwork) {
    UNICORV_RETURN_IF_ERROR(MakeHostNetworkMount(opts, core_.o.hosts_file, core_.o.resolv_file));
  }
  std::vector<int64_t> extra = core_.o.helper->GetExtraSupplementalGroupsForPod(pod);
  auto sc = corvruntime::DetermineEffectiveSecurityContext(pod, c);
  // All mounts have to be in `opts` by now, since later additions would reach neither list. The
  // helper's mounts come first and so win over the termination-message mount on the same container
  // path.
  auto [volumes, mount_points] = ConvertCorvMounts(opts.Mounts, a);
  // Volumes and exposed ports belong to the pod and are gathered from every container; mount
  // points and app ports go into this container's app.
  for (auto& v : volumes) m["volumes"].PushBack(v, a);
  UNICORV_ASSIGN_OR_RETURN(auto ports, ConvertCorvPortMappings(opts.PortMappings, a));
  for (auto& e : ports.second) m["ports"].PushBack(e, a);
  UNICORV_RETURN_IF_ERROR(
      SetApp(im, app, c, std::move(mount_points), std::move(ports.first), opts.Envs, sc, pod.Spec.SecurityContext, extra, a));

  UNICORV_ASSIGN_OR_RETURN(std::string name, ConvertToACName(c.Name));
  Value ra(rapidjson::kObjectType), image(rapidjson::kObjectType);
  Set(ra, "name", Str(name, a), a);
  // The app refers to its image by the hash checked above, not by the name in the container spec.
  Set(image, "id", Str(ensured.ImageRef, a), a);
  Set(ra, "image", std::move(image), a);
  // `app` is emptied by this move, so SetApp must have finished with it.
  Set(ra, "app", std::move(app), a);
  bool ro_root = c.SecurityContext && c.SecurityContext->ReadOnlyRootFilesystem.value_or(false);
  Set(ra, "readOnlyRootFS", Value(ro_root), a);
  Set(ra, "mounts", Value(rapidjson::kArrayType), a);
  Set(ra, "annotations", std::move(app_annos), a);
  // Appended last, so an error on the way never leaves a half-built app in the list, though
  // volumes and ports may already have been added.
  m["apps"].PushBack(ra, a);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::rkt
