/*
 * Keeps sandboxes, containers and images in memory and answers the runtime and image calls from
 * them, with no real runtime behind. Most service calls take mu_, pass through Record, which logs
 * the name and returns any injected error, and only then read or change the maps, so an injected
 * failure leaves the maps untouched. The setters and getters around them let a test seed state,
 * choose results and look at what was asked. The runtime half and the image half share no state.
 */
#include "pkg/corvlet/apis/cri/testing/fake_runtime_service.h"

#include <fmt/format.h>

namespace unicorv::pkg::corvlet::apis::cri::testing {
namespace {

// True when each pair of the selector is present in the labels with the same value; extra labels
// do not matter, and an empty selector matches everything.
template <typename Map>
bool LabelsMatch(const Map& selector, const Map& labels) {
  for (const auto& [k, v] : selector) {
    auto it = labels.find(k);
    if (it == labels.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace

FakeRuntimeService::FakeRuntimeService() = default;

// A counter, not a clock: each call gives a value one higher, so created, started and finished
// times sort in the order of the calls. The caller must hold mu_.
int64_t FakeRuntimeService::Now() { return ++clock_; }

// Takes no lock itself, so the caller must hold mu_. The call is logged before the error is looked
// up, so a call that fails by injection still appears in Calls().
base::Status FakeRuntimeService::Record(const std::string& call) {
  calls_.push_back(call);
  auto it = errors_.find(call);
  return it == errors_.end() ? base::OkStatus() : it->second;
}

// The error stays in force for every later call of that name until an OK status is injected, which
// removes it.
void FakeRuntimeService::InjectError(const std::string& call, base::Status err) {
  base::MutexLock l(mu_);
  if (err.ok()) {
    errors_.erase(call);
  } else {
    errors_[call] = std::move(err);
  }
}

std::vector<std::string> FakeRuntimeService::Calls() {
  base::MutexLock l(mu_);
  return calls_;
}

// Empties the log only; injected errors, sandboxes and containers stay.
void FakeRuntimeService::ClearCalls() {
  base::MutexLock l(mu_);
  calls_.clear();
}

base::Result<rt::VersionResponse> FakeRuntimeService::Version(const std::string& api_version) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("Version"));
  rt::VersionResponse r;
  // The requested api_version is not compared with anything; the version set by SetVersion answers
  // for both version fields.
  r.set_version(version_);
  r.set_runtime_name("fakeruntime");
  r.set_runtime_version("0.1.0");
  r.set_runtime_api_version(version_);
  return r;
}

void FakeRuntimeService::SetVersion(const std::string& version) {
  base::MutexLock l(mu_);
  version_ = version;
}

base::Result<std::string> FakeRuntimeService::RunPodSandbox(const rt::PodSandboxConfig& config) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("RunPodSandbox"));
  // Sandboxes and containers draw from one counter, so a container created right after sandbox-1
  // is container-2, and no number is used twice.
  std::string id = fmt::format("sandbox-{}", ++next_id_);
  rt::PodSandboxStatus s;
  s.set_id(id);
  *s.mutable_metadata() = config.metadata();
  s.set_state(rt::SANDBOX_READY);
  s.set_created_at(Now());
  // The last part is the sandbox's own number, so sandbox-7 gets an IP ending in 7. It is set for
  // host-network sandboxes too.
  s.mutable_network()->set_ip("10.1.0." + std::to_string(next_id_));
  s.mutable_linux()->mutable_namespaces()->mutable_options()->set_host_network(
      config.linux().security_context().namespace_options().host_network());
  *s.mutable_labels() = config.labels();
  *s.mutable_annotations() = config.annotations();
  sandboxes_[id] = s;
  return id;
}

base::Status FakeRuntimeService::StopPodSandbox(const std::string& id) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("StopPodSandbox"));
  auto it = sandboxes_.find(id);
  if (it == sandboxes_.end()) return base::NotFound("sandbox " + id + " not found");
  // Only the sandbox's state changes: its containers keep theirs, and stopping it again is still
  // OK.
  it->second.set_state(rt::SANDBOX_NOTREADY);
  return base::OkStatus();
}

