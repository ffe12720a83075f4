/*
 * Answers the engine client's calls from memory, so that callers can be tested without an engine.
 * A typical call takes mu_, records its name, uses up an error injected under that name, and only
 * then changes state. Container details sit in containers_ by ID, while summaries move between
 * running_ and exited_: create and start put them in the first, stop in the second, and remove
 * takes them from the second alone. Tests seed this state through the setters and afterwards
 * compare the recorded calls and IDs through the Assert methods, which return a failed status on a
 * mismatch.
 */
#include "pkg/corvlet/devedaruza/libdocker/fake_client.h"

#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/strings/quote.h"
#include "machinery/reflect/json.h"

namespace unicorv::pkg::corvlet::devedaruza::libdocker {

using base::strings::Quote;

namespace {

// Splits a time into whole seconds and nanoseconds, keeping nanos in 0..999999999 for times before
// the epoch too. Division truncates toward zero, so -1 ns first gives 0 s and -1 ns; the
// correction turns that into -1 s and 999999999 ns.
Timestamp FromTime(base::clock::Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Timestamp out;
  out.unix_seconds = ns / 1000000000;
  out.nanos = ns % 1000000000;
  if (out.nanos < 0) {
    out.nanos += 1000000000;
    --out.unix_seconds;
  }
  return out;
}

// Marks a time that was never set. Convert formats it for a missing creation, start or finish
// time, so those fields still go through FormatDockerTimestamp.
Timestamp Zero() { return Timestamp{Timestamp::kUnsetSeconds, 0}; }

EngineContainerDetails Convert(FakeContainer& f) {
  if (!f.Config) f.Config = EngineConfig{};
  if (!f.HostConfig) f.HostConfig = EngineHostConfig{};
  EngineContainerDetails d;
  d.Id = f.ID;
  d.Name = f.Name;
  d.Image = f.Config->Image;
  d.Created = FormatDockerTimestamp(f.CreatedAt.value_or(Zero()));
  d.State.Running = f.Running;
  d.State.Pid = f.Pid;
  d.State.ExitCode = f.ExitCode;
  d.State.StartedAt = FormatDockerTimestamp(f.StartedAt.value_or(Zero()));
  d.State.FinishedAt = FormatDockerTimestamp(f.FinishedAt.value_or(Zero()));
  d.HostConfig = f.HostConfig;
  d.Config = f.Config;
  d.NetworkSettings = EngineNetworkSettings{};
  return d;
}

// Renders a list for the mismatch messages. Each element is quoted, so empty strings and embedded
// spaces stay visible; an empty list gives []string{}.
std::string ListLiteral(const std::vector<std::string>& v) {
  std::string out = "[]string{";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + Quote(v[i]);
  return out + "}";
}

std::string DetailsLiteral(const std::vector<CalledDetail>& v) {
  std::string out = "[]libdocker.CalledDetail{";
  for (size_t i = 0; i < v.size(); ++i) {
    out += (i ? ", " : "") + std::string("libdocker.CalledDetail{name:") + Quote(v[i].name) +
           ", arguments:" + ListLiteral(v[i].arguments) + "}";
  }
  return out + "}";
}

// Both lists are taken by value, so sorting leaves the caller's data alone. Duplicates count even
// when order does not: with sorted set, {a, a, b} matches {b, a, a} but not {a, b}. On a mismatch
// the message shows the sorted lists, not the recorded order.
base::Status Compare(std::vector<std::string> expected, std::vector<std::string> got, bool sorted) {
  if (sorted) {
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
  }
  if (expected == got) return base::OkStatus();
  return base::FailedPrecondition("expected " + ListLiteral(expected) + ", got " + ListLiteral(got));
}

std::vector<std::string> Vec(const std::deque<std::string>& d) { return {d.begin(), d.end()}; }

// The reference doubles as the ID and the only tag, so a later inspect by the same string finds
// the pulled image.
EngineImageDetails ImageFromRef(const std::string& r) {
  EngineImageDetails d;
  d.Id = r;
  d.RepoTags = {r};
  d.Size = d.VirtualSize = 1024;
  d.Config = EngineImageConfig{};
  return d;
}

// Maps a status filter to the Status text the client writes itself: StartContainer sets "Up",
// StopContainer sets "Exited", and CreateContainer leaves it empty, which is what "created" looks
// for. Any other filter value must equal the text exactly.
bool StatusMatches(const std::string& want, const std::string& status) {
  if (want == "running") return status.starts_with("Up");
  if (want == "exited") return status.starts_with("Exited");
  if (want == "created") return status.empty();
  return status == want;
}

}  // namespace

// Derives the ID from the name alone with a 64-bit FNV-1a hash, so a test can compute it before
// the container exists. CreateContainer hashes the name with its leading slash, and a test must
// pass that same form.
std::string GetFakeContainerID(const std::string& stored_name) {
  uint64_t h = 14695981039346656037ULL;  // the FNV-1a 64-bit offset basis
  // The unsigned char matters: a plain char may be signed, and a byte above 0x7f would then
  // sign-extend and flip the upper bits of the hash.
  for (unsigned char c : stored_name) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // Sixteen hex digits and the terminator fit with room to spare. The value is not zero-padded, so
  // an ID can be shorter than sixteen characters.
  char buf[24];
  std::snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(h));
  return buf;
}

