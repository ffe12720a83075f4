/*
 * Drives the reconciler's passes against the real desired and actual caches and the real
 * attach/detach executor, with a fake disk plug-in, clock, status updater and event recorder
 * around them. A test puts volumes straight into the actual state and pods into the desired state,
 * runs a pass through the fixture and compares the attach, detach and check calls the plug-in
 * logged. Operations run in the background, so the fixture waits for the executor before it reads
 * that log. Time moves when a test steps the fake clock, which makes the unmount deadline and the
 * sync period exact.
 */
#include "pkg/controller/volume/attachdetach/reconciler/reconciler.h"
#include "pkg/volume/testing/attach_only_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include <fmt/format.h>

#include "base/testing/log_capture.h"

namespace unicorv::pkg::controller::volume::attachdetach::reconciler {
namespace {

using namespace std::chrono_literals;
namespace oe = ::unicorv::pkg::volume::util::operationexecutor;
namespace volume = ::unicorv::pkg::volume;
namespace v1 = ::unicorv::pkg::api::v1;
using Error = ::unicorv::machinery::util::errors::Error;

// A disk plug-in for persistent volumes with a GCE disk source; it records
// every attach and detach.
class FakeDisks final : public volume::testing::AttachOnlyPlugin {
 public:
  // Serves as both attacher and detacher. The plug-in makes a new one for each request, so what
  // must last between calls sits in the FakeDisks behind d_, which has to outlive it.
  class Ops final : public volume::testing::AttachOnlyOps {
   public:
    explicit Ops(FakeDisks* d) : d_(d) {}
    base::Result<std::string> Attach(const volume::Spec& spec, const std::string& node) override {
      // The gate is waited on before mu_ is taken: an attach held here must not block Take or a
      // detach that needs the same lock.
      d_->attach_gate_.wait();
      base::MutexLock l(d_->mu_);
      d_->log_.push_back("attach " + spec.Name() + " " + node);
      return std::string("/dev/" + spec.Name());
    }
    base::Status Detach(const std::string& name, const std::string& node) override {
      base::MutexLock l(d_->mu_);
      d_->log_.push_back("detach " + name + " " + node);
      return base::OkStatus();
    }
    // Only the disks in `still_attached` are attached, wherever asked.
    base::Result<std::map<const volume::Spec*, bool>> VolumesAreAttached(
        const std::vector<std::shared_ptr<const volume::Spec>>& specs, const std::string& node) override {
      base::MutexLock l(d_->mu_);
      std::map<const volume::Spec*, bool> out;
      for (const auto& s : specs) {
        d_->log_.push_back("check " + s->Name() + " " + node);
        // Keyed by the address of the caller's own Spec, so the key is good for as long as the
        // caller keeps that object. A disk outside the set gets an explicit false rather than
        // being left out.
        out[s.get()] = d_->still_attached.count(s->Name()) > 0;
      }
      return out;
    }

