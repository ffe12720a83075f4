#include "pkg/controller/event_items.h"

#include <gtest/gtest.h>

#include "client/util/workqueue/queue.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::controller {
namespace {

namespace cache = ::unicorv::client::tools::cache;
namespace runtime = ::unicorv::machinery::util::runtime;
namespace v1 = ::unicorv::pkg::api::v1;

template <typename T>
cache::ObjectRef Ref(T o) {
  return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(std::move(o)));
}

v1::Pod Pod(std::string ns, std::string name) {
  v1::Pod p;
  p.ObjectMeta.Namespace = std::move(ns);
  p.ObjectMeta.Name = std::move(name);
  return p;
}

// Collects what goes to HandleError while it lives.
class CaptureErrors {
 public:
  CaptureErrors() : saved_(runtime::ErrorHandlers()) {
    runtime::ErrorHandlers() = {[this](const base::Status& st, const runtime::SourceLocation&) {
      texts_.push_back(std::string(st.message()));
    }};
  }
  ~CaptureErrors() { runtime::ErrorHandlers() = saved_; }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<runtime::ErrorHandler> saved_;
  std::vector<std::string> texts_;
};

TEST(EventItems, ObjectOrTombstone) {
  v1::Service svc;
  svc.ObjectMeta.Name = "s";
  struct Case {
    const char* name;
    cache::Item item;
    const char* want_pod;   // name of the pod found; null for none
    const char* want_error;  // prefix of the handled error; null for none
  } cases[] = {
      {"object", Ref(Pod("ns", "a")), "a", nullptr},
      {"tombstone", cache::Item::Tombstone("ns/b", Ref(Pod("ns", "b"))), "b", nullptr},
      {"tombstone of another kind", cache::Item::Tombstone("ns/s", Ref(svc)), nullptr, "wrong kind "},
      {"empty tombstone", cache::Item::Tombstone("ns/c", cache::Item()), nullptr, "wrong kind "},
      {"another kind", Ref(svc), nullptr, "no tombstone "},
      {"bare key", cache::Item::ExplicitKey("ns/d"), nullptr, "no tombstone "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureErrors errors;
    auto pod = ObjectOrTombstone<v1::Pod>(c.item, "no tombstone {}", "wrong kind {}");
    if (c.want_pod) {
      ASSERT_NE(pod, nullptr);
      EXPECT_EQ(pod->ObjectMeta.Name, c.want_pod);
    } else {
      EXPECT_EQ(pod, nullptr);
    }
    if (c.want_error) {
      ASSERT_EQ(errors.texts().size(), 1u);
      EXPECT_EQ(errors.texts()[0], c.want_error + c.item.Describe());
    } else {
      EXPECT_TRUE(errors.texts().empty());
    }
  }
}

TEST(EventItems, EnqueueKeyTakesTheTombstonesKey) {
  CaptureErrors errors;
  auto queue = std::make_shared<client::util::workqueue::Queue>();
  EnqueueKey(*queue, Ref(Pod("ns", "a")));
  EnqueueKey(*queue, cache::Item::Tombstone("ns/gone", cache::Item()));
  EXPECT_TRUE(errors.texts().empty());
  EXPECT_EQ(queue->Get(), "ns/a");
  EXPECT_EQ(queue->Get(), "ns/gone");

  // An item without a key is reported and queues nothing.
  EXPECT_EQ(KeyOrTombstoneKey(cache::Item()), std::nullopt);
  ASSERT_EQ(errors.texts().size(), 1u);
  EXPECT_TRUE(errors.texts()[0].starts_with("Couldn't get key for object ")) << errors.texts()[0];
  EXPECT_EQ(queue->Len(), 0);
}

TEST(EventItems, KeyFailureLineDumpsTheObjectInTheAskedForm) {
  // An object without metadata has no key.
  v1::PodSpec spec;
  spec.NodeName = "n1";
  const cache::Item item = Ref(spec);
  ASSERT_NE(item.Describe(), item.Describe(true));
  for (auto [form, fields] : {std::pair{KeyLineForm::kSource, false}, std::pair{KeyLineForm::kFields, true}}) {
    CaptureErrors errors;
    auto queue = std::make_shared<client::util::workqueue::Queue>();
    EnqueueKey(*queue, item, form);
    EXPECT_EQ(queue->Len(), 0);
    ASSERT_EQ(errors.texts().size(), 1u);
    EXPECT_TRUE(errors.texts()[0].starts_with("Couldn't get key for object " + item.Describe(fields) + ": "))
        << errors.texts()[0];
  }
}

}  // namespace
}  // namespace unicorv::pkg::controller