FakeDockerClient::FakeDockerClient() : clock_(&base::clock::RealClock::Get()) {
  base::MutexLock l(mu_);
  version_.Version = "1.11.2";
  version_.ApiVersion = "1.22";
}

// Stores the pointer without taking ownership; the clock must outlive its use here. Returning the
// client lets the With calls be chained.
FakeDockerClient& FakeDockerClient::WithClock(base::clock::Clock* clock) {
  base::MutexLock l(mu_);
  clock_ = clock;
  return *this;
}

FakeDockerClient& FakeDockerClient::WithVersion(std::string version, std::string api_version) {
  base::MutexLock l(mu_);
  // Starting from an empty record drops every other version field set earlier, rather than mixing
  // old and new.
  version_ = EngineVersion{};
  version_.Version = std::move(version);
  version_.ApiVersion = std::move(api_version);
  return *this;
}

FakeDockerClient& FakeDockerClient::WithTraceDisabled() {
  base::MutexLock l(mu_);
  trace_ = false;
  return *this;
}

// Arms one failure for the next call that checks this key. A second injection under the same key
// before that call replaces the first; they do not queue up.
void FakeDockerClient::InjectError(const std::string& key, base::Status err) {
  base::MutexLock l(mu_);
  errors_[key] = std::move(err);
}

// Merges into the errors already armed: keys missing from errs keep theirs.
void FakeDockerClient::InjectErrors(const std::map<std::string, base::Status>& errs) {
  base::MutexLock l(mu_);
  for (const auto& [k, v] : errs) errors_[k] = v;
}

void FakeDockerClient::ClearErrors() {
  base::MutexLock l(mu_);
  errors_.clear();
}

void FakeDockerClient::ClearCalls() {
  base::MutexLock l(mu_);
  called_.clear();
  pulled_.clear();
  created_.clear();
  started_.clear();
  stopped_.clear();
  removed_.clear();
}

// Replaces all containers and both lists; the caller must hold mu_. Running decides which list a
// summary lands in.
void FakeDockerClient::SetContainers(std::vector<FakeContainer> cs) {
  containers_.clear();
  running_.clear();
  exited_.clear();
  for (auto& c : cs) {
    // Must come before the read of c.Config->Labels below, as Convert is what guarantees that
    // Config is present.
    containers_[c.ID] = Convert(c);
    EngineContainerSummary s;
    s.Id = c.ID;
    s.Names = {c.Name};
    s.Labels = c.Config->Labels;
    (c.Running ? running_ : exited_).push_back(std::move(s));
  }
}

void FakeDockerClient::SetFakeContainers(std::vector<FakeContainer> cs) {
  base::MutexLock l(mu_);
  SetContainers(std::move(cs));
}

void FakeDockerClient::SetFakeRunningContainers(std::vector<FakeContainer> cs) {
  // Overrides whatever the test put in Running, so exited_ ends up empty. The argument is a
  // private copy and needs no lock yet.
  for (auto& c : cs) c.Running = true;
  base::MutexLock l(mu_);
  SetContainers(std::move(cs));
}

// Adds to the images already there. Details are stored under the ID only, so an inspect by one of
// the tags finds nothing unless the tag equals the ID.
void FakeDockerClient::InjectImages(const std::vector<EngineImageSummary>& images) {
  base::MutexLock l(mu_);
  for (const auto& i : images) {
    images_.push_back(i);
    EngineImageDetails d;
    d.Id = i.Id;
    d.RepoTags = i.RepoTags;
    d.Size = d.VirtualSize = 1024;
    d.Config = EngineImageConfig{};
    image_inspects_[i.Id] = d;
  }
}

