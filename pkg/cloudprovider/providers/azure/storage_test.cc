#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/testing/log_capture.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/azure/blob_disks.h"
#include "pkg/cloudprovider/providers/azure/fake/bed.h"
#include "pkg/cloudprovider/providers/azure/storage_client.h"
#include "pkg/cloudprovider/providers/azure/vhd.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::cloudprovider::azure {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Polls `done` until it holds; fails naming `what` after a minute.
void Eventually(const std::function<bool()>& done, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting for " << what;
    std::this_thread::sleep_for(10ms);
  }
}

uint64_t Be(const std::string& s, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(AzureStorage, SharedKeyTextAndSignature) {
  // Worked out independently (HMAC-SHA256 of the text under the decoded key).
  const std::string key = "dW5pY29ydi10ZXN0LWtleS0wMTIzNDU2Nzg5YWJjZGVm";
  const std::string text = SharedKeyStringToSign(
      "PUT",
      {{"content-length", "0"}, {"x-ms-date", "Mon, 28 Dec 2026 14:00:00 GMT"}, {"x-ms-share-quota", "5"},
       {"x-ms-version", "2016-05-31"}},
      "acct", "/acct/share1", {{"restype", "share"}, {"Comp", "properties"}});
  EXPECT_EQ(text,
            "PUT\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Mon, 28 Dec 2026 14:00:00 GMT\nx-ms-share-quota:5\n"
            "x-ms-version:2016-05-31\n/acct/acct/share1\ncomp:properties\nrestype:share");
  EXPECT_EQ(*SharedKeySign(key, text), "E6vIKelTF/q0/aiJMl1RaG/qT/xqxQ/4HbcDxwOyhK4=");
  EXPECT_FALSE(SharedKeySign("not base64!", text).ok());
}

TEST(AzureStorage, VHDFooterOfAFixedDisk) {
  EXPECT_EQ(VHDGeometry(1ull << 30), (Geometry{2080, 16, 63}));
  EXPECT_EQ(VHDGeometry(100ull << 20), (Geometry{1003, 12, 17}));
  EXPECT_EQ(VHDGeometry(4096ull << 30).sectors, 255);  // past 127 GiB: the largest geometry
  std::array<uint8_t, 16> id{};
  id[0] = 0xab;
  const std::string f = CreateVHDFooter(1ull << 30, 946684800 + 1000, id);
  ASSERT_EQ(f.size(), 512u);
  EXPECT_EQ(f.substr(0, 8), "conectix");
  EXPECT_EQ(Be(f, 8, 4), 2u);
  EXPECT_EQ(Be(f, 12, 4), 0x00010000u);
  EXPECT_EQ(Be(f, 16, 8), ~uint64_t{0});
  EXPECT_EQ(Be(f, 24, 4), 1000u);
  EXPECT_EQ(Be(f, 36, 4), 0x5769326Bu);
  EXPECT_EQ(Be(f, 40, 8), 1ull << 30);
  EXPECT_EQ(Be(f, 48, 8), 1ull << 30);
  EXPECT_EQ(Be(f, 56, 2), 2080u);
  EXPECT_EQ(Be(f, 60, 4), 2u);
  EXPECT_EQ(static_cast<unsigned char>(f[68]), 0xab);
  uint32_t sum = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (i < 64 || i >= 68) sum += static_cast<unsigned char>(f[i]);
  }
  EXPECT_EQ(Be(f, 64, 4), static_cast<uint32_t>(~sum));
}

TEST(AzureStorage, PoolNamesAndURIs) {
  EXPECT_EQ(AccountNameForNum("pvc1", 7), "pvc1007");
  EXPECT_EQ(AccountNameForNum("pvc1", 100), "pvc1100");
  EXPECT_EQ(AccountNameForNum("pvc1", 1234), "pvc11234");
  EXPECT_EQ(AccountNumFromName("pvc1042"), 42);
  EXPECT_EQ(AccountNumFromName("pvc1abc"), 0);
  auto parts = DiskNameAndSANameFromURI("https://acct.blob.core.windows.net/123/d1.vhd");
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(*parts, std::make_pair(std::string("acct"), std::string("d1.vhd")));
}

