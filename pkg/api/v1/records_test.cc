#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "machinery/reflect/json.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::api::v1 {
namespace {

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
  ASSERT_FALSE(text.empty()) << fixture;
  T obj;
  ASSERT_TRUE(machinery::reflect::FromJson(text, &obj).ok()) << fixture;
  auto out = machinery::reflect::ToJson(obj);
  ASSERT_TRUE(out.ok()) << fixture;
  EXPECT_EQ(*out, text) << fixture;
}

TEST(CoreRecordsJson, TypicalObjectsRoundTripByteExact) {
  ExpectByteExact<Pod>("pod.json");
}

}  // namespace
}  // namespace unicorv::pkg::api::v1
