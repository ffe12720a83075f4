/*
 * Tests the plug-in through its public interfaces, with a fake API server for secrets, a fake
 * Azure provider for accounts and shares, and a real host mounter whose "cifs" program is a shell
 * script. The fixture writes that script, registers the plug-in with a fake host and stores one
 * usable secret. The tests then cover specs and credentials, refused and failing mounts, a share's
 * whole life from provisioning to deletion, and provisioning requests that must be turned down.
 * The script's log is shared state within a test: it grows with each mount and is what the checks
 * on arguments and credentials read.
 */
#include "pkg/volume/azure_file/azure_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/testing/log_capture.h"
#include "machinery/reflect/json.h"
#include "pkg/cloudprovider/providers/azure/fake/bed.h"
#include "pkg/util/mount/testing/private_namespace.h"
#include "pkg/volume/testing/fake_api_server.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/util/disk_provision.h"
#include "pkg/volume/util/testing/disk_node_bed.h"

UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume::azure_file {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using util::testing::DiskNodeBed;

// Gives the permission bits, or -1 when the path cannot be examined, so a missing path never
// equals an expected mode.
int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// This kernel has no CIFS: the host mounter runs a recording program for
// "cifs" mounts, which logs its arguments and the credentials file it was
// handed (mode and content, read at mount time), then bind-mounts a local
// file system standing in for the share onto the target, read-only for "ro".
// Everything else (directories, bind mounts, unmounts) is real, in this
// test's own mount namespace.
class AzureFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(share_dir_);
    // The share's stand-in is a file system of its own, so that its bind
    // mounts are told from plain directories.
    auto tmpfs = util::testing::Run({"mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", share_dir_});
    ASSERT_TRUE(tmpfs.ok()) << tmpfs.status().message();
    // After the shift the arguments are "-t cifs -o <options> <source> <target>". The credentials
    // path is cut out of the option list in two steps: "vers=3.0,credentials=/d/f,x" loses
    // everything up to "credentials=", then everything from the next comma on, leaving "/d/f". The
    // empty loop over the arguments leaves the last one, the target, in "t". Wrapping the options
    // in commas lets "ro" match as a whole option at either end of the list. With a "fail" file
    // present the script prints the credentials and exits, so that the key gets into the mounter's
    // error.
    std::ofstream(script_) << "#!/bin/sh\n"
                              "shift\n"  // the "mount" the mounter puts first
                              "log=" << log_ << "\n"
                              "echo \"argv: $*\" >> \"$log\"\n"
                              "opts=''; for a in \"$@\"; do case \"$a\" in *credentials=*) opts=\"$a\";; esac; done\n"
                              "f=${opts#*credentials=}; f=${f%%,*}\n"
                              "echo \"mode: $(stat -c %a \"$f\")\" >> \"$log\"; cat \"$f\" >> \"$log\"\n"
                              "if [ -e " << root_ << "/fail ]; then cat \"$f\"; exit 32; fi\n"
                              "for t; do :; done\n"
                              "mount --bind " << share_dir_ << " \"$t\" || exit 1\n"
                              "case \",$opts,\" in *,ro,*) mount -o remount,bind,ro \"$t\";; esac\n";
    // The mounter runs the script as a program, so it needs the execute bit.
    fs::permissions(script_, fs::perms::owner_all);
    host_.corv_client = api_.Clientset();
    host_.cloud = cloud_.get();
    ASSERT_TRUE(host_.InitPlugins({ProbeVolumePlugin()}).ok());
    plugin_ = *host_.plugins().FindPluginByName(kPluginName);
    // The working secret, in the namespace that Pod() gives its pods.
    PutSecret("ns", "creds", "west1", "a2X2RX5rRKvpn7Ek");
  }
  void TearDown() override { EXPECT_TRUE(bed_.LeftHostUntouched().ok()); }

  // Secret data is base64 in JSON, so both values are encoded here and callers pass them as
  // GetAzureCredentials should return them. An empty value stays present as an empty entry.
  void PutSecret(const std::string& ns, const std::string& name, const std::string& account, const std::string& key) {
    api_.Put("/api/v1/namespaces/" + ns + "/secrets/" + name,
             fmt::format(R"({{"kind":"Secret","apiVersion":"v1","metadata":{{"name":"{}","namespace":"{}"}},)"
                         R"("type":"Opaque","data":{{"azurestorageaccountname":"{}","azurestorageaccountkey":"{}"}}}})",
                         name, ns, machinery::reflect::Base64Encode(account), machinery::reflect::Base64Encode(key)));
  }
  Spec PodVolume(const std::string& secret, bool read_only) {
    v1::Volume v;
    v.Name = "files";
    auto& s = v.VolumeSource.AzureFile.emplace();
    s.SecretName = secret;
    s.ShareName = "share1";
    s.ReadOnly = read_only;
    return NewSpecFromVolume(v);
  }
  // The pod's namespace decides where the mounter looks for the secret, so it has to match the one
  // used with PutSecret.
  std::shared_ptr<v1::Pod> Pod(const std::string& uid) {
    auto p = DiskNodeBed::Pod(uid);
    p->ObjectMeta.Namespace = "ns";
    return p;
  }

  DiskNodeBed bed_{"azure_file_test"};
  // The members below build on one another in declaration order: the paths need root_, mounter_
  // needs script_, host_ takes the address of mounter_, and cloud_ is made by azure_.
  const std::string root_ = bed_.root();
  const std::string share_dir_ = root_ + "/share", script_ = root_ + "/mount-cifs", log_ = root_ + "/cifs.log";
  // Only the script's path is needed here; SetUp writes the file before a mount can run it.
  mount::Mounter mounter_{script_};
  testing::FakeVolumeHost host_{root_ + "/agent", &mounter_};
  testing::FakeAPIServer api_;
  cloudprovider::azure::fake::Bed azure_;
  // Owned here, while the host is given the bare pointer.
  std::unique_ptr<cloudprovider::azure::Cloud> cloud_ = azure_.Make();
  std::shared_ptr<VolumePlugin> plugin_;
};

