// The subject's group list on the wire: "groups" in v1, "group" in v1beta1,
// the same protobuf numbers in both, and nothing lost on the way through the
// internal form.
#include <gtest/gtest.h>

#include "machinery/reflect/proto.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "pkg/apis/authorization/v1/conversion.h"
#include "pkg/apis/authorization/v1/register.h"
#include "pkg/apis/authorization/v1/types.h"
#include "pkg/apis/authorization/v1beta1/register.h"

namespace unicorv::pkg::apis::authorization::v1 {
namespace {

namespace runtime = machinery::runtime;
namespace reflect = machinery::reflect;

// Built once, on first use, and shared by the tests here. The internal form, v1 and v1beta1 go
// into one scheme, because decoding and encoding below cross between a version and the internal
// records. The scheme and the factory are never freed, so the reference stays valid until the
// process ends.
const runtime::serializer::CodecFactory& Codecs() {
  static const auto* f = [] {
    auto* scheme = new runtime::Scheme;
    for (auto add : {authorization::AddToScheme, v1::AddToScheme, v1beta1::AddToScheme}) {
      // A failed registration ends the process, since no test could tell a half-filled scheme from
      // a wire error.
      if (!add(scheme).ok()) std::abort();
    }
    return new runtime::serializer::CodecFactory(scheme);
  }();
  return *f;
}

// The internal review's groups after decoding body; "decode: ..." on failure.
std::vector<std::string> GroupsOf(const std::string& body) {
  // The universal decoder converts to the internal form whatever version the body names, which is
  // why the probes below ask only for internal types.
  auto r = Codecs().UniversalDecoder()->Decode(body, nullptr, nullptr);
  // The failure comes back as a one-element list, so it cannot pass for the empty list that half
  // of the cases expect.
  if (!r.ok()) return {"decode: " + std::string(r.status().message())};
  if (const auto* s = r->object->As<authorization::SubjectAccessReview>()) return s->Spec.Groups;
  if (const auto* l = r->object->As<authorization::LocalSubjectAccessReview>()) return l->Spec.Groups;
  return {"decode: not an internal review"};
}

// A foreign group list name is not an error: the body decodes and the list stays empty. A version
// that accepted both names would return g1 and g2 where the table wants nothing.
TEST(AccessReviewWireTest, EachVersionReadsOnlyItsOwnGroupListName) {
  struct Case {
    const char* version;
    const char* kind;
    const char* field;
    std::vector<std::string> want;
  } cases[] = {
      {"v1", "SubjectAccessReview", "groups", {"g1", "g2"}},
      {"v1", "SubjectAccessReview", "group", {}},
      {"v1", "LocalSubjectAccessReview", "groups", {"g1", "g2"}},
      {"v1", "LocalSubjectAccessReview", "group", {}},
      {"v1beta1", "SubjectAccessReview", "group", {"g1", "g2"}},
      {"v1beta1", "SubjectAccessReview", "groups", {}},
      {"v1beta1", "LocalSubjectAccessReview", "group", {"g1", "g2"}},
      {"v1beta1", "LocalSubjectAccessReview", "groups", {}},
  };
  // The body carries a spec with just the one list. For the second case that is
  // "group":["g1","g2"] under v1, and the result must be empty.
  for (const Case& c : cases) {
    std::string body = std::string(R"({"apiVersion":"authorization.cvz.internal/)") + c.version + R"(","kind":")" +
                       c.kind + R"(","spec":{")" + c.field + R"(":["g1","g2"]}})";
    EXPECT_EQ(GroupsOf(body), c.want) << body;
  }
}

