/*
 * Checks how event items are unpacked into objects and queue keys, and what is reported when that
 * fails. Each test puts a CaptureErrors in place of the process-wide error handlers, passes in
 * items built by hand, and compares both the result and the texts caught. A success must leave no
 * text, and a failure exactly one.
 */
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
  // Replaces the whole handler list instead of adding to it, so no other handler sees the errors a
  // test provokes. The lambda holds `this`, so the destructor has to put the saved list back
  // before texts_ goes away.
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
    // Made anew for each case, so the count of one below covers this case alone.
    CaptureErrors errors;
    // The two texts tell the failing step apart: an item that is neither a Pod nor a tombstone
    // gets the first, and a tombstone without a Pod inside, even an empty one, gets the second.
    auto pod = ObjectOrTombstone<v1::Pod>(c.item, "no tombstone {}", "wrong kind {}");
    if (c.want_pod) {
      ASSERT_NE(pod, nullptr);
      EXPECT_EQ(pod->ObjectMeta.Name, c.want_pod);
    } else {
      EXPECT_EQ(pod, nullptr);
    }
    if (c.want_error) {
      ASSERT_EQ(errors.texts().size(), 1u);
      // The text describes the item as it was passed in, so for a tombstone of another kind it
      // shows the tombstone and not just the object in it.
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
  // The key is stored in the tombstone itself, so it can be queued although no object came with
  // it.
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

// Both helpers dump the object in the form the caller asks for: the source
// form names the type, the field form only the fields.
TEST(EventItems, KeyFailureLineDumpsTheObjectInTheAskedForm) {
  // An object without metadata has no key.
  v1::PodSpec spec;
  spec.NodeName = "n1";
  const cache::Item item = Ref(spec);
  struct Case {
    const char* name;
    bool enqueue;  // EnqueueKey, else KeyOrTombstoneKey
    KeyLineForm form;
    const char* dump_starts;
    const char* dump_has;
  };
  // The source form quotes strings, while the field form leaves them bare with a space after the
  // value. So "NodeName:n1 " cannot match a source dump, nor "NodeName:\"n1\"" a field dump.
  const Case cases[] = {
      {"key, source form", false, KeyLineForm::kSource, "&PodSpec{", "NodeName:\"n1\""},
      {"key, field form", false, KeyLineForm::kFields, "&{", "NodeName:n1 "},
      {"enqueue, source form", true, KeyLineForm::kSource, "&PodSpec{", "NodeName:\"n1\""},
      {"enqueue, field form", true, KeyLineForm::kFields, "&{", "NodeName:n1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureErrors errors;
    auto queue = std::make_shared<client::util::workqueue::Queue>();
    if (c.enqueue) {
      EnqueueKey(*queue, item, c.form);
    } else {
      EXPECT_EQ(KeyOrTombstoneKey(item, c.form), std::nullopt);
    }
    EXPECT_EQ(queue->Len(), 0);
    ASSERT_EQ(errors.texts().size(), 1u);
    const std::string& line = errors.texts()[0];
    const std::string head = "Couldn't get key for object ";
    ASSERT_TRUE(line.starts_with(head)) << line;
    // Cuts off the fixed head, so that dump_starts is matched against the first characters of the
    // dump.
    const std::string dump = line.substr(head.size());
    EXPECT_TRUE(dump.starts_with(c.dump_starts)) << line;
    EXPECT_NE(dump.find(c.dump_has), std::string::npos) << line;
    EXPECT_NE(dump.find("}: "), std::string::npos) << "the key error follows the dump: " << line;
  }
}

}  // namespace
}  // namespace unicorv::pkg::controller