base::Status FakeRuntimeService::RemovePodSandbox(const std::string& id) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("RemovePodSandbox"));
  // Removing an unknown id is OK, unlike stopping one. The sandbox's containers are not removed
  // with it and stay listed under its id.
  sandboxes_.erase(id);
  return base::OkStatus();
}

base::Result<std::shared_ptr<rt::PodSandboxStatus>> FakeRuntimeService::PodSandboxStatus(const std::string& id) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("PodSandboxStatus"));
  auto it = sandboxes_.find(id);
  if (it == sandboxes_.end()) return base::NotFound("sandbox " + id + " not found");
  // A copy, so the caller's status does not follow later changes and can be read without the lock.
  return std::make_shared<rt::PodSandboxStatus>(it->second);
}

base::Result<std::vector<rt::PodSandbox>> FakeRuntimeService::ListPodSandbox(const rt::PodSandboxFilter* filter) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("ListPodSandbox"));
  std::vector<rt::PodSandbox> out;
  for (const auto& [id, s] : sandboxes_) {
    // A null filter lists everything; otherwise a sandbox must pass each criterion that is set.
    // has_state() is asked first because an unset state would read as the enum's zero value and
    // wrongly narrow the list.
    if (filter) {
      if (!filter->id().empty() && filter->id() != id) continue;
      if (filter->has_state() && filter->state().state() != s.state()) continue;
      if (!LabelsMatch(filter->label_selector(), s.labels())) continue;
    }
    rt::PodSandbox p;
    p.set_id(id);
    // Asked first because mutable_metadata() would create an empty message and make absent
    // metadata look present.
    if (s.has_metadata()) *p.mutable_metadata() = s.metadata();
    p.set_state(s.state());
    p.set_created_at(s.created_at());
    *p.mutable_labels() = s.labels();
    *p.mutable_annotations() = s.annotations();
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<std::string> FakeRuntimeService::CreateContainer(const std::string& sandbox_id,
                                                              const rt::ContainerConfig& config,
                                                              const rt::PodSandboxConfig& sandbox_config) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("CreateContainer"));
  // The sandbox must be known, but its state is not checked: a stopped one still takes containers.
  // The refusal comes before the counter moves, so no id is spent on it.
  if (!sandboxes_.count(sandbox_id)) return base::NotFound("sandbox " + sandbox_id + " not found");
  std::string id = fmt::format("container-{}", ++next_id_);
  rt::ContainerStatus s;
  s.set_id(id);
  *s.mutable_metadata() = config.metadata();
  s.set_state(rt::CONTAINER_CREATED);
  s.set_created_at(Now());
  *s.mutable_image() = config.image();
  // The reference is the image name as the configuration gives it; the image service is not
  // consulted.
  s.set_image_ref(config.image().image());
  *s.mutable_labels() = config.labels();
  *s.mutable_annotations() = config.annotations();
  *s.mutable_mounts() = config.mounts();
  // Joined with one slash: directory "/logs/p" and path "c_0.log" give "/logs/p/c_0.log".
  s.set_log_path(sandbox_config.log_directory() + "/" + config.log_path());
  containers_[id] = Ctr{sandbox_id, s};
  // The whole configuration is kept apart from the status, and RemoveContainer does not erase it,
  // so CreatedConfigs() still shows containers that are gone.
  configs_[id] = config;
  return id;
}

base::Status FakeRuntimeService::StartContainer(const std::string& id) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("StartContainer"));
  auto it = containers_.find(id);
  if (it == containers_.end()) return base::NotFound("container " + id + " not found");
  // The earlier state is not checked, so an exited container can be started again.
  it->second.status.set_state(rt::CONTAINER_RUNNING);
  it->second.status.set_started_at(Now());
  return base::OkStatus();
}

