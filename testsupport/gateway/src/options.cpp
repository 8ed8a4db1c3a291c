// The command line of qz-gateway (see qz/gateway/options.h).
#include "qz/gateway/options.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "qz/common/decimal.h"

namespace qz::gateway {
namespace {

// Turns the command line into a GatewayConfig. parseCommandLine walks the arguments once, takes
// values as "--name value" or "--name=value", and hands numbers and comma lists to small helpers
// that only answer yes or no, while it words the error itself. The config is filled as the options
// are read, so after a refusal it can hold some of them. Required options are checked at the end,
// which leaves their order free.
template <typename T>
bool number(std::string_view text, T low, T high, T& out) {
  const auto v = common::exactDecimal<T>(text, low, high);
  if (v) out = *v;
  return v.has_value();
}

// Takes one item per round: "8080,0" gives 8080, drops five characters, then gives 0 and ends
// because no comma is left. A refusal leaves the ports read so far in out.
bool portList(std::string_view text, std::vector<std::uint16_t>& out) {
  constexpr std::size_t kMaxHttpPorts = 16;
  out.clear();
  while (true) {
    const std::size_t comma = text.find(',');
    std::uint16_t port = 0;
    if (!number<std::uint16_t>(text.substr(0, comma), 0, 65535, port)) return false;
    out.push_back(port);
    // Tested after the push, so sixteen ports pass and the seventeenth refuses the list.
    if (out.size() > kMaxHttpPorts) return false;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// The same walk as portList, with parseSuitePair judging each item; one bad pair refuses the whole
// list. The order of the pairs is kept.
bool suiteList(std::string_view text, std::vector<qzv::core::channel::SuitePair>& out) {
  constexpr std::size_t kMaxSuites = 64;
  out.clear();
  while (true) {
    const std::size_t comma = text.find(',');
    const auto pair = qzv::core::channel::parseSuitePair(text.substr(0, comma));
    if (!pair) return false;
    out.push_back(*pair);
    if (out.size() > kMaxSuites) return false;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

// This text is not derived from the parser, so a new option has to be added both here and in
// parseCommandLine.
std::string usageText() {
  return "usage: qz-gateway --pki DIR --direct-port N --http-ports P1[,P2...]\n"
         "                  --upload-root DIR --download-root DIR\n"
         "                  [--upload-path /upload] [--download-path /download]\n"
         "                  [--policy PATH=none|optional|required[,ca=FILE]]...\n"
         "                  [--fault NAME[=ARG]]... [--suites A.B,...]\n"
         "                  [--suite-order client|gateway] [--download-block N]\n"
         "                  [--upload-quota BYTES] [--max-body BYTES] [--max-connections N]\n"
         "                  [--max-sessions N] [--session-idle SECONDS]\n"
         "                  [--handshake-payload CHARS] [--io-timeout MS]\n"
         "                  [--allow-test-sessions] [--any-local-user]\n"
         "Prints \"READY direct=<port> http=<p1>[,...]\" once every port is bound; ends on\n"
         "SIGTERM or SIGINT. See docs/gateway.md.\n";
}

// The arguments must not include the program's name, since a word without leading dashes is
// refused. When an option is repeated the last value wins, except that policies and faults add up.
// The error text is set only together with kUsageError.
int parseCommandLine(const std::vector<std::string>& args, GatewayConfig& config,
                     std::string& error) {
  bool havePki = false, haveDirect = false, haveHttp = false, haveUp = false, haveDown = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inlineValue;
    // Cut at the first '=', so the value may contain more of them: "--policy=/upload=required"
    // gives the name "--policy" and the value "/upload=required".
    if (const std::size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    auto fail = [&](const std::string& why) {
      error = why;
      return kUsageError;
    };
    // Flags without a value.
    if (name == "--help" || name == "-h") return kShowHelp;
    if (name == "--allow-test-sessions") {
      config.testSessions = true;
      continue;
    }
    if (name == "--any-local-user") {
      config.http.listener.sameUserOnly = false;
      continue;
    }
    // This test has to follow the help check, because "-h" lacks the second dash.
    if (!name.starts_with("--")) return fail("unexpected argument " + name);
    std::string value;
    // An inline value counts even when empty: "--pki=" does not reach for the next argument.
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, so "--pki --help" makes "--help" the
      // folder. The increment keeps the loop from reading it again as an option.
      value = args[++i];
    } else {
      return fail(name + " needs a value");
    }

    std::uint64_t n = 0;
    if (name == "--pki") {
      config.pkiDir = value;
      // An empty value counts as not given, so the check after the loop reports it.
      havePki = !value.empty();
    } else if (name == "--direct-port") {
      // Port 0 is allowed and leaves the choice to the system; the READY line then tells the real
      // number.
      if (!number<std::uint16_t>(value, 0, 65535, config.directPort))
        return fail("bad port " + value);
      haveDirect = true;
    } else if (name == "--http-ports") {
      if (!portList(value, config.httpPorts)) return fail("bad port list " + value);
      haveHttp = true;
    } else if (name == "--upload-root") {
      config.transfer.uploadRoot = value;
      haveUp = !value.empty();
    } else if (name == "--download-root") {
      config.transfer.downloadRoot = value;
      haveDown = !value.empty();
    } else if (name == "--upload-path") {
      config.uploadPath = value;
    } else if (name == "--download-path") {
      config.downloadPath = value;
    } else if (name == "--policy") {
      // Policies and faults are only collected here as raw text; their syntax is not checked at
      // this point.
      config.policies.push_back(value);
    } else if (name == "--fault") {
      config.faults.push_back(value);
    } else if (name == "--suites") {
      if (!suiteList(value, config.suites)) return fail("bad suite list " + value);
    } else if (name == "--suite-order") {
      if (value != "client" && value != "gateway") return fail("suite order is client or gateway");
      config.suiteOrder = value == "client" ? SuiteOrder::Client : SuiteOrder::Gateway;
    } else if (name == "--download-block") {
      // The lower bound is 1 because the download divides the file size by the block size.
      if (!number<std::uint64_t>(value, 1, kMaxDownloadBlockBytes, n))
        return fail("block size is 1.." + std::to_string(kMaxDownloadBlockBytes));
      config.transfer.downloadBlockBytes = static_cast<std::size_t>(n);
    } else if (name == "--upload-quota") {
      // The whole 64-bit range is legal. A quota of 0 still admits empty uploads, since
      // storeUpload refuses only sizes above it.
      if (!number<std::uint64_t>(value, 0, std::numeric_limits<std::uint64_t>::max(), n))
        return fail("bad quota " + value);
      config.transfer.uploadQuotaBytes = n;
    } else if (name == "--max-body") {
      // The upper bound is 2 to the power 40 bytes, or 1 TiB.
      if (!number<std::uint64_t>(value, 0, std::uint64_t{1} << 40, n))
        return fail("bad size " + value);
      config.http.maxBodyBytes = static_cast<std::size_t>(n);
    } else if (name == "--max-connections") {
      if (!number<std::uint64_t>(value, 1, 4096, n)) return fail("connections are 1..4096");
      config.http.listener.maxConnections = static_cast<std::size_t>(n);
    } else if (name == "--max-sessions") {
      if (!number<std::uint64_t>(value, 1, 1000000, n)) return fail("sessions are 1..1000000");
      config.maxSessions = static_cast<std::size_t>(n);
    } else if (name == "--session-idle") {
      // The longest idle time is 86400 * 30 = 2592000 seconds, thirty days.
      if (!number<std::uint64_t>(value, 1, 86400 * 30, n)) return fail("bad idle time " + value);
      config.sessionIdle = std::chrono::seconds(n);
    } else if (name == "--handshake-payload") {
      if (!number<std::uint64_t>(value, 4, qzv::core::channel::kMaxPayloadChars, n))
        return fail("handshake payload is 4.." +
                    std::to_string(qzv::core::channel::kMaxPayloadChars));
      config.handshakePayloadChars = static_cast<std::size_t>(n);
    } else if (name == "--io-timeout") {
      // One value sets three limits: the HTTP input/output and idle timeouts and the direct port's
      // timeout. The most is 3600000 ms, one hour.
      if (!number<std::uint64_t>(value, 1, 3600000, n)) return fail("bad timeout " + value);
      config.http.ioTimeout = config.http.idleTimeout = config.directIoTimeout =
          std::chrono::milliseconds(n);
    } else {
      return fail("unknown option " + name);
    }
  }
  // Options not named here keep whatever the config held on entry.
  if (!havePki || !haveDirect || !haveHttp || !haveUp || !haveDown) {
    error = "--pki, --direct-port, --http-ports, --upload-root and --download-root are required";
    return kUsageError;
  }
  return 0;
}

}  // namespace qz::gateway
