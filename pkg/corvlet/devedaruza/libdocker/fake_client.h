// The in-memory engine: every operation of the engine client contract over
// containers, images and execs held in memory; no process ever runs. For
// the runtime's unit tests, and selected by the endpoint "fake://".
//
// Records handed out are the caller's own copies. The call and lifecycle
// traces keep the newest kMaxTrace entries each, so a long-lived engine
// does not grow without end.
//
// Thread safety: one lock serialises every operation and control.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"
#include "pkg/corvlet/devedaruza/libdocker/matching.h"

namespace unicorv::pkg::corvlet::devedaruza::libdocker {

// What a container inspect record is made from.
struct FakeContainer {
  std::string ID;
  // Names are stored with a leading slash, and the ID hashes that stored form: CreateContainer
  // with Name "x" returns GetFakeContainerID("/x"), not the hash of "x".
  std::string Name;
  bool Running = false;
  int64_t ExitCode = 0;
  int64_t Pid = 0;
  std::optional<Timestamp> CreatedAt, StartedAt, FinishedAt;  // unset: the zero time
  // The labels in here are what the label filters of ListContainers match against, so a container
  // meant to be found by label needs a Config.
  std::optional<EngineConfig> Config;
  std::optional<EngineHostConfig> HostConfig;
};

struct CalledDetail {
  std::string name;
  // RemoveImage only: the reference and the options, as
  // "{Force:false PruneChildren:true}".
  std::vector<std::string> arguments;
  // Both members must match, arguments in order. An expected {"remove_image", {"x"}} therefore
  // differs from a recorded RemoveImage call, which also carries its options as a second argument.
  bool operator==(const CalledDetail&) const = default;
};

// The FNV-1a 64 hash of the stored name, lower-case hex.
std::string GetFakeContainerID(const std::string& stored_name);

class FakeDockerClient final : public Interface {
 public:
  // Bounds what the assertions can see: after 10005 ListImages calls, CallCount() is 10000 and the
  // five oldest entries are gone.
  static constexpr size_t kMaxTrace = 10000;

  FakeDockerClient();

  // Controls (tests only).
  FakeDockerClient& WithClock(base::clock::Clock* clock);
  FakeDockerClient& WithVersion(std::string version, std::string api_version);
  FakeDockerClient& WithTraceDisabled();
  // An injected error is used up by the call that returns it: after one injection under "create",
  // the first CreateContainer fails and the next succeeds. Keys are short operation names such as
  // "create" or "stop". One status is held per key, so two failures in a row need a second
  // injection after the first was returned.
  void InjectError(const std::string& key, base::Status err);
  void InjectErrors(const std::map<std::string, base::Status>& errs);
  void ClearErrors();
  void ClearCalls();
  // The Running flag decides where a container is listed: running ones show up without the All
  // option, the others only with it, after the running ones.
  void SetFakeContainers(std::vector<FakeContainer> containers);
  void SetFakeRunningContainers(std::vector<FakeContainer> containers);
  void InjectImages(const std::vector<EngineImageSummary>& images);
  // Only the user name and password are compared on a pull; a differing Email does not matter.
  // Wrong credentials give the image-not-found error, and the image stays absent to
  // InspectImageByRef until a pull succeeds.
  void MakeImagesPrivate(const std::vector<EngineImageSummary>& images, const EngineAuthConfig& auth);
  void ResetImages();
  void InjectImageInspects(const std::vector<EngineImageDetails>& inspects);
  void InjectImageHistory(std::map<std::string, std::vector<EngineImageHistoryEntry>> history);
  void SetInfo(EngineInfo info);
  void SetExecInspect(std::optional<EngineExecDetails> d);
  void SetSleep(bool on);

  // The assertions report through the returned Status and fail no test by themselves, so the
  // caller has to check it.
  base::Status AssertCalls(const std::vector<std::string>& calls) const;
  base::Status AssertCallDetails(const std::vector<CalledDetail>& calls) const;
  base::Status AssertCreatedByNameWithOrder(const std::vector<std::string>& names) const;
  base::Status AssertCreatedByName(std::vector<std::string> names) const;
  base::Status AssertStoppedByName(std::vector<std::string> names) const;
  base::Status AssertStopped(std::vector<std::string> ids) const;
  base::Status AssertImagesPulled(std::vector<std::string> refs) const;
  // A message is the reference, " using " and the credentials as JSON without the password: user
  // "u" pulling busybox:1 gives busybox:1 using {"username":"u"}, and empty credentials give {}.
  base::Status AssertImagesPulledMsgs(std::vector<std::string> msgs) const;
  std::vector<std::string> ExecCmd() const;
  // The options of the last Logs call, and whether it asked for raw
  // terminal output.
  std::pair<EngineLogsOptions, bool> LastLogsOptions() const;
  size_t CallCount() const;