// Credentials are filed under the image's ID, but PullImage looks them up by the reference it is
// given. The check therefore applies only when the ID in the test data is the very string that
// will be pulled.
void FakeDockerClient::MakeImagesPrivate(const std::vector<EngineImageSummary>& images, const EngineAuthConfig& a) {
  base::MutexLock l(mu_);
  for (const auto& i : images) private_images_[i.Id] = a;
}

void FakeDockerClient::ResetImages() {
  base::MutexLock l(mu_);
  images_.clear();
  image_inspects_.clear();
  private_images_.clear();
}

// The counterpart of InjectImages: takes full details and derives the list entry from them, so
// both views know the image.
void FakeDockerClient::InjectImageInspects(const std::vector<EngineImageDetails>& inspects) {
  base::MutexLock l(mu_);
  for (const auto& d : inspects) {
    EngineImageSummary s;
    s.Id = d.Id;
    s.RepoTags = d.RepoTags;
    s.Size = s.VirtualSize = 1024;
    images_.push_back(s);
    image_inspects_[d.Id] = d;
  }
}

void FakeDockerClient::InjectImageHistory(std::map<std::string, std::vector<EngineImageHistoryEntry>> h) {
  base::MutexLock l(mu_);
  history_ = std::move(h);
}

void FakeDockerClient::SetInfo(EngineInfo info) {
  base::MutexLock l(mu_);
  info_ = std::move(info);
}

// A set record answers every InspectExec whatever ID is asked for; nullopt restores the default
// answer.
void FakeDockerClient::SetExecInspect(std::optional<EngineExecDetails> d) {
  base::MutexLock l(mu_);
  exec_inspect_ = std::move(d);
}

void FakeDockerClient::SetSleep(bool on) {
  base::MutexLock l(mu_);
  sleep_ = on;
}

// Compares names in call order and ignores arguments. Only the last kMaxTrace calls are kept, and
// with tracing disabled the list does not grow, so long runs need ClearCalls in between.
base::Status FakeDockerClient::AssertCalls(const std::vector<std::string>& calls) const {
  base::MutexLock l(mu_);
  std::vector<std::string> got;
  for (const auto& c : called_) got.push_back(c.name);
  return Compare(calls, got, false);
}

base::Status FakeDockerClient::AssertCallDetails(const std::vector<CalledDetail>& calls) const {
  base::MutexLock l(mu_);
  std::vector<CalledDetail> got(called_.begin(), called_.end());
  if (got == calls) return base::OkStatus();
  return base::FailedPrecondition("expected " + DetailsLiteral(calls) + ", got " + DetailsLiteral(got));
}

// Turns recorded IDs into the container names parsed out of the stored names; the caller must hold
// mu_. An ID no longer in containers_, for instance after a removal, is parsed as if it were the
// name itself. One name that does not parse fails the whole conversion.
base::Result<std::vector<std::string>> FakeDockerClient::IdsToNames(const std::deque<std::string>& ids) const {
  std::vector<std::string> names;
  for (const auto& id : ids) {
    auto it = containers_.find(id);
    std::string stored = it == containers_.end() ? id : it->second.Name;
    auto parsed = ParseDockerName(stored);
    if (!parsed.ok()) return base::InvalidArgument("unexpected error: " + parsed.status().message());
    names.push_back(parsed->name.ContainerName);
  }
  return names;
}

base::Status FakeDockerClient::AssertCreatedByNameWithOrder(const std::vector<std::string>& names) const {
  base::MutexLock l(mu_);
  UNICORV_ASSIGN_OR_RETURN(auto got, IdsToNames(created_));
  return Compare(names, got, false);
}

base::Status FakeDockerClient::AssertCreatedByName(std::vector<std::string> names) const {
  base::MutexLock l(mu_);
  UNICORV_ASSIGN_OR_RETURN(auto got, IdsToNames(created_));
  return Compare(std::move(names), got, true);
}

base::Status FakeDockerClient::AssertStoppedByName(std::vector<std::string> names) const {
  base::MutexLock l(mu_);
  UNICORV_ASSIGN_OR_RETURN(auto got, IdsToNames(stopped_));
  return Compare(std::move(names), got, true);
}

