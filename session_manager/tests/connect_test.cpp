// Sesmond.exe opening secure sessions with the reference gateway (qz-gateway), directly and
// through HTTP (directly to the gateway's HTTP ports, through a real tinyproxy, with and without
// its Basic authentication), the user's certificate chosen in the scripted selection dialog or
// taken from the saved site copy, the gateway's certificate checked; each test in a sandbox of
// its own with its own network namespace. Replies, the session-info records, the port table
// "conf\CSMConn.tbl", the configuration file, the UI transcript and the gateway's own view are
// checked byte for byte.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qz/testing/sandbox.h"
#include "qz/testing/tinyproxy.h"
#include "support.h"
#include "config_text.h"
#include "tcp_client.h"

namespace qz::sesmond {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;

constexpr uint16_t kCommandPort = 3303;
constexpr auto kLongWait = 120s;  // bounds a hang; never an expectation about speed
constexpr const char* kInstall = "C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\";
constexpr const char* kAgent = "Molliza /4.0 (compatible; Qorvane Ctl)";
constexpr const char* kUser2Password = "user2-Pass-2";
// A name of the gateway's certificate that no resolver knows.
constexpr const char* kUnresolvedName = "gateway.qorvane.test";

// "NAME=value" lines of a record.
std::map<std::string, std::string> recordOf(const std::string& reply) {
  std::map<std::string, std::string> out;
  std::istringstream in(reply);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::vector<uint8_t> hexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The key set of a record ("MAC_KEY", "KEY", "INIT_VECTOR" with a prefix), plain key text.
struct RecordKeys {
  KeySet keys{};
  CipherSpec spec{};
  RecordKeys(const std::map<std::string, std::string>& record, const std::string& prefix) {
    const auto mac = hexBytes(record.at(prefix + "MAC_KEY"));
    const auto key = hexBytes(record.at(prefix + "KEY"));
    const auto iv = hexBytes(record.at(prefix + "INIT_VECTOR"));
    std::copy_n(mac.begin(), std::min(mac.size(), sizeof keys.mac), keys.mac);
    std::copy_n(key.begin(), std::min(key.size(), sizeof keys.key), keys.key);
    std::copy_n(iv.begin(), std::min(iv.size(), sizeof keys.iv), keys.iv);
    spec = CipherSpec{static_cast<uint8_t>(std::stoi(record.at("BLOCK_ALGORITHM"))),
                      static_cast<uint8_t>(std::stoi(record.at("HASH_ALGORITHM"))), keys.mac,
                      keys.key, keys.iv};
  }
  RecordKeys(const RecordKeys&) = delete;
  RecordKeys& operator=(const RecordKeys&) = delete;
};

// A loopback port nothing listens on (the namespace is the test's own).
uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct GatewayPorts {
  uint16_t direct = 0;
  std::vector<uint16_t> http;
};

class SesmondConnect : public qz::testing::ProcessSandboxTest {
 protected:
  void SetUp() override {
    ProcessSandboxTest::SetUp();
    sandbox().stagePackage();
    fs::create_directories(host("conf"));
    fs::create_directories(dir() + "/up");
    fs::create_directories(dir() + "/down");
  }

  std::string dir() { return sandbox().dir(); }
  std::string host(const std::string& name) { return sandbox().hostPath(kInstall + name); }
  std::string portTable() { return readFile(host("conf\\CSMConn.tbl")); }
  std::string transcript() { return readFile(sandbox().uiLog()); }

  // The test PKI, installed into the sandbox's stores unless told otherwise.
  void makePki(bool install = true) {
    std::vector<std::string> argv{std::string(QZ_BINARY_DIR) + "/bin/qz-testpki", "--out",
                                  dir() + "/pki", "--iterations", "1000"};
    if (install) argv.push_back("--install");
    qz::testing::SpawnOptions o;
    o.outputName = "testpki";
    const pid_t pid = sandbox().spawn(argv, o);
    const auto st = sandbox().waitFor(pid, kLongWait);
    ASSERT_TRUE(st && st->exited && st->code == 0) << sandbox().output("testpki", true);
  }

  // qz-gateway with three HTTP ports.
  void startGateway(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{std::string(QZ_BINARY_DIR) + "/bin/qz-gateway",
                                  "--pki", dir() + "/pki", "--direct-port", "0",
                                  "--http-ports", "0,0,0", "--upload-root", dir() + "/up",
                                  "--download-root", dir() + "/down"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    qz::testing::SpawnOptions o;
    o.outputName = "gateway";
    gatewayPid_ = sandbox().spawn(argv, o);
    std::string out;
    for (int i = 0; i < 6000 && out.find('\n') == std::string::npos; ++i) {
      out = sandbox().output("gateway");
      if (out.find('\n') == std::string::npos) std::this_thread::sleep_for(10ms);
    }
    unsigned d = 0, h1 = 0, h2 = 0, h3 = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "READY direct=%u http=%u,%u,%u", &d, &h1, &h2, &h3), 4)
        << out << sandbox().output("gateway", true);
    gw_.direct = static_cast<uint16_t>(d);
    gw_.http = {static_cast<uint16_t>(h1), static_cast<uint16_t>(h2),
                static_cast<uint16_t>(h3)};
  }

  // A fault of the gateway at run time.
  void fault(const std::string& lines) {
    auto r = gwtest::roundTrip(gw_.http[0], gwtest::request("POST", "/_test/fault", lines));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  std::string gatewayGet(const std::string& target) {
    auto r = gwtest::roundTrip(gw_.http[0], gwtest::request("GET", target));
    return r ? r->body : "<no answer>";
  }

  // Sesmond.exe with UI rules (strict: any other dialog fails it) and extra environment.
  void startSesmond(const std::string& rules,
                    const std::map<std::string, std::string>& env = {}) {
    const std::string file = dir() + "/rules.jsonl";
    std::ofstream(file) << rules;
    sandbox().setEnv("QZ_UI", "strict:" + file);
    for (const auto& [k, v] : env) sandbox().setEnv(k, v);
    qz::testing::SpawnOptions o;
    o.outputName = "Sesmond";
    sesmondPid_ = sandbox().spawn({host("Sesmond.exe")}, o);
    ASSERT_TRUE(testing::waitForListener(kCommandPort)) << sandbox().output("Sesmond", true);
  }
  // SIGTERM; the exit code (0 expected: a clean end, leak checks included).
  int endSesmond() {
    ::kill(sesmondPid_, SIGTERM);
    const auto st = sandbox().waitFor(sesmondPid_, kLongWait);
    return st && st->exited ? st->code : -1000;
  }

  std::string ask(const std::string& request) {
    return testing::exchangeTcp(kCommandPort, request);
  }
  std::string connect(const std::string& command, const std::string& value,
                      const std::string& pid = "1234",
                      const std::string& secOption = "FALSE;0;0;0;0;NULL;NULL;",
                      const std::optional<std::string>& limitPwd = std::nullopt) {
    std::string r = command + "\nPATH=/\nSESSIONINFO=" + value + "\n";
    if (!pid.empty()) r += "PID=" + pid + "\n";
    if (limitPwd) r += "LIMITPWD=" + *limitPwd + "\n";
    return ask(r + "SECOPTION=" + secOption + "\nOK\n");
  }
  std::string search(const std::string& command, const std::string& value) {
    return ask(command + "\nSESSIONINFO=" + value + "\nOK\n");
  }

  std::string value(uint16_t direct, const std::vector<uint16_t>& http,
                    const std::string& hostName = "127.0.0.1") {
    std::string v = hostName + ":" + std::to_string(direct) + ":";
    for (std::size_t i = 0; i < http.size(); ++i)
      v += (i ? "," : "") + std::to_string(http[i]);
    return v;
  }
  static std::string tableKey(const std::string& value) {
    std::string key = value;
    for (char& c : key) c = (c == ':' || c == ',') ? '_' : c;
    return key;
  }

  // The selection dialog: user2 at the hard disk with a password.
  static std::string chooseUser2(const std::string& password = kUser2Password,
                                 int times = 0) {
    std::string rule = R"({"on":"dialog","template":5110,"do":[{"click":5200},)"
                       R"({"set_text":5111,"text":"CN=Test User 2"},{"set_text":5112,"text":")" +
                       password + R"("},{"click":1}])";
    if (times > 0) rule += R"(,"times":)" + std::to_string(times);
    return rule + "}\n";
  }

  GatewayPorts gw_;
  pid_t gatewayPid_ = -1;
  pid_t sesmondPid_ = -1;
};

