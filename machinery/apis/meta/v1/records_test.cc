#include <gtest/gtest.h>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/json.h"

namespace unicorv::machinery::apis::meta::v1 {
namespace {

template <typename T>
std::string JSON(const T& v) {
  auto r = reflect::ToJson(v);
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  return r.ok() ? *r : "";
}

TEST(MetaRecordsJSON, EmptyAndSetForms) {
  EXPECT_EQ(JSON(ObjectMeta{}), "{\"creationTimestamp\":null}");
  ObjectMeta m;
  m.DeletionGracePeriodSeconds = 0;
  m.Labels = {{"b", "2"}, {"a", "1"}};
  m.Namespace = "ns";
  EXPECT_EQ(JSON(m),
            "{\"namespace\":\"ns\",\"creationTimestamp\":null,\"deletionGracePeriodSeconds\":0,"
            "\"labels\":{\"a\":\"1\",\"b\":\"2\"}}");
  EXPECT_EQ(JSON(OwnerReference{}), "{\"apiVersion\":\"\",\"kind\":\"\",\"name\":\"\",\"uid\":\"\"}");
  Status s;
  s.Status_ = kStatusSuccess;
  EXPECT_EQ(JSON(s), "{\"metadata\":{},\"status\":\"Success\"}");
  EXPECT_EQ(JSON(ExportOptions{}), "{\"export\":false,\"exact\":false}");
  EXPECT_EQ(JSON(APIGroup{}),
            "{\"name\":\"\",\"versions\":[],\"preferredVersion\":{\"groupVersion\":\"\",\"version\":\"\"},"
            "\"serverAddressByClientCIDRs\":[]}");
  StatusCause c{"FieldValueRequired", "m", "f"};
  EXPECT_EQ(JSON(c), "{\"reason\":\"FieldValueRequired\",\"message\":\"m\",\"field\":\"f\"}");
}

TEST(MetaRecordsJSON, VerbsKeepAbsentApartFromEmpty) {
  APIResource r;
  EXPECT_NE(JSON(r).find("\"verbs\":null"), std::string::npos);
  r.Verbs = Verbs{};
  EXPECT_NE(JSON(r).find("\"verbs\":[]"), std::string::npos);
  r.Verbs->Items = {"get", "list"};
  EXPECT_EQ(r.Verbs->String(), "[get list]");
  APIResource back;
  ASSERT_TRUE(reflect::FromJson(JSON(r), &back).ok());
  EXPECT_EQ(back, r);
  APIVersions v;
  v.Versions = {"v1", "v2"};
  EXPECT_EQ(v.String(), "v1,v2");
}

TEST(MetaRecordsJSON, RoundTripOfAFullObjectMeta) {
  ObjectMeta m;
  m.Name = "web";
  m.UID = "u1";
  m.Generation = 3;
  m.CreationTimestamp = Time::Unix(1496318400, 0, Zone::kUTC);
  m.DeletionTimestamp = Time::Unix(1496318500, 0, Zone::kUTC);
  m.OwnerReferences.push_back({"apps/v1", "ReplicaSet", "rs", "u0", true, std::nullopt});
  m.Initializers = Initializers{{{"init.a"}}, std::nullopt};
  m.Finalizers = {"f"};
  std::string text = JSON(m);
  EXPECT_NE(text.find("\"creationTimestamp\":\"2017-06-01T12:00:00Z\""), std::string::npos);
  // JSON order follows the table: initializers before finalizers.
  EXPECT_LT(text.find("initializers"), text.find("finalizers"));
  ObjectMeta back;
  ASSERT_TRUE(reflect::FromJson(text, &back).ok());
  EXPECT_TRUE(back.CreationTimestamp.Equal(m.CreationTimestamp));
  back.CreationTimestamp = m.CreationTimestamp;
  back.DeletionTimestamp = m.DeletionTimestamp;
  EXPECT_EQ(back, m);
  ObjectMeta bad;
  EXPECT_FALSE(reflect::FromJson("{\"creationTimestamp\":\"yesterday\"}", &bad).ok());
}

}  // namespace
}  // namespace unicorv::machinery::apis::meta::v1
