// qz-gateway: the reference gateway as a program (see qz/gateway/gateway.h and
// docs/gateway.md). Prints one line "READY direct=<port> http=<p1>[,...]" when every port is
// bound, logs to standard error, and ends cleanly on SIGTERM or SIGINT.
//
// Exit status: 0 after SIGTERM/SIGINT, 1 when the gateway cannot start, 2 for a usage error.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qz/gateway/channel_service.h"
#include "qz/gateway/gateway.h"
#include "qz/gateway/options.h"

int main(int argc, char** argv) {
  using namespace qz::gateway;
  std::vector<std::string> args(argv + 1, argv + argc);
  GatewayConfig config;
  std::string error;
  if (int rc = parseCommandLine(args, config, error); rc != 0) {
    std::fputs(usageText().c_str(), rc == kShowHelp ? stdout : stderr);
    if (rc != kShowHelp) std::fprintf(stderr, "qz-gateway: %s\n", error.c_str());
    return rc == kShowHelp ? 0 : kUsageError;
  }

  // Every thread inherits the blocked signals; this thread takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const Logger log = stderrLogger();
  auto gateway = Gateway::start(std::move(config), makeChannelService, log, error);
  if (!gateway) {
    log("cannot start: " + error);
    return 1;
  }
  std::printf("%s\n", gateway->readyLine().c_str());
  std::fflush(stdout);

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  log("signal " + std::to_string(received) + ": stopping");
  gateway->stop();
  gateway.reset();
  log("stopped");
  return 0;
}
