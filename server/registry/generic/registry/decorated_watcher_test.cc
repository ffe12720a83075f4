#include "server/registry/generic/registry/decorated_watcher.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "machinery/watch/mux.h"
#include "server/registry/generic/testing/widget.h"

namespace unicorv::server::registry::generic::registry {
namespace {

namespace watch = ::unicorv::machinery::watch;
namespace runtime = ::unicorv::machinery::runtime;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using testing::AsWidget;
using testing::NewWidget;

TEST(DecoratedWatcherTest, EndsWithItsInnerStream) {
  watch::Broadcaster b(10, watch::FullChannelBehavior::kWaitWhenFull);
  auto w = NewDecoratedWatcher(b.Watch(), [](runtime::Object& obj) -> machinery::util::errors::Error {
    obj.As<testing::Widget>()->Status = "seen";
    return {};
  });
  b.Action(std::string(watch::kAdded), NewWidget("ns", "a"));
  b.Action(std::string(watch::kError), runtime::MakeObject(metav1::Status{}));  // passes undecorated
  auto ev = w->ResultChan().Take();
  ASSERT_TRUE(ev);
  EXPECT_EQ(AsWidget(ev->object).Status, "seen");
  ev = w->ResultChan().Take();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "ERROR");
  EXPECT_FALSE(w->ResultChan().Take());  // an ERROR ends the stream

  auto w2 = NewDecoratedWatcher(b.Watch(), [](runtime::Object&) -> machinery::util::errors::Error { return {}; });
  b.Shutdown();
  EXPECT_FALSE(w2->ResultChan().Take());
}

// The decorator refuses the third object: the reader gets the two before it,
// then one 500 InternalError in its place, and the stream ends there.
TEST(DecoratedWatcherTest, ARefusedObjectEndsTheStreamWithAnInternalError) {
  watch::Broadcaster b(10, watch::FullChannelBehavior::kWaitWhenFull);
  auto w = NewDecoratedWatcher(b.Watch(), [](runtime::Object& obj) -> machinery::util::errors::Error {
    if (obj.As<testing::Widget>()->ObjectMeta.Name == "c") return base::Internal("no decoration for c");
    return {};
  });
  for (const char* n : {"a", "b", "c", "d"}) b.Action(std::string(watch::kAdded), NewWidget("ns", n));
  for (const char* n : {"a", "b"}) {
    auto ev = w->ResultChan().Take();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->type, "ADDED");
    EXPECT_EQ(AsWidget(ev->object).ObjectMeta.Name, n);
  }
  auto ev = w->ResultChan().Take();
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->type, "ERROR");
  const auto* s = ev->object->As<metav1::Status>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Status_, "Failure");
  EXPECT_EQ(s->Code, 500);
  EXPECT_EQ(s->Reason, "InternalError");
  EXPECT_EQ(s->Message, "no decoration for c");
  EXPECT_FALSE(w->ResultChan().Take());  // "d" never comes
  b.Shutdown();
}

// Nobody reads: the decorating thread holds an event it cannot hand over.
// Stop must free it, so that the watcher can go, and end the stream.
TEST(DecoratedWatcherTest, StopFreesAThreadWaitingForItsReader) {
  watch::Broadcaster b(10, watch::FullChannelBehavior::kWaitWhenFull);
  auto decorated = std::make_shared<std::promise<void>>();
  auto first = std::make_shared<std::once_flag>();
  auto w = NewDecoratedWatcher(b.Watch(), [decorated, first](runtime::Object&) -> machinery::util::errors::Error {
    std::call_once(*first, [&] { decorated->set_value(); });
    return {};
  });
  b.Action(std::string(watch::kAdded), NewWidget("ns", "a"));
  b.Action(std::string(watch::kAdded), NewWidget("ns", "b"));
  ASSERT_EQ(decorated->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the first event was never decorated";

  w->Stop();
  w->Stop();  // twice is fine
  // Nobody takes anything: the thread gives up its event and ends the stream.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!w->ResultChan().closed()) {
    if (std::chrono::steady_clock::now() > deadline) {
      (void)new auto(std::move(w));  // its destructor would wait for ever
      FAIL() << "after Stop the thread still waits to hand over its event";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(w->ResultChan().TryTake()) << "the event it held was handed over after all";
  w.reset();
  b.Shutdown();
}

}  // namespace
}  // namespace unicorv::server::registry::generic::registry
