// Pod unit files and finished markers: names, the unit text, the reader of
// a unit's pod directive and the finish time a marker stands for.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/rkt/unit_files.h"

namespace unicorv::pkg::corvlet::rkt {
namespace {

// PodUnitOptions writes this section and GetCorvaneDirective filters on it, so the spelling has to
// stay the same for units already on the host to be recognised.
constexpr char kCorvaneSection[] = "X-Corvane";

// Accepts exactly these twelve spellings and no others; "yes" or "tRUE" is an error, not false.
base::Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return base::InvalidArgument(fmt::format("parsing {}: invalid syntax", base::strings::Quote(s)));
}

std::string TrimSpace(std::string_view s) { return std::string(base::strings::TrimSpace(s)); }

}  // namespace

std::string MakePodServiceFileName(const std::string& uuid) { return std::string(kUnitPrefix) + uuid + ".service"; }

// Undoes MakePodServiceFileName: cuts at the last dot, then drops the prefix if the name starts
// with it. With the prefix in front, "ab.c.service" gives "ab.c". A name with neither part comes
// back unchanged.
std::string GetRktUUIDFromServiceFileName(const std::string& name) {
  std::string s = name;
  if (size_t dot = s.rfind('.'); dot != std::string::npos) s = s.substr(0, dot);
  if (s.rfind(kUnitPrefix, 0) == 0) s = s.substr(std::strlen(kUnitPrefix));
  return s;
}

// Both the command that touches the marker and PodFinishedAt, which stats it, take the path from
// here, so the two cannot drift apart.
std::string PodFinishedMarkerPath(const std::string& pod_dir, const std::string& uuid) {
  return pod_dir + "/finished-" + uuid;
}

std::string PodFinishedMarkCommand(const std::string& touch, const std::string& pod_dir, const std::string& uuid) {
  return touch + " " + PodFinishedMarkerPath(pod_dir, uuid);
}

// Gathers options by section, with sections in order of first appearance and options in their
// given order. Options listed as Service, Unit, Service therefore come out as one [Service] block
// followed by [Unit].
std::string SerializeUnit(const std::vector<UnitOption>& options) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const UnitOption*>> by;
  for (const auto& o : options) {
    // The test has to come before by[o.section], which creates the entry; after it, no section
    // would ever reach `order`.
    if (!by.count(o.section)) order.push_back(o.section);
    by[o.section].push_back(&o);
  }
  std::string out;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out += "\n";
    out += "[" + order[i] + "]\n";
    for (const auto* o : by[order[i]]) out += o->name + "=" + o->value + "\n";
  }
  return out;
}

// Reads the text back into a flat list in file order, so a section that appears twice simply adds
// more options. Blank lines and lines starting with '#' or ';' are skipped but still counted,
// which keeps the line numbers in errors true to the file.
base::Result<std::vector<UnitOption>> ParseUnit(std::string_view text) {
  std::vector<UnitOption> out;
  std::string section;
  size_t pos = 0;
  int n = 0;
  // pos may equal the size, which substr allows, so text after the last newline gets its turn. For
  // "a\n" the second pass sees an empty line at 2, sets pos to 3 and ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = TrimSpace(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++n;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      // The shortest header accepted is "[S]"; "[]" is refused, so an empty `section` can only
      // mean that no header has been read yet.
      if (line.back() != ']' || line.size() < 3) {
        return base::InvalidArgument(fmt::format("unable to parse unit file: line {}: bad section header", n));
      }
      section = line.substr(1, line.size() - 2);
      continue;
    }
    // Only the first '=' splits, so "ExecStart=/bin/x --a=b" keeps "/bin/x --a=b" as its value.
    size_t eq = line.find('=');
    if (eq == std::string::npos || section.empty()) {
      return base::InvalidArgument(fmt::format("unable to parse unit file: line {}: expected an option", n));
    }
    out.push_back({section, TrimSpace(line.substr(0, eq)), TrimSpace(line.substr(eq + 1))});
  }
  return out;
}

