// The HTTP client (qz/plat/http.h) against a small server of the test and through a real proxy
// (tinyproxy): requests as sent byte for byte, status and length queries, bounded body reads of
// a large answer, the credential dialog after 401 and 407 and the resend it asks for, the proxy
// settings of the environment, refused hosts, targets and header lines, and network failures;
// streamed request bodies (sendRequestEx, write, endRequest) and cancel() from another thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helpers/http_test_server.h"
#include "qz/plat/http.h"
#include "qz/plat/ui.h"
#include "qz/testing/sandbox.h"
#include "qz/testing/tinyproxy.h"
#include "qz/testing/ui_capture.h"

namespace {

using namespace qz::plat;
using namespace qz::plat::http;
using qz::testing::ServedAnswer;
using qz::testing::ServedRequest;
using qz::testing::TestHttpServer;

constexpr const char* kAgent = "Molliza /4.0 (compatible; Qorvane Ctl)";
// FilterForErrors is the flag the dialog hinges on here. With it, errorDialog looks at the
// answer's status and asks for credentials; the "without filtering" case passes FlagsGenerateData
// alone and gets QZ_ERROR_SUCCESS with no dialog, although the answer is a 401.
constexpr DWORD kDialogFlags =
    errordlg::FilterForErrors | errordlg::FlagsChangeOptions | errordlg::FlagsGenerateData;

// A body in which every byte value occurs, line breaks and NULs included.
std::string bytesOf(std::size_t n) {
  std::string s(n, '\0');
  // 131 is odd, so 256 consecutive positions give 256 different values (0, 131, 6, ...), and i /
  // 256 shifts the pattern by one per block: position 0 holds 0, position 256 holds 1. A body that
  // lost or repeated a 256-byte block therefore compares unequal. The full set of values needs n
  // of at least 256; bytesOf(1) is a single NUL.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  return s;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice
  // in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs each test in a process sandbox with a strict capture of the user interface on top. Tests
// script the credential dialog through answerDialog before they call errorDialog, and afterwards
// read what was shown from the sandbox's UI log. The capture is an optional so that it can be made
// after the sandbox is set up and destroyed before it is torn down.
class HttpClientTest : public qz::testing::ProcessSandboxTest {
 protected:
  void SetUp() override {
    ProcessSandboxTest::SetUp();
    ui_.emplace();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped early, so the capture may not exist yet.
    if (ui_) {
      const auto failures = ui_->failures();
      // The message is evaluated only when the expectation fails, which is when the list has a
      // front element.
      EXPECT_TRUE(failures.empty()) << failures.front();
    }
    // The capture goes before the sandbox whose log it goes with, mirroring the order in SetUp.
    ui_.reset();
    ProcessSandboxTest::TearDown();
  }

  // A session, a connection and one request on it (destroyed in that order's reverse).
  struct Client {
    std::unique_ptr<Session> session;
    std::unique_ptr<Connection> connection;
    std::unique_ptr<Request> request;
    // client() fills the members in order and stops at the first failure, so a set request implies
    // that the session and the connection are set too.
    explicit operator bool() const { return request != nullptr; }
    Request* operator->() const { return request.get(); }
    Request& operator*() const { return *request; }
  };
  static Client client(std::uint16_t port, const std::string& verb, const std::string& object,
                       const std::string& host = "127.0.0.1",
                       const std::optional<Timeouts>& timeouts = std::nullopt) {
    // The checks below are EXPECT and not ASSERT because GoogleTest's ASSERT macros need a
    // function returning void. A failed step is recorded and the half-filled Client returned,
    // which tests as false; callers must check it with ASSERT_TRUE before using the arrow.
    Client c;
    auto session = Session::open(kAgent);
    EXPECT_TRUE(session) << session.error();
    if (!session) return c;
    c.session = std::move(*session);
    // Set on the session before the connection and the request are made from it.
    if (timeouts) c.session->setTimeouts(*timeouts);
    auto connection = c.session->connect(host, port);
    EXPECT_TRUE(connection) << connection.error();
    if (!connection) return c;
    c.connection = std::move(*connection);
    auto r = c.connection->openRequest(verb, object, "HTTP/1.1",
                                       flags::NoCacheWrite | flags::KeepConnection);
    EXPECT_TRUE(r) << r.error();
    if (r) c.request = std::move(*r);
    return c;
  }

  // The whole body, read `chunk` bytes at a time.
  static Result<std::string> readAll(Request& r, std::size_t chunk) {
    // Reads until a read returns 0, the end of the body. If reads fill the buffer, a 1000-byte
    // body with a chunk of 255 comes as 255, 255, 255, 235 and then 0. On an error what was read
    // so far is discarded and only the error is returned, so a truncated body cannot pass for a
    // whole one.
    std::string out;
    std::vector<char> buffer(chunk);
    for (;;) {
      auto n = r.read(buffer.data(), buffer.size());
      if (!n) return Error{n.error()};
      if (*n == 0) return out;
      // A read may return fewer bytes than asked for, but a larger count would make the append
      // below run past the buffer.
      EXPECT_LE(*n, chunk);
      out.append(buffer.data(), *n);
    }
  }

  // The credential dialog's rule: type into it when its realm line holds `realmHas`, then press
  // `button` (OK or Cancel).
  void answerDialog(const std::string& realmHas, const std::string& user,
                    const std::string& password, int pressed = button::Ok) {
    // The rule has to be in place before errorDialog opens the dialog. Both fields are filled even
    // when Cancel is pressed, so the cancel test has typed credentials whose absence it can check.
    // A realm line without the expected text does not match the condition.
    ui_->play({DialogRule{.templateId = authdlg::Template,
                          .when = {DialogCondition::textHas(authdlg::Realm, realmHas)},
                          .actions = {UserAction::setText(authdlg::UserName, user),
                                      UserAction::setText(authdlg::Password, password),
                                      UserAction::click(pressed)}}});
  }

  std::string transcriptText() {
    // Opened afresh on each call, so the text includes whatever was logged up to now.
    std::ifstream in(sandbox().uiLog());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<nlohmann::json> dialogSummaries() {
    std::vector<nlohmann::json> out;
    std::ifstream in(sandbox().uiLog());
    for (std::string line; std::getline(in, line);) {
      // The log holds one JSON object per line. A line that does not parse throws and fails the
      // test; an object without an "event" member yields the empty default and is passed over.
      auto j = nlohmann::json::parse(line);
      if (j.value("event", "") == "internet_error_dialog") out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<std::string> strictFailures() { return ui_->takeFailures(); }

 private:
  std::optional<qz::testing::StrictUiCapture> ui_;
};

// ---- Requests and answers -----------------------------------------------------------------

TEST_F(HttpClientTest, RequestsReachTheServerAsSentAndAnswersAreQueried) {
  const std::string answerBody = bytesOf(1000);
  // The "/unsized" answer is written out by hand because it must lack a Content-Length field: the
  // end of the connection is then what ends the body. The other targets use ServedAnswer::of with
  // an extra header field for the lookup below.
  TestHttpServer server([&](const ServedRequest& r) {
    if (r.target == "/unsized") return ServedAnswer{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + answerBody, true};
    return ServedAnswer::of(r.target == "/missing" ? 404 : 200, answerBody, "X-Answer: yes\r\n");
  });
  ASSERT_NE(server.port(), 0);
  // Past the size from which libcurl would otherwise ask "Expect: 100-continue".
  constexpr std::size_t kLargeUpload = (1u << 20) + 4096;
  struct Case {
    const char* name;
    std::string verb, object, headers, body;
    // Compared directly with the optional that field() returns, so "nothing" demands that the
    // field is absent, while "0" demands a field with that value. The empty POST must announce 0
    // and the GETs must announce nothing.
    std::optional<std::string> contentLength;  // nothing: no field expected
    DWORD status;
    bool sized;
  };
  // The first case has a blank line between its two header fields. On the wire a blank line ends
  // the head, so X-Other would land in the body if it were passed through; both fields and the
  // unchanged body are expected. The targets carry a semicolon, an encoded slash and a dot
  // segment, which URL normalization could alter.
  const Case cases[] = {
      {"POST with a binary body", "POST", "/upload?q=ab;c%2Fd&x=1", "X-Extra: one\r\n\r\nX-Other: two\r\n",
       bytesOf(kLargeUpload), std::to_string(kLargeUpload), 200, true},
      {"POST with an empty body", "POST", "/empty", "", "", "0", 200, true},
      {"GET without a body", "GET", "/get/../kept", "", "", std::nullopt, 200, true},
      {"404 is an answer", "GET", "/missing", "", "", std::nullopt, 404, true},
      {"answer without a length", "GET", "/unsized", "", "", std::nullopt, 200, false},
  };
  // The server keeps the requests of earlier cases, so the expected count grows by exactly one per
  // case. A request sent twice, or not at all, shows up as a wrong count.
  std::size_t seen = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = client(server.port(), tc.verb, tc.object);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->send(tc.headers, tc.body).ok());

    // A failed query turns into 0, which is no case's status, so it is reported as a mismatch.
    EXPECT_EQ(r->statusCode().value_or(0), tc.status);
    if (tc.sized) {
      EXPECT_EQ(r->contentLength().value_or(0), answerBody.size());
      // Field names are matched without regard to case: the server sent "X-Answer".
      EXPECT_EQ(r->header("x-ANSWER").value_or(""), "yes");
    } else {
      // The length comes from the header field alone; without one the query fails instead of
      // giving 0 or a count of the bytes received.
      EXPECT_EQ(r->contentLength().error(), kErrorHeaderNotFound);
    }
    EXPECT_EQ(r->header("X-Not-There").error(), kErrorHeaderNotFound);
    auto body = readAll(*r, 255);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, answerBody);
    // Reading after the end gives 0 again, and a null buffer is accepted with size 0. The fallback
    // 99 keeps an error from looking like that 0.
    EXPECT_EQ(r->read(nullptr, 0).value_or(99), 0u);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), ++seen);
    const ServedRequest& got = requests.back();
    EXPECT_EQ(got.method, tc.verb);
    EXPECT_EQ(got.target, tc.object);  // exactly as given, dot segments too
    // The first line break ends the request line, and the 8 characters before it are the version.
    // In "GET /missing HTTP/1.1" the break is at 21, so the piece starts at 13.
    EXPECT_EQ(got.head.substr(got.head.find("\r\n") - 8, 8), "HTTP/1.1");
    EXPECT_EQ(got.body, tc.body);
    EXPECT_EQ(got.field("User-Agent").value_or(""), kAgent);
    EXPECT_EQ(got.field("Content-Length"), tc.contentLength);
    EXPECT_FALSE(got.field("Expect")) << got.head;        // no 100-continue round
    EXPECT_FALSE(got.field("Content-Type")) << got.head;  // nothing the caller did not give
    EXPECT_FALSE(got.field("Accept")) << got.head;
    EXPECT_FALSE(got.field("Authorization")) << got.head;
    if (!tc.headers.empty()) {
      EXPECT_EQ(got.field("X-Extra").value_or(""), "one");
      EXPECT_EQ(got.field("X-Other").value_or(""), "two");
    }
  }
}