// Compares raw IDs, so unlike AssertStoppedByName it does not depend on names that parse.
base::Status FakeDockerClient::AssertStopped(std::vector<std::string> ids) const {
  base::MutexLock l(mu_);
  return Compare(std::move(ids), Vec(stopped_), true);
}

base::Status FakeDockerClient::AssertImagesPulled(std::vector<std::string> refs) const {
  base::MutexLock l(mu_);
  return Compare(std::move(refs), Vec(images_pulled_), true);
}

// Expects the full text PullImage records, that is the reference, " using " and the JSON of the
// credentials without their secrets.
base::Status FakeDockerClient::AssertImagesPulledMsgs(std::vector<std::string> msgs) const {
  base::MutexLock l(mu_);
  return Compare(std::move(msgs), Vec(pulled_), true);
}

std::vector<std::string> FakeDockerClient::ExecCmd() const {
  base::MutexLock l(mu_);
  return exec_cmd_;
}

// Counts what the trace still holds, so the result stops growing at kMaxTrace.
size_t FakeDockerClient::CallCount() const {
  base::MutexLock l(mu_);
  return called_.size();
}

// The caller must hold mu_. Callers record before they check for an injected error, so failed
// calls appear in the trace as well.
void FakeDockerClient::Called(const std::string& key, std::vector<std::string> args) {
  if (!trace_) return;
  called_.push_back(CalledDetail{key, std::move(args)});
  // Pushing first and dropping the oldest after keeps the size at kMaxTrace at most.
  if (called_.size() > kMaxTrace) called_.pop_front();
}

// Hands out an armed error once and erases it, so a retry of the same call succeeds. The caller
// must hold mu_.
base::Status FakeDockerClient::Injected(const std::string& key) {
  auto it = errors_.find(key);
  if (it == errors_.end()) return base::OkStatus();
  base::Status err = std::move(it->second);
  errors_.erase(it);
  return err;
}

void FakeDockerClient::Trace(std::deque<std::string>& list, std::string id) {
  if (!trace_) return;
  list.push_back(std::move(id));
  if (list.size() > kMaxTrace) list.pop_front();
}

// Simulates the engine's latency in milliseconds, drawn from a normal distribution around mean.
// With (100, 25, 25) a draw of 1 sleeps 125 ms, while a draw of -4 gives 0 and is raised to the
// floor of 25. Callers still hold mu_, so other calls wait as well.
void FakeDockerClient::Sleep(int mean, int dev, int floor) {
  if (!sleep_) return;
  // One generator per thread, seeded on first use, needs no lock of its own.
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::normal_distribution<double> n(0, 1);
  int ms = static_cast<int>(n(rng) * dev + mean);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max(ms, floor)));
}

Timestamp FakeDockerClient::Now() const { return FromTime(clock_->Now()); }

base::Status FakeDockerClient::AttachToContainer(const Ctx&, const std::string&, const EngineAttachOptions&,
                                                 const StreamOptions& s) {
  {
    base::MutexLock l(mu_);
    Called("attach");
  }
  // Runs after the inner scope has released mu_, so a callback that calls the client again does
  // not block on this call's lock.
  if (s.Done) s.Done(base::OkStatus());
  return base::OkStatus();
}

base::Result<EngineContainerCreateResponse> FakeDockerClient::CreateContainer(const Ctx&,
                                                                              EngineContainerCreateConfig& c) {
  base::MutexLock l(mu_);
  Called("create");
  // Checked before any change, so an injected failure leaves no container behind.
  UNICORV_RETURN_IF_ERROR(Injected("create"));
  std::string name = "/" + c.Name;
  std::string id = GetFakeContainerID(name);
  Trace(created_, id);
  Timestamp now = Now();
  EngineConfig cfg = c.Config.value_or(EngineConfig{});
  EngineContainerSummary s;
  s.Id = id;
  s.Names = {name};
  s.Image = cfg.Image;
  s.Created = now.unix_seconds;
  s.Labels = cfg.Labels;
  s.State = "Created";
  // A created container is listed with the running ones, newest first, although its details say it
  // is not running. Its empty Status is what sets it apart, and StopContainer can move it from
  // here before it ever started.
  running_.insert(running_.begin(), s);
  FakeContainer f;
  f.ID = id;
  f.Name = name;
  f.Config = cfg;
  f.HostConfig = c.HostConfig;
  f.CreatedAt = now;
  containers_[id] = Convert(f);
  Sleep(100, 25, 25);
  return EngineContainerCreateResponse{id, {}};
}

