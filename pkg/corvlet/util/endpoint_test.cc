/*
 * Checks endpoint parsing with and without the fallback, the refusal of protocols other than unix,
 * and the removal of a leftover file before listening. Parsing is driven by a table, while the
 * listener test works on a real file in a temporary directory.
 */
#include "pkg/corvlet/util/endpoint.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::corvlet::util {
namespace {

TEST(Endpoint, Parse) {
  struct Case {
    std::string in;
    // An empty `error` means that the parse must succeed; otherwise only the message is compared.
    std::string protocol, address, error;
  };
  for (const Case& c : std::vector<Case>{
           {"unix:///run/a.sock", "unix", "/run/a.sock", ""},
           {"/run/a.sock", "unix", "/run/a.sock", ""},  // with the fallback
           {"tcp://127.0.0.1:9000", "tcp", "127.0.0.1:9000", ""},
           {"npipe:////./pipe/x", "", "", "protocol \"npipe\" not supported"},
           // The path is a URL's: escapes decoded, malformed ones refused.
           {"unix:///run/a%20b+c.sock", "unix", "/run/a b+c.sock", ""},
           {"/run/a%3Ab.sock", "unix", "/run/a:b.sock", ""},
           {"unix:///run/%zz.sock", "", "", "parse \"unix:///run/%zz.sock\": invalid URL escape \"%zz\""},
           {"/run/a.sock%4", "", "", "parse \"unix:///run/a.sock%4\": invalid URL escape \"%4\""},
           {"unix:///run/a\n.sock", "", "", "parse \"unix:///run/a\\n.sock\": net/url: invalid control character in URL"},
       }) {
    auto r = ParseEndpointWithFallbackProtocol(c.in, "unix");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
      EXPECT_EQ(r->Protocol, c.protocol) << c.in;
      EXPECT_EQ(r->Address, c.address) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
  // Without the fallback the same bare path is an error.
  auto bare = ParseEndpoint("/run/a.sock");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.status().message(),
            "Using \"/run/a.sock\" as endpoint is deprecated, please consider using full url format");
}

TEST(Endpoint, OnlyUnixSocketsAreServedOrDialled) {
  // Both share one signature, so one loop covers them. The tcp text parses, and is refused only by
  // the protocol check that follows.
  for (auto fn : {&GetAddressAndDialer, &CreateListener}) {
    auto r = fn("tcp://127.0.0.1:9000");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "only support unix socket endpoint");
  }
  auto d = GetAddressAndDialer("unix:///x/y.sock");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(GrpcTarget(*d), "unix:/x/y.sock");
}

TEST(Endpoint, CreateListenerRemovesStaleSocketFile) {
  base::testing::TempDir dir;
  std::string path = dir.path() + "/rt.sock";
  // The temporary stream closes at the end of the statement. An ordinary file will do, since
  // unlink does not ask for a socket.
  std::ofstream(path) << "stale";
  auto r = CreateListener("unix://" + path);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, path);
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "the stale file is gone";
  // The first call removed the file, so this one takes the ENOENT branch.
  EXPECT_TRUE(CreateListener("unix://" + path).ok()) << "a missing file is no error";
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::util
