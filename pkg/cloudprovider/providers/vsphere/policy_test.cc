// Disks with a storage policy or VSAN capabilities, their placement and the
// dummy VMs they are made on, and the provider's metrics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "pkg/cloudprovider/providers/vsphere/metrics.h"
#include "pkg/cloudprovider/providers/vsphere/placement.h"
#include "pkg/cloudprovider/providers/vsphere/vsphere_fixture.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/util/testing/disk_node_bed.h"

namespace unicorv::pkg::cloudprovider::vsphere {
namespace {

using ::testing::HasSubstr;
using volume::vsphere_volume::VSphereVolumeOptions;

// These helpers work on plain values, so no server is needed.
TEST(VSpherePlacement, SharedListsFaultsAndTheMostFreeDatastore) {
  using L = std::vector<std::string>;
  EXPECT_EQ(Intersect(Intersect({"A", "B", "C"}, {"B", "C"}), {"C", "B"}), (L{"B", "C"})) << "the first list's order";
  EXPECT_EQ(Intersect({"A", "B", "A"}, {"A"}), (L{"A", "A"})) << "repeats of the first list stay";
  EXPECT_TRUE(Intersect({"A"}, {}).empty());

  // The two results for "ds:a" are not adjacent, so the joined text shows that the scan goes on
  // past a result for another hub.
  const std::vector<PlacementResult> results{
      {"Datastore", "ds:a", {"one.", "two."}}, {"Datastore", "ds:b", {}}, {"Datastore", "ds:a", {"three."}}};
  EXPECT_EQ(NonCompatibleDatastoreFaultMsg(results, {"Datastore", "ds:a"}), "one.two.three.");
  EXPECT_EQ(NonCompatibleDatastoreFaultMsg(results, {"Datastore", "ds:b"}), "");

  EXPECT_EQ(MostFreeDatastore({}), nullptr);
  const std::vector<DatastoreInfo> infos{{{}, "small", 5}, {{}, "big", 9}, {{}, "big-too", 9}, {{}, "empty", 0}};
  EXPECT_EQ(MostFreeDatastore(infos)->name, "big") << "the earlier wins a tie";
  // A datastore without free space is still returned: null is kept for the empty list.
  EXPECT_EQ(MostFreeDatastore({{{}, "none", 0}})->name, "none");
}

// The two overloads let the tests read a histogram's number of observations and a counter's value
// in the same way.
double Count(const std::shared_ptr<base::metrics::HistogramVec>& v, const std::string& label) {
  return static_cast<double>(v->WithLabelValues({label})->Snapshot().count);
}
double Count(const std::shared_ptr<base::metrics::CounterVec>& v, const std::string& label) {
  return v->WithLabelValues({label})->Value();
}

TEST(VSphereMetrics, CallsAndOperationsCountAnErrorOrALatency) {
  const MetricVecs& m = Metrics();
  // The vectors belong to the process and other tests add to them too, so the tests take a value
  // first and check the difference.
  const auto api = Count(m.api_duration, "AttachVolume"), api_err = Count(m.api_errors, "AttachVolume");
  const auto op = Count(m.operation_duration, "AttachVolumeOperation");
  const auto op_err = Count(m.operation_errors, "AttachVolumeOperation");
  // One success and one failure under the same name must raise each vector of the api pair by
  // exactly 1.
  RecordMetric("AttachVolume", 0.5, base::OkStatus());
  RecordMetric("AttachVolume", 0.5, base::Unavailable("down"));
  RecordMetric("AttachVolumeOperation", 0.5, base::Unavailable("down"));
  EXPECT_EQ(Count(m.api_duration, "AttachVolume"), api + 1);
  EXPECT_EQ(Count(m.api_errors, "AttachVolume"), api_err + 1);
  EXPECT_EQ(Count(m.operation_duration, "AttachVolumeOperation"), op) << "an error counts no latency";
  EXPECT_EQ(Count(m.operation_errors, "AttachVolumeOperation"), op_err + 1);
  // An absolute 0 holds here, since RecordMetric sends this name to the operation pair alone.
  EXPECT_EQ(Count(m.api_errors, "AttachVolumeOperation"), 0) << "operations are not calls";

  EXPECT_EQ(TimeTaken({}, base::clock::SteadyTime(std::chrono::seconds(5))), 0) << "an unset start";
  // 3.5 s minus 2 s: the fraction of a second must survive the conversion.
  EXPECT_DOUBLE_EQ(TimeTaken(base::clock::SteadyTime(std::chrono::seconds(2)),
                             base::clock::SteadyTime(std::chrono::milliseconds(3500))),
                   1.5);

  struct Case {
    std::string policy, vsan, name;
  };
  // The second case sets both fields and shows that the policy name takes precedence.
  for (const auto& c : std::vector<Case>{{"gold", "", "CreateVolumeWithPolicyOperation"},
                                         {"gold", "(x)", "CreateVolumeWithPolicyOperation"},
                                         {"", "(x)", "CreateVolumeWithRawVSANPolicyOperation"},
                                         {"", "", "CreateVolumeOperation"}}) {
    VSphereVolumeOptions o;
    o.StoragePolicyName = c.policy;
    o.VSANStorageProfileData = c.vsan;
    EXPECT_EQ(CreateVolumeMetricName(o), c.name);
  }
}

TEST(VSphereMetrics, RegisteredWithTheProvider) {
  Register();
  // A vector prints bucket lines only for label values it has seen, so every vector gets an
  // outcome before the text is taken.
  RecordMetric("DeleteVolume", 0.01, base::OkStatus());
  RecordMetric("DeleteVolume", 0, base::Unavailable("down"));
  RecordMetric("DeleteVolumeOperation", 0.01, base::OkStatus());
  RecordMetric("DeleteVolumeOperation", 0, base::Unavailable("down"));
  const std::string after = base::metrics::DefaultRegistry().TextExposition();
  // Each of the four metric names appears at least once, so a vector left out of the registry
  // fails the test. The bounds 0.005 and 10 check the buckets the histograms get when they are
  // made without any of their own.
  for (const char* line : {"# TYPE cloudprovider_vsphere_api_request_duration_seconds histogram",
                           "# HELP cloudprovider_vsphere_api_request_errors vsphere Api errors",
                           "# HELP cloudprovider_vsphere_operation_duration_seconds Latency of vsphere operation call",
                           "# TYPE cloudprovider_vsphere_operation_errors counter",
                           "cloudprovider_vsphere_api_request_duration_seconds_bucket{request=\"DeleteVolume\",le=\"0.005\"}",
                           "cloudprovider_vsphere_operation_duration_seconds_bucket{operation=\"DeleteVolumeOperation\","
                           "le=\"10\"}"}) {
    EXPECT_THAT(after, HasSubstr(line));
  }
}

// Hosts: host-1 reaches ds-a, ds-b and ds-c; host-2 ds-c and ds-b; node-c
// runs on host-2. Policies: gold takes everything; silver refuses ds-c with
// two faults; bronze refuses both shared datastores.
class VSpherePolicyFake : public VSphereFake {
 protected:
  // The base class goes first, as the lines after it use the fake server.
  void SetUp() override {
    VSphereFake::SetUp();
    // The free space drives the choices below: ds-a has the most but is missing on host-2, ds-c
    // has 100 and ds-b has 50.
    vc_->AddDatastore("ds-a", 900);
    vc_->AddDatastore("ds-b", 50);
    vc_->AddDatastore("ds-c", 100);
    // Reachable from both hosts but with the least space, so automatic placement passes it over
    // while ds-b or ds-c is allowed.
    vc_->AddDatastore("vsan-ds", 10, "vsan");
    vc_->AddHost("host-1", {"ds-a", "ds-b", "ds-c", "vsan-ds"});
    vc_->AddHost("host-2", {"ds-c", "ds-b", "vsan-ds"});
    // A Vm runs on "host-1" unless told otherwise; this one on host-2 is what takes ds-a out of
    // the shared set.
    fake::Vm c{"dc1/vm/corv/node-c"};
    c.host = "host-2";
    vc_->AddVm(c);
    vc_->AddPolicy({"policy-gold", "gold", {}});
    vc_->AddPolicy({"policy-silver", "silver", {{"ds-c", {"Not enough space.", "No encryption."}}}});
    // All three datastores that both hosts reach have to be refused, vsan-ds included, or bronze
    // would still find a place.
    vc_->AddPolicy({"policy-bronze", "bronze", {{"ds-b", {"no"}}, {"ds-c", {"no"}}, {"vsan-ds", {"no"}}}});
    // The configured default is deliberately a datastore that is not shared, so a policy disk
    // landing there would show that the default had been used.
    cfg_.Datastore = "ds-a";
  }
  static VSphereVolumeOptions Options(std::string name, std::string policy, std::string datastore = "") {
    VSphereVolumeOptions o;
    o.Name = std::move(name);
    // 2 MiB, a value the tests find again in the created disk's capacity.
    o.CapacityKB = 2048;
    o.StoragePolicyName = std::move(policy);
    o.Datastore = std::move(datastore);
    return o;
  }
  std::vector<std::string> DummyVms() const {
    std::vector<std::string> out;
    // A dummy VM's name follows from the volume's name: the first path belongs to "reused", the
    // second to "gold-disk". Dummy VMs of other volumes are not seen by this list.
    for (const char* path : {"dc1/vm/corv/vsphere-cvz-3167399701", "dc1/vm/corv/vsphere-cvz-2719739199"}) {
      if (vc_->HasVm(path)) out.push_back(path);
    }
    return out;
  }
};

// The shared set is ds-b (50), ds-c (100) and vsan-ds (10). Gold allows all three and gets ds-c;
// silver loses ds-c and gets ds-b, the larger of the remaining two.
TEST_F(VSpherePolicyFake, PlacementJudgesTheSharedDatastoresByThePolicy) {
  auto vs = New();
  ASSERT_TRUE(vs);
  struct Case {
    std::string policy, datastore, path, error;
  };
  for (const auto& c : std::vector<Case>{
           // ds-a has the most space but node-c's host lacks it; the default is ignored.
           {"gold", "", "[ds-c] corvvols/gold-disk.vmdk", ""},
           {"silver", "", "[ds-b] corvvols/gold-disk.vmdk", ""},
           {"silver", "ds-c", "",
            "User specified datastore: \"ds-c\" is not compatible with the storagePolicy: \"silver\". Failed with "
            "faults: \"Not enough space.No encryption.\""},
           // Neither compatible nor refused (not shared): accepted.
           {"silver", "ds-a", "[ds-a] corvvols/gold-disk.vmdk", ""},
           {"bronze", "", "", "There are no compatible datastores that satisfy the storage policy requirements"},
           {"tin", "", "", "no pbm profile found with name: \"tin\""},
           // Quoted with escapes: a bell by name, a code point that does not print by number.
           {"t\a\u200b", "", "", "no pbm profile found with name: \"t\\a\\u200b\""},
       }) {
    SCOPED_TRACE(c.policy + " " + c.datastore);
    // Passed by pointer because CreateVolume writes the ID it found for the policy's name back
    // into the options.
    auto o = Options("gold-disk", c.policy, c.datastore);
    auto path = vs->CreateVolume(&o);
    if (!c.error.empty()) {
      EXPECT_EQ(path.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(path.ok()) << path.status().message();
    EXPECT_EQ(*path, c.path);
    EXPECT_EQ(o.StoragePolicyID, "policy-" + c.policy);
    // Checks the ID on the server's side as well: it must have reached the disk and not just the
    // options.
    EXPECT_EQ(vc_->CreatedDisk(c.path).profile_id, "policy-" + c.policy);
    // Every case uses the same volume name, so its disk is removed before the next one.
    ASSERT_TRUE(vs->DeleteVolume(*path).ok());
  }
  // Holds after the failed cases too: none of them may leave a dummy VM behind.
  EXPECT_TRUE(DummyVms().empty());

  // A cluster VM whose host shares nothing with the others.
  vc_->AddDatastore("lonely");
  // host-3 sees only "lonely", so the intersection becomes empty. Even gold, which refuses
  // nothing, then has no candidate. The provider is the same as before, so this also shows that
  // the hosts are read again for each creation.
  vc_->AddHost("host-3", {"lonely"});
  fake::Vm d{"dc1/vm/corv/node-d"};
  d.host = "host-3";
  vc_->AddVm(d);
  auto o = Options("gold-disk", "gold");
  EXPECT_EQ(vs->CreateVolume(&o).status().message(), "No shared datastores found in the Corvane cluster");
}

// A cluster VM that runs on no host (one vCenter lost track of) reaches no
// datastore: placement fails with its name rather than reading the
// datastores of a host that is not there.
TEST_F(VSpherePolicyFake, AClusterVmOnNoHostFailsThePlacement) {
  fake::Vm orphan{"dc1/vm/corv/node-e"};
  // An empty host makes the VM one that runs nowhere, so the look-up of its host finds no value.
  orphan.host = "";
  vc_->AddVm(orphan);
  auto vs = New();
  ASSERT_TRUE(vs);
  auto o = Options("gold-disk", "gold");
  EXPECT_EQ(vs->CreateVolume(&o).status().message(), "vSphere: VM node-e names no host");
  // Placement comes before the dummy VM is made, so a failure there leaves nothing to clean up.
  EXPECT_TRUE(DummyVms().empty());
}

TEST_F(VSpherePolicyFake, AFolderOfDummyVmsOnlyHasNoDatastoreToOffer) {
  // The folder's only VM carries the dummy prefix and is skipped, so the list of shared datastores
  // is empty without an error.
  vc_->AddVm({"dc1/vm/dummies/vsphere-cvz-9"});
  cfg_.WorkingDir = "dummies";
  auto vs = New();
  ASSERT_TRUE(vs);
  auto o = Options("gold-disk", "gold");
  // This text names the policy's ID, unlike the one expected for bronze, so the creation ends at a
  // different check from the one for hubs that were all refused.
  EXPECT_EQ(vs->CreateVolume(&o).status().message(),
            "There are no compatible datastores that satisfy the storage policy: \"policy-gold\" requirements");
}

TEST_F(VSpherePolicyFake, DiskOperationsRecordTheirCallsAndOutcomes) {
  auto vs = New();
  ASSERT_TRUE(vs);
  const MetricVecs& m = Metrics();
  // An empty policy name makes a plain disk, which takes neither placement nor a dummy VM.
  auto o = Options("metered", "");
  auto path = vs->CreateVolume(&o);
  ASSERT_TRUE(path.ok()) << path.status().message();

  const auto detach_ok = Count(m.operation_duration, "DetachVolumeOperation");
  const auto detach_err = Count(m.operation_errors, "DetachVolumeOperation");
  const auto detach_call = Count(m.api_duration, "DetachVolume");
  // The disk was never attached to node-b. The detach returns an error, yet the operation is
  // counted as a latency.
  EXPECT_EQ(vs->DetachDisk(*path, "node-b").message(), "No vSphere disk ID found");
  EXPECT_EQ(Count(m.operation_duration, "DetachVolumeOperation"), detach_ok + 1) << "a detach counts its latency only";
  EXPECT_EQ(Count(m.operation_errors, "DetachVolumeOperation"), detach_err);
  EXPECT_EQ(Count(m.api_duration, "DetachVolume"), detach_call) << "no device was removed";

  const auto attach_err = Count(m.operation_errors, "AttachVolumeOperation");
  const auto attach_call_err = Count(m.api_errors, "AttachVolume");
  // The failure applies to the next reconfiguration only, so the second attach below can succeed.
  // Here it hits the step before the disk, which is why the operation counts an error but the
  // "AttachVolume" call does not.
  vc_->FailReconfigure();  // the controller's addition
  ASSERT_FALSE(vs->AttachDisk(*path, "", "node-b").ok());
  EXPECT_EQ(Count(m.operation_errors, "AttachVolumeOperation"), attach_err + 1);
  EXPECT_EQ(Count(m.api_errors, "AttachVolume"), attach_call_err) << "the disk was never asked for";

  const auto attach_call = Count(m.api_duration, "AttachVolume");
  ASSERT_TRUE(vs->AttachDisk(*path, "", "node-b").ok());
  EXPECT_EQ(Count(m.api_duration, "AttachVolume"), attach_call + 1);
  ASSERT_TRUE(vs->DetachDisk(*path, "node-b").ok());
  // Compared with the value taken before the first detach, which sent no removal and so added
  // nothing.
  EXPECT_EQ(Count(m.api_duration, "DetachVolume"), detach_call + 1);

  const auto deletes = Count(m.api_duration, "DeleteVolume");
  const auto delete_ops = Count(m.operation_duration, "DeleteVolumeOperation");
  ASSERT_TRUE(vs->DeleteVolume(*path).ok());
  EXPECT_EQ(Count(m.api_duration, "DeleteVolume"), deletes + 1);
  EXPECT_EQ(Count(m.operation_duration, "DeleteVolumeOperation"), delete_ops + 1);
  const auto delete_errs = Count(m.operation_errors, "DeleteVolumeOperation");
  EXPECT_FALSE(vs->DeleteVolume(*path).ok()) << "gone already";
  EXPECT_EQ(Count(m.operation_errors, "DeleteVolumeOperation"), delete_errs + 1);
  // A lower bound only: the counter is shared by the process, and other tests may have raised it
  // already.
  EXPECT_GE(Count(m.api_errors, "DeleteVolume"), 1);
}

TEST_F(VSpherePolicyFake, DisksAreMadeOnADummyVmThatIsThenDestroyed) {
  auto vs = New();
  ASSERT_TRUE(vs);
  const MetricVecs& m = Metrics();
  // The label comes from CreateVolumeMetricName: a policy name was given, so the creation must not
  // count as a plain "CreateVolumeOperation".
  const auto created = Count(m.operation_duration, "CreateVolumeWithPolicyOperation");

  auto o = Options("gold-disk", "gold");
  o.DiskFormat = "eagerzeroedthick";
  auto path = vs->CreateVolume(&o);
  ASSERT_TRUE(path.ok()) << path.status().message();
  // The dummy VM is as small as it can be and sits on the datastore that placement chose for the
  // disk.
  EXPECT_EQ(vc_->LastCreatedConfig(), "vsphere-cvz-2719739199 [ds-c] cpus=1 memory=4");
  const fake::Device disk = vc_->CreatedDisk(*path);
  // "eagerzeroedthick" sets both flags on a policy disk, while "zeroedthick" further down sets
  // neither.
  EXPECT_TRUE(disk.thin && disk.eagerly_scrub);
  EXPECT_EQ(disk.capacity_kb, 2048);
  // The first disk on a fresh controller takes unit 0.
  EXPECT_EQ(disk.unit, 0);
  EXPECT_TRUE(DummyVms().empty()) << "destroyed after the disk was taken off";
  // Destroying a VM also deletes the disks still attached to it, so the file survives only if the
  // disk is detached first.
  EXPECT_THAT(vc_->Files(), ::testing::Contains(*path)) << "the disk outlives its dummy VM";
  EXPECT_EQ(Count(m.operation_duration, "CreateVolumeWithPolicyOperation"), created + 1);

  // Raw VSAN capabilities: a profile without an ID, only on a VSAN datastore.
  auto vsan = Options("vsan-disk", "", "vsan-ds");
  vsan.VSANStorageProfileData = "((\"hostFailuresToTolerate\" i1))";
  vsan.DiskFormat = "zeroedthick";
  auto vsan_path = vs->CreateVolume(&vsan);
  ASSERT_TRUE(vsan_path.ok()) << vsan_path.status().message();
  const fake::Device vdisk = vc_->CreatedDisk(*vsan_path);
  EXPECT_EQ(vdisk.profile_id, "");
  // The capabilities travel as profile data behind a fixed prefix, and the profile ID stays empty
  // because no stored policy is involved.
  EXPECT_EQ(vdisk.profile_data, "com.vmware.vim.sps:((\"hostFailuresToTolerate\" i1))");
  EXPECT_FALSE(vdisk.thin || vdisk.eagerly_scrub);
  const auto before = vc_->Calls();
  // Earlier creations in this test have made VMs too, so the count is compared before and after
  // the refused request.
  const auto vms_made = std::count(before.begin(), before.end(), "CreateVM_Task");
  // Only the datastore changes. ds-b was added with the default type "VMFS", which is what the
  // check turns down.
  vsan.Datastore = "ds-b";
  EXPECT_EQ(vs->CreateVolume(&vsan).status().message(),
            "The specified datastore: \"ds-b\" is not a VSAN datastore. The policy parameters will work only with VSAN "
            "Datastore. So, please specify a valid VSAN datastore in Storage class definition.");
  const auto calls = vc_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateVM_Task"), vms_made) << "refused before any dummy VM";
}

TEST_F(VSpherePolicyFake, LeftoversOfAFailedCreationAreReused) {
  auto vs = New();
  ASSERT_TRUE(vs);
  // A dummy VM of this volume is there already, from an attempt that made
  // the file but stopped before detaching it.
  fake::Vm left{"dc1/vm/corv/vsphere-cvz-3167399701"};
  // A controller with key 1000 on bus 0, as a new dummy VM would have; the disk needs one to be
  // attached to.
  left.devices.push_back({"ParaVirtualSCSIController", 1000, 100, -1, "", 0});
  vc_->AddVm(left);
  auto first = Options("reused", "gold");
  // Works only if the dummy VM found under the volume's name is taken over and not treated as a
  // conflict.
  ASSERT_TRUE(vs->CreateVolume(&first).ok());
  EXPECT_TRUE(DummyVms().empty());
  const auto calls = vc_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateVM_Task"), 0) << "the VM found is used";

  // The file exists and is on no VM: the retry answers the same path.
  auto again = Options("reused", "gold");
  auto path = vs->CreateVolume(&again);
  ASSERT_TRUE(path.ok()) << path.status().message();
  // ds-c again: placement is repeated on the retry and, with the free space unchanged, gives the
  // same datastore and so the same path.
  EXPECT_EQ(*path, "[ds-c] corvvols/reused.vmdk");
  EXPECT_TRUE(DummyVms().empty());

  // A dummy VM still holding the disk goes when the volume is deleted; the
  // disk is taken off first, so the deletion finds it.
  fake::Vm holding{"dc1/vm/corv/vsphere-cvz-3167399701"};
  // The disk's controller key 1000 refers to the controller listed before it, and its file is the
  // volume about to be deleted.
  holding.devices = {{"ParaVirtualSCSIController", 1000, 100, -1, "", 0},
                     {"VirtualDisk", 2000, 1000, 0, "[ds-c] corvvols/reused.vmdk"}};
  vc_->AddVm(holding);
  ASSERT_TRUE(vs->DeleteVolume(*path).ok());
  EXPECT_TRUE(DummyVms().empty());
  // Checks the file itself, since an OK status would not prove that the disk is gone.
  EXPECT_THAT(vc_->Files(), ::testing::Not(::testing::Contains(*path)));
}

TEST_F(VSpherePolicyFake, ADummyVmWithoutAControllerOfTheConfiguredKindIsAnError) {
  // Set before New(), so that the provider is created with it. The dummy VM then offers no
  // matching controller, and the creation must fail instead of putting the disk on another kind.
  cfg_.SCSIControllerType = "lsilogic-sas";
  auto vs = New();
  ASSERT_TRUE(vs);
  auto o = Options("gold-disk", "gold");
  EXPECT_THAT(vs->CreateVolume(&o).status().message(), HasSubstr("no SCSI controller of the configured kind"));
}

// Waits, with a deadline, for `what`.
void Await(const std::function<bool()>& cond, const char* what) {
  // The deadline runs on the real clock: the callers' FakeClock moves only when stepped and would
  // never let the wait expire.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    // A fatal assertion leaves this helper only, so the calling test carries on with its next line
    // after a timeout.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST_F(VSpherePolicyFake, CleanUpDestroysOnlyOldDummyVmsTaggedAsTheProvidersOwn) {
  // Declared before the provider and so destroyed after it, because the clean-up loop may still be
  // waiting on this clock.
  base::clock::FakeClock clock;
  settings_.clock = &clock;
  auto vs = New();
  ASSERT_TRUE(vs);
  auto plain = Options("plain-disk", "");
  ASSERT_TRUE(vs->CreateVolume(&plain).ok());
  // The loop shows up as a waiter on the clock, so the number of waiters tells how many loops are
  // running.
  EXPECT_EQ(clock.Waiters(), 0u) << "a plain disk starts no clean-up";
  auto o = Options("gold-disk", "gold");
  ASSERT_TRUE(vs->CreateVolume(&o).ok()) << "the first policy disk starts the loop";
  auto second = Options("second-disk", "gold");
  ASSERT_TRUE(vs->CreateVolume(&second).ok()) << "starts no second loop";
  // The loop has to be waiting before the clock is stepped; a step taken earlier would not wake
  // it.
  Await([&] { return clock.Waiters() == 1; }, "the clean-up loop to wait for its first pass");

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  // Adds a VM with the given creation time as its tag, or without a tag when `created` is unset,
  // and returns its path.
  auto dummy = [&](const std::string& name, std::optional<int64_t> created) {
    fake::Vm vm{"dc1/vm/corv/" + name};
    if (created) vm.extra_config["corvane.dummy-vm.created"] = std::to_string(*created);
    vc_->AddVm(vm);
    return vm.path;
  };
  // An hour old already, and 3900 s old when the first pass runs.
  const std::string old = dummy("vsphere-cvz-1", now - 3600);
  const std::string young = dummy("vsphere-cvz-2", now + 290);  // 10 s old at the pass
  const std::string users = dummy("vsphere-cvz-mine", std::nullopt);
  // Has an old tag but not the prefix, while the VM before it has the prefix but no tag. Together
  // they show that both are needed for a VM to be destroyed.
  const std::string unprefixed = dummy("scratch", now - 3600);
  EXPECT_EQ(vc_->ExtraConfig("dc1/vm/corv/node-b").size(), 0u);

  clock.Step(std::chrono::seconds(300));
  Await([&] { return !vc_->HasVm(old); }, "the old tagged dummy VM to go");
  // The order of the two waits matters: the old VM's removal proves that the pass has started, the
  // waiter that it is over. Only then do the checks that the other VMs are still there mean
  // anything.
  Await([&] { return clock.Waiters() == 1; }, "the pass to end");
  EXPECT_TRUE(vc_->HasVm(young)) << "in its first period";
  EXPECT_TRUE(vc_->HasVm(users)) << "not tagged";
  EXPECT_TRUE(vc_->HasVm(unprefixed));
  EXPECT_TRUE(vc_->HasVm("dc1/vm/corv/node-b"));

  // The second pass comes 600 s after `now`, when the young VM is 310 s old and past its first
  // period of 300 s.
  clock.Step(std::chrono::seconds(300));
  Await([&] { return !vc_->HasVm(young); }, "the tagged dummy VM to go once it is old enough");
  Await([&] { return clock.Waiters() >= 1; }, "the second pass to end");
  EXPECT_TRUE(vc_->HasVm(users));
  // The wait above accepts one or more waiters; this line then rules out a second loop.
  EXPECT_EQ(clock.Waiters(), 1u) << "one loop";
}

TEST_F(VSpherePolicyFake, TheDummyVmIsTaggedWithItsCreationTime) {
  // The clock stands still unless stepped, so the tag can be compared with an exact time.
  base::clock::FakeClock clock;
  settings_.clock = &clock;
  auto vs = New();
  ASSERT_TRUE(vs);
  // Left behind: the reconfiguration that adds the disk fails.
  vc_->FailReconfigure();
  auto o = Options("reused", "gold");
  // "injected" is the fake server's own error text, which proves that the creation failed at the
  // intended step and not earlier.
  EXPECT_THAT(vs->CreateVolume(&o).status().message(), HasSubstr("injected"));
  const auto tag = vc_->ExtraConfig("dc1/vm/corv/vsphere-cvz-3167399701");
  // Fatal, because at() below would throw on a missing key. The tag is set when the VM is created,
  // so it is present although the disk was never added, and the clean-up can find the leftover.
  ASSERT_EQ(tag.size(), 1u);
  EXPECT_EQ(tag.at("corvane.dummy-vm.created"),
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count()));
}

// The volume plug-in provisions disks of a class with a storage policy name
// and of one with VSAN capabilities, and attaches, detaches and deletes them.
TEST_F(VSpherePolicyFake, VolumePluginProvisionsPolicyDisks) {
  auto vs = New();
  ASSERT_TRUE(vs);
  volume::testing::FakeVolumeHost host(dir_ / "agent", nullptr);
  auto plugin = Plugin(host, *vs);
  ASSERT_TRUE(plugin);
  struct Case {
    std::map<std::string, std::string> params;
    std::string pv, path, policy_id, profile_data;
  };
  // The first class lets placement choose, and silver refuses ds-c, which leaves ds-b. The second
  // names a VSAN datastore itself, as its capability is passed on raw and not as a stored policy.
  for (const auto& c : std::vector<Case>{
           {{{"storagePolicyName", "silver"}}, "pvc-1", "[ds-b] corvvols/corvane-dynamic-pvc-1.vmdk", "policy-silver",
            ""},
           {{{"hostFailuresToTolerate", "2"}, {"datastore", "vsan-ds"}},
            "pvc-2",
            "[vsan-ds] corvvols/corvane-dynamic-pvc-2.vmdk",
            "",
            "com.vmware.vim.sps:( (\"hostFailuresToTolerate\" i2))"},
       }) {
    SCOPED_TRACE(c.pv);
    volume::util::testing::DiskNodeBed::Claim claim{"1Gi", c.params};
    // Fixes the volume's name, from which the plug-in derives the file: "pvc-1" becomes
    // "corvane-dynamic-pvc-1.vmdk".
    claim.pv = c.pv;
    auto pv = volume::util::testing::DiskNodeBed::Provision(*plugin, claim);
    ASSERT_TRUE(pv.ok()) << pv.status().message();
    const auto& source = *pv->Spec.PersistentVolumeSource.VsphereVolume;
    EXPECT_EQ(source.VolumePath, c.path);
    EXPECT_EQ(source.StoragePolicyID, c.policy_id);
    EXPECT_EQ(vc_->CreatedDisk(c.path).profile_id, c.policy_id);
    EXPECT_EQ(vc_->CreatedDisk(c.path).profile_data, c.profile_data);
    // 1Gi is 1024 * 1024 = 1048576 KB.
    EXPECT_EQ(vc_->CreatedDisk(c.path).capacity_kb, 1024 * 1024);
    EXPECT_TRUE(DummyVms().empty());

    // The later steps work from the provisioned volume alone, so what the plug-in recorded in it
    // must be enough to attach and delete the disk.
    auto spec = std::make_shared<const volume::Spec>(
        volume::NewSpecFromPersistentVolume(std::make_shared<const api::PersistentVolume>(*pv), false));
    auto attacher = *plugin->NewAttacher();
    auto device = attacher->Attach(*spec, "node-b");
    ASSERT_TRUE(device.ok()) << device.status().message();
    auto on_node = vc_->Devices("dc1/vm/corv/node-b");
    // Asks the server for node-b's devices, so the attach is confirmed by the VM and not just by
    // the returned path.
    EXPECT_TRUE(std::any_of(on_node.begin(), on_node.end(), [&](const fake::Device& d) { return d.file == c.path; }));
    ASSERT_TRUE((*plugin->NewDetacher())->Detach(c.path, "node-b").ok());
    // Deletion is an interface of its own that a plug-in may implement, so the plug-in is cast to
    // it first.
    auto deleter = std::dynamic_pointer_cast<volume::DeletableVolumePlugin>(plugin)->NewDeleter(*spec);
    ASSERT_TRUE(deleter.ok()) << deleter.status().message();
    ASSERT_TRUE((*deleter)->Delete().ok());
    EXPECT_THAT(vc_->Files(), ::testing::Not(::testing::Contains(c.path)));
  }
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::vsphere
