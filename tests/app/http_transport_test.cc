// The browser transport over real loopback HTTP: the call path and every refusal.
#include <gtest/gtest.h>

#include <fstream>

#include <httplib.h>

#include "api_fixture.h"
#include "app/dispatcher.h"
#include "app/http_transport.h"

namespace veltrano::testing {
namespace {

class HttpTransportTest : public ApiFixture {
 protected:
  void SetUp() override {
    page = folder.path() / "root" / "web" / "v3";
    std::filesystem::create_directories(page / "css");
    write(page / "index.html", "<!doctype html><title>v3</title>");
    write(page / "css" / "styles.css", "body{}");
    write(folder.path() / "root" / "web" / "secret.txt", "secret");
    write(folder.path() / "outside.txt", "outside");
    std::filesystem::create_symlink(folder.path() / "outside.txt", page / "link.txt");
    dispatcher = std::make_unique<Dispatcher>(api());
    HttpTransportOptions options;
    options.page_folder = page;
    transport = std::make_unique<HttpTransport>(*dispatcher, options);
    transport->start();
    client = std::make_unique<httplib::Client>("127.0.0.1", transport->port());
    client->set_connection_timeout(5);
  }
  void TearDown() override { transport->stop(); }

  static void write(const std::filesystem::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary) << content;
  }

  httplib::Headers api_headers() const { return {{"X-Veltrano-Token", transport->token()}}; }

  httplib::Result post(const std::string& name, const std::string& body, httplib::Headers headers,
                       const char* type = "application/json") {
    return client->Post(("/api/" + name).c_str(), headers, body, type);
  }

  std::filesystem::path page;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<HttpTransport> transport;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(HttpTransportTest, AddressTokenAndBootstrap) {
  EXPECT_GE(transport->token().size(), 32u);
  EXPECT_EQ(transport->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(transport->address(),
            "http://127.0.0.1:" + std::to_string(transport->port()) + "/#token=" + transport->token());
  auto res = post("bootstrap", R"({"args": []})", api_headers());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(Json::parse(res->body), (Json{{"ok", true},
                                          {"result",
                                           {{"connected", false},
                                            {"needs_login", true},
                                            {"message", "Configurez votre connexion MT5 / MT4."}}}}));
}

TEST_F(HttpTransportTest, ArgumentsAndFailedCallsTravelInTheEnvelope) {
  auto res = post("scan", R"({"args": ["vol"]})", api_headers(), "application/json; charset=UTF-8");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body), (Json{{"ok", true}, {"result", Json::array()}}));
  res = post("analyze", "", api_headers());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body), (Json{{"ok", false}, {"error", "Argument 'symbol' manquant pour analyze"}}));
}

TEST_F(HttpTransportTest, RefusedCallsNeverReachTheApi) {
  const std::string port = std::to_string(transport->port());
  const std::string token = transport->token();
  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    httplib::Headers headers;
    const char* type;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"no token", {}, "application/json", "{}", 403},
      {"wrong token", {{"X-Veltrano-Token", wrong}}, "application/json", "{}", 403},
      {"short token", {{"X-Veltrano-Token", token.substr(0, 8)}}, "application/json", "{}", 403},
      {"token as cookie", {{"Cookie", "X-Veltrano-Token=" + token}}, "application/json", "{}", 403},
      {"foreign host", {{"X-Veltrano-Token", token}, {"Host", "evil.example:" + port}}, "application/json", "{}",
       403},
      {"loopback host, other port", {{"X-Veltrano-Token", token}, {"Host", "127.0.0.1:1"}}, "application/json",
       "{}", 403},
      {"foreign origin", {{"X-Veltrano-Token", token}, {"Origin", "http://evil.example"}}, "application/json",
       "{}", 403},
      {"null origin", {{"X-Veltrano-Token", token}, {"Origin", "null"}}, "application/json", "{}", 403},
      {"form post", {{"X-Veltrano-Token", token}}, "application/x-www-form-urlencoded", "{}", 415},
      {"text post", {{"X-Veltrano-Token", token}}, "text/plain", "{}", 415},
      {"body not an object", {{"X-Veltrano-Token", token}}, "application/json", "[1]", 400},
      {"body not JSON", {{"X-Veltrano-Token", token}}, "application/json", "{args", 400},
      // 87,625 nested arrays once crashed the server while the arguments were copied.
      {"nested too deep", {{"X-Veltrano-Token", token}}, "application/json",
       "{\"args\": [" + std::string(87625, '[') + std::string(87625, ']') + "]}", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post("connect", c.body.empty() ? "{}" : c.body, c.headers, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_FALSE(Json::parse(res->body)["ok"]);
  }
  // The token in the query string is no token either.
  auto res = client->Post(("/api/bootstrap?token=" + token).c_str(), "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(broker->gateways_built(), 0);
  EXPECT_FALSE(std::filesystem::exists(settings() / "broker.json"));
}

TEST_F(HttpTransportTest, OwnOriginsAndHostsAreAccepted) {
  const std::string port = std::to_string(transport->port());
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port, "LOCALHOST:" + port}) {
    SCOPED_TRACE(host);
    httplib::Headers headers = api_headers();
    headers.emplace("Host", host);
    headers.emplace("Origin", "http://" + host);
    auto res = post("integrations", "{}", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(Json::parse(res->body)["ok"]);
  }
}

TEST_F(HttpTransportTest, ServesOnlyRegularFilesUnderThePageFolder) {
  auto res = client->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "<!doctype html><title>v3</title>");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  res = client->Get("/css/styles.css");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/css; charset=utf-8");

  for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/css/..%2f..%2fsecret.txt",
                           "/..%5csecret.txt", "/link.txt", "/css", "/missing.js", "//etc/passwd",
                           "/%2Fetc%2Fpasswd", "/index.html%00.txt"}) {
    SCOPED_TRACE(path);
    res = client->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body.find("secret"), std::string::npos);
    EXPECT_EQ(res->body.find("outside"), std::string::npos);
  }
  httplib::Headers foreign = {{"Host", "evil.example"}};
  res = client->Get("/", foreign);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  EXPECT_NE(random_token(), random_token());
}

}  // namespace
}  // namespace veltrano::testing
