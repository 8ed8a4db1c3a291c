// The in-process gateway of the unit tests: ephemeral loopback ports, upload and download roots
// in the test's sandbox, no secure channel (sessions are added through the API).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qz/gateway/gateway.h"
#include "qz/testing/sandbox.h"
#include "support.h"

namespace gwtest {

class GatewayTest : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    uploadRoot = sandbox().dir() + "/uploads";
    downloadRoot = sandbox().dir() + "/downloads";
    std::filesystem::create_directories(uploadRoot);
    std::filesystem::create_directories(downloadRoot);
  }
  void TearDown() override {
    if (gateway) gateway->stop();
    gateway.reset();
    SandboxTest::TearDown();
  }

  qz::gateway::GatewayConfig config() const {
    qz::gateway::GatewayConfig c;
    c.transfer.uploadRoot = uploadRoot;
    c.transfer.downloadRoot = downloadRoot;
    return c;
  }

  // Starts (or restarts) the gateway with a configuration.
  void start(qz::gateway::GatewayConfig c) {
    if (gateway) gateway->stop();
    gateway.reset();
    std::string reason;
    gateway = qz::gateway::Gateway::start(
        std::move(c), {}, [this](std::string_view line) { remember(line); }, reason);
    ASSERT_TRUE(gateway) << reason;
  }
  void start() { start(config()); }

  std::uint16_t port() const { return gateway->httpPorts().at(0); }

  void writeDownload(const std::string& name, const std::string& content) {
    std::ofstream(downloadRoot + "/" + name, std::ios::binary) << content;
  }
  std::string readUpload(const std::string& name) const {
    std::ifstream in(uploadRoot + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> uploadRootEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(uploadRoot))
      names.push_back(e.path().filename().string());
    return names;
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  std::string uploadRoot, downloadRoot;
  std::unique_ptr<qz::gateway::Gateway> gateway;

 private:
  void remember(std::string_view line) {
    std::lock_guard lock(logMutex_);
    log_.emplace_back(line);
  }
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

// Deterministic file content of n bytes (every byte value occurs).
inline std::string content(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  return s;
}

}  // namespace gwtest
