/*
 * Creates and deletes the VHD page blobs that serve as Azure data disks. CreateBlobDisk puts a
 * disk in an account of a shared pool or in one named after the disk, while CreateVolume uses an
 * account the caller names. The pool is a cache of account entries guarded by mu_, and only the
 * controller holding pool_init_claimed loads it, in Init or at first use in EnsurePool. An account
 * has to be cached before EnsureDefaultContainer will work on it. DeleteBlobDisk uses the same
 * cache: a hit means the default container, a miss goes to DeleteVolume and the container
 * CreateVolume fills.
 */
#include "pkg/cloudprovider/providers/azure/blob_disks.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <fstream>
#include <regex>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/azure/arm.h"
#include "pkg/cloudprovider/providers/azure/record.h"
#include "pkg/cloudprovider/providers/azure/storage_client.h"
#include "pkg/cloudprovider/providers/azure/vhd.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::cloudprovider::azure {
namespace {

using namespace std::chrono_literals;

// Set by the first controller of the process that loads the pool.
std::atomic<int64_t> pool_init_claimed{0};

// Slept once after the PUT of a new account, before EnsureDefaultContainer asks for its state.
constexpr auto kAccountSettlePause = 25s;
constexpr auto kValidationRetryPause = 3s;
// The first attempt comes before any pause, so a waiter tries 20 times with 19 pauses of 3 seconds
// between them and gives up after about 57 seconds.
constexpr int kValidationRetries = 19;

// The kernel ends each argument with a NUL byte, so reading up to '\0' yields one argument per
// round, empty ones included. If the file cannot be opened the result is empty, which
// ShouldInitAtStart takes as "do not load".
std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

// The values go in as JSON strings: a storage class's SKU text cannot add
// fields (another tag, say) to the account.
std::string AccountBody(const std::string& sku, const std::string& location) {
  rapidjson::Document d(rapidjson::kObjectType);
  auto& a = d.GetAllocator();
  rapidjson::Value s(rapidjson::kObjectType), tags(rapidjson::kObjectType);
  // Passing the allocator makes rapidjson copy the text into the document. The literals below are
  // only referenced, which is enough because they outlive it.
  s.AddMember("name", rapidjson::Value(sku.c_str(), a), a);
  // DeleteBlobDisk compares this tag before it removes a whole account. Changing the key or the
  // value here without changing it there would leave every newly made account in place on a forced
  // delete.
  tags.AddMember("created-by", "azure-dd", a);
  d.AddMember("sku", s, a);
  d.AddMember("location", rapidjson::Value(location.c_str(), a), a);
  d.AddMember("tags", tags, a);
  return JsonText(d);
}

}  // namespace

// The number is padded to three digits, so prefix "pvcab" and 7 give "pvcab007".
// AccountNumFromName reads those last three characters back, and the two must keep the same width.
std::string AccountNameForNum(const std::string& prefix, int n) { return fmt::format("{}{:03d}", prefix, n); }

// Returns 0 for a name that is too short or does not end in three digits. As numbering starts at
// 1, such a name never raises the highest number found by GetNextAccountNum.
int AccountNumFromName(const std::string& name) {
  if (name.size() < 3) return 0;
  const std::string tail = name.substr(name.size() - 3);
  for (char c : tail) {
    if (c < '0' || c > '9') return 0;
  }
  // The loop has let through exactly three digits, so stoi can neither throw nor overflow: "007"
  // gives 7.
  return std::stoi(tail);
}

// The pair holds the account first and the blob second, the reverse of the order in the method's
// name.
base::Result<std::pair<std::string, std::string>> DiskNameAndSANameFromURI(const std::string& uri) {
  static const std::regex re(R"(^[A-Za-z][A-Za-z0-9+.-]*://([^/?#]*)([^?#]*).*$)");
  std::smatch m;
  if (!std::regex_match(uri, m, re)) return base::InvalidArgument(fmt::format("parse {}: invalid URI", base::strings::Quote(uri)));
  std::string host = m[1].str(), path = m[2].str();
  // Host "acct.blob.x" with path "/c/d.vhd" gives "acct" and "d.vhd". A host without a dot is
  // taken whole. With no slash in the path, rfind returns npos and adding 1 wraps to 0, so substr
  // still gets a valid start.
  return std::make_pair(host.substr(0, host.find('.')), path.substr(path.rfind('/') + 1));
}

// The container name is a checksum of group, location and subscription, so a restarted process
// with the same configuration computes the same prefix and recognises its earlier accounts.
// prefix_ is built from container_, and members are initialised in declaration order, so
// container_ has to be declared first.
Cloud::BlobDisks::BlobDisks(Cloud& cloud)
    : cloud_(cloud),
      container_(MakeCRC32(cloud.cfg_.ResourceGroup + cloud.cfg_.Location + cloud.cfg_.SubscriptionID)),
      prefix_("pvc" + container_) {}

