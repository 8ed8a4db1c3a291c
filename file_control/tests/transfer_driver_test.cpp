// The transfer driver, in-process: DataProcess with its progress dialog (texts, statuses and the
// bar), the final messages and their results, Cancel and Esc while the worker is blocked in a
// real HTTP call to a silent loopback listener, option 0x40, the owner, one transfer at a time,
// and the file name fields. Workers are small scripted functions; the user is played by UI rules
// under a strict provider, so an unexpected dialog fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qz/filectl/control_state.h"
#include "qz/filectl/errors.h"
#include "qz/filectl/transfer.h"
#include "qz/plat/dialog.h"
#include "qz/plat/socket.h"
#include "qz/plat/thread.h"
#include "qz/plat/ui.h"
#include "qz/plat/window.h"
#include "qz/testing/sandbox.h"
#include "qzv/language.h"
#include "test_support.h"

namespace qz::filectl {
namespace {

using test_support::RecordingSink;
namespace http = plat::http;

// Stand-ins for two control objects.
const int kControlObjects[2] = {};
// Only the address matters as the owner's identity. The second element plays another control in
// the test that starts two transfers.
const void* const kOwner = &kControlObjects[0];

// The buffer starts zeroed, so an id for which the call writes nothing yields an empty string. The
// wording depends on the language in force, which SetUp sets to English before a test body runs.
std::string catalogueText(int id) {
  char buffer[kErrMsgSize] = {};
  (void)VRQZ_LoadString(0, nullptr, id, 0, buffer, sizeof buffer);
  return buffer;
}

// A missing control gives "<no control>" instead of an empty text, so a check that expects "" also
// proves that the control exists.
std::string itemText(HWND dialog, int id) {
  auto text = plat::dialogItemText(dialog, id);
  return text ? *text : "<no control>";
}

// The rule engine, with the progress dialogs it showed recorded as they opened and closed.
class RecordingProvider : public plat::UiProvider {
 public:
  // With Unmatched::Fail, a dialog that no rule in the script covers counts as a failure. This is
  // what makes an unplanned dialog visible to the tests.
  explicit RecordingProvider(plat::UiScript script)
      : inner_(plat::makeScriptedProvider(std::move(script), plat::Unmatched::Fail)) {}
  // Message boxes are passed on without being recorded, so `opened` and `closed` hold dialogs
  // alone.
  int messageBox(const plat::MessageBoxRequest& request) override {
    return inner_->messageBox(request);
  }
  void dialogEvent(const plat::DialogView& dialog, plat::DialogEvent event,
                   plat::DialogUser& user) override {
    {
      // The lock covers the recording and is released before the event is forwarded. Handling an
      // event may act on the dialog, and a nested event on the same thread would otherwise lock
      // this non-recursive mutex twice.
      std::lock_guard lock(mutex_);
      // The view is copied at the moment of the event: `opened` keeps the dialog's starting texts,
      // `closed` its last texts and its result.
      if (event == plat::DialogEvent::Opened) opened.push_back(dialog);
      if (event == plat::DialogEvent::Closed) closed.push_back(dialog);
    }
    inner_->dialogEvent(dialog, event, user);
  }
  // Both lists are public and carry no lock of their own for readers. The tests read them after
  // DataProcess has returned.
  std::vector<plat::DialogView> opened;
  std::vector<plat::DialogView> closed;