// Covers what works without mounting: reading specs, the mounter's attributes, and reading and
// writing the secrets.
TEST_F(AzureFileTest, SpecsAndCredentials) {
  auto pv_plugin = std::dynamic_pointer_cast<PersistentVolumePlugin>(plugin_);
  EXPECT_EQ(pv_plugin->GetAccessModes(), (std::vector<std::string>{"ReadWriteOnce", "ReadOnlyMany", "ReadWriteMany"}));
  EXPECT_EQ(*plugin_->GetVolumeName(PodVolume("s", false)), "share1");
  // A spec of another kind is not this plug-in's.
  v1::Volume nfs;
  nfs.Name = "n";
  nfs.VolumeSource.NFS.emplace().Server = "srv";
  const Spec other = NewSpecFromVolume(nfs);
  EXPECT_FALSE(plugin_->CanSupport(other));
  EXPECT_EQ(plugin_->GetVolumeName(other).status().message(), "Spec does not reference an AzureFile volume type");
  // The spec is examined before the pod, so the error is the one GetVolumeName gives.
  EXPECT_EQ(plugin_->NewMounter(other, Pod("p0"), {}).status().message(),
            "Spec does not reference an AzureFile volume type");
  // The mount path plays no part in the result; both names come from the volume's name.
  auto rebuilt = plugin_->ConstructVolumeSpec("v", "/anywhere");
  EXPECT_EQ(rebuilt->Volume->VolumeSource.AzureFile->SecretName, "v");
  EXPECT_EQ(rebuilt->Volume->VolumeSource.AzureFile->ShareName, "v");
  auto writable = *plugin_->NewMounter(PodVolume("creds", false), Pod("p0"), {});
  EXPECT_EQ(writable->GetAttributes().ReadOnly, false);
  EXPECT_EQ(writable->GetAttributes().Managed, true);
  EXPECT_EQ(writable->GetAttributes().SupportsSELinux, false);

  // A persistent volume used read-write is mounted read-write even when its
  // source says read-only: the claim's flag counts.
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Name = "pv1";
  pv->Spec.PersistentVolumeSource.AzureFile.emplace().ReadOnly = true;
  EXPECT_FALSE((*plugin_->NewMounter(NewSpecFromPersistentVolume(pv, false), Pod("p0"), {}))->GetAttributes().ReadOnly);

  EXPECT_EQ(*GetAzureCredentials(&host_, "ns", "creds"), std::make_pair(std::string("west1"), std::string("a2X2RX5rRKvpn7Ek")));
  // The entry exists but is empty, which counts the same as a missing one.
  PutSecret("ns", "nokey", "west1", "");
  EXPECT_EQ(GetAzureCredentials(&host_, "ns", "nokey").status().message(),
            "Invalid ns/nokey, couldn't extract azurestorageaccountname or azurestorageaccountkey");
  // The secret exists in "ns" only, so the same name in another namespace is not found.
  EXPECT_EQ(GetAzureCredentials(&host_, "other", "creds").status().message(), "Couldn't get secret other/creds");
  EXPECT_EQ(*SetAzureCredentials(&host_, "ns", "acct", "k1"), "azure-storage-account-acct-secret");
  // The second call meets the existing secret and still succeeds with its name, but "k2" is not
  // written: the read below returns "k1".
  EXPECT_EQ(*SetAzureCredentials(&host_, "ns", "acct", "k2"), "azure-storage-account-acct-secret");
  EXPECT_EQ(GetAzureCredentials(&host_, "ns", "azure-storage-account-acct-secret")->second, "k1");  // kept
  // A second host that is given no client, so the lookup ends before any secret is read.
  testing::FakeVolumeHost no_client(root_ + "/bare", &mounter_);
  EXPECT_EQ(GetAzureCredentials(&no_client, "ns", "creds").status().message(), "Cannot get corv client");
}

