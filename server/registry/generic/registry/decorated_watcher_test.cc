#include "server/registry/generic/registry/decorated_watcher.h"

#include <gtest/gtest.h>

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

TEST(DecoratedWatcherTest, StopFreesAThreadWaitingForItsReader) {
  watch::Broadcaster b(10, watch::FullChannelBehavior::kWaitWhenFull);
  auto w = NewDecoratedWatcher(b.Watch(), [](runtime::Object&) -> machinery::util::errors::Error { return {}; });
  b.Action(std::string(watch::kAdded), NewWidget("ns", "a"));
  b.Action(std::string(watch::kAdded), NewWidget("ns", "b"));
  // Nobody reads; Stop twice, then the watcher goes away without hanging.
  w->Stop();
  w->Stop();
  w.reset();
  b.Shutdown();
}

}  // namespace
}  // namespace unicorv::server::registry::generic::registry
