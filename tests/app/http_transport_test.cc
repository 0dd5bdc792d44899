// The browser transport over real loopback HTTP: the call path and every refusal.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "support/api_fixture.h"
#include "api/dispatcher.h"
#include "app/http_transport.h"
#include "common/json_bounded.h"
#include "net/socket.h"
#include "support/http_client.h"

namespace veltrano::testing {
namespace {

// Runs the HTTP transport on a real loopback port and talks to it with a small client, from the
// served page files to calls posted under /api/. A request must pass the checks on host, origin,
// token, content type, size and nesting before it becomes a dispatcher call. HTTP status codes
// report those refusals, while an operation that fails is still a 200 with the error in the JSON
// envelope. SetUp lays out the files, starts the transport and only then builds the client, which
// needs the bound port.
class HttpTransportTest : public ApiFixture {
 protected:
  void SetUp() override {
    // The page folder sits below other folders so that there is something to escape to: secret.txt
    // lies one level above it, and outside.txt beyond the root.
    page = folder.path() / "root" / "web" / "v3";
    std::filesystem::create_directories(page / "css");
    write(page / "index.html", "<!doctype html><title>v3</title>");
    write(page / "css" / "styles.css", "body{}");
    write(folder.path() / "root" / "web" / "secret.txt", "secret");
    write(folder.path() / "outside.txt", "outside");
    // The link itself is inside the page folder and only its target is outside, so checking the
    // requested path as text would not catch it.
    std::filesystem::create_symlink(folder.path() / "outside.txt", page / "link.txt");
    dispatcher = std::make_unique<Dispatcher>(api());
    HttpTransportOptions options;
    options.page_folder = page;
    transport = std::make_unique<HttpTransport>(*dispatcher, options);
    transport->start();
    client = std::make_unique<HttpClient>(transport->port());
  }
  // A test may have stopped the transport already, as the port test does, so stop() has to bear a
  // second call.
  void TearDown() override { transport->stop(); }

  static void write(const std::filesystem::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary) << content;
  }

  // Read from the running transport at each call, since the token is not known beforehand.
  HttpFields api_headers() const { return {{"X-Veltrano-Token", transport->token()}}; }

  std::optional<HttpAnswer> post(const std::string& name, const std::string& body, const HttpFields& headers,
                                 const char* type = "application/json") {
    return client->post("/api/" + name, headers, body, type);
  }