   private:
    FakeDisks* d_;
  };
  base::Status Init(volume::VolumeHost*) override { return base::OkStatus(); }
  std::string GetPluginName() const override { return "corvane.internal/fake-disk"; }
  // PersistentVolume is tested first because it is null for an inline volume.
  bool CanSupport(const volume::Spec& s) const override {
    return s.PersistentVolume && s.PersistentVolume->Spec.PersistentVolumeSource.GCEPersistentDisk;
  }
  base::Result<std::unique_ptr<volume::Attacher>> NewAttacher() override {
    return std::unique_ptr<volume::Attacher>(std::make_unique<Ops>(this));
  }
  base::Result<std::unique_ptr<volume::Detacher>> NewDetacher() override {
    return std::unique_ptr<volume::Detacher>(std::make_unique<Ops>(this));
  }
  // The unique name is the plug-in's name, a slash and this value: a disk named "disk" becomes
  // "corvane.internal/fake-disk/disk", which is kUnique.
  base::Result<std::string> GetVolumeName(const volume::Spec& s) const override { return s.Name(); }
  void SetStillAttached(std::set<std::string> names) {
    base::MutexLock l(mu_);
    still_attached = std::move(names);
  }
  // Attaches wait until the returned promise is kept.
  std::promise<void> HoldAttaches() {
    // The plug-in keeps the shared future and the caller the promise. Call this before the pass
    // that starts the attach: an attach already under way has used the old gate, and attach_gate_
    // is not guarded by mu_.
    std::promise<void> p;
    attach_gate_ = p.get_future().share();
    return p;
  }
  // Empties the log as it hands it over, so a caller sees just the calls made since the last Take.
  std::vector<std::string> Take() {
    base::MutexLock l(mu_);
    return std::exchange(log_, {});
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> log_ GUARDED_BY(mu_);
  std::set<std::string> still_attached GUARDED_BY(mu_);
  // Open from the start: the promise is already kept and the shared state outlives it, so attaches
  // go straight through unless HoldAttaches swaps the gate.
  std::shared_future<void> attach_gate_ = [] {
    std::promise<void> open;
    open.set_value();
    return open.get_future().share();
  }();
};

class CountingUpdater final : public statusupdater::NodeStatusUpdater {
 public:
  // With `fail` set, a pass sees the status write refused and must not go on to detach; the
  // message then ends the expected log line.
  Error UpdateNodeStatuses() override {
    ++calls;
    return fail ? Error(base::Unavailable("node status write refused")) : Error();
  }
  int calls = 0;
  bool fail = false;
};

class FakeRecorder final : public client::tools::record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object&, const std::string& type, const std::string& reason,
             const std::string& message) override {
    // `events` and `texts` grow together, so one index in both belongs to one event. The lock is
    // needed because the executor holds this recorder too and works on other threads.
    base::MutexLock l(mu_);
    events.push_back(type + " " + reason);
    texts.push_back(message);
  }
  void PastEvent(const machinery::runtime::Object& o, base::clock::Time, const std::string& t, const std::string& r,
                 const std::string& m) override {
    // mu_ is not taken here because Event takes it.
    Event(o, t, r, m);
  }
  base::Mutex mu_;
  std::vector<std::string> events GUARDED_BY(mu_);
  std::vector<std::string> texts GUARDED_BY(mu_);
};

// The GCE disk source is what makes FakeDisks accept the volume; the access modes decide whether a
// second node may attach it while a first one holds it.
std::shared_ptr<const volume::Spec> Disk(const std::string& name, std::vector<std::string> modes) {
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Name = name;
  pv->Spec.AccessModes = std::move(modes);
  pv->Spec.PersistentVolumeSource.GCEPersistentDisk = v1::GCEPersistentDiskVolumeSource{};
  return std::make_shared<const volume::Spec>(volume::NewSpecFromPersistentVolume(pv, false));
}

class Fixture {
 public:
  explicit Fixture(Options o = {})
      : executor_(&plugins_, recorder_, [this](const std::string& name) -> base::Result<v1::Node> {
          // The executor looks the node up here for the safety check before a detach, so the
          // counter tells a checked detach from a forced one. The node returned has a name and no
          // status, so it reports no volume in use and the check lets the detach through.
          ++safety_checks_;
          v1::Node n;
          n.ObjectMeta.Name = name;
          return n;
        }) {
    EXPECT_TRUE(plugins_.InitPlugins({disks_}, nullptr).ok());
    // Replaces whatever clock the options came with. The reconciler and the actual state have to
    // run on the same clock, or stepping it would not move the waits as the tests expect.
    o.clock = &clock_;
    r_ = std::make_unique<Reconciler>(o, &dsw_, &asw_, &executor_, &updater_, recorder_);
    dsw_.AddNode("a", false);
    dsw_.AddNode("b", false);
  }
  void Want(const std::string& pod, std::shared_ptr<const volume::Spec> spec, const std::string& node) {
    // The pod's name doubles as the key it is stored under, so DeletePod takes the same string.
    auto p = std::make_shared<v1::Pod>();
    p->ObjectMeta.Name = pod;
    ASSERT_TRUE(dsw_.AddPod(pod, p, spec, node).ok());
  }
  // Waits for the operations the pass started, so the calls returned are complete and their
  // outcome is in the actual state before the next pass. It must not be used while attaches are
  // held, as the wait would not end.
  std::vector<std::string> Pass() {
    r_->Reconcile();
    executor_.WaitForCompletion();
    return disks_->Take();
  }
  // A pass with the attachment check when due.
  std::vector<std::string> Step() {
    r_->Step();
    executor_.WaitForCompletion();
    return disks_->Take();
  }

