// The authentication calls of the version-3 API, listed once. Each entry is
// X(Method, Request, Response, field, retry): the service method and its wire
// records (package hoardserverpb), the InternalRaftRequest field that carries
// it through the log, and whether the server proposes it again when the
// entry is refused for a stale auth revision.
//
// Every layer that has one operation per call (the service interface, the
// gRPC service, the server, the applier, the embedding) expands this list,
// so a call added here reaches them all.
#pragma once

#define UNICORV_HOARD_AUTH_CALLS(X)                                                                    \
  X(AuthEnable, AuthEnableRequest, AuthEnableResponse, auth_enable, false)                            \
  X(AuthDisable, AuthDisableRequest, AuthDisableResponse, auth_disable, true)                         \
  X(Authenticate, AuthenticateRequest, AuthenticateResponse, authenticate, false)                     \
  X(UserAdd, AuthUserAddRequest, AuthUserAddResponse, auth_user_add, true)                            \
  X(UserGet, AuthUserGetRequest, AuthUserGetResponse, auth_user_get, true)                            \
  X(UserList, AuthUserListRequest, AuthUserListResponse, auth_user_list, true)                        \
  X(UserDelete, AuthUserDeleteRequest, AuthUserDeleteResponse, auth_user_delete, true)                \
  X(UserChangePassword, AuthUserChangePasswordRequest, AuthUserChangePasswordResponse,                \
    auth_user_change_password, true)                                                                  \
  X(UserGrantRole, AuthUserGrantRoleRequest, AuthUserGrantRoleResponse, auth_user_grant_role, true)   \
  X(UserRevokeRole, AuthUserRevokeRoleRequest, AuthUserRevokeRoleResponse, auth_user_revoke_role, true) \
  X(RoleAdd, AuthRoleAddRequest, AuthRoleAddResponse, auth_role_add, true)                            \
  X(RoleGet, AuthRoleGetRequest, AuthRoleGetResponse, auth_role_get, true)                            \
  X(RoleList, AuthRoleListRequest, AuthRoleListResponse, auth_role_list, true)                        \
  X(RoleDelete, AuthRoleDeleteRequest, AuthRoleDeleteResponse, auth_role_delete, true)                \
  X(RoleGrantPermission, AuthRoleGrantPermissionRequest, AuthRoleGrantPermissionResponse,             \
    auth_role_grant_permission, true)                                                                 \
  X(RoleRevokePermission, AuthRoleRevokePermissionRequest, AuthRoleRevokePermissionResponse,          \
    auth_role_revoke_permission, true)