base::Status FakeRuntimeService::StopContainer(const std::string& id, int64_t timeout) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("StopContainer"));
  auto it = containers_.find(id);
  if (it == containers_.end()) return base::NotFound("container " + id + " not found");
  it->second.status.set_state(rt::CONTAINER_EXITED);
  it->second.status.set_finished_at(Now());
  // Kept as id and grace, for example "container-2:30". Only a stop that succeeds gets here, and a
  // second stop of the same container adds a second entry.
  stopped_.push_back(fmt::format("{}:{}", id, timeout));
  return base::OkStatus();
}

base::Status FakeRuntimeService::RemoveContainer(const std::string& id) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("RemoveContainer"));
  containers_.erase(id);
  return base::OkStatus();
}

base::Result<std::vector<rt::Container>> FakeRuntimeService::ListContainers(const rt::ContainerFilter* filter) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("ListContainers"));
  std::vector<rt::Container> out;
  for (const auto& [id, c] : containers_) {
    const auto& s = c.status;
    // As for sandboxes, the criteria that are set must all hold, with the owning sandbox's id as
    // one more.
    if (filter) {
      if (!filter->id().empty() && filter->id() != id) continue;
      if (filter->has_state() && filter->state().state() != s.state()) continue;
      if (!filter->pod_sandbox_id().empty() && filter->pod_sandbox_id() != c.sandbox_id) continue;
      if (!LabelsMatch(filter->label_selector(), s.labels())) continue;
    }
    rt::Container r;
    r.set_id(id);
    r.set_pod_sandbox_id(c.sandbox_id);
    // A record the runtime gave without metadata or image is listed so.
    if (s.has_metadata()) *r.mutable_metadata() = s.metadata();
    if (s.has_image()) *r.mutable_image() = s.image();
    r.set_image_ref(s.image_ref());
    r.set_state(s.state());
    r.set_created_at(s.created_at());
    *r.mutable_labels() = s.labels();
    *r.mutable_annotations() = s.annotations();
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::shared_ptr<rt::ContainerStatus>> FakeRuntimeService::ContainerStatus(const std::string& id) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("ContainerStatus"));
  auto it = containers_.find(id);
  if (it == containers_.end()) return base::NotFound("container " + id + " not found");
  return std::make_shared<rt::ContainerStatus>(it->second.status);
}

ExecSyncResult FakeRuntimeService::ExecSync(const std::string& id, const std::vector<std::string>& cmd,
                                            std::chrono::nanoseconds timeout) {
  base::MutexLock l(mu_);
  // Stored before the injected error is looked up, so LastExecTimeout() is right even for a call
  // made to fail.
  last_exec_timeout_ = timeout;
  ExecSyncResult r;
  // Written out because the result is not a Status: the error has to travel inside Err.
  if (auto s = Record("ExecSync"); !s.ok()) {
    r.Err = pkg::util::exec::RunError::Of(s);
    return r;
  }
  r.Stdout = exec_out_;
  r.Stderr = exec_err_;
  // The output set above is returned along with the error. With the command {"ls", "-l"}, code 2
  // and stderr "no", the message reads "command 'ls -l' exited with 2: no", and the code is also
  // carried on its own in the CodeExitError.
  if (exec_code_ != 0) {
    std::string joined;
    for (const auto& c : cmd) joined += (joined.empty() ? "" : " ") + c;
    auto e = std::make_shared<pkg::util::exec::CodeExitError>(
        base::UnknownError(fmt::format("command '{}' exited with {}: {}", joined, exec_code_, exec_err_)), exec_code_);
    r.Err = pkg::util::exec::RunError::Exit(e);
  }
  return r;
}

// Holds for every later ExecSync, whatever the container or command, until it is set again.
void FakeRuntimeService::SetExecResult(std::string out, std::string err, int exit_code) {
  base::MutexLock l(mu_);
  exec_out_ = std::move(out);
  exec_err_ = std::move(err);
  exec_code_ = exit_code;
}

