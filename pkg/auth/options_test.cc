/*
 * Checks that later options override earlier ones, and that the HTTP client built from a record
 * has the time limit and goes through the configured proxy, played here by a local server.
 */
#include "pkg/auth/options.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/http/server/server.h"

namespace pkg::auth {
namespace {

namespace srv = platform::http::server;

TEST(OptionsTest, LaterOptionsWin) {
  // The second WithAudiences replaces {"x"} with an empty list, so an empty value clears an
  // earlier one.
  Options o = ApplyOptions({WithServiceAccountName("a"), WithServiceAccountName("b"),
                            WithAudiences({"x"}), WithAudiences({}), WithSTSRegion("r")});
  EXPECT_EQ(o.service_account_name, "b");
  EXPECT_TRUE(o.audiences.empty());
  EXPECT_EQ(o.sts_region, "r");
}

TEST(OptionsTest, CloudHTTPClientUsesTheProxyAndATimeLimit) {
  EXPECT_EQ(ApplyOptions({}).HTTPClientOptions().timeout, std::chrono::seconds(10));
  EXPECT_TRUE(ApplyOptions({}).HTTPClientOptions().proxy_from_environment);

  // A forward proxy that answers for every host it is asked about.
  std::atomic<int> proxied{0};
  auto proxy = srv::Server::Start({}, [&](srv::Request& req, srv::ResponseWriter& w) {
    // A forward proxy receives the absolute URL as request target, while a direct request carries
    // just the path.
    if (req.target.starts_with("http://")) proxied++;
    (void)w.Send({200, {}, req.target});
  });
  ASSERT_TRUE(proxy.ok());
  Options o = ApplyOptions({WithProxyURL(fmt::format("http://127.0.0.1:{}", (*proxy)->port()))});
  auto client = o.GetHTTPClient();
  // Names under .invalid never resolve, so success here requires the proxy.
  auto resp =
      client.Do(platform::core::Context::Background(), {.url = "http://sts.example.invalid/path"});
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->body, "http://sts.example.invalid/path");
  EXPECT_EQ(proxied.load(), 1);
  (*proxy)->Stop();
}

}  // namespace
}  // namespace pkg::auth