TEST(AzureStorage, FileSharesPickAMatchingAccountWithAKey) {
  fake::Bed b;
  b.fake->AddStorageAccount("premium1", "Premium_LRS", "westus");
  b.fake->AddStorageAccount("nokey", "Standard_LRS", "westus");
  b.fake->storage().RemoveAccount("nokey");  // its key answers empty
  b.fake->AddStorageAccount("east1", "Standard_LRS", "eastus");
  b.fake->AddStorageAccount("west1", "Standard_LRS", "westus");
  auto c = b.Make();

  auto made = c->CreateFileShare("share1", "", "Standard_LRS", "westus", 5);
  ASSERT_TRUE(made.ok()) << made.status().message();
  EXPECT_EQ(made->first, "west1");
  EXPECT_EQ(made->second, b.fake->storage().Key("west1"));
  EXPECT_EQ(b.fake->storage().ShareQuota("west1", "share1"), 5);

  // A named account is taken whatever its type, without listing accounts.
  const size_t lists = b.fake->server().Count("GET", "Microsoft.Storage/storageAccounts?");
  auto named = c->CreateFileShare("share2", "premium1", "Standard_LRS", "", 1);
  ASSERT_TRUE(named.ok()) << named.status().message();
  EXPECT_EQ(named->first, "premium1");
  EXPECT_EQ(b.fake->server().Count("GET", "Microsoft.Storage/storageAccounts?"), lists);

  EXPECT_EQ(c->CreateFileShare("s3", "", "Standard_GRS", "", 1).status().message(),
            "failed to find a matching storage account");
  // A quota the service refuses: the share is deleted again, and the next
  // account is tried.
  EXPECT_FALSE(c->CreateFileShare("s4", "", "Standard_LRS", "westus", 6000).ok());
  EXPECT_EQ(b.fake->storage().ShareQuota("west1", "s4"), -1);

  ASSERT_TRUE(c->DeleteFileShare("west1", made->second, "share1").ok());
  EXPECT_EQ(b.fake->storage().ShareQuota("west1", "share1"), -1);
  EXPECT_FALSE(c->DeleteFileShare("west1", made->second, "share1").ok());  // gone
  // A key that is no base64 text makes no client.
  EXPECT_EQ(c->DeleteFileShare("west1", "not base64!", "share1").message(),
            "error creating azure client: the storage account key is not base64");
  // A wrong key is refused by the service.
  EXPECT_TRUE(IsHttpCode(c->DeleteFileShare("premium1", made->second, "share2"), 403));
}

TEST(AzureStorage, AccountKeysAndAnEmptyGroup) {
  fake::Bed b;
  auto c = b.Make();
  EXPECT_EQ(c->CreateFileShare("s", "", "", "", 1).status().message(), "failed to find a matching storage account");
  EXPECT_TRUE(c->GetStorageAccounts()->empty());
  b.fake->AddStorageAccount("a1", "Standard_LRS", "westus");
  EXPECT_EQ(*c->GetStorageAccesskey("a1"), b.fake->storage().Key("a1"));
  EXPECT_FALSE(c->GetStorageAccesskey("missing").ok());
}

// What the key and account listings answer decides the key or the error;
// a share that cannot be made or given its quota tells why in the log and
// the next account is tried.
TEST(AzureStorage, KeyAndShareFailuresTellTheirCause) {
  fake::Bed b;
  b.fake->AddStorageAccount("a1", "Standard_LRS", "westus");
  auto c = b.Make();
  ASSERT_TRUE(c);
  struct Case {
    const char* answer;
    const char* key;    // null: `error`
    const char* error;
  } cases[] = {
      {"{}", nullptr, "empty keys"},
      {R"({"keys":[]})", nullptr, "no valid keys"},
      {R"({"keys":[{"keyName":"key1","value":""},{"keyName":"key2"}]})", nullptr, "no valid keys"},
      {R"({"keys":[{"keyName":"key1"},{"keyName":"key2","value":"a b c2"}]})", "c2", nullptr},
  };
  for (const auto& k : cases) {
    b.fake->server().Inject({"POST", "storageAccounts/a1/listKeys", 200, k.answer, 1});
    auto key = c->GetStorageAccesskey("a1");
    if (k.key) {
      EXPECT_EQ(key.value_or("<error>"), k.key) << k.answer;
    } else {
      EXPECT_EQ(key.status().message(), k.error) << k.answer;
    }
  }
  b.fake->server().Inject({"GET", "Microsoft.Storage/storageAccounts?", 200, "{}", 1});
  EXPECT_EQ(c->CreateFileShare("s", "", "", "", 1).status().message(), "no storage accounts from resource group rg");

  const int verbosity = base::Verbosity();
  base::SetVerbosity(2);
  struct Share {
    const char* piece;  // of the request that fails
    const char* line;
  } shares[] = {
      {"/a1/s1?restype=share", "failed to create share in account a1: failed to create file share, err: "},
      {"/a1/s2?comp=properties", "failed to create share in account a1: failed to set quota on file share s2, err: "},
  };
  for (const auto& [piece, line] : shares) {
    b.fake->storage().server().Inject({"PUT", piece, 500, "", 1});
    const std::string share = std::string(piece).substr(4, 2);
    base::testing::LogCapture log;
    EXPECT_EQ(c->CreateFileShare(share, "", "", "", 1).status().message(), "failed to find a matching storage account");
    EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith(line))) << piece;
    EXPECT_EQ(b.fake->storage().ShareQuota("a1", share), -1) << "no share is left behind: " << piece;
  }
  base::SetVerbosity(verbosity);
}

