// Dialogs: the procedure runs on the opening thread inside its own loop; the user's actions
// arrive as messages; control operations; modeless dialogs; the transcript of a dialog.
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "qz/plat/dialog.h"
#include "qz/plat/ui.h"
#include "ui_test_support.h"

namespace {

using namespace qz::plat;
using namespace std::chrono_literals;

// An upper bound for waits that normally end quickly; a stuck dialog then shows as a failed wait
// instead of blocking there for ever.
constexpr auto kLongWait = 20s;

// Control ids of the test dialog (shaped like a settings dialog).
constexpr int kLabel = 100, kProvider = 4081, kPassword = 4090, kDefaultModule = 4098,
              kAccredited = 4077, kPrivate = 4078, kStatus = 201;
constexpr UINT kTransferOk = 1114;  // a private message that ends the dialog
constexpr UINT kSetStatus = 1115;   // a private message that writes the status text

// The Group flag on kAccredited starts the radio group and the one on kStatus ends it, so the
// group is exactly kAccredited and kPrivate. awaitsUser tells the provider whether the dialog
// needs a user to end it; pass false when a message or timer will do so.
DialogTemplate settingsTemplate(bool awaitsUser = true) {
  return {3018,
          "Settings",
          {{kLabel, ControlKind::Static, "Provider", 0},
           {kProvider, ControlKind::Edit, "", 0},
           {kPassword, ControlKind::Edit, "", style::Password},
           {kDefaultModule, ControlKind::CheckBox, "Default module", 0},
           {kAccredited, ControlKind::RadioButton, "Accredited", style::Group},
           {kPrivate, ControlKind::RadioButton, "Private", 0},
           {kStatus, ControlKind::Static, "", style::Group},
           {button::Ok, ControlKind::Button, "Apply", style::DefaultPushButton},
           {button::Cancel, ControlKind::Button, "Close", 0}},
          awaitsUser};
}

// What the dialog procedure observed; one per dialog, passed as the init parameter.
struct Record {
  // Guards log and threads, which the dialog's thread may extend while a test on another thread
  // reads them. The values captured at Apply are outside the lock and are read only after the
  // dialog has ended.
  std::mutex mutex;
  std::vector<std::string> log;  // "init", "command 4081/768", "close", "user+5", ...
  std::vector<DWORD> threads;    // thread of every call
  std::string providerAtApply, passwordAtApply;
  // 99 is none of the button states, so a value that was never captured, or a failed read, stands
  // out.
  UINT defaultModuleAtApply = 99, accreditedAtApply = 99, privateAtApply = 99;
  HWND dialog = nullptr;
  // Carries the handle to a test waiting on another thread. A promise can be fulfilled only once,
  // so each dialog needs a fresh Record.
  std::promise<HWND> opened;
  void add(const std::string& entry) {
    std::lock_guard lock(mutex);
    log.push_back(entry);
    // Stored with every entry so that a test can show on which thread the procedure ran.
    threads.push_back(static_cast<DWORD>(::gettid()));
  }
  // Returns a copy, so the caller can compare it after the lock is released.
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex);
    return log;
  }
};

// Gives null as long as no record has been stored in the window, or when the handle is no longer
// valid.
Record* recordOf(HWND dialog) { return reinterpret_cast<Record*>(windowUserData(dialog).value_or(0)); }

