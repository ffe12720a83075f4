/*
 * Checks the pod texts exactly, alone and in lists, with and without a deletion time.
 */
#include "pkg/corvlet/util/format/format.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::util::format {
namespace {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

TEST(CorvletFormat, PodTexts) {
  auto web = std::make_shared<v1::Pod>();
  web->ObjectMeta = {.Name = "web", .Namespace = "default", .UID = "123"};
  EXPECT_EQ(Pod(*web), "web_default(123)");
  EXPECT_EQ(PodWithDeletionTimestamp(*web), "web_default(123)");
  auto odd = std::make_shared<v1::Pod>();
  // The percent sign shows that a name is inserted as plain text and not read as a format
  // directive.
  odd->ObjectMeta = {.Name = "100%", .Namespace = "ns", .UID = "u"};
  // A zone other than UTC is printed in UTC.
  odd->ObjectMeta.DeletionTimestamp = metav1::Time::Unix(1700000000, 0, metav1::Zone::kLocal);
  EXPECT_EQ(PodWithDeletionTimestamp(*odd), "100%_ns(u):DeletionTimestamp=2023-11-14T22:13:20Z");
  // Pods leaves the deletion time out even though odd has one.
  EXPECT_EQ(Pods({web, odd}), "web_default(123), 100%_ns(u)");
  EXPECT_EQ(Pods({}), "");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::util::format