 private:
  std::shared_ptr<plat::UiProvider> inner_;
  std::mutex mutex_;
};

// The progress dialog runs until its code ends it: a rule without actions covers it.
plat::DialogRule coverProgressDialog() {
  plat::DialogRule rule;
  rule.templateId = progressdlg::Template;
  return rule;
}

// Each test has its own module state, error sink and provider. DataProcess runs on the test's
// thread, and the lambdas passed to it act as the worker and drive the Transfer directly.
class TransferDriverTest : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    (void)VRQZ_SetLanguage(QZV_LANG_ENGLISH);
    (void)plat::setStrictFailureHandler([this](const std::string& why) {
      // The lock lets the handler be called from a worker's thread as well as from the test's own.
      std::lock_guard lock(failuresMutex_);
      failures_.push_back(why);
    });
    // The default suits tests in which the visible dialog appears and nobody touches it. A test
    // with other needs calls useRules again before its transfer.
    useRules({coverProgressDialog()});
  }
  void TearDown() override {
    // The provider and the handler are taken out before the failures are read. The handler
    // captures `this`, so leaving it installed would let it outlive the fixture.
    plat::setUiProvider(nullptr);
    (void)plat::setStrictFailureHandler(nullptr);
    // front() is evaluated only when the expectation fails, that is, when the list holds at least
    // one entry.
    EXPECT_TRUE(failures_.empty()) << failures_.front();
    SandboxTest::TearDown();
  }

  // Each call installs a fresh provider, so `opened` and `closed` start empty again. The table
  // tests rely on this when they expect exactly one dialog per case. An empty rule list leaves no
  // dialog covered.
  void useRules(std::vector<plat::DialogRule> rules) {
    plat::UiScript script;
    for (auto& r : rules) script.add(std::move(r));
    provider_ = std::make_shared<RecordingProvider>(std::move(script));
    plat::setUiProvider(provider_);
  }

  // By default this is an upload with the visible dialog. The request points at sink_ and its
  // lastErrCode captures `this`, so it must not outlive the fixture.
  TransferRequest request(int mode = kTransferUpload, uint32_t option = 0) {
    TransferRequest r;
    r.owner = kOwner;
    r.mode = mode;
    r.option = option;
    r.description = "Quarterly report";
    r.fileNameField = "C:\\Data\\report.txt";
    r.errors = &sink_;
    // The latest recorded code wins, and the preset counts only while nothing has been recorded.
    // With a preset of -3009 and an empty sink this returns -3009; once -3002 is recorded it
    // returns -3002.
    r.lastErrCode = [this] { return sink_.codes.empty() ? presetError_ : sink_.codes.back(); };
    return r;
  }

  ModuleState module_;
  RecordingSink sink_;
  // Plays the error code the control already holds when the transfer starts. It has no effect once
  // sink_ has recorded a code.
  int presetError_ = 0;
  std::shared_ptr<RecordingProvider> provider_;
  std::mutex failuresMutex_;
  std::vector<std::string> failures_;
};

// ---- The final messages -------------------------------------------------------------------------