// QZ_TRUE means the message was handled here; QZ_FALSE passes it on to the default dialog
// handling.
INT_PTR settingsProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == msg::InitDialog) {
    // The init parameter arrives only with this message, so the pointer is saved in the window at
    // once for the messages that follow.
    auto* r = reinterpret_cast<Record*>(lParam);
    (void)setWindowUserData(dialog, lParam);
    r->dialog = dialog;
    r->add("init");
    (void)checkDialogButton(dialog, kAccredited, check::Checked);
    // Comes last in the setup: a waiting thread may use the dialog as soon as this is set, and
    // should find "init" logged and the radio button checked.
    r->opened.set_value(dialog);
    return QZ_TRUE;
  }
  Record* r = recordOf(dialog);
  // A message that comes before InitDialog finds no record and is left to the default handling.
  if (!r) return QZ_FALSE;
  switch (message) {
    case msg::Command: {
      // The low word is the control id and the high word the notification code: changed text in
      // the provider field logs "command 4081/768", a click on Apply "command 1/0".
      int id = lowWord(wParam);
      r->add("command " + std::to_string(id) + "/" + std::to_string(highWord(wParam)));
      if (id == button::Ok) {
        // The controls are read before endDialog, while they certainly still exist. The fallbacks
        // "?" and 99 make a failed read visible in the test.
        r->providerAtApply = dialogItemText(dialog, kProvider).value_or("?");
        r->passwordAtApply = dialogItemText(dialog, kPassword).value_or("?");
        r->defaultModuleAtApply = dialogButtonState(dialog, kDefaultModule).value_or(99);
        r->accreditedAtApply = dialogButtonState(dialog, kAccredited).value_or(99);
        r->privateAtApply = dialogButtonState(dialog, kPrivate).value_or(99);
        (void)endDialog(dialog, button::Ok);
      } else if (id == button::Cancel) {
        (void)endDialog(dialog, button::Cancel);
      }
      return QZ_TRUE;
    }
    case msg::Close:
      r->add("close");
      return QZ_FALSE;  // the default handling turns it into IDCANCEL
    // The result 5 is used only here, so it proves that the timer ended the dialog.
    case msg::Timer:
      r->add("timer");
      (void)endDialog(dialog, 5);
      return QZ_TRUE;
    case kSetStatus:
      (void)setDialogItemText(dialog, kStatus, "transfer done");
      return QZ_TRUE;
    case kTransferOk:
      r->add("transfer ok");
      (void)endDialog(dialog, 0x77);
      return QZ_TRUE;
    case msg::User + 333:
      r->add("user+333");
      // The sender gets this value back, which lets the test see that its message was really
      // handled.
      return QZ_TRUE;
    default:
      return QZ_FALSE;
  }
}

// A plain window on the dialog's thread that records where its messages run.
std::mutex g_sinkMutex;
// Guarded by the mutex above. It outlives a test, so the test that uses it clears it first.
std::vector<DWORD> g_sinkThreads;
LRESULT sinkProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == msg::User + 5) {
    std::lock_guard lock(g_sinkMutex);
    g_sinkThreads.push_back(static_cast<DWORD>(::gettid()));
    return 0;
  }
  return defaultWindowProcedure(window, message, wParam, lParam);
}

class DialogTest : public qz::testing::UiTest {
 protected:
  // Rules that name the settings dialog, so strict accepts it; `actions` play the user.
  void useRules(std::vector<UserAction> actions, std::vector<DialogCondition> when = {}) {
    // The one rule matches template 3018. With Unmatched::Fail, a dialog that no rule names counts
    // as a strict failure, which TearDown reports. An empty action list is still a match and
    // leaves the dialog to its own code.
    UiScript script;
    script.add(DialogRule{3018, std::nullopt, std::move(when), std::move(actions), 0});
    setUiProvider(makeScriptedProvider(std::move(script), Unmatched::Fail));
  }
  void TearDown() override {
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(strictFailures().empty()) << strictFailures().front();
    UiTest::TearDown();
  }
};

