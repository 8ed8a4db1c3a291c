// The process-level fixture of the file transfers: a sandbox with the staged and registered
// package, the test PKI, the reference gateway (qz-gateway, no client certificate asked), the
// real Sesmond.exe and the script host qzhost playing the page. Each test gets its own sandbox
// and network namespace; the UI rules file (QZ_UI=strict:FILE) covers Sesmond.exe and qzhost,
// so any dialog a test did not plan for fails it.
//
// Use: setRules(...) (optional; the progress dialog is always accepted), startGateway(),
// startSesmond(), optionally startProxy(), then runHost(script[, env]) as many times as needed
// (startHost and finishHost run several at once).
// Local files of the page live under C:\Data (pageFile / writePageFile); the gateway stores
// uploads in upRoot() and serves downloads from downRoot(). uploadEx / downloadEx / the multi
// forms write the script line of one call against the running gateway; uiEvents() reads the UI
// transcript of every process of the sandbox.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qz/testing/sandbox.h"
#include "qz/testing/tinyproxy.h"
#include "qz/gateway/net.h"
#include "support.h"
#include "test_support.h"

namespace qz::filectl::test_support {

inline constexpr const char* kInstallFolder = "C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\";
inline constexpr const char* kPageFolder = "C:\\Data\\";
inline constexpr std::chrono::seconds kProcessWait{120};  // bounds a hang; never a speed
inline constexpr uint16_t kManagerPort = 3303;

// The progress dialog runs until its worker ends it; accepted in every test.
inline constexpr const char* kProgressDialogRule = R"({"on":"dialog","template":203,"do":[]})";

// One qzhost run: its exit code and one parsed JSON object per output line.
struct HostRun {
  pid_t pid = -1;
  int exitCode = -1;
  std::vector<nlohmann::json> lines;
  std::string raw;
  std::string err;

  // The line of the n-th command (0-based) or an empty object.
  const nlohmann::json& line(std::size_t n) const {
    static const nlohmann::json none = nlohmann::json::object();
    return n < lines.size() ? lines[n] : none;
  }
  std::string result(std::size_t n) const {
    const auto& r = line(n).value("result", nlohmann::json());
    return r.is_string() ? r.get<std::string>() : r.dump();
  }
  int code(std::size_t n) const { return line(n).value("LastErrCode", -99999); }
};

class TransferProcessTest : public qz::testing::ProcessSandboxTest {
 protected:
  void SetUp() override {
    ProcessSandboxTest::SetUp();
    stageForNotices(sandbox());
    std::filesystem::create_directories(upRoot());
    std::filesystem::create_directories(downRoot());
    std::filesystem::create_directories(sandbox().hostPath(kPageFolder));
    setRules("");
    makePki();
  }

  void TearDown() override {
    proxy_.reset();
    if (sesmondPid_ > 0) {
      ::kill(sesmondPid_, SIGTERM);
      (void)sandbox().waitFor(sesmondPid_, kProcessWait);
    }
    if (gatewayPid_ > 0) {
      ::kill(gatewayPid_, SIGTERM);
      (void)sandbox().waitFor(gatewayPid_, kProcessWait);
    }
    ProcessSandboxTest::TearDown();
  }

  std::string dir() { return sandbox().dir(); }
  std::string upRoot() { return dir() + "/up"; }
  std::string downRoot() { return dir() + "/down"; }
  std::string installed(const std::string& name) {
    return sandbox().hostPath(std::string(kInstallFolder) + name);
  }

  // A page file: its Windows path, and the host file behind it.
  static std::string pageFile(const std::string& name) { return kPageFolder + name; }
  std::string hostOf(const std::string& windowsPath) { return sandbox().hostPath(windowsPath); }
  std::string writePageFile(const std::string& name, const std::string& content) {
    std::ofstream(hostOf(pageFile(name)), std::ios::binary) << content;
    return pageFile(name);
  }
  void writeDownload(const std::string& name, const std::string& content) {
    std::ofstream(downRoot() + "/" + name, std::ios::binary) << content;
  }

  // The UI rules of Sesmond.exe and qzhost from now on: the progress dialog rule plus these
  // JSON lines.
  void setRules(const std::string& rules) {
    const std::string file = dir() + "/rules.jsonl";
    std::ofstream(file) << kProgressDialogRule << "\n" << rules;
    sandbox().setEnv("QZ_UI", "strict:" + file);
  }

