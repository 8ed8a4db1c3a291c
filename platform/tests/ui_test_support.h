// Shared fixture of the UI tests: a sandbox (QZ_UI=strict, transcript in ui.jsonl), strict
// failures captured instead of aborting, and the transcript read back as JSON objects.
#pragma once

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qz/plat/ui.h"
#include "qz/testing/sandbox.h"

namespace qz::testing {

class UiTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    plat::setUiProvider(nullptr);
    previous_ = plat::setStrictFailureHandler([this](const std::string& m) {
      std::lock_guard lock(mutex_);
      failures_.push_back(m);
    });
  }
  void TearDown() override {
    plat::setStrictFailureHandler(previous_);
    plat::setUiProvider(nullptr);
    SandboxTest::TearDown();
  }

  std::vector<std::string> strictFailures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

  std::string transcriptText() {
    std::ifstream in(sandbox().uiLog());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<nlohmann::json> transcript(const std::string& event = {}) {
    std::vector<nlohmann::json> out;
    std::ifstream in(sandbox().uiLog());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (event.empty() || j.value("event", "") == event) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> failures_;
  plat::StrictFailureHandler previous_;
};

}  // namespace qz::testing