TEST_F(DialogTest, ModalDialogOnAWorkerRunsThereAndItsLoopProcessesPostedAndSentMessages) {
  useRules({});  // the dialog waits for its code, not for a user
  (void)registerWindowClass({"QzSink", &sinkProcedure});
  {
    std::lock_guard lock(g_sinkMutex);
    g_sinkThreads.clear();
  }
  // Declared before the thread starts, because the worker's dialog keeps a pointer to it until the
  // dialog ends.
  Record record;
  std::promise<HWND> sinkMade;
  std::promise<DWORD> workerId;
  std::promise<INT_PTR> result;
  std::thread worker([&] {
    workerId.set_value(static_cast<DWORD>(::gettid()));
    // A window belongs to the thread that creates it, so the sink is made on the worker, and
    // before the modal call, which does not return until the dialog ends.
    sinkMade.set_value(createWindow({"QzSink", "sink"}).value_or(nullptr));
    // An error would come back as -99, which cannot be mistaken for the expected 0x77.
    result.set_value(runModalDialog(settingsTemplate(false), nullptr, &settingsProcedure,
                                    reinterpret_cast<LPARAM>(&record))
                         .value_or(-99));
  });
  const DWORD workerTid = workerId.get_future().get();
  HWND sink = sinkMade.get_future().get();
  auto openedFuture = record.opened.get_future();
  ASSERT_EQ(openedFuture.wait_for(kLongWait), std::future_status::ready);
  HWND dialog = openedFuture.get();

  // Sent from this thread while the worker sits in the dialog's loop.
  EXPECT_EQ(sendMessageWithTimeout(dialog, msg::User + 333, 0, 0, kLongWait).value_or(-1), QZ_TRUE);
  // Posted to another window of the worker, then a private message that ends the dialog.
  ASSERT_TRUE(postMessage(sink, msg::User + 5, 0, 0).ok());
  // Posted after the sink's message on purpose: the queue keeps its order, so the sink runs before
  // the loop ends. The other way round, that message could be left unprocessed.
  ASSERT_TRUE(postMessage(dialog, kTransferOk, 0, 0).ok());

  auto r = result.get_future();
  ASSERT_EQ(r.wait_for(kLongWait), std::future_status::ready);
  EXPECT_EQ(r.get(), 0x77);
  // Once the worker has finished nothing writes to the record any more, so the thread list below
  // can be read without its lock.
  worker.join();

  EXPECT_EQ(record.entries(), (std::vector<std::string>{"init", "user+333", "transfer ok"}));
  for (DWORD t : record.threads) EXPECT_EQ(t, workerTid);
  std::lock_guard lock(g_sinkMutex);
  // Exactly one entry with the worker's id: the modal loop also dispatches messages for windows
  // other than the dialog.
  EXPECT_EQ(g_sinkThreads, std::vector<DWORD>{workerTid});
  EXPECT_FALSE(isWindow(dialog));
}

TEST_F(DialogTest, ScriptedUserFillsTheDialogAndItsCodeSeesEveryChange) {
  // The script sets two texts, checks the box, picks the "private" radio button and clicks Apply
  // (id 1), in this order. These are the five user actions counted below.
  auto script = UiScript::parse(
      R"({"on":"dialog","template":3018,"do":[{"set_text":4081,"text":"pkcs11.so"},)"
      R"({"set_text":4090,"text":"s3cret"},{"check":4098},{"click":4078},{"click":1}]})");
  ASSERT_TRUE(script.ok());
  setUiProvider(makeScriptedProvider(std::move(*script), Unmatched::Fail));

  Record record;
  auto result = runModalDialog(settingsTemplate(), nullptr, &settingsProcedure,
                               reinterpret_cast<LPARAM>(&record));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, button::Ok);
  EXPECT_EQ(record.providerAtApply, "pkcs11.so");
  EXPECT_EQ(record.passwordAtApply, "s3cret");
  EXPECT_EQ(record.defaultModuleAtApply, check::Checked);
  // The auto radio group: choosing "private" cleared "accredited".
  EXPECT_EQ(record.privateAtApply, check::Checked);
  EXPECT_EQ(record.accreditedAtApply, check::Unchecked);
  // Each text set by the script gives one change notification (768) and each click a 0. The button
  // checked by code during init logs no command, so only user actions appear after "init".
  EXPECT_EQ(record.entries(),
            (std::vector<std::string>{"init", "command 4081/768", "command 4090/768",
                                      "command 4098/0", "command 4078/0", "command 1/0"}));

  // The transcript: opened, the five actions, closed; the password only ever as "***".
  EXPECT_EQ(transcriptText().find("s3cret"), std::string::npos);
  auto actions = transcript("user_action");
  // Stops here if the count is wrong, since the lines below index into the list.
  ASSERT_EQ(actions.size(), 5u);
  EXPECT_EQ(actions[0]["text"], "pkcs11.so");
  EXPECT_EQ(actions[1]["control"], kPassword);
  EXPECT_EQ(actions[1]["text"], "***");
  auto closed = transcript("dialog_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["result"], button::Ok);
  // Without this flag the loop would pass unnoticed if the password control were absent from the
  // list.
  bool sawPassword = false;
  for (const auto& c : closed[0]["controls"]) {
    if (c["id"] == kProvider) {
      EXPECT_EQ(c["text"], "pkcs11.so");
    } else if (c["id"] == kPassword) {
      sawPassword = true;
      EXPECT_EQ(c["text"], "***");
    } else if (c["id"] == kDefaultModule) {
      EXPECT_EQ(c["checked"], true);
    }
  }
  EXPECT_TRUE(sawPassword);
  ASSERT_EQ(transcript("dialog_opened").size(), 1u);
}

