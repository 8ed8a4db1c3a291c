// The strict UI of tests; see qz/testing/ui_capture.h.
#include "qz/testing/ui_capture.h"

#include <mutex>
#include <utility>

namespace qz::testing {

// Holds the strict UI failures, shared between the capture and the handler it installs. The
// handler adds messages from any thread under the mutex, and the test reads or takes them under
// the same mutex.
struct StrictUiCapture::Collected {
  std::mutex mutex;
  std::vector<std::string> messages;
};

StrictUiCapture::StrictUiCapture() : collected_(std::make_shared<Collected>()) {
  plat::setUiProvider(nullptr);
  // The handler holds its own reference: the platform calls a copy of it outside its lock.
  previous_ = plat::setStrictFailureHandler([collected = collected_](const std::string& message) {
    std::lock_guard lock(collected->mutex);
    collected->messages.push_back(message);
  });
}

StrictUiCapture::~StrictUiCapture() {
  // The previous handler goes back first, so new failures no longer reach this capture when its
  // provider is dropped.
  plat::setStrictFailureHandler(std::move(previous_));
  plat::setUiProvider(nullptr);
}

std::vector<std::string> StrictUiCapture::failures() const {
  std::lock_guard lock(collected_->mutex);
  return collected_->messages;
}

std::vector<std::string> StrictUiCapture::takeFailures() {
  std::lock_guard lock(collected_->mutex);
  // Copying and emptying under one lock means no message is lost or returned twice.
  return std::exchange(collected_->messages, {});
}

void StrictUiCapture::play(std::vector<plat::DialogRule> rules) {
  plat::UiScript script;
  for (auto& rule : rules) script.add(std::move(rule));
  play(std::move(script));
}

void StrictUiCapture::play(plat::UiScript script) {
  // Replaces the provider, so a later call discards the earlier rules.
  plat::setUiProvider(plat::makeScriptedProvider(std::move(script), plat::Unmatched::Fail));
}

}  // namespace qz::testing
