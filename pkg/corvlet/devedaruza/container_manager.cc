#include "pkg/corvlet/devedaruza/container_manager.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/devedaruza/semver.h"

namespace unicorv::pkg::corvlet::devedaruza {

using base::strings::Quote;

namespace {

std::string Link(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::read_symlink(path, ec);
  return ec ? "" : t.string();
}

std::vector<int> PidsOf(const std::string& proc, const ContainerManagerOptions::Process& p, base::Status& err) {
  if (auto text = base::ReadFile(p.pid_file); text.ok()) {
    try {
      return {std::stoi(*text)};
    } catch (...) {
    }
  }
  std::vector<int> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    auto comm = base::ReadFile(it->path().string() + "/comm");
    if (comm.ok() && (*comm == p.name + "\n" || *comm == p.name)) out.push_back(std::stoi(name));
  }
  if (out.empty()) err = base::NotFound("failed to get pids for " + Quote(p.name) + ": no process found");
  return out;
}

}  // namespace

void ContainerManager::Start() {
  if (!opts_.cgroups_name.empty()) {
    base::LogWarning("The runtime does not move the engine into {}: no cgroup manager is given to it",
                     Quote(opts_.cgroups_name));
  }
  thread_ = std::jthread([this](std::stop_token stop) {
    do {
      (void)DoWork();
    } while (base::SleepFor(stop, opts_.period));
  });
}

base::Status ContainerManager::DoWork() {
  auto v = client_->Version({});
  if (!v.ok()) {
    base::LogError("Unable to get docker version: {}", v.status().message());
    return v.status();
  }
  // "1.24" is read as 1.24.0.
  std::string api = v->ApiVersion;
  if (std::count(api.begin(), api.end(), '.') == 1) api += ".0";
  auto parsed = ParseSemVer(api);
  if (!parsed.ok()) {
    base::LogError("Unable to parse docker version {}: {}", Quote(v->ApiVersion), parsed.status().message());
    return parsed.status();
  }
  int64_t score = std::max(opts_.oom_score_adj, opts_.oom_score_adj_floor);
  std::string host_ns = Link(opts_.proc_root + "/1/ns/pid");
  std::vector<std::string> errs;
  for (size_t i = 0; i < opts_.processes.size(); ++i) {
    if (i == 1 && *parsed < SemVer{1, 23, 0, ""}) break;
    const auto& p = opts_.processes[i];
    base::Status find;
    for (int pid : PidsOf(opts_.proc_root, p, find)) {
      std::string dir = opts_.proc_root + "/" + std::to_string(pid);
      if (Link(dir + "/ns/pid") != host_ns) continue;  // another PID namespace: not ours to change
      std::ofstream f(dir + "/oom_score_adj");
      f << score;
      f.close();
      if (!f) {
        errs.push_back("errors moving " + Quote(p.name) + " pid: failed to apply oom score " + std::to_string(score) +
                       " to PID " + std::to_string(pid));
      }
    }
    if (!find.ok()) errs.push_back(find.message());
  }
  if (!errs.empty()) {
    base::LogError("Unable to ensure the docker processes run in the desired containers");
    std::string text;
    for (const auto& e : errs) text += (text.empty() ? "" : ", ") + e;
    return base::UnknownError("[" + text + "]");
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::devedaruza