// Checks that a set-up which fails, before or during the mount, leaves no pod directory, and that
// the key stays out of the error.
TEST_F(AzureFileTest, RefusedMountsLeaveNothingBehind) {
  PutSecret("ns", "comma", "west1,uid=0", "k");
  PutSecret("ns", "slash", "west1/x", "k");
  PutSecret("ns", "keycomma", "west1", "k,uid=0");
  // The first three secrets exist and are turned down for a character in the account or key;
  // "missing" was never stored, so reading it fails. Both checks come before the directory is
  // made.
  for (const std::string secret : {"comma", "slash", "keycomma", "missing"}) {
    SCOPED_TRACE(secret);
    auto m = *plugin_->NewMounter(PodVolume(secret, false), Pod("p-" + secret), {});
    EXPECT_FALSE(m->SetUp(std::nullopt).ok());
    EXPECT_FALSE(fs::exists(m->GetPath()));
  }
  EXPECT_FALSE(fs::exists(log_));  // never got as far as mounting

  // A failing mount program that prints the key: the error shows it masked
  // and the pod's directory is removed.
  std::ofstream(root_ + "/fail") << "";
  auto m = *plugin_->NewMounter(PodVolume("creds", false), Pod("p-fail"), {});
  auto st = m->SetUp(std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), Not(HasSubstr("a2X2RX5rRKvpn7Ek")));
  // Proves that the program's output did reach the message. Without this, the check above would
  // also pass if the output had simply been dropped.
  EXPECT_THAT(st.message(), HasSubstr("password=<masked>"));
  EXPECT_FALSE(fs::exists(m->GetPath()));
}