TEST_F(HttpClientTest, LargeAnswerIsReadThroughTheBoundedBuffer) {
  // 8 MiB read 4000 bytes at a time takes at least 2098 reads, so the buffer limit is checked
  // again and again while data is still arriving.
  constexpr std::size_t kSize = 8u << 20;
  const std::string big = bytesOf(kSize);
  TestHttpServer server([&](const ServedRequest&) { return ServedAnswer::of(200, big); });
  auto r = client(server.port(), "GET", "/big");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->send("", "").ok());
  EXPECT_EQ(r->contentLength().value_or(0), kSize);
  // Small reads: the reader stays behind the network all the way.
  std::vector<char> chunk(4000);
  std::size_t total = 0;
  bool same = true;
  for (;;) {
    auto n = r->read(chunk.data(), chunk.size());
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    // total is still the offset of this chunk here, so the comparison has to come before the
    // addition. The result is gathered in one flag, which gives a single failure at the end
    // instead of one per chunk.
    same = same && std::equal(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n),
                              big.begin() + static_cast<std::ptrdiff_t>(total));
    total += *n;
    ASSERT_LE(r->bufferedBodyHighWater(), kMaxBufferedBody);
  }
  EXPECT_EQ(total, kSize);
  EXPECT_TRUE(same);
  // A mark above zero shows that buffering is really measured; a mark stuck at 0 would satisfy the
  // upper bound too.
  EXPECT_GT(r->bufferedBodyHighWater(), 0u);
  EXPECT_LE(r->bufferedBodyHighWater(), kMaxBufferedBody);
}