  // The order of these members matters. They are built from the top down, and the caches and the
  // executor take the addresses of the clock and the plug-ins above them; they are destroyed from
  // the bottom up, so the reconciler goes before everything it points to.
  base::clock::FakeClock clock_;
  std::shared_ptr<FakeDisks> disks_ = std::make_shared<FakeDisks>();
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  volume::VolumePluginMgr plugins_;
  cache::DesiredStateOfWorld dsw_{&plugins_};
  cache::ActualStateOfWorld asw_{&clock_};
  int safety_checks_ = 0;
  oe::AttachDetachExecutor executor_;
  CountingUpdater updater_;
  std::unique_ptr<Reconciler> r_;
};

const std::string kUnique = "corvane.internal/fake-disk/disk";

// A single-node disk wanted on b while attached to a waits for its detach;
// the refusal is reported once per pod, not every pass.
TEST(ReconcilerTest, SingleNodeVolumesWaitForTheOtherNode) {
  struct Case {
    std::string name;
    std::vector<std::string> modes;
    bool waits;
  };
  for (const auto& c : std::vector<Case>{{"ReadWriteOnce", {"ReadWriteOnce"}, true},
                                         {"ReadWriteMany", {"ReadWriteOnce", "ReadWriteMany"}, false},
                                         {"no modes", {}, false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto spec = Disk("disk", c.modes);
    ASSERT_TRUE(f.asw_.MarkVolumeAsAttached(kUnique, spec, "a", "/dev/disk").ok());
    f.Want("p1", spec, "a");
    f.Want("p2", spec, "b");
    f.Want("p3", spec, "b");
    // Where a second node is allowed, the disk goes to b at once although a holds it. Both p2 and
    // p3 want it there, yet that makes one attach, not two.
    if (!c.waits) {
      EXPECT_EQ(f.Pass(), std::vector<std::string>{"attach disk b"});
      continue;
    }
    // Two passes are run, and the two events below are one for p2 and one for p3. Had the second
    // pass reported them again there would be four.
    EXPECT_TRUE(f.Pass().empty());
    EXPECT_TRUE(f.Pass().empty());
    {
      base::MutexLock l(f.recorder_->mu_);
      EXPECT_EQ(f.recorder_->events, (std::vector<std::string>{"Warning FailedAttachVolume", "Warning FailedAttachVolume"}));
    }
    f.dsw_.DeletePod("p1", kUnique, "a");  // a no longer wants it and does not use it
    // MarkVolumeAsAttached leaves the volume marked as mounted, so the mark has to be cleared or
    // the detach would wait for the deadline.
    ASSERT_TRUE(f.asw_.SetVolumeMountedByNode(kUnique, "a", false, true).ok());
    // The attach follows the detach: in the same pass when the detach has
    // already finished by the time the pass reaches b, else in the next.
    auto done = f.Pass();
    EXPECT_EQ(f.safety_checks_, 1);  // not timed out: the node's use was checked
    if (done.size() == 1) {
      auto next = f.Pass();
      done.insert(done.end(), next.begin(), next.end());
    }
    // Whichever pass the attach fell in, the order is fixed: b may not get the disk while a still
    // has it.
    EXPECT_EQ(done, (std::vector<std::string>{"detach disk a", "attach disk b"}));
  }
}

// Past the sync period the plug-ins are asked about every attached volume;
// one that is no longer attached leaves the actual state, so the next pass
// attaches it again. Disabled, or under a second, nothing is asked.
TEST(ReconcilerTest, AttachedVolumesAreVerifiedEverySyncPeriod) {
  const std::string other = "corvane.internal/fake-disk/other";
  Fixture f;
  auto disk = Disk("disk", {"ReadWriteOnce"});
  auto gone = Disk("other", {"ReadWriteOnce"});
  ASSERT_TRUE(f.asw_.MarkVolumeAsAttached(kUnique, disk, "a", "/dev/disk").ok());
  ASSERT_TRUE(f.asw_.MarkVolumeAsAttached(other, gone, "b", "/dev/other").ok());
  f.Want("p1", disk, "a");
  f.Want("p2", gone, "b");
  f.disks_->SetStillAttached({"disk"});
  // Both volumes are wanted and attached where they should be, so the pass itself has nothing to
  // do and any call returned would be a check.
  EXPECT_TRUE(f.Step().empty());
  f.clock_.Step(1min);
  EXPECT_TRUE(f.Step().empty()) << "exactly the period: not yet";
  f.clock_.Step(1s);
  auto calls = f.Step();
  // The checks of the two nodes may be logged in either order.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"check disk a", "check other b"}));
  EXPECT_TRUE(f.asw_.VolumeNodeExists(kUnique, "a"));
  EXPECT_FALSE(f.asw_.VolumeNodeExists(other, "b"));
  // Step runs the pass before the check, so the step that found the disk gone had already passed
  // it over as attached. The attach therefore falls to this one.
  EXPECT_EQ(f.Step(), std::vector<std::string>{"attach other b"});
  f.clock_.Step(30s);
  EXPECT_TRUE(f.Step().empty()) << "the period counts from the last check";

  // The second case is 1 ms short of the one-second floor. In `off` the plug-in regards no disk as
  // still attached, so a single check would have dropped the volume from the actual state; finding
  // it there after an hour shows that none ran.
  for (auto o : {Options{.sync_period = std::chrono::minutes(1), .disable_sync = true},
                 Options{.sync_period = std::chrono::milliseconds(999)}}) {
    Fixture off(o);
    ASSERT_TRUE(off.asw_.MarkVolumeAsAttached(kUnique, disk, "a", "/dev/disk").ok());
    off.Want("p1", disk, "a");
    off.clock_.Step(1h);
    EXPECT_TRUE(off.Step().empty());
    EXPECT_TRUE(off.asw_.VolumeNodeExists(kUnique, "a"));
  }
}

// A volume the node still uses is detached only after the longest wait, and
// then without the safety check; wanting it again restarts the wait.
TEST(ReconcilerTest, MountedVolumesWaitForUnmountOrTheDeadline) {
  Fixture f;
  auto spec = Disk("disk", {"ReadWriteOnce"});
  ASSERT_TRUE(f.asw_.MarkVolumeAsAttached(kUnique, spec, "a", "/dev/disk").ok());  // mounted
  // This pass starts the wait at 0 min. At 5 min the volume is wanted, touched and dropped again,
  // so a new wait runs from there to 11 min. Without the reset the first wait would have ended at
  // 6 min, and the pass at exactly 11 min would already detach.
  EXPECT_TRUE(f.Pass().empty());
  f.clock_.Step(5min);
  EXPECT_TRUE(f.Pass().empty());
  f.Want("p", spec, "a");  // wanted again: touched, the wait is reset
  EXPECT_TRUE(f.Pass().empty());
  f.dsw_.DeletePod("p", kUnique, "a");
  EXPECT_TRUE(f.Pass().empty());
  f.clock_.Step(6min);
  EXPECT_TRUE(f.Pass().empty());  // exactly the wait: not yet
  f.clock_.Step(1s);
  base::testing::ScopedVerbosity v5(5);
  base::testing::LogCapture log;
  EXPECT_EQ(f.Pass(), std::vector<std::string>{"detach disk a"});
  EXPECT_TRUE(log.Has(fmt::format(
      "Starting attacherDetacher.DetachVolume for volume \"disk\" (UniqueName: \"{}\") on node \"a\" ", kUnique)));
  EXPECT_EQ(f.safety_checks_, 0);
  EXPECT_FALSE(f.asw_.VolumeNodeExists(kUnique, "a"));
}

// While an operation on a volume runs, neither another attach nor a detach
// of it starts anywhere; the lines quote the volume's name with escapes (a
// bell by its name, a code point that does not print by its number).
TEST(ReconcilerTest, APendingOperationHoldsEveryOther) {
  struct Case {
    std::string disk, shown;
  } cases[] = {
      {"di\"sk", R"("corvane.internal/fake-disk/di\"sk")"},
      {"d\a\u200b", R"("corvane.internal/fake-disk/d\a\u200b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Fixture f;
    // ReadWriteMany is needed here: a single-node disk held by a would have the attach on b
    // refused, and no operation would be pending.
    auto spec = Disk(c.disk, {"ReadWriteMany"});
    const std::string unique = "corvane.internal/fake-disk/" + c.disk;
    ASSERT_TRUE(f.asw_.MarkVolumeAsAttached(unique, spec, "a", "/dev/disk").ok());  // unwanted on a, mounted
    f.Want("p", spec, "b");
    auto release = f.disks_->HoldAttaches();
    // Reconcile is called directly because Pass would wait for the held attach and not return.
    f.r_->Reconcile();  // starts the attach on b, which waits
    base::testing::ScopedVerbosity v10(10);
    // Capture starts after the first pass, so the lines checked below come from the second.
    base::testing::LogCapture log;
    f.r_->Reconcile();
    // Released only now, so the attach was pending throughout the second pass. The plug-in's log
    // then shows that one attach, with no second attach and no detach.
    release.set_value();
    f.executor_.WaitForCompletion();
    EXPECT_EQ(f.disks_->Take(), std::vector<std::string>{"attach " + c.disk + " b"});
    EXPECT_TRUE(log.Has("Operation for volume " + c.shown + " is already running. Can't start detach for \"a\""));
    EXPECT_TRUE(log.Has("Operation for volume " + c.shown + " is already running. Can't start attach for \"b\""));
  }
}

// The pass words its lines with the records' builders: the short text on
// events, the detailed one (spec name, unique name, node) in the log, names
// quoted with escapes.
TEST(ReconcilerTest, LinesAreTheRecordsTexts) {
  const std::string unique = "corvane.internal/fake-disk/di\"sk";
  // Attach-side lines, the touching and multi-attach ones included, say "from node"; detach-side
  // lines say "on node".
  const std::string on_a = R"(for volume "di\"sk" (UniqueName: "corvane.internal/fake-disk/di\"sk") on node "a")";
  const std::string from_a = R"(for volume "di\"sk" (UniqueName: "corvane.internal/fake-disk/di\"sk") from node "a")";
  const std::string from_b = R"(for volume "di\"sk" (UniqueName: "corvane.internal/fake-disk/di\"sk") from node "b")";
  const std::string exclusive = "Volume is already exclusively attached to one node and can't be attached to another";
  auto once = Disk("di\"sk", {"ReadWriteOnce"});
  struct Case {
    const char* what;
    std::function<void(Fixture&)> arrange;  // whatever comes before the pass looked at
    std::vector<std::string> lines;         // each written by that pass, whole
    std::string event;                      // the text of every event of the pass; empty: none
  };
  // The detailed text is followed by a space and then a suffix. The space stays when the suffix is
  // empty, hence the trailing " " in those lines.
  const std::vector<Case> cases{
      {"attach starts", [&](Fixture& f) { f.Want("p", once, "a"); },
       {"Starting attacherDetacher.AttachVolume " + from_a + " ",
        "attacherDetacher.AttachVolume started " + from_a + " "}},
      {"attached: touched",
       [&](Fixture& f) {
         // The pass inside `arrange` attaches the disk, so the pass looked at finds it in place
         // and merely touches it.
         f.Want("p", once, "a");
         f.Pass();
       },
       {"Volume attached--touching " + from_a + " "}},
      {"unwanted and unused: detach starts with the check",
       [&](Fixture& f) {
         ASSERT_TRUE(f.asw_.MarkVolumeAsAttached(unique, once, "a", "/dev/disk").ok());
         ASSERT_TRUE(f.asw_.SetVolumeMountedByNode(unique, "a", false, true).ok());
       },
       {"Starting attacherDetacher.DetachVolume " + on_a + " ", "attacherDetacher.DetachVolume started " + on_a + " "}},
      {"unwanted but mounted: waits",
       [&](Fixture& f) { ASSERT_TRUE(f.asw_.MarkVolumeAsAttached(unique, once, "a", "/dev/disk").ok()); },
       {"Cannot detach volume because it is still mounted " + on_a + " "}},
      {"mounted past the longest wait: forced",
       [&](Fixture& f) {
         ASSERT_TRUE(f.asw_.MarkVolumeAsAttached(unique, once, "a", "/dev/disk").ok());
         // Starts the wait. One second past the default six minutes, which the line prints as
         // 6m0s, the next pass forces the detach.
         f.Pass();
         f.clock_.Step(6min + 1s);
       },
       {"attacherDetacher.DetachVolume started " + on_a +
        " This volume is not safe to detach, but maxWaitForUnmountDuration 6m0s expired, force detaching"}},
      {"node status not written: no detach",
       [&](Fixture& f) {
         ASSERT_TRUE(f.asw_.MarkVolumeAsAttached(unique, once, "a", "/dev/disk").ok());
         ASSERT_TRUE(f.asw_.SetVolumeMountedByNode(unique, "a", false, true).ok());
         // The volume is neither wanted nor mounted, so the refused status write is the one thing
         // that holds the detach back.
         f.updater_.fail = true;
       },
       {"UpdateNodeStatuses failed while attempting to report volume as attached " + on_a +
        " : node status write refused"}},
      {"detach of an unknown plug-in's volume does not start",
       [&](Fixture& f) {
         // The null spec makes the volume's name print as "nil", and the unique name belongs to no
         // registered plug-in, so the lookup fails before an operation starts. The detailed text
         // appears twice: once in the reconciler's line and once in the error it quotes.
         ASSERT_TRUE(f.asw_.MarkVolumeAsAttached("elsewhere.internal/disk/x", nullptr, "a", "").ok());
         ASSERT_TRUE(f.asw_.SetVolumeMountedByNode("elsewhere.internal/disk/x", "a", false, true).ok());
       },
       {"attacherDetacher.DetachVolume failed to start for volume \"nil\" (UniqueName: "
        "\"elsewhere.internal/disk/x\") on node \"a\" : DetachVolume.FindAttachablePluginBySpec failed for volume "
        "\"nil\" (UniqueName: \"elsewhere.internal/disk/x\") on node \"a\" : no volume plugin matched"}},
      {"held elsewhere: multi-attach refused",
       [&](Fixture& f) {
         ASSERT_TRUE(f.asw_.MarkVolumeAsAttached(unique, once, "a", "/dev/disk").ok());
         // p keeps the disk wanted on a, so the pass has no reason to detach it there and b is
         // refused. The event names just the volume, while the log line adds the unique name and
         // the node.
         f.Want("p", once, "a");
         f.Want("q", once, "b");
       },
       {"Multi-Attach error " + from_b + " " + exclusive},
       "Multi-Attach error for volume \"di\\\"sk\" " + exclusive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    c.arrange(f);
    // An ASSERT inside `arrange` leaves only the lambda; without this test the pass would run on a
    // half-built state.
    if (::testing::Test::HasFatalFailure()) continue;
    base::testing::ScopedVerbosity v12(12);
    // Created after `arrange`, so lines from passes run there are not taken for lines of the pass
    // looked at.
    base::testing::LogCapture log;
    f.Pass();
    for (const auto& line : c.lines) EXPECT_TRUE(log.Has(line)) << line;
    base::MutexLock l(f.recorder_->mu_);
    for (const auto& text : f.recorder_->texts) EXPECT_EQ(text, c.event);
    // The loop above is satisfied when there are no events at all; this makes a case that names a
    // text really produce one.
    EXPECT_EQ(f.recorder_->texts.empty(), c.event.empty());
  }
}

TEST(ReconcilerTest, MultiAttachRule) {
  // Builds a volume written inline in a pod: `Volume` is set and `PersistentVolume` stays null, so
  // there are no access modes and the kind of source decides.
  auto inline_volume = [](bool cinder) {
    volume::Spec s;
    s.Volume = v1::Volume{};
    if (cinder) s.Volume->VolumeSource.Cinder = v1::CinderVolumeSource{};
    return s;
  };
  EXPECT_TRUE(IsMultiAttachForbidden(*Disk("d", {"ReadWriteOnce"})));
  EXPECT_FALSE(IsMultiAttachForbidden(*Disk("d", {"ReadOnlyMany"})));
  // An empty list of modes does not forbid a second attach, whereas ReadWriteOnce on its own does.
  EXPECT_FALSE(IsMultiAttachForbidden(*Disk("d", {})));
  EXPECT_TRUE(IsMultiAttachForbidden(inline_volume(true)));
  EXPECT_FALSE(IsMultiAttachForbidden(inline_volume(false)));
}

}  // namespace
}  // namespace unicorv::pkg::controller::volume::attachdetach::reconciler
