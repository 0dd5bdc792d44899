// The request parser on whole, partial and hostile inputs.
#include <gtest/gtest.h>

#include <string>

#include "net/http_request.h"

namespace veltrano::net {
namespace {

TEST(HttpRequestParser, ReadsAWholeRequestAndStopsAtItsEnd) {
  const std::string first =
      "POST /api/scan?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type:application/json \r\n"
      "X-Veltrano-Token:  abc\r\nContent-Length: 13\r\n\r\n{\"args\": [1]}";
  const std::string input = first + "GET / HTTP/1.1\r\n";
  HttpRequest request;
  const ParseResult result = parse_http_request(input, HttpLimits{}, request);
  ASSERT_EQ(result.status, ParseStatus::complete) << result.message;
  EXPECT_EQ(result.consumed, first.size());
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/scan?x=1");
  EXPECT_EQ(request.path, "/api/scan");
  EXPECT_EQ(request.query, "x=1");
  EXPECT_EQ(request.body, "{\"args\": [1]}");
  ASSERT_NE(request.header("content-type"), nullptr);
  EXPECT_EQ(*request.header("content-type"), "application/json");
  EXPECT_EQ(*request.header("X-VELTRANO-TOKEN"), "abc");
  EXPECT_EQ(request.header("Origin"), nullptr);
  EXPECT_TRUE(request.keep_alive);
}

TEST(HttpRequestParser, EveryPrefixOfARequestIsIncomplete) {
  const std::string input = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";
  for (std::size_t n = 0; n < input.size(); ++n) {
    HttpRequest request;
    EXPECT_EQ(parse_http_request(input.substr(0, n), HttpLimits{}, request).status, ParseStatus::incomplete) << n;
  }
}

TEST(HttpRequestParser, DecodesThePathAndKeepsAliveByVersion) {
  struct Case {
    std::string input;
    std::string path;
    bool keep_alive;
  };
  const Case cases[] = {
      {"GET /%2e%2e/a%20b HTTP/1.1\r\n\r\n", "/../a b", true},
      {"GET /x%00.txt HTTP/1.1\r\nConnection: close\r\n\r\n", std::string("/x\0.txt", 7), false},
      {"GET / HTTP/1.0\r\n\r\n", "/", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "/", true},
      {"\r\nGET /lf HTTP/1.1\nHost: h\n\n", "/lf", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    HttpRequest request;
    const ParseResult result = parse_http_request(c.input, HttpLimits{}, request);
    ASSERT_EQ(result.status, ParseStatus::complete) << result.message;
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.keep_alive, c.keep_alive);
  }
}

TEST(HttpRequestParser, RefusesWhatTwoReadersCouldReadDifferently) {
  HttpLimits limits;
  limits.max_head_bytes = 256;
  limits.max_body_bytes = 100;
  struct Case {
    std::string name;
    std::string input;
    int status;
  };
  const Case cases[] = {
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411},
      {"chunked with a length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", 400},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"body over the cap", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
      {"head over the cap", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 431},
      {"endless head", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), 431},
      {"endless request line", "GET /" + std::string(300, 'a'), 414},
      {"folded header", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400},
      {"control character in a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},
      {"absolute target", "GET http://evil.example/ HTTP/1.1\r\n\r\n", 400},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\n\r\n", 400},
      {"truncated escape", "GET /a% HTTP/1.1\r\n\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", 505},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", 505},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    const ParseResult result = parse_http_request(c.input, limits, request);
    ASSERT_EQ(result.status, ParseStatus::refused);
    EXPECT_EQ(result.http_status, c.status);
    EXPECT_FALSE(result.message.empty());
  }
}

}  // namespace
}  // namespace veltrano::net