// Provision a share through the fake, mount it in two pods (the
// credentials only in a 0600 file), tear down one then the other, delete;
// a read-only volume's mount refuses writes.
TEST_F(AzureFileTest, ShareLifecycle) {
  // Kind and location match the parameters given below, so this account can be chosen.
  azure_.fake->AddStorageAccount("west1", "Standard_LRS", "westus");
  auto claim = std::make_shared<v1::PersistentVolumeClaim>();
  claim->ObjectMeta.Name = "data";
  claim->ObjectMeta.Namespace = "ns";
  // Less than one GiB on purpose, to show the rounding: the volume's capacity becomes "1Gi" and
  // the share's quota 1.
  claim->Spec.Resources.Requests["storage"] = machinery::api::resource::MustParse("100Mi");
  VolumeOptions o;
  o.PVName = "pvc-0123";
  o.ClusterName = "c1";
  o.PersistentVolumeReclaimPolicy = "Delete";
  o.PVC = claim;
  // The odd capitals show that parameter names are matched without regard to case; another test
  // uses "skuname".
  o.Parameters = {{"SkuName", "Standard_LRS"}, {"LOCATION", "westus"}};
  auto provisioner = *std::dynamic_pointer_cast<ProvisionableVolumePlugin>(plugin_)->NewProvisioner(o);
  auto pv = provisioner->Provision();
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  EXPECT_TRUE(claim->Spec.AccessModes.empty());  // the caller's claim is not changed
  EXPECT_EQ(pv->Spec.AccessModes, (std::vector<std::string>{"ReadWriteOnce", "ReadOnlyMany", "ReadWriteMany"}));
  EXPECT_EQ(pv->Spec.Capacity.at("storage").String(), "1Gi");
  EXPECT_EQ(pv->ObjectMeta.Annotations.at("corvane.internal/createdby"), "azure-file-dynamic-provisioner");
  const auto& src = *pv->Spec.PersistentVolumeSource.AzureFile;
  // Built as cluster name, "-dynamic-" and volume name.
  EXPECT_EQ(src.ShareName, "c1-dynamic-pvc-0123");
  EXPECT_EQ(src.SecretName, "azure-storage-account-west1-secret");
  EXPECT_EQ(azure_.fake->storage().ShareQuota("west1", "c1-dynamic-pvc-0123"), 1);
  const std::string key = azure_.fake->storage().Key("west1");
  // Provisioning has stored the account's key in the claim's namespace, where the pods below will
  // look for it.
  EXPECT_EQ(GetAzureCredentials(&host_, "ns", src.SecretName)->second, key);

  // A copy that names the claim's namespace, which NewDeleter insists on; the end of this test
  // clears it again to see the refusal.
  auto bound = std::make_shared<v1::PersistentVolume>(*pv);
  bound->Spec.ClaimRef.emplace().Namespace = "ns";
  const Spec spec = NewSpecFromPersistentVolume(bound, false);
  auto pod_a = *plugin_->NewMounter(spec, Pod("pod-a"), {});
  auto pod_b = *plugin_->NewMounter(spec, Pod("pod-b"), {});
  {
    // One check of the directory, told once.
    const int verbosity = base::Verbosity();
    // SetUpAt reports its check at level 4, so the verbosity is raised for this one call and then
    // put back.
    base::SetVerbosity(4);
    base::testing::LogCapture lines;
    ASSERT_TRUE(pod_a->SetUp(std::nullopt).ok());
    base::SetVerbosity(verbosity);
    const auto got = lines.Lines();
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [](const std::string& l) { return l.starts_with("AzureFile mount set up: "); }),
              1);
  }
  ASSERT_TRUE(pod_a->SetUp(std::nullopt).ok());  // mounted already: nothing to do
  ASSERT_TRUE(pod_b->SetUp(std::nullopt).ok());
  const std::string log = ReadFile(log_);
  EXPECT_THAT(log, HasSubstr("argv: -t cifs -o "));
  EXPECT_THAT(log, HasSubstr("credentials=" + root_ + "/agent/plugins/corvane.internal/azure-file/credentials/"));
  // The source and then the target are the last arguments. The domain is the default from
  // Settings.
  EXPECT_THAT(log, HasSubstr(" //west1.file.core.windows.net/c1-dynamic-pvc-0123 " + pod_a->GetPath()));
  // The script records this while the mount is running, which is the only time the file can be
  // seen.
  EXPECT_THAT(log, HasSubstr("mode: 600\nusername=west1\npassword=" + key + "\n"));
  std::stringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // The log also holds the credentials file's content, where the key is expected, so only the
    // argument lines are tested.
    if (line.starts_with("argv: ")) EXPECT_THAT(line, Not(HasSubstr(key)));  // never on the command line
  }
  EXPECT_EQ(Mode(root_ + "/agent/plugins/corvane.internal/azure-file/credentials"), 0700);
  EXPECT_TRUE(fs::is_empty(root_ + "/agent/plugins/corvane.internal/azure-file/credentials"));  // removed once mounted
  std::ofstream(pod_a->GetPath() + "/file") << "written by a\n";
  // The file written through one pod's directory is visible in the other's, so both show the same
  // share.
  EXPECT_EQ(DiskNodeBed::ReadLine(pod_b->GetPath() + "/file"), "written by a");
  // The unmounter finds the directory from the volume's name and the pod's UID, the same pair the
  // mounter used.
  ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), "pod-a"))->TearDown().ok());
  EXPECT_FALSE(fs::exists(pod_a->GetPath()));
  // Tearing down one pod must not disturb the other's mount of the same share.
  EXPECT_EQ(DiskNodeBed::ReadLine(pod_b->GetPath() + "/file"), "written by a");
  ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), "pod-b"))->TearDown().ok());
  EXPECT_FALSE(fs::exists(pod_b->GetPath()));

  // The same volume, now read-only through the spec's flag alone.
  auto ro = *plugin_->NewMounter(NewSpecFromPersistentVolume(bound, true), Pod("pod-ro"), {});
  ASSERT_TRUE(ro->SetUp(std::nullopt).ok());
  // The log still holds the earlier mounts, but those were read-write, so a match can only come
  // from this one. The comma after "ro" is expected although SetUpAt adds that option last: the
  // joined list need not keep the order of adding.
  EXPECT_THAT(ReadFile(log_), HasSubstr(",ro,"));
  EXPECT_EQ(DiskNodeBed::ReadLine(ro->GetPath() + "/file"), "written by a");
  // Creating a file fails on the read-only mount, while reading the existing one just above still
  // works.
  EXPECT_FALSE(std::ofstream(ro->GetPath() + "/x").good());
  ASSERT_TRUE((*plugin_->NewUnmounter(spec.Name(), "pod-ro"))->TearDown().ok());

  auto deleter = std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(spec);
  ASSERT_TRUE(deleter.ok()) << deleter.status().message();
  ASSERT_TRUE((*deleter)->Delete().ok());
  // A quota of -1 is the fake's answer for a share that does not exist.
  EXPECT_EQ(azure_.fake->storage().ShareQuota("west1", "c1-dynamic-pvc-0123"), -1);
  EXPECT_FALSE(GetAzureCredentials(&host_, "ns", src.SecretName)->first.empty());  // the secret stays
  // An empty namespace is refused as soon as the deleter is made, before any deletion is tried.
  bound->Spec.ClaimRef->Namespace = "";
  EXPECT_EQ(std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)
                ->NewDeleter(NewSpecFromPersistentVolume(bound, false))
                .status()
                .message(),
            "invalid PV spec: nil namespace");
}

