/*
 * Runs handlers wrapped by WithRequestContext on locally made requests and looks into the mapper
 * both from inside the handler and after it has returned or thrown. Wrapper and test share one
 * mapper, so a Get after the call sees what the wrapper left behind. An entry has to be found only
 * between those two points, and only under the address of the request object that was served.
 */
#include "server/endpoints/request/mapper.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/http/http.h"

namespace unicorv::server::endpoints::request {
namespace {

namespace http = base::http;

TEST(MapperTest, EntryLivesWhileTheHandlerRunsAndGrowsThroughUpdate) {
  auto mapper = NewRequestContextMapper();
  http::ServerRequest req;
  bool ran = false;
  auto h = WithRequestContext(
      [&](http::ServerRequest& r, http::ResponseWriter&) {
        auto ctx = mapper->Get(r);
        ASSERT_TRUE(ctx);
        EXPECT_FALSE(ctx->Namespace());
        EXPECT_FALSE(ctx->Deadline());
        // An empty context has no stop source behind its token, so nothing could ever cancel it.
        EXPECT_FALSE(ctx->Done().stop_possible());
        ASSERT_TRUE(mapper->Update(r, WithNamespace(*ctx, "ns")).ok());
        EXPECT_EQ(NamespaceValue(*mapper->Get(r)), "ns");
        // A copy of the request is another request.
        http::ServerRequest copy = r;
        EXPECT_FALSE(mapper->Get(copy));
        ran = true;
      },
      mapper);
  http::ResponseRecorder w;
  h(req, w);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(mapper->Get(req));
  // Update never creates an entry: once the handler is done the request is unknown again, and the
  // Get below confirms that the refused context was not stored.
  EXPECT_TRUE(base::Is(mapper->Update(req, Context()), kNoContextAssociated));
  EXPECT_FALSE(mapper->Get(req));
}

TEST(MapperTest, NestedWrapperLeavesTheOuterInCharge) {
  auto mapper = NewRequestContextMapper();
  http::ServerRequest req;
  auto inner = WithRequestContext(
      [&](http::ServerRequest& r, http::ResponseWriter&) {
        auto ctx = mapper->Get(r);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(NamespaceValue(*ctx), "outer");  // not replaced by a fresh one
      },
      mapper);
  auto outer = WithRequestContext(
      [&](http::ServerRequest& r, http::ResponseWriter& w) {
        ASSERT_TRUE(mapper->Update(r, WithNamespace(*mapper->Get(r), "outer")).ok());
        // The address is registered already, so the inner wrapper calls its handler without a
        // Remover; with one, the entry would be gone when this call returns.
        inner(r, w);
        auto ctx = mapper->Get(r);  // still there after the inner one returned
        ASSERT_TRUE(ctx);
        EXPECT_EQ(NamespaceValue(*ctx), "outer");
      },
      mapper);
  http::ResponseRecorder w;
  outer(req, w);
  EXPECT_FALSE(mapper->Get(req));
}

TEST(MapperTest, EntryIsRemovedWhenTheHandlerThrows) {
  auto mapper = NewRequestContextMapper();
  http::ServerRequest req;
  auto h = WithRequestContext([](http::ServerRequest&, http::ResponseWriter&) { throw std::runtime_error("x"); },
                              mapper);
  http::ResponseRecorder w;
  // The entry is erased by a destructor during unwinding, and the exception itself still reaches
  // the caller.
  EXPECT_THROW(h(req, w), std::runtime_error);
  EXPECT_FALSE(mapper->Get(req));
}

TEST(MapperTest, ConcurrentRequestsKeepTheirOwnContexts) {
  auto mapper = NewRequestContextMapper();
  auto h = WithRequestContext(
      [&](http::ServerRequest& r, http::ResponseWriter&) {
        for (int i = 0; i < 200; ++i) {
          ASSERT_TRUE(mapper->Update(r, WithNamespace(*mapper->Get(r), r.path)).ok());
          ASSERT_EQ(NamespaceValue(*mapper->Get(r)), r.path);
        }
      },
      mapper);
  // Declared after the mapper and the handler, so it is destroyed first: the jthreads join there,
  // before what they use goes away.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&h, t] {
      // Each request lives on its own thread's stack, so the eight addresses differ while the
      // handlers run.
      http::ServerRequest req;
      req.path = "/p" + std::to_string(t);
      http::ResponseRecorder w;
      h(req, w);
    });
  }
}

TEST(MapperDeathTest, ForeignMapperEndsTheProcess) {
  // Implements the interface but is not the map type the wrapper casts to, so the cast yields
  // null.
  struct Other : RequestContextMapper {
    std::optional<Context> Get(const http::ServerRequest&) const override { return std::nullopt; }
    base::Status Update(const http::ServerRequest&, Context) override { return base::OkStatus(); }
  };
  EXPECT_DEATH(WithRequestContext([](http::ServerRequest&, http::ResponseWriter&) {}, std::make_shared<Other>()),
               "");  // the log goes to the process log, not stderr
}

}  // namespace
}  // namespace unicorv::server::endpoints::request