// ---- Names, records and keys ------------------------------------------------------------------

TEST_F(SesmondConnect, StoresSessionsUnderTheirNamesWithKeysTheGatewayUses) {
  makePki();
  ASSERT_NO_FATAL_FAILURE(startGateway({"--policy", "*=required"}));
  ASSERT_NO_FATAL_FAILURE(startSesmond(chooseUser2()));
  const std::string v = value(gw_.direct, {gw_.http[0]});

  // Per-process: the value, ":" and the PID. The reply is the connect form: client keys, no
  // secrets.
  const std::string reply = connect("CONNECT", v);
  ASSERT_EQ(reply.substr(0, 3), "OK\n") << reply << sandbox().output("Sesmond", true);
  const auto record = recordOf(reply);
  EXPECT_NE(record.at("SUBJECT").find("Test User 2"), std::string::npos) << reply;
  EXPECT_EQ(record.at("LOCATION"), "0");
  for (const char* secret : {"ENCPWD", "ENCICCARDPWD", "ENCRANDKEY"})
    EXPECT_EQ(record.at(secret), "") << secret;
  const std::string found = search("SEARCH", v + ":1234");
  ASSERT_EQ(found.substr(0, 3), "OK\n") << found;
  const auto server = recordOf(found);
  EXPECT_EQ(server.at("SID"), record.at("SID"));
  EXPECT_EQ(search("SEARCH", v), "ERROR\n-102\n") << "no shared session yet";

  // The keys: an upload under the client set is stored, a download under the server set reads.
  RecordKeys client(record, "");
  RecordKeys serverKeys(server, "");
  const std::string sid = record.at("SID");
  const std::string data(7001, 'q');
  auto stored = gwtest::roundTrip(
      gw_.http[0], gwtest::request("POST", gwtest::sessionTarget("/upload", sid),
                                   gwtest::uploadBody(sid, client.spec, "up.bin", data)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body.substr(0, 3), "OK\n") << stored->body;
  EXPECT_EQ(readFile(dir() + "/up/up.bin"), data);
  std::ofstream(dir() + "/down/down.txt") << "served under the server keys";
  auto answer = gwtest::roundTrip(
      gw_.http[0],
      gwtest::request("POST", gwtest::sessionTarget("/download", sid, &client.spec,
                                                    "filename=down.txt")));
  ASSERT_TRUE(answer);
  const auto reading = gwtest::readLikeClient(answer->body, serverKeys.spec);
  EXPECT_EQ(reading.code, 0) << answer->body;
  EXPECT_EQ(reading.data, "served under the server keys");

  // Shared: "&" + the value, found by the three-field value; the gateway knows it as shared.
  const std::string shared = connect("CONNECT_2", v);
  ASSERT_EQ(shared.substr(0, 3), "OK\n") << shared;
  const std::string sharedSid = recordOf(shared).at("SID");
  EXPECT_NE(sharedSid, sid);
  EXPECT_EQ(recordOf(search("SEARCH", v)).at("SID"), sharedSid);
  const std::string sessions = gatewayGet("/_test/sessions");
  std::istringstream lines(sessions);
  std::string line;
  int sharedFlags = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string s, path, suite, block, hash, flag;
    f >> s >> path >> suite >> block >> hash >> flag;
    if (s == sharedSid) sharedFlags += flag == "1" ? 1 : 0;
    if (s == sid) {
      EXPECT_EQ(flag, "0") << line;
    }
  }
  EXPECT_EQ(sharedFlags, 1) << sessions;

  // A reconnect under the same name replaces the session; a failed one frees the slot. Both
  // release the previous session object (the leak check at the end would see one left over).
  const std::string again = connect("CONNECT", v);
  ASSERT_EQ(again.substr(0, 3), "OK\n") << again;
  EXPECT_NE(recordOf(again).at("SID"), sid);
  ASSERT_NO_FATAL_FAILURE(fault("refuse=-20\n"));
  EXPECT_EQ(connect("CONNECT", v), "ERROR\n-20\n");
  EXPECT_EQ(search("GETSID", v + ":1234"), "ERROR\n-102\n");
  EXPECT_EQ(recordOf(search("GETSID", "&" + v)).at("SID"), sharedSid) << "the shared one stays";
  EXPECT_EQ(endSesmond(), 0) << sandbox().output("Sesmond", true);
  EXPECT_EQ(transcript().find(kUser2Password), std::string::npos)
      << "the password reached the transcript";
}

