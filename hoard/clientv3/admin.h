// The administration members of the client: cluster membership, maintenance
// (alarms, defragmentation, status, snapshot) and authentication management.
// Each operation sends one request and returns the service's answer, or the
// error mapped by ToErr.
//
// Thread safety: any number of threads may use these at once.
#pragma once

#include <grpcpp/channel.h>

#include <functional>
#include <memory>

#include "base/status.h"
#include "hoard/clientv3/call.h"
#include "hoard/clientv3/retry.h"
#include "hoard/clientv3/stub_ref.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace unicorv::hoard::clientv3 {

namespace pb = ::hoardserverpb;

class Cluster {
 public:
  Cluster(StubRef<pb::Cluster::StubInterface> stub, RetryPolicy plain,
          CallDecorator decorate, std::shared_ptr<Backoff> backoff)
      : stub_(std::move(stub)), plain_(std::move(plain)), decorate_(std::move(decorate)),
        backoff_(std::move(backoff)) {}

  base::Result<pb::MemberAddResponse> MemberAdd(const Context& ctx,
                                                const std::vector<std::string>& peer_urls) const;
  base::Result<pb::MemberRemoveResponse> MemberRemove(const Context& ctx, uint64_t id) const;
  base::Result<pb::MemberUpdateResponse> MemberUpdate(
      const Context& ctx, uint64_t id, const std::vector<std::string>& peer_urls) const;
  base::Result<pb::MemberListResponse> MemberList(const Context& ctx) const;

 private:
  StubRef<pb::Cluster::StubInterface> stub_;
  RetryPolicy plain_;
  CallDecorator decorate_;
  std::shared_ptr<Backoff> backoff_;
};

// Reads a snapshot's bytes in order.
class SnapshotReader {
 public:
  virtual ~SnapshotReader() = default;
  // The next chunk; empty at the normal end; the stream's error if it broke.
  virtual base::Result<std::string> Read() = 0;
};

// Opens a separate connection to one endpoint of the client.
using Dialer = std::function<base::Result<std::shared_ptr<grpc::Channel>>(const std::string&)>;

class Maintenance {
 public:
  Maintenance(StubRef<pb::Maintenance::StubInterface> stub, Dialer dial,
              CallDecorator decorate, std::shared_ptr<Backoff> backoff)
      : stub_(std::move(stub)), dial_(std::move(dial)), decorate_(std::move(decorate)),
        backoff_(std::move(backoff)) {}

  base::Result<pb::AlarmResponse> AlarmList(const Context& ctx) const;
  // Member 0 with alarm NONE disarms every raised alarm, one by one.
  base::Result<pb::AlarmResponse> AlarmDisarm(const Context& ctx, const pb::AlarmMember& m) const;
  base::Result<pb::DefragmentResponse> Defragment(const Context& ctx,
                                                  const std::string& endpoint) const;
  base::Result<pb::StatusResponse> Status(const Context& ctx, const std::string& endpoint) const;
  // REQUIRES: `ctx` outlives the reader.
  base::Result<std::unique_ptr<SnapshotReader>> Snapshot(const Context& ctx) const;

 private:
  // One DEACTIVATE call for exactly this member and alarm.
  base::Result<pb::AlarmResponse> DisarmOne(const Context& ctx, const pb::AlarmMember& m) const;

  StubRef<pb::Maintenance::StubInterface> stub_;
  Dialer dial_;
  CallDecorator decorate_;
  std::shared_ptr<Backoff> backoff_;
};

class Auth {
 public:
  Auth(StubRef<pb::Auth::StubInterface> stub, CallDecorator decorate)
      : stub_(std::move(stub)), decorate_(std::move(decorate)) {}

  base::Result<pb::AuthEnableResponse> AuthEnable(const Context& ctx) const;
  base::Result<pb::AuthDisableResponse> AuthDisable(const Context& ctx) const;
  base::Result<pb::AuthUserAddResponse> UserAdd(const Context& ctx, const std::string& name,
                                                const std::string& password) const;
  base::Result<pb::AuthUserDeleteResponse> UserDelete(const Context& ctx,
                                                      const std::string& name) const;
  base::Result<pb::AuthUserChangePasswordResponse> UserChangePassword(
      const Context& ctx, const std::string& name, const std::string& password) const;
  base::Result<pb::AuthUserGrantRoleResponse> UserGrantRole(const Context& ctx,
                                                            const std::string& user,
                                                            const std::string& role) const;
  base::Result<pb::AuthUserGetResponse> UserGet(const Context& ctx, const std::string& name) const;
  base::Result<pb::AuthUserListResponse> UserList(const Context& ctx) const;
  base::Result<pb::AuthUserRevokeRoleResponse> UserRevokeRole(const Context& ctx,
                                                              const std::string& name,
                                                              const std::string& role) const;
  base::Result<pb::AuthRoleAddResponse> RoleAdd(const Context& ctx, const std::string& name) const;
  base::Result<pb::AuthRoleGrantPermissionResponse> RoleGrantPermission(
      const Context& ctx, const std::string& name, const std::string& key,
      const std::string& range_end, ::authpb::Permission::Type perm) const;
  base::Result<pb::AuthRoleGetResponse> RoleGet(const Context& ctx, const std::string& role) const;
  base::Result<pb::AuthRoleListResponse> RoleList(const Context& ctx) const;
  base::Result<pb::AuthRoleRevokePermissionResponse> RoleRevokePermission(
      const Context& ctx, const std::string& role, const std::string& key,
      const std::string& range_end) const;
  base::Result<pb::AuthRoleDeleteResponse> RoleDelete(const Context& ctx,
                                                      const std::string& role) const;

  // Sends Authenticate; used by the client's token fetch.
  base::Result<pb::AuthenticateResponse> Authenticate(const Context& ctx, const std::string& name,
                                                      const std::string& password) const;

 private:
  StubRef<pb::Auth::StubInterface> stub_;
  CallDecorator decorate_;
};

}  // namespace unicorv::hoard::clientv3
