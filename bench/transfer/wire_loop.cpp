// The OpenSSL-only line loop; see wire_loop.h.
#include "wire_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

namespace qz::bench {
namespace {

// The array carries a terminating zero, so the byte count below leaves it out and the five
// characters "QZV1|" alone enter the MAC.
constexpr char kTagDomain[] = "QZV1|";
constexpr std::size_t kTagDomainBytes = sizeof kTagDomain - 1;
constexpr std::size_t kCipherBlock = 16;
constexpr std::size_t kShortTag = 16;
constexpr std::size_t kLongTag = 20;
constexpr std::size_t kHmacBytes = 32;
// The sender hands the socket this much at a time; the receiver reads and writes this much.
constexpr std::size_t kSendBuffer = 64 * 1024;
constexpr std::size_t kReceiveChunk = 256 * 1024;
constexpr std::size_t kWriteBuffer = 256 * 1024;
// A line of a 3000-byte block has 4041 characters; anything far longer is a fault.
constexpr std::size_t kMaxLine = 16 * 1024;
// The largest 64-bit value, 18446744073709551615, has 20 digits, so a longer run is refused before
// it is converted.
constexpr std::size_t kMaxSizeDigits = 20;

// Numbers 4 and 5 have no cipher and give nullptr, which leaves an encoder or decoder not ok. The
// numbers accepted here must stay the same as those in blockName, because the command line checks
// its block number there. The chosen cipher also decides how much of the 40-byte key counts: the
// first 16 bytes or the first 32.
const EVP_CIPHER* cipherOf(uint8_t block) {
  switch (block) {
    case 1: return EVP_aes_128_cbc();
    case 2: return EVP_aria_128_cbc();
    case 3: return EVP_camellia_128_cbc();
    case 6: return EVP_aria_256_cbc();
    case 7: return EVP_camellia_256_cbc();
    case 8: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

// The HMAC context keyed with mac_key || init_vector; re-initialised per line without a key.
EVP_MAC_CTX* keyedMac(EVP_MAC* mac, const LineKeys& keys) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) return nullptr;
  // The MAC key is 60 bytes: the 20 of keys.mac, then the 40 of keys.iv. So keys.iv never serves
  // as the IV of the cipher; that comes from each line's tag.
  uint8_t prfKey[kMacKeyBytes + kInitVectorBytes];
  std::memcpy(prfKey, keys.mac, kMacKeyBytes);
  std::memcpy(prfKey + kMacKeyBytes, keys.iv, kInitVectorBytes);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  const bool ok = EVP_MAC_init(ctx, prfKey, sizeof prfKey, params) == 1;
  // Wiped before the result is looked at, so the joined key leaves the stack on success and on
  // failure alike.
  OPENSSL_cleanse(prfKey, sizeof prfKey);
  if (!ok) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Writes the full 32-byte HMAC, so tag must have room for that even though the callers put only
// the first tagBytes on the line. Block number, tag length and plain length go in ahead of the
// data, so both sides must agree on them or the tags differ.
bool computeTag(EVP_MAC_CTX* ctx, uint8_t block, uint8_t tagBytes, const uint8_t* plain,
                std::size_t n, uint8_t tag[kHmacBytes]) {
  const uint8_t header[2] = {block, tagBytes};
  uint8_t length[8];
  // Big-endian, highest byte first: n = 3000 is 0x0BB8 and gives six zero bytes, then 0x0B and
  // 0xB8.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(uint64_t{n} >> (56 - 8 * i));
  std::size_t produced = 0;
  return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(ctx, reinterpret_cast<const uint8_t*>(kTagDomain), kTagDomainBytes) ==
             1 &&
         EVP_MAC_update(ctx, header, sizeof header) == 1 &&
         EVP_MAC_update(ctx, length, sizeof length) == 1 &&
         (n == 0 || EVP_MAC_update(ctx, plain, n) == 1) &&
         EVP_MAC_final(ctx, tag, &produced, kHmacBytes) == 1 && produced == kHmacBytes;
}

// Base64 text (standard alphabet with padding) into out; its byte count, or -1.
int base64Decode(std::string_view text, uint8_t* out) {
  if (text.empty() || text.size() % 4 != 0) return -1;
  const int n = EVP_DecodeBlock(out, reinterpret_cast<const uint8_t*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return -1;
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so they are taken off here. A
  // 20-byte tag is 28 characters with one "=": 21 bytes decoded, less 1. A 16-byte tag is 24
  // characters with two: 18, less 2.
  int padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  return n - padding;
}

bool sendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a connection the receiver has shut down into an error return; without it
    // SIGPIPE would end the whole process. A send may also take only part of the data, hence the
    // loop.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool writeAll(int fd, const uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads up to n bytes, short only at the end of the file; -1 on a failure.
ssize_t readFull(int fd, uint8_t* data, std::size_t n) {
  // One read may return less than asked for before the end of the file. The sender takes a block
  // shorter than 3000 bytes as the last one, so the pieces are gathered here until the block is
  // full or read gives 0.
  std::size_t have = 0;
  while (have < n) {
    const ssize_t r = ::read(fd, data + have, n - have);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    have += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(have);
}

// Sole owner of one descriptor, with -1 for none. Copying is disabled because two owners would
// close the same number twice, the second time perhaps hitting a descriptor opened since.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The receiving side: lines from the connection, plain bytes to the file.
struct Receiver {
  // The keys are borrowed and the two descriptors are not closed here; all must outlive the
  // thread. The thread alone writes bytes and failure, and the starter reads them only after the
  // join.
  const LineKeys& keys;
  int connection;
  int output;
  uint64_t bytes = 0;
  std::string failure;

  void run() {
    LineDecoder decoder(keys);
    if (!decoder.ok()) {
      failure = "receiver: the cipher or MAC could not be set up";
      return;
    }
    // 256 KiB plus 16 KiB, so a partial line of up to 16 KiB carried over still leaves room for a
    // full chunk.
    std::vector<char> buffer(kReceiveChunk + kMaxLine);
    std::vector<uint8_t> plain, pending;
    // pending is below 256 KiB before each insert, so with blocks of 3000 bytes it never outgrows
    // this reservation. From empty, 87 blocks make 261000 bytes and the 88th makes 264000, which
    // passes 262144 and causes the write.
    pending.reserve(kWriteBuffer + kWireBlockBytes);
    std::size_t held = 0;
    std::optional<uint64_t> size;
    for (;;) {
      // The space asked for is never zero, because a full buffer is refused at the end of each
      // round. That matters: a recv of zero bytes would return 0 and look like the end of the
      // stream.
      const ssize_t r = ::recv(connection, buffer.data() + held, buffer.size() - held, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        failure = std::string("receiver: recv: ") + std::strerror(errno);
        return;
      }
      if (r == 0) break;
      held += static_cast<std::size_t>(r);
      std::size_t start = 0;
      for (;;) {
        const void* lf = std::memchr(buffer.data() + start, '\n', held - start);
        if (!lf) break;
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) -
                                                         buffer.data());
        const std::string_view line(buffer.data() + start, end - start);
        start = end + 1;
        if (!decoder.decode(line, plain)) {
          failure = "receiver: a line does not decrypt";
          return;
        }
        // An unset size marks the first line as the information line. It goes through the same
        // decryption and check as the others, but is neither counted in bytes nor written to the
        // file.
        if (!size) {
          size = parseSize(plain);
          if (!size) {
            failure = "receiver: the information line has no size";
            return;
          }
          continue;
        }
        bytes += plain.size();
        pending.insert(pending.end(), plain.begin(), plain.end());
        if (pending.size() >= kWriteBuffer) {
          if (!writeAll(output, pending.data(), pending.size())) {
            failure = std::string("receiver: write: ") + std::strerror(errno);
            return;
          }
          pending.clear();
        }
      }
      // What remains after the last line feed is the start of a line whose rest is still to come.
      // It moves to the front, so the next recv continues it; the ranges may overlap, hence
      // memmove.
      std::memmove(buffer.data(), buffer.data() + start, held - start);
      held -= start;
      // Every complete line has been taken out by now, so a full buffer is one line without an
      // end.
      if (held == buffer.size()) {
        failure = "receiver: a line is too long";
        return;
      }
    }
    if (held != 0) {
      failure = "receiver: the stream ends inside a line";
      return;
    }
    if (!pending.empty() && !writeAll(output, pending.data(), pending.size())) {
      failure = std::string("receiver: write: ") + std::strerror(errno);
      return;
    }
    // Each line proves only its own content, so a stream cut at a line boundary would pass until
    // here. The total against the announced size is what reveals missing blocks.
    if (!size || *size != bytes)
      failure = "receiver: got " + std::to_string(bytes) + " bytes, the information line said " +
                (size ? std::to_string(*size) : std::string("nothing"));
  }

  // Takes the digits before the first ";", so a file name may itself contain semicolons:
  // "6000;a;b" gives 6000. An empty number, any other character among the digits, or a value
  // beyond 64 bits gives nothing.
  static std::optional<uint64_t> parseSize(const std::vector<uint8_t>& info) {
    const char* text = reinterpret_cast<const char*>(info.data());
    const void* semi = std::memchr(text, ';', info.size());
    if (!semi) return std::nullopt;
    const std::size_t digits = static_cast<std::size_t>(static_cast<const char*>(semi) - text);
    if (digits == 0 || digits > kMaxSizeDigits) return std::nullopt;
    uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text, text + digits, value);
    if (ec != std::errc() || ptr != text + digits) return std::nullopt;
    return value;
  }
};

}  // namespace

std::optional<LineKeys> randomKeys(uint8_t block, uint8_t hash) {
  LineKeys keys;
  keys.block = block;
  keys.hash = hash;
  if (RAND_bytes(keys.mac, sizeof keys.mac) != 1 || RAND_bytes(keys.key, sizeof keys.key) != 1 ||
      RAND_bytes(keys.iv, sizeof keys.iv) != 1)
    return std::nullopt;
  return keys;
}

const char* blockName(uint8_t block) {
  switch (block) {
    case 1: return "AES-128";
    case 2: return "ARIA-128";
    case 3: return "Camellia-128";
    case 6: return "ARIA-256";
    case 7: return "Camellia-256";
    case 8: return "AES-256";
    default: return nullptr;
  }
}

// The hash number chooses only the tag length: 16 bytes for 1, 20 for 2 to 5; the MAC is
// HMAC-SHA-256 for all of them. Check ok() before the first append.
LineEncoder::LineEncoder(const LineKeys& keys)
    : block_(keys.block), tagBytes_(static_cast<uint8_t>(keys.hash == 1 ? kShortTag : kLongTag)) {
  const EVP_CIPHER* cipher = cipherOf(keys.block);
  mac_ = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  cipherCtx_ = EVP_CIPHER_CTX_new();
  // Leaving here keeps ok_ false. Whatever was created is still freed by the destructor, since the
  // OpenSSL free functions accept null.
  if (!cipher || !mac_ || !cipherCtx_ || keys.hash < 1 || keys.hash > 5) return;
  macCtx_ = keyedMac(mac_, keys);
  // The key is set once; each line sets only its IV.
  ok_ = macCtx_ && EVP_EncryptInit_ex(cipherCtx_, cipher, nullptr, keys.key, nullptr) == 1;
}

LineEncoder::~LineEncoder() {
  EVP_CIPHER_CTX_free(cipherCtx_);
  EVP_MAC_CTX_free(macCtx_);
  EVP_MAC_free(mac_);
}

bool LineEncoder::append(const uint8_t* plain, std::size_t n, std::string& out) {
  uint8_t tag[kHmacBytes];
  if (!computeTag(macCtx_, block_, tagBytes_, plain, n, tag)) return false;
  // PKCS#7 adds 1 to 16 bytes, a whole block when n is already a multiple of 16. A 3000-byte block
  // becomes 3008.
  cipher_.resize(n + kCipherBlock);
  int produced = 0, last = 0;
  // The null cipher and key keep those set in the constructor, and the first 16 bytes of the tag
  // become this line's IV. The tag therefore has to be computed before the encryption. out is
  // touched only after all this succeeds, so a failure leaves it as it was.
  if (EVP_EncryptInit_ex(cipherCtx_, nullptr, nullptr, nullptr, tag) != 1 ||
      EVP_EncryptUpdate(cipherCtx_, cipher_.data(), &produced, plain, static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(cipherCtx_, cipher_.data() + produced, &last) != 1)
    return false;
  const std::size_t cipherBytes = static_cast<std::size_t>(produced + last);
  const std::size_t at = out.size();
  // For 3008 cipher bytes and a 20-byte tag: 4012 characters, the dot, 28 characters and the line
  // feed, 4042 in all.
  const std::size_t textBytes = 4 * ((cipherBytes + 2) / 3) + 1 + 4 * ((tagBytes_ + 2) / 3) + 1;
  out.resize(at + textBytes + 1);  // EVP_EncodeBlock writes a terminating zero
  auto* text = reinterpret_cast<uint8_t*>(out.data() + at);
  const int c = EVP_EncodeBlock(text, cipher_.data(), static_cast<int>(cipherBytes));
  // The dot replaces the zero that the first EVP_EncodeBlock wrote after its text, and the line
  // feed below replaces that of the second.
  text[c] = '.';
  const int t = EVP_EncodeBlock(text + c + 1, tag, tagBytes_);
  text[c + 1 + t] = '\n';
  out.resize(at + static_cast<std::size_t>(c + 1 + t + 1));
  return true;
}

// Needs the same key set as the encoder, algorithm numbers included, because block number and tag
// length are part of what the tag covers.
LineDecoder::LineDecoder(const LineKeys& keys)
    : block_(keys.block), tagBytes_(static_cast<uint8_t>(keys.hash == 1 ? kShortTag : kLongTag)) {
  const EVP_CIPHER* cipher = cipherOf(keys.block);
  mac_ = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  cipherCtx_ = EVP_CIPHER_CTX_new();
  if (!cipher || !mac_ || !cipherCtx_ || keys.hash < 1 || keys.hash > 5) return;
  macCtx_ = keyedMac(mac_, keys);
  ok_ = macCtx_ && EVP_DecryptInit_ex(cipherCtx_, cipher, nullptr, keys.key, nullptr) == 1;
}

LineDecoder::~LineDecoder() {
  EVP_CIPHER_CTX_free(cipherCtx_);
  EVP_MAC_CTX_free(macCtx_);
  EVP_MAC_free(mac_);
}

bool LineDecoder::decode(std::string_view line, std::vector<uint8_t>& plain) {
  // A carriage return before the line feed is tolerated, though the encoder writes none.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t dot = line.find('.');
  if (dot == std::string_view::npos || line.size() > kMaxLine) return false;
  uint8_t tag[kHmacBytes + 3];
  const std::string_view tagText = line.substr(dot + 1);
  // EVP_DecodeBlock knows no output limit, so the text length is bounded first: at most 44
  // characters, which decode to 33 bytes and fit the 35 of tag.
  if (tagText.size() > 4 * ((kHmacBytes + 2) / 3) ||
      base64Decode(tagText, tag) != static_cast<int>(tagBytes_))
    return false;
  cipher_.resize(dot / 4 * 3 + 3);
  const int cipherBytes = base64Decode(line.substr(0, dot), cipher_.data());
  // Padding makes the cipher text of even an empty plain text one block long, so zero bytes or a
  // partial block cannot be a line.
  if (cipherBytes <= 0 || cipherBytes % static_cast<int>(kCipherBlock) != 0) return false;
  plain.resize(static_cast<std::size_t>(cipherBytes) + kCipherBlock);
  int produced = 0, last = 0;
  // The received tag supplies the IV, and the tag covers the plain bytes, so decryption has to
  // come before the check. Until the comparison below succeeds, plain holds unverified bytes; the
  // caller must not use them when the result is false.
  if (EVP_DecryptInit_ex(cipherCtx_, nullptr, nullptr, nullptr, tag) != 1 ||
      EVP_DecryptUpdate(cipherCtx_, plain.data(), &produced, cipher_.data(), cipherBytes) != 1 ||
      EVP_DecryptFinal_ex(cipherCtx_, plain.data() + produced, &last) != 1)
    return false;
  plain.resize(static_cast<std::size_t>(produced + last));
  uint8_t expected[kHmacBytes];
  return computeTag(macCtx_, block_, tagBytes_, plain.data(), plain.size(), expected) &&
         CRYPTO_memcmp(expected, tag, tagBytes_) == 0;
}

std::optional<WireResult> runWireLoop(const std::string& inFile, const std::string& outFile,
                                      const LineKeys& keys, std::string* why) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  // The port stays 0, so the system picks a free one. getsockname then writes it into address,
  // which the connect below uses.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener.get() < 0 ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *why = std::string("loopback listener: ") + std::strerror(errno);
    return std::nullopt;
  }
  Fd output(::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (output.get() < 0) {
    *why = "cannot create " + outFile + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Set up before the clock starts, so the sender's key setup is not in the measured time; the
  // receiver builds its decoder inside its thread, within it.
  LineEncoder encoder(keys);
  if (!encoder.ok()) {
    *why = "sender: the cipher or MAC could not be set up (block " +
           std::to_string(keys.block) + ", hash " + std::to_string(keys.hash) + ")";
    return std::nullopt;
  }

  const auto begin = std::chrono::steady_clock::now();
  // Connecting and accepting one after the other in a single thread works because the listener's
  // queue completes the connection before accept is called.
  Fd sender(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sender.get() < 0 ||
      ::connect(sender.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *why = std::string("loopback connect: ") + std::strerror(errno);
    return std::nullopt;
  }
  Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (accepted.get() < 0) {
    *why = std::string("loopback accept: ") + std::strerror(errno);
    return std::nullopt;
  }
  Receiver receiver{keys, accepted.get(), output.get()};
  // A receiver that gives up closes the connection, so the sender cannot block on it.
  std::thread receiving([&receiver] {
    receiver.run();
    // A shutdown and not a close, because accepted still owns the descriptor and closes it when
    // the function returns.
    if (!receiver.failure.empty()) ::shutdown(receiver.connection, SHUT_RDWR);
  });

  WireResult result;
  // From here to the join a failure is noted, not returned: destroying a thread that is still
  // joinable would end the program.
  std::string failure;
  Fd input(::open(inFile.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (input.get() < 0 || ::fstat(input.get(), &st) != 0) {
    failure = "cannot open " + inFile + ": " + std::strerror(errno);
  } else {
    const std::size_t slash = inFile.rfind('/');
    const std::string info = std::to_string(st.st_size) + ";" +
                             (slash == std::string::npos ? inFile : inFile.substr(slash + 1));
    std::string buffer;
    buffer.reserve(kSendBuffer + 2 * kMaxLine);
    uint8_t block[kWireBlockBytes];
    // The information line only goes into the buffer here and leaves with the first blocks. For an
    // empty file it is the whole stream.
    bool more = encoder.append(reinterpret_cast<const uint8_t*>(info.data()), info.size(), buffer);
    if (!more) failure = "sender: the information line could not be made";
    ++result.lines;
    while (more) {
      const ssize_t n = readFull(input.get(), block, sizeof block);
      if (n < 0) {
        failure = std::string("sender: read: ") + std::strerror(errno);
        break;
      }
      if (n > 0) {
        if (!encoder.append(block, static_cast<std::size_t>(n), buffer)) {
          failure = "sender: a line could not be made";
          break;
        }
        ++result.lines;
      }
      // A short block is the last. A file of 6000 bytes gives two full blocks and then a read of
      // 0, which adds no line but still sends what the buffer holds; lines ends at 3.
      more = n == static_cast<ssize_t>(sizeof block);
      if (buffer.size() >= kSendBuffer || !more) {
        if (!sendAll(sender.get(), buffer.data(), buffer.size())) {
          failure = std::string("sender: send: ") + std::strerror(errno);
          break;
        }
        buffer.clear();
      }
    }
  }
  ::shutdown(sender.get(), SHUT_WR);
  // The shutdown above lets the receiver's recv return 0 once all data is read; without it this
  // join would wait forever. It runs after a sender failure too.
  receiving.join();
  // Closed before the clock is read, so the close counts in the time, and the caller can compare
  // the finished file.
  output.reset();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  result.bytes = receiver.bytes;
  // The sender's failure comes first, because a sender that stops early usually makes the receiver
  // complain about the size as well.
  if (failure.empty()) failure = receiver.failure;
  if (!failure.empty()) {
    *why = failure;
    return std::nullopt;
  }
  return result;
}

}  // namespace qz::bench