// ---- The HTTP way and the preference ----------------------------------------------------------

TEST_F(SesmondConnect, UnusableDirectWaysLeadToHttpAndThePreferenceFollows) {
  makePki();
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // The gateway's HTTP port works as a proxy too (it takes absolute request targets), so a name
  // that does not resolve still reaches it through HTTP.
  ASSERT_NO_FATAL_FAILURE(startSesmond(
      "", {{"http_proxy", "http://127.0.0.1:" + std::to_string(gw_.http[2])},
           {"no_proxy", "127.0.0.1,localhost"}}));

  // Each case starts from a reset preference (CONNECTDIRECT) and must end on the HTTP port.
  struct Case {
    std::string fault;
    std::string hostName;
  };
  const Case cases[] = {{"direct=refuse", "127.0.0.1"},  // the direct port is closed
                        {"direct=http400", "localhost"}, // it answers like an HTTP server
                        {"direct=serve", kUnresolvedName}};
  uint16_t port = gw_.http[0];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault + " " + c.hostName);
    ASSERT_NO_FATAL_FAILURE(fault(c.fault + "\n"));
    const std::string v = value(gw_.direct, {port}, c.hostName);
    const std::string reply = connect("CONNECTDIRECT", v);
    ASSERT_EQ(reply.substr(0, 3), "OK\n") << reply << sandbox().output("Sesmond", true);
    EXPECT_NE(portTable().find(tableKey(v) + "=" + std::to_string(port)), std::string::npos)
        << portTable();
    port = gw_.http[1];
  }
  EXPECT_NE(readFile(host("conf\\Sesmond.cfg")).find("ProxyUsage   0"), std::string::npos)
      << "CONNECTDIRECT writes the reset preference";

  // The preference is now 1: with the direct way working again, a CONNECT still goes by HTTP
  // (its port is remembered) until a CONNECTDIRECT resets it and the direct way succeeds.
  ASSERT_NO_FATAL_FAILURE(fault("direct=serve\n"));
  const std::string viaHttp = value(gw_.direct, {gw_.http[1], gw_.http[0]});
  ASSERT_EQ(connect("CONNECT", viaHttp).substr(0, 3), "OK\n");
  EXPECT_NE(portTable().find(tableKey(viaHttp) + "="), std::string::npos) << portTable();
  const std::string direct = value(gw_.direct, {gw_.http[0], gw_.http[1]});
  ASSERT_EQ(connect("CONNECTDIRECT", direct).substr(0, 3), "OK\n");
  const std::string direct2 = value(gw_.direct, {gw_.http[1], gw_.http[1], gw_.http[0]});
  ASSERT_EQ(connect("CONNECT", direct2).substr(0, 3), "OK\n");
  EXPECT_EQ(portTable().find(tableKey(direct) + "="), std::string::npos) << portTable();
  EXPECT_EQ(portTable().find(tableKey(direct2) + "="), std::string::npos) << portTable();

  // A name the gateway's certificate does not carry fails without a dialog (strict UI).
  EXPECT_EQ(connect("CONNECT", value(gw_.direct, {gw_.http[0]}, "other.qorvane.test")),
            "ERROR\n-120\n");
  EXPECT_EQ(endSesmond(), 0) << sandbox().output("Sesmond", true);
  EXPECT_NE(readFile(host("conf\\Sesmond.cfg")).find("ProxyUsage   0"), std::string::npos);
}

