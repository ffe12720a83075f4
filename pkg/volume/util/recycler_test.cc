// Following a scrubber pod: how each change of the pod, each event about
// it and the stream's end decide the recycling, and that the pod goes on
// every way out once created.
#include "pkg/volume/util/recycler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "machinery/api/errors/errors.h"
#include "machinery/api/resource/quantity.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/object.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::volume::util {
namespace {

namespace watch = machinery::watch;
using machinery::util::errors::Error;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The recycling loop reads the change's type, the phase and the message; the name serves only its
// log lines.
watch::Event PodIn(std::string_view type, const std::string& phase, const std::string& message = "") {
  v1::Pod p;
  p.ObjectMeta.Name = "recycler-for-pv1";
  p.Status.Phase = phase;
  p.Status.Message = message;
  return {std::string(type), machinery::runtime::MakeObject(p)};
}

watch::Event EventIn(std::string_view type, const std::string& kind, const std::string& message) {
  v1::Event e;
  e.Type = kind;
  e.Message = message;
  e.InvolvedObject.Name = "recycler-for-pv1";
  return {std::string(type), machinery::runtime::MakeObject(e)};
}

// Hands out a queue of the case's changes (closed after them when asked).
class FakeClient final : public RecyclerClient {
 public:
  // Records the pod even when create_error makes the call fail, so created counts attempts.
  Error CreatePod(const v1::Pod& pod) override {
    created.push_back(pod);
    return create_error;
  }
  Error DeletePod(const std::string& name, const std::string& ns) override {
    deleted.push_back(ns + "/" + name);
    return {};
  }
  void Event(const std::string& type, const std::string& message) override { events.push_back(type + " " + message); }
  // A watch error returns before the token is stored, so Stopped() stays false in that case and
  // tells nothing about the run.
  base::Result<std::shared_ptr<Events>> WatchPod(const std::string& name, const std::string& ns,
                                                 std::stop_token stop) override {
    watched = ns + "/" + name;
    if (!watch_error.ok()) return watch_error;
    // All changes are put in before anyone reads, so the queue needs room for every one of them;
    // the extra place keeps the capacity above zero for an empty list.
    auto q = std::make_shared<Events>(changes.size() + 1);
    for (auto& c : changes) q->Put(c);
    // Closing after the last change lets a run that found no ending change return instead of
    // waiting forever.
    if (close_after) q->Close();
    stop_ = std::move(stop);
    return q;
  }
  // Reads the token the run handed to WatchPod, so it shows whether the run requested the stop on
  // its way out.
  bool Stopped() const { return stop_.stop_requested(); }

  std::vector<watch::Event> changes;
  bool close_after = true;
  Error create_error;
  base::Status watch_error;
  std::vector<v1::Pod> created;
  std::vector<std::string> deleted, events;
  std::string watched;