// Each exec gets the same fixed ID, and only the latest command is kept for ExecCmd.
base::Result<EngineExecCreateResponse> FakeDockerClient::CreateExec(const Ctx&, const std::string&,
                                                                    const EngineExecConfig& c) {
  base::MutexLock l(mu_);
  exec_cmd_ = c.Cmd;
  Called("create_exec");
  return EngineExecCreateResponse{"12345678"};
}

base::Result<std::vector<EngineImageHistoryEntry>> FakeDockerClient::ImageHistory(const Ctx&, const std::string& id) {
  base::MutexLock l(mu_);
  Called("image_history");
  auto it = history_.find(id);
  // An image without injected history yields an empty list, not an error.
  return it == history_.end() ? std::vector<EngineImageHistoryEntry>{} : it->second;
}

base::Result<EngineInfo> FakeDockerClient::Info(const Ctx&) {
  base::MutexLock l(mu_);
  return info_;
}

base::Result<EngineContainerDetails> FakeDockerClient::InspectContainer(const Ctx&, const std::string& id) {
  base::MutexLock l(mu_);
  Called("inspect_container");
  UNICORV_RETURN_IF_ERROR(Injected("inspect_container"));
  auto it = containers_.find(id);
  if (it == containers_.end()) return base::NotFound("container " + Quote(id) + " not found");
  return it->second;
}

base::Result<EngineExecDetails> FakeDockerClient::InspectExec(const Ctx&, const std::string& id) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Injected("inspect_exec"));
  if (exec_inspect_) return *exec_inspect_;
  // No record was set: the exec ran to its end with 0.
  EngineExecDetails d;
  d.ID = id;
  return d;
}

// Takes no lock and records nothing itself, since the call it forwards to does both. Image details
// share one map for IDs and references.
base::Result<EngineImageDetails> FakeDockerClient::InspectImageByID(const Ctx& ctx, const std::string& id) {
  return InspectImageByRef(ctx, id);
}

base::Result<EngineImageDetails> FakeDockerClient::InspectImageByRef(const Ctx&, const std::string& ref) {
  base::MutexLock l(mu_);
  Called("inspect_image");
  UNICORV_RETURN_IF_ERROR(Injected("inspect_image"));
  auto it = image_inspects_.find(ref);
  if (it == image_inspects_.end()) return ImageNotFoundError(ref);
  return it->second;
}

// A container must pass all the given filters. An empty "id" list means no filter, and "status"
// counts only when it has exactly one value.
base::Result<std::vector<EngineContainerSummary>> FakeDockerClient::ListContainers(
    const Ctx&, const EngineContainerListOptions& o) {
  base::MutexLock l(mu_);
  Called("list");
  UNICORV_RETURN_IF_ERROR(Injected("list"));
  // Filtered before they are copied: a listing of one pod's containers
  // copies those, not every container of the node.
  const std::vector<std::string>* ids = nullptr;
  if (auto it = o.Filters.find("id"); it != o.Filters.end() && !it->second.empty()) ids = &it->second;
  const std::string* status = nullptr;
  if (auto it = o.Filters.find("status"); it != o.Filters.end() && it->second.size() == 1) status = &it->second[0];
  std::vector<std::pair<std::string, std::string>> want;
  if (auto it = o.Filters.find("label"); it != o.Filters.end()) {
    for (const auto& v : it->second) {
      size_t eq = v.find('=');
      // A label filter needs exactly one equals sign: "app=web" becomes the pair app and web,
      // while "app" and "a=b=c" fail the whole listing.
      if (eq == std::string::npos || v.find('=', eq + 1) != std::string::npos) {
        return base::InvalidArgument("invalid label filter " + Quote(v));
      }
      want.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    }
  }
  auto keep = [&](const EngineContainerSummary& s) {
    if (ids && std::find(ids->begin(), ids->end(), s.Id) == ids->end()) return false;
    if (status && !StatusMatches(*status, s.Status)) return false;
    for (const auto& [k, v] : want) {
      auto lit = s.Labels.find(k);
      // A missing label compares as an empty value, so the filter "app=" also keeps containers
      // that have no app label.
      if ((lit == s.Labels.end() ? std::string_view() : std::string_view(lit->second)) != v) return false;
    }
    return true;
  };
  std::vector<EngineContainerSummary> out;
  for (const auto& s : running_) {
    if (keep(s)) out.push_back(s);
  }
  // Stopped containers are searched only on request, so a status filter of "exited" finds nothing
  // unless All is set.
  if (o.All) {
    for (const auto& s : exited_) {
      if (keep(s)) out.push_back(s);
    }
  }
  return out;
}