// Waits for the account creations begun by LoadPool, whose threads use this object through their
// captured pointer.
Cloud::BlobDisks::~BlobDisks() {
  std::vector<std::thread> running;
  bool kept = false;
  {
    base::MutexLock l(mu_);
    // The threads are taken out under the lock but joined after it is released: they lock mu_
    // themselves when they add an account, so joining while holding it would deadlock.
    running.swap(startup_);
    kept = accounts_.has_value();
  }
  for (auto& t : running) t.join();
  // accounts_ is set only by a controller that won the claim, so one that never loaded the pool
  // must not clear it for the holder. Clearing comes after the joins, so no later holder starts
  // while these threads still create accounts.
  if (kept) pool_init_claimed = 0;  // a later provider of this process may keep it
}

// The settings' arguments take precedence over those of the running process. The comparison is
// exact: "corv-controller-manager" matches but the same program started by a longer path does not,
// and "/omnicorv" needs "controller-manager" as its next argument.
bool Cloud::BlobDisks::ShouldInitAtStart() const {
  auto args = cloud_.settings_.process_args.empty() ? ProcessArgs() : cloud_.settings_.process_args;
  if (args.empty()) return false;
  return args[0] == "corv-controller-manager" || (args[0] == "/omnicorv" && args.size() > 1 && args[1] == "controller-manager");
}

// Success does not mean the pool is loaded. In other processes, or when the claim is taken,
// accounts_ stays unset and EnsurePool decides at the first use.
base::Status Cloud::BlobDisks::Init() {
  if (!ShouldInitAtStart()) return base::OkStatus();
  // Another controller of this process keeps the pool: this one is made
  // without it.
  int64_t free = 0;
  // On failure the exchange overwrites its first argument with the value it found, so each attempt
  // needs a fresh local set to 0.
  if (!pool_init_claimed.compare_exchange_strong(free, 1)) return base::OkStatus();
  auto st = LoadPool();
  if (!st.ok()) pool_init_claimed = 0;  // the next use tries again
  return st;
}

// Returns OK only when accounts_ is set in this controller. The check runs once without load_mu_,
// so uses after the load do not queue, and again under it, because the caller waited for may have
// finished the load.
base::Status Cloud::BlobDisks::EnsurePool() {
  {
    base::MutexLock l(mu_);
    if (accounts_) return base::OkStatus();
  }
  // One load at a time in this controller: a use that comes while another
  // of this controller loads the pool waits for it, rather than finding the
  // process's claim taken and refusing as if another controller kept it.
  base::MutexLock loading(load_mu_);
  {
    base::MutexLock l(mu_);
    if (accounts_) return base::OkStatus();
  }
  int64_t free = 0;
  if (!pool_init_claimed.compare_exchange_strong(free, 1)) {
    // Init takes the claim without load_mu_, so a claim found taken may be this controller's own.
    // Looking at accounts_ again tells a load that has just finished from a pool held elsewhere.
    base::MutexLock l(mu_);
    if (accounts_) return base::OkStatus();
    return base::FailedPrecondition("azureDisk - the shared storage account pool is kept by another controller");
  }
  auto st = LoadPool();
  if (!st.ok()) pool_init_claimed = 0;  // the next use tries again
  return st;
}

// The caller must hold pool_init_claimed and gives it back if this fails. When the listing fails
// accounts_ stays unset, so a later use can start over.
base::Status Cloud::BlobDisks::LoadPool() {
  UNICORV_ASSIGN_OR_RETURN(auto cache, GetAllStorageAccounts());
  const bool empty = cache.empty();
  base::MutexLock l(mu_);
  // An empty cache is stored as well: AddAccountState ignores accounts while accounts_ is unset,
  // and the threads started below need somewhere to put theirs.
  accounts_ = std::move(cache);
  if (!empty) return base::OkStatus();
  for (int n = 1; n <= 2; ++n) {
    // The first two accounts are made in the background, so the caller does not sit through the
    // settling pause of each. mu_ is still held here, so a thread that reaches the cache waits
    // until this method returns. A failed creation is only logged and does not undo the load.
    startup_.emplace_back([this, n] {
      // Account 1 becomes Premium_LRS and account 2 Standard_LRS, which gives each of these SKUs
      // one account to start with.
      const std::string sku = n % 2 == 1 ? "Premium_LRS" : "Standard_LRS";
      const std::string name = AccountNameForNum(prefix_, n);
      base::LogInfo("azureDisk - BlobDiskController init process  will create new storageAccount:{} type:{}", name, sku);
      if (auto st = CreateStorageAccount(name, sku, cloud_.cfg_.Location, true); !st.ok()) {
        base::LogInfo("azureDisk - BlobDiskController init: create account {} with error:{}", name, st.message());
      } else {
        base::LogInfo("azureDisk - BlobDiskController init: created account {}", name);
      }
    });
  }
  return base::OkStatus();
}

