// The admission contracts: what a write request looks like to an admission
// plugin, the plugin contract itself and the initializer that hands plugins
// their dependencies.
//
// A REST handler describes the write as Attributes and asks the server's
// chain (chain.h) before storage writes anything. A plugin either accepts
// (null error) or rejects; a mutating plugin may also change the new object
// in place, through the pointer the attributes carry.
//
// Thread safety: plugins are built once and then called from any number of
// request threads; each guards its own state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "machinery/runtime/object.h"
#include "machinery/runtime/schema/group_version.h"
#include "machinery/util/errors/errors.h"
#include "server/authentication/user/user.h"
#include "server/endpoints/request/context.h"

namespace unicorv::server::admission {

namespace schema = machinery::runtime::schema;
namespace request = endpoints::request;
using Error = machinery::util::errors::Error;

// The kind of write; each REST handler passes exactly one.
enum class Operation { kCreate, kUpdate, kDelete, kConnect };

inline constexpr std::string_view kCreate = "CREATE";
inline constexpr std::string_view kUpdate = "UPDATE";
inline constexpr std::string_view kDelete = "DELETE";
inline constexpr std::string_view kConnect = "CONNECT";

// "CREATE", "UPDATE", "DELETE" or "CONNECT".
std::string_view OperationName(Operation op);

// The read-only description of one write request.
class Attributes {
 public:
  virtual ~Attributes() = default;
  // The kind of the object as the handler's scope names it.
  virtual const schema::GroupVersionKind& GetKind() const = 0;
  // The name from the request path; empty for a collection.
  virtual const std::string& GetName() const = 0;
  // The namespace from the request path; empty for cluster-scoped resources.
  virtual const std::string& GetNamespace() const = 0;
  // The new object; null for deletes. Mutating plugins change it in place.
  virtual const machinery::runtime::ObjectPtr& GetObject() const = 0;
  // The stored object before the change; set only for updates.
  virtual const machinery::runtime::ObjectPtr& GetOldObject() const = 0;
  virtual Operation GetOperation() const = 0;
  virtual const schema::GroupVersionResource& GetResource() const = 0;
  // Empty when the request addresses no subresource.
  virtual const std::string& GetSubresource() const = 0;
  // May be null.
  virtual const authentication::user::InfoPtr& GetUserInfo() const = 0;
};

// An admission plugin.
class Interface {
 public:
  virtual ~Interface() = default;
  // Null accepts; any error rejects the request and becomes its response.
  // Waits a plugin makes watch ctx.Done().
  virtual Error Admit(const request::Context& ctx, const Attributes& a) = 0;
  // Whether the plugin wants to be asked about `op`.
  virtual bool Handles(Operation op) const = 0;
};

using InterfacePtr = std::shared_ptr<Interface>;

// Optional plugin contract of plugins whose admission waits on another
// server (an admission hook): the decision Admit would make, with no thread
// waiting for that server meanwhile. `done` gets it once, on `then` (or on
// the calling thread when nothing had to wait).
class LaterAdmitter {
 public:
  virtual ~LaterAdmitter() = default;
  virtual void AdmitLater(const request::Context& ctx, std::shared_ptr<const Attributes> a,
                          std::shared_ptr<base::Executor> then, std::function<void(Error)> done) = 0;
  // Whether `op` is decided so; a plugin that waits only for some
  // operations is asked the others by Admit, in the write's own pass.
  virtual bool DecidesLater(Operation op) const {
    (void)op;
    return true;
  }
};

// Optional plugin contract of plugins whose admission takes a share of
// something (a quota's usage): Revert gives back what Admit took for the
// same attributes when the write does not happen after all (a later plugin
// refuses it, or storage fails it). Called at most once per admitted write.
class Reverter {
 public:
  virtual ~Reverter() = default;
  virtual void Revert(const request::Context& ctx, const Attributes& a) = 0;
};

// Revert of `admit` when it is a Reverter; nothing otherwise.
inline void RevertAdmission(Interface* admit, const request::Context& ctx, const Attributes& a) {
  if (auto* r = dynamic_cast<Reverter*>(admit)) r->Revert(ctx, a);
}

// Optional plugin contract: checks, after initialization, that the plugin
// received everything it needs.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual Error Validate() const = 0;
};

// Hands dependencies to a freshly built plugin.
class PluginInitializer {
 public:
  virtual ~PluginInitializer() = default;
  virtual void Initialize(Interface& plugin) const = 0;
};

// Runs every member, in order.
class PluginInitializers final : public PluginInitializer {
 public:
  PluginInitializers() = default;
  explicit PluginInitializers(std::vector<std::shared_ptr<const PluginInitializer>> list)
      : list_(std::move(list)) {}
  void Initialize(Interface& plugin) const override;

 private:
  std::vector<std::shared_ptr<const PluginInitializer>> list_;
};

}  // namespace unicorv::server::admission
