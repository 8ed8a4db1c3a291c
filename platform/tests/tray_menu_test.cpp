// Tray icons, menus, popup menus played by rules, and accelerators (qz/plat/tray.h, menu.h).
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <thread>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "qz/plat/menu.h"
#include "qz/plat/tray.h"
#include "qz/plat/ui.h"
#include "qz/plat/window.h"
#include "ui_test_support.h"

namespace {

using namespace qz::plat;
using nlohmann::json;

constexpr UINT kTrayId = 3006;
// The message under which the icon reports mouse events to its window. It lies above WM_USER
// (1024), so it does not collide with the system's window messages.
constexpr UINT kTrayCallback = 1033;
// The scripted rules below repeat these ids as plain numbers (1187 for Settings, 1191 for Exit and
// so on), so a change here has to be made in the rule texts too.
constexpr UINT kSessions = 1188, kCertificates = 1189, kSettings = 1187, kAbout = 1190,
               kExit = 1191;

// The resident program's tray menu: an empty resource whose first sub-menu loses its own item
// and gets the commands.
HMENU buildTrayMenu(HMENU* resource) {
  MenuTemplate t{{{0, "", menuflag::Popup, {{100, "placeholder", 0, {}}}}}};
  *resource = loadMenu(t).value_or(nullptr);
  // The popup belongs to the resource menu: destroying the resource destroys it as well. Callers
  // therefore keep the resource handle for cleaning up and only use the returned popup.
  HMENU popup = subMenu(*resource, 0).value_or(nullptr);
  // With the placeholder gone the popup is empty, so the items appended below take positions 0 to
  // 7. Tests that address items by position count on this.
  EXPECT_TRUE(deleteMenu(popup, 0, menuflag::ByPosition).ok());
  struct {
    UINT flags;
    UINT id;
    const char* text;
  } items[] = {{menuflag::String, kSessions, "Session information"},
               {menuflag::String, kCertificates, "Certificate manager"},
               {menuflag::Separator, 0, nullptr},
               {menuflag::String, kSettings, "Settings"},
               {menuflag::Separator, 0, nullptr},
               {menuflag::String, kAbout, "About"},
               {menuflag::Separator, 0, nullptr},
               {menuflag::String, kExit, "Exit"}};
  // Separators carry a null text, which is replaced by an empty string because a string must not
  // be built from a null pointer.
  for (const auto& i : items)
    EXPECT_TRUE(appendMenu(popup, i.flags, i.id, i.text ? i.text : "").ok());
  return popup;
}

std::vector<UINT> itemIds(HMENU menu) {
  std::vector<UINT> ids;
  // An invalid menu yields an empty list, and an item whose id cannot be read shows up as 9999, an
  // id that no test uses. Separators appear as 0.
  for (int i = 0; i < menuItemCount(menu).value_or(0); ++i)
    ids.push_back(menuItemId(menu, i).value_or(9999));
  return ids;
}

// Records the WM_COMMANDs a window gets: (LOWORD, HIWORD) pairs.
std::vector<std::pair<WORD, WORD>>* g_commands = nullptr;
LRESULT commandRecorder(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  // g_commands is null outside a running test, so a command that arrives then is passed on without
  // being recorded.
  if (m == msg::Command && g_commands) g_commands->push_back({lowWord(wp), highWord(wp)});
  return defaultWindowProcedure(w, m, wp, lp);
}

// A resident program's hidden main window: it adds its icon when created, shows the tray menu
// on a right click of the icon (foreground first, a null message after the menu closes), and
// ends on Exit.
struct TrayApp {
  // Borrowed: the test builds the menu before the program's thread starts and destroys it after
  // that thread has ended.
  HMENU menu = nullptr;
  std::vector<LPARAM> mouse;  // lParam of each callback message
  // QZ_TRUE or QZ_FALSE, as the menu is shown without tpm::ReturnCmd; -1 stands for an error.
  std::vector<int> tracked;   // what trackPopupMenu returned
  std::vector<WORD> commands;
};

LRESULT trayAppProcedure(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  // Until Create has stored the pointer this may be null. The Create, Destroy and default branches
  // do not touch app; the callback and command branches do, so they depend on Create having run
  // first.
  auto* app = reinterpret_cast<TrayApp*>(windowUserData(w).value_or(0));
  switch (m) {
    // Here lp is the TrayApp address given to createWindow. It is stored before the icon is added,
    // because adding the icon can set off scripted clicks whose handling needs it.
    case msg::Create:
      (void)setWindowUserData(w, lp);
      notifyIcon(nim::Add, {w, kTrayId, nif::Message | nif::Icon | nif::Tip, kTrayCallback, 3006,
                            "Qorvane Sesmond"});
      return 0;
    case kTrayCallback:
      app->mouse.push_back(lp);
      // The menu opens on the press, not the release. The release is still recorded as a callback
      // message of its own, which is why a right click leaves two entries in mouse.
      if (lp == msg::RButtonDown) {
        (void)setForegroundWindow(w);
        POINT at = cursorPosition();
        // Without ReturnCmd the chosen id is not returned but arrives later as a Command message,
        // so tracked holds only whether something was chosen.
        app->tracked.push_back(
            trackPopupMenu(app->menu, tpm::RightButton, at.x, at.y, w).value_or(-1));
        (void)postMessage(w, msg::Null, 0, 0);
      }
      return 0;
    case msg::Command:
      app->commands.push_back(lowWord(wp));
      // Exit sets off the whole ending: destroying the window brings Destroy, which deletes the
      // icon and posts the quit message that stops the loop.
      if (lowWord(wp) == kExit) (void)destroyWindow(w);
      return 0;
    case msg::Destroy:
      notifyIcon(nim::Delete, {w, kTrayId});
      postQuitMessage(0);
      return 0;
    default:
      return defaultWindowProcedure(w, m, wp, lp);
  }
}

// Runs the thread's message loop until WM_QUIT or until nothing is left to do. Everything these
// tests expect is posted by the loop's own thread, so an empty queue means the scenario is over.
void runUntilIdle() {
  // Peeking without removing comes first, so getMessage is called only when something is queued
  // and does not block. Its result of 0 for WM_QUIT, or a negative one for an error, ends the loop
  // as well.
  Message m;
  while (peekMessage(m, {}, PeekMode::NoRemove) && getMessage(m) > 0) (void)dispatchMessage(m);
}

class TrayMenuTest : public qz::testing::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    (void)registerWindowClass({"QzCommandRecorder", &commandRecorder});
    (void)registerWindowClass({"QzTrayApp", &trayAppProcedure});
    // The window procedure is a plain function and cannot reach the fixture, so it records through
    // this global pointer into the fixture's own list.
    g_commands = &commands_;
  }
  void TearDown() override {
    // Reset before the base teardown, so that a late command cannot be written to a list that is
    // about to go away with the fixture.
    g_commands = nullptr;
    UiTest::TearDown();
  }
  HWND recorderWindow() { return createWindow({"QzCommandRecorder", "owner"}).value_or(nullptr); }
  // Installs a scripted provider under which a request that no rule answers counts as a strict
  // failure. A parse error stops only this helper: the failure is reported, but the calling test
  // goes on with the provider it had.
  void play(std::string_view rules) {
    std::string why;
    auto script = UiScript::parse(rules, &why);
    ASSERT_TRUE(script.ok()) << why;
    setUiProvider(makeScriptedProvider(std::move(*script), Unmatched::Fail));
  }
  // Chosen menu commands are posted, so the queue has to be dispatched before the list is
  // complete. The exchange leaves the list empty, and each call therefore returns just the
  // commands since the previous one.
  std::vector<std::pair<WORD, WORD>> takeCommands() {
    Message m;
    while (peekMessage(m)) (void)dispatchMessage(m);
    return std::exchange(commands_, {});
  }

 private:
  std::vector<std::pair<WORD, WORD>> commands_;
};