base::Result<rt::ExecResponse> FakeRuntimeService::Exec(const rt::ExecRequest& req) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("Exec"));
  rt::ExecResponse r;
  // The container is not looked up, so an unknown id gets a URL as well.
  r.set_url("http://127.0.0.1/exec/" + req.container_id());
  return r;
}

base::Result<rt::AttachResponse> FakeRuntimeService::Attach(const rt::AttachRequest& req) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("Attach"));
  // Stored only after Record passes, so an attach that fails by injection leaves the previous
  // request in LastAttach().
  last_attach_ = req;
  rt::AttachResponse r;
  r.set_url("http://127.0.0.1/attach/" + req.container_id());
  return r;
}

std::chrono::nanoseconds FakeRuntimeService::LastExecTimeout() {
  base::MutexLock l(mu_);
  return last_exec_timeout_;
}

rt::AttachRequest FakeRuntimeService::LastAttach() {
  base::MutexLock l(mu_);
  return last_attach_;
}

base::Result<rt::PortForwardResponse> FakeRuntimeService::PortForward(const rt::PortForwardRequest& req) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("PortForward"));
  rt::PortForwardResponse r;
  r.set_url("http://127.0.0.1/portforward/" + req.pod_sandbox_id());
  return r;
}

// Neither statistics call goes through Record: they are not logged, and an injected error has no
// effect on them.
base::Result<rt::ContainerStats> FakeRuntimeService::ContainerStats(const rt::ContainerStatsRequest&) {
  return base::Unimplemented("Not implemented");
}

base::Result<std::vector<rt::ContainerStats>> FakeRuntimeService::ListContainerStats(
    const rt::ListContainerStatsRequest&) {
  return base::Unimplemented("Not implemented");
}

base::Status FakeRuntimeService::UpdateRuntimeConfig(const rt::RuntimeConfig& config) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("UpdateRuntimeConfig"));
  // A configuration without network settings reads as an empty string and replaces the earlier
  // range.
  pod_cidr_ = config.network_config().pod_cidr();
  return base::OkStatus();
}

base::Result<std::shared_ptr<rt::RuntimeStatus>> FakeRuntimeService::Status() {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("Status"));
  auto s = std::make_shared<rt::RuntimeStatus>();
  // Both conditions are reported true; the one way to make this call fail is an injected error.
  for (const char* t : {"RuntimeReady", "NetworkReady"}) {
    auto* c = s->add_conditions();
    c->set_type(t);
    c->set_status(true);
  }
  return s;
}

// Plays a container that ended by itself: the finish time is the caller's, not the counter's, and
// nothing is added to the call log or the stopped list. The id must exist, as at() throws
// otherwise.
void FakeRuntimeService::SetContainerExited(const std::string& id, int exit_code, int64_t finished_at_ns,
                                            const std::string& reason) {
  base::MutexLock l(mu_);
  auto& s = containers_.at(id).status;
  s.set_state(rt::CONTAINER_EXITED);
  s.set_exit_code(exit_code);
  s.set_finished_at(finished_at_ns);
  s.set_reason(reason);
}

void FakeRuntimeService::SetSandboxState(const std::string& id, rt::PodSandboxState state) {
  base::MutexLock l(mu_);
  sandboxes_.at(id).set_state(state);
}

// Seeds a sandbox under the id it carries, replacing one with the same id, without logging a call
// or moving the id counter.
void FakeRuntimeService::AddSandbox(const rt::PodSandboxStatus& s) {
  base::MutexLock l(mu_);
  sandboxes_[s.id()] = s;
}

// The sandbox need not exist, and no configuration is recorded, so a container seeded here is
// missing from CreatedConfigs().
void FakeRuntimeService::AddContainer(const std::string& sandbox_id, const rt::ContainerStatus& s) {
  base::MutexLock l(mu_);
  containers_[s.id()] = Ctr{sandbox_id, s};
}

std::vector<std::string> FakeRuntimeService::StoppedContainers() {
  base::MutexLock l(mu_);
  return stopped_;
}

std::map<std::string, rt::ContainerConfig> FakeRuntimeService::CreatedConfigs() {
  base::MutexLock l(mu_);
  return configs_;
}