// ---- Refused values and network failures ------------------------------------------------------

TEST_F(HttpClientTest, RefusedHostsTargetsAndHeaderLinesSendNothing) {
  // The server would answer any request with 200, so the empty list at the end of the test shows
  // that the refusals happen before anything is sent.
  TestHttpServer server([](const ServedRequest&) { return ServedAnswer::of(200, "x"); });
  auto session = Session::open(kAgent);
  ASSERT_TRUE(session);
  EXPECT_EQ(Session::open("agent\r\nX-Injected: 1").error(), QZ_ERROR_INVALID_PARAMETER);

  const struct {
    std::string host;
    DWORD error;
  } hosts[] = {
      {"127.0.0.1\r", QZ_ERROR_INVALID_PARAMETER},  {"127.0.0.1\nX: y", QZ_ERROR_INVALID_PARAMETER},
      {std::string("127.0.0.1\0x", 11), QZ_ERROR_INVALID_PARAMETER},
      {"127.0.0.1 x", QZ_ERROR_INVALID_PARAMETER}, {"", QZ_ERROR_INVALID_PARAMETER},
      {"user@127.0.0.1", kErrorInvalidUrl},        {"127.0.0.1/x", kErrorInvalidUrl},
      {"127.0.0.1\t", kErrorInvalidUrl},
  };
  for (const auto& tc : hosts)
    EXPECT_EQ((*session)->connect(tc.host, server.port()).error(), tc.error) << tc.host;

  auto connection = (*session)->connect("127.0.0.1", server.port());
  ASSERT_TRUE(connection);
  // The same split for requests: control characters, spaces and the version "HTTP/2" are invalid
  // parameters, whereas an object that does not begin with a slash, a full URL included, is an
  // invalid URL. The length 4 keeps the bytes after the NUL in the string.
  const struct {
    std::string verb, object, version;
    DWORD error;
  } requests[] = {
      {"GET", "/a\rb", "", QZ_ERROR_INVALID_PARAMETER},
      {"GET", "/a\nHost: evil", "", QZ_ERROR_INVALID_PARAMETER},
      {"GET", std::string("/a\0b", 4), "", QZ_ERROR_INVALID_PARAMETER},
      {"GET", "/a b", "", QZ_ERROR_INVALID_PARAMETER},
      {"GET\r\n", "/a", "", QZ_ERROR_INVALID_PARAMETER},
      {"GET", "/a", "HTTP/1.1\r\n", QZ_ERROR_INVALID_PARAMETER},
      {"GET", "/a", "HTTP/2", QZ_ERROR_INVALID_PARAMETER},
      {"GET", "a/b", "", kErrorInvalidUrl},
      {"GET", "http://127.0.0.1/x", "", kErrorInvalidUrl},
  };
  for (const auto& tc : requests)
    EXPECT_EQ((*connection)->openRequest(tc.verb, tc.object, tc.version).error(), tc.error)
        << tc.verb << " " << tc.object;

  // Verb and object are valid here, so what is refused below can only be the header text.
  auto r = (*connection)->openRequest("POST", "/ok");
  ASSERT_TRUE(r);
  // A lone CR or LF is refused although "\r\n" separates fields, and so are a line without a colon
  // and one with an empty name. The length 13 covers both fields and the NUL between them.
  for (const std::string& headers :
       {std::string("X-A: 1\nX-B: 2"), std::string("X-A: 1\rX-B: 2"), std::string("X-A: 1\0X-B: 2", 13),
        std::string("no colon here"), std::string(": no name")})
    EXPECT_EQ((*r)->send(headers, "body").error(), QZ_ERROR_INVALID_PARAMETER) << headers;
  // A refused send leaves the request unsent, so status and body are not available: the state
  // error comes back, not a stale or zero status.
  EXPECT_EQ((*r)->statusCode().error(), kErrorIncorrectHandleState);
  char byte;
  EXPECT_EQ((*r)->read(&byte, 1).error(), kErrorIncorrectHandleState);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, NetworkFailuresGiveTheirWinInetNumbers) {
  // A port nobody listens on.
  std::uint16_t closedPort = 0;
  {
    // The probe only obtains a port number. Its scope ends before the number is used, so that
    // nothing listens there any more.
    TestHttpServer probe([](const ServedRequest&) { return ServedAnswer{}; });
    closedPort = probe.port();
  }
  // Each target breaks off at a different stage: no bytes at all, bytes that are no status line,
  // and a complete head that promises 100 body bytes but is followed by 10.
  TestHttpServer server([](const ServedRequest& r) {
    if (r.target == "/close") return ServedAnswer{"", true};
    if (r.target == "/garbage") return ServedAnswer{"SSH-2.0-nothing-like-http\r\n\r\n", true};
    if (r.target == "/short")
      return ServedAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true};
    return ServedAnswer::of(200, "fine");
  });
  // Where the failure shows depends on how far the answer got. send() returns once the head is in,
  // so "/short" sends successfully and fails only in the reads. The last case is the control that
  // the same steps succeed with a proper answer.
  const struct {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::string object;
    DWORD sendError;  // 0: send works
    DWORD readError;  // when send works
  } cases[] = {
      {"closed port", "127.0.0.1", closedPort, "/", kErrorCannotConnect, 0},
      {"unknown name", "nonexistent.invalid", server.port(), "/", kErrorNameNotResolved, 0},
      {"closed without an answer", "127.0.0.1", server.port(), "/close", kErrorConnectionAborted, 0},
      {"not HTTP", "127.0.0.1", server.port(), "/garbage", kErrorInvalidServerResponse, 0},
      {"body cut short", "127.0.0.1", server.port(), "/short", 0, kErrorConnectionAborted},
      {"IPv6 literal, closed port", "::1", closedPort, "/", kErrorCannotConnect, 0},
      {"answer read whole", "127.0.0.1", server.port(), "/fine", 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = client(tc.port, "POST", tc.object, tc.host);
    ASSERT_TRUE(r);
    auto sent = r->send("", "data");
    // The error of a successful result is 0, so one comparison covers the failing and the working
    // rows.
    EXPECT_EQ(sent.error(), tc.sendError);
    if (!sent) {
      // A failed send leaves no answer to query, not even a status of 0.
      EXPECT_EQ(r->statusCode().error(), kErrorIncorrectHandleState);
      continue;
    }
    auto body = readAll(*r, 255);
    EXPECT_EQ(body.error(), tc.readError);
    if (tc.readError != 0) {
      char byte;
      EXPECT_EQ(r->read(&byte, 1).error(), tc.readError);  // the body stays ended
    }
  }
}