// A provider that keeps the default menu and tray behaviour and records what it is told.
struct TrayRecorder : UiProvider {
  std::vector<TrayEvent> events;
  int messageBox(const MessageBoxRequest&) override { return button::Ok; }
  void dialogEvent(const DialogView&, DialogEvent, DialogUser&) override {}
  void trayEvent(const TrayEvent& e) override { events.push_back(e); }
};

TEST_F(TrayMenuTest, TrayIconsAreAddedChangedAndDeletedOncePerWindowAndId) {
  auto recorder = std::make_shared<TrayRecorder>();
  setUiProvider(recorder);
  HWND w = recorderWindow();
  std::string longTip;
  // Each character takes three bytes in UTF-8. The tip that is kept has 126 bytes, which is 42
  // whole characters; a 43rd would end at byte 129.
  for (int i = 0; i < 50; ++i) longTip += "가";  // 150 bytes: cut at a character boundary
  // The rows run in order on the same set of icons, so each depends on the ones before it. For
  // example, the second delete of icon 7 fails only because the row above has removed it. Refused
  // rows must leave the icon count as it was.
  struct Case {
    DWORD action;
    NotifyIconData data;
    BOOL ok;
    size_t iconsAfter;
  } cases[] = {
      {nim::Add,
       {w, kTrayId, nif::Message | nif::Icon | nif::Tip, kTrayCallback, 3006, "Qorvane Sesmond"},
       1,
       1},
      {nim::Add, {w, kTrayId, nif::Tip, 0, 0, "again"}, 0, 1},  // (window, id) has an icon
      {nim::Add, {w, 7, nif::Tip, 0, 0, longTip}, 1, 2},
      {nim::Modify, {w, kTrayId, nif::Tip, 0, 0, std::string("New tip\0hidden", 14)}, 1, 2},
      {nim::Modify, {w, 99, nif::Tip, 0, 0, "x"}, 0, 2},
      {nim::Delete, {w, 99}, 0, 2},
      {nim::Add, {nullptr, 5, nif::Tip, 0, 0, "no window"}, 0, 2},
      {3 /* NIM_SETFOCUS */, {w, kTrayId}, 0, 2},
      {nim::Delete, {w, 7}, 1, 1},
      {nim::Delete, {w, 7}, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notifyIcon(c.action, c.data), c.ok) << c.action << "/" << c.data.id;
    EXPECT_EQ(trayIcons().size(), c.iconsAfter) << c.action << "/" << c.data.id;
  }
  // Modify took the tip only; the callback and icon of the add stay.
  auto icons = trayIcons();
  // The one icon left is the first one added. Its tip also shows that text after an embedded NUL
  // is dropped: 14 bytes were passed and "New tip" remains.
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].tip, "New tip");
  EXPECT_EQ(icons[0].callbackMessage, kTrayCallback);
  EXPECT_EQ(icons[0].iconResource, 3006);
  EXPECT_EQ(icons[0].flags, nif::Message | nif::Icon | nif::Tip);
  EXPECT_EQ(notifyIcon(nim::Delete, {w, kTrayId}), 1);

  // Successful changes only, in the transcript and at the provider.
  std::string cutTip = longTip.substr(0, 126);
  // Four of the ten table rows succeed, and the delete after the loop makes five events. The
  // deletes were called without a tip, yet their events carry the tip the icon had at that moment.
  std::vector<json> expected = {{{"action", "add"}, {"id", kTrayId}, {"tip", "Qorvane Sesmond"}},
                                {{"action", "add"}, {"id", 7}, {"tip", cutTip}},
                                {{"action", "modify"}, {"id", kTrayId}, {"tip", "New tip"}},
                                {{"action", "delete"}, {"id", 7}, {"tip", cutTip}},
                                {{"action", "delete"}, {"id", kTrayId}, {"tip", "New tip"}}};
  auto lines = transcript("tray");
  ASSERT_EQ(lines.size(), expected.size());
  ASSERT_EQ(recorder->events.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only the listed keys are compared, so a transcript line may hold further fields without
    // failing the test.
    for (const auto& [key, value] : expected[i].items()) EXPECT_EQ(lines[i][key], value) << i;
    EXPECT_EQ(recorder->events[i].icon.id, expected[i]["id"].get<UINT>()) << i;
    EXPECT_EQ(recorder->events[i].icon.tip, expected[i]["tip"].get<std::string>()) << i;
  }
  // The default popup answer of a provider is a dismissal.
  HMENU resource = nullptr;
  HMENU popup = buildTrayMenu(&resource);
  // With ReturnCmd, 0 means that nothing was chosen, while the fallback of -1 would show an error.
  EXPECT_EQ(trackPopupMenu(popup, tpm::ReturnCmd, 0, 0, w).value_or(-1), 0);
  EXPECT_TRUE(strictFailures().empty());
  (void)destroyMenu(resource);
}

