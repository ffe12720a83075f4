#include "server/util/wsstream/stream.h"

#include <gtest/gtest.h>

#include "base/http/test_util.h"
#include "machinery/reflect/json.h"
#include "server/util/wsstream/test_util.h"

namespace unicorv::server::util::wsstream {
namespace {

using base::http::testing::TestServer;
using testing::RunClient;

// The outcomes of the copies the server's handlers made.
class Results {
 public:
  void Add(base::Status st) {
    base::MutexLock l(mu_);
    all_.push_back(std::move(st));
    cv_.NotifyAll();
  }
  std::vector<base::Status> Wait(size_t n) {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return all_.size() >= n; });
    return all_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<base::Status> all_ GUARDED_BY(mu_);
};

TEST(ReaderTest, CopiesTheStreamInMessagesOfAtMost2048BytesAfterAPing) {
  std::string data(5000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  Results copies;
  TestServer ts([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    machinery::util::framer::StringReader in(data);
    Reader reader(in, /*ping=*/true,
                  {{"", {true}}, {std::string(kBinaryWebSocketProtocol), {true}},
                   {std::string(kBase64BinaryWebSocketProtocol), {false}}});
    copies.Add(reader.Copy(w, r));
  });
  ASSERT_TRUE(ts.error.ok());
  std::string port = ts.addr.substr(ts.addr.rfind(':') + 1);
  for (bool base64 : {false, true}) {
    std::string out = RunClient(port, base64 ? "base64.binary.cvz.internal" : "binary.cvz.internal", "same",
                                "recvall");
    std::vector<std::string> lines;
    for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(out.substr(start, nl - start));
    }
    ASSERT_GE(lines.size(), 5u) << out;
    EXPECT_EQ(lines[0], base64 ? "status 101 base64.binary.cvz.internal" : "status 101 binary.cvz.internal");
    EXPECT_EQ(lines[1], base64 ? "text " : "bin ");  // the ping
    std::string all;
    for (size_t i = 2; i + 1 < lines.size(); ++i) {
      std::string part;
      if (base64) {
        ASSERT_EQ(lines[i].substr(0, 5), "text ");
        ASSERT_TRUE(machinery::reflect::Base64Decode(lines[i].substr(5), &part).ok());
      } else {
        ASSERT_EQ(lines[i].substr(0, 4), "bin ");
        std::string hex = lines[i].substr(4);
        for (size_t k = 0; k + 1 < hex.size(); k += 2) part += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
      }
      EXPECT_LE(part.size(), 2048u);
      all += part;
    }
    EXPECT_EQ(all, data);
    EXPECT_EQ(lines.back(), "close 1000");
  }
  for (const auto& st : copies.Wait(2)) EXPECT_TRUE(st.ok()) << st.ToString();
}

TEST(ReaderTest, RefusedUpgradeIsTheCopysResult) {
  Results copies;
  TestServer ts([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    machinery::util::framer::StringReader in("data");
    Reader reader(in, false, {{std::string(kBinaryWebSocketProtocol), {true}}});
    copies.Add(reader.Copy(w, r));
  });
  ASSERT_TRUE(ts.error.ok());
  std::string port = ts.addr.substr(ts.addr.rfind(':') + 1);
  EXPECT_EQ(RunClient(port, "-", "same", ""), "status 403 -\n");
  EXPECT_FALSE(copies.Wait(1)[0].ok());
}

}  // namespace
}  // namespace unicorv::server::util::wsstream
