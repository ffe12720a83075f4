// Backend space quota: whether a put, transaction or lease grant still fits
// below the configured database size limit.
//
// Thread safety: holds no mutable state; reads the backend size per call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "hoard/hoardserver/hoardserverpb/rpc.pb.h"

namespace unicorv::hoard::hoardserver {

inline constexpr int64_t kDefaultQuotaBytes = int64_t{2} * 1024 * 1024 * 1024;
inline constexpr int64_t kMaxQuotaBytes = int64_t{8} * 1024 * 1024 * 1024;
inline constexpr int64_t kKVOverheadBytes = 256;
inline constexpr int64_t kLeaseGrantCostBytes = 64;

class Quota {
 public:
  virtual ~Quota() = default;
  virtual bool Available(const ::hoardserverpb::PutRequest& r) = 0;
  virtual bool Available(const ::hoardserverpb::TxnRequest& r) = 0;
  virtual bool Available(const ::hoardserverpb::LeaseGrantRequest& r) = 0;
  virtual int64_t Remaining() = 0;
};

int64_t Cost(const ::hoardserverpb::PutRequest& r);
int64_t Cost(const ::hoardserverpb::TxnRequest& r);  // the larger branch
int64_t Cost(const ::hoardserverpb::LeaseGrantRequest& r);

// `configured` < 0: no quota (everything fits, Remaining 1); 0: 2 GiB; above
// 8 GiB: 8 GiB with a warning. `backend_size` gives the current size.
std::unique_ptr<Quota> NewBackendQuota(int64_t configured, std::function<int64_t()> backend_size);

}  // namespace unicorv::hoard::hoardserver