// ---- Credentials: the error dialog and the resend ---------------------------------------------

TEST_F(HttpClientTest, ServerCredentialsFromTheDialogAreSentOnTheResend) {
  const std::string expected = "Basic YWxpY2U6cGE1NSB3b3Jk";  // alice:pa55 word
  // The realm travels as a quoted string with backslashes before its inner quotes. The dialog rule
  // below matches the text without the backslashes, so the test also checks that they are removed.
  TestHttpServer server([&](const ServedRequest& r) {
    if (r.field("Authorization").value_or("") == expected) return ServedAnswer::of(200, "welcome");
    return ServedAnswer::of(401, "who are you", "WWW-Authenticate: Basic realm=\"Test \\\"Realm\\\"\"\r\n");
  });
  answerDialog("server: Test \"Realm\"", "alice", "pa55 word");
  auto r = client(server.port(), "POST", "/secret");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->send("", "payload").ok());
  ASSERT_EQ(r->statusCode().value_or(0), 401u);
  // The dialog only stores the credentials on the request and returns kErrorForceRetry; sending
  // again is up to the caller. It opens because of the 401 status, whichever error number is
  // passed: other tests pass 0.
  EXPECT_EQ(errorDialog(nullptr, *r, kErrorIncorrectHandleState, kDialogFlags), kErrorForceRetry);

  ASSERT_TRUE(r->send("", "payload").ok());  // the 401 answer is dropped
  EXPECT_EQ(r->statusCode().value_or(0), 200u);
  EXPECT_EQ(readAll(*r, 255).value_or(""), "welcome");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request must go out without credentials; they may appear only after the dialog has
  // been answered.
  EXPECT_FALSE(requests[0].field("Authorization"));
  EXPECT_EQ(requests[1].field("Authorization").value_or(""), expected);
  EXPECT_EQ(requests[1].body, "payload");
  EXPECT_FALSE(requests[1].field("Proxy-Authorization"));  // no proxy here

  // After a 200 the dialog has nothing to ask.
  EXPECT_EQ(errorDialog(nullptr, *r, 0, kDialogFlags), QZ_ERROR_SUCCESS);

  // One summary for two errorDialog calls: the call after the 200 opened nothing.
  const auto summaries = dialogSummaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["status"], "401");
  EXPECT_EQ(summaries[0]["target"], "server");
  EXPECT_EQ(summaries[0]["realm"], "Test \"Realm\"");
  EXPECT_EQ(summaries[0]["outcome"], "ok");
  EXPECT_EQ(summaries[0]["user"], "alice");
  const std::string transcript = transcriptText();
  // The masked entry must be present. It shows that typing the password was recorded, so the two
  // absences below are not just the result of an empty log. The encoded form is looked for as
  // well, since it reveals the password just as the plain text does.
  EXPECT_NE(transcript.find("\"***\""), std::string::npos);
  EXPECT_EQ(transcript.find("pa55"), std::string::npos);
  EXPECT_EQ(transcript.find("YWxpY2U6cGE1NSB3b3Jk"), std::string::npos);
}