// The pool in the controller manager's process: found empty at start, two
// accounts are made (001 premium, 002 standard); shared disks go into them,
// standalone disks get an account of their own, named accounts keep theirs
// in "vhds".
TEST(AzureStorage, BlobDisksInThePoolStandaloneAndNamedAccounts) {
  fake::Bed b;
  auto c = b.Make({"corv-controller-manager", "--cloud-provider=azure"});
  const std::string crc = MakeCRC32(std::string(fake::kGroup) + "westus" + fake::kSubscription);
  const std::string premium = "pvc" + crc + "001", standard = "pvc" + crc + "002";
  Eventually([&] { return b.fake->storage().Blobs(standard, crc).empty() && b.fake->storage().HasAccount(premium) &&
                          b.fake->storage().HasAccount(standard); },
             "the two start-up pool accounts");
  EXPECT_THAT(b.fake->Get("Microsoft.Storage/storageAccounts/" + premium), HasSubstr("Premium_LRS"));
  EXPECT_THAT(b.fake->Get("Microsoft.Storage/storageAccounts/" + standard), HasSubstr(R"("created-by":"azure-dd")"));

  // A shared disk: a page blob of the size plus the footer in the last 512 bytes.
  std::string uri;
  Eventually([&] {
    auto r = c->CreateBlobDisk("d1", "Standard_LRS", 1, false);
    if (r.ok()) uri = *r;
    return r.ok();  // the start-up task may still be ensuring the account's container
  }, "a shared disk");
  EXPECT_EQ(uri, "https://" + standard + ".blob.core.windows.net/" + crc + "/d1.vhd");
  auto blob = b.fake->storage().Blob(standard, crc, "d1.vhd");
  EXPECT_EQ(blob.length, (1ull << 30) + 512);
  EXPECT_EQ(blob.metadata.at("createdby"), "cvzAzureDataDisk");
  ASSERT_EQ(blob.pages.count(1ull << 30), 1u);
  EXPECT_EQ(blob.pages.at(1ull << 30).substr(0, 8), "conectix");
  EXPECT_EQ(Be(blob.pages.at(1ull << 30), 48, 8), 1ull << 30);
  ASSERT_TRUE(c->DeleteBlobDisk(uri, false).ok());
  EXPECT_TRUE(b.fake->storage().Blobs(standard, crc).empty());
  EXPECT_TRUE(b.fake->storage().HasAccount(standard));  // a pool account stays
  EXPECT_TRUE(c->DeleteBlobDisk(uri, false).ok());       // already gone

  // Standalone: its own account, deleted with the disk when nothing else is in it.
  auto alone = c->CreateBlobDisk("d2", "Premium_LRS", 2, true);
  ASSERT_TRUE(alone.ok()) << alone.status().message();
  const std::string own = "p" + MakeCRC32(std::string(fake::kSubscription) + fake::kGroup + "d2");
  EXPECT_EQ(*alone, "https://" + own + ".blob.core.windows.net/" + crc + "/d2.vhd");
  b.fake->storage().PutBlob(own, crc, "someone-else.vhd");
  ASSERT_TRUE(c->DeleteBlobDisk(*alone, true).ok());
  EXPECT_TRUE(b.fake->storage().HasAccount(own));  // not empty: kept
  auto empty_alone = c->CreateBlobDisk("d4", "Premium_LRS", 1, true);
  ASSERT_TRUE(empty_alone.ok()) << empty_alone.status().message();
  const std::string own4 = "p" + MakeCRC32(std::string(fake::kSubscription) + fake::kGroup + "d4");
  ASSERT_TRUE(c->DeleteBlobDisk(*empty_alone, true).ok());
  EXPECT_FALSE(b.fake->storage().HasAccount(own4));
  EXPECT_EQ(b.fake->Get("Microsoft.Storage/storageAccounts/" + own4), "");
  // An account of that name that this provider did not make is reused but
  // never deleted.
  const std::string own5 = "p" + MakeCRC32(std::string(fake::kSubscription) + fake::kGroup + "d5");
  b.fake->AddStorageAccount(own5, "Premium_LRS", "westus");
  auto foreign = c->CreateBlobDisk("d5", "Premium_LRS", 1, true);
  ASSERT_TRUE(foreign.ok()) << foreign.status().message();
  ASSERT_TRUE(c->DeleteBlobDisk(*foreign, true).ok());
  EXPECT_TRUE(b.fake->storage().HasAccount(own5));
  EXPECT_TRUE(b.fake->storage().Blobs(own5, crc).empty());

  // A named account without a key is made, and its disk lies in "vhds".
  auto vol = c->CreateVolume("d3", "named1", "Standard_LRS", "westus", 1);
  ASSERT_TRUE(vol.ok()) << vol.status().message();
  EXPECT_EQ(vol->blob, "d3.vhd");
  EXPECT_EQ(vol->uri, "https://named1.blob.core.windows.net/vhds/d3.vhd");
  EXPECT_EQ(b.fake->storage().Blob("named1", "vhds", "d3.vhd").length, (1ull << 30) + 512);
  b.fake->storage().SetLease("named1", "vhds", "d3.vhd", true);
  auto in_use = c->DeleteBlobDisk(vol->uri, true);  // not cached: the named-account path
  EXPECT_TRUE(volume::IsDeletedVolumeInUse(in_use)) << in_use.message();
  EXPECT_EQ(in_use.message(), "disk \"" + vol->uri + "\" is still in use while being deleted");
  b.fake->storage().SetLease("named1", "vhds", "d3.vhd", false);
  ASSERT_TRUE(c->DeleteVolume(vol->uri).ok());
  EXPECT_TRUE(b.fake->storage().Blobs("named1", "vhds").empty());
  EXPECT_THAT(c->DeleteBlobDisk("https://named1.blob.core.windows.net/other/d3.vhd", false).message(),
              HasSubstr("failed to parse vhd URI"));
  // A URI whose blob would step out of its container or carry a query, or
  // whose account is no plain name, is refused before anything is sent.
  ASSERT_TRUE(c->CreateVolume("d6", "named1", "Standard_LRS", "westus", 1).ok());
  b.fake->storage().SetLease("named1", "vhds", "d6.vhd", false);
  const size_t deletes = b.fake->server().Count("DELETE", "");
  for (const std::string bad : {"https://named1.blob.core.windows.net/vhds/../vhds/d6.vhd",
                                "https://named1.blob.core.windows.net/vhds/x/%2E%2E/d6.vhd",
                                "https://named1.blob.core.windows.net/vhds/d6.vhd?comp=lease",
                                "https://named1.blob.core.windows.net/vhds/d6.vhd#x",
                                "https://evil.example/x.blob.core.windows.net/vhds/d6.vhd"}) {
    EXPECT_THAT(c->DeleteVolume(bad).message(), HasSubstr("failed to parse vhd URI")) << bad;
  }
  EXPECT_EQ(b.fake->server().Count("DELETE", ""), deletes);
  EXPECT_EQ(b.fake->storage().Blobs("named1", "vhds").size(), 1u);
}

