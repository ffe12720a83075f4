// The blob disk controller: VHD page blobs in storage accounts, and the
// pool of shared accounts it grows and fills. Pool accounts are named
// "pvc<crc>NNN" (the CRC of resource group, location and subscription),
// hold their disks in the container "<crc>", and are found again at start
// by that prefix. The pool is kept by one process (the one that provisions
// and deletes disks): it is loaded at construction in the controller
// manager's process, else on first use, by one provider of a process at a
// time.
//
// Thread safety: every member may be called from any thread; the account
// cache is locked, disk counts are atomic, one caller at a time loads the
// pool (the others wait for it) and one at a time checks an account's
// readiness.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "pkg/cloudprovider/providers/azure/azure.h"

namespace unicorv::pkg::cloudprovider::azure {

inline constexpr int kMaxDisksPerPoolAccount = 60;
inline constexpr double kGrowAtAvgUtilization = 0.5;
inline constexpr int kMaxPoolAccounts = 100;
inline constexpr char kVhdsContainer[] = "vhds";
inline constexpr char kBlobDiskCreatedBy[] = "cvzAzureDataDisk";

// Pool account N: the prefix and N in at least three digits; the number
// back from a name's last three characters (0 when they are no number).
std::string AccountNameForNum(const std::string& prefix, int n);
int AccountNumFromName(const std::string& name);
// Account and blob of a pool URI: the host up to its first ".", the path
// after its last "/".
base::Result<std::pair<std::string, std::string>> DiskNameAndSANameFromURI(const std::string& uri);

class Cloud::BlobDisks {
 public:
  explicit BlobDisks(Cloud& cloud);
  ~BlobDisks();
  // Loads the pool when this process keeps it (see above).
  base::Status Init();

  base::Result<std::string> CreateBlobDisk(const std::string& name, const std::string& sku, int size_gb, bool standalone);
  base::Status DeleteBlobDisk(const std::string& uri, bool forced);
  base::Result<CreatedVolume> CreateVolume(const std::string& name, const std::string& account, const std::string& sku,
                                           const std::string& location, int size_gb);
  base::Status DeleteVolume(const std::string& uri);

  // The pool container's name and the pool accounts' prefix.
  const std::string& ContainerName() const { return container_; }
  const std::string& AccountPrefix() const { return prefix_; }
  // Account and blob of a "vhds" URI of this cloud's storage suffix.
  base::Result<std::pair<std::string, std::string>> BlobNameAndAccountFromURI(const std::string& uri) const;

 private:
  struct AccountState {
    std::string name, sa_type;
    base::Mutex key_mu;
    std::string key GUARDED_BY(key_mu);
    std::atomic<int> disk_count{-1};
    std::atomic<int> validating{0};
    std::atomic<bool> container_created{false};
  };
  using Cache = std::map<std::string, std::shared_ptr<AccountState>>;

  bool ShouldInitAtStart() const;
  base::Status LoadPool();
  base::Status EnsurePool();
  base::Result<Cache> GetAllStorageAccounts();
  base::Status CreateStorageAccount(const std::string& name, const std::string& sku, const std::string& location,
                                    bool limited);
  base::Status DeleteStorageAccount(const std::string& name);
  base::Result<std::pair<bool, std::string>> GetStorageAccountState(const std::string& name);
  void AddAccountState(const std::string& name, std::shared_ptr<AccountState> state);
  void RemoveAccountState(const std::string& name);
  std::shared_ptr<AccountState> Find(const std::string& name);
  size_t CacheSize();
  base::Result<std::string> GetStorageAccountKey(const std::string& name);
  base::Result<std::unique_ptr<StorageClient>> BlobClient(const std::string& name);
  base::Status EnsureDefaultContainer(const std::string& name);
  base::Result<int> GetDiskCount(const std::string& name);
  base::Result<int> CountBlobs(StorageClient& blobs, const std::string& container);
  base::Result<std::string> FindSANameForDisk(const std::string& sku);
  int GetNextAccountNum();
  base::Result<std::pair<std::string, std::string>> CreateVHDBlobDisk(StorageClient& blobs, const std::string& name,
                                                                      const std::string& container, int64_t size_gb);
  // Deletes `blob` from the "vhds" container of `account`, whether or not it
  // is there: the service's answer as it comes.
  base::Status DeleteVhdBlob(const std::string& account, const std::string& key, const std::string& blob);
  std::string StandaloneAccountName(const std::string& disk) const;
  std::string DiskURI(const std::string& account, const std::string& container, const std::string& blob) const;

  Cloud& cloud_;
  const std::string container_, prefix_;
  base::Mutex load_mu_;  // held while EnsurePool claims and loads the pool; before mu_
  base::Mutex mu_;
  std::optional<Cache> accounts_ GUARDED_BY(mu_);  // absent until the pool is loaded
  std::vector<std::thread> startup_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::cloudprovider::azure
