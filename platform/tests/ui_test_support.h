// Shared fixture of the UI tests: a sandbox (QZ_UI=strict, transcript in ui.jsonl), strict
// failures captured instead of aborting, and the transcript read back as JSON objects.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qz/plat/ui.h"
#include "qz/testing/sandbox.h"
#include "qz/testing/ui_capture.h"

namespace qz::testing {

class UiTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ui_.emplace();
  }
  void TearDown() override {
    ui_.reset();
    SandboxTest::TearDown();
  }

  std::vector<std::string> strictFailures() { return ui_ ? ui_->failures() : std::vector<std::string>{}; }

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
  std::optional<StrictUiCapture> ui_;
};

}  // namespace qz::testing
