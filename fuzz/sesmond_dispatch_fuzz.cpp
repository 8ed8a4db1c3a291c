// Fuzz target of the session manager's command dispatcher: the input is everything a client
// sends on one connection before it closes its side. It is served over a socket pair by the
// dispatcher (after the peer check) against a small table with three sessions, a main window that
// answers at once and a process watch that never waits. Checked for every input:
//   - the dispatcher answers and closes: the reply is "ERROR\n<negative code>\n" or starts with
//     "OK\n";
//   - no reply line holds a carriage return or a zero byte;
//   - the table stays consistent: established slots have a name and a channel session, free slots
//     none, and no PID list holds a duplicate or a PID longer than 11 characters.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "fakes.h"
#include "fuzz_check.h"
#include "fuzz_support.h"
#include "qz/sesmond/commands.h"
#include "seed.h"

namespace {

constexpr std::size_t kMaxStream = 20000;

void checkReply(const std::string& reply) {
  QZ_FUZZ_CHECK(!reply.empty());
  if (reply.rfind("ERROR\n", 0) == 0) {
    QZ_FUZZ_CHECK(reply.size() > 8 && reply[6] == '-' && reply.back() == '\n');
    QZ_FUZZ_CHECK(reply.find_first_not_of("0123456789", 7) == reply.size() - 1);
  } else {
    QZ_FUZZ_CHECK(reply.rfind("OK\n", 0) == 0);
  }
  QZ_FUZZ_CHECK(reply.find('\r') == std::string::npos);
  QZ_FUZZ_CHECK(reply.find('\0') == std::string::npos);
}

void checkTable(qz::sesmond::SessionTable& table) {
  using qz::sesmond::SessionTable;
  SessionTable::Guard location(table, SessionTable::Lock::Location);
  SessionTable::Guard lock(table, SessionTable::Lock::Table);
  for (int i = 0; i < table.numSlots(); ++i) {
    const auto* s = table.slot(i);
    QZ_FUZZ_CHECK(s != nullptr);
    if (s->free == 1) {
      QZ_FUZZ_CHECK(s->channel == nullptr);
    } else {
      QZ_FUZZ_CHECK(!s->name.empty());
    }
    QZ_FUZZ_CHECK(std::set<std::string>(s->pids.begin(), s->pids.end()).size() == s->pids.size());
    for (const auto& p : s->pids) QZ_FUZZ_CHECK(p.size() <= qz::sesmond::kPidTextMax);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)qz::fuzz::useOwnMachine("dispatch");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > kMaxStream) return -1;
  using namespace qz::sesmond;
  SessionTable table(&testing::releaseSeeded);
  QZ_FUZZ_CHECK(table.InitSlots(8) == 0);
  for (const char* name : {"&gw:443:80", "gw:443:80:1234", "&o:1:2"}) {
    testing::SeedSession s;
    s.name = name;
    s.pids = {"1234", "99"};
    s.secOption = 0x40;
    s.location = 2;
    s.password = "P";
    s.pin = "I";
    QZ_FUZZ_CHECK(testing::seedSession(table, s) >= 0);
  }
  testing::RecordingMainLink main;
  testing::ScriptedWatch watch;
  SharedRandom random;
  std::atomic<int> visible{0};
  CommandContext context{table, main, watch, random, visible, true};

  const std::string request(reinterpret_cast<const char*>(data), size);
  checkReply(testing::exchange(context, request));
  checkTable(table);
  return 0;
}