TEST_F(TransferDriverTest, EachFinalMessageGivesItsResultWithAndWithoutTheDialog) {
  struct Case {
    const char* what;
    int mode;
    std::function<void(Transfer&)> finish;
    int presetError;
    INT_PTR result;
    std::vector<int> errors;  // what the driver sets
    std::string status;       // 201 when the visible dialog closed
  };
  const std::string sent = catalogueText(kTextUploadDone);
  const std::string received = catalogueText(kTextDownloadDone);
  // A failure returns its own code unless the last error is -3009 or -3010, which turns the result
  // into 2; a last error of -3002 leaves -1 as it is. An abort with 24 gives 3 and sets no error,
  // and one with -3009 gives 2 and sets it. The other abort codes here are both set and returned.
  // A worker that returns without a final message counts as -1.
  const std::vector<Case> cases = {
      {"ok upload", kTransferUpload, [](Transfer& t) { t.finishOk(); }, 0, 0, {}, sent},
      {"ok download", kModeSave, [](Transfer& t) { t.finishOk(); }, 0, 0, {}, received},
      {"fail -1", kTransferUpload, [](Transfer& t) { t.finishFail(-1); }, -3002, -1, {}, ""},
      {"fail -13", kTransferUpload, [](Transfer& t) { t.finishFail(-13); }, 0, -13, {}, ""},
      {"fail after -3009", kTransferUpload, [](Transfer& t) { t.finishFail(-1); }, -3009, 2, {}, ""},
      {"fail after -3010", kModeAsk, [](Transfer& t) { t.finishFail(-1); }, -3010, 2, {}, ""},
      {"abort 24", kTransferUpload, [](Transfer& t) { t.finishAbort(24); }, 0, 3, {}, ""},
      {"abort -3009", kTransferUpload, [](Transfer& t) { t.finishAbort(-3009); }, 0, 2, {-3009}, ""},
      {"abort -305", kTransferUpload, [](Transfer& t) { t.finishAbort(-305); }, 0, -305, {-305}, ""},
      {"abort 12", kModeAsk, [](Transfer& t) { t.finishAbort(12); }, 0, 12, {12}, ""},
      {"no final message", kTransferUpload, [](Transfer&) {}, 0, -1, {}, ""},
  };
  // Compared with the worker's thread below: with the dialog hidden the worker runs on the
  // caller's own thread, with it visible on another one.
  const auto caller = std::this_thread::get_id();
  for (const bool hidden : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (hidden ? " (0x40)" : ""));
      // The hidden dialog needs no rule: it is never offered to the user.
      if (hidden) useRules({});
      else useRules({coverProgressDialog()});
      // Without this reset, a code recorded by the case before, such as -305, would hide this
      // case's presetError_.
      sink_ = {};
      presetError_ = c.presetError;
      // Stays empty if the worker is never called, which the ASSERT below catches before the value
      // is dereferenced.
      std::optional<std::thread::id> ranOn;
      const INT_PTR r = DataProcess(module_, request(c.mode, hidden ? option::NoDialog : 0),
                                    [&](Transfer& t) {
                                      ranOn = std::this_thread::get_id();
                                      c.finish(t);
                                    });
      EXPECT_EQ(r, c.result);
      EXPECT_EQ(sink_.codes, c.errors);
      ASSERT_TRUE(ranOn.has_value());
      EXPECT_EQ(*ranOn == caller, hidden);
      EXPECT_FALSE(module_.transfer.active());
      // A hidden dialog reaches the provider neither on opening nor on closing, so there is no
      // view to look at and the rest of the checks is skipped.
      if (hidden) {
        EXPECT_TRUE(provider_->opened.empty());
        continue;
      }
      // This has to be an ASSERT, because front() on an empty list would be undefined.
      ASSERT_EQ(provider_->closed.size(), 1u);
      const plat::DialogView& v = provider_->closed.front();
      // -99 is no result in the table, so a dialog that closed without a result fails the
      // comparison. The dialog's own result must equal what DataProcess returned.
      EXPECT_EQ(v.result.value_or(-99), c.result);
      EXPECT_EQ(v.control(progressdlg::Status)->text, c.status);
    }
  }
}

// ---- What the dialog shows ----------------------------------------------------------------------