base::Result<std::vector<EngineImageSummary>> FakeDockerClient::ListImages(const Ctx&, const EngineImageListOptions&) {
  base::MutexLock l(mu_);
  Called("list_images");
  UNICORV_RETURN_IF_ERROR(Injected("list_images"));
  return images_;
}

base::Status FakeDockerClient::Logs(const Ctx&, const std::string&, const EngineLogsOptions& o,
                                     const StreamOptions& s) {
  base::MutexLock l(mu_);
  Called("logs");
  UNICORV_RETURN_IF_ERROR(Injected("logs"));
  // Keeps the options of the last successful call for LastLogsOptions; nothing is written to the
  // streams.
  last_logs_ = {o, s.RawTerminal};
  return base::OkStatus();
}

std::pair<EngineLogsOptions, bool> FakeDockerClient::LastLogsOptions() const {
  base::MutexLock l(mu_);
  return last_logs_;
}

base::Status FakeDockerClient::PullImage(const Ctx&, const std::string& image, const EngineAuthConfig& auth,
                                         const EngineImagePullOptions&) {
  base::MutexLock l(mu_);
  Called("pull");
  UNICORV_RETURN_IF_ERROR(Injected("pull"));
  if (auto it = private_images_.find(image); it != private_images_.end()) {
    // Wrong credentials look the same to the caller as an image that does not exist. Only user
    // name and password are compared.
    if (it->second.Username != auth.Username || it->second.Password != auth.Password) return ImageNotFoundError(image);
  }
  image_inspects_[image] = ImageFromRef(image);
  if (trace_) {
    // Secrets never reach the trace.
    EngineAuthConfig shown;
    shown.Username = auth.Username;
    shown.Email = auth.Email;
    shown.ServerAddress = auth.ServerAddress;
    auto json = machinery::reflect::ToJson(shown);
    pulled_.push_back(image + " using " + (json.ok() ? *json : std::string("{}")));
    if (pulled_.size() > kMaxTrace) pulled_.pop_front();
  }
  EngineImageSummary s;
  s.Id = image;
  s.RepoTags = {image};
  s.Size = s.VirtualSize = 1024;
  images_.push_back(s);
  // Recorded even with tracing disabled, unlike the messages above, so AssertImagesPulled works
  // either way.
  images_pulled_.push_back(image);
  if (images_pulled_.size() > kMaxTrace) images_pulled_.pop_front();
  return base::OkStatus();
}

base::Status FakeDockerClient::RemoveContainer(const Ctx&, const std::string& id, const EngineContainerRemoveOptions&) {
  base::MutexLock l(mu_);
  Called("remove");
  UNICORV_RETURN_IF_ERROR(Injected("remove"));
  auto it = std::find_if(exited_.begin(), exited_.end(), [&](const auto& s) { return s.Id == id; });
  // Only a stopped container can be removed. One that is running, merely created or unknown gets
  // this same error and stays as it was.
  if (it == exited_.end()) return base::FailedPrecondition("container not stopped");
  containers_.erase(id);
  exited_.erase(it);
  Trace(removed_, id);
  return base::OkStatus();
}

base::Result<std::vector<EngineImageDeleteEntry>> FakeDockerClient::RemoveImage(const Ctx&, const std::string& image,
                                                                                const EngineImageRemoveOptions& o) {
  base::MutexLock l(mu_);
  // Doubled braces are fmt's escape for literal ones; the second argument reads like {Force:true
  // PruneChildren:false}, the form AssertCallDetails must be given.
  Called("remove_image", {image, fmt::format("{{Force:{} PruneChildren:{}}}", o.Force, o.PruneChildren)});
  UNICORV_RETURN_IF_ERROR(Injected("remove_image"));
  auto it = std::find_if(images_.begin(), images_.end(), [&](const auto& s) { return s.Id == image; });
  // Removing an image that is not listed is no error: the reply names it as deleted all the same.
  if (it != images_.end()) images_.erase(it);
  EngineImageDeleteEntry e;
  e.Deleted = image;
  return std::vector<EngineImageDeleteEntry>{e};
}