TEST_F(SesmondConnect, HttpPortsInTheirOrderThroughTheProxy) {
  makePki();
  ASSERT_NO_FATAL_FAILURE(startGateway({"--fault", "direct=refuse"}));
  std::string why;
  auto proxy = qz::testing::TinyProxy::start(sandbox(), {}, &why);
  ASSERT_TRUE(proxy) << why;
  ASSERT_NO_FATAL_FAILURE(startSesmond("", {{"http_proxy", proxy->url()}}));

  // The list "80,8080,8081" with test ports: the first two closed, the middle one remembered.
  const uint16_t first = closedPort();
  uint16_t middle = closedPort();
  while (middle == first) middle = closedPort();
  const std::string v = value(gw_.direct, {first, middle, gw_.http[0]});
  std::ofstream(host("conf\\CSMConn.tbl"))
      << "[ProxyConnection]\r\n" << tableKey(v) << "=" << middle << "\r\n";
  const std::string reply = connect("CONNECT", v);
  ASSERT_EQ(reply.substr(0, 3), "OK\n") << reply << sandbox().output("Sesmond", true);

  const std::string log = proxy->log();
  auto at = [&log](uint16_t port) { return log.find("127.0.0.1:" + std::to_string(port) + "/"); };
  ASSERT_NE(at(middle), std::string::npos) << log;
  ASSERT_NE(at(first), std::string::npos) << log;
  ASSERT_NE(at(gw_.http[0]), std::string::npos) << log;
  EXPECT_LT(at(middle), at(first)) << log;
  EXPECT_LT(at(first), at(gw_.http[0])) << log;
  EXPECT_NE(portTable().find(tableKey(v) + "=" + std::to_string(gw_.http[0])), std::string::npos)
      << portTable();
  EXPECT_NE(gatewayGet("/_test/agents").find(kAgent), std::string::npos);
}