TEST_F(TrayMenuTest, MenuModelBuildsTheTrayMenuFromAnEmptyTemplate) {
  HMENU resource = nullptr;
  HMENU popup = buildTrayMenu(&resource);
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(menuItemCount(resource).value_or(-1), 1);
  EXPECT_EQ(menuItemId(resource, 0).value_or(0), kPopupItemId);
  EXPECT_EQ(itemIds(popup),
            (std::vector<UINT>{kSessions, kCertificates, 0, kSettings, 0, kAbout, 0, kExit}));
  EXPECT_EQ(menuItemText(popup, kSettings, menuflag::ByCommand).value_or(""), "Settings");
  EXPECT_EQ(menuItemText(resource, kExit, menuflag::ByCommand).value_or(""),
            "Exit");  // searched below
  EXPECT_EQ(menuItemState(popup, 2, menuflag::ByPosition).value_or(0), menuflag::Separator);
  // For an item that opens a sub-menu, the state holds the flags in the low byte and the number of
  // sub-menu items in the next one: 8 items give 8 << 8.
  EXPECT_EQ(menuItemState(resource, 0, menuflag::ByPosition).value_or(0),
            menuflag::Popup | (8u << 8));

  // Inserts by command go before the named item, by position before that position or at the end.
  EXPECT_TRUE(insertMenu(resource, kSettings, menuflag::ByCommand, 2000, "Before settings").ok());
  EXPECT_TRUE(insertMenu(popup, 0, menuflag::ByPosition | menuflag::Grayed, 2001, "First").ok());
  // Position 0xFFFFFFFF, which is -1 as a signed number, means the end of the menu.
  EXPECT_TRUE(insertMenu(popup, 0xFFFFFFFF, menuflag::ByPosition, 2002, "Last").ok());
  EXPECT_EQ(itemIds(popup), (std::vector<UINT>{2001, kSessions, kCertificates, 0, 2000, kSettings,
                                               0, kAbout, 0, kExit, 2002}));
  // The result is the state before the change, so the item inserted as grayed reports Grayed while
  // it is being enabled. The fallback of 99 keeps an error apart from a valid state.
  EXPECT_EQ(enableMenuItem(popup, 2001, menuflag::Enabled).value_or(99), menuflag::Grayed);
  // Position 1 is the Session information item at this point, because item 2001 was inserted in
  // front of it at position 0.
  EXPECT_EQ(checkMenuItem(popup, 1, menuflag::ByPosition | menuflag::Checked).value_or(99),
            menuflag::Unchecked);
  EXPECT_EQ(menuItemState(popup, kSessions, menuflag::ByCommand).value_or(0), menuflag::Checked);
  // Taking the three inserted items out again brings the popup back to eight items at positions 0
  // to 7. The counts and the use of position 8 further down rely on it.
  for (UINT id : {2000u, 2001u, 2002u})
    EXPECT_TRUE(removeMenu(popup, id, menuflag::ByCommand).ok()) << id;
  auto view = menuView(resource);
  ASSERT_TRUE(view.ok());
  ASSERT_EQ(view->items.size(), 1u);
  EXPECT_TRUE(view->items[0].popup);
  EXPECT_EQ(view->items[0].items.size(), 8u);
  ASSERT_NE(view->find(kSessions), nullptr);
  EXPECT_TRUE(view->find(kSessions)->checked);
  EXPECT_EQ(view->find(0), nullptr);  // separators are not commands

  // Sub-menus belong to one item: no sharing, no cycles; remove detaches, delete destroys.
  HMENU spare = createPopupMenu();
  EXPECT_TRUE(appendMenu(spare, menuflag::String, 3000, "Spare").ok());
  // The calls run while this table is being built, one after another in the order written; the
  // loop below only compares their results. A refused call must change nothing, since the later
  // rows and checks expect the popup to keep its eight items.
  struct Refused {
    const char* what;
    Status status;
    DWORD error;
  } refused[] = {
      {"attached elsewhere",
       appendMenu(spare, menuflag::Popup, reinterpret_cast<UINT_PTR>(popup), "x"),
       QZ_ERROR_INVALID_PARAMETER},
      {"own ancestor",
       appendMenu(popup, menuflag::Popup, reinterpret_cast<UINT_PTR>(resource), "x"),
       QZ_ERROR_INVALID_PARAMETER},
      {"itself", appendMenu(spare, menuflag::Popup, reinterpret_cast<UINT_PTR>(spare), "x"),
       QZ_ERROR_INVALID_PARAMETER},
      {"unknown sub-menu", appendMenu(spare, menuflag::Popup, 0x1234, "x"),
       QZ_ERROR_INVALID_MENU_HANDLE},
      {"bitmap", appendMenu(spare, menuflag::Bitmap, 1, "x"), QZ_ERROR_NOT_SUPPORTED},
      {"text too long", appendMenu(spare, 0, 1, std::string(kMaxMenuTextBytes + 1, 'a')),
       QZ_ERROR_INVALID_PARAMETER},
      {"unknown command", removeMenu(popup, 4242, menuflag::ByCommand),
       QZ_ERROR_MENU_ITEM_NOT_FOUND},
      {"position past the end", deleteMenu(popup, 8, menuflag::ByPosition),
       QZ_ERROR_MENU_ITEM_NOT_FOUND},
      {"insert before unknown", insertMenu(popup, 4242, 0, 1, "x"), QZ_ERROR_MENU_ITEM_NOT_FOUND},
      {"unknown menu", destroyMenu(reinterpret_cast<HMENU>(0x1234)), QZ_ERROR_INVALID_MENU_HANDLE},
  };
  for (const auto& r : refused) EXPECT_EQ(r.status.error(), r.error) << r.what;
  EXPECT_EQ(enableMenuItem(popup, 4242, 0).error(), QZ_ERROR_MENU_ITEM_NOT_FOUND);
  // Falling back to popup separates the two outcomes: success with a null handle passes, while an
  // error would give a non-null handle and fail.
  EXPECT_EQ(subMenu(popup, 0).value_or(popup), nullptr);  // a command opens no sub-menu
  EXPECT_EQ(subMenu(popup, -1).error(), QZ_ERROR_MENU_ITEM_NOT_FOUND);

  // The sub-menu lands at position 8, behind the eight items. Searching from the outer menu now
  // reaches item 3000 two levels down.
  EXPECT_TRUE(appendMenu(popup, menuflag::Popup, reinterpret_cast<UINT_PTR>(spare), "More").ok());
  EXPECT_EQ(menuItemText(resource, 3000, menuflag::ByCommand).value_or(""), "Spare");
  // Removing only detaches the sub-menu, so the same handle can be attached again right after.
  // Deleting the item at that position then destroys it, and the handle becomes invalid.
  EXPECT_TRUE(removeMenu(popup, 8, menuflag::ByPosition).ok());
  EXPECT_EQ(menuItemCount(spare).value_or(-1), 1);  // detached, alive
  EXPECT_TRUE(appendMenu(popup, menuflag::Popup, reinterpret_cast<UINT_PTR>(spare), "More").ok());
  EXPECT_TRUE(deleteMenu(popup, 8, menuflag::ByPosition).ok());
  EXPECT_EQ(menuItemCount(spare).error(), QZ_ERROR_INVALID_MENU_HANDLE);

  EXPECT_TRUE(destroyMenu(resource).ok());
  EXPECT_EQ(menuItemCount(popup).error(), QZ_ERROR_INVALID_MENU_HANDLE);  // destroyed with it
  EXPECT_EQ(destroyMenu(resource).error(), QZ_ERROR_INVALID_MENU_HANDLE);

  // A template deeper than the limit is refused whole.
  MenuItemTemplate deep{1, "leaf", 0, {}};
  // The loop runs kMaxMenuDepth + 1 times and wraps the leaf in one more popup each time, which
  // takes the nesting past the limit.
  for (size_t i = 0; i <= kMaxMenuDepth; ++i)
    deep = MenuItemTemplate{0, "level", menuflag::Popup, {deep}};
  EXPECT_EQ(loadMenu(MenuTemplate{{deep}}).error(), QZ_ERROR_INVALID_PARAMETER);
}