// Collects the five names PodUnitOptions writes and returns at the option that completes them,
// without looking at the rest. Until then a repeated name overwrites its earlier value.
// PodNetworkNamespace must be present but may be empty; the other four need a value, or the loop
// runs out into the final error.
base::Result<PodServiceDirective> UnitFiles::GetCorvaneDirective(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  UNICORV_ASSIGN_OR_RETURN(auto options, ParseUnit(text));
  std::map<std::string, std::string> seen;
  for (const auto& o : options) {
    if (o.section != kCorvaneSection) continue;
    if (o.name == "PodUID" || o.name == "PodName" || o.name == "PodNamespace" || o.name == "PodHostNetwork" ||
        o.name == "PodNetworkNamespace") {
      seen[o.name] = o.value;
    }
    // The size test must stay first: operator[] inserts missing names, and running it early would
    // make the count reach 5 without the options having been read.
    if (seen.size() == 5 && !seen["PodUID"].empty() && !seen["PodName"].empty() && !seen["PodNamespace"].empty() &&
        !seen["PodHostNetwork"].empty()) {
      PodServiceDirective d{seen["PodUID"], seen["PodName"], seen["PodNamespace"], false,
                            container::ContainerID{"", seen["PodNetworkNamespace"]}};
      auto hn = ParseBool(seen["PodHostNetwork"]);
      if (!hn.ok()) return hn.status();  // the caller gets the directive's failure
      d.hostNetwork = *hn;
      return d;
    }
  }
  return base::InvalidArgument(fmt::format("failed to parse pod from file {}", path));
}

// Gives bare file names, not paths; GetCorvaneDirective needs a path, so a caller has to put the
// unit directory in front.
base::Result<std::vector<std::string>> UnitFiles::GetPodSystemdServiceFiles() {
  auto entries = container::RealOS().ReadDir(core_.o.unit_dir);
  if (!entries.ok()) {
    base::LogError("rkt: Failed to read the systemd service directory: {}", entries.status().message());
    return entries.status();
  }
  std::vector<std::string> out;
  for (auto& e : *entries) {
    if (e.size() >= 4 && e.rfind(kUnitPrefix, 0) == 0) out.push_back(e);
  }
  return out;
}

// The marker's modification time is the finish time. When stat fails the result is a default time
// point; a missing marker does so silently, and other errors are logged as well.
Clock::time_point UnitFiles::PodFinishedAt(const std::string& pod_uid, const std::string& uuid) {
  std::string path = PodFinishedMarkerPath(core_.o.helper->GetPodDir(pod_uid), uuid);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) base::LogWarning("rkt: unexpected fs error checking pod finished marker: {}", std::strerror(errno));
    return {};
  }
  return Clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::vector<UnitOption> UnitFiles::PodUnitOptions(const v1::Pod& pod, const std::string& exec_start,
                                                const std::string& stop_post, const std::string& netns) const {
  int64_t grace = 0;
  // A grace period set at deletion wins over the one in the spec. Values under 2 are raised, so 0
  // or none set gives "2s", while 30 gives "30s".
  if (pod.ObjectMeta.DeletionGracePeriodSeconds) {
    grace = *pod.ObjectMeta.DeletionGracePeriodSeconds;
  } else if (pod.Spec.TerminationGracePeriodSeconds) {
    grace = *pod.Spec.TerminationGracePeriodSeconds;
  }
  if (grace < 2) grace = 2;
  const std::string& gen = pod.ObjectMeta.GenerateName;
  std::string syslog = pod.ObjectMeta.Name;
  // Pods generated from one name share a log identifier: "web-" gives "web". A lone "-" is kept as
  // it is, and without a generate name the pod's own name is used.
  if (gen.size() > 1 && gen.back() == '-') {
    syslog = gen.substr(0, gen.size() - 1);
  } else if (!gen.empty()) {
    syslog = gen;
  }
  // All five pod entries are written even when netns is empty, because GetCorvaneDirective rejects
  // a unit that lacks one of them.
  return {
      {"Service", "ExecStart", exec_start},
      {"Service", "ExecStopPost", stop_post},
      {"Service", "KillMode", "mixed"},
      {"Service", "TimeoutStopSec", fmt::format("{}s", grace)},
      {"Unit", "Description", pod.ObjectMeta.Name},
      {"Service", "SyslogIdentifier", syslog},
      {kCorvaneSection, "PodUID", pod.ObjectMeta.UID},
      {kCorvaneSection, "PodName", pod.ObjectMeta.Name},
      {kCorvaneSection, "PodNamespace", pod.ObjectMeta.Namespace},
      {kCorvaneSection, "PodHostNetwork", pod.Spec.HostNetwork ? "true" : "false"},
      {kCorvaneSection, "PodNetworkNamespace", netns},
  };
}

}  // namespace unicorv::pkg::corvlet::rkt