TEST_F(SesmondConnect, RefusalOnTheHttpWayRecordsItsPortAndFreesTheSlot) {
  makePki();
  ASSERT_NO_FATAL_FAILURE(startGateway({"--fault", "direct=refuse", "--fault", "refuse=-141"}));
  ASSERT_NO_FATAL_FAILURE(startSesmond(""));
  const std::string v = value(gw_.direct, {gw_.http[1], gw_.http[2]});
  EXPECT_EQ(connect("CONNECT", v), "ERROR\n-141\n");
  EXPECT_NE(portTable().find(tableKey(v) + "=" + std::to_string(gw_.http[1])), std::string::npos)
      << portTable();
  EXPECT_EQ(search("SEARCH", v + ":1234"), "ERROR\n-102\n");
}

TEST_F(SesmondConnect, ShortHttpAnswersAreDroppedUpToThreeSends) {
  makePki();
  ASSERT_NO_FATAL_FAILURE(startGateway({"--fault", "direct=refuse"}));
  ASSERT_NO_FATAL_FAILURE(startSesmond(""));
  // Two answers of at most 9 characters: the third send of the same message carries it.
  ASSERT_NO_FATAL_FAILURE(fault("http-short=2\n"));
  const std::string first = value(gw_.direct, {gw_.http[0], gw_.http[1]});
  ASSERT_EQ(connect("CONNECT", first).substr(0, 3), "OK\n") << sandbox().output("Sesmond", true);
  EXPECT_NE(portTable().find(tableKey(first) + "=" + std::to_string(gw_.http[0])),
            std::string::npos)
      << portTable();
  // Three: after the direct attempt (CONNECTDIRECT makes it first) the first port gives no
  // answer (-204) and the next one carries the handshake.
  ASSERT_NO_FATAL_FAILURE(fault("http-short=3\n"));
  const std::string second = value(gw_.direct, {gw_.http[2], gw_.http[1]});
  ASSERT_EQ(connect("CONNECTDIRECT", second).substr(0, 3), "OK\n") << sandbox().output("Sesmond", true);
  EXPECT_NE(portTable().find(tableKey(second) + "=" + std::to_string(gw_.http[1])),
            std::string::npos)
      << portTable();
}

TEST_F(SesmondConnect, ProxyWithBasicAuthenticationAfterTheUserGivesCredentials) {
  makePki();
  ASSERT_NO_FATAL_FAILURE(startGateway({"--fault", "direct=refuse"}));
  std::string why;
  auto proxy = qz::testing::TinyProxy::start(sandbox(), {"proxyuser", "proxy-Secret-9"}, &why);
  ASSERT_TRUE(proxy) << why;
  const std::string credentials =
      R"({"on":"dialog","template":4700,"do":[{"set_text":4702,"text":"proxyuser"},)"
      R"({"set_text":4703,"text":"proxy-Secret-9"},{"click":1}]})"
      "\n";
  ASSERT_NO_FATAL_FAILURE(startSesmond(credentials, {{"http_proxy", proxy->url()}}));
  const std::string v = value(gw_.direct, {gw_.http[0]});
  const std::string reply = connect("CONNECT", v);
  ASSERT_EQ(reply.substr(0, 3), "OK\n") << reply << sandbox().output("Sesmond", true);
  EXPECT_NE(gatewayGet("/_test/agents").find(kAgent), std::string::npos);
  const std::string ui = transcript();
  EXPECT_NE(ui.find("4700"), std::string::npos) << "the credential dialog was shown";
  EXPECT_EQ(ui.find("proxy-Secret-9"), std::string::npos) << "the password reached the transcript";
}

// ---- The certificate callbacks ------------------------------------------------------------------

