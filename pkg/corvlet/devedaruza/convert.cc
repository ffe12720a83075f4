/*
 * Turns engine container records into runtime interface messages, brings names and labels of the
 * older naming scheme into the current form, and rewrites resolv.conf. Metadata is parsed from the
 * first engine name, while labels and annotations are split out of the one label map the engine
 * stores. A record without names, or with a first name that does not parse, yields an error and no
 * partial message. No state is kept between calls, but the legacy conversion changes its arguments
 * and the rewrite changes a file on disk.
 */
#include "pkg/corvlet/devedaruza/convert.h"

#include <sys/stat.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/reflect/print.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/devedaruza/helpers.h"
#include "pkg/corvlet/devedaruza/naming.h"

namespace unicorv::pkg::corvlet::devedaruza {

using base::strings::Quote;

namespace {

// The whole entry with its field names, for the refusals.
std::string SummaryText(const libdocker::EngineContainerSummary& c) { return machinery::reflect::FieldsText(c); }

void CopyLabels(const std::map<std::string, std::string>& in, google::protobuf::Map<std::string, std::string>* out) {
  for (const auto& [k, v] : in) (*out)[k] = v;
}

}  // namespace

base::Result<rt::Container> ToRuntimeAPIContainer(const libdocker::EngineContainerSummary& c) {
  rt::ContainerState state = rt::CONTAINER_UNKNOWN;
  // The summary carries a phrase such as "Up 5 minutes" or "Exited (0) 2 hours ago", so its
  // beginning decides. Other texts, "Dead" for one, leave the state unknown.
  if (c.Status.starts_with("Up")) {
    state = rt::CONTAINER_RUNNING;
  } else if (c.Status.starts_with("Exited")) {
    state = rt::CONTAINER_EXITED;
  } else if (c.Status.starts_with("Created")) {
    state = rt::CONTAINER_CREATED;
  }
  if (c.Names.empty()) return base::InvalidArgument("unexpected empty container name: " + SummaryText(c));
  UNICORV_ASSIGN_OR_RETURN(auto md, ParseContainerName(c.Names[0]));
  auto [labels, annotations] = ExtractLabels(c.Labels);
  rt::Container out;
  out.set_id(c.Id);
  if (auto it = c.Labels.find(kSandboxIDLabelKey); it != c.Labels.end()) out.set_pod_sandbox_id(it->second);
  *out.mutable_metadata() = md;
  out.mutable_image()->set_image(c.Image);
  out.set_image_ref(c.ImageID);
  out.set_state(state);
  // The engine gives whole seconds and the runtime interface takes nanoseconds: 1500000000 becomes
  // 1500000000000000000.
  out.set_created_at(c.Created * 1000000000);
  CopyLabels(labels, out.mutable_labels());
  CopyLabels(annotations, out.mutable_annotations());
  return out;
}

base::Result<rt::PodSandbox> ContainerToRuntimeAPISandbox(const libdocker::EngineContainerSummary& c) {
  rt::PodSandbox out;
  // A sandbox has just two states here, so created, exited and unrecognised texts alike count as
  // not ready.
  out.set_state(c.Status.starts_with("Up") ? rt::SANDBOX_READY : rt::SANDBOX_NOTREADY);
  if (c.Names.empty()) return base::InvalidArgument("unexpected empty sandbox name: " + SummaryText(c));
  UNICORV_ASSIGN_OR_RETURN(auto md, ParseSandboxName(c.Names[0]));
  auto [labels, annotations] = ExtractLabels(c.Labels);
  out.set_id(c.Id);
  *out.mutable_metadata() = md;
  out.set_created_at(c.Created * 1000000000);
  CopyLabels(labels, out.mutable_labels());
  CopyLabels(annotations, out.mutable_annotations());
  return out;
}

// One time that cannot be parsed fails the call; a partly filled set is not handed out.
base::Result<ContainerTimes> GetContainerTimestamps(const libdocker::EngineContainerDetails& c) {
  ContainerTimes t;
  UNICORV_ASSIGN_OR_RETURN(t.created, libdocker::ParseDockerTimestamp(c.Created));
  UNICORV_ASSIGN_OR_RETURN(t.started, libdocker::ParseDockerTimestamp(c.State.StartedAt));
  UNICORV_ASSIGN_OR_RETURN(t.finished, libdocker::ParseDockerTimestamp(c.State.FinishedAt));
  return t;
}

int64_t TimeForAPI(const libdocker::Timestamp& t) { return t.IsUnset() ? 0 : t.UnixNano(); }

base::Status RewriteFile(const std::string& path, const std::string& text, int mode) {
  // A new file renamed over the old one: a crash never leaves half of it.
  // Containers joining the sandbox later bind the new file.
  return base::WriteFileAtomic(path, text, mode);
}

base::Status RewriteResolvFile(const std::string& path, const std::vector<std::string>& servers,
                               const std::vector<std::string>& searches, const std::vector<std::string>& options) {
  if (path.empty()) {
    base::LogError("ResolvConfPath is empty.");
    return base::OkStatus();
  }
  struct stat st{};
  // The mode to fall back on when stat fails with something other than ENOENT; on success the
  // file's own mode replaces it.
  st.st_mode = 0644;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return base::NotFound("ResolvConfPath " + Quote(path) + " does not exist");
  }
  // The content is built from nothing, and old lines of the file are not kept. Each server gets
  // its own line, while the searches share one because the resolver honours just the last search
  // line: searches a and b give "search a b".
  std::vector<std::string> lines;
  for (const auto& s : servers) lines.push_back("nameserver " + s);
  auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
    return out;
  };
  if (!searches.empty()) lines.push_back("search " + joined(searches));
  if (!options.empty()) lines.push_back("options " + joined(options));
  if (lines.empty()) return base::OkStatus();
  std::string text, shown;
  for (const auto& l : lines) {
    text += l + "\n";
    shown += (shown.empty() ? "" : " ") + l;
  }
  UNICORV_V(4)("Will attempt to re-write config file {} with: \n[{}]", path, shown);
  // st_mode holds the file type as well. The mask leaves the permission bits, so 0100644 becomes
  // 0644 and the new file has the old one's mode.
  base::Status w = RewriteFile(path, text, static_cast<int>(st.st_mode & 07777));
  if (!w.ok()) {
    base::LogError("resolv.conf could not be updated: {}", w.message());
    return w;
  }
  return base::OkStatus();
}