// A named account is made with its SKU as text: a quote in the storage
// class's SKU adds no field of its own (here, a tag) to the account.
TEST(AzureStorage, ANamedAccountHoldsItsSkuAsText) {
  fake::Bed b;
  auto c = b.Make();
  const std::string sku = R"(Standard_LRS"},"tags":{"created-by":"someone-else)";
  (void)c->CreateVolume("d1", "named3", sku, "westus", 1);
  auto account = ParseJson(b.fake->Get("Microsoft.Storage/storageAccounts/named3"));
  ASSERT_TRUE(account.IsObject()) << b.fake->Get("Microsoft.Storage/storageAccounts/named3");
  EXPECT_EQ(JsonStr(account["sku"], "name"), sku);
  EXPECT_EQ(JsonStr(account["tags"], "created-by"), "azure-dd");
}

// A named account's disk whose deletion cannot even reach the blob (no
// client for the key the account answers) fails naming the disk, and the
// blob stays.
TEST(AzureStorage, ANamedAccountDeletionWithoutAClientNamesTheDisk) {
  fake::Bed b;
  auto c = b.Make();
  auto vol = c->CreateVolume("d1", "named2", "Standard_LRS", "westus", 1);
  ASSERT_TRUE(vol.ok()) << vol.status().message();
  b.fake->server().Inject({"POST", "named2/listKeys", 200, R"({"keys":[{"keyName":"key1","value":"not*base64"}]})", 1});
  auto st = c->DeleteVolume(vol->uri);
  EXPECT_THAT(st.message(), ::testing::StartsWith("failed to delete vhd " + vol->uri +
                                                  ", account named2, blob d1.vhd, err: error creating azure client: "));
  EXPECT_FALSE(volume::IsDeletedVolumeInUse(st));
  EXPECT_EQ(b.fake->storage().Blobs("named2", "vhds").size(), 1u);
}

