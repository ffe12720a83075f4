/*
 * Checks the reduction to metadata on one decoded object, then end to end. The second case runs a
 * local HTTP server in the role of the API server, points an untyped client at it and reads a list
 * and a watch through NewListWatch. Its widgets come from one template in which only the name
 * varies, so each expected UID follows from the name.
 */
#include "pkg/controller/garbagecollector/metaonly/metaonly.h"

#include <gtest/gtest.h>

#include "base/http/test_util.h"
#include "client/dynamic/client.h"
#include "machinery/api/meta/accessor.h"

namespace unicorv::pkg::controller::garbagecollector::metaonly {
namespace {

namespace unstructured = ::unicorv::machinery::apis::meta::v1::unstructured;
namespace bh = ::unicorv::base::http::bh;

// The input has a spec and a status for which the record has no member, so a decoder that refused
// unknown members would already fail the m.ok() check.
TEST(MetadataOnly, KeepsTypeAndObjectMetadataOnly) {
  auto decoded = unstructured::UnstructuredJSONSchemeInstance().Decode(
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p","namespace":"team","uid":"u-1",
          "finalizers":["orphan"],"deletionTimestamp":"2026-01-02T03:04:05Z",
          "ownerReferences":[{"apiVersion":"extensions/v1beta1","kind":"ReplicaSet","name":"rs","uid":"o-1",
                              "blockOwnerDeletion":true}]},
          "spec":{"containers":[{"name":"c","image":"busybox"}]},"status":{"phase":"Running"}})",
      nullptr, nullptr);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  const auto* u = decoded->object->As<unstructured::Unstructured>();
  ASSERT_NE(u, nullptr);
  auto m = FromUnstructured(*u);
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->TypeMeta.Kind, "Pod");
  EXPECT_EQ(m->TypeMeta.APIVersion, "v1");
  EXPECT_EQ(m->ObjectMeta.Name, "p");
  EXPECT_EQ(m->ObjectMeta.UID, "u-1");
  EXPECT_EQ(m->ObjectMeta.Finalizers, std::vector<std::string>{"orphan"});
  ASSERT_EQ(m->ObjectMeta.OwnerReferences.size(), 1u);
  // The member is optional, so this comparison fails for an absent value as well as for false.
  EXPECT_EQ(m->ObjectMeta.OwnerReferences[0].BlockOwnerDeletion, true);
  // Only the year is matched, which leaves the rest of the time format open.
  EXPECT_NE(m->String().find("v1/Pod, name: p, DeletionTimestamp:2026"), std::string::npos) << m->String();
  MetadataOnlyObject none;
  // TypeMeta takes the kind first, while String prints the version first: {"Pod", "v1"} comes out
  // as "v1/Pod". The deletion time is left unset to reach the <nil> branch.
  none.TypeMeta = {"Pod", "v1"};
  none.ObjectMeta.Name = "q";
  EXPECT_EQ(none.String(), "v1/Pod, name: q, DeletionTimestamp:<nil>");
}

// The name goes in twice, as metadata.name and as the tail of the UID, so "a" gives the UID "u-a".
// The spec is there to be dropped by the reduction.
constexpr char kWidget[] =
    R"({"apiVersion":"g/v1","kind":"Widget","metadata":{"name":"%s","namespace":"ns","uid":"u-%s",)"
    R"("ownerReferences":[{"apiVersion":"g/v1","kind":"Box","name":"b","uid":"o-1"}]},"spec":{"size":2}})";

std::string Widget(const std::string& name) {
  std::string s = kWidget;
  // Each search starts again from the front of the string, so the name must not itself contain
  // "%s", or the loop would not end.
  for (size_t at; (at = s.find("%s")) != std::string::npos;) s.replace(at, 2, name);
  return s;
}