// The status text starts empty, so the condition is false when the dialog opens and the rule has
// to be tried again after a change. The posted message sets "transfer done", which contains
// "done", and only then is Cancel clicked.
TEST_F(DialogTest, RuleWaitsForItsConditionOnAChangeMadeByTheDialogCode) {
  // Click Cancel once the status text says the transfer is done.
  useRules({UserAction::click(button::Cancel)}, {DialogCondition::textHas(kStatus, "done")});
  Record record;
  std::promise<INT_PTR> result;
  std::thread worker([&] {
    result.set_value(runModalDialog(settingsTemplate(false), nullptr, &settingsProcedure,
                                    reinterpret_cast<LPARAM>(&record))
                         .value_or(-99));
  });
  auto opened = record.opened.get_future();
  ASSERT_EQ(opened.wait_for(kLongWait), std::future_status::ready);
  // Taken from the promise because the dialog runs on the worker; the message posted below is
  // handled there.
  HWND dialog = opened.get();
  ASSERT_TRUE(postMessage(dialog, kSetStatus, 0, 0).ok());
  auto r = result.get_future();
  ASSERT_EQ(r.wait_for(kLongWait), std::future_status::ready);
  EXPECT_EQ(r.get(), button::Cancel);
  worker.join();
  auto changes = transcript("dialog_changed");
  // Stops the test before back() is called on an empty list.
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back()["control"]["text"], "transfer done");
}

TEST_F(DialogTest, HeadlessCancelsADialogAwaitingTheUserAndLetsOthersEndThemselves) {
  // Replaces any scripted provider, so no rule can answer the two dialogs below.
  setUiProvider(makeHeadlessProvider());
  Record awaiting;
  auto cancelled = runModalDialog(settingsTemplate(true), nullptr, &settingsProcedure,
                                  reinterpret_cast<LPARAM>(&awaiting));
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, button::Cancel);
  // The close box: WM_CLOSE first, then its default handling, IDCANCEL.
  EXPECT_EQ(awaiting.entries(), (std::vector<std::string>{"init", "close", "command 2/0"}));

  // A self-ending dialog runs until its code (here a timer) ends it.
  Record selfEnding;
  // The lambda captures nothing, so it converts to a plain procedure pointer; it reaches the
  // record through the init parameter like settingsProcedure does.
  auto ended = runModalDialog(
      settingsTemplate(false), nullptr,
      [](HWND d, UINT m, WPARAM w, LPARAM l) -> INT_PTR {
        // The timer message is delivered by the dialog's loop, so it comes after the rest of the
        // init handling even at 1 ms; the expected log shows "init" before "timer".
        if (m == msg::InitDialog) (void)setTimer(d, 1, 1ms);
        return settingsProcedure(d, m, w, l);
      },
      reinterpret_cast<LPARAM>(&selfEnding));
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, 5);
  EXPECT_EQ(selfEnding.entries(), (std::vector<std::string>{"init", "timer"}));
}

TEST_F(DialogTest, ActionsOnDisabledOrMissingControlsAreIgnoredAndRecorded) {
  // Three of the four actions cannot work: Apply is disabled, 999 does not exist and kLabel is a
  // static text. The script goes on past each of them, and the final Cancel ends the dialog.
  useRules({UserAction::click(button::Ok), UserAction::click(999),
            UserAction::setText(kLabel, "x"), UserAction::click(button::Cancel)});
  Record record;
  auto result = runModalDialog(
      settingsTemplate(), nullptr,
      [](HWND d, UINT m, WPARAM w, LPARAM l) -> INT_PTR {
        // The normal init runs first and then Apply is disabled, all before the first scripted
        // action.
        INT_PTR handled = settingsProcedure(d, m, w, l);
        if (m == msg::InitDialog) (void)enableDialogItem(d, button::Ok, false);
        return handled;
      },
      reinterpret_cast<LPARAM>(&record));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, button::Cancel);
  // The ignored actions send nothing to the procedure, so only the Cancel command follows "init".
  EXPECT_EQ(record.entries(), (std::vector<std::string>{"init", "command 2/0"}));
  auto actions = transcript("user_action");
  // An ignored action is still written to the transcript, with its reason; only the one that took
  // effect lacks the "ignored" entry.
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[0]["ignored"], "control disabled");
  EXPECT_EQ(actions[1]["ignored"], "no such control");
  EXPECT_EQ(actions[2]["ignored"], "not an edit control");
  EXPECT_FALSE(actions[3].contains("ignored"));
}

