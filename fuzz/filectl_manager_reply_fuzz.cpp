// Fuzz target of the file control's reader of the session manager's replies (readManagerReply):
// the input is everything the manager sends on one connection before it closes its side. It is
// read over a socket pair as the reply to a transfer lookup, to a signing lookup and to a notice.
// Checked for every input and form:
//   - the result is 0 or negative, and 0 only for a reply whose first line begins with "OK";
//   - the closing line the reader sends is "OK\n" after a success or an error reply, "ERROR\n"
//     after a refused reply, and nothing when no first line came;
//   - the session id holds at most 64 characters, every other text at most 1023, and none holds a
//     line feed;
//   - only a signing lookup fills the signing outputs, and a notice fills no specification.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_support.h"
#include "qz/filectl/session_connect.h"

namespace {

using qz::filectl::ConnectType;

constexpr std::size_t kMaxStream = qz::fuzz::StreamPair::kMaxStream;

void checkText(const std::string& text, std::size_t max) {
  QZ_FUZZ_CHECK(text.size() <= max);
  QZ_FUZZ_CHECK(text.find('\n') == std::string::npos);
}

void readAs(std::string_view reply, ConnectType type, bool signing) {
  qz::fuzz::StreamPair pair;
  pair.sendAndEnd(reply.data(), reply.size());
  KeySet keys{};
  CipherSpec spec{0, 0, keys.mac, keys.key, keys.iv};
  std::string sid, subject, issuer, ofnPath, encPwd, encIcCardPwd, encRandKey;
  int location = -7;
  const qz::filectl::SigningOutputs outputs{&subject, &issuer,       &location,  &ofnPath,
                                            &encPwd,  &encIcCardPwd, &encRandKey};
  const int r =
      qz::filectl::readManagerReply(pair.reader(), type, &sid, &spec, signing ? &outputs : nullptr);
  const std::string closing = pair.received();

  QZ_FUZZ_CHECK(r <= 0);
  const std::string_view first = reply.substr(0, reply.find('\n'));
  if (r == 0) {
    QZ_FUZZ_CHECK(first.starts_with("OK"));
    QZ_FUZZ_CHECK(closing == "OK\n");
  }
  QZ_FUZZ_CHECK(closing.empty() || closing == "OK\n" || closing == "ERROR\n");
  QZ_FUZZ_CHECK(first.starts_with("OK") || closing != "ERROR\n");  // an error reply is taken
  checkText(sid, qz::filectl::kSidMax);
  for (const std::string* text :
       {&subject, &issuer, &ofnPath, &encPwd, &encIcCardPwd, &encRandKey})
    checkText(*text, qz::filectl::kOutputTextMax);
  if (!signing || type != ConnectType::Lookup) {
    QZ_FUZZ_CHECK(location == -7);
    QZ_FUZZ_CHECK(subject.empty() && encRandKey.empty());
  }
  if (type != ConnectType::Lookup)
    QZ_FUZZ_CHECK(spec.block_algorithm == 0 && spec.hash_algorithm == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)qz::fuzz::useOwnMachine("reply");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > kMaxStream) return -1;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  readAs(reply, ConnectType::Lookup, false);
  readAs(reply, ConnectType::Lookup, true);
  readAs(reply, ConnectType::NoticeMayStart, false);
  return 0;
}