  std::filesystem::path page;
  // Declared before the transport, which is given a reference to it, so it is destroyed after the
  // transport.
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<HttpTransport> transport;
  std::unique_ptr<HttpClient> client;
};

TEST_F(HttpTransportTest, AddressTokenAndBootstrap) {
  EXPECT_GE(transport->token().size(), 32u);
  EXPECT_EQ(transport->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  // The token follows the '#': browsers keep that part of an address to themselves and do not send
  // it in the request.
  EXPECT_EQ(transport->address(),
            "http://127.0.0.1:" + std::to_string(transport->port()) + "/#token=" + transport->token());
  auto res = post("bootstrap", R"({"args": []})", api_headers());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Content-Type"), "application/json; charset=utf-8");
  // Without this header a browser does not let a page of another origin read the answer.
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(Json::parse(res->body), (Json{{"ok", true},
                                          {"result",
                                           {{"connected", false},
                                            {"needs_login", true},
                                            {"message", "Configurez votre connexion MT5 / MT4."}}}}));
}

TEST_F(HttpTransportTest, ArgumentsAndFailedCallsTravelInTheEnvelope) {
  // A charset parameter, in capitals too, does not spoil the JSON content type.
  auto res = post("scan", R"({"args": ["vol"]})", api_headers(), "application/json; charset=UTF-8");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body), (Json{{"ok", true}, {"result", Json::array()}}));
  // An empty body is a call without arguments, so it gets as far as the dispatcher, whose
  // complaint about the missing symbol travels in a 200.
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
    HttpFields headers;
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
      {"a NUL byte after the object", {{"X-Veltrano-Token", token}}, "application/json", std::string("{}\0", 3), 400},
      {"token twice, the good one first", {{"X-Veltrano-Token", token}, {"X-Veltrano-Token", wrong}},
       "application/json", "{}", 403},
      {"token twice, both good", {{"X-Veltrano-Token", token}, {"x-veltrano-token", token}}, "application/json", "{}",
       403},
      {"empty origin", {{"X-Veltrano-Token", token}, {"Origin", ""}}, "application/json", "{}", 403},
      {"two origins", {{"X-Veltrano-Token", token}, {"Origin", "http://127.0.0.1:" + port}, {"Origin", "http://evil.example"}},
       "application/json", "{}", 403},
      {"second host after a good one",
       {{"X-Veltrano-Token", token}, {"Host", "127.0.0.1:" + port}, {"Host", "evil.example:" + port}},
       "application/json", "{}", 403},
      {"body over 1 MiB", {{"X-Veltrano-Token", token}}, "application/json",
       "{\"args\": [\"" + std::string(1 << 20, 'x') + "\"]}", 413},
      {"nested beyond 64 levels", {{"X-Veltrano-Token", token}}, "application/json",
       "{\"args\": " + std::string(100000, '[') + std::string(100000, ']') + "}", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post("connect", c.body.empty() ? "{}" : c.body, c.headers, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(Json::parse(res->body)["ok"]);
  }
  // The token in the query string is no token either.
  auto res = client->post("/api/bootstrap?token=" + token, {}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(broker->gateways_built(), 0);
  EXPECT_FALSE(std::filesystem::exists(settings() / "broker.json"));
}

TEST_F(HttpTransportTest, OwnOriginsAndHostsAreAccepted) {
  const std::string port = std::to_string(transport->port());
  // The three loopback names must each carry the port in use, the IPv6 one in brackets, and letter
  // case does not matter in a host name.
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port, "LOCALHOST:" + port}) {
    SCOPED_TRACE(host);
    HttpFields headers = api_headers();
    headers.emplace_back("Host", host);
    headers.emplace_back("Origin", "http://" + host);
    auto res = post("integrations", "{}", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(Json::parse(res->body)["ok"]);
  }
}

TEST_F(HttpTransportTest, ServesOnlyRegularFilesUnderThePageFolder) {
  auto res = client->get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "<!doctype html><title>v3</title>");
  EXPECT_EQ(res->header("Content-Type"), "text/html; charset=utf-8");
  res = client->get("/css/styles.css");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header("Content-Type"), "text/css; charset=utf-8");

  // Plain and percent-encoded parent steps, an encoded backslash, the link, a folder, a missing
  // file, absolute paths and an encoded NUL. All give the same 404, so the answer does not tell a
  // forbidden path from an absent one.
  for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/css/..%2f..%2fsecret.txt",
                           "/..%5csecret.txt", "/link.txt", "/css", "/missing.js", "//etc/passwd",
                           "/%2Fetc%2Fpasswd", "/index.html%00.txt"}) {
    SCOPED_TRACE(path);
    res = client->get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    // These words are the contents of the two files outside the page folder. As "secret" is also
    // in some of the paths, the answer must not echo the path either.
    EXPECT_EQ(res->body.find("secret"), std::string::npos);
    EXPECT_EQ(res->body.find("outside"), std::string::npos);
  }
  // The host check covers the page files as well as the calls.
  HttpFields foreign = {{"Host", "evil.example"}};
  res = client->get("/", foreign);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

TEST_F(HttpTransportTest, HeadAnswersThePageHeadAndTheApiOnlyTakesPost) {
  using namespace std::chrono_literals;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(transport->port()) + "\r\n";
  auto exchange = [&](const std::string& request) {
    net::Socket socket = net::connect_loopback(transport->port(), net::deadline_in(5s));
    EXPECT_EQ(net::write_all(socket, request + host + "Connection: close\r\n\r\n", net::deadline_in(5s)).status,
              net::IoStatus::ok);
    std::string text;
    char buffer[4096];
    net::IoResult r;
    while ((r = net::read_some(socket, buffer, net::deadline_in(5s))).status == net::IoStatus::ok) {
      text.append(buffer, r.bytes);
    }
    return text;
  };
  const std::string head = exchange("HEAD / HTTP/1.1\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 32\r\n"), std::string::npos) << head;  // the length GET would send
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;               // and no body
  EXPECT_EQ(exchange("HEAD /missing.js HTTP/1.1\r\n").rfind("HTTP/1.1 404 ", 0), 0u);
  for (const char* line : {"HEAD /api/bootstrap HTTP/1.1\r\n", "GET /api/bootstrap HTTP/1.1\r\n"}) {
    SCOPED_TRACE(line);
    const std::string answer = exchange(line);
    EXPECT_EQ(answer.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nAllow: POST\r\n"), std::string::npos) << answer;
  }
}