TEST_F(DialogTest, ModelessHiddenDialogAndControlOperations) {
  useRules({});
  Record record;
  auto created = createModelessDialog(settingsTemplate(false), nullptr, &settingsProcedure,
                                      reinterpret_cast<LPARAM>(&record));
  ASSERT_TRUE(created.ok());
  HWND d = *created;
  // The call returns at once with the dialog initialized but not shown.
  EXPECT_FALSE(isWindowVisible(d));
  EXPECT_EQ(record.entries(), std::vector<std::string>{"init"});

  // Control operations, including their errors.
  EXPECT_TRUE(setDialogItemText(d, kProvider, "abc").ok());
  EXPECT_EQ(dialogItemText(d, kProvider).value_or("?"), "abc");
  // An unknown id is reported as an error, not as an empty text.
  EXPECT_EQ(dialogItemText(d, 12345).error(), QZ_ERROR_CONTROL_ID_NOT_FOUND);
  EXPECT_EQ(dialogButtonState(d, kAccredited).value_or(99), check::Checked);
  // Clears the buttons from the first id to the second and checks the third, so kAccredited goes
  // off as kPrivate goes on.
  EXPECT_TRUE(checkRadioButton(d, kAccredited, kPrivate, kPrivate).ok());
  EXPECT_EQ(dialogButtonState(d, kAccredited).value_or(99), check::Unchecked);
  EXPECT_EQ(dialogButtonState(d, kPrivate).value_or(99), check::Checked);
  EXPECT_TRUE(enableDialogItem(d, kProvider, false).ok());
  // If the lookup failed, the null handle would go into the next call; the checks are written so
  // that no lookup result is dereferenced here.
  EXPECT_FALSE(isWindowEnabled(dialogItem(d, kProvider).value_or(nullptr)));
  EXPECT_EQ(controlId(dialogItem(d, kStatus).value_or(nullptr)).value_or(0), kStatus);
  EXPECT_EQ(windowClassName(dialogItem(d, kPassword).value_or(nullptr)).value_or(""), "Edit");

  // Its messages go through the thread's own loop.
  ASSERT_TRUE(postMessage(d, kTransferOk, 0, 0).ok());
  // No modal loop runs for this dialog, so the test pumps the queue itself. peekMessage does not
  // wait and ends the loop once the queue is empty.
  Message m;
  while (peekMessage(m)) dispatchMessage(m);
  // Ending a modeless dialog only records the result; the window stays readable until
  // destroyWindow, after which its handle is invalid.
  EXPECT_EQ(dialogView(d).value().result.value_or(-1), 0x77);

  EXPECT_TRUE(destroyWindow(d).ok());
  EXPECT_EQ(dialogView(d).error(), QZ_ERROR_INVALID_WINDOW_HANDLE);
  auto closed = transcript("dialog_closed");
  // Ending and destroying together leave one closing entry, which keeps the result 0x77.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["modal"], false);
  EXPECT_EQ(closed[0]["result"], 0x77);
}

TEST_F(DialogTest, QuitInsideTheModalLoopEndsTheDialogAndReachesTheOuterLoop) {
  useRules({});
  Record record;
  auto result = runModalDialog(
      settingsTemplate(false), nullptr,
      [](HWND d, UINT m, WPARAM w, LPARAM l) -> INT_PTR {
        // The quit request is already waiting when the dialog's loop starts, so the loop ends
        // without any call to endDialog.
        if (m == msg::InitDialog) postQuitMessage(3);
        return settingsProcedure(d, m, w, l);
      },
      reinterpret_cast<LPARAM>(&record));
  ASSERT_TRUE(result.ok());
  // Nothing set a result, so it is 0. The call still counts as successful, and a caller has to
  // tell this from a real answer by the quit message.
  EXPECT_EQ(*result, 0);
  Message m;
  // getMessage returns 0 for a quit message. The inner loop must have passed it on with its exit
  // code 3; otherwise the outer loop would never learn that it should stop.
  ASSERT_EQ(getMessage(m), 0);
  EXPECT_EQ(m.wParam, 3u);
}

}  // namespace
