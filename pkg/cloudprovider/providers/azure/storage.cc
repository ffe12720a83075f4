// Storage accounts of the resource group, their keys, and file shares in
// them over the file service.
#include <fmt/format.h>

#include "base/log.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/azure/arm.h"
#include "pkg/cloudprovider/providers/azure/record.h"
#include "pkg/cloudprovider/providers/azure/storage_client.h"

namespace unicorv::pkg::cloudprovider::azure {

// A malformed key is found here by signing an empty text and dropping the signature, since the
// StorageClient constructor has no way to report it. Nothing is sent, so a well-formed key that
// the service refuses fails only at the first Do. Errors keep their code and gain the prefix.
base::Result<std::unique_ptr<StorageClient>> Cloud::StorageFor(const std::string& account,
                                                              const std::string& key) const {
  base::Status bad;
  if (account.empty()) {
    bad = base::InvalidArgument("azure: account name is required");
  } else if (auto signed_ = SharedKeySign(key, ""); !signed_.ok()) {
    bad = signed_.status();
  }
  if (!bad.ok()) return base::Status(bad.code(), fmt::format("error creating azure client: {}", bad.message()));
  return std::make_unique<StorageClient>(account, key, env_.StorageEndpointSuffix, cfg_.StorageEndpoint, cfg_.CAFile,
                                         settings_.request_timeout);
}

// An answer without a "value" array is NotFound, while an empty array gives an empty list and no
// error.
base::Result<std::vector<Cloud::AccountWithLocation>> Cloud::GetStorageAccounts() {
  UNICORV_ASSIGN_OR_RETURN(auto res, arm_->Get(arm_->GroupPath(cfg_.ResourceGroup) + "Microsoft.Storage/storageAccounts"));
  const rapidjson::Value* list = Path(res.body, {"value"});
  if (!list || !list->IsArray()) {
    return base::NotFound(fmt::format("no storage accounts from resource group {}", cfg_.ResourceGroup));
  }
  std::vector<AccountWithLocation> out;
  for (const auto& a : list->GetArray()) {
    std::string name = JsonStr(a, "name");
    // Later calls address an account by its name, so an entry without one is dropped. A missing
    // SKU only leaves the type empty.
    if (name.empty()) continue;
    const rapidjson::Value* sku = Path(a, {"sku"});
    out.push_back({name, sku ? JsonStr(*sku, "name") : "", JsonStr(a, "location")});
  }
  return out;
}

// Returns the first non-empty key value, in the order of the answer.
base::Result<std::string> Cloud::GetStorageAccesskey(const std::string& account) {
  UNICORV_ASSIGN_OR_RETURN(auto res, arm_->Post(ResourceID("Microsoft.Storage", "storageAccounts", account) + "/listKeys"));
  const rapidjson::Value* keys = Path(res.body, {"keys"});
  if (!keys || !keys->IsArray()) return base::NotFound("empty keys");
  for (const auto& k : keys->GetArray()) {
    std::string v = JsonStr(k, "value");
    if (v.empty()) continue;
    // Keeps what follows the last blank: "a b c2" gives "c2", and a value without a blank stays
    // whole.
    if (auto blank = v.rfind(' '); blank != std::string::npos) v = v.substr(blank + 1);
    return v;
  }
  return base::NotFound("no valid keys");
}

namespace {

// Takes the client as a Result so that a failure of StorageFor comes back as this call's own. The
// share is made first and its quota set by a second request, so a failure of the second has to
// undo the first.
base::Status CreateShare(base::Result<std::unique_ptr<StorageClient>> client, const std::string& share, int size_gb) {
  if (!client.ok()) return client.status();
  StorageClient& files = **client;
  if (auto st = files.Do({"PUT", "file", "/" + share, {{"restype", "share"}}, {}, ""}); !st.ok()) {
    return base::Status(st.status().code(), fmt::format("failed to create file share, err: {}", st.status().message()));
  }
  auto quota = files.Do({"PUT", "file", "/" + share, {{"restype", "share"}, {"comp", "properties"}},
                         {{"x-ms-share-quota", std::to_string(size_gb)}}, ""});
  if (!quota.ok()) {
    // No share is left behind without its quota.
    if (auto del = files.Do({"DELETE", "file", "/" + share, {{"restype", "share"}}, {}, ""}); !del.ok()) {
      // A failed clean-up is only logged: the caller gets the quota error, which is the cause.
      base::LogError("Error deleting share: {}", del.status().message());
    }
    return base::Status(quota.status().code(),
                        fmt::format("failed to set quota on file share {}, err: {}", share, quota.status().message()));
  }
  return base::OkStatus();
}

}  // namespace

// Tries the candidates in turn and returns the name and key of the first account that takes the
// share. Failing candidates are logged and passed over, so the final NotFound does not carry their
// causes; a failed listing is returned at once.
base::Result<std::pair<std::string, std::string>> Cloud::CreateFileShare(const std::string& share,
                                                                         const std::string& account,
                                                                         const std::string& sku,
                                                                         const std::string& location, int size_gb) {
  std::vector<AccountWithLocation> candidates;
  if (!account.empty()) {
    candidates.push_back({account, "", ""});
  } else {
    UNICORV_ASSIGN_OR_RETURN(candidates, GetStorageAccounts());
  }
  for (const auto& c : candidates) {
    UNICORV_V(4)("account {} type {} location {}", c.Name, c.StorageType, c.Location);
    // An empty sku or location matches any account. With "Standard_LRS" and "westus", a
    // Standard_LRS account in eastus is skipped. A named account has no type or location filled in
    // here, so the filter must not run on it.
    if (account.empty() && ((!sku.empty() && sku != c.StorageType) || (!location.empty() && location != c.Location))) {
      continue;
    }
    auto key = GetStorageAccesskey(c.Name);
    if (!key.ok()) {
      UNICORV_V(2)("no key found for storage account {}", c.Name);
      continue;
    }
    if (auto st = CreateShare(StorageFor(c.Name, *key), share, size_gb); !st.ok()) {
      UNICORV_V(2)("failed to create share in account {}: {}", c.Name, st.message());
      continue;
    }
    UNICORV_V(4)("created share {} in account {}", share, c.Name);
    return std::make_pair(c.Name, *key);
  }
  return base::NotFound("failed to find a matching storage account");
}

// The caller passes the key, so none is looked up. Deleting a share that is already gone is an
// error, because Do turns a non-2xx answer into one.
base::Status Cloud::DeleteFileShare(const std::string& account, const std::string& key, const std::string& share) {
  UNICORV_ASSIGN_OR_RETURN(auto files, StorageFor(account, key));
  UNICORV_RETURN_IF_ERROR(files->Do({"DELETE", "file", "/" + share, {{"restype", "share"}}, {}, ""}).status());
  UNICORV_V(4)("share {} deleted", share);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::cloudprovider::azure