// The pool is the listed accounts of its prefix that carry a SKU; a listing
// without a list fails the controller manager's provider.
TEST(AzureStorage, ThePoolIsTheListedAccountsOfItsPrefix) {
  fake::Bed b;
  const std::string crc = MakeCRC32(std::string(fake::kGroup) + "westus" + fake::kSubscription);
  const std::string a1 = "pvc" + crc + "001";
  b.fake->AddStorageAccount(a1, "Standard_LRS", "westus");
  b.fake->server().Inject({"GET", "Microsoft.Storage/storageAccounts?", 200,
                           R"({"value":[{"name":")" + a1 + R"(","sku":{"name":"Standard_LRS"}},)"
                           R"({"name":"pvc)" + crc + R"(002"},{"sku":{"name":"Standard_LRS"}},)"
                           R"({"name":"other","sku":{"name":"Standard_LRS"}}]})",
                           1});
  base::testing::LogCapture log;
  auto c = b.Make({"corv-controller-manager"});
  ASSERT_TRUE(c);
  EXPECT_TRUE(log.Has("azureDisk - identified account " + a1 + " as part of shared PVC accounts"));
  size_t nil = 0, identified = 0;
  for (const auto& line : log.Lines()) {
    nil += line.find("azureDisk - accountListResult Name or Sku is nil") != std::string::npos;
    identified += line.find("as part of shared PVC accounts") != std::string::npos;
  }
  EXPECT_EQ(nil, 2u);
  EXPECT_EQ(identified, 1u);
  // The pool was not empty: nothing is made at start.
  EXPECT_FALSE(b.fake->storage().HasAccount("pvc" + crc + "002"));
  c.reset();

  b.fake->server().Inject({"GET", "Microsoft.Storage/storageAccounts?", 200, "{}", 1});
  Settings s;
  s.clock = &b.clock;
  s.process_args = {"corv-controller-manager"};
  auto failed = Cloud::New(b.cfg, ParseConfig("{}")->second, s);
  EXPECT_EQ(failed.status().message(),
            "AzureDisk -  failed to init Blob Disk Controller with error (azureDisk - empty accountListResult)");
}

// An account made for a disk is given time before it is polled; one that
// exists already is used at once. The shared pool holds an account already,
// so no start-up creation waits on the clock beside the disks' own.
TEST(AzureStorage, OnlyANewAccountIsWaitedFor) {
  fake::Bed b;
  const std::string crc = MakeCRC32(std::string(fake::kGroup) + "westus" + fake::kSubscription);
  b.fake->AddStorageAccount("pvc" + crc + "001", "Standard_LRS", "westus");
  auto c = b.Make();
  auto elapsed = [&](const std::string& disk) {
    const auto start = b.clock.Now();
    EXPECT_TRUE(c->CreateBlobDisk(disk, "Premium_LRS", 1, true).ok()) << disk;
    return b.clock.Now() - start;
  };
  EXPECT_GE(elapsed("w1"), 25s);
  const std::string own = "p" + MakeCRC32(std::string(fake::kSubscription) + fake::kGroup + "w2");
  b.fake->AddStorageAccount(own, "Premium_LRS", "westus");
  EXPECT_LT(elapsed("w2"), 25s);
}

// Only the first controller of the controller manager's process loads the
// pool; a second one is still made, and lists no accounts.
TEST(AzureStorage, ASecondControllerOfTheProcessIsMadeWithoutThePool) {
  fake::Bed b;
  auto first = b.Make({"corv-controller-manager"});
  ASSERT_TRUE(first);
  const size_t lists = b.fake->server().Count("GET", "Microsoft.Storage/storageAccounts?");
  auto second = b.Make({"corv-controller-manager"});
  EXPECT_TRUE(second);
  EXPECT_EQ(b.fake->server().Count("GET", "Microsoft.Storage/storageAccounts?"), lists);
}