// What the collector's own monitors list and watch: every object, whatever
// its kind, arrives with its type and object metadata and nothing else, and
// the list keeps the version the watch resumes from.
TEST(MetadataOnly, ListAndWatchCarryMetadataOnly) {
  base::http::testing::TestServer server([](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    const std::string target(r.msg.target());
    base::http::Response res{bh::status::ok, 11};
    res.set(bh::field::content_type, "application/json");
    // Only the query tells the two answers apart; a request without watch=true gets the list,
    // whatever its path.
    if (target.find("watch=true") != std::string::npos) {
      // Two watch frames, one JSON object to a line. The added object "c" is not in the list,
      // while the deleted one, "a", is.
      res.body() = R"({"type":"ADDED","object":)" + Widget("c") + "}\n" + R"({"type":"DELETED","object":)" +
                   Widget("a") + "}\n";
    } else {
      res.body() = R"({"apiVersion":"g/v1","kind":"WidgetList","metadata":{"resourceVersion":"9","selfLink":"/w"},)"
                   R"("items":[)" + Widget("a") + "," + Widget("b") + "]}";
    }
    (void)w.Send(std::move(res));
  });
  ASSERT_TRUE(server.error.ok()) << server.error.message();
  client::rest::Config cfg;
  cfg.Host = server.Url("");
  cfg.APIPath = "/apis";
  cfg.GroupVersion = machinery::runtime::GroupVersion("g", "v1");
  auto dyn = client::dynamic::NewClient(cfg);
  ASSERT_TRUE(dyn.ok()) << dyn.status().message();
  const machinery::apis::meta::v1::APIResource widgets{.Name = "widgets", .Namespaced = true, .Kind = "Widget"};
  // The empty namespace on a namespaced resource asks for the objects of all namespaces.
  auto lw = NewListWatch((*dyn)->Resource(widgets, ""));

  auto [listed, list_err] = lw->List({});
  ASSERT_FALSE(list_err) << list_err.Text();
  const auto* list = listed->As<MetadataOnlyObjectList>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->TypeMeta.Kind, "WidgetList");
  EXPECT_EQ(list->ListMeta.ResourceVersion, "9");
  EXPECT_EQ(list->ListMeta.SelfLink, "/w");
  ASSERT_EQ(list->Items.size(), 2u);
  for (const auto* name : {"a", "b"}) {
    // 'a' - 'a' is 0 and 'b' - 'a' is 1, so the loop also checks that the items keep the server's
    // order.
    const auto& item = list->Items[name[0] - 'a'];
    EXPECT_EQ(item.TypeMeta.Kind, "Widget") << name;
    EXPECT_EQ(item.ObjectMeta.Name, name);
    EXPECT_EQ(item.ObjectMeta.UID, std::string("u-") + name);
    ASSERT_EQ(item.ObjectMeta.OwnerReferences.size(), 1u) << name;
    EXPECT_EQ(item.ObjectMeta.OwnerReferences[0].UID, "o-1");
  }

  auto [w, watch_err] = lw->Watch({});
  ASSERT_FALSE(watch_err) << watch_err.Text();
  struct Want {
    std::string_view type;
    const char* name;
  };
  // The events must arrive in the order sent, and a deletion carries its last object, which has to
  // be reduced just as an added one is.
  for (const Want& want : {Want{machinery::watch::kAdded, "c"}, Want{machinery::watch::kDeleted, "a"}}) {
    auto ev = w->ResultChan().Take();
    ASSERT_TRUE(ev.has_value()) << want.name;
    EXPECT_EQ(ev->type, want.type) << want.name;
    ASSERT_TRUE(ev->object);
    const auto* m = ev->object->As<MetadataOnlyObject>();
    ASSERT_NE(m, nullptr) << want.name << ": the event's object was not reduced";
    EXPECT_EQ(m->ObjectMeta.Name, want.name);
    // The collector reads it through the generic accessors.
    auto meta = machinery::api::meta::Accessor(*ev->object);
    ASSERT_TRUE(meta.ok()) << meta.status().message();
    EXPECT_EQ((*meta)->UID, std::string("u-") + want.name);
    EXPECT_EQ(machinery::api::meta::TypeAccessor(*ev->object).GetKind(), "Widget");
  }
  w->Stop();
}

}  // namespace
}  // namespace unicorv::pkg::controller::garbagecollector::metaonly