base::Status ConvertLegacyNameAndLabels(std::vector<std::string>& names, std::map<std::string, std::string>& labels) {
  static const char* kLegacyAnnotations[] = {
      "io.corvane.container.hash",
      "io.corvane.container.restartCount",
      "io.corvane.container.terminationMessagePath",
      "io.corvane.container.terminationMessagePolicy",
      "io.corvane.container.preStopHandler",
      "io.corvane.container.ports",
  };
  if (names.empty()) return base::InvalidArgument("unexpected empty name");
  // Both parses come before the first change, so on an error names and labels are still as the
  // caller passed them.
  UNICORV_ASSIGN_OR_RETURN(auto parsed, libdocker::ParseDockerName(names[0]));
  UNICORV_ASSIGN_OR_RETURN(auto pod, container::ParsePodFullName(parsed.name.PodFullName));
  std::string restart;
  if (auto it = labels.find("io.corvane.container.restartCount"); it != labels.end()) restart = it->second;
  // The restart count moves from a label into the name. Container web, a pod full name with the
  // parts p and n, UID u and restart count 2 give the prefix followed by "_web_p_n_u_2".
  names = {std::string(kCorvanePrefix) + "_" + parsed.name.ContainerName + "_" + pod.first + "_" + pod.second + "_" +
           parsed.name.PodUID + "_" + restart};
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : labels) {
    bool legacy = std::find(std::begin(kLegacyAnnotations), std::end(kLegacyAnnotations), k) != std::end(kLegacyAnnotations);
    // A key from the list above gets the annotation prefix, and the others pass unchanged. A
    // second map takes them, because adding renamed keys to the map being walked would disturb the
    // walk.
    out[legacy ? kAnnotationPrefix + k : k] = v;
  }
  // Written after the copy, so it wins over an entry carried over. The container's name tells a
  // sandbox from an ordinary container.
  out[kContainerTypeLabelKey] =
      parsed.name.ContainerName == kSandboxContainerName ? kContainerTypeLabelSandbox : kContainerTypeLabelContainer;
  labels = std::move(out);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::devedaruza
