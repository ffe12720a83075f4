// The Table form through a storage that converts to tables.
#include <gtest/gtest.h>

#include "machinery/api/meta/accessor.h"
#include "machinery/apis/meta/v1alpha1/types.h"
#include "machinery/reflect/value.h"
#include "server/endpoints/handlers/handlers.h"
#include "server/endpoints/testing/pods.h"

namespace unicorv::server::endpoints::handlers {
namespace {

namespace http = base::http;
namespace v1alpha1 = machinery::apis::meta::v1alpha1;

// One row per pod with its name.
class NameTable final : public rest::TableConvertor {
 public:
  // A list gives one row per item and any other object a single row. The options argument is
  // ignored: includeObject is not applied here.
  std::pair<v1alpha1::Table, Error> ConvertToTable(const rest::Context&, const ObjectPtr& obj,
                                                   const ObjectPtr&) const override {
    v1alpha1::Table t;
    t.ColumnDefinitions.push_back({.Name = "Name", .Type = "string"});
    auto add = [&](const runtime::Object& o) {
      v1alpha1::TableRow row;
      row.Cells.push_back({machinery::reflect::Value(
          machinery::api::meta::Accessor(const_cast<runtime::Object&>(o)).value()->Name)});
      // The row carries the whole object whatever the request asked for; the metadata-only and
      // null forms the test expects are made from it after this returns.
      row.Object.Object = o;
      t.Rows.push_back(std::move(row));
    };
    if (machinery::api::meta::IsListType(*obj)) {
      auto items = machinery::api::meta::ExtractList(*obj);  // held: the loop reads into it
      for (const auto& item : *items) add(*item);
    } else {
      add(*obj);
    }
    return {t, Error()};
  }
};

class TableTest : public ::testing::Test {
 protected:
  TableTest() {
    // The scope allows the Table form only with a convertor, so the Accept header sent by Get
    // depends on this.
    scope_.TableConvertor = std::make_shared<NameTable>();
    pods_->Put("default", testing::MakePod("a"));
  }
  // Errors are parsed too: a refused request still answers in JSON, as a Status instead of a
  // Table.
  machinery::reflect::Value Get(const std::string& target, int want) {
    auto h = GetResource(pods_, nullptr, scope_);
    auto req = testing::MakeRequest(
        {.target = target, .accept = "application/json;as=Table;g=meta.cvz.internal;v=v1alpha1"});
    http::ResponseRecorder w;
    h(req, w);
    EXPECT_EQ(w.status, want) << w.body;
    machinery::reflect::Value v;
    EXPECT_TRUE(machinery::reflect::ParseJsonValue(w.body, &v).ok()) << w.body;
    return v;
  }
  // Both members are initialized before the constructor body runs, which then adds the convertor
  // and the pod.
  RequestScope scope_ = testing::PodScope();
  std::shared_ptr<testing::FakeStorage> pods_ = testing::PodStorage();
};

TEST_F(TableTest, RowsCarryWhatIncludeObjectAsks) {
  auto v = Get("/api/v1/namespaces/default/pods/a", 200);
  EXPECT_EQ(v.Find("kind")->as_string(), "Table");
  EXPECT_EQ(v.Find("apiVersion")->as_string(), "meta.cvz.internal/v1alpha1");
  const auto& row = v.Find("rows")->as_list().at(0);
  EXPECT_EQ(row.Find("cells")->as_list().at(0).as_string(), "a");
  // Without includeObject a row holds only the object's metadata.
  EXPECT_EQ(row.Find("object")->Find("kind")->as_string(), "PartialObjectMetadata");

  // Assigning v replaces the tree that row refers into, so row must not be used from here on; obj
  // below is likewise good only until the next Get.
  v = Get("/api/v1/namespaces/default/pods/a?includeObject=Object", 200);
  const auto* obj = v.Find("rows")->as_list().at(0).Find("object");
  EXPECT_EQ(obj->Find("kind")->as_string(), "Pod");
  EXPECT_EQ(obj->Find("apiVersion")->as_string(), "v1");
  // The spec tells a whole pod from the metadata form.
  EXPECT_TRUE(obj->Find("spec"));

  v = Get("/api/v1/namespaces/default/pods/a?includeObject=None", 200);
  // With None the member is still present, holding null, so Find has something to return.
  EXPECT_TRUE(v.Find("rows")->as_list().at(0).Find("object")->is_null());

  // An unknown value is refused rather than treated as the default, and the message quotes it
  // back.
  v = Get("/api/v1/namespaces/default/pods/a?includeObject=Everything", 400);
  EXPECT_EQ(v.Find("message")->as_string(), "unrecognized includeObject value: \"Everything\"");
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
