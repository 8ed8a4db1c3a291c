// Small helpers of the gateway tests: a plain-socket HTTP client, known key sets, the data
// protection line through the core's exported functions, and the client's rules for building
// upload bodies and reading download answers, written here from the wire rules so that a mistake
// in the gateway cannot hide behind the same mistake in shared code.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz/gateway/net.h"
#include "qz/gateway/sessions.h"
#include "qz/testing/sandbox.h"
#include "qzv/channel.h"

extern "C" decltype(::VRQZ_Encrypt_Base64) qzv_VRQZ_Encrypt_Base64;
extern "C" decltype(::VRQZ_Decrypt_Base64) qzv_VRQZ_Decrypt_Base64;
extern "C" decltype(::VRSSL_Free) qzv_VRSSL_Free;

namespace gwtest {

using namespace std::chrono_literals;
inline constexpr auto kWait = 30s;  // bound of every wait of a test; never a measured time

// Runs qz-testpki into `dir` inside the sandbox and returns its manifest (a failure fails the
// calling test through the gtest assertion in the caller: check HasFatalFailure()).
inline nlohmann::json makeTestPki(qz::testing::Sandbox& sandbox, const std::string& dir) {
  qz::testing::SpawnOptions o;
  o.outputName = "testpki";
  const pid_t pid = sandbox.spawn(
      {std::string(QZ_BINARY_DIR) + "/bin/qz-testpki", "--out", dir, "--iterations", "1000"}, o);
  const auto st = sandbox.waitFor(pid, std::chrono::seconds(60));
  EXPECT_TRUE(st && st->exited && st->code == 0) << sandbox.output("testpki", true);
  std::ifstream in(dir + "/manifest.json");
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

// ---- The data protection line ---------------------------------------------------------------

inline std::string encrypt(const CipherSpec& spec, std::string_view plain) {
  char* text = nullptr;
  EXPECT_EQ(qzv_VRQZ_Encrypt_Base64(&spec, reinterpret_cast<const uint8_t*>(plain.data()),
                                    plain.size(), &text),
            0);
  std::string line = text ? text : "";
  qzv_VRSSL_Free(text);
  return line;
}

inline std::optional<std::string> decrypt(const CipherSpec& spec, std::string_view line) {
  const std::string text(line);
  uint8_t* bytes = nullptr;
  size_t n = 0;
  if (qzv_VRQZ_Decrypt_Base64(&spec, text.c_str(), &bytes, &n) != 0) return std::nullopt;
  std::string plain(reinterpret_cast<const char*>(bytes), n);
  qzv_VRSSL_Free(bytes);
  return plain;
}

// ---- Key sets of a test session -----------------------------------------------------------

// Client set bytes 0x01.., server set 0x81..: distinct, so a line under the wrong set fails.
inline qz::gateway::Session testSession(int block, int hash, std::string sid = "") {
  qz::gateway::Session s;
  s.sid = sid.empty() ? std::string("0123456789abcdef0123456789abcdef") : sid;
  auto fill = [](KeySet& k, uint8_t base) {
    uint8_t* p = reinterpret_cast<uint8_t*>(&k);
    for (std::size_t i = 0; i < sizeof k; ++i) p[i] = static_cast<uint8_t>(base + i);
  };
  fill(s.client, 0x01);
  fill(s.server, 0x81);
  s.block = block;
  s.hash = hash;
  s.suite = "test";
  s.path = "/";
  return s;
}

// The cipher specification over one key set of a session (the copy lives in the holder).
struct Spec {
  KeySet keys;
  CipherSpec spec;
  Spec(const qz::gateway::Session& s, bool client)
      : keys(client ? s.client : s.server),
        spec{static_cast<uint8_t>(s.block), static_cast<uint8_t>(s.hash), keys.mac, keys.key,
             keys.iv} {}
  Spec(const Spec&) = delete;
  Spec& operator=(const Spec&) = delete;
};

inline std::string hexOf(const KeySet& k) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(&k);
  for (std::size_t i = 0; i < sizeof k; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// ---- The client's request rules -------------------------------------------------------------

// Letters, digits and "*-./@_" stay; every other byte becomes %XX (upper-case).
inline std::string urlEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::strchr("*-./@_", c) != nullptr) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[u >> 4]);
      out.push_back(kDigits[u & 15]);
    }
  }
  return out;
}

// path + "?q=" (or "&q=") + sid [+ ";" + URL-encoded line of qs under the client set].
inline std::string sessionTarget(const std::string& path, const std::string& sid,
                                 const CipherSpec* client = nullptr, std::string_view qs = {}) {
  std::string t = path + (path.find('?') == std::string::npos ? "?q=" : "&q=") + sid;
  if (client && !qs.empty()) t += ";" + urlEncode(encrypt(*client, qs));
  return t;
}

// Line 1 the sid, line 2 "<size>;<name>", then the blocks (lineBytes each, the last shorter).
inline std::string uploadBody(const std::string& sid, const CipherSpec& client,
                              std::string_view name, std::string_view content,
                              std::size_t lineBytes = 3000) {
  std::string body = sid + "\n";
  body += encrypt(client, std::to_string(content.size()) + ";" + std::string(name)) + "\n";
  for (std::size_t at = 0; at < content.size(); at += lineBytes)
    body += encrypt(client, content.substr(at, lineBytes)) + "\n";
  return body;
}