TEST_F(TrayMenuTest, PopupMenuReturnsOrPostsTheChoiceAndDismissesWhatCannotBeChosen) {
  HWND owner = recorderWindow();
  HMENU resource = nullptr;
  HMENU popup = buildTrayMenu(&resource);
  (void)enableMenuItem(popup, kCertificates, menuflag::Grayed);
  // Each rule may be used once, and the five calls below use them up in this order. Several of
  // them match any menu, so moving a rule would shift the answers between the cases.
  play(R"({"on":"menu","has_item":1187,"answer":1187,"times":1}
{"on":"menu","item_text_has":"Exit","answer":1191,"times":1}
{"on":"menu","answer":1189,"times":1}
{"on":"menu","answer":0,"times":1}
{"on":"menu","answer":4242,"times":1})");
  struct Case {
    UINT flags;
    // With ReturnCmd this is the chosen id, or 0 when nothing is taken. Without it, it is QZ_TRUE
    // or QZ_FALSE, and the id comes as a posted command.
    int result;
    std::vector<std::pair<WORD, WORD>> posted;
    int refused;  // the answer the menu did not take
  } cases[] = {
      {tpm::ReturnCmd, static_cast<int>(kSettings), {}, 0},
      {tpm::RightButton, QZ_TRUE, {{static_cast<WORD>(kExit), 0}}, 0},
      {tpm::ReturnCmd, 0, {}, static_cast<int>(kCertificates)},  // grayed
      {tpm::RightButton, QZ_FALSE, {}, 0},                       // answer 0: dismissed
      {tpm::RightButton, QZ_FALSE, {}, 4242},                    // no such item
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(trackPopupMenu(popup, c.flags, 10, 20, owner).value_or(-1), c.result) << i;
    // The high word of a menu command is 0. The list is fetched after each case, so a command
    // posted by mistake is blamed on the case that caused it.
    EXPECT_EQ(takeCommands(), c.posted) << i;
  }
  EXPECT_TRUE(strictFailures().empty());
  auto menus = transcript("menu");
  ASSERT_EQ(menus.size(), std::size(cases));
  for (size_t i = 0; i < menus.size(); ++i) {
    // The transcript records the chosen id even where the call returned only QZ_TRUE, so the Exit
    // case expects 1191 here and not 1. The other cases expect their own result.
    EXPECT_EQ(menus[i]["choice"],
              cases[i].result == QZ_TRUE ? static_cast<int>(kExit) : std::max(cases[i].result, 0))
        << i;
    // The "refused" field may be missing, which counts as 0. It keeps an answer that was rejected,
    // such as the grayed 1189 or the unknown 4242, apart from a plain dismissal.
    EXPECT_EQ(menus[i].value("refused", 0), cases[i].refused) << i;
  }
  // The grayed mark comes from the enableMenuItem call at the top of the test, so the record shows
  // the menu's state at the time it was opened.
  EXPECT_EQ(menus[0]["items"][1], (json{{"id", kCertificates},
                                        {"text", "Certificate manager"},
                                        {"separator", false},
                                        {"grayed", true},
                                        {"checked", false}}));
  EXPECT_EQ(menus[0]["items"][2]["separator"], true);

  // Every rule is used up: strict fails the next menu and dismisses it.
  EXPECT_EQ(trackPopupMenu(popup, tpm::ReturnCmd, 0, 0, owner).value_or(-1), 0);
  auto failures = strictFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("unexpected popup menu: items 1188 \"Session information\""),
            std::string::npos)
      << failures[0];
  // Headless dismisses without failing.
  setUiProvider(makeHeadlessProvider());
  EXPECT_EQ(trackPopupMenu(popup, 0, 0, 0, owner).value_or(-1), QZ_FALSE);
  // The count is still 1 from the scripted provider: the dismissal by the headless one has added
  // no failure.
  EXPECT_EQ(strictFailures().size(), 1u);

  EXPECT_EQ(trackPopupMenu(reinterpret_cast<HMENU>(0x1234), 0, 0, 0, owner).error(),
            QZ_ERROR_INVALID_MENU_HANDLE);
  EXPECT_EQ(trackPopupMenu(popup, 0, 0, 0, nullptr).error(), QZ_ERROR_INVALID_WINDOW_HANDLE);
  (void)destroyMenu(resource);
  (void)destroyWindow(owner);
  std::ignore = takeCommands();
}