// Lists the subscription's accounts and keeps those carrying this pool's prefix. An answer without
// a "value" array is an error, whereas an empty array is a valid empty pool and makes LoadPool
// create the first accounts.
base::Result<Cloud::BlobDisks::Cache> Cloud::BlobDisks::GetAllStorageAccounts() {
  UNICORV_ASSIGN_OR_RETURN(auto res, cloud_.arm_->Get(fmt::format("/subscriptions/{}/providers/Microsoft.Storage/storageAccounts",
                                                                  cloud_.cfg_.SubscriptionID)));
  const rapidjson::Value* list = Path(res.body, {"value"});
  if (!list || !list->IsArray()) return base::NotFound("azureDisk - empty accountListResult");
  Cache out;
  for (const auto& a : list->GetArray()) {
    std::string name = JsonStr(a, "name");
    const rapidjson::Value* sku = Path(a, {"sku"});
    if (name.empty()) {
      base::LogInfo("azureDisk - accountListResult Name or Sku is nil");
      continue;
    }
    // Accounts outside the pool are dropped before the SKU check, so a foreign one lacking a SKU
    // is passed over without a log line.
    if (!name.starts_with(prefix_)) continue;
    if (!sku || JsonStr(*sku, "name").empty()) {
      base::LogInfo("azureDisk - accountListResult Name or Sku is nil");
      continue;
    }
    base::LogInfo("azureDisk - identified account {} as part of shared PVC accounts", name);
    auto state = std::make_shared<AccountState>();
    state->name = name;
    state->sa_type = JsonStr(*sku, "name");
    out.emplace(name, std::move(state));
  }
  return out;
}

// The flag in the pair is true whenever there is a pair, since a failed lookup comes back as an
// error status. An answer without properties yields an empty state, which EnsureDefaultContainer
// treats as not ready.
base::Result<std::pair<bool, std::string>> Cloud::BlobDisks::GetStorageAccountState(const std::string& name) {
  auto got = cloud_.arm_->Get(cloud_.ResourceID("Microsoft.Storage", "storageAccounts", name));
  if (!got.ok()) return got.status();
  const rapidjson::Value* p = Path(got->body, {"properties"});
  return std::make_pair(true, p ? JsonStr(*p, "provisioningState") : std::string());
}

void Cloud::BlobDisks::AddAccountState(const std::string& name, std::shared_ptr<AccountState> state) {
  base::MutexLock l(mu_);
  // Keeping the existing entry matters because it may already hold a key, a disk count and the
  // container flag, which a fresh one would lose.
  if (accounts_) accounts_->emplace(name, std::move(state));  // an existing entry stays
}

// Forgets the account for later lookups. Callers that already got the entry from Find share
// ownership of it, so it stays valid until they let go.
void Cloud::BlobDisks::RemoveAccountState(const std::string& name) {
  base::MutexLock l(mu_);
  if (accounts_) accounts_->erase(name);
}

// Null means either that the pool is not loaded or that the account is not in it. The entry is
// returned after mu_ is released, so its fields are used without that lock.
std::shared_ptr<Cloud::BlobDisks::AccountState> Cloud::BlobDisks::Find(const std::string& name) {
  base::MutexLock l(mu_);
  if (!accounts_) return nullptr;
  auto it = accounts_->find(name);
  return it == accounts_->end() ? nullptr : it->second;
}

size_t Cloud::BlobDisks::CacheSize() {
  base::MutexLock l(mu_);
  return accounts_ ? accounts_->size() : 0;
}

// Makes sure the account exists, is cached and has its default container. An account that already
// exists skips the PUT and the pause, so repeating the call for the same name is cheap. The limit
// applies only when limited is true: pool accounts pass true, a disk's own account passes false.
base::Status Cloud::BlobDisks::CreateStorageAccount(const std::string& name, const std::string& sku,
                                                    const std::string& location, bool limited) {
  auto fresh = [&] {
    auto s = std::make_shared<AccountState>();
    s->name = name;
    s->sa_type = sku;
    return s;
  };
  auto state = GetStorageAccountState(name);
  if (state.ok()) {
    AddAccountState(name, fresh());
  } else {
    if (limited && CacheSize() >= kMaxPoolAccounts) {
      return base::ResourceExhausted(fmt::format(
          "azureDisk - can not create new storage account, current storage accounts count:{} Max is:{}", CacheSize(),
          kMaxPoolAccounts));
    }
    UNICORV_V(2)("azureDisk - Creating storage account {} type {} \n", name, sku);
    if (auto st = cloud_.arm_->Write("PUT", cloud_.ResourceID("Microsoft.Storage", "storageAccounts", name),
                                     AccountBody(sku, location));
        !st.ok()) {
      return base::Status(st.status().code(),
                          fmt::format("Create Storage Account: {}, error: {}", name, st.status().message()));
    }
    // Cached before the pause, so a GetNextAccountNum call made meanwhile already counts this name
    // and picks a higher number. EnsureDefaultContainer at the end also refuses an account it
    // cannot find in the cache.
    AddAccountState(name, fresh());
    UNICORV_V(2)("azureDisk - created account {}, waiting before its status is polled", name);
    cloud_.arm_->clock()->Sleep(kAccountSettlePause);
  }
  return EnsureDefaultContainer(name);
}