 private:
  std::stop_token stop_;
};

TEST(RecycleVolume, TheFirstEndingChangeDecides) {
  // What the loop returns when Take() yields nothing more; the pod's name appears in quotes.
  const std::string gone = "recycler pod \"recycler-for-pv1\" watch channel had been closed";
  struct Case {
    const char* name;
    std::vector<watch::Event> changes;
    std::string want;  // "" for success
    std::vector<std::string> events;
  } cases[] = {
      {"succeeded", {PodIn(watch::kAdded, "Pending"), PodIn(watch::kModified, "Succeeded")}, "", {}},
      {"failed with its message", {PodIn(watch::kModified, "Failed", "boom")}, "boom", {}},
      {"failed without a message", {PodIn(watch::kModified, "Failed")}, "pod failed, pod.Status.Message unknown.", {}},
      {"deleted", {PodIn(watch::kAdded, "Running"), PodIn(watch::kDeleted, "Running")}, "recycler pod was deleted", {}},
      {"watch error carrying the pod", {PodIn(watch::kError, "Running")}, "recycler pod watcher failed", {}},
      {"stream ends first", {PodIn(watch::kAdded, "Running")}, gone, {}},
      // Only new events reach the volume, with their own type; an error
      // status in the stream is skipped.
      {"events relayed when added",
       {EventIn(watch::kAdded, "Warning", "Failed to pull image"), EventIn(watch::kModified, "Normal", "again"),
        {std::string(watch::kError), machinery::runtime::MakeObject(machinery::apis::meta::v1::Status{})},
        PodIn(watch::kModified, "Succeeded")},
       "",
       {"Warning Failed to pull image"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client;
    client.changes = c.changes;
    v1::Pod pod = NewPersistentVolumeRecyclerPodTemplate();
    auto st = RecycleVolumeByWatchingPodUntilCompletion("pv1", pod, client);
    // A successful status has an empty message, so one comparison covers both success and the
    // exact error text.
    EXPECT_EQ(st.message(), c.want);
    // The template names "default" as its namespace and only a generated name; the full name comes
    // from the volume "pv1".
    EXPECT_EQ(client.watched, "default/recycler-for-pv1");
    ASSERT_EQ(client.created.size(), 1u);
    EXPECT_EQ(client.created[0].ObjectMeta.Name, "recycler-for-pv1");
    EXPECT_EQ(client.created[0].ObjectMeta.GenerateName, "");
    // Exactly one deletion for each ending, even when the stream has already reported the pod as
    // deleted.
    EXPECT_THAT(client.deleted, ElementsAre("default/recycler-for-pv1"));
    EXPECT_EQ(client.events, c.events);
    EXPECT_TRUE(client.Stopped()) << "the watch outlived the run";
  }
}

// An earlier try's pod is followed; a refused creation or watch leaves
// nothing to delete.
TEST(RecycleVolume, CreationAndWatchFailures) {
  v1::Pod pod = NewPersistentVolumeRecyclerPodTemplate();
  // A namespace other than "default" shows that the pod's own one is kept for the deletion.
  pod.ObjectMeta.Namespace = "scrub";
  {
    FakeClient client;
    client.create_error = Error(machinery::api::errors::NewAlreadyExists({"", "pods"}, "recycler-for-pv1"));
    // The old pod has already finished, so its first change ends the run with success.
    client.changes = {PodIn(watch::kAdded, "Succeeded")};
    EXPECT_TRUE(RecycleVolumeByWatchingPodUntilCompletion("pv1", pod, client).ok());
    EXPECT_THAT(client.deleted, ElementsAre("scrub/recycler-for-pv1"));
  }
  {
    FakeClient client;
    // Any error but "already exists" returns before the guard is armed: no deletion, yet the watch
    // opened earlier is still stopped.
    client.create_error = base::Internal("quota exceeded");
    EXPECT_EQ(RecycleVolumeByWatchingPodUntilCompletion("pv1", pod, client).message(),
              "unexpected error creating recycler pod:  quota exceeded\n");
    EXPECT_THAT(client.deleted, IsEmpty());
    EXPECT_TRUE(client.Stopped());
  }
  {
    FakeClient client;
    client.watch_error = base::Unavailable("no watch");
    EXPECT_EQ(RecycleVolumeByWatchingPodUntilCompletion("pv1", pod, client).message(), "no watch");
    // Shows the order of the steps: the watch is asked for first, and its failure returns before
    // CreatePod.
    EXPECT_THAT(client.created, IsEmpty()) << "the pod was created without a watch on it";
    EXPECT_THAT(client.deleted, IsEmpty());
  }
  {
    // The pod's name is quoted with escapes, whatever the volume's name holds.
    FakeClient client;
    // With no changes queued the closed stream ends the run at once, and the message carries the
    // name built from a"b.
    EXPECT_EQ(RecycleVolumeByWatchingPodUntilCompletion("a\"b", pod, client).message(),
              "recycler pod \"recycler-for-a\\\"b\" watch channel had been closed");
  }
}

}  // namespace
}  // namespace unicorv::pkg::volume::util

namespace unicorv::pkg::volume::util {
namespace {

// The template's scrub command, run on a directory of our own in place of
// "/scrub": every entry goes, dot names included; a missing directory fails.
TEST(RecyclerTemplate, TheScrubCommandEmptiesTheVolume) {
  const v1::Pod pod = NewPersistentVolumeRecyclerPodTemplate();
  // Fatal checks, since the lines below index into these lists.
  ASSERT_EQ(pod.Spec.Containers.size(), 1u);
  const auto& c = pod.Spec.Containers[0];
  ASSERT_EQ(c.Command, std::vector<std::string>{"/bin/sh"});
  ASSERT_EQ(c.Args.size(), 2u);
  ASSERT_EQ(c.Args[0], "-c");
  ASSERT_EQ(c.VolumeMounts.size(), 1u);
  EXPECT_EQ(c.VolumeMounts[0].MountPath, "/scrub");
  EXPECT_TRUE(ValidateRecyclerPodTemplate(pod).ok());

  // The process id keeps test processes running side by side out of each other's directory; a
  // leftover under the same name is removed first.
  const auto dir = std::filesystem::temp_directory_path() / ("recycled-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto run = [&] {
    std::string cmd = c.Args[1];
    for (size_t at = 0; (at = cmd.find("/scrub", at)) != std::string::npos; at += dir.string().size()) {
      cmd.replace(at, 6, dir.string());
    }
    return ::unicorv::pkg::util::exec::New()->Command("/bin/sh", {"-c", cmd})->CombinedOutput().err.ok();
  };
  // The directory does not exist yet, so "test -e" fails and the command exits with 1.
  EXPECT_FALSE(run()) << "no volume at all";
  std::filesystem::create_directories(dir / "sub");
  // No pattern matches here; rm gets the patterns as plain names and -f keeps that from being an
  // error.
  EXPECT_TRUE(run()) << "an empty volume";
  // One name for each pattern: ".a" for ".[!.]*", "..b" for "..?*", "c" and "sub" for "*". The
  // file "sub/d" goes with its directory, which takes rm's -r.
  for (const char* name : {".a", "..b", "c", "sub/d"}) std::ofstream(dir / name) << "x";
  EXPECT_TRUE(run());
  // Looks at the directory itself rather than relying on the command's own final check.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

// The scrubber's deadline: whole GiB of the volume times the increment, never
// below the minimum.
TEST(RecyclerTemplate, TheDeadlineGrowsWithTheVolume) {
  // 2Gi gives exactly the minimum, 2 * 30 = 60. 2047Mi and 11263Mi each lie 1Mi below a whole GiB
  // and count as 1 and 10, so the results are 30, raised to 60, and 300.
  for (const auto& [size, want] : std::vector<std::pair<std::string, int64_t>>{
           {"", 60}, {"500Mi", 60}, {"2Gi", 60}, {"2047Mi", 60}, {"5Gi", 150}, {"10Gi", 300}, {"11263Mi", 300}}) {
    v1::PersistentVolume pv;
    // The empty size leaves the capacity out altogether, which must count as 0 GiB and give the
    // minimum.
    if (!size.empty()) pv.Spec.Capacity["storage"] = machinery::api::resource::MustParse(size);
    EXPECT_EQ(CalculateTimeoutForVolume(60, 30, pv), want) << (size.empty() ? "no storage capacity" : size);
  }
}

}  // namespace
}  // namespace unicorv::pkg::volume::util