  // The contract.
  base::Status AttachToContainer(const Ctx&, const std::string& id, const EngineAttachOptions&,
                                 const StreamOptions&) override;
  // Creating the same name twice does not fail: both calls return the same ID, and the listing
  // then holds two entries for it.
  base::Result<EngineContainerCreateResponse> CreateContainer(const Ctx&, EngineContainerCreateConfig& c) override;
  base::Result<EngineExecCreateResponse> CreateExec(const Ctx&, const std::string& id,
                                                    const EngineExecConfig& c) override;
  base::Result<std::vector<EngineImageHistoryEntry>> ImageHistory(const Ctx&, const std::string& id) override;
  base::Result<EngineInfo> Info(const Ctx&) override;
  base::Result<EngineContainerDetails> InspectContainer(const Ctx&, const std::string& id) override;
  base::Result<EngineExecDetails> InspectExec(const Ctx&, const std::string& id) override;
  base::Result<EngineImageDetails> InspectImageByID(const Ctx&, const std::string& id) override;
  // Compares the exact text, with no tag matching: after pulling "app:1", asking for "app" is not
  // found.
  base::Result<EngineImageDetails> InspectImageByRef(const Ctx&, const std::string& ref) override;
  // A created container is listed as running even before it is started. An id filter accepts any
  // of its values, while label filters must all hold. The engine's order wins over the filter's:
  // ids {"d", "a"} return a, then d. A label filter without "=" is an error, and "absent=" matches
  // containers lacking that label.
  base::Result<std::vector<EngineContainerSummary>> ListContainers(const Ctx&,
                                                                   const EngineContainerListOptions& o) override;
  base::Result<std::vector<EngineImageSummary>> ListImages(const Ctx&, const EngineImageListOptions&) override;
  base::Status Logs(const Ctx&, const std::string& id, const EngineLogsOptions&, const StreamOptions&) override;
  base::Status PullImage(const Ctx&, const std::string& image, const EngineAuthConfig& auth,
                         const EngineImagePullOptions&) override;
  // Refuses with "container not stopped" until StopContainer has run, even for a container that
  // was never started.
  base::Status RemoveContainer(const Ctx&, const std::string& id, const EngineContainerRemoveOptions&) override;
  // Takes away one entry per call, so an image pulled twice is still listed once afterwards. An
  // unknown reference succeeds too and is reported as deleted.
  base::Result<std::vector<EngineImageDeleteEntry>> RemoveImage(const Ctx&, const std::string& image,
                                                                const EngineImageRemoveOptions&) override;
  base::Status ResizeContainerTTY(const Ctx&, const std::string& id, unsigned h, unsigned w) override;
  base::Status ResizeExecTTY(const Ctx&, const std::string& id, unsigned h, unsigned w) override;
  // Also works after a stop that came before the first start: the container then runs and is
  // listed as "Up".
  base::Status StartContainer(const Ctx&, const std::string& id) override;
  base::Status StartExec(const Ctx&, const std::string& id, const EngineExecStartOptions&,
                         const StreamOptions&) override;
  base::Status StopContainer(const Ctx&, const std::string& id, int64_t grace) override;
  base::Result<EngineVersion> Version(const Ctx&) override;

 private:
  // Like the other private helpers, this must be entered with mu_ already held.
  void Called(const std::string& key, std::vector<std::string> args = {}) REQUIRES(mu_);
  base::Status Injected(const std::string& key) REQUIRES(mu_);
  void Trace(std::deque<std::string>& list, std::string id) REQUIRES(mu_);
  void Sleep(int mean, int dev, int floor) REQUIRES(mu_);
  Timestamp Now() const REQUIRES(mu_);
  void SetContainers(std::vector<FakeContainer> containers) REQUIRES(mu_);
  base::Result<std::vector<std::string>> IdsToNames(const std::deque<std::string>& ids) const REQUIRES(mu_);

  // Mutable so that the const assertions and getters can lock it too.
  mutable base::Mutex mu_;
  // A plain pointer that owns nothing: a clock given to WithClock must outlive this client.
  base::clock::Clock* clock_ GUARDED_BY(mu_);
  std::vector<EngineContainerSummary> running_ GUARDED_BY(mu_);
  std::vector<EngineContainerSummary> exited_ GUARDED_BY(mu_);
  // Holds one record per key, whereas the two summary lists above can hold the same ID more than
  // once.
  std::map<std::string, EngineContainerDetails> containers_ GUARDED_BY(mu_);
  std::map<std::string, EngineImageDetails> image_inspects_ GUARDED_BY(mu_);
  std::vector<EngineImageSummary> images_ GUARDED_BY(mu_);
  std::map<std::string, EngineAuthConfig> private_images_ GUARDED_BY(mu_);
  std::map<std::string, base::Status> errors_ GUARDED_BY(mu_);
  std::deque<CalledDetail> called_ GUARDED_BY(mu_);
  std::deque<std::string> pulled_ GUARDED_BY(mu_);
  bool trace_ GUARDED_BY(mu_) = true;
  std::deque<std::string> created_ GUARDED_BY(mu_), started_ GUARDED_BY(mu_), stopped_ GUARDED_BY(mu_),
      removed_ GUARDED_BY(mu_);
  std::deque<std::string> images_pulled_ GUARDED_BY(mu_);
  EngineVersion version_ GUARDED_BY(mu_);
  EngineInfo info_ GUARDED_BY(mu_);
  std::optional<EngineExecDetails> exec_inspect_ GUARDED_BY(mu_);
  std::vector<std::string> exec_cmd_ GUARDED_BY(mu_);
  std::pair<EngineLogsOptions, bool> last_logs_ GUARDED_BY(mu_);
  bool sleep_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::vector<EngineImageHistoryEntry>> history_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::corvlet::devedaruza::libdocker