base::Status Cloud::BlobDisks::DeleteStorageAccount(const std::string& name) {
  auto st = cloud_.arm_->Write("DELETE", cloud_.ResourceID("Microsoft.Storage", "storageAccounts", name), "");
  if (!st.ok()) {
    // The answer's status line ("409 Conflict"), empty when none came.
    std::string status;
    if (auto e = AsApiError(st.status()); e && e->http_code > 0) {
      namespace bh = boost::beast::http;
      status = fmt::format("{} {}", e->http_code,
                           std::string(bh::obsolete_reason(bh::int_to_status(static_cast<unsigned>(e->http_code)))));
    }
    return base::Status(st.status().code(),
                        fmt::format("azureDisk - Delete of storage account '{}' failed with status {}...{}", name,
                                    status, st.status().message()));
  }
  // Reached only after the DELETE succeeded. On failure the account stays cached, so its disks are
  // still found through the pool.
  RemoveAccountState(name);
  base::LogInfo("azureDisk - Storage Account {} was deleted", name);
  return base::OkStatus();
}

// Returns the first key of the account, from the cache entry if it has one. key_mu is not held
// during the request, so two callers may both fetch the key, and the later one simply stores its
// answer over the first.
base::Result<std::string> Cloud::BlobDisks::GetStorageAccountKey(const std::string& name) {
  auto entry = Find(name);
  if (entry) {
    base::MutexLock l(entry->key_mu);
    if (!entry->key.empty()) return entry->key;
  }
  UNICORV_ASSIGN_OR_RETURN(auto res,
                           cloud_.arm_->Post(cloud_.ResourceID("Microsoft.Storage", "storageAccounts", name) + "/listKeys"));
  const rapidjson::Value* keys = Path(res.body, {"keys"});
  if (!keys || !keys->IsArray()) {
    return base::NotFound(fmt::format("azureDisk - empty listKeysResult in storage account:{} keys", name));
  }
  if (keys->Empty()) return base::NotFound(fmt::format("couldn't find key named key1 in storage account:{} keys", name));
  std::string value = JsonStr((*keys)[0], "value");
  // A first key without a value is no key.
  if (value.empty()) return base::NotFound(fmt::format("azureDisk - the first key of storage account:{} has no value", name));
  // An account outside the cache still gets its key, but there is no entry to keep it in, so every
  // call asks again.
  if (!entry) {
    base::LogWarning("azureDisk - account {} was not cached while getting keys", name);
    return value;
  }
  base::MutexLock l(entry->key_mu);
  entry->key = value;
  return value;
}

base::Result<std::unique_ptr<StorageClient>> Cloud::BlobDisks::BlobClient(const std::string& name) {
  UNICORV_ASSIGN_OR_RETURN(auto key, GetStorageAccountKey(name));
  return cloud_.StorageFor(name, key);
}

namespace {

// Creates the container unless it is there; answers whether it was made.
base::Result<bool> CreateContainerIfAbsent(StorageClient& blobs, const std::string& container) {
  auto res = blobs.Do({"PUT", "blob", "/" + container, {{"restype", "container"}}, {}, ""});
  // A 409 means the container is already there, so two callers that race to create it both succeed
  // and only one of them reports having made it.
  if (IsHttpCode(res.status(), 409)) return false;
  if (!res.ok()) return res.status();
  return true;
}

}  // namespace