// Two uses of one controller that come while neither has loaded the pool:
// the second waits for the first one's load instead of taking the claim
// the first holds for another controller's.
TEST(AzureStorage, TwoFirstUsesOfOneControllerBothGetThePool) {
  fake::Bed b;
  const std::string crc = MakeCRC32(std::string(fake::kGroup) + "westus" + fake::kSubscription);
  b.fake->AddStorageAccount("pvc" + crc + "001", "Standard_LRS", "westus");
  auto c = b.Make();  // not the controller manager: the pool is loaded on first use
  ASSERT_TRUE(c);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  // The subscription's account listing, which loads the pool, waits for the test.
  b.fake->OnRequest([&](std::string_view method, std::string_view path) {
    if (method != "GET" || !path.ends_with("/providers/Microsoft.Storage/storageAccounts") ||
        path.find("/resourceGroups/") != std::string_view::npos) {
      return;
    }
    std::unique_lock<std::mutex> l(mu);
    if (held) return;
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
  });
  auto first = std::async(std::launch::async, [&] { return c->CreateBlobDisk("u1", "Standard_LRS", 1, false); });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return held; })) << "the first use never listed the accounts";
  }
  auto second = std::async(std::launch::async, [&] { return c->CreateBlobDisk("u2", "Standard_LRS", 1, false); });
  // It cannot end while the first use's listing is held, unless it refused.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << second.get().status().message();
  {
    std::lock_guard<std::mutex> l(mu);
    released = true;
  }
  cv.notify_all();
  auto r1 = first.get();
  EXPECT_TRUE(r1.ok()) << r1.status().message();
  if (second.valid()) {
    auto r2 = second.get();
    EXPECT_TRUE(r2.ok()) << r2.status().message();
  }
  b.fake->OnRequest(nullptr);
}

// Growth: an average use above one half adds an account; at one half
// exactly it does not. A fresh account (nothing in it) is taken at once.
TEST(AzureStorage, PoolGrowsAboveHalfUse) {
  fake::Bed b;
  const std::string crc = MakeCRC32(std::string(fake::kGroup) + "westus" + fake::kSubscription);
  const std::string a1 = "pvc" + crc + "001", a5 = "pvc" + crc + "005";
  b.fake->AddStorageAccount(a1, "Standard_LRS", "westus");
  b.fake->AddStorageAccount(a5, "Standard_LRS", "westus");
  b.fake->AddStorageAccount("pvc" + crc + "xyz", "", "westus");  // no SKU: not in the pool
  for (int i = 0; i < 30; ++i) b.fake->storage().PutBlob(a1, crc, "x" + std::to_string(i));
  for (int i = 0; i < 28; ++i) b.fake->storage().PutBlob(a5, crc, "y" + std::to_string(i));
  auto c = b.Make({"/omnicorv", "controller-manager"});
  // 30 + 28 (+1) over 120: below one half; the emptier account is chosen.
  auto d = c->CreateBlobDisk("g1", "Standard_LRS", 1, false);
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_THAT(*d, HasSubstr(a5));
  // 30 + 29 (+1) over 120 is one half exactly: still no new account.
  d = c->CreateBlobDisk("g2", "Standard_LRS", 1, false);
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_THAT(*d, HasSubstr(a5));
  // 30 + 30 (+1): a third account, numbered after the highest.
  d = c->CreateBlobDisk("g3", "Standard_LRS", 1, false);
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_THAT(*d, HasSubstr("pvc" + crc + "006"));
  // A SKU without pool accounts gets one.
  d = c->CreateBlobDisk("g4", "Premium_LRS", 1, false);
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_THAT(*d, HasSubstr("pvc" + crc + "007"));
}

