/*
 * Checks that typical v1 objects survive their encodings, using JSON fixtures read from testdata.
 * Three helpers each take one fixture: JSON to object and back, the same with a detour through the
 * internal form, and a trip through the protobuf body. The JSON helpers compare text, so a fixture
 * must be written exactly as the encoder writes it, down to the whitespace. The protobuf helper
 * compares objects instead.
 */
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/proto.h"
#include "machinery/runtime/object.h"
#include "pkg/api/register.h"
#include "pkg/api/v1/register.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::api::v1 {
namespace {

// A file that cannot be opened gives an empty string, not an error. The path is relative, so the
// tests depend on the working directory.
std::string ReadFixture(const std::string& name) {
  std::ifstream in("testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Typical objects decode and encode back to the same bytes.
template <typename T>
void ExpectByteExact(const std::string& fixture) {
  std::string text = ReadFixture(fixture);
  // Tells a missing fixture apart from a decoding error. A failed ASSERT leaves only this helper,
  // so the calling test goes on with its next fixture.
  ASSERT_FALSE(text.empty()) << fixture;
  T obj;
  ASSERT_TRUE(machinery::reflect::FromJson(text, &obj).ok()) << fixture;
  auto out = machinery::reflect::ToJson(obj);
  ASSERT_TRUE(out.ok()) << fixture;
  EXPECT_EQ(*out, text) << fixture;
}

namespace runtime = machinery::runtime;

// Decodes the fixture as v1, converts it to the internal form and back
// through the scheme, and expects the same bytes.
template <typename V1, typename Internal>
void ExpectRoundTripThroughInternal(const std::string& fixture) {
  // Built once for each pair of template arguments and never deleted, so Pod and Service each get
  // a scheme of their own.
  static runtime::Scheme* scheme = [] {
    auto* s = new runtime::Scheme();
    // Both registrations are needed, since the conversion has to know the internal type as well as
    // the v1 type.
    EXPECT_TRUE(api::AddToScheme(s).ok());
    EXPECT_TRUE(AddToScheme(s).ok());
    return s;
  }();
  std::string text = ReadFixture(fixture);
  V1 obj;
  ASSERT_TRUE(machinery::reflect::FromJson(text, &obj).ok()) << fixture;
  runtime::Object in = runtime::Object::From(obj);
  // Convert fills an existing object, so the destination is created empty with the wanted type
  // first.
  runtime::Object internal = runtime::Object::New(machinery::reflect::TypeOf<Internal>());
  ASSERT_TRUE(scheme->Convert(in, &internal, nullptr).ok()) << fixture;
  runtime::Object back = runtime::Object::New(machinery::reflect::TypeOf<V1>());
  ASSERT_TRUE(scheme->Convert(internal, &back, nullptr).ok()) << fixture;
  back.As<V1>()->TypeMeta = obj.TypeMeta;  // type information is the scheme's to set
  EXPECT_EQ(*machinery::reflect::ToJson(*back.As<V1>()), text) << fixture;
}

TEST(CoreRecordsJson, TypicalObjectsRoundTripThroughTheInternalForm) {
  ExpectRoundTripThroughInternal<Pod, api::Pod>("pod.json");
  ExpectRoundTripThroughInternal<Service, api::Service>("service.json");
  ExpectRoundTripThroughInternal<Node, api::Node>("node.json");
  ExpectRoundTripThroughInternal<PersistentVolume, api::PersistentVolume>("pv.json");
  ExpectRoundTripThroughInternal<Secret, api::Secret>("secret.json");
  ExpectRoundTripThroughInternal<ReplicationController, api::ReplicationController>("rc.json");
}

// Uses the same fixtures without the internal form, which helps to tell a field table error from a
// conversion error.
TEST(CoreRecordsJson, TypicalObjectsRoundTripByteExact) {
  ExpectByteExact<Pod>("pod.json");
  ExpectByteExact<Service>("service.json");
  ExpectByteExact<Node>("node.json");
  ExpectByteExact<PersistentVolume>("pv.json");
  ExpectByteExact<Secret>("secret.json");
  ExpectByteExact<ReplicationController>("rc.json");
}

}  // namespace
}  // namespace unicorv::pkg::api::v1

namespace unicorv::pkg::api::v1 {
namespace {

// The fixture is only a convenient source of a filled object: the comparison is between the
// decoded object and the one rebuilt from the wire bytes.
template <typename T>
void ExpectProtoRoundTrip(const std::string& fixture) {
  T obj;
  ASSERT_TRUE(machinery::reflect::FromJson(ReadFixture(fixture), &obj).ok()) << fixture;
  std::string wire = machinery::reflect::ToProto(obj);
  T back;
  ASSERT_TRUE(machinery::reflect::FromProto(wire, &back).ok()) << fixture;
  back.TypeMeta = obj.TypeMeta;  // carried by the envelope, not the body
  EXPECT_EQ(back, obj) << fixture;
}

TEST(CoreRecordsProto, TypicalObjectsRoundTrip) {
  ExpectProtoRoundTrip<Pod>("pod.json");
  ExpectProtoRoundTrip<Service>("service.json");
  ExpectProtoRoundTrip<Node>("node.json");
  ExpectProtoRoundTrip<PersistentVolume>("pv.json");
  ExpectProtoRoundTrip<Secret>("secret.json");
  ExpectProtoRoundTrip<ReplicationController>("rc.json");
}

}  // namespace
}  // namespace unicorv::pkg::api::v1