// Creates the pool's container in the account once it is ready and remembers that in
// container_created, so later calls return without a request. If ARM does not yet report
// "Succeeded", callers take turns through the validating flag. Failure leaves container_created
// unset and the next call tries again.
base::Status Cloud::BlobDisks::EnsureDefaultContainer(const std::string& name) {
  auto entry = Find(name);
  if (!entry) return base::FailedPrecondition(fmt::format("azureDisk - account {} is not cached", name));
  if (entry->container_created) return base::OkStatus();
  auto state = GetStorageAccountState(name);
  if (!state.ok()) {
    return base::NotFound(fmt::format("azureDisk - account {} does not exist while trying to create/ensure default container",
                                      name));
  }
  // Gives the validating flag back on every return path. The pointer stays null until this caller
  // has won the flag, so one that times out does not release another's turn. It is declared after
  // entry and thus destroyed before it, while the state it points to is still alive.
  struct Release {
    AccountState* s = nullptr;
    ~Release() {
      if (s) s->validating = 0;
    }
  } release;
  if (state->second != "Succeeded") {
    for (int tries = 0;; ++tries) {
      int expected = 0;
      if (entry->validating.compare_exchange_strong(expected, 1)) break;
      if (tries == kValidationRetries) {
        return base::DeadlineExceeded(
            fmt::format("azureDisk - timeout waiting to aquire lock to validate account:{} readiness", name));
      }
      cloud_.arm_->clock()->Sleep(kValidationRetryPause);
    }
    release.s = entry.get();
    // The previous holder of the flag may have created the container while this caller waited.
    if (entry->container_created) return base::OkStatus();
    // One look: the account is ready now or this use fails.
    auto again = GetStorageAccountState(name);
    if (!again.ok()) {
      UNICORV_V(4)("azureDisk - GetStorageAccount:{} err {}", name, again.status().message());
      return again.status();
    }
    if (again->second != "Succeeded") {
      UNICORV_V(4)("azureDisk - GetStorageAccount:{} not ready yet", name);
      return base::Unavailable(fmt::format("azureDisk - Account {} has not been flagged Succeeded by ARM", name));
    }
  }
  UNICORV_ASSIGN_OR_RETURN(auto blobs, BlobClient(name));
  UNICORV_ASSIGN_OR_RETURN(bool made, CreateContainerIfAbsent(*blobs, container_));
  if (made) { UNICORV_V(2)("azureDisk - storage account:{} had no default container({}) and it was created \n", name, container_); }
  entry->container_created = true;
  return base::OkStatus();
}

// Counts the opening tags in the XML listing. The closing bracket in the search text keeps the
// enclosing "<Blobs>" from matching, so a list with two blobs gives 2.
base::Result<int> Cloud::BlobDisks::CountBlobs(StorageClient& blobs, const std::string& container) {
  UNICORV_ASSIGN_OR_RETURN(auto res, blobs.Do({"GET", "blob", "/" + container, {{"restype", "container"}, {"comp", "list"}}, {}, ""}));
  int n = 0;
  for (size_t at = res.body.find("<Blob>"); at != std::string::npos; at = res.body.find("<Blob>", at + 1)) ++n;
  return n;
}

base::Result<int> Cloud::BlobDisks::GetDiskCount(const std::string& name) {
  auto entry = Find(name);
  if (!entry) return base::FailedPrecondition(fmt::format("azureDisk - account {} is not cached", name));
  // A count of -1 means not known yet. The value is read once into a local, so the number tested
  // is also the number returned.
  if (int c = entry->disk_count; c != -1) return c;
  // Has to come before the listing, which needs the container to exist.
  UNICORV_RETURN_IF_ERROR(EnsureDefaultContainer(name));
  UNICORV_ASSIGN_OR_RETURN(auto blobs, BlobClient(name));
  UNICORV_ASSIGN_OR_RETURN(int n, CountBlobs(*blobs, container_));
  UNICORV_V(4)("azure-Disk -  refreshed data count for account {} and found {}", name, n);
  entry->disk_count = n;
  return n;
}

// Takes one more than the highest number in use and does not fill gaps: accounts 1, 2 and 5 give
// 6, and an empty pool gives 1.
int Cloud::BlobDisks::GetNextAccountNum() {
  base::MutexLock l(mu_);
  int highest = 0;
  if (accounts_) {
    for (const auto& [name, _] : *accounts_) {
      if (name.starts_with(prefix_)) highest = std::max(highest, AccountNumFromName(name));
    }
  }
  return highest + 1;
}