TEST_F(TrayMenuTest, ScriptedClicksOnTheIconDriveTheProgramsOwnLoop) {
  struct Case {
    const char* name;
    const char* rules;
    std::vector<LPARAM> mouse;
    std::vector<int> tracked;
    std::vector<WORD> commands;
    // How many strict failures this case adds. A menu that opens with no rule or queued answer is
    // dismissed and counts as one.
    size_t strictFailures;
  } cases[] = {
      // The queued answer of the tray rule wins over the menu rule.
      {"right click, exit",
       R"({"on":"tray","action":"add","id":3006,"do":[{"right_click":3006},{"menu":1191}],"times":1}
{"on":"menu","answer":1188})",
       {msg::RButtonDown, msg::RButtonUp},
       {QZ_TRUE},
       {static_cast<WORD>(kExit)},
       0},
      {"right click, menu rule",
       R"({"on":"tray","do":[{"right_click":3006}]}
{"on":"menu","has_item":1191,"answer":1188})",
       {msg::RButtonDown, msg::RButtonUp},
       {QZ_TRUE},
       {static_cast<WORD>(kSessions)},
       0},
      {"double click",
       R"({"on":"tray","id":3006,"do":[{"double_click":3006}]})",
       {msg::LButtonDown, msg::LButtonUp, msg::LButtonDblClk, msg::LButtonUp},
       {},
       {},
       0},
      {"right click, nobody answers",
       R"({"on":"tray","do":[{"right_click":3006}]})",
       {msg::RButtonDown, msg::RButtonUp},
       {QZ_FALSE},
       {},
       1},
      {"rule for another icon",
       R"({"on":"tray","id":7,"do":[{"right_click":3006}]})",
       {},
       {},
       {},
       0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The log is removed so that transcript() returns only the events of this case. It may not
    // exist yet, so the result is ignored.
    std::ignore = std::remove(sandbox().uiLog().c_str());
    // Strict failures pile up over the cases, so each case compares the difference from this
    // starting count.
    const size_t failuresBefore = strictFailures().size();
    play(c.rules);
    TrayApp app;
    HMENU resource = nullptr;
    app.menu = buildTrayMenu(&resource);
    // The program runs on a thread of its own, which creates the window, runs the loop and
    // destroys the window, because messages go to the queue of the thread that created the window.
    // A failed ASSERT inside the lambda leaves only the lambda.
    std::thread program([&app] {
      auto w =
          createWindow({"QzTrayApp", "Sesmond", 0, nullptr, 0, reinterpret_cast<LPARAM>(&app)});
      ASSERT_TRUE(w.ok());
      runUntilIdle();
      // Only the case that chooses Exit destroys its own window. In the others it is still open
      // when the queue runs empty, and destroying it here also deletes the icon, as the check for
      // no remaining icons requires.
      if (isWindow(*w)) (void)destroyWindow(*w);
    });
    // Joining before any check means that app is read without a lock and that the thread is done
    // with its address and the menu.
    program.join();
    EXPECT_EQ(app.mouse, c.mouse);
    EXPECT_EQ(app.tracked, c.tracked);
    EXPECT_EQ(app.commands, c.commands);
    EXPECT_TRUE(trayIcons().empty());
    EXPECT_EQ(strictFailures().size() - failuresBefore, c.strictFailures);
    (void)destroyMenu(resource);
    // The full record is checked for the first row only, so that row must stay first in the table.
    if (i != 0) continue;
    // The record: the icon, the user's hand, the menu and its choice, the icon gone.
    std::vector<std::string> events;
    for (const auto& line : transcript())
      events.push_back(line["event"].get<std::string>() + ":" + line.value("action", ""));
    // The queued menu answer appears as a user action ahead of the menu it answers. A menu event
    // has no action of its own, so its entry ends at the colon.
    EXPECT_EQ(events, (std::vector<std::string>{"tray:add", "user_action:right_click",
                                                "user_action:menu", "menu:", "tray:delete"}));
    auto menus = transcript("menu");
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0]["choice"], kExit);
    ASSERT_EQ(menus[0]["items"].size(), 8u);
    EXPECT_EQ(menus[0]["items"][7]["text"], "Exit");
    EXPECT_EQ(transcript("user_action").at(0)["icon"], kTrayId);
    EXPECT_EQ(transcript("user_action").at(1)["answer"], kExit);
  }
}