std::string FakeRuntimeService::LastPodCIDR() {
  base::MutexLock l(mu_);
  return pod_cidr_;
}

// Same contract as the runtime half: mu_ is held by the caller. Calls about one image are logged
// with its name, as "PullImage:busybox", and an injected error must use that full string, so it
// can fail one image and leave the others alone.
base::Status FakeImageService::Record(const std::string& call) {
  calls_.push_back(call);
  auto it = errors_.find(call);
  return it == errors_.end() ? base::OkStatus() : it->second;
}

void FakeImageService::InjectError(const std::string& call, base::Status err) {
  base::MutexLock l(mu_);
  if (err.ok()) {
    errors_.erase(call);
  } else {
    errors_[call] = std::move(err);
  }
}

std::vector<std::string> FakeImageService::Calls() {
  base::MutexLock l(mu_);
  return calls_;
}

std::vector<std::string> FakeImageService::PullUsers() {
  base::MutexLock l(mu_);
  return pull_users_;
}

// An empty user lifts the restriction, and anonymous pulls work again.
void FakeImageService::AcceptOnlyUser(const std::string& user) {
  base::MutexLock l(mu_);
  accept_user_ = user;
}

void FakeImageService::AddImage(const std::string& ref, const std::string& id, uint64_t size,
                                std::vector<std::string> digests) {
  base::MutexLock l(mu_);
  // A second call with the same id extends the same record: the tag and digests are added and the
  // size is replaced.
  auto& img = images_[id];
  img.set_id(id);
  img.set_size(size);
  if (!ref.empty()) img.add_repo_tags(ref);
  for (auto& d : digests) img.add_repo_digests(d);
}

// The filter is ignored: the whole set is returned.
base::Result<std::vector<rt::Image>> FakeImageService::ListImages(const rt::ImageFilter*) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("ListImages"));
  std::vector<rt::Image> out;
  for (const auto& [id, img] : images_) out.push_back(img);
  return out;
}

base::Result<std::shared_ptr<rt::Image>> FakeImageService::ImageStatus(const rt::ImageSpec& image) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("ImageStatus:" + image.image()));
  for (const auto& [id, img] : images_) {
    // Matches the id or a tag exactly. Digests are not compared, so an image asked for by digest
    // is not found.
    if (id == image.image()) return std::make_shared<rt::Image>(img);
    for (const auto& t : img.repo_tags()) {
      if (t == image.image()) return std::make_shared<rt::Image>(img);
    }
  }
  // An absent image is a null pointer with OK, not an error.
  return std::shared_ptr<rt::Image>();
}

base::Result<std::string> FakeImageService::PullImage(const rt::ImageSpec& image, const rt::AuthConfig* auth) {
  base::MutexLock l(mu_);
  // Noted before any refusal, so PullUsers() shows each attempt, in order; an anonymous one is an
  // empty string.
  pull_users_.push_back(auth ? auth->username() : "");
  UNICORV_RETURN_IF_ERROR(Record("PullImage:" + image.image()));
  if (!accept_user_.empty() && (!auth || auth->username() != accept_user_)) {
    return base::PermissionDenied("unauthorized: " + (auth ? auth->username() : std::string("anonymous")));
  }
  // The id is made from the name, so "busybox" becomes "sha256:busybox", and ImageStatus then
  // finds it by either.
  std::string id = "sha256:" + image.image();
  auto& img = images_[id];
  img.set_id(id);
  img.set_size(1000);
  img.add_repo_tags(image.image());
  return id;
}

base::Status FakeImageService::RemoveImage(const rt::ImageSpec& image) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Record("RemoveImage:" + image.image()));
  images_.erase(image.image());
  return base::OkStatus();
}

base::Result<rt::ImageFsInfoResponse> FakeImageService::ImageFsInfo(const rt::ImageFsInfoRequest&) {
  return base::Unimplemented("not implemented");
}

}  // namespace unicorv::pkg::corvlet::apis::cri::testing
