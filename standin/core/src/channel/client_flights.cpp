// The two transports of the client's flights: the caller's socket and the caller's HTTP
// transport callback.
#include <array>
#include <cstring>

#include "channel/client.h"
#include "channel/socket_io.h"
#include "qzv/core/local_secret.h"

namespace qzv::core::channel::client {
namespace {

constexpr std::size_t kReceiveChunk = 16 * 1024;
constexpr std::size_t kRecordHeaderBytes = 5;

// Is what came so far the start of a TLS record: handshake (0x16) or alert (0x15), version
// 3.1 .. 3.4? Decided byte by byte, so a short answer of another protocol is told apart too.
bool mayStartRecord(const std::uint8_t* p, std::size_t n) {
  if (n >= 1 && p[0] != 0x16 && p[0] != 0x15) return false;
  if (n >= 2 && p[1] != 0x03) return false;
  if (n >= 3 && (p[2] < 0x01 || p[2] > 0x04)) return false;
  return true;
}

class DirectFlights final : public Flights {
 public:
  DirectFlights(int fd, const Handshake& handshake)
      : fd_(fd), handshake_(handshake), socketTimeout_(socketTimeout()) {}

  int exchange(const Bytes& out, Bytes& in) override {
    if (!out.empty() && !io::sendAll(fd_, out.data(), out.size(), wait())) return lost();
    // Until a record header has come, a few bytes at a time decide; afterwards whatever the
    // socket holds goes to TLS, which asks again when a record is incomplete.
    std::size_t n = 0;
    switch (io::receiveSome(fd_, buf_.data(), buf_.size(), wait(), n)) {
      case io::Received::Data:
        break;
      case io::Received::End:
      case io::Received::TimedOut:
      case io::Received::Failed:
        return lost();
    }
    if (seen_ < kRecordHeaderBytes) {
      const std::size_t take = std::min(n, kRecordHeaderBytes - seen_);
      std::memcpy(header_.data() + seen_, buf_.data(), take);
      seen_ += take;
      if (!mayStartRecord(header_.data(), seen_)) return kNotOurProtocol;
    }
    received_ += n;
    if (received_ > kMaxServerBytes) return kProtocolFailure;
    in.insert(in.end(), buf_.begin(), buf_.begin() + static_cast<long>(n));
    return 0;
  }

  void finish(const Bytes& out) override {
    if (!out.empty()) (void)io::sendAll(fd_, out.data(), out.size(), wait());
  }

 private:
  std::chrono::milliseconds wait() const {
    return std::min(socketTimeout_, handshake_.remaining());
  }
  // End of stream, a failed send or a timeout: before any record header the direct way is
  // unusable; afterwards the handshake has failed.
  int lost() const { return seen_ < kRecordHeaderBytes ? kNoRecord : kProtocolFailure; }

  int fd_;
  const Handshake& handshake_;
  std::chrono::milliseconds socketTimeout_;
  std::array<std::uint8_t, kRecordHeaderBytes> header_{};
  std::size_t seen_ = 0;
  std::size_t received_ = 0;
  std::array<std::uint8_t, kReceiveChunk> buf_{};
};

class HttpFlights final : public Flights {
 public:
  HttpFlights(std::string host, int port, std::string path, ChannelHttpTransport transport,
              const Handshake& handshake)
      : host_(std::move(host)), port_(port), path_(std::move(path)), transport_(transport),
        handshake_(handshake) {}

  // One POST per request; "more" = 1 fetches the rest of the gateway's flight with empty
  // payloads before TLS sees it.
  int exchange(const Bytes& out, Bytes& in) override {
    HsRequest request;
    request.hsid = hsid_;
    request.payload = out;
    for (;;) {
      request.seq = ++seq_;
      if (seq_ > kMaxHttpExchanges || handshake_.remaining().count() <= 0) {
        return kProtocolFailure;
      }
      const std::string text = formatHsRequest(request);
      if (text.empty()) return kLocalFailure;  // a flight beyond the request limit
      SecretBlock<QZV_HTTP_RESPONSE_SIZE> response;  // zeroed, as the transport expects
      const int rc = transport_(host_.c_str(), port_, path_.c_str(), text.c_str(),
                                reinterpret_cast<char*>(response.data()));
      if (rc != 0) return rc >= -204 && rc <= -200 ? rc : -204;
      const char* answerText = reinterpret_cast<const char*>(response.data());
      auto answer = parseHsResponse(std::string_view(answerText, strnlen(answerText, response.size())));
      if (!answer) return kProtocolFailure;
      // A refusal ends the handshake whatever hsid and seq it names (the gateway may not have
      // been able to read them); any other ER code is not a gateway's answer.
      if (!answer->ok) return isRefusalCode(answer->code) ? answer->code : kProtocolFailure;
      if (answer->seq != seq_ || (hsid_ != "-" && answer->hsid != hsid_)) return kProtocolFailure;
      hsid_ = answer->hsid;
      received_ += answer->payload.size();
      if (received_ > kMaxServerBytes) return kProtocolFailure;
      in.insert(in.end(), answer->payload.begin(), answer->payload.end());
      if (!answer->more) return 0;
      request.hsid = hsid_;
      request.payload.clear();
    }
  }

  // The session lives on in the key sets; no further request is made for close_notify.
  void finish(const Bytes&) override {}

 private:
  std::string host_;
  int port_;
  std::string path_;
  ChannelHttpTransport transport_;
  const Handshake& handshake_;
  std::string hsid_ = "-";
  std::uint64_t seq_ = 0;
  std::size_t received_ = 0;
};

}  // namespace

std::unique_ptr<Flights> directFlights(int fd, const Handshake& handshake) {
  return std::make_unique<DirectFlights>(fd, handshake);
}

std::unique_ptr<Flights> httpFlights(std::string host, int port, std::string path,
                                     ChannelHttpTransport transport, const Handshake& handshake) {
  return std::make_unique<HttpFlights>(std::move(host), port, std::move(path), transport,
                                       handshake);
}

}  // namespace qzv::core::channel::client