TEST_F(HttpClientTest, DialogCancelHeadlessAndUnfilteredCalls) {
  TestHttpServer server([](const ServedRequest&) {
    return ServedAnswer::of(401, "no", "WWW-Authenticate: Basic realm=\"R\"\r\n");
  });
  // A pressed Cancel and a headless user must give the same result and the same logged outcome.
  const struct {
    const char* name;
    bool headless;
    DWORD flags;
    DWORD result;
    const char* outcome;  // nullptr: no dialog
  } cases[] = {
      {"cancel pressed", false, kDialogFlags, QZ_ERROR_CANCELLED, "cancel"},
      {"headless user", true, kDialogFlags, QZ_ERROR_CANCELLED, "cancel"},
      {"without filtering", false, errordlg::FlagsGenerateData, QZ_ERROR_SUCCESS, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Empties the log so that the summaries read below belong to this case alone.
    std::ofstream(sandbox().uiLog(), std::ios::trunc);
    if (tc.headless)
      setUiProvider(makeHeadlessProvider());
    else
      answerDialog("server: R", "bob", "never-sent", button::Cancel);
    auto r = client(server.port(), "GET", "/x");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->send("", "").ok());
    EXPECT_EQ(errorDialog(nullptr, *r, 0, tc.flags), tc.result);
    const auto summaries = dialogSummaries();
    if (!tc.outcome) {
      EXPECT_TRUE(summaries.empty());
      continue;
    }
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0]["outcome"], tc.outcome);
    // The rule typed "bob" before pressing Cancel, but a cancelled dialog reports no user.
    EXPECT_EQ(summaries[0]["user"], "");
    // Nothing typed into a cancelled dialog may stick to the request, so the resend has to go out
    // without an Authorization field.
    ASSERT_TRUE(r->send("", "").ok());
    EXPECT_EQ(server.requests().back().field("Authorization"), std::nullopt);
  }
  EXPECT_EQ(transcriptText().find("never-sent"), std::string::npos);
}

// ---- Through a real proxy ---------------------------------------------------------------------

TEST_F(HttpClientTest, ProxyFromTheEnvironmentWithCredentialsAndNoProxy) {
  if (!qz::testing::TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  std::string why;
  auto proxy = qz::testing::TinyProxy::start(sandbox(), {"proxyuser", "proxy.pass-1"}, &why);
  ASSERT_TRUE(proxy) << why;
  TestHttpServer server([](const ServedRequest& r) { return ServedAnswer::of(200, "reached " + r.target); });
  // The proxy settings are looked up for each send and not fixed when the session opens: further
  // down the same request object changes its route after no_proxy is set.
  sandbox().setEnv("http_proxy", proxy->url());
  answerDialog("proxy", "proxyuser", "proxy.pass-1");

  auto r = client(server.port(), "POST", "/via-proxy");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->send("", "through").ok());
  ASSERT_EQ(r->statusCode().value_or(0), 407u);
  // The 407 comes from the proxy itself, so the target server has seen nothing yet. Only the
  // resend with credentials gets through, which makes its request the first one.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(errorDialog(nullptr, *r, 0, kDialogFlags), kErrorForceRetry);
  ASSERT_TRUE(r->send("", "through").ok());
  EXPECT_EQ(r->statusCode().value_or(0), 200u);
  EXPECT_EQ(readAll(*r, 255).value_or(""), "reached /via-proxy");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "through");
  EXPECT_NE(proxy->log().find("/via-proxy"), std::string::npos) << proxy->log();
  ASSERT_EQ(dialogSummaries().size(), 1u);
  EXPECT_EQ(dialogSummaries()[0]["target"], "proxy");

  // The direct request below uses the same target, so searching the log for it would still find
  // the earlier entries. The count taken here must be unchanged at the end.
  const std::size_t proxied = occurrences(proxy->log(), "/via-proxy");

  // no_proxy sends the same request directly, and the proxy's credentials stay with the proxy.
  sandbox().setEnv("no_proxy", "127.0.0.1");
  ASSERT_TRUE(r->send("", "direct").ok());
  EXPECT_EQ(r->statusCode().value_or(0), 200u);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].body, "direct");
  // The request still holds the proxy's credentials from the dialog, but on the direct route they
  // would reach the target server.
  EXPECT_FALSE(server.requests()[1].field("Proxy-Authorization"));

  // Without any proxy setting the target is reached directly as well.
  sandbox().setEnv("no_proxy", std::nullopt);
  sandbox().setEnv("http_proxy", std::nullopt);
  auto direct = client(server.port(), "GET", "/without-proxy");
  ASSERT_TRUE(direct);
  ASSERT_TRUE(direct->send("", "").ok());
  EXPECT_EQ(readAll(*direct, 255).value_or(""), "reached /without-proxy");
  const std::string log = proxy->log();
  EXPECT_EQ(log.find("/without-proxy"), std::string::npos);
  EXPECT_EQ(occurrences(log, "/via-proxy"), proxied);
  EXPECT_EQ(transcriptText().find("proxy.pass-1"), std::string::npos);
}

// ---- Streamed request bodies ------------------------------------------------------------------