// A deletion from an account whose count is not known yet lists the
// account after the blob is gone: that count is kept as it is, not lowered
// a second time, so the account is not taken for more disks than it holds.
TEST(AzureStorage, ADeletionThatListsAnUnknownCountKeepsIt) {
  fake::Bed b;
  const std::string crc = MakeCRC32(std::string(fake::kGroup) + "westus" + fake::kSubscription);
  const std::string a1 = "pvc" + crc + "001", a5 = "pvc" + crc + "005";
  b.fake->AddStorageAccount(a1, "Standard_LRS", "westus");
  b.fake->AddStorageAccount(a5, "Standard_LRS", "westus");
  for (int i = 0; i < 30; ++i) b.fake->storage().PutBlob(a1, crc, "x" + std::to_string(i));
  for (int i = 0; i < 30; ++i) b.fake->storage().PutBlob(a5, crc, "y" + std::to_string(i));
  b.fake->storage().PutBlob(a5, crc, "gone.vhd");
  auto c = b.Make({"/omnicorv", "controller-manager"});
  ASSERT_TRUE(c->DeleteBlobDisk("https://" + a5 + ".blob.core.windows.net/" + crc + "/gone.vhd", false).ok());
  EXPECT_EQ(b.fake->storage().Blobs(a5, crc).size(), 30u);
  // 30 + 30 (+1) over 120 is above one half: the pool grows. Had the
  // deletion lowered the listed 30 to 29, the half would hold and the disk
  // would go into that account.
  auto d = c->CreateBlobDisk("g1", "Standard_LRS", 1, false);
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_THAT(*d, HasSubstr("pvc" + crc + "006"));
}

// With 100 accounts known the pool grows no more; an account of a disk's
// own is still made.
TEST(AzureStorage, TheAccountLimitHoldsForThePoolOnly) {
  fake::Bed b;
  const std::string crc = MakeCRC32(std::string(fake::kGroup) + "westus" + fake::kSubscription);
  for (int n = 1; n <= kMaxPoolAccounts; ++n) {
    b.fake->AddStorageAccount(AccountNameForNum("pvc" + crc, n), "Standard_LRS", "westus");
  }
  auto c = b.Make();
  // No premium account in the pool: a new one would be the 101st.
  EXPECT_EQ(c->CreateBlobDisk("p1", "Premium_LRS", 1, false).status().message(),
            "azureDisk - can not create new storage account, current storage accounts count:100 Max is:100");
  EXPECT_FALSE(b.fake->storage().HasAccount(AccountNameForNum("pvc" + crc, kMaxPoolAccounts + 1)));
  auto alone = c->CreateBlobDisk("p2", "Premium_LRS", 1, true);
  EXPECT_TRUE(alone.ok()) << alone.status().message();
}

TEST(AzureStorage, AnAccountNotReadyFailsOnceAndIsCheckedAgain) {
  fake::Bed b;
  const std::string crc = MakeCRC32(std::string(fake::kGroup) + "westus" + fake::kSubscription);
  const std::string a1 = "pvc" + crc + "001";
  b.fake->AddStorageAccount(a1, "Standard_LRS", "westus");
  b.fake->SetProvisioningState("Microsoft.Storage/storageAccounts/" + a1, "Creating");
  auto c = b.Make();  // not the controller manager: the pool is loaded on first use
  EXPECT_EQ(c->CreateBlobDisk("n1", "Standard_LRS", 1, false).status().message(),
            "azureDisk - Account " + a1 + " has not been flagged Succeeded by ARM");
  b.fake->SetProvisioningState("Microsoft.Storage/storageAccounts/" + a1, "Succeeded");
  auto d = c->CreateBlobDisk("n1", "Standard_LRS", 1, false);
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_THAT(*d, HasSubstr(a1));
  // After a restart the first use is a deletion: the pool is loaded for it.
  c.reset();
  auto again = b.Make();
  ASSERT_TRUE(again->DeleteBlobDisk(*d, false).ok());
  EXPECT_TRUE(b.fake->storage().Blobs(a1, crc).empty());
}