// Picks the account for a new pool disk among those of the wanted SKU. An empty account wins at
// once, otherwise the least filled one, unless average use calls for a new account. A count that
// cannot be read fails the whole search.
base::Result<std::string> Cloud::BlobDisks::FindSANameForDisk(const std::string& sku) {
  // The entries are copied out under the lock because counting disks sends requests and takes mu_
  // again through Find.
  std::vector<std::shared_ptr<AccountState>> pool;
  {
    base::MutexLock l(mu_);
    if (accounts_) {
      for (const auto& [name, s] : *accounts_) {
        if (name.starts_with(prefix_) && s->sa_type == sku) pool.push_back(s);
      }
    }
  }
  // Starting at the limit keeps full accounts out, since a count must be strictly below lowest to
  // be chosen. If all are full, chosen stays empty and a new account is made.
  int lowest = kMaxDisksPerPoolAccount, total = 0, counted = 0;
  std::string chosen;
  for (const auto& s : pool) {
    UNICORV_ASSIGN_OR_RETURN(int n, GetDiskCount(s->name));
    total += n;
    ++counted;
    if (n == 0) {
      UNICORV_V(2)("azureDisk - account {} identified for a new disk  is because it has 0 allocated disks", s->name);
      return s->name;
    }
    if (n < lowest) {
      lowest = n;
      chosen = s->name;
    }
  }
  auto grow = [&]() -> base::Result<std::string> {
    const std::string name = AccountNameForNum(prefix_, GetNextAccountNum());
    UNICORV_RETURN_IF_ERROR(CreateStorageAccount(name, sku, cloud_.cfg_.Location, true));
    return name;
  };
  if (chosen.empty()) {
    UNICORV_V(2)("azureDisk - failed to identify a suitable account for new disk and will attempt to create new account");
    return grow();
  }
  // The added 1 stands for the disk about to be placed. Were the limit 10 disks, two accounts
  // holding 6 and 8 would give 15 / 20 = 0.75. counted cannot be 0 here, because without any
  // account chosen is empty and the method has returned.
  const double avg = static_cast<double>(total + 1) / (counted * static_cast<double>(kMaxDisksPerPoolAccount));
  if (avg > kGrowAtAvgUtilization && counted < kMaxPoolAccounts) {
    UNICORV_V(2)("azureDisk - shared storageAccounts utilzation({}) >  grow-at-avg-utilization ({}). New storage account "
                 "will be created", avg, kGrowAtAvgUtilization);
    return grow();
  }
  if (avg > kGrowAtAvgUtilization) {
    base::LogInfo("azureDisk - shared storageAccounts utilzation({}) > grow-at-avg-utilization ({}). But cvz maxed on SAs "
                  "for PVC({}). cvz will now exceed grow-at-avg-utilization without adding accounts",
                  avg, kGrowAtAvgUtilization, kMaxPoolAccounts);
  }
  return chosen;
}

// The name depends only on the configuration and the disk, so a repeated creation of the same disk
// arrives at the same account and finds it already there.
std::string Cloud::BlobDisks::StandaloneAccountName(const std::string& disk) const {
  return "p" + MakeCRC32(cloud_.cfg_.SubscriptionID + cloud_.cfg_.ResourceGroup + disk);
}

// DiskNameAndSANameFromURI and BlobNameAndAccountFromURI take this form apart again, so a change
// to it has to be made in both.
std::string Cloud::BlobDisks::DiskURI(const std::string& account, const std::string& container,
                                      const std::string& blob) const {
  return fmt::format("https://{}.blob.{}/{}/{}", account, cloud_.env_.StorageEndpointSuffix, container, blob);
}

// Writes a fixed-size disk in two steps: an empty page blob of the full length, then the VHD
// footer in its last bytes. Returns the blob's name and its URI.
base::Result<std::pair<std::string, std::string>> Cloud::BlobDisks::CreateVHDBlobDisk(StorageClient& blobs,
                                                                                      const std::string& name,
                                                                                      const std::string& container,
                                                                                      int64_t size_gb) {
  UNICORV_RETURN_IF_ERROR(CreateContainerIfAbsent(blobs, container).status());
  // size_gb is already 64 bits wide here, so the shift does not overflow at 2 GB as an int would.
  // One GB gives 1073741824 bytes, and the blob is longer than that by the footer.
  const int64_t size = size_gb << 30;
  const std::string blob = name + ".vhd";
  const std::string path = "/" + container + "/" + blob;
  UNICORV_V(4)("azureDisk - creating page blob {} in container {} account {}", blob, container, blobs.account());
  if (auto st = blobs.Do({"PUT", "blob", path, {},
                          {{"x-ms-blob-type", "PageBlob"},
                           {"x-ms-blob-content-length", std::to_string(size + kVHDFooterSize)},
                           {"x-ms-meta-createdby", kBlobDiskCreatedBy}},
                          ""});
      !st.ok()) {
    return base::Status(st.status().code(), fmt::format("failed to put page blob {} in container {}: {}", blob, container,
                                                        st.status().message()));
  }
  const std::string footer = CreateVHDFooter(static_cast<uint64_t>(size));
  if (auto st = blobs.Do({"PUT", "blob", path, {{"comp", "page"}},
                          {{"x-ms-page-write", "update"},
                           {"x-ms-range", fmt::format("bytes={}-{}", size, size + kVHDFooterSize - 1)},
                           {"content-type", "application/octet-stream"}},
                          footer});
      !st.ok()) {
    base::LogInfo("azureDisk - failed to put header page for data disk {} in container {} account {}, error was {}\n",
                  blob, container, blobs.account(), st.status().message());
    return st.status();
  }
  return std::make_pair(blob, DiskURI(blobs.account(), container, blob));
}