TEST_F(TrayMenuTest, AcceleratorsTurnMatchingKeysIntoCommands) {
  HWND w = recorderWindow();
  // 0x78 is the key code of F9 and also the character code of 'x'. The table has an entry for the
  // character only, so the cases can show that the two kinds of entry are not mixed up.
  constexpr WORD kF5 = 0x74, kF9 = 0x78, kS = 'S';
  auto table = loadAccelerators({{{accel::VirtKey, kF5, 3001},
                                  {static_cast<BYTE>(accel::VirtKey | accel::Control), kS, 3002},
                                  {0, 'x', 3003}}});
  ASSERT_TRUE(table.ok());
  struct Case {
    UINT message;
    WPARAM key;
    int translated;
    WORD command;
  } cases[] = {
      {msg::KeyDown, kF5, 1, 3001}, {msg::SysKeyDown, kF5, 1, 3001},
      {msg::KeyDown, kS, 0, 0},      // needs Ctrl, which is never down here
      {keymsg::Char, 'x', 1, 3003},  // a character entry
      {msg::KeyDown, kF9, 0, 0},     // 0x78 is 'x' only as a character
      {msg::KeyDown, 'A', 0, 0},    {msg::LButtonDown, kF5, 0, 0},
  };
  for (const auto& c : cases) {
    // Translating delivers the command to the window given here. The result is 1 when an entry
    // matched and 0 otherwise, and with 0 no command may turn up.
    EXPECT_EQ(translateAccelerator(w, *table, Message{w, c.message, c.key, 0}), c.translated)
        << c.message << "/" << c.key;
    std::vector<std::pair<WORD, WORD>> expected;
    // The high word is 1 for a command from an accelerator, whereas a menu choice carries 0.
    if (c.command) expected.push_back({c.command, 1});
    EXPECT_EQ(takeCommands(), expected) << c.message << "/" << c.key;
  }
  // A key message the thread's own loop fetched.
  ASSERT_TRUE(postMessage(w, msg::KeyDown, kF5, 0).ok());
  Message m;
  ASSERT_EQ(getMessage(m), 1);
  EXPECT_EQ(translateAccelerator(w, *table, m), 1);
  EXPECT_EQ(takeCommands(), (std::vector<std::pair<WORD, WORD>>{{3001, 1}}));

  EXPECT_TRUE(destroyAcceleratorTable(*table).ok());
  // The handle of a destroyed table simply matches nothing, so F5, which worked before, now gives
  // 0 instead of an error.
  EXPECT_EQ(translateAccelerator(w, *table, Message{w, msg::KeyDown, kF5, 0}), 0);
  EXPECT_EQ(destroyAcceleratorTable(*table).error(), QZ_ERROR_INVALID_HANDLE);
  // One entry more than the limit makes the whole table fail; it is not cut down to size.
  EXPECT_EQ(loadAccelerators({std::vector<AcceleratorEntry>(kMaxAcceleratorEntries + 1)}).error(),
            QZ_ERROR_INVALID_PARAMETER);
  (void)destroyWindow(w);
}