TEST_F(HttpTransportTest, NestingBeyondTheLimitIsRefusedWithItsMessage) {
  const std::string deep = "{\"args\": " + std::string(87625, '[') + std::string(87625, ']') + "}";
  auto res = post("connect", deep, api_headers());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json::parse(res->body)["error"], "Requete invalide: " + json_depth_message());
  // Sixty-four levels are still a call.
  const std::string at_limit = "{\"args\": " + std::string(63, '[') + std::string(63, ']') + "}";
  res = post("integrations", at_limit, api_headers());
  ASSERT_TRUE(res);
  // Only the status is checked: what the operation thinks of such an argument would be told in the
  // envelope.
  EXPECT_EQ(res->status, 200);
}

TEST_F(HttpTransportTest, ATakenPortIsAStartFailureAndAFreedOneIsTakenAgain) {
  const int port = transport->port();
  HttpTransportOptions options;
  options.page_folder = page;
  // Asks for the port the fixture's transport already holds; the same options serve again below,
  // once that port is free.
  options.port = port;
  HttpTransport second(*dispatcher, options);
  try {
    second.start();
    FAIL() << "a second transport started on port " << port;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Le port " + std::to_string(port) + " est deja utilise sur 127.0.0.1");
  }
  // The first one still answers every call: none goes to the failed one.
  for (int i = 0; i < 10; ++i) {
    auto res = post("integrations", "{}", api_headers());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }

  // A restart on the same port right after a served connection closed.
  client.reset();
  transport->stop();
  HttpTransport again(*dispatcher, options);
  ASSERT_NO_THROW(again.start());
  EXPECT_EQ(again.port(), port);
  HttpClient next(port);
  // The new transport has its own token; api_headers() would give that of the stopped one.
  auto res = next.post("/api/integrations", {{"X-Veltrano-Token", again.token()}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // TearDown stops only the fixture's transport, so this one is stopped here.
  again.stop();
}

// Two hundred connections sending their request a line at a time, as slowly as they like, take no worker:
// calls keep being answered while they trickle.
TEST_F(HttpTransportTest, TricklingClientsNeverHoldTheCalls) {
  using namespace std::chrono_literals;
  // Holds the sockets open for the whole test; dropping one would close its connection and end the
  // load.
  std::vector<net::Socket> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(net::connect_loopback(transport->port(), net::deadline_in(5s)));
    // Only the request line is sent. The blank line that ends the headers never follows, so these
    // requests stay incomplete throughout.
    ASSERT_EQ(net::write_all(slow.back(), "POST /api/snapshot HTTP/1.1\r\n", net::deadline_in(5s)).status,
              net::IoStatus::ok);
  }
  HttpClient quick(transport->port(), 3s);
  for (int round = 0; round < 5; ++round) {
    for (net::Socket& socket : slow) {
      const std::string line = "X-Slow-" + std::to_string(round) + ": 1\r\n";
      // The outcome is ignored on purpose: the transport may drop a slow client, as long as the
      // quick one is served.
      net::write_all(socket, line, net::deadline_in(1s));
    }
    auto res = quick.post("/api/snapshot", api_headers(), "{}", "application/json");
    ASSERT_TRUE(res) << "round " << round;
    EXPECT_EQ(res->status, 200);
    // There is no broker connection here, so the value of "ok" is left open; an envelope is enough
    // to show that the call was answered.
    EXPECT_TRUE(Json::parse(res->body).contains("ok"));
    std::this_thread::sleep_for(100ms);
  }
}

// A constant or a token made once per process would fail here; two random ones agree only by an
// extremely unlikely chance.
TEST(RandomToken, NewAtEveryCall) {
  EXPECT_NE(random_token(), random_token());
}

}  // namespace
}  // namespace veltrano::testing
