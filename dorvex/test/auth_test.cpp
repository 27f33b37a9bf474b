// Token check of the websocket handshakes (enforcement on), with the servers
// running in this process so that tokens come straight from the table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "dorvex/auth.h"
#include "dorvex/websocket.h"
#include "dorvex/testing/harness.h"
#include "dorvex/testing/ws_client.h"

using namespace dorvex_test;

namespace {

std::string sidRequest() {
  return R"({"accid":"","title":"request_sid","guid":"g","timestamp":1,"data":{}})";
}

}  // namespace

TEST(Auth, HandshakesNeedAValidToken) {
  DORVEX_SKIP_UNLESS_ISOLATED();
  Env env;
  ::unsetenv("DORVEX_AUTH");
  ASSERT_TRUE(dorvex::authEnforced());
  dorvex::Websocket::run();
  ASSERT_TRUE(waitPort(10000, 10) && waitPort(10001, 10) && waitPort(10002, 10));
  auto& table = dorvex::TokenTable::instance();
  const std::string token = table.issue();
  std::string other = table.issue();
  table.clear();
  const std::string live = table.issue();
  ASSERT_NE(live, token);

  struct Case {
    const char* what;
    std::string bearer, cookie;
    bool accepted;
  };
  const Case cases[] = {
      {"no token", "", "", false},
      {"unknown token", other, "", false},
      {"token of a cleared table", token, "", false},
      {"truncated", live.substr(0, 31), "", false},
      {"wrong cookie name", "", "session=" + live, false},
      {"bearer", live, "", true},
      {"cookie", "", "theme=dark; dorvex_session=" + live + "; x=1", true},
  };
  for (int port : {10000, 10001}) {
    for (const auto& c : cases) {
      WsClient ws;
      std::string error;
      EXPECT_EQ(ws.connect(port, c.bearer, c.cookie, 0, &error), c.accepted) << port << " " << c.what << " " << error;
    }
  }
  // An accepted API connection works as usual.
  {
    WsClient api;
    ASSERT_TRUE(api.connect(10000, live));
    ASSERT_TRUE(api.send(sidRequest()));
    std::string reply;
    ASSERT_TRUE(api.next(reply, 5));
    const auto j = nlohmann::json::parse(reply);
    EXPECT_EQ(j["title"], "response_sid");
    EXPECT_EQ(j["data"]["result"], "success");
  }
  // Ping needs no token.
  {
    WsClient ping;
    ASSERT_TRUE(ping.connect(10002));
    ASSERT_TRUE(ping.send("ping"));
    std::string m;
    ASSERT_TRUE(ping.next(m, 5));
    EXPECT_EQ(m, "pong");
  }
  // At most 16 connections per server.
  {
    std::vector<std::unique_ptr<WsClient>> open;
    for (int i = 0; i < dorvex::Websocket::kMaxConnections; ++i) {
      open.emplace_back(new WsClient);
      ASSERT_TRUE(open.back()->connect(10002)) << i;
    }
    WsClient extra;
    EXPECT_FALSE(extra.connect(10002)) << "the 17th is refused";
    open.pop_back();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    WsClient again;
    EXPECT_TRUE(again.connect(10002)) << "a slot is free again";
  }
  dorvex::Websocket::stop();
  dorvex::Websocket::join();
}