// Runs a table of requests against one Standard_LRS account. Refused requests must give the
// expected text and leave no share; the single accepted one must keep its size and modes.
TEST_F(AzureFileTest, ProvisioningRefusals) {
  azure_.fake->AddStorageAccount("west1", "Standard_LRS", "westus");
  // An empty error means that provisioning should succeed. The size stands last with a default, so
  // only the oversized case has to give one.
  struct Case {
    std::string name;
    std::map<std::string, std::string> params;
    std::vector<std::string> modes;
    bool selector;
    std::string error;
    std::string size = "5Gi";
  };
  for (const auto& c : std::vector<Case>{
           {"unknown key", {{"fstype", "ext4"}}, {}, false,
            "invalid option \"fstype\" for volume plugin corvane.internal/azure-file"},
           // Quoted with escapes: a bell by name, a code point that does not print by number.
           {"key with a bell", {{"fs\a\u200b", "ext4"}}, {}, false,
            "invalid option \"fs\\a\\u200b\" for volume plugin corvane.internal/azure-file"},
           {"selector", {}, {}, true, "claim.Spec.Selector is not supported for dynamic provisioning on Azure file"},
           {"mode", {}, {"ReadWriteOncePod"}, false,
            "invalid AccessModes [ReadWriteOncePod]: only AccessModes [ReadWriteOnce ReadOnlyMany ReadWriteMany] are "
            "supported"},
           {"no matching account", {{"skuname", "Premium_LRS"}}, {}, false, "failed to find a matching storage account"},
           {"many writers", {}, {"ReadWriteMany"}, false, ""},
           // One GiB more than the provider's int holds would wrap to 1.
           {"past the provider's int", {}, {}, false,
            "requested size 4294967297 GiB is larger than the 2147483647 GiB an Azure file share can be",
            "4294967297Gi"},
       }) {
    SCOPED_TRACE(c.name);
    auto claim = std::make_shared<v1::PersistentVolumeClaim>();
    claim->ObjectMeta.Namespace = "ns";
    claim->Spec.AccessModes = c.modes;
    claim->Spec.Resources.Requests["storage"] = machinery::api::resource::MustParse(c.size);
    // An empty selector is enough: its presence is what gets refused.
    if (c.selector) claim->Spec.Selector.emplace();
    VolumeOptions o;
    // The first four letters differ for every case, giving "pvc-many" or "pvc-mode", so a share
    // made by one case cannot be mistaken for another's.
    o.PVName = "pvc-" + c.name.substr(0, 4);
    o.ClusterName = "c1";
    o.PVC = claim;
    o.Parameters = c.params;
    auto pv = (*std::dynamic_pointer_cast<ProvisionableVolumePlugin>(plugin_)->NewProvisioner(o))->Provision();
    if (c.error.empty()) {
      ASSERT_TRUE(pv.ok()) << pv.status().message();
      // Already a whole number of GiB, so rounding changes nothing.
      EXPECT_EQ(pv->Spec.Capacity.at("storage").String(), "5Gi");
      EXPECT_EQ(pv->Spec.AccessModes, c.modes);
    } else {
      EXPECT_THAT(pv.status().message(), HasSubstr(c.error));
      EXPECT_EQ(azure_.fake->storage().ShareQuota("west1", "c1-dynamic-" + o.PVName), -1);  // nothing made
    }
  }
  // Uncut, the name would have 50 + 9 + 40 = 99 characters, counting "-dynamic-" as 9. At a limit
  // of 75, 34 letters of the cluster's name, one separator and the 40 letters of the volume's name
  // fit exactly, which agrees with the two checks.
  const std::string long_name = util::DynamicDiskName(std::string(50, 'c'), std::string(40, 'p'), 75);
  EXPECT_EQ(long_name.size(), 75u);
  EXPECT_EQ(long_name.substr(0, 34), std::string(34, 'c'));

  // This host is given no provider, so GetAzureCloudProvider reports "<nil>".
  testing::FakeVolumeHost no_cloud(root_ + "/bare", &mounter_);
  ASSERT_TRUE(no_cloud.InitPlugins({ProbeVolumePlugin()}).ok());
  auto bare = std::dynamic_pointer_cast<ProvisionableVolumePlugin>(*no_cloud.plugins().FindPluginByName(kPluginName));
  // Empty options do no harm here, because the provider is checked before they are used.
  EXPECT_THAT(bare->NewProvisioner({}).status().message(),
              HasSubstr("Failed to get Azure Cloud Provider. GetCloudProvider returned <nil> instead"));
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Name = "pv1";
  pv->Spec.PersistentVolumeSource.AzureFile.emplace().SecretName = "creds";
  // With the claim's namespace set, the missing provider is all that stands in the way.
  pv->Spec.ClaimRef.emplace().Namespace = "ns";
  EXPECT_THAT(std::dynamic_pointer_cast<DeletableVolumePlugin>(bare)
                  ->NewDeleter(NewSpecFromPersistentVolume(pv, false))
                  .status()
                  .message(),
              HasSubstr("Failed to get Azure Cloud Provider. GetCloudProvider returned <nil> instead"));
}

}  // namespace
}  // namespace unicorv::pkg::volume::azure_file