TEST_F(TransferDriverTest, TheDialogShowsTitleHeadingDescriptionAndFileNameOfItsDirection) {
  struct Case {
    const char* what;
    int mode;
    uint32_t option;
    int title;
    int heading;
    // SetUp selects English, yet three cases expect the Korean literal on the button. Only the
    // multi-file upload expects the catalogue's text there.
    std::string cancel;
  };
  const std::vector<Case> cases = {
      {"upload", kTransferUpload, 0, kTextUploadTitle, kTextUploadHeading, "취소"},
      {"multi-file upload", kTransferUpload, option::MultiFile, kTextUploadTitle,
       kTextUploadHeading, catalogueText(kTextCancelButton)},
      {"download", kModeAsk, 0, kTextDownloadTitle, kTextDownloadHeading, "취소"},
      {"multi-file download", kModeSave, option::MultiFile, kTextDownloadTitle,
       kTextDownloadHeading, "취소"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    useRules({coverProgressDialog()});
    std::string shownDescription, shownNames;
    const INT_PTR r = DataProcess(module_, request(c.mode, c.option), [&](Transfer& t) {
      // Reads the texts kept in the module state while the transfer is still active. They must
      // agree with what the dialog's controls show.
      module_.transfer.withDisplay([&](TransferState::Display& d) {
        shownDescription = d.description;
        shownNames = d.fileNames;
      });
      t.finishOk();
    });
    EXPECT_EQ(r, 0);
    ASSERT_EQ(provider_->opened.size(), 1u);
    // This is the view from the opening event, so "0" on the bar and an empty status are the
    // starting values.
    const plat::DialogView& v = provider_->opened.front();
    EXPECT_EQ(v.templateId, progressdlg::Template);
    EXPECT_TRUE(v.modal);
    EXPECT_TRUE(v.visible);
    EXPECT_FALSE(v.awaitsUser);
    EXPECT_EQ(v.title, catalogueText(c.title));
    EXPECT_EQ(v.control(progressdlg::Heading)->text, catalogueText(c.heading));
    EXPECT_EQ(v.control(progressdlg::Description)->text, "Quarterly report");
    EXPECT_EQ(v.control(progressdlg::FileName)->text, "C:\\Data\\report.txt");
    EXPECT_EQ(v.control(progressdlg::Bar)->text, "0");
    EXPECT_EQ(v.control(progressdlg::Status)->text, "");
    EXPECT_EQ(v.control(progressdlg::Cancel)->text, c.cancel);
    EXPECT_EQ(shownDescription, "Quarterly report");
    EXPECT_EQ(shownNames, "C:\\Data\\report.txt");
  }
}

TEST_F(TransferDriverTest, StatusesFillTheirTextsAndTheBarCountsFinishedFiles) {
  const std::string sending = catalogueText(10236);
  const std::string receiving = catalogueText(10239);
  // Turns the format into the expected text, for example 50 into "50%" at the marker's place. If
  // the marker is absent, find gives npos and replace throws, so a changed catalogue text cannot
  // pass unnoticed.
  auto filled = [](std::string format, int percent) {
    // The catalogue holds "%d%%": the number and one percent sign.
    return format.replace(format.find("%d%%"), 4, std::to_string(percent) + "%");
  };
  // Used as a total to check that the percentage survives huge sizes: (kMax - 1) * 100 does not
  // fit in 64 bits, yet the expected value is 99. The same holds for the step with a total of 10
  // to the 18th.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Step {
    int status;
    uint64_t total;
    uint64_t current;
    // When empty, setFilesLeft is not called and the count stays as it was.
    std::optional<int> filesLeft;  // set before the status (multi-file)
    std::string status201;
    // The percentage is rounded down: 1 of 3 gives 33 and 2 of 3 gives 66. With several files,
    // each finished one adds 100. Of 3 files with 1 left after the current one, one is finished,
    // so 2 of 8 bytes gives 100 + 25 = 125; with 0 left, 2 of 3 bytes gives 200 + 66 = 266.
    std::string bar;
  };
  struct Case {
    const char* what;
    uint32_t option;
    int files;
    // The steps run in order within one transfer, so their expectations build on each other.
    // Statuses that only change the text leave the bar where the step before put it, as with the
    // 33 that stays through several steps.
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"one file",
       0,
       1,
       {
           {1, 0, 0, {}, catalogueText(10235), "0"},
           {2, 100, 50, {}, filled(sending, 50), "50"},
           {2, 3, 1, {}, filled(sending, 33), "33"},
           {3, 0, 0, {}, catalogueText(10237), "33"},
           {2, 0, 0, {}, catalogueText(10237), "33"},  // total 0: nothing changes
           {7, 10, 5, {}, catalogueText(10237), "33"},  // no such status
           {4, 0, 0, {}, catalogueText(10233), "33"},
           {5, 0, 0, {}, catalogueText(10238), "33"},
           {6, kMax, kMax - 1, {}, filled(receiving, 99), "99"},
           {6, 1000000000000000000ull, 999999999999999999ull, {}, filled(receiving, 99), "99"},
           {6, 4000000000ull, 4000000000ull, {}, filled(receiving, 100), "100"},
           {8, 0, 0, {}, catalogueText(10234), "100"},
       }},
      {"three files",
       option::MultiFile,
       3,
       {
           {10, 200, 100, 2, filled(sending, 50), "50"},
           {10, 200, 200, 2, filled(sending, 100), "100"},
           {10, 8, 2, 1, filled(sending, 25), "125"},
           {9, 3, 2, 0, filled(receiving, 66), "266"},
           {9, 0, 0, 0, filled(receiving, 66), "266"},
           {9, 10, 10, 0, filled(receiving, 100), "300"},
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferRequest r = request(kTransferUpload, c.option);
    r.files = c.files;
    std::vector<std::pair<std::string, std::string>> seen;
    EXPECT_EQ(DataProcess(module_, r,
                          [&](Transfer& t) {
                            for (const Step& s : c.steps) {
                              if (s.filesLeft) t.setFilesLeft(*s.filesLeft);
                              t.showProgress(s.status, s.total, s.current);
                              // The controls are read straight after showProgress on the worker's
                              // thread, so the update must have reached the dialog by the time
                              // that call returns.
                              seen.emplace_back(itemText(t.dialog(), progressdlg::Status),
                                                itemText(t.dialog(), progressdlg::Bar));
                            }
                            t.finishOk();
                          }),
              0);
    // Both lists are indexed together below, so their lengths must match first.
    ASSERT_EQ(seen.size(), c.steps.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen[i].first, c.steps[i].status201);
      EXPECT_EQ(seen[i].second, c.steps[i].bar);
    }
  }
}