// The piece size the upload driver writes in (one encrypted block line is about that long).
constexpr std::size_t kPiece = 3000;
// Bounds the waits of the cancel tests; the client's idle timeout is longer, so only a working
// cancel ends the calls in time.
constexpr auto kSafetyWait = std::chrono::seconds(60);
constexpr Timeouts kLongIdle{kDefaultConnectTimeout, std::chrono::milliseconds(180000)};

// sendRequestEx with body's length, the body in `piece`-byte writes, endRequest.
Status streamBody(Request& r, const std::string& body, std::size_t piece = kPiece,
                  const std::string& headers = {}) {
  // Returns the first failure, so callers see whether the start, a write or the end refused. On
  // success the answer's status and body are ready to read, because endRequest waits for the
  // answer.
  if (auto started = r.sendRequestEx(headers, body.size()); !started) return started;
  // A body of 6001 bytes is written as 3000, 3000 and 1. An empty body makes no write at all: the
  // request is started with length 0 and ended at once.
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::size_t n = std::min(piece, body.size() - at);
    auto taken = r.write(body.data() + at, n);
    if (!taken) return Error{taken.error()};
    // write() is expected to take a piece whole or fail; a partial count would otherwise leave a
    // gap in the body.
    if (*taken != n) return Error{kErrorInternal};
  }
  return r.endRequest();
}

// Polls `done` until it holds or the safety wait is over.
template <typename Done>
bool eventually(Done done) {
  // The condition is tested before the clock, so it is evaluated at least once. The steady clock
  // keeps changes of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + kSafetyWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(HttpClientTest, StreamedBodiesArriveWholeWithTheAnnouncedLength) {
  TestHttpServer server([](const ServedRequest& r) {
    return ServedAnswer::of(200, "got " + std::to_string(r.body.size()));
  });
  // The sizes lie around the piece size (nothing, one byte, 3000, 6001) and far above it. The slow
  // reader comes last because its pace is not set back: a row after it would run slowly too.
  const struct {
    const char* name;
    std::size_t size;
    bool slowServer;  // the server receives in small pieces with a pause after each
  } cases[] = {
      {"empty", 0, false},          {"one byte", 1, false},
      {"one piece", kPiece, false}, {"two pieces and a byte", 2 * kPiece + 1, false},
      {"several MiB", (5u << 20) + 17, false},
      {"several MiB to a slow reader", (2u << 20) + 5, true},
  };
  std::size_t seen = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // 4096 bytes per pause means about 513 pauses for 2 MiB and 5 bytes, so the client produces
    // data faster than the server takes it and has to wait in write().
    if (tc.slowServer) server.setReadPace(4096, std::chrono::milliseconds(1));
    const std::string body = bytesOf(tc.size);
    auto r = client(server.port(), "POST", "/stream?n=1");
    ASSERT_TRUE(r);
    ASSERT_TRUE(streamBody(*r, body, kPiece, "X-Extra: one\r\n").ok());
    EXPECT_EQ(r->statusCode().value_or(0), 200u);
    EXPECT_EQ(readAll(*r, 255).value_or(""), "got " + std::to_string(tc.size));
    // The outgoing buffer fills up to its limit and never beyond.
    EXPECT_EQ(r->bufferedWriteHighWater(), std::min(tc.size, kMaxBufferedWrite));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), ++seen);
    const ServedRequest& got = requests.back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/stream?n=1");
    EXPECT_EQ(got.field("Content-Length").value_or(""), std::to_string(tc.size));
    EXPECT_FALSE(got.field("Expect")) << got.head;  // no 100-continue round, however large
    // The length is known from the start, so the body must not be sent in chunks.
    EXPECT_FALSE(got.field("Transfer-Encoding")) << got.head;
    EXPECT_FALSE(got.field("Content-Type")) << got.head;
    EXPECT_EQ(got.field("X-Extra").value_or(""), "one");
    EXPECT_EQ(got.body.size(), body.size());
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data; the
    // size check above gives the readable hint.
    EXPECT_TRUE(got.body == body);
  }
}

