/*
 * Builds v1alpha1 reviews from fake admission attributes and checks what NewAdmissionReview
 * copies, what it leaves empty and how the result looks as JSON. The fakes offer just the
 * accessors the template calls. Together the cases cover a create request, a request without a
 * user, and an update whose source is changed afterwards.
 */
#include "pkg/apis/admission/v1alpha1/review.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "machinery/reflect/json.h"
#include "machinery/runtime/schema/group_version.h"
#include "pkg/api/types.h"

namespace unicorv::pkg::apis::admission::v1alpha1 {
namespace {

namespace runtime = machinery::runtime;
using Strings = std::vector<std::string>;

// The accessors return references into the fake, so a review that kept them instead of copying
// would see later changes; the update test relies on this. Tests fill the members by position:
// name, uid, groups, extra.
struct FakeUser {
  std::string name, uid;
  Strings groups;
  std::map<std::string, Strings> extra;
  const std::map<std::string, Strings>& GetExtra() const { return extra; }
  const Strings& GetGroups() const { return groups; }
  const std::string& GetName() const { return name; }
  const std::string& GetUID() const { return uid; }
};

// Most members are left at their defaults by each test. A null object pointer then yields an empty
// object in the review, and a null user yields an empty UserInfo.
struct FakeAttributes {
  runtime::schema::GroupVersionKind kind;
  std::string name, ns, operation, subresource;
  runtime::ObjectPtr object, old_object;
  runtime::schema::GroupVersionResource resource;
  // A shared_ptr has get(), so the template's helpers treat it as a pointer: they test it for null
  // and dereference it.
  std::shared_ptr<FakeUser> user;
  // Returned by value, which works because the template binds the result to a const reference and
  // so extends its lifetime.
  runtime::schema::GroupVersionKind GetKind() const { return kind; }
  std::string GetName() const { return name; }
  std::string GetNamespace() const { return ns; }
  runtime::ObjectPtr GetObject() const { return object; }
  runtime::ObjectPtr GetOldObject() const { return old_object; }
  std::string GetOperation() const { return operation; }
  runtime::schema::GroupVersionResource GetResource() const { return resource; }
  std::string GetSubresource() const { return subresource; }
  std::shared_ptr<FakeUser> GetUserInfo() const { return user; }
};

runtime::ObjectPtr PodNamed(const std::string& name) {
  api::Pod pod;
  pod.ObjectMeta.Name = name;
  return std::make_shared<runtime::Object>(runtime::Object::From(pod));
}

TEST(NewAdmissionReviewTest, CreateRequest) {
  FakeAttributes a;
  a.kind = {"", "v1", "Pod"};
  a.resource = {"", "v1", "pods"};
  a.ns = "ns1";
  a.operation = "CREATE";
  a.object = PodNamed("p");
  a.user = std::make_shared<FakeUser>(FakeUser{"alice", "", {"g1", "g2"}, {}});
  AdmissionReview r = NewAdmissionReview(a);
  // The attributes use the runtime schema types and the review the metav1 ones, so this checks a
  // copy made member by member.
  EXPECT_EQ(r.Spec.Kind, (metav1::GroupVersionKind{"", "v1", "Pod"}));
  EXPECT_EQ(r.Spec.Resource, (metav1::GroupVersionResource{"", "v1", "pods"}));
  EXPECT_EQ(r.Spec.Operation, "CREATE");
  EXPECT_EQ(r.Spec.Namespace, "ns1");
  EXPECT_EQ(r.Spec.UserInfo, (UserInfo{"alice", "", {"g1", "g2"}, {}}));
  ASSERT_NE(r.Spec.Object.Object.As<api::Pod>(), nullptr);
  EXPECT_EQ(r.Spec.Object.Object.As<api::Pod>()->ObjectMeta.Name, "p");
  // old_object was never set, so its null pointer must have become an empty object.
  EXPECT_TRUE(r.Spec.OldObject.Object.empty());
  EXPECT_FALSE(r.Status.Allowed);
  EXPECT_FALSE(r.Status.Result.has_value());
  // NewAdmissionReview does not fill in the kind or API version; a caller that needs them must get
  // them from elsewhere.
  EXPECT_TRUE(r.TypeMeta.Kind.empty());

  // No name (generated on create) is left out of the JSON; the object is
  // written from its decoded form.
  auto json = machinery::reflect::ToJson(r);
  ASSERT_TRUE(json.ok()) << json.status().message();
  // Looks for an empty name anywhere in the output, so it covers the pod's metadata as well as the
  // spec.
  EXPECT_EQ(json->find("\"name\":\"\""), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("object":{"metadata":{"name":"p")"), std::string::npos) << *json;
  // The false value must appear, since allowed is not marked omitempty; the missing result must
  // not add a nested status.
  EXPECT_NE(json->find(R"("status":{"allowed":false})"), std::string::npos) << *json;
}

TEST(NewAdmissionReviewTest, NoUserGivesAnEmptyOne) {
  FakeAttributes a;
  a.operation = "CREATE";
  a.object = PodNamed("p");
  // The user pointer is null here, so this would crash if the template dereferenced it unchecked.
  AdmissionReview r = NewAdmissionReview(a);
  EXPECT_EQ(r.Spec.UserInfo.Username, "");
  EXPECT_TRUE(r.Spec.UserInfo.Groups.empty());
}

TEST(NewAdmissionReviewTest, UpdateCarriesBothObjectsAndCopiesTheUser) {
  FakeAttributes a;
  a.operation = "UPDATE";
  a.name = "p";
  a.subresource = "status";
  a.object = PodNamed("new");
  a.old_object = PodNamed("old");
  // The groups are empty and the extra map has one key with two values, which must arrive in the
  // same order.
  a.user = std::make_shared<FakeUser>(FakeUser{"bob", "42", {}, {{"scopes", {"s1", "s2"}}}});
  AdmissionReview r = NewAdmissionReview(a);
  EXPECT_EQ(r.Spec.Object.Object.As<api::Pod>()->ObjectMeta.Name, "new");
  EXPECT_EQ(r.Spec.OldObject.Object.As<api::Pod>()->ObjectMeta.Name, "old");
  EXPECT_EQ(r.Spec.Name, "p");
  EXPECT_EQ(r.Spec.SubResource, "status");
  EXPECT_EQ(r.Spec.UserInfo.UID, "42");
  EXPECT_EQ(r.Spec.UserInfo.Extra.at("scopes"), (Strings{"s1", "s2"}));
  // The review owns its values: changing the request afterwards leaves it.
  a.user->extra["scopes"].push_back("s3");
  // Changes the pod in place through the shared pointer, so a review holding that pointer would
  // now show "changed".
  a.object->As<api::Pod>()->ObjectMeta.Name = "changed";
  // Still two values, although the request's own list has three by now.
  EXPECT_EQ(r.Spec.UserInfo.Extra.at("scopes").size(), 2u);
  EXPECT_EQ(r.Spec.Object.Object.As<api::Pod>()->ObjectMeta.Name, "new");
}

}  // namespace
}  // namespace unicorv::pkg::apis::admission::v1alpha1