// ---- The client's reading of a download answer ----------------------------------------------

struct DownloadReading {
  int code = 0;  // 0, the number of an "SFE" line, 17 over-long line, -1002, -3012
  std::string fnName;
  std::string info;
  std::string data;
  std::vector<std::size_t> blockSizes;
};

// A carry-over buffer of at most 9999 bytes filled 4043 bytes at a time; lines trimmed, empty
// lines skipped; "SFE<n>" ends with n (except for the very last line of the body); a line that
// does not decrypt under the server set is -1002; fewer bytes than the information announces is
// -3012.
inline DownloadReading readLikeClient(std::string_view body, const CipherSpec& server) {
  constexpr std::size_t kChunk = 4043, kLimit = 9999;
  DownloadReading r;
  std::string buffer;
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
  };
  // 0 with a line, or an error code; `last` when the body had no more bytes.
  auto readLine = [&](std::string& line, bool& last) -> int {
    last = false;
    for (;;) {
      const std::size_t lf = buffer.find('\n');
      if (lf != std::string::npos) {
        std::string_view l(buffer.data(), lf);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        line = trim(l);
        std::string rest = buffer.substr(lf + 1);
        std::size_t skip = 0;
        while (skip < rest.size() && std::isspace(static_cast<unsigned char>(rest[skip]))) ++skip;
        buffer = rest.substr(skip);
        if (line.empty()) continue;
        return 0;
      }
      if (body.empty()) {
        line = trim(buffer);
        buffer.clear();
        last = true;
        return 0;
      }
      const std::string_view chunk = body.substr(0, kChunk);
      body.remove_prefix(chunk.size());
      if (buffer.size() + chunk.size() > kLimit) return 17;
      buffer += chunk;
    }
  };
  auto sfe = [](const std::string& line, bool last) -> std::optional<int> {
    if (last || !line.starts_with("SFE")) return std::nullopt;
    return std::atoi(line.c_str() + 3);
  };
  auto failed = [&r](int code) {
    r.code = code;
    return r;
  };
  std::string line;
  bool last = false;
  // Information (after an optional "FN=" line).
  for (int round = 0; round < 2; ++round) {
    if (int rc = readLine(line, last); rc != 0) return failed(rc);
    if (auto code = sfe(line, last)) return failed(*code);
    auto plain = decrypt(server, line);
    if (!plain) return failed(-1002);
    if (round == 0 && plain->starts_with("FN=")) {
      r.fnName = plain->substr(3);
      continue;
    }
    r.info = *plain;
    break;
  }
  const unsigned long long size = std::strtoull(r.info.c_str(), nullptr, 10);
  while (r.data.size() < size) {
    if (int rc = readLine(line, last); rc != 0) return failed(rc);
    if (line.empty()) break;
    if (auto code = sfe(line, last)) return failed(*code);
    auto plain = decrypt(server, line);
    if (!plain) return failed(-1002);
    r.blockSizes.push_back(plain->size());
    r.data += *plain;
  }
  if (r.data.size() != size) r.code = -3012;
  return r;
}

// ---- A plain-socket HTTP client ---------------------------------------------------------------

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class HttpClient {
 public:
  bool connect(std::uint16_t port) { return qz::gateway::connectLoopback(port, kWait, fd_) == 0; }
  bool send(std::string_view raw) { return qz::gateway::sendAll(fd_.get(), raw, kWait) == 0; }

  // The next answer (interim 100 answers included); nothing when the connection ended first.
  std::optional<Reply> read() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply r;
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t lf = head.find("\r\n");
    const std::string statusLine = head.substr(0, lf);
    if (std::sscanf(statusLine.c_str(), "HTTP/1.1 %d", &r.status) != 1) return std::nullopt;
    while (lf != std::string::npos) {
      const std::size_t next = head.find("\r\n", lf + 2);
      const std::string field =
          head.substr(lf + 2, next == std::string::npos ? std::string::npos : next - lf - 2);
      const std::size_t colon = field.find(':');
      if (colon != std::string::npos) {
        std::string name = field.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t v = colon + 1;
        while (v < field.size() && field[v] == ' ') ++v;
        r.headers[name] = field.substr(v);
      }
      lf = next;
    }
    if (r.status == 100) return r;
    const std::size_t length = std::stoul(r.headers.at("content-length"));
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }

  // True when the gateway closed the connection (end of stream, nothing more to read).
  bool closedByPeer() { return buffer_.empty() && !fill(); }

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

inline std::string request(const std::string& method, const std::string& target,
                           const std::string& body = {}, const std::string& extraHeaders = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders;
  if (method == "POST" || !body.empty())
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// One request on a fresh connection.
inline std::optional<Reply> roundTrip(std::uint16_t port, const std::string& raw) {
  HttpClient c;
  if (!c.connect(port) || !c.send(raw)) return std::nullopt;
  return c.read();
}

}  // namespace gwtest