  void makePki() {
    const pid_t pid =
        sandbox().spawn({std::string(QZ_BINARY_DIR) + "/bin/qz-testpki", "--out", dir() + "/pki",
                         "--iterations", "1000", "--install"},
                        {.outputName = "testpki"});
    const auto st = sandbox().waitFor(pid, kProcessWait);
    ASSERT_TRUE(st && st->exited && st->code == 0) << sandbox().output("testpki", true);
  }

  // qz-gateway with one HTTP port (no client certificate asked), test sessions allowed.
  void startGateway(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{std::string(QZ_BINARY_DIR) + "/bin/qz-gateway",
                                  "--pki", dir() + "/pki", "--direct-port", "0",
                                  "--http-ports", "0", "--upload-root", upRoot(),
                                  "--download-root", downRoot(), "--allow-test-sessions"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    gatewayPid_ = sandbox().spawn(argv, {.outputName = "gateway"});
    std::string out;
    const auto end = std::chrono::steady_clock::now() + kProcessWait;
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = sandbox().output("gateway");
    }
    unsigned direct = 0, http = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "READY direct=%u http=%u", &direct, &http), 2)
        << out << sandbox().output("gateway", true);
    directPort_ = static_cast<uint16_t>(direct);
    httpPort_ = static_cast<uint16_t>(http);
  }

  // The gateway address a page passes (host, direct port, HTTP port).
  std::string xaddr() const {
    return "127.0.0.1:" + std::to_string(directPort_) + ":" + std::to_string(httpPort_);
  }
  uint16_t httpPort() const { return httpPort_; }

  // Faults of the gateway at run time (lines of POST /_test/fault).
  void fault(const std::string& lines) {
    auto r = gwtest::roundTrip(httpPort_, gwtest::request("POST", "/_test/fault", lines));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  std::string gatewayGet(const std::string& target) {
    auto r = gwtest::roundTrip(httpPort_, gwtest::request("GET", target));
    return r ? r->body : "<no answer>";
  }

  void startSesmond() {
    sesmondPid_ = sandbox().spawn({installed("Sesmond.exe")}, {.outputName = "Sesmond"});
    const auto end = std::chrono::steady_clock::now() + kProcessWait;
    while (std::chrono::steady_clock::now() < end) {
      if (listening(kManagerPort)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "Sesmond.exe did not listen: " << sandbox().output("Sesmond", true);
  }

  // A tinyproxy in the test's namespace (Basic authentication when a user is given). Marks the
  // test skipped when the program is not installed (the caller returns on IsSkipped()).
  void startProxy(const std::string& user, const std::string& password) {
    if (!qz::testing::TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
    std::string why;
    proxy_ = qz::testing::TinyProxy::start(sandbox(), {user, password}, &why);
    ASSERT_TRUE(proxy_) << why;
  }
  qz::testing::TinyProxy& proxy() { return *proxy_; }

  // Runs qzhost on the script; the lines of its output parsed. `env` applies to this qzhost run
  // only (a value of nullopt removes the variable); the earlier values are restored after the
  // start.
  using Env = std::map<std::string, std::optional<std::string>>;
  HostRun runHost(const std::string& script, const Env& env = {}) {
    return finishHost(startHost(script, env));
  }

  // The two halves of runHost, for several qzhost processes at the same time: startHost returns
  // at once, finishHost waits for that qzhost and reads its output.
  struct StartedHost {
    pid_t pid = -1;
    std::string name;
  };
  StartedHost startHost(const std::string& script, const Env& env = {}) {
    const std::string name = "qzhost-" + std::to_string(++runs_);
    const std::string path = dir() + "/" + name + ".txt";
    std::ofstream(path, std::ios::binary) << script;
    Env saved;
    for (const auto& [key, value] : env) {
      const char* old = std::getenv(key.c_str());
      saved[key] = old ? std::optional<std::string>(old) : std::nullopt;
      sandbox().setEnv(key, value);
    }
    const pid_t pid = sandbox().spawn({QZ_QZHOST, path}, {.detached = false, .outputName = name});
    for (const auto& [key, value] : saved) sandbox().setEnv(key, value);
    return {pid, name};
  }
  HostRun finishHost(const StartedHost& host) {
    HostRun r;
    r.pid = host.pid;
    const auto status = sandbox().waitFor(r.pid, kProcessWait);
    EXPECT_TRUE(status && status->exited) << "qzhost did not end";
    if (status && status->exited) r.exitCode = status->code;
    r.raw = sandbox().output(host.name);
    r.err = sandbox().output(host.name, true);
    std::istringstream in(r.raw);
    std::string line;
    while (std::getline(in, line)) r.lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return r;
  }

  // A script word with the host's quoting (single quotes; a quote inside is closed, escaped and
  // reopened).
  static std::string word(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  std::string readHost(const std::string& hostFile) { return readHostFile(hostFile); }

  // Script lines of the transfer calls against the running gateway (texts quoted for the host).
  std::string uploadEx(const std::string& localPath, int option = 0) const {
    return "call FileUploadEx " + word(xaddr()) + " /upload '' 127.0.0.1 " +
           std::to_string(httpPort_) + " " + word(localPath) + " '' " + std::to_string(option) +
           "\n";
  }
  std::string multiUpload(const std::string& list, int option = 0) const {
    return "call MultiFileUpload " + word(xaddr()) + " /upload '' 127.0.0.1 " +
           std::to_string(httpPort_) + " " + word(list) + " '' " + std::to_string(option) + "\n";
  }
  std::string downloadEx(const std::string& name, const std::string& downloadDir,
                         int option) const {
    return "call FileDownloadEx " + word(xaddr()) + " /download '' 127.0.0.1 " +
           std::to_string(httpPort_) + " " + word(name) + " " + word(downloadDir) + " '' '' " +
           std::to_string(option) + "\n";
  }
  std::string multiDownload(const std::string& list, const std::string& downloadDir,
                            int option = 0) const {
    return "call MultiFileDownload " + word(xaddr()) + " /download '' 127.0.0.1 " +
           std::to_string(httpPort_) + " " + word(list) + " " + word(downloadDir) + " '' " +
           std::to_string(option) + "\n";
  }

  // Associates files ending in ".<extension>" with a program, as an installer registers a file
  // type: HKCR\.<extension> -> a ProgID whose shell\open\command starts `program` (a host path)
  // with `arguments` and the file's path.
  void associate(const std::string& extension, const std::string& program,
                 const std::string& arguments) {
    const std::string progId = "QzTest." + extension + "file";
    const std::string command = "\"" + windowsForm(program) + "\" " + arguments + " \"%1\"";
    regSet("HKCR\\." + extension, "REG_SZ", progId);
    regSet("HKCR\\" + progId + "\\shell\\open\\command", "REG_SZ", command);
  }

  // The UI transcript's events of one kind, from every process of the sandbox.
  std::vector<nlohmann::json> uiEvents(const std::string& event) {
    std::vector<nlohmann::json> out;
    std::istringstream in(readHostFile(sandbox().uiLog()));
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == event) out.push_back(std::move(j));
    }
    return out;
  }
  // The dialogs of one template that opened.
  std::size_t dialogsOpened(int templateId) {
    std::size_t n = 0;
    for (const auto& e : uiEvents("dialog_opened")) n += e.value("template", 0) == templateId;
    return n;
  }

 private:
  // The Windows form of a host path outside the drives' folders (drive Z: is the host's root).
  static std::string windowsForm(const std::string& hostPath) {
    std::string out = "Z:" + hostPath;
    for (char& c : out) c = c == '/' ? '\\' : c;
    return out;
  }
  void regSet(const std::string& key, const std::string& type, const std::string& value) {
    const pid_t pid = sandbox().spawn(
        {std::string(QZ_BINARY_DIR) + "/bin/qz_reg", "set", key, "@", type, value},
        {.outputName = "qz_reg"});
    const auto st = sandbox().waitFor(pid, kProcessWait);
    ASSERT_TRUE(st && st->exited && st->code == 0) << sandbox().output("qz_reg", true);
  }

  static bool listening(uint16_t port) {
    qz::gateway::Fd fd;
    return qz::gateway::connectLoopback(port, std::chrono::milliseconds(200), fd) == 0;
  }

  std::unique_ptr<qz::testing::TinyProxy> proxy_;
  pid_t gatewayPid_ = -1;
  pid_t sesmondPid_ = -1;
  uint16_t directPort_ = 0;
  uint16_t httpPort_ = 0;
  int runs_ = 0;
};

}  // namespace qz::filectl::test_support
