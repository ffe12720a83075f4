// A fake of the storage accounts' blob and file services on a loopback
// HTTPS port, addressed path-style ("/<account>/<container>/<blob>",
// "/<account>/<share>"). Every request must carry a valid Shared Key
// signature of the account's key, else 403 AuthenticationFailed. Shares
// are made, read (their quota in x-ms-share-quota), given a quota and
// deleted; containers hold page blobs whose written pages are kept; a blob
// with a lease refuses deletion with 412 LeaseIdMissing. Errors answer in
// the services' XML form.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/cloudprovider/fakecloud/server.h"

namespace unicorv::pkg::cloudprovider::azure::fake {

struct FakeBlob {
  uint64_t length = 0;
  std::map<std::string, std::string> metadata;
  std::map<uint64_t, std::string> pages;  // first byte -> bytes written there
  bool leased = false;
};

class FakeStorage {
 public:
  static base::Result<std::unique_ptr<FakeStorage>> Start(const fakecloud::Pki& pki);
  std::string Url() const { return server_->Url(); }
  fakecloud::Server& server() { return *server_; }

  // An account with a fresh random key (kept when it exists); its key.
  std::string AddAccount(const std::string& account);
  void RemoveAccount(const std::string& account);
  bool HasAccount(const std::string& account) const;
  std::string Key(const std::string& account) const;

  // Quota in GiB of a share, -1 when absent.
  int ShareQuota(const std::string& account, const std::string& share) const;
  std::vector<std::string> Blobs(const std::string& account, const std::string& container) const;
  // A copy of the blob (length 0 when absent).
  FakeBlob Blob(const std::string& account, const std::string& container, const std::string& blob) const;
  // An empty page blob (its container made when missing).
  void PutBlob(const std::string& account, const std::string& container, const std::string& blob);
  void SetLease(const std::string& account, const std::string& container, const std::string& blob, bool leased);

 private:
  struct Account {
    std::string key;
    std::map<std::string, int> shares;
    std::map<std::string, std::map<std::string, FakeBlob>> containers;
  };
  FakeStorage() = default;
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w);

  std::unique_ptr<fakecloud::Server> server_;
  mutable base::Mutex mu_;
  std::map<std::string, Account> accounts_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::cloudprovider::azure::fake