TEST_F(SesmondConnect, PasswordLimitsReachTheDialog) {
  makePki();
  ASSERT_NO_FATAL_FAILURE(startGateway({"--policy", "*=required"}));
  // A wrong password, then the password dialog asks again: its text names the attempt and the
  // limit; cancelling it ends the handshake (-110).
  ASSERT_NO_FATAL_FAILURE(startSesmond(
      chooseUser2("wrong") + R"({"on":"dialog","template":5120,"do":[{"click":2}]})" + "\n"));
  struct Case {
    std::optional<std::string> limitPwd;
    std::string shown;
  };
  const Case cases[] = {{"5", "(2/5)"}, {std::nullopt, "(2/3)"}, {"0;0", "(2/3)"}};
  const std::string v = value(gw_.direct, {gw_.http[0]});
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limitPwd.value_or("none"));
    EXPECT_EQ(connect("CONNECT", v, "1234", "FALSE;0;0;0;0;NULL;NULL;", c.limitPwd),
              "ERROR\n-110\n");
    const std::string ui = transcript();
    const std::size_t at = ui.find(c.shown, seen);
    ASSERT_NE(at, std::string::npos) << ui.substr(seen);
    seen = at + 1;
  }
}

TEST_F(SesmondConnect, SavedSiteCertificateAndKeptSecrets) {
  makePki();
  ASSERT_NO_FATAL_FAILURE(startGateway({"--policy", "*=required"}));
  // Two selection dialogs at most: a third one would fail the strict UI.
  ASSERT_NO_FATAL_FAILURE(startSesmond(chooseUser2(kUser2Password, 2)));
  const std::string v = value(gw_.direct, {gw_.http[0]});
  auto dialogsShown = [this] {
    std::istringstream in(transcript());
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      n += line.find("dialog_opened") != std::string::npos &&
           line.find("5110") != std::string::npos;
    return n;
  };
  // secOption 0x50 (saved copy first, report secrets); field 5 the storage bits of the hard
  // disk (0x10) and of the saved copy's location 2 (0x40).
  const std::string keep = "FALSE;0;0;80;80;NULL;NULL;";

  const std::string first = connect("CONNECT", v, "1111", keep);
  ASSERT_EQ(first.substr(0, 3), "OK\n") << first << sandbox().output("Sesmond", true);
  EXPECT_EQ(recordOf(first).at("LOCATION"), "0");
  EXPECT_EQ(recordOf(first).at("ENCPWD"), "") << "a connect reply never carries secrets";
  const auto fetched = recordOf(search("FETCH", v + ":1111"));
  const std::string encrypted = fetched.at("ENCPWD");
  EXPECT_FALSE(encrypted.empty());
  EXPECT_EQ(encrypted.find(kUser2Password), std::string::npos);

  // The second connect to the site takes the saved copy without a dialog: location 2, and the
  // remembered password is kept encrypted again.
  const std::string second = connect("CONNECT", v, "2222", keep);
  ASSERT_EQ(second.substr(0, 3), "OK\n") << second << sandbox().output("Sesmond", true);
  EXPECT_EQ(recordOf(second).at("LOCATION"), "2");
  EXPECT_EQ(dialogsShown(), 1);
  EXPECT_FALSE(recordOf(search("FETCH", v + ":2222")).at("ENCPWD").empty());

  // Field 5 of 0 with the hard disk: the secrets are dropped (secOption 64).
  const std::string third = connect("CONNECT", v, "3333", "FALSE;0;0;64;0;NULL;NULL;");
  ASSERT_EQ(third.substr(0, 3), "OK\n") << third << sandbox().output("Sesmond", true);
  EXPECT_EQ(recordOf(search("FETCH", v + ":3333")).at("ENCPWD"), "");
  EXPECT_EQ(dialogsShown(), 2);
  EXPECT_EQ(endSesmond(), 0) << sandbox().output("Sesmond", true);
}

TEST_F(SesmondConnect, RejectedServerCertificateShowsTheErrorDialog) {
  makePki(/*install=*/false);  // no trust root on this machine
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const std::string v = value(gw_.direct, {gw_.http[0]});
  ASSERT_NO_FATAL_FAILURE(
      startSesmond(R"({"on":"dialog","template":4015,"do":[{"click":2}]})" "\n"));
  EXPECT_EQ(connect("CONNECT", v), "ERROR\n-120\n") << "Stop";
  EXPECT_EQ(endSesmond(), 0) << sandbox().output("Sesmond", true);
  ASSERT_NO_FATAL_FAILURE(
      startSesmond(R"({"on":"dialog","template":4015,"do":[{"click":1}]})" "\n"));
  const std::string accepted = connect("CONNECT", v);
  EXPECT_EQ(accepted.substr(0, 3), "OK\n")
      << "Continue: " << accepted << sandbox().output("Sesmond", true);
  const std::string ui = transcript();
  EXPECT_NE(ui.find("4015"), std::string::npos) << ui;
}

}  // namespace
}  // namespace qz::sesmond