base::Result<std::string> Cloud::BlobDisks::CreateBlobDisk(const std::string& name, const std::string& sku, int size_gb,
                                                           bool standalone) {
  UNICORV_V(4)("azureDisk - creating blob data disk named:{} on StorageAccountType:{} StandAlone:{}", name, sku,
               standalone);
  // A standalone disk needs the pool loaded too: without it AddAccountState keeps nothing, and
  // EnsureDefaultContainer would reject the new account as not cached.
  UNICORV_RETURN_IF_ERROR(EnsurePool());
  std::string account;
  if (standalone) {
    account = StandaloneAccountName(name);
    UNICORV_RETURN_IF_ERROR(CreateStorageAccount(account, sku, cloud_.cfg_.Location, false));
  } else {
    UNICORV_ASSIGN_OR_RETURN(account, FindSANameForDisk(sku));
  }
  UNICORV_ASSIGN_OR_RETURN(auto blobs, BlobClient(account));
  UNICORV_ASSIGN_OR_RETURN(auto made, CreateVHDBlobDisk(*blobs, name, container_, size_gb));
  if (auto entry = Find(account); entry && !standalone) {
    // A count not known yet is listed afresh (which takes in the new blob)
    // instead of being raised from "unknown".
    if (entry->disk_count == -1) {
      (void)GetDiskCount(account);
    } else {
      entry->disk_count += 1;
    }
  }
  return made.second;
}

// Works without the pool: it neither loads nor changes the cache, and the blob goes into
// kVhdsContainer instead of container_. An account for which no key can be had is created first,
// with the given SKU and location.
base::Result<Cloud::CreatedVolume> Cloud::BlobDisks::CreateVolume(const std::string& name, const std::string& account,
                                                                  const std::string& sku, const std::string& location,
                                                                  int size_gb) {
  auto key = cloud_.GetStorageAccesskey(account);
  if (!key.ok()) {
    UNICORV_V(2)("azureDisk - no key found for storage account {} in resource group {}, begin to create a new storage "
                 "account", account, cloud_.cfg_.ResourceGroup);
    if (auto st = cloud_.arm_->Write("PUT", cloud_.ResourceID("Microsoft.Storage", "storageAccounts", account),
                                     AccountBody(sku, location));
        !st.ok()) {
      return base::Status(st.status().code(),
                          fmt::format("Create Storage Account {}, error: {}", account, st.status().message()));
    }
    // The key is asked for again because the creation's answer is not used for it.
    key = cloud_.GetStorageAccesskey(account);
    if (!key.ok()) {
      return base::NotFound(
          fmt::format("no key found for storage account {} even after creating a new storage account", account));
    }
  }
  UNICORV_ASSIGN_OR_RETURN(auto blobs, cloud_.StorageFor(account, *key));
  UNICORV_RETURN_IF_ERROR(CreateContainerIfAbsent(*blobs, kVhdsContainer).status());
  UNICORV_ASSIGN_OR_RETURN(auto made, CreateVHDBlobDisk(*blobs, name, kVhdsContainer, size_gb));
  UNICORV_V(4)("azureDisk - created vhd blob uri: {}", made.second);
  return CreatedVolume{made.first, made.second, size_gb};
}

base::Status Cloud::BlobDisks::DeleteBlobDisk(const std::string& uri, bool forced) {
  // A pool disk is told by the pool's cache, which must be loaded first.
  UNICORV_RETURN_IF_ERROR(EnsurePool());
  UNICORV_ASSIGN_OR_RETURN(auto parts, DiskNameAndSANameFromURI(uri));
  const auto& [account, blob] = parts;
  auto entry = Find(account);
  if (!entry) {
    UNICORV_V(4)("azureDisk - deleting volume {}", uri);
    return DeleteVolume(uri);
  }
  UNICORV_ASSIGN_OR_RETURN(auto blobs, BlobClient(account));
  UNICORV_V(4)("azureDisk - About to delete vhd file {} on storage account {} container {}", blob, account, container_);
  auto del = blobs->Do({"DELETE", "blob", "/" + container_ + "/" + blob, {}, {}, ""});
  // A blob that is already gone counts as deleted, so a repeated delete succeeds.
  base::Status result = IsHttpCode(del.status(), 404) ? base::OkStatus() : del.status();
  if (forced) {
    // The disk's own account goes with it, but only when it is one this
    // provider made and nothing else is left in it.
    if (!result.ok()) return result;
    auto acct = cloud_.arm_->Get(cloud_.ResourceID("Microsoft.Storage", "storageAccounts", account));
    const rapidjson::Value* tag = acct.ok() ? Path(acct->body, {"tags", "created-by"}) : nullptr;
    // Counted after the blob's deletion, so an account that held only this disk shows 0. If this
    // listing or the account lookup fails, the account is kept, and the call still reports success
    // because the disk itself is gone.
    auto left = CountBlobs(*blobs, container_);
    if (!tag || !tag->IsString() || std::string(tag->GetString()) != "azure-dd" || !left.ok() || *left != 0) {
      base::LogWarning("azureDisk - storage account {} is kept: not made by this provider or not empty", account);
      return base::OkStatus();
    }
    return DeleteStorageAccount(account);
  }
  if (entry->disk_count == -1) {
    if (auto n = GetDiskCount(account); !n.ok()) {
      base::LogWarning("azureDisk - failed to get disk count for {} however the delete disk operation was ok", account);
      return base::OkStatus();
    }
    return result;  // the refreshed count no longer holds the deleted blob
  }
  entry->disk_count -= 1;
  return result;
}