TEST_F(TransferDriverTest, WithoutTheDialogNothingIsShownAndTheFileNameStillIsKept) {
  useRules({});
  std::string status, bar, description, name, kept;
  EXPECT_EQ(DataProcess(module_, request(kTransferUpload, option::NoDialog), [&](Transfer& t) {
              EXPECT_TRUE(t.hidden());
              // The dialog window still exists when hidden, which is why its controls can be read
              // below.
              EXPECT_FALSE(plat::isWindowVisible(t.dialog()));
              // Half of the total would show as 50 in a visible dialog. Here the status must stay
              // empty and the bar at "0", while the file name set next does reach both its control
              // and the kept display texts.
              t.showProgress(2, 100, 50);
              t.showFileName("next.txt");
              status = itemText(t.dialog(), progressdlg::Status);
              bar = itemText(t.dialog(), progressdlg::Bar);
              description = itemText(t.dialog(), progressdlg::Description);
              name = itemText(t.dialog(), progressdlg::FileName);
              module_.transfer.withDisplay([&](TransferState::Display& d) { kept = d.fileNames; });
              t.finishOk();
            }),
            0);
  EXPECT_EQ(status, "");
  EXPECT_EQ(bar, "0");
  EXPECT_EQ(description, "");
  EXPECT_EQ(name, "next.txt");
  EXPECT_EQ(kept, "next.txt");
  EXPECT_TRUE(provider_->opened.empty());
}

// ---- Cancel while the worker is blocked in HTTP --------------------------------------------------

// A loopback listener that takes connections (the kernel's backlog) and never answers.
class SilentListener {
 public:
  // Port 0 lets the system pick a free port, which is then read back. If a step fails, port_ stays
  // 0, and the test checks for that before using it.
  SilentListener() {
    auto s = plat::Socket::tcp();
    if (!s) return;
    socket_ = std::move(*s);
    if (!socket_.bind({plat::kLoopbackAddress, 0}) || !socket_.listen(8)) return;
    if (auto local = socket_.localAddress()) port_ = local->port;
  }
  int port() const { return port_; }

 private:
  // Declared before socket_, so that it is constructed first and destroyed last, and the socket
  // lives entirely within the library's use.
  plat::SocketLibraryUse sockets_;
  plat::Socket socket_;
  int port_ = 0;
};