// The account calls' failures name the account and their cause, and leave
// nothing behind that is not there: a refused create, a key list without
// keys, a refused delete with the answer's status line.
TEST(AzureStorage, AccountCallFailuresNameTheAccountAndTheCause) {
  fake::Bed b;
  auto c = b.Make();
  auto own = [](const std::string& disk) { return "p" + MakeCRC32(std::string(fake::kSubscription) + fake::kGroup + disk); };
  b.fake->server().Inject(
      {"PUT", "/storageAccounts/" + own("e1"), 400, R"({"error":{"code":"InvalidSku","message":"no such sku"}})", 1});
  auto r = c->CreateBlobDisk("e1", "Premium_LRS", 1, true);
  EXPECT_THAT(r.status().message(), HasSubstr("Create Storage Account: " + own("e1") + ", error: "));
  EXPECT_THAT(r.status().message(), HasSubstr("no such sku"));
  EXPECT_FALSE(b.fake->storage().HasAccount(own("e1")));

  b.fake->server().Inject({"POST", "/storageAccounts/" + own("e2") + "/listKeys", 200, R"({"keys":[]})", 1});
  r = c->CreateBlobDisk("e2", "Premium_LRS", 1, true);
  EXPECT_EQ(r.status().message(), "couldn't find key named key1 in storage account:" + own("e2") + " keys");
  b.fake->server().Inject({"POST", "/storageAccounts/" + own("e2") + "/listKeys", 200, R"({"value":[]})", 1});
  EXPECT_EQ(c->CreateBlobDisk("e2", "Premium_LRS", 1, true).status().message(),
            "azureDisk - empty listKeysResult in storage account:" + own("e2") + " keys");
  ASSERT_TRUE(c->CreateBlobDisk("e2", "Premium_LRS", 1, true).ok());  // the account was kept: keys read again

  auto d = c->CreateBlobDisk("e3", "Premium_LRS", 1, true);
  ASSERT_TRUE(d.ok()) << d.status().message();
  b.fake->server().Inject(
      {"DELETE", "/storageAccounts/" + own("e3"), 409, R"({"error":{"code":"Conflict","message":"in use"}})", 1});
  auto st = c->DeleteBlobDisk(*d, true);
  EXPECT_THAT(st.message(), HasSubstr("azureDisk - Delete of storage account '" + own("e3") +
                                      "' failed with status 409 Conflict..."));
  EXPECT_TRUE(b.fake->storage().HasAccount(own("e3")));
  ASSERT_TRUE(c->DeleteBlobDisk(*d, true).ok());  // the blob went before: the account goes now
  EXPECT_FALSE(b.fake->storage().HasAccount(own("e3")));

  // An account whose state cannot be read counts as absent: it is made, and
  // the container step then fails on it.
  const std::string fail = R"({"error":{"code":"InternalError","message":"try later"}})";
  b.fake->server().Inject({"GET", "/storageAccounts/" + own("e4"), 500, fail, 2});
  EXPECT_EQ(c->CreateBlobDisk("e4", "Premium_LRS", 1, true).status().message(),
            "azureDisk - account " + own("e4") + " does not exist while trying to create/ensure default container");
  // A named account whose key cannot be had even once it was made.
  b.fake->server().Inject({"POST", "/storageAccounts/named9/listKeys", 500, fail, 2});
  EXPECT_EQ(c->CreateVolume("v9", "named9", "Standard_LRS", "westus", 1).status().message(),
            "no key found for storage account named9 even after creating a new storage account");
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::azure

namespace unicorv::pkg::cloudprovider::azure {
namespace {

// A new managed disk is read until it says "succeeded" (any case), at most
// 20 times; an unreadable disk ends the wait at once and, with no ID to
// give, is an error.
TEST(AzureManagedDisks, CreationIsPolledUntilSucceeded) {
  fake::Bed b;
  auto c = b.Make();
  const std::string creating = R"({"id":"/disks/slow","properties":{"provisioningState":"Creating"}})";
  b.fake->server().Inject({"GET", "Microsoft.Compute/disks/slow", 200, creating, 20});
  auto id = c->CreateManagedDisk("slow", "Standard_LRS", 1, {});
  ASSERT_TRUE(id.ok()) << id.status().message();
  EXPECT_EQ(*id, "/disks/slow");
  EXPECT_EQ(b.fake->server().Count("GET", "Microsoft.Compute/disks/slow"), 20u);

  b.fake->server().Inject({"GET", "Microsoft.Compute/disks/soon", 200,
                           R"({"id":"x","properties":{"provisioningState":"Updating"}})", 2});
  id = c->CreateManagedDisk("soon", "Standard_LRS", 1, {{"a/b", "c/d"}, {"created-by", "me"}});
  ASSERT_TRUE(id.ok()) << id.status().message();
  EXPECT_THAT(*id, HasSubstr("Microsoft.Compute/disks/soon"));
  EXPECT_EQ(b.fake->server().Count("GET", "Microsoft.Compute/disks/soon"), 3u);
  const std::string disk = b.fake->Get("Microsoft.Compute/disks/soon");
  EXPECT_THAT(disk, HasSubstr(R"("a-b":"c-d")"));
  EXPECT_THAT(disk, HasSubstr(R"("created-by":"me")"));

  b.fake->server().Inject({"GET", "Microsoft.Compute/disks/gone", 404, "", 1});
  EXPECT_FALSE(c->CreateManagedDisk("gone", "Standard_LRS", 1, {}).ok());
  EXPECT_EQ(b.fake->server().Count("GET", "Microsoft.Compute/disks/gone"), 1u);
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::azure
