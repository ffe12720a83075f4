#include "client/pkg/api/v1/v1.h"

#include <type_traits>

#include "client/pkg/api/api.h"
#include "gtest/gtest.h"

namespace unicorv::client::pkg::api::v1 {
namespace {

// The client names are the server's types, so objects pass between the two
// without conversion, and registering either registers both.
TEST(ClientNames, AreTheServerModel) {
  static_assert(std::is_same_v<v1::Pod, ::unicorv::pkg::api::v1::Pod>);
  static_assert(std::is_same_v<api::Pod, ::unicorv::pkg::api::Pod>);
  static_assert(std::is_same_v<v1::Service, api::Service>);
  machinery::runtime::Scheme scheme;
  ASSERT_TRUE(v1::AddToScheme(&scheme).ok());
  EXPECT_TRUE(scheme.Recognizes({"", "v1", "Pod"}));
  EXPECT_EQ(api::helper::GetGroup("apps/v1"), "apps");
}

}  // namespace
}  // namespace unicorv::client::pkg::api::v1
