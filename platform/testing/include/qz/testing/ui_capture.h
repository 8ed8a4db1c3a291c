// Strict UI for one test: every UI event without a rule is collected as a failure instead of
// aborting the process, and the user is played by rules built in C++.
//
// A StrictUiCapture owns the process's strict-failure handler and UI provider while it lives: the
// constructor drops any provider left behind (back to QZ_UI, read again at the next use) and
// installs a handler that collects the messages; the destructor puts the previous handler back
// and drops the provider again. One capture at a time per process. The handler may be called
// from any thread, and a call still running when the capture ends stays safe (the collected
// messages are shared with it). Fixtures keep it from SetUp to TearDown and expect no failures
// there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qz/plat/ui.h"

namespace qz::testing {

class StrictUiCapture {
 public:
  StrictUiCapture();
  ~StrictUiCapture();
  StrictUiCapture(const StrictUiCapture&) = delete;
  StrictUiCapture& operator=(const StrictUiCapture&) = delete;

  // The messages collected so far, oldest first.
  std::vector<std::string> failures() const;
  // The same, and forgets them.
  std::vector<std::string> takeFailures();

  // Plays the user by these rules (first match wins); any message box, dialog or popup menu they
  // do not cover is a strict failure. An empty list means no UI may appear at all.
  void play(std::vector<plat::DialogRule> rules);
  void play(plat::UiScript script);

 private:
  struct Collected;
  std::shared_ptr<Collected> collected_;
  plat::StrictFailureHandler previous_;
};

}  // namespace qz::testing