base::Status FakeDockerClient::ResizeContainerTTY(const Ctx&, const std::string&, unsigned, unsigned) {
  base::MutexLock l(mu_);
  Called("resize_container");
  return base::OkStatus();
}

base::Status FakeDockerClient::ResizeExecTTY(const Ctx&, const std::string&, unsigned, unsigned) {
  base::MutexLock l(mu_);
  Called("resize_exec");
  return base::OkStatus();
}

base::Status FakeDockerClient::StartContainer(const Ctx&, const std::string& id) {
  base::MutexLock l(mu_);
  Called("start");
  UNICORV_RETURN_IF_ERROR(Injected("start"));
  Trace(started_, id);
  Timestamp now = Now();
  auto it = containers_.find(id);
  EngineContainerDetails d;
  if (it != containers_.end()) {
    d = it->second;
  } else {
    // An unknown ID is accepted and gets details with the ID as its name. It gains no summary, so
    // it can be inspected but does not show up in listings.
    FakeContainer f;
    f.ID = id;
    f.Name = id;
    f.CreatedAt = now;
    d = Convert(f);
  }
  d.State.Running = true;
  // The test process's own ID, so code that looks the process up finds a live one.
  d.State.Pid = ::getpid();
  d.State.StartedAt = FormatDockerTimestamp(now);
  if (!d.NetworkSettings) d.NetworkSettings = EngineNetworkSettings{};
  d.NetworkSettings->IPAddress = "2.3.4.5";
  containers_[id] = d;
  // A container stopped before it ever ran (a kill racing its start) runs
  // again too, as an engine's would: listed as up, not exited.
  for (auto e = exited_.begin(); e != exited_.end();) {
    if (e->Id != id) {
      ++e;
      continue;
    }
    // The summary is moved out before its slot is erased, and erase returns the next element, so
    // the loop must not advance on this path.
    running_.insert(running_.begin(), std::move(*e));
    e = exited_.erase(e);
  }
  for (auto& s : running_) {
    // This text is what makes the "running" status filter match; it covers both freshly created
    // and restarted containers.
    if (s.Id == id) s.Status = "Up";
  }
  Sleep(200, 50, 50);
  return base::OkStatus();
}

base::Status FakeDockerClient::StartExec(const Ctx&, const std::string&, const EngineExecStartOptions&,
                                         const StreamOptions& s) {
  {
    base::MutexLock l(mu_);
    Called("start_exec");
  }
  // Called outside the lock for the same reason as in AttachToContainer. The exec counts as
  // finished successfully at once.
  if (s.Done) s.Done(base::OkStatus());
  return base::OkStatus();
}

// Ignores the grace period. Stopping an already stopped container succeeds and only renews its
// finish time.
base::Status FakeDockerClient::StopContainer(const Ctx&, const std::string& id, int64_t) {
  base::MutexLock l(mu_);
  Called("stop");
  UNICORV_RETURN_IF_ERROR(Injected("stop"));
  Trace(stopped_, id);
  std::vector<EngineContainerSummary> keep;
  // Splits the list in two: matches go to the front of exited_, the rest keep their order in keep.
  // Elements are moved from, so running_ must be replaced right after the loop.
  for (auto& s : running_) {
    if (s.Id == id) {
      s.Status = "Exited";
      exited_.insert(exited_.begin(), std::move(s));
    } else {
      keep.push_back(std::move(s));
    }
  }
  running_ = std::move(keep);
  auto it = containers_.find(id);
  if (it != containers_.end()) {
    it->second.State.FinishedAt = FormatDockerTimestamp(Now());
    it->second.State.Running = false;
  } else {
    Timestamp now = FromTime(std::chrono::system_clock::now());
    FakeContainer f;
    f.ID = id;
    f.Name = id;
    // A container nobody created still gets plausible details: started one second before it
    // finished.
    f.StartedAt = Timestamp{now.unix_seconds - 1, now.nanos};
    f.FinishedAt = now;
    containers_[id] = Convert(f);
  }
  Sleep(200, 50, 50);
  return base::OkStatus();
}

// Leaves no entry in the trace, so expected call lists must not include it; an injected "version"
// error still applies.
base::Result<EngineVersion> FakeDockerClient::Version(const Ctx&) {
  base::MutexLock l(mu_);
  UNICORV_RETURN_IF_ERROR(Injected("version"));
  return version_;
}

}  // namespace unicorv::pkg::corvlet::devedaruza::libdocker