TEST_F(HttpClientTest, StreamedBodyOfTheWrongLengthOrOutOfTurnIsRefused) {
  TestHttpServer server([](const ServedRequest& r) { return ServedAnswer::of(200, r.body); });
  auto r = client(server.port(), "POST", "/exact");
  ASSERT_TRUE(r);
  char byte = 'x';
  // Nothing streamed yet.
  EXPECT_EQ(r->write(&byte, 1).error(), kErrorIncorrectHandleState);
  EXPECT_EQ(r->endRequest().error(), kErrorIncorrectHandleState);
  // Header text is checked before the request starts, so this refusal leaves the object usable for
  // the start below.
  EXPECT_EQ(r->sendRequestEx("X-A: 1\nX-B: 2", 1).error(), QZ_ERROR_INVALID_PARAMETER);

  // More than announced: the piece is refused whole, the rest still fits.
  const std::string body = bytesOf(10);
  ASSERT_TRUE(r->sendRequestEx("", body.size()).ok());
  // Of the 10 announced bytes 6 are taken, leaving 4. The piece of 5 and the null pointer are
  // refused without changing that, the next 4 fill the body exactly, and from then on a further
  // byte is refused while a write of 0 bytes still succeeds.
  EXPECT_EQ(r->write(body.data(), 6).value_or(0), 6u);
  EXPECT_EQ(r->write(body.data() + 6, 5).error(), QZ_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(r->write(nullptr, 1).error(), QZ_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(r->write(body.data() + 6, 4).value_or(0), 4u);
  EXPECT_EQ(r->write(&byte, 1).error(), QZ_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(r->write(&byte, 0).value_or(99), 0u);
  ASSERT_TRUE(r->endRequest().ok());
  EXPECT_EQ(readAll(*r, 255).value_or(""), body);
  EXPECT_EQ(r->write(&byte, 1).error(), kErrorIncorrectHandleState);  // the request has ended
  ASSERT_EQ(server.requests().size(), 1u);

  // Fewer than announced: the request is dropped with its connection and never completes.
  const std::string part = bytesOf(2 * kPiece + 1);
  ASSERT_TRUE(r->sendRequestEx("", part.size()).ok());
  // Only 3000 of the announced 6001 bytes are written. Ending here must fail, because the server
  // would otherwise wait for the rest or take the next request's bytes for it.
  EXPECT_EQ(r->write(part.data(), kPiece).value_or(0), kPiece);
  EXPECT_EQ(r->endRequest().error(), kErrorIncorrectHandleState);
  EXPECT_EQ(r->statusCode().error(), kErrorIncorrectHandleState);
  EXPECT_EQ(r->write(part.data(), 1).error(), kErrorIncorrectHandleState);
  // The same request works afterwards, and the server only ever saw complete requests.
  ASSERT_TRUE(streamBody(*r, part).ok());
  EXPECT_EQ(readAll(*r, 255).value_or("").size(), part.size());
  const auto requests = server.requests();
  // The echoed body and the resent one. The dropped request is not in the list, because the server
  // lists a request only when its body is complete.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, part);
  // Heads are counted even when the body never completes, so three heads against two requests show
  // that the dropped one did reach the server. The count is polled because the server works at its
  // own pace.
  EXPECT_TRUE(eventually([&] { return server.headsSeen() >= 3; }));  // the dropped one arrived
}

TEST_F(HttpClientTest, AnAnswerBeforeTheBodyIsCompleteIsTheRequestsAnswer) {
  // A refusal with a page larger than the read buffer, sent as soon as the head is in.
  const std::string page = bytesOf(4 * kMaxBufferedBody + 3);
  TestHttpServer server([&](const ServedRequest&) { return ServedAnswer::of(413, page); });
  // The server replies after the head, while the client is still writing its 3 MiB. The client has
  // to take in the answer during the upload, and the page is too large to sit in its read buffer
  // until the writes are done.
  server.setAnswerBeforeBody(true);
  auto r = client(server.port(), "POST", "/too-large");
  ASSERT_TRUE(r);
  // The writes after the answer are taken and dropped; the answer is read whole.
  ASSERT_TRUE(streamBody(*r, bytesOf(3u << 20)).ok());
  // A refusal is still a successful exchange: streamBody reports no error, and the 413 appears
  // only as the status.
  EXPECT_EQ(r->statusCode().value_or(0), 413u);
  auto got = readAll(*r, 4000);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == page);
  ASSERT_EQ(server.requests().size(), 1u);
  // The full length was announced although the client may stop sending part of the way. That is
  // why the length is checked here and the received body is not.
  EXPECT_EQ(server.requests()[0].field("Content-Length").value_or(""), std::to_string(3u << 20));
}

TEST_F(HttpClientTest, StreamedBodyIsSentAgainWithTheDialogsCredentials) {
  // 21011 bytes, written as seven full pieces and one of 11.
  const std::string body = bytesOf(7 * kPiece + 11);
  const std::string expected = "Basic YWxpY2U6cGE1NSB3b3Jk";  // alice:pa55 word
  TestHttpServer server([&](const ServedRequest& r) {
    // The server lets "/via-proxy" pass without credentials, so in the proxy case the only
    // challenge comes from the proxy.
    if (r.target == "/via-proxy" || r.field("Authorization").value_or("") == expected)
      return ServedAnswer::of(200, "stored " + std::to_string(r.body.size()));
    return ServedAnswer::of(401, "who are you", "WWW-Authenticate: Basic realm=\"Up\"\r\n");
  });
  const struct {
    const char* name;
    bool proxy;
    DWORD challenge;
  } cases[] = {{"server asks (401)", false, 401}, {"proxy asks (407)", true, 407}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Declared inside the loop so that the proxy lives for its own case only.
    std::unique_ptr<qz::testing::TinyProxy> proxy;
    if (tc.proxy) {
      if (!qz::testing::TinyProxy::available()) {
        std::cout << "tinyproxy is not installed; the 407 case is skipped\n";
        // Goes on to the next row instead of skipping the test, so the result of the 401 case
        // still counts.
        continue;
      }
      std::string why;
      proxy = qz::testing::TinyProxy::start(sandbox(), {"proxyuser", "proxy.pass-1"}, &why);
      ASSERT_TRUE(proxy) << why;
      sandbox().setEnv("http_proxy", proxy->url());
      answerDialog("proxy", "proxyuser", "proxy.pass-1");
    } else {
      answerDialog("server: Up", "alice", "pa55 word");
    }
    const std::size_t before = server.requests().size();
    auto r = client(server.port(), "POST", tc.proxy ? "/via-proxy" : "/secret");
    ASSERT_TRUE(r);
    ASSERT_TRUE(streamBody(*r, body).ok());
    ASSERT_EQ(r->statusCode().value_or(0), tc.challenge);
    // The challenge's page is read and dropped. The proxy answers before the body is in and
    // closes with the body unread, so its page may end in a reset.
    auto page = readAll(*r, 50);
    // The 401 page must be read without an error. For the proxy two endings are accepted: a page
    // read whole, which needs no further check, or a reset.
    if (!tc.proxy || !page) {
      EXPECT_EQ(page.error(), tc.proxy ? kErrorConnectionReset : 0u);
    }
    EXPECT_EQ(errorDialog(nullptr, *r, kErrorIncorrectHandleState, kDialogFlags), kErrorForceRetry);
    ASSERT_TRUE(streamBody(*r, body).ok());  // the whole body again
    EXPECT_EQ(r->statusCode().value_or(0), 200u);
    EXPECT_EQ(readAll(*r, 255).value_or(""), "stored " + std::to_string(body.size()));

    const auto requests = server.requests();
    // The server records both attempts when it asks for credentials itself, the refused one and
    // the accepted one. Behind the proxy it sees just the second, because the 407 stopped the
    // first.
    ASSERT_EQ(requests.size(), before + (tc.proxy ? 1u : 2u));
    for (std::size_t i = before; i < requests.size(); ++i) EXPECT_TRUE(requests[i].body == body);
    EXPECT_EQ(requests.back().field("Authorization").has_value(), !tc.proxy);
    EXPECT_FALSE(requests.back().field("Proxy-Authorization"));  // never past the proxy
    if (proxy) {
      EXPECT_NE(proxy->log().find("/via-proxy"), std::string::npos) << proxy->log();
      // Cleared before the proxy goes away at the end of this round, so the environment does not
      // keep pointing at it.
      sandbox().setEnv("http_proxy", std::nullopt);
    }
  }
  const std::string transcript = transcriptText();
  EXPECT_EQ(transcript.find("pa55"), std::string::npos);
  EXPECT_EQ(transcript.find("proxy.pass-1"), std::string::npos);
}

TEST_F(HttpClientTest, CancelFromAnotherThreadEndsTheWaitingCall) {
  // "/silent" is never answered (the server keeps the connection open).
  TestHttpServer server([](const ServedRequest& r) {
    // An empty answer without the close flag leaves the client waiting. With the flag, as for
    // "/close" in the network failure test, the connection ends instead.
    if (r.target == "/silent") return ServedAnswer{};
    return ServedAnswer::of(200, "fine");
  });
  enum class Wait { Write, EndRequest, Send };
  const struct {
    const char* name;
    Wait wait;
  } cases[] = {
      {"write while the server reads nothing", Wait::Write},
      {"endRequest awaiting an answer", Wait::EndRequest},
      {"send awaiting an answer", Wait::Send},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Set in both directions for each case: the stall of the write case has to be lifted again, or
    // the later requests would never be read and recorded.
    server.setStalled(tc.wait == Wait::Write);
    const std::size_t before = server.requests().size();
    auto r = client(server.port(), "POST", "/silent", "127.0.0.1", kLongIdle);
    ASSERT_TRUE(r);
    std::atomic<std::size_t> written{0};
    // The worker uses r and written by reference. The future is declared after them and so
    // destroyed first, and the destructor of a std::async future waits for its task; even if an
    // assertion leaves the loop body early, the request outlives the call running on it.
    auto worker = std::async(std::launch::async, [&]() -> DWORD {
      if (tc.wait == Wait::Send) return r->send("", "data").error();
      if (tc.wait == Wait::EndRequest) return streamBody(*r, bytesOf(2 * kPiece + 1)).error();
      // Far more than the sockets between client and server hold: write() ends up waiting.
      constexpr uint64_t kHuge = uint64_t{1} << 32;
      // 4 GiB are announced so that the loop cannot reach the end of the body; it leaves only
      // through an error, which is the value the test compares.
      if (auto started = r->sendRequestEx("", kHuge); !started) return started.error();
      const std::string piece = bytesOf(kPiece);
      for (;;) {
        auto n = r->write(piece.data(), piece.size());
        if (!n) return n.error();
        written += *n;
      }
    });
    if (tc.wait == Wait::Write) {
      // Until the writes have stopped going through for a while (the loop's best guess that
      // write() waits; the cancel must work wherever it lands).
      std::size_t last = 0, quiet = 0;
      // Twenty polls in a row, about 200 ms, must see the same count above zero. Any progress sets
      // quiet back to 0, and a count still at 0 is not taken for a stall because the worker may
      // not have started writing.
      EXPECT_TRUE(eventually([&] {
        const std::size_t now = written.load();
        quiet = now > 0 && now == last ? quiet + 1 : 0;
        last = now;
        return quiet >= 20;
      }));
    } else {
      // Once the server has recorded the request, the body is through and the worker has nothing
      // left to do but wait for the answer.
      EXPECT_TRUE(eventually([&] { return server.requests().size() > before; }));
    }
    r->cancel();
    // Checked before get(), which would block without a limit if the cancel had no effect.
    ASSERT_EQ(worker.wait_for(kSafetyWait), std::future_status::ready);
    EXPECT_EQ(worker.get(), kErrorOperationCancelled);

    // Only destruction is left.
    char byte = 'x';
    // Cancelling is final. Calls that would otherwise give a state error, such as a write outside
    // a streamed request, report the cancellation too, and neither send nor sendRequestEx can
    // start the request anew.
    EXPECT_EQ(r->write(&byte, 1).error(), kErrorOperationCancelled);
    EXPECT_EQ(r->endRequest().error(), kErrorOperationCancelled);
    EXPECT_EQ(r->read(&byte, 1).error(), kErrorOperationCancelled);
    EXPECT_EQ(r->statusCode().error(), kErrorOperationCancelled);
    EXPECT_EQ(r->send("", "").error(), kErrorOperationCancelled);
    EXPECT_EQ(r->sendRequestEx("", 1).error(), kErrorOperationCancelled);
  }
  server.setStalled(false);
}

}  // namespace
