// The one implementation of Attributes: nine values fixed when the handler
// builds it.
#pragma once

#include <memory>
#include <string>

#include "server/admission/interfaces.h"

namespace unicorv::server::admission {

// The getters hand out references to the members, so what they return is valid only while the
// record lives. A caller that needs a value for longer copies it or holds on to the record.
class AttributesRecord final : public Attributes {
 public:
  // Arguments are taken by value and moved in, so a caller that passes temporaries pays for no
  // string copy. The namespace comes before the name here, and the object before the old object;
  // both pairs share a type, so swapped arguments still compile and show up only as wrong answers
  // from the getters.
  AttributesRecord(schema::GroupVersionKind kind, std::string ns, std::string name,
                   schema::GroupVersionResource resource, std::string subresource, Operation operation,
                   machinery::runtime::ObjectPtr object, machinery::runtime::ObjectPtr old_object,
                   authentication::user::InfoPtr user)
      : kind_(std::move(kind)),
        namespace_(std::move(ns)),
        name_(std::move(name)),
        resource_(std::move(resource)),
        subresource_(std::move(subresource)),
        operation_(operation),
        object_(std::move(object)),
        old_object_(std::move(old_object)),
        user_(std::move(user)) {}

  const schema::GroupVersionKind& GetKind() const override { return kind_; }
  const std::string& GetName() const override { return name_; }
  const std::string& GetNamespace() const override { return namespace_; }
  const machinery::runtime::ObjectPtr& GetObject() const override { return object_; }
  const machinery::runtime::ObjectPtr& GetOldObject() const override { return old_object_; }
  Operation GetOperation() const override { return operation_; }
  const schema::GroupVersionResource& GetResource() const override { return resource_; }
  const std::string& GetSubresource() const override { return subresource_; }
  const authentication::user::InfoPtr& GetUserInfo() const override { return user_; }

 private:
  // Declared in the order of the constructor's initializer list, which is the order in which they
  // are initialized whatever that list says. No method changes them after that.
  schema::GroupVersionKind kind_;
  std::string namespace_;
  std::string name_;
  schema::GroupVersionResource resource_;
  std::string subresource_;
  Operation operation_;
  machinery::runtime::ObjectPtr object_;
  machinery::runtime::ObjectPtr old_object_;
  authentication::user::InfoPtr user_;
};

// In the order the handlers have them: kind, namespace, name, resource,
// subresource, operation, object, old object, user.
inline std::shared_ptr<const Attributes> NewAttributesRecord(
    schema::GroupVersionKind kind, std::string ns, std::string name, schema::GroupVersionResource resource,
    std::string subresource, Operation operation, machinery::runtime::ObjectPtr object,
    machinery::runtime::ObjectPtr old_object, authentication::user::InfoPtr user) {
  // The result is shared because ChainHandler::AdmitLater keeps its own reference to the
  // attributes while a plugin decides, which can be after the caller that built them has returned.
  return std::make_shared<const AttributesRecord>(std::move(kind), std::move(ns), std::move(name),
                                                  std::move(resource), std::move(subresource), operation,
                                                  std::move(object), std::move(old_object), std::move(user));
}

}  // namespace unicorv::server::admission
