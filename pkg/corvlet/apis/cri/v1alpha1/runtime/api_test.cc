// The wire conventions peers of the runtime interface rely on.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.grpc.pb.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"

namespace {

TEST(RuntimeSchema, RegisteredNamesAndOrder) {
  const auto* file = runtime::VersionRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "api.proto");
  EXPECT_EQ(file->package(), "runtime");
  ASSERT_EQ(file->message_type_count(), 95);
  EXPECT_EQ(file->message_type(0)->name(), "VersionRequest");
  EXPECT_EQ(file->message_type(62)->name(), "ImageFilter");
  EXPECT_EQ(file->message_type(94)->name(), "MemoryUsage");
  ASSERT_EQ(file->enum_type_count(), 3);
  EXPECT_EQ(file->enum_type(2)->name(), "ContainerState");
  const auto* rs = file->FindServiceByName("RuntimeService");
  ASSERT_NE(rs, nullptr);
  ASSERT_EQ(rs->method_count(), 20);
  EXPECT_EQ(rs->method(19)->name(), "Status");
  for (int i = 0; i < rs->method_count(); ++i) {
    EXPECT_FALSE(rs->method(i)->client_streaming() || rs->method(i)->server_streaming()) << rs->method(i)->name();
  }
  EXPECT_EQ(file->FindServiceByName("ImageService")->method_count(), 5);
}

TEST(RuntimeSchema, StateAbsentOnWireReadsAsZeroValue) {
  runtime::ContainerStatus written;
  written.set_id("c1");
  runtime::ContainerStatus read;
  ASSERT_TRUE(read.ParseFromString(written.SerializeAsString()));
  EXPECT_EQ(read.state(), runtime::CONTAINER_CREATED);

  // A wrapper with state 0 is present and differs from no wrapper.
  runtime::PodSandboxFilter f;
  f.mutable_state()->set_state(runtime::SANDBOX_READY);
  runtime::PodSandboxFilter back;
  ASSERT_TRUE(back.ParseFromString(f.SerializeAsString()));
  EXPECT_TRUE(back.has_state());
  EXPECT_FALSE(runtime::PodSandboxFilter().has_state());
}

TEST(RuntimeSchema, NamespaceSkipsUnusedFieldOne) {
  // Field 1 (varint 7) then field 2 (options with host_network = true).
  const std::string wire("\x08\x07\x12\x02\x08\x01", 6);
  runtime::Namespace ns;
  ASSERT_TRUE(ns.ParseFromString(wire));
  EXPECT_TRUE(ns.options().host_network());
  EXPECT_EQ(runtime::Namespace::descriptor()->FindFieldByNumber(1), nullptr);
}

TEST(RuntimeSchema, RepeatedNumbersPackedAndUnpackedBothRead) {
  runtime::PortForwardRequest packed;
  packed.add_port(80);
  packed.add_port(443);
  EXPECT_EQ(packed.SerializeAsString(), std::string("\x12\x03\x50\xbb\x03", 5));
  runtime::PortForwardRequest unpacked;
  ASSERT_TRUE(unpacked.ParseFromString(std::string("\x10\x50\x10\xbb\x03", 5)));
  ASSERT_EQ(unpacked.port_size(), 2);
  EXPECT_EQ(unpacked.port(1), 443);
}

}  // namespace