base::Result<std::pair<std::string, std::string>> Cloud::BlobDisks::BlobNameAndAccountFromURI(
    const std::string& uri) const {
  const std::string expr = fmt::format("https://(.*).blob.{}/{}/(.*)", cloud_.env_.StorageEndpointSuffix, kVhdsContainer);
  std::smatch m;
  // Built on every call because the endpoint suffix comes from this cloud's settings, whereas the
  // account pattern below is fixed and compiled once.
  std::regex re(expr);
  // The account names a host and the blob the rest of a signed path: an
  // account of other than letters and digits, or a blob holding a query,
  // a fragment or a dot segment, would send the request elsewhere.
  static const std::regex account_re("^[a-z0-9]+$");
  auto blob_ok = [](const std::string& blob) {
    if (blob.find_first_of("?#") != std::string::npos) return false;
    // Checks one path segment per round, with the last ending at the end of the text. For "a/b" i
    // goes 0, 2, 4 and the loop stops. Segments are unescaped before comparison, so "a/%2E%2E/b"
    // is refused just like "a/../b", and so is a malformed escape.
    for (size_t i = 0; i <= blob.size();) {
      size_t j = std::min(blob.find('/', i), blob.size());
      auto seg = base::strings::PathUnescape(std::string_view(blob).substr(i, j - i));
      if (!seg.ok() || *seg == "." || *seg == "..") return false;
      i = j + 1;
    }
    return true;
  };
  if (std::regex_search(uri, m, re) && m.size() == 3 && std::regex_match(m[1].str(), account_re) && blob_ok(m[2].str())) {
    return std::make_pair(m[1].str(), m[2].str());
  }
  return base::InvalidArgument(fmt::format("invalid vhd URI for regex {}: {}", expr, uri));
}

// Puts blob into the request path as given, so callers must pass a name already checked by
// BlobNameAndAccountFromURI.
base::Status Cloud::BlobDisks::DeleteVhdBlob(const std::string& account, const std::string& key,
                                             const std::string& blob) {
  UNICORV_ASSIGN_OR_RETURN(auto blobs, cloud_.StorageFor(account, key));
  return blobs->Do({"DELETE", "blob", std::string("/") + kVhdsContainer + "/" + blob, {}, {}, ""}).status();
}

// Deletes a disk from kVhdsContainer using only what its URI says, with no use of the pool's
// cache.
base::Status Cloud::BlobDisks::DeleteVolume(const std::string& uri) {
  UNICORV_V(4)("azureDisk - begin to delete volume {}", uri);
  auto parts = BlobNameAndAccountFromURI(uri);
  if (!parts.ok()) return base::InvalidArgument(fmt::format("failed to parse vhd URI {}", parts.status().message()));
  const auto& [account, blob] = *parts;
  auto key = cloud_.GetStorageAccesskey(account);
  if (!key.ok()) {
    return base::Status(key.status().code(),
                        fmt::format("no key for storage account {}, err {}", account, key.status().message()));
  }
  // A client that cannot be made fails the deletion as the delete itself
  // would: warned of, and named with the disk.
  const base::Status del = DeleteVhdBlob(account, *key, blob);
  if (del.ok()) {
    UNICORV_V(4)("azureDisk - blob {} deleted", uri);
    return base::OkStatus();
  }
  base::LogWarning("azureDisk - failed to delete blob {} err: {}", uri, del.message());
  // The storage service answers with this code when a blob under lease is deleted without its
  // lease id. It gets an error kind of its own, so callers can tell a disk still in use from other
  // failures. The check relies on the code appearing in the status message.
  if (del.message().find("LeaseIdMissing") != std::string::npos) {
    return volume::NewDeletedVolumeInUseError(fmt::format("disk {} is still in use while being deleted", base::strings::Quote(uri)));
  }
  return base::Status(del.code(), fmt::format("failed to delete vhd {}, account {}, blob {}, err: {}", uri, account,
                                              blob, del.message()));
}

}  // namespace unicorv::pkg::cloudprovider::azure
