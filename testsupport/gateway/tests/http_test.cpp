// The gateway's HTTP core and its switches: kept-alive connections and Content-Length, requests
// it refuses, the http-* faults (401/407 once, close without an answer, short answers), the
// fault endpoint, the User-Agent record, and the direct port's modes.
#include <gtest/gtest.h>

#include <cerrno>

#include "fixture.h"

namespace {

using gwtest::HttpClient;
using gwtest::request;
using gwtest::roundTrip;

class HttpCore : public gwtest::GatewayTest {};

TEST_F(HttpCore, KeepsConnectionsAliveWithContentLengthOnEveryAnswer) {
  start();
  HttpClient c;
  ASSERT_TRUE(c.connect(port()));
  const std::string requests[] = {
      request("GET", "/_test/fault"), request("GET", "/nowhere"),
      request("POST", "/_test/fault", "http-short\n"),
      request("GET", "/nowhere"),  // takes the short answer
  };
  const int statuses[] = {200, 404, 200, 200};
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    ASSERT_TRUE(c.send(requests[i]));
    auto r = c.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, statuses[i]) << i;
    EXPECT_EQ(r->headers.at("content-length"), std::to_string(r->body.size())) << i;
    EXPECT_EQ(r->headers.at("connection"), "keep-alive") << i;
  }

  // Two requests in one write, the second asking to close.
  ASSERT_TRUE(
      c.send(request("GET", "/nowhere") + request("GET", "/nowhere", "", "Connection: close\r\n")));
  auto first = c.read();
  auto second = c.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->headers.at("connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(HttpCore, Http10ClosesUnlessAskedToKeepAlive) {
  start();
  HttpClient c;
  ASSERT_TRUE(c.connect(port()));
  ASSERT_TRUE(c.send("GET /nowhere HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto kept = c.read();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->headers.at("connection"), "keep-alive");
  ASSERT_TRUE(c.send("GET /nowhere HTTP/1.0\r\n\r\n"));
  auto closing = c.read();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->headers.at("connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(HttpCore, RefusesRequestsItCannotTakeAndCloses) {
  auto c = config();
  c.http.maxBodyBytes = 1024;
  start(c);
  const struct {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"body over the limit", "POST /upload HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", 413},
      {"POST without length", "POST /upload HTTP/1.1\r\n\r\n", 411},
      {"chunked body", "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"bad length", "POST /upload HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
      {"not a request line", "HELLO\r\n\r\n", 400},
      {"other version", "GET / HTTP/2.0\r\n\r\n", 505},
      {"folded field", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
      {"head over the limit",
       "GET / HTTP/1.1\r\nX: " + std::string(qz::gateway::kMaxHeadBytes, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    HttpClient client;
    ASSERT_TRUE(client.connect(port())) << tc.name;
    ASSERT_TRUE(client.send(tc.raw)) << tc.name;
    auto r = client.read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->headers.at("connection"), "close") << tc.name;
    EXPECT_TRUE(client.closedByPeer()) << tc.name;
  }
}

TEST_F(HttpCore, AnswersExpectContinueBeforeTheBody) {
  start();
  HttpClient c;
  ASSERT_TRUE(c.connect(port()));
  ASSERT_TRUE(
      c.send("POST /_test/fault HTTP/1.1\r\nContent-Length: 9\r\n"
             "Expect: 100-continue\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("http-401\n"));
  auto final = c.read();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, 200);
  EXPECT_EQ(final->body, "OK\nhttp-401=1\n");
}

TEST_F(HttpCore, HttpFaultsAreUsedUpOneByOne) {
  start();
  const struct {
    const char* fault;
    int status;          // 0: closed without an answer
    const char* header;  // expected field of the fault answer
    std::size_t times;
  } cases[] = {
      {"http-401", 401, "www-authenticate", 1},
      {"http-407", 407, "proxy-authenticate", 1},
      {"http-401=2", 401, "www-authenticate", 2},
      {"http-close", 0, nullptr, 1},
      {"http-short", 200, nullptr, 1},
  };
  for (const auto& tc : cases) {
    std::string error;
    ASSERT_EQ(gateway->faults().apply(tc.fault, error), 0) << error;
    // The test endpoints never see the faults.
    auto control = roundTrip(port(), request("GET", "/_test/fault"));
    ASSERT_TRUE(control) << tc.fault;
    EXPECT_EQ(control->status, 200) << tc.fault;
    for (std::size_t i = 0; i < tc.times; ++i) {
      auto r = roundTrip(port(), request("POST", "/download?q=abc"));
      if (tc.status == 0) {
        EXPECT_FALSE(r) << tc.fault << ": the connection must close without an answer";
        continue;
      }
      ASSERT_TRUE(r) << tc.fault;
      EXPECT_EQ(r->status, tc.status) << tc.fault;
      if (tc.header) {
        EXPECT_TRUE(r->headers.count(tc.header)) << tc.fault;
      }
      if (tc.status == 200) {
        EXPECT_EQ(r->body, qz::gateway::kShortAnswer);
        EXPECT_LE(r->body.size(), 9u);
      }
    }
    // Used up: the next request is served again (an unknown session).
    auto after = roundTrip(port(), request("POST", "/download?q=abc"));
    ASSERT_TRUE(after) << tc.fault;
    EXPECT_EQ(after->status, 200) << tc.fault;
    EXPECT_EQ(after->body, "SFE10\n") << tc.fault;
  }
}

TEST_F(HttpCore, FaultEndpointSetsListsAndClears) {
  start();
  auto set = roundTrip(port(), request("POST", "/_test/fault",
                                       "# comment\r\nrefuse=-144\r\ndownload-sfe=12@2\n"
                                       "upload-error=21\n-upload-error\n"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  EXPECT_EQ(set->body, "OK\nrefuse=-144\ndownload-sfe=12@2\n");
  EXPECT_EQ(gateway->faults().refusal(), -144);

  const char* bad[] = {"refuse=-19",    "refuse=-153", "upload-error=9", "direct=maybe",
                       "no-such-fault", "http-401=0",  "download-sfe=x", "-refuse=1"};
  for (const char* line : bad) {
    auto r = roundTrip(port(), request("POST", "/_test/fault", std::string(line) + "\n"));
    ASSERT_TRUE(r) << line;
    EXPECT_EQ(r->status, 400) << line;
  }
  auto cleared = roundTrip(port(), request("POST", "/_test/fault", "clear\n"));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->body, "OK\n");
  EXPECT_FALSE(gateway->faults().refusal());
}

TEST_F(HttpCore, DirectPortModes) {
  start();
  const std::uint16_t direct = gateway->directPort();
  ASSERT_NE(direct, 0);
  std::string error;

  // Without a channel, serve mode closes; "close" closes at once.
  for (const char* mode : {"direct=serve", "direct=close"}) {
    ASSERT_EQ(gateway->faults().apply(mode, error), 0);
    HttpClient c;
    ASSERT_TRUE(c.connect(direct)) << mode;
    EXPECT_TRUE(c.closedByPeer()) << mode;
  }

  ASSERT_EQ(gateway->faults().apply("direct=http400", error), 0);
  HttpClient web;
  ASSERT_TRUE(web.connect(direct));
  ASSERT_TRUE(web.send(std::string("\x16\x03\x01\x00\x05hello", 10)));
  auto r = web.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  // Refusing: the port stays ours but does not listen; serving again listens on it.
  ASSERT_EQ(gateway->faults().apply("direct=refuse", error), 0);
  qz::gateway::Fd fd;
  int rc = 0;
  for (int i = 0; i < 3000 && (rc = qz::gateway::connectLoopback(direct, gwtest::kWait, fd)) == 0;
       ++i) {
    fd.reset();  // the switch happens on the accept thread
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rc, -ECONNREFUSED);
  EXPECT_EQ(gateway->directPort(), direct);
  ASSERT_EQ(gateway->faults().apply("-direct", error), 0);
  for (int i = 0; i < 3000 && (rc = qz::gateway::connectLoopback(direct, gwtest::kWait, fd)) != 0;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rc, 0);
}

TEST_F(HttpCore, RecordsDistinctUserAgentsInFirstSeenOrder) {
  start();
  HttpClient c;
  ASSERT_TRUE(c.connect(port()));
  auto sendWithAgent = [&](const std::string& target, const std::string& agent) {
    const std::string field = agent.empty() ? std::string() : "User-Agent: " + agent + "\r\n";
    ASSERT_TRUE(c.send(request("GET", target, "", field)));
    ASSERT_TRUE(c.read());
  };
  const std::string longAgent(300, 'L');
  const struct {
    const char* target;
    std::string agent;
  } sent[] = {
      {"/nowhere", "Molliza /4.0 (compatible; Qorvane Ctl)"},
      {"/upload", "Qorvane Update Module"},
      {"/nowhere", "Molliza /4.0 (compatible; Qorvane Ctl)"},  // seen already
      {"/nowhere", ""},                                         // none
      {"/_test/fault", "control requests are not counted"},
      {"/nowhere", longAgent},
      {"/nowhere", "tab\there"},
  };
  for (const auto& s : sent) sendWithAgent(s.target, s.agent);
  std::vector<std::string> expected = {"Molliza /4.0 (compatible; Qorvane Ctl)",
                                       "Qorvane Update Module",
                                       longAgent.substr(0, qz::gateway::kMaxRecordedAgentBytes),
                                       "tab?here"};
  EXPECT_EQ(gateway->agents(), expected);

  // The record is bounded: later new values are dropped.
  for (std::size_t i = 0; i < qz::gateway::kMaxRecordedAgents; ++i)
    sendWithAgent("/nowhere", "agent-" + std::to_string(i));
  for (std::size_t i = 0; expected.size() < qz::gateway::kMaxRecordedAgents; ++i)
    expected.push_back("agent-" + std::to_string(i));
  EXPECT_EQ(gateway->agents(), expected);

  ASSERT_TRUE(c.send(request("GET", "/_test/agents")));
  auto listed = c.read();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  std::string lines;
  for (const auto& a : expected) lines += a + "\n";
  EXPECT_EQ(listed->body, lines);
}

TEST_F(HttpCore, ReadyLineNamesEveryPort) {
  auto c = config();
  c.httpPorts = {0, 0};
  start(c);
  const auto ports = gateway->httpPorts();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_EQ(gateway->readyLine(), "READY direct=" + std::to_string(gateway->directPort()) +
                                      " http=" + std::to_string(ports[0]) + "," +
                                      std::to_string(ports[1]));
  for (std::uint16_t p : ports) {
    auto r = roundTrip(p, request("GET", "/_test/fault"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

}  // namespace
