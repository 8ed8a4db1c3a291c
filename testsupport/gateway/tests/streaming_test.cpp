// The transfers as streams: an upload is taken line by line as it arrives and a download is sent
// block by block behind a Content-Length known in advance, so the gateway's buffered body bytes
// stay small whatever the file size; answers keep their exact bytes under every download fault;
// an error found midway still answers on a kept-alive connection; a body that ends early and a
// file that changes while it is sent never give a wrong answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "fixture.h"

namespace {

using gwtest::content;
using gwtest::encrypt;
using gwtest::HttpClient;
using gwtest::kWait;
using gwtest::request;
using gwtest::sessionTarget;
using gwtest::Spec;
using gwtest::testSession;
using gwtest::uploadBody;

// Far below any of the files here, far above a read chunk plus a line or a write chunk.
constexpr std::size_t kBoundedBytes = 256 * 1024;

// A raw connection that reads exactly what it asks for (so the gateway meets a full socket).
class RawConnection {
 public:
  bool connect(std::uint16_t port) {
    if (qz::gateway::connectLoopback(port, kWait, fd_) != 0) return false;
    const int small = 64 * 1024;  // no window growth: a large answer waits for us
    return ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small) == 0;
  }
  bool send(std::string_view bytes) { return qz::gateway::sendAll(fd_.get(), bytes, kWait) == 0; }
  void endSending() { ::shutdown(fd_.get(), SHUT_WR); }
  // Reads until `until` is in the buffer; the bytes up to and including it.
  std::optional<std::string> readThrough(std::string_view until) {
    std::size_t at;
    while ((at = buffer_.find(until)) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(0, at + until.size());
    buffer_.erase(0, at + until.size());
    return out;
  }
  std::optional<std::string> readExactly(std::size_t n) {
    while (buffer_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  // Everything until the gateway closes.
  std::string readToEnd() {
    while (fill()) {
    }
    std::string out;
    out.swap(buffer_);
    return out;
  }

 private:
  bool fill() {
    char chunk[16384];
    const long got = qz::gateway::readSome(fd_.get(), chunk, sizeof chunk, nullptr, kWait);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  qz::gateway::Fd fd_;
  std::string buffer_;
};

std::size_t contentLength(std::string_view head) {
  const std::size_t at = head.find("Content-Length: ");
  return at == std::string_view::npos ? 0 : std::stoul(std::string(head.substr(at + 16)));
}

// The documented composition of a download answer: lines numbered from 0 (the "FN=" line when
// sent, the information line, the data lines); an inserted line goes before the line of its
// number or after the last line; an "SFE" line ends the answer; a spoiled line has its first
// character changed.
struct Composition {
  std::optional<std::string> fn;
  std::optional<std::size_t> dataLines;
  std::optional<std::string> sfeLine;
  std::size_t sfeAt = 1;
  std::optional<std::size_t> longAt, badAt;
};

std::string composed(const CipherSpec& server, const std::string& name, const std::string& data,
                     std::size_t block, const Composition& c) {
  std::vector<std::string> lines;
  if (c.fn) lines.push_back(encrypt(server, "FN=" + *c.fn));
  lines.push_back(encrypt(server, std::to_string(data.size()) + ";" + name));
  const std::size_t blocks = (data.size() + block - 1) / block;
  for (std::size_t i = 0; i < std::min(blocks, c.dataLines.value_or(blocks)); ++i)
    lines.push_back(encrypt(server, std::string_view(data).substr(i * block, block)));
  if (c.badAt && *c.badAt < lines.size()) {
    std::string& bad = lines[*c.badAt];
    bad[0] = bad[0] == 'A' ? 'B' : 'A';
  }
  std::string body;
  for (std::size_t i = 0; i <= lines.size(); ++i) {
    const bool last = i == lines.size();
    if (c.longAt && (*c.longAt == i || (last && *c.longAt > i)))
      body += std::string(qz::gateway::kLongLineBytes, 'A') + "\n";
    if (c.sfeLine && (c.sfeAt == i || (last && c.sfeAt > i))) return body + *c.sfeLine + "\n";
    if (!last) body += lines[i] + "\n";
  }
  return body;
}

class Streaming : public gwtest::GatewayTest {
 protected:
  qz::gateway::Session addSession(int block, int hash) {
    auto s = testSession(block, hash);
    EXPECT_EQ(gateway->sessions().add(s), 0);
    return s;
  }
  std::string downloadRequest(const qz::gateway::Session& s, const std::string& name) {
    Spec client(s, true);
    return request("POST", sessionTarget("/download", s.sid, &client.spec, "filename=" + name));
  }
};

TEST_F(Streaming, DownloadAnswersKeepTheirExactBytesUnderEveryFault) {
  auto c = config();
  c.transfer.downloadBlockBytes = 1000;
  start(c);
  auto s = addSession(6, 3);
  Spec server(s, false);
  const std::string data = content(3500);  // information line and four data lines (the last short)
  writeDownload("a.bin", data);
  writeDownload("empty.bin", "");
  const struct {
    const char* faults;
    Composition expected;
    const char* file = "a.bin";
  } cases[] = {
      {"", {}},
      {"", {}, "empty.bin"},
      {"download-fn", {.fn = "a.bin"}},
      {"download-fn=other.txt\ndownload-bad-line=0", {.fn = "other.txt", .badAt = 0}},
      {"download-short", {.dataLines = 3}},
      {"download-short=0", {.dataLines = 0}},
      {"download-short=99", {}},
      {"download-short", {.dataLines = 0}, "empty.bin"},
      {"download-sfe=12", {.sfeLine = "SFE12"}},
      {"download-sfe=-3011@0", {.sfeLine = "SFE-3011", .sfeAt = 0}},
      {"download-sfe=21@99", {.sfeLine = "SFE21", .sfeAt = 99}},
      {"download-long-line", {.longAt = 1}},
      {"download-long-line=99\ndownload-short=2", {.dataLines = 2, .longAt = 99}},
      {"download-bad-line=5", {.badAt = 5}},
      {"download-bad-line=4\ndownload-short", {.dataLines = 3, .badAt = 4}},
      {"download-long-line=2\ndownload-sfe=13@2\ndownload-bad-line=1",
       {.sfeLine = "SFE13", .sfeAt = 2, .longAt = 2, .badAt = 1}},
  };
  HttpClient connection;  // one kept-alive connection for every answer
  ASSERT_TRUE(connection.connect(port()));
  std::string error;
  for (const auto& tc : cases) {
    ASSERT_EQ(gateway->faults().apply("clear", error), 0);
    ASSERT_EQ(gateway->faults().applyText(tc.faults, error), 0) << error;
    ASSERT_TRUE(connection.send(downloadRequest(s, tc.file)));
    auto reply = connection.read();
    ASSERT_TRUE(reply) << tc.faults;
    const std::string file = tc.file == std::string("a.bin") ? data : std::string();
    EXPECT_EQ(reply->body, composed(server.spec, tc.file, file, 1000, tc.expected))
        << tc.faults << " / " << tc.file;
    EXPECT_EQ(reply->headers.at("connection"), "keep-alive");
  }
}

TEST_F(Streaming, LargeUploadIsStoredThroughBoundedBuffers) {
  start();
  auto s = addSession(8, 3);
  Spec client(s, true);
  const std::string data = content(std::size_t{6} << 20);
  const std::string body = uploadBody(s.sid, client.spec, "big.bin", data);
  ASSERT_GT(body.size(), 16 * kBoundedBytes);  // many read chunks, lines across chunks
  HttpClient c;
  ASSERT_TRUE(c.connect(port()));
  ASSERT_TRUE(c.send(request("POST", sessionTarget("/upload", s.sid), body)));
  auto reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body.starts_with("OK\n")) << reply->body;
  EXPECT_TRUE(readUpload("big.bin") == data);
  EXPECT_LT(gateway->peakBufferedBodyBytes(), kBoundedBytes);

  // Lines ended by CR LF, blank lines between blocks and a last line without its line feed.
  std::string crlf = s.sid + "\r\n" + encrypt(client.spec, "7000;crlf.bin") + "\r\n\r\n";
  const std::string_view small = std::string_view(data).substr(0, 7000);
  for (std::size_t at = 0; at < small.size(); at += 3000)
    crlf += encrypt(client.spec, small.substr(at, 3000)) + "\r\n\n";
  crlf.resize(crlf.size() - 3);
  ASSERT_TRUE(c.send(request("POST", sessionTarget("/upload", s.sid), crlf)));
  reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body.starts_with("OK\n")) << reply->body;
  EXPECT_TRUE(readUpload("crlf.bin") == small);
}

TEST_F(Streaming, UploadErrorsMidwayAnswerAfterTheWholeBodyOnTheSameConnection) {
  auto c = config();
  c.transfer.uploadQuotaBytes = std::size_t{3} << 20;
  start(c);
  auto s = addSession(2, 2);
  Spec client(s, true), server(s, false);
  const std::string data = content(std::size_t{2} << 20);
  const std::string good = uploadBody(s.sid, client.spec, "g.bin", data);
  // A block under the wrong key set early on, then megabytes that must be read and dropped.
  std::string badEarly = uploadBody(s.sid, client.spec, "g.bin", data.substr(0, 3000));
  const std::string wrongBlock = encrypt(server.spec, data.substr(0, 3000)) + "\n";
  badEarly.replace(badEarly.rfind('\n', badEarly.size() - 2) + 1, std::string::npos,
                   wrongBlock + good.substr(good.size() / 2));
  const std::string overLong = s.sid + std::string(std::size_t{3} << 20, 'x') + "\n" +
                               good.substr(s.sid.size() + 1);
  const struct {
    const char* name;
    std::string target, body, answer;
  } cases[] = {
      {"block that does not decrypt", sessionTarget("/upload", s.sid), badEarly, "SFE13\n"},
      {"unknown session", sessionTarget("/upload", "ffffffffffffffffffffffffffffffff"), good,
       "SFE10\n"},
      {"first line of megabytes", sessionTarget("/upload", s.sid), overLong, "SFE21\n"},
      {"over the quota", sessionTarget("/upload", s.sid),
       uploadBody(s.sid, client.spec, "q.bin", content((std::size_t{3} << 20) + 1)), "SFE14\n"},
      {"stored", sessionTarget("/upload", s.sid), good, "OK\n"},
  };
  HttpClient connection;
  ASSERT_TRUE(connection.connect(port()));
  for (const auto& tc : cases) {
    ASSERT_TRUE(connection.send(request("POST", tc.target, tc.body))) << tc.name;
    auto reply = connection.read();
    ASSERT_TRUE(reply) << tc.name;
    EXPECT_TRUE(reply->body.starts_with(tc.answer)) << tc.name << ": " << reply->body;
    EXPECT_EQ(reply->headers.at("connection"), "keep-alive") << tc.name;
  }
  EXPECT_TRUE(readUpload("g.bin") == data);
  EXPECT_EQ(uploadRootEntries().size(), 1u);
  EXPECT_LT(gateway->peakBufferedBodyBytes(), kBoundedBytes);
}

TEST_F(Streaming, UploadBodyEndingEarlyGetsNoAnswerAndStoresNothing) {
  start();
  auto s = addSession(8, 3);
  Spec client(s, true);
  const std::string data = content(100000);
  const std::string body = uploadBody(s.sid, client.spec, "cut.bin", data);
  // Every line arrives (the blocks add up), yet fewer bytes than announced, then the end.
  for (const std::size_t missing : {std::size_t{1}, std::size_t{100000}}) {
    SCOPED_TRACE(missing);
    std::string raw = request("POST", sessionTarget("/upload", s.sid), body);
    const std::string announced = "Content-Length: " + std::to_string(body.size());
    raw.replace(raw.find(announced), announced.size(),
                "Content-Length: " + std::to_string(body.size() + missing));
    RawConnection c;
    ASSERT_TRUE(c.connect(port()));
    ASSERT_TRUE(c.send(raw));
    c.endSending();
    EXPECT_EQ(c.readToEnd(), "");
    EXPECT_TRUE(uploadRootEntries().empty());
  }
}

TEST_F(Streaming, DownloadBeginsBeforeTheAnswerIsBuiltAndStaysBounded) {
  start();
  auto s = addSession(8, 3);
  Spec server(s, false);
  const std::string data = content(std::size_t{32} << 20);
  writeDownload("big.bin", data);
  RawConnection c;
  ASSERT_TRUE(c.connect(port()));
  ASSERT_TRUE(c.send(downloadRequest(s, "big.bin")));
  auto head = c.readThrough("\r\n\r\n");
  ASSERT_TRUE(head);
  auto first = c.readThrough("\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(gwtest::decrypt(server.spec, first->substr(0, first->size() - 1)),
            std::to_string(data.size()) + ";big.bin");
  // The answer (about 45 MB) is announced whole, yet only a little of it is held at a time.
  const std::string expected = composed(server.spec, "big.bin", data, 3000, {});
  EXPECT_EQ(contentLength(*head), expected.size());
  EXPECT_LT(gateway->peakBufferedBodyBytes(), kBoundedBytes);
  const auto rest = c.readExactly(expected.size() - first->size());
  ASSERT_TRUE(rest);
  EXPECT_TRUE(*first + *rest == expected);
  EXPECT_LT(gateway->peakBufferedBodyBytes(), kBoundedBytes);
}

TEST_F(Streaming, FileChangingWhileSentNeverGivesAWrongLength) {
  auto c = config();
  c.http.idleTimeout = std::chrono::milliseconds(200);  // the kept-alive connection ends soon
  start(c);
  auto s = addSession(8, 3);
  Spec server(s, false);
  const std::string data = content(std::size_t{32} << 20);

  // Grows: the announced bytes, from the file as it was measured.
  writeDownload("grows.bin", data);
  RawConnection grows;
  ASSERT_TRUE(grows.connect(port()));
  ASSERT_TRUE(grows.send(downloadRequest(s, "grows.bin")));
  auto head = grows.readThrough("\r\n\r\n");
  ASSERT_TRUE(head);
  std::ofstream(downloadRoot + "/grows.bin", std::ios::binary | std::ios::app) << content(50000);
  const std::string body = grows.readToEnd();
  EXPECT_EQ(body.size(), contentLength(*head));
  EXPECT_TRUE(body == composed(server.spec, "grows.bin", data, 3000, {}));

  // Shrinks: the answer ends early with the connection, never padded or overrun.
  writeDownload("shrinks.bin", data);
  RawConnection shrinks;
  ASSERT_TRUE(shrinks.connect(port()));
  ASSERT_TRUE(shrinks.send(downloadRequest(s, "shrinks.bin")));
  head = shrinks.readThrough("\r\n\r\n");
  ASSERT_TRUE(head);
  std::filesystem::resize_file(downloadRoot + "/shrinks.bin", 1000);
  const std::string cut = shrinks.readToEnd();
  EXPECT_LT(cut.size(), contentLength(*head));
  // What arrived is whole lines of the answer (none when the file shrank before the first send).
  EXPECT_TRUE(cut.empty() || cut.back() == '\n');
  EXPECT_TRUE(composed(server.spec, "shrinks.bin", data, 3000, {}).starts_with(cut));
}

}  // namespace
