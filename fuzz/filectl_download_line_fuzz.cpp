// Fuzz target of the file control's download line reader (LineReader, the answer's lines and its
// "SFE" error reports) and of the size at the start of a file information line. The first input
// byte chooses how many bytes the answer hands over per read (1 to 256, or the reader's whole
// chunk); the rest is the answer body. Checked, against the body split at its line feeds with each
// piece trimmed as the utility library trims:
//   - the reader returns the non-empty pieces in order, then the last piece (possibly empty) with
//     the end of the answer marked, unless a line grows past the carry-over buffer (17) first;
//   - a piece is returned with its "SFE" error code exactly when the download rule reads one, and
//     the last piece is never read as an error report;
//   - a size is read only from a text that begins with a digit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "qz/common/line.h"
#include "qz/common/sfe.h"
#include "qz/filectl/download_wire.h"
#include "qz/filectl/transfer.h"

namespace {

using qz::filectl::LineReader;

std::vector<std::string> expectedPieces(std::string_view body) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto lf = body.find('\n', start);
    const std::string_view piece =
        body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    pieces.emplace_back(qz::common::trimWhiteSpace(piece, qz::common::kUtilityBlanks));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return pieces;  // the last one is what follows the last line feed
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1 || size > 40000) return -1;
  const std::size_t step = data[0] == 0 ? qz::filectl::kLineReadChunk : data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  std::size_t pos = 0;
  const LineReader::Source source = [&](char* buffer, std::size_t room) -> int64_t {
    const std::size_t n = std::min({step, room, body.size() - pos});
    std::copy_n(body.data() + pos, n, buffer);
    pos += n;
    return static_cast<int64_t>(n);
  };

  const std::vector<std::string> pieces = expectedPieces(body);
  std::size_t next = 0;  // the next expected piece
  LineReader reader;
  reader.clear();
  std::string line;
  for (std::size_t call = 0; call <= body.size() + 1; ++call) {
    bool last = false;
    const int r = reader.readLine(source, line, &last);
    if (r == qz::filectl::kErrLineTooLong) return 0;  // a line past the carry-over buffer
    // Empty pieces before the last one are skipped.
    while (next + 1 < pieces.size() && pieces[next].empty()) ++next;
    QZ_FUZZ_CHECK(next < pieces.size());
    QZ_FUZZ_CHECK(line == pieces[next]);
    QZ_FUZZ_CHECK(line.find('\n') == std::string::npos);
    QZ_FUZZ_CHECK(last == (next + 1 == pieces.size()));
    if (last) {
      QZ_FUZZ_CHECK(r == 0);
      QZ_FUZZ_CHECK(pos == body.size());
      return 0;
    }
    const auto code = qz::common::downloadLineErrorCode(line, qz::filectl::kErrNoGatewayAnswer);
    QZ_FUZZ_CHECK(r == code.value_or(0));
    QZ_FUZZ_CHECK(qz::filectl::sfeCode(line) == code);
    if (qz::filectl::announcedSize(line)) QZ_FUZZ_CHECK(line[0] >= '0' && line[0] <= '9');
    ++next;
  }
  std::fprintf(stderr, "the reader did not reach the end of a %zu-byte answer\n", body.size());
  std::abort();
}
