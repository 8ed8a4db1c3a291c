// qz-gateway as a program in a sandbox: it starts on system-chosen ports and says so in one
// READY line, takes an upload through a plain socket, takes a fault at run time, and ends
// cleanly on SIGTERM, without a key or password in its log.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qz/testing/sandbox.h"
#include "support.h"

namespace {

using gwtest::request;
using gwtest::roundTrip;

// Runs the built qz-testpki and qz-gateway binaries as child processes and judges them from
// outside, by exit codes, socket answers, stored files and captured output. run() serves programs
// that end by themselves; the long-running gateway is spawned directly, and readyLine() polls its
// output for the ports to connect to. The upload test is one sequence in which each step builds on
// the state left by the one before, from the session to the final log.
class Program : public qz::testing::ProcessSandboxTest {
 protected:
  // Returns -1 when the program does not finish within 60 seconds or does not end by a normal
  // exit, a value no exit code can take.
  int run(const std::vector<std::string>& argv, const std::string& name) {
    qz::testing::SpawnOptions o;
    o.outputName = name;
    const pid_t pid = sandbox().spawn(argv, o);
    const auto st = sandbox().waitFor(pid, std::chrono::seconds(60));
    return st && st->exited ? st->code : -1;
  }

  // Waits (bounded) for the one READY line.
  std::string readyLine() {
    // 3000 rounds of 10 ms give about 30 seconds. Waiting for the line feed avoids returning a
    // half-written line; on timeout the empty result makes the caller's sscanf check fail.
    for (int i = 0; i < 3000; ++i) {
      const std::string out = sandbox().output("gateway");
      if (out.find('\n') != std::string::npos) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
};

TEST_F(Program, ServesAnUploadTakesAFaultAndStopsOnSigterm) {
  const std::string dir = sandbox().dir();
  ASSERT_EQ(run({std::string(QZ_BINARY_DIR) + "/bin/qz-testpki", "--out", dir + "/pki",
                 "--iterations", "1000"},
                "testpki"),
            0)
      << sandbox().output("testpki", true);
  std::filesystem::create_directories(dir + "/up");
  std::filesystem::create_directories(dir + "/down");

  qz::testing::SpawnOptions o;
  o.outputName = "gateway";
  const pid_t pid =
      sandbox().spawn({std::string(QZ_BINARY_DIR) + "/bin/qz-gateway", "--pki", dir + "/pki",
                       "--direct-port", "0", "--http-ports", "0,0", "--upload-root", dir + "/up",
                       "--download-root", dir + "/down", "--upload-path", "/files/up", "--policy",
                       "/secure=required", "--fault", "http-407", "--allow-test-sessions"},
                      o);
  ASSERT_GT(pid, 0);
  const std::string out = readyLine();
  unsigned ports[3] = {};
  int consumed = 0;
  // %n stores the number of characters read and is not counted in the result, so 3 means that all
  // ports were found. For "READY direct=5000 http=5001,5002" and its line feed, consumed is 33;
  // comparing it with the output size shows that nothing follows.
  ASSERT_EQ(std::sscanf(out.c_str(), "READY direct=%u http=%u,%u\n%n", &ports[0], &ports[1],
                        &ports[2], &consumed),
            3)
      << out << sandbox().output("gateway", true);
  EXPECT_EQ(static_cast<std::size_t>(consumed), out.size()) << out;
  const auto direct = static_cast<std::uint16_t>(ports[0]);
  const auto http1 = static_cast<std::uint16_t>(ports[1]);
  const auto http2 = static_cast<std::uint16_t>(ports[2]);
  EXPECT_NE(direct, 0);
  EXPECT_NE(http1, http2);

  // A session with known keys, through the test endpoint.
  const auto s = gwtest::testSession(8, 3);
  // The session is added through the second HTTP port but used on the first, so both must share
  // one session store. BLOCK and HASH repeat the values given to testSession.
  auto added = roundTrip(
      http2, request("POST", "/_test/session",
                     "SID=" + s.sid + "\nBLOCK=8\nHASH=3\nCLIENT=" + gwtest::hexOf(s.client) +
                         "\nSERVER=" + gwtest::hexOf(s.server) + "\nPATH=/\n"));
  ASSERT_TRUE(added);
  ASSERT_EQ(added->body, "OK\n" + s.sid + "\n");

  // The fault given on the command line answers the first upload; the resent one is stored.
  gwtest::Spec client(s, true);
  // At 3000 bytes a line this makes three blocks, of 3000, 3000 and 1001 bytes.
  const std::string data(7001, 'q');
  // The same bytes are sent three times below, so the differing answers can only come from the
  // gateway's state.
  const std::string upload = request("POST", gwtest::sessionTarget("/files/up", s.sid),
                                     gwtest::uploadBody(s.sid, client.spec, "plain.txt", data));
  auto proxy = roundTrip(http1, upload);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->status, 407);
  auto stored = roundTrip(http1, upload);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->body.starts_with("OK\n")) << stored->body;
  std::ifstream in(dir + "/up/plain.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            data);

  // A fault at run time.
  auto fault = roundTrip(http2, request("POST", "/_test/fault", "upload-error=21\n"));
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 200);
  // This upload was stored a moment ago; now the injected fault alone decides, and its number 21
  // comes back in the SFE line.
  auto refused = roundTrip(http1, upload);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, "SFE21\n");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto status = sandbox().waitFor(pid, std::chrono::seconds(60));
  ASSERT_TRUE(status);
  // True only for a normal exit; a process killed by an unhandled SIGTERM would not count as
  // exited.
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << sandbox().output("gateway", true);

  // Read after the process has ended, so the shutdown messages are included.
  const std::string log = sandbox().output("gateway", true);
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
  std::ifstream manifestIn(dir + "/pki/manifest.json");
  const std::string manifest((std::istreambuf_iterator<char>(manifestIn)),
                             std::istreambuf_iterator<char>());
  // Shows that the searched password is really the one in this PKI; without this, its absence from
  // the log would prove nothing.
  EXPECT_NE(manifest.find("gateway-Pass-1"), std::string::npos);
  EXPECT_EQ(log.find("gateway-Pass-1"), std::string::npos) << "the key's password was logged";
  EXPECT_EQ(log.find(gwtest::hexOf(s.client)), std::string::npos) << "a key was logged";
  EXPECT_EQ(sandbox().output("gateway"), out) << "exactly one line on standard output";
}

TEST_F(Program, RefusesBadCommandLinesAndMissingMaterial) {
  const std::string bin = std::string(QZ_BINARY_DIR) + "/bin/qz-gateway";
  EXPECT_EQ(run({bin, "--direct-port", "0"}, "usage"), 2);
  EXPECT_EQ(run({bin, "--help"}, "help"), 0);
  // All required options are present, so parsing succeeds and the missing PKI directory causes the
  // failure. That is exit code 1, distinct from 2 for a bad command line.
  EXPECT_EQ(run({bin, "--pki", sandbox().dir() + "/none", "--direct-port", "0", "--http-ports", "0",
                 "--upload-root", sandbox().dir(), "--download-root", sandbox().dir()},
                "nopki"),
            1);
  EXPECT_NE(sandbox().output("nopki", true).find("cannot start"), std::string::npos);
}

}  // namespace