TEST_F(TrayMenuTest, TrayAndMenuRulesParseAndFaultsNameTheLine) {
  // A valid first line in front of each faulty rule, so the reported line number has to be 2 and
  // cannot just be a fixed 1.
  const std::string good = R"({"on":"menu","answer":1191})";
  struct Case {
    const char* rule;
    const char* why;
  } cases[] = {
      {R"({"on":"tray","do":[{"right_click":3006}],"button":1})",
       "unknown key \"button\" in a tray rule"},
      {R"({"on":"tray","id":"3006"})", "\"id\" must be a non-negative integer"},
      {R"({"on":"tray","action":"hover"})", "unknown tray action \"hover\""},
      {R"({"on":"tray","do":[{"left_click":3006}]})",
       "unknown action {\"left_click\":3006} in a tray rule"},
      {R"({"on":"tray","do":[{"menu":1,"right_click":3006}]})", "one action"},
      {R"({"on":"tray","do":{"menu":1}})", "\"do\" must be a list"},
      {R"({"on":"tray","times":"1"})", "\"times\" must be an integer"},
      {R"({"on":"menu","has_item":1191})", "a menu rule needs \"answer\""},
      {R"({"on":"menu","answer":-1})", "\"answer\" must be a non-negative integer"},
      {R"({"on":"menu","answer":1,"item_text_has":5})", "\"item_text_has\" must be a string"},
      {R"({"on":"menu","answer":1,"text_has":"x"})", "unknown key \"text_has\" in a menu rule"},
  };
  for (const auto& c : cases) {
    std::string why;
    auto script = UiScript::parse(good + "\n" + c.rule, &why);
    EXPECT_EQ(script.error(), QZ_ERROR_INVALID_DATA) << c.rule;
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the message begins with the line number.
    EXPECT_EQ(why.rfind("line 2: ", 0), 0u) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.rule << " gave: " << why;
  }
  auto script = UiScript::parse(
      R"({"on":"tray","action":"modify","id":3006,"do":[{"right_click":3006},{"double_click":3006},{"menu":1191}],"times":1})"
      "\n"
      R"({"on":"menu","has_item":1191,"item_text_has":"Exit","answer":0,"times":2})");
  ASSERT_TRUE(script.ok());
  ASSERT_EQ(script->trayRules().size(), 1u);
  const TrayRule& tray = script->trayRules()[0];
  EXPECT_EQ(tray.action, nim::Modify);
  EXPECT_EQ(tray.id, std::optional<UINT>(kTrayId));
  // The list of actions keeps the order in which the rule gives them. The size is asserted first
  // because the entries are indexed below.
  ASSERT_EQ(tray.actions.size(), 3u);
  EXPECT_EQ(tray.actions[1].kind, TrayAction::Kind::DoubleClick);
  EXPECT_EQ(tray.actions[2].kind, TrayAction::Kind::Menu);
  EXPECT_EQ(tray.actions[2].id, kExit);
  EXPECT_EQ(tray.times, 1);
  ASSERT_EQ(script->menuRules().size(), 1u);
  EXPECT_EQ(script->menuRules()[0].hasItem, std::optional<UINT>(kExit));
  EXPECT_EQ(script->menuRules()[0].itemTextHas, std::optional<std::string>("Exit"));
  // An answer of 0 is valid and dismisses the menu, while the negative answer in the table above
  // is refused.
  EXPECT_EQ(script->menuRules()[0].answer, 0u);
  EXPECT_EQ(script->menuRules()[0].times, 2);
}

}  // namespace