// Starts from internal reviews, encodes them in each version and decodes them again. The JSON may
// differ in the group list name, but the spec must come back equal.
TEST(AccessReviewWireTest, EncodedPerVersionAndBackUnchanged) {
  authorization::SubjectAccessReview sar;
  // The values are positional: namespace, verb, group, version, resource, subresource and name, as
  // the expected JSON below spells out.
  sar.Spec.ResourceAttributes = authorization::ResourceAttributes{"ns", "get", "apps", "v1", "pods", "log", "p"};
  sar.Spec.User = "u";
  sar.Spec.Groups = {"g1"};
  sar.Spec.Extra = {{"scopes", {"a", "b"}}};
  sar.Status = {true, "rule", "partial"};
  authorization::LocalSubjectAccessReview local;
  local.ObjectMeta.Namespace = "ns";
  local.Spec = sar.Spec;
  local.Status = sar.Status;

  // The expected JSON is cut around the group list name. This part ends just before that key and
  // the next part starts with its colon, so the versions share all other text of the spec and
  // status.
  const std::string spec =
      R"("spec":{"resourceAttributes":{"namespace":"ns","verb":"get","group":"apps","version":"v1",)"
      R"("resource":"pods","subresource":"log","name":"p"},"user":"u",)";
  const std::string rest = R"(:["g1"],"extra":{"scopes":["a","b"]}},)"
                           R"("status":{"allowed":true,"reason":"rule","evaluationError":"partial"}})";
  struct Case {
    const char* version;
    const char* group_list;
  } cases[] = {{"v1", R"("groups")"}, {"v1beta1", R"("group")"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // This codec writes the given version and reads back into the internal form.
    auto codec = Codecs().LegacyCodec({runtime::GroupVersion(kGroupName, c.version)});
    std::string out;
    ASSERT_TRUE(codec->Encode(runtime::Object::From(sar), &out).ok());
    // The whole text is compared, including the final newline. The kind and apiVersion come from
    // the encoder, as the review's TypeMeta was left empty, and unset metadata is still written
    // with a null creationTimestamp.
    EXPECT_EQ(out, std::string(R"({"kind":"SubjectAccessReview","apiVersion":"authorization.cvz.internal/)") +
                       c.version + R"(","metadata":{"creationTimestamp":null},)" + spec + c.group_list + rest + "\n");
    auto back = codec->Decode(out, nullptr, nullptr);
    ASSERT_TRUE(back.ok()) << back.status().message();
    ASSERT_NE(back->object->As<authorization::SubjectAccessReview>(), nullptr);
    EXPECT_EQ(back->object->As<authorization::SubjectAccessReview>()->Spec, sar.Spec);
    EXPECT_EQ(back->object->As<authorization::SubjectAccessReview>()->Status, sar.Status);

    std::string local_out;
    ASSERT_TRUE(codec->Encode(runtime::Object::From(local), &local_out).ok());
    // Only the group list is searched for here; the full layout was compared on the cluster-wide
    // review above.
    EXPECT_NE(local_out.find(std::string(c.group_list) + R"(:["g1"])"), std::string::npos) << local_out;
    auto local_back = codec->Decode(local_out, nullptr, nullptr);
    ASSERT_TRUE(local_back.ok()) << local_back.status().message();
    ASSERT_NE(local_back->object->As<authorization::LocalSubjectAccessReview>(), nullptr);
    EXPECT_EQ(local_back->object->As<authorization::LocalSubjectAccessReview>()->Spec, local.Spec);
    EXPECT_EQ(local_back->object->As<authorization::LocalSubjectAccessReview>()->ObjectMeta.Namespace, "ns");
  }
}

// The v1 record and the internal one must give the same protobuf bytes, so either can read what
// the other wrote.
TEST(AccessReviewWireTest, ProtobufFormIsTheInternalOne) {
  authorization::SubjectAccessReviewSpec in;
  in.NonResourceAttributes = authorization::NonResourceAttributes{"/healthz", "get"};
  in.User = "u";
  in.Groups = {"g1", "g2"};
  in.Extra = {{"k", {"v"}}};
  SubjectAccessReviewSpec v1;
  ASSERT_TRUE(Convert_authorization_SubjectAccessReviewSpec_To_v1_SubjectAccessReviewSpec(in, &v1, nullptr).ok());
  EXPECT_EQ(reflect::ToProto(v1), reflect::ToProto(in));
  // The v1 bytes are read straight into the internal record, with no conversion between them.
  authorization::SubjectAccessReviewSpec from_v1;
  ASSERT_TRUE(reflect::FromProto(reflect::ToProto(v1), &from_v1).ok());
  EXPECT_EQ(from_v1, in);

  const auto* groups = reflect::TypeOf<SubjectAccessReviewSpec>()->record->FindField("Groups");
  ASSERT_NE(groups, nullptr);
  EXPECT_EQ(groups->proto_number, 4);
  // Lists names with numbers in table order, so a member added, renamed, renumbered or moved on
  // one side only makes the comparisons below fail.
  const auto numbers = [](const reflect::TypeInfo* t) {
    std::vector<std::pair<std::string, int32_t>> out;
    for (const auto& f : t->record->fields) out.emplace_back(f.name, f.proto_number);
    return out;
  };
  EXPECT_EQ(numbers(reflect::TypeOf<SubjectAccessReview>()),
            numbers(reflect::TypeOf<authorization::SubjectAccessReview>()));
  EXPECT_EQ(numbers(reflect::TypeOf<LocalSubjectAccessReview>()),
            numbers(reflect::TypeOf<authorization::LocalSubjectAccessReview>()));
}

}  // namespace
}  // namespace unicorv::pkg::apis::authorization::v1