TEST_F(TransferDriverTest, CancelOrEscDuringABlockedRequestEndsWithTwoJoinsTheWorkerAndSetsTheError) {
  struct Case {
    const char* what;
    int mode;
    plat::UserAction action;
    int error;
  };
  const std::vector<Case> cases = {
      {"Cancel, upload", kTransferUpload, plat::UserAction::click(progressdlg::Cancel), -3009},
      {"Esc, upload", kTransferUpload, plat::UserAction::close(), -3009},
      {"Cancel, download", kModeAsk, plat::UserAction::click(progressdlg::Cancel), -3010},
      {"Esc, download", kModeSave, plat::UserAction::close(), -3010},
  };
  SilentListener gateway;
  ASSERT_NE(gateway.port(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::DialogRule rule = coverProgressDialog();
    // The user acts only once the status shows "40%". The worker shows that text after it has
    // registered its request, so the cancel finds a request to act on.
    rule.when = {plat::DialogCondition::textHas(progressdlg::Status, "40%")};
    rule.actions = {c.action};
    useRules({rule});
    sink_ = {};
    std::atomic<bool> workerDone{false};
    // Stays empty if send succeeds or is never reached, and then differs from the expected cancel
    // error.
    std::optional<DWORD> sendError;
    // Starts as true, so the false expected below can only come from shouldContinue.
    bool continueAfter = true;
    const INT_PTR r = DataProcess(module_, request(c.mode), [&](Transfer& t) {
      HttpHandles handles;
      // A failing ASSERT leaves only this lambda. workerDone then stays false, and the checks
      // after DataProcess fail too.
      ASSERT_EQ(ConnectWinInet("127.0.0.1", gateway.port(), "/upload?q=sid", handles), 0);
      // Registers the request so that a cancel can end the blocked send. It is an unowned pointer,
      // so it is cleared again before handles.close() releases the request.
      t.setActiveRequest(handles.request.get());
      // Status 2 is a sending text and 6 a receiving one. 40 of 100 produces the "40%" that the
      // rule waits for.
      t.showProgress(c.mode == kTransferUpload ? 2 : 6, 100, 40);
      auto sent = handles.request->send("", "body\n");  // the gateway never answers
      if (!sent) sendError = sent.error();
      continueAfter = t.shouldContinue();
      t.setActiveRequest(nullptr);
      handles.close();
      sink_.setErrorCode(-3002, {});  // whatever the step reports, the outcome is the cancel
      t.finishFail(-1);
      // Set as the worker's very last step, so that finding it true after DataProcess shows the
      // worker was waited for.
      workerDone = true;
    });
    // The worker reported finishFail(-1), but the cancel decides the result.
    EXPECT_EQ(r, 2);
    EXPECT_TRUE(workerDone) << "DataProcess returned while the worker ran";
    EXPECT_EQ(sendError, std::optional<DWORD>(http::kErrorOperationCancelled));
    EXPECT_FALSE(continueAfter);
    ASSERT_FALSE(sink_.codes.empty());
    // The worker recorded -3002 before its final message, so the cancel code must be set again
    // after it to be the last one.
    EXPECT_EQ(sink_.codes.back(), c.error);
    EXPECT_FALSE(module_.transfer.active());
  }
}

// ---- Start, owner, one transfer at a time -------------------------------------------------------

TEST_F(TransferDriverTest, AWorkerThatCannotStartEndsTheDialogWithMinus1006) {
  plat::failThreadStartForTesting(0, 1);
  bool ran = false;
  const INT_PTR r = DataProcess(module_, request(), [&](Transfer& t) {
    ran = true;
    t.finishOk();
  });
  // The fault is cleared before the checks, so it cannot reach a later thread start.
  plat::clearThreadStartFaultForTesting();
  EXPECT_EQ(r, -1006);
  EXPECT_FALSE(ran);
  EXPECT_EQ(sink_.codes, std::vector<int>{-1006});
  EXPECT_FALSE(module_.transfer.active());
}

TEST_F(TransferDriverTest, ASecondTransferWhileOneRunsIsRefusedAndLeavesTheFirstAlone) {
  RecordingSink second;
  // Starts at the value of a successful transfer, so the -1006 expected below must come from the
  // refused call.
  INT_PTR secondResult = 0;
  bool secondRan = false;
  const void* ownerDuring = nullptr;
  std::string namesDuring;
  const INT_PTR r = DataProcess(module_, request(), [&](Transfer& t) {
    TransferRequest other;
    other.owner = &kControlObjects[1];
    other.mode = kModeAsk;
    other.fileNameField = "other.txt";
    other.errors = &second;
    // Called from inside the first transfer's worker, so the first one is certainly active. The
    // refusal has to come back at once: waiting for the first transfer to end would block the very
    // worker that must end it.
    secondResult = DataProcess(module_, other, [&](Transfer& t2) {
      secondRan = true;
      t2.finishOk();
    });
    // Read after the refused call, to show that it replaced neither the owner nor the file name of
    // the running transfer.
    ownerDuring = module_.transfer.owner();
    module_.transfer.withDisplay([&](TransferState::Display& d) { namesDuring = d.fileNames; });
    EXPECT_TRUE(t.shouldContinue());
    t.finishOk();
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(secondResult, -1006);
  EXPECT_FALSE(secondRan);
  // The refusal goes to the error sink of the refused request; the first transfer's sink stays
  // empty.
  EXPECT_EQ(second.codes, std::vector<int>{-1006});
  EXPECT_TRUE(sink_.codes.empty());
  EXPECT_EQ(ownerDuring, kOwner);
  EXPECT_EQ(namesDuring, "C:\\Data\\report.txt");
  EXPECT_EQ(provider_->opened.size(), 1u);
  EXPECT_FALSE(module_.transfer.active());
}

LRESULT plainWindow(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  return plat::defaultWindowProcedure(w, m, wp, lp);
}

// The platform does not report a dialog's owner (GW_OWNER) yet; what is checked is that a
// foreground owner is taken as it is and the transfer runs, with and without the dialog.
TEST_F(TransferDriverTest, AForegroundWindowOwnsTheDialogWithOption0x20) {
  ASSERT_TRUE(plat::registerWindowClass({"TransferDriverFrame", &plainWindow}));
  auto frame = plat::createWindow({.className = "TransferDriverFrame", .title = "Browser"});
  ASSERT_TRUE(frame);
  ASSERT_TRUE(plat::setForegroundWindow(*frame));
  for (const uint32_t hidden : {0u, option::NoDialog}) {
    SCOPED_TRACE(hidden);
    bool ran = false;
    EXPECT_EQ(DataProcess(module_, request(kTransferUpload, hidden | option::OwnedByForeground),
                          [&](Transfer& t) {
                            // Becomes true only if the worker ran and the dialog window exists,
                            // which must hold for the hidden dialog as well.
                            ran = plat::isWindow(t.dialog());
                            t.finishOk();
                          }),
              0);
    EXPECT_TRUE(ran);
  }
  (void)plat::destroyWindow(*frame);
  (void)plat::unregisterWindowClass("TransferDriverFrame");
}

// ---- The file name fields -----------------------------------------------------------------------

TEST(TransferFileNameFields, UploadPathsOver45BytesKeepTheirLastNameBehindTwoDots) {
  const std::string path45 = "C:\\" + std::string(38, 'a') + "\\b.txt";  // 3 + 38 + 6 = 47
  struct Case {
    std::string path;
    std::string field;
  };
  // The limit decides whether to shorten, not how long the outcome may be. 3 + 42 = 45 bytes stay
  // as they are; 3 + 43 = 46 bytes become "..\" and the whole last name, again 46 bytes. A 50-byte
  // name gives 53. Without a backslash there is no last name to cut to, so 60 bytes stay whole.
  const std::vector<Case> cases = {
      {"C:\\Data\\report.txt", "C:\\Data\\report.txt"},
      {std::string(45, 'x'), std::string(45, 'x')},
      {"C:\\" + std::string(42, 'a'), "C:\\" + std::string(42, 'a')},          // exactly 45
      {"C:\\" + std::string(43, 'a'), "..\\" + std::string(43, 'a')},          // 46
      {path45, "..\\b.txt"},
      {std::string(60, 'y'), std::string(60, 'y')},                             // no "\"
      {"C:\\dir\\" + std::string(50, 'n'), "..\\" + std::string(50, 'n')},
  };
  for (const Case& c : cases) EXPECT_EQ(uploadFileNameField(c.path), c.field) << c.path;
}

TEST(TransferFileNameFields, DownloadFieldComesFromTheFolderTheDefaultNameOrTheAddress) {
  struct Case {
    std::string bUrl, defaultName;
    uint32_t option;
    std::string dir, field;
  };
  // With FullTargetPath and a non-empty dir, the name is the last part of dir, even if a default
  // name is given; "D:/tmp/y.pdf" shows that forward slashes separate too. Otherwise a non-empty
  // default name wins, and failing that the last part of bUrl. Without the option, dir plays no
  // part, even if it ends in a file name.
  const std::vector<Case> cases = {
      {"/files/2024/report.pdf", "", 0, "C:\\Down", "report.pdf"},
      {"report.pdf", "", 0, "", "report.pdf"},
      {"/files/report.pdf", "Bericht.pdf", 0, "C:\\Down\\x.pdf", "Bericht.pdf"},
      {"/files/report.pdf", "Bericht.pdf", option::FullTargetPath, "C:\\Down\\x.pdf", "x.pdf"},
      {"/files/report.pdf", "", option::FullTargetPath, "D:/tmp/y.pdf", "y.pdf"},
      {"/files/report.pdf", "", option::FullTargetPath, "", "report.pdf"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(downloadFileNameField(c.bUrl, c.defaultName, c.option, c.dir), c.field) << c.bUrl;
}

// Hosts and addresses the HTTP client refuses never reach the network: they fail as a request
// that cannot be opened (-304); a port outside 0..65535 cannot be connected (-303).
TEST(TransferConnect, RefusedHostsAndAddressesAreMinus304AndLeaveNothingOpen) {
  struct Case {
    std::string host;
    int port;
    std::string address;
    int code;
  };
  // The host with an embedded NUL needs its explicit length of 11 (9 characters, the NUL and "x");
  // built from the literal alone it would end at the NUL and equal the plain address. The last
  // case succeeds although the test starts no listener, so a result of 0 means that the handles
  // were opened, not that a server answered.
  const Case cases[] = {
      {"127.0.0.1", 80, "/up load?q=1", kErrOpenRequest},
      {"127.0.0.1", 80, "/upload\r\nX-Evil: 1", kErrOpenRequest},
      {std::string("127.0.0.1\0x", 11), 80, "/upload", kErrOpenRequest},
      {"127.0.0.1\r\nX-Evil: 1", 80, "/upload", kErrOpenRequest},
      {"bad host", 80, "/upload", kErrOpenRequest},
      {"127.0.0.1", 70000, "/upload", kErrConnect},
      {"127.0.0.1", 80, "/upload?q=s-1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.address);
    HttpHandles handles;
    EXPECT_EQ(ConnectWinInet(c.host, c.port, c.address, handles), c.code);
    // The request and internet handles go together: both are set on success and both are null
    // after a failure, so a caller has nothing left to close.
    EXPECT_EQ(handles.request != nullptr, c.code == 0);
    EXPECT_EQ(handles.internet != nullptr, c.code == 0);
  }
}

}  // namespace
}  // namespace qz::filectl
