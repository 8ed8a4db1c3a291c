// sesmond_seeded: Sesmond with a seeding hook, for tests that need sessions in the table before
// the secure connect exists. It is the program's own start-up and end with two additions: the
// sessions of a seed file are put into the table right after InitSlots, and the outcome of every
// process-death procedure is printed ("processdie <pid text> <outcome>") so a test can wait for
// it. Built for tests only; never staged into the package.
//
//   sesmond_seeded [--seed FILE]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qz/sesmond/program.h"
#include "seed.h"

namespace {

const char* outcomeName(qz::sesmond::DeathOutcome outcome) {
  switch (outcome) {
    case qz::sesmond::DeathOutcome::StillRunning:
      return "still-running";
    case qz::sesmond::DeathOutcome::Stopped:
      return "stopped";
    case qz::sesmond::DeathOutcome::Applied:
      return "applied";
    case qz::sesmond::DeathOutcome::TableEmpty:
      return "table-empty";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<qz::sesmond::testing::SeedSession> sessions;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      std::string why;
      if (!in || !qz::sesmond::testing::parseSeedText(text.str(), sessions, &why)) {
        std::fprintf(stderr, "sesmond_seeded: bad seed file %s: %s\n", argv[i], why.c_str());
        return 64;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--seed FILE]\n", argv[0]);
      return 64;
    }
  }
  qz::sesmond::ProgramHooks hooks;
  hooks.channelRelease = &qz::sesmond::testing::releaseSeeded;
  hooks.afterInitSlots = [&sessions](qz::sesmond::SessionTable& table) {
    for (const auto& s : sessions) {
      if (qz::sesmond::testing::seedSession(table, s) < 0)
        std::fprintf(stderr, "sesmond_seeded: %s not seeded\n", s.name.c_str());
    }
    std::printf("seeded %zu\n", sessions.size());
    std::fflush(stdout);
  };
  hooks.onProcessDeath = [](const qz::sesmond::ProcessDeathNotice& notice,
                            qz::sesmond::DeathOutcome outcome) {
    std::printf("processdie %s %s\n", notice.pidText.c_str(), outcomeName(outcome));
    std::fflush(stdout);
  };
  return qz::sesmond::runSesmond(hooks);
}
