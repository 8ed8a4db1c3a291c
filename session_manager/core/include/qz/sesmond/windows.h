// Sesmond's own windows: the settings window (3018), the session list (3012), the session detail
// (3013) and the about window (4011), each a modal dialog model run on the calling thread (the
// main thread) and owned by the given window, and the window-open flags that keep one of each
// open at a time.
//
// The session list. The platform's dialogs have no list-view control, so the list is modelled as
// one static text per row (ids kListRowFirst + row, the three cells separated by tabs: the server
// certificate's common name, the user certificate's common name or language text 1177, the slot
// index) under three column titles (kListColumnFirst + column), and the selection as an edit field
// (kListSelection) holding the row number counting from 1; an empty or unusable number means no
// row is selected. A deleted row disappears: the rows below move up and the selection is cleared.
//
// Ownership: the windows refer to the caller's configuration, table and flags, which outlive
// them. The configuration is read and written under its own mutex, never while a window waits for
// the user. The table is read under the location lock; a slot is released under it.
//
// Return contract: runSettingsWindow is true only when the changes were applied (the caller then
// ends the program); the others return nothing. A window whose flag is taken already brings the
// open one to the front and returns at once (false for the settings window). A window that cannot
// be shown (a bad owner) changes nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/wintypes.h"
#include "qz/sesmond/config.h"
#include "qz/sesmond/session_table.h"

namespace qz::sesmond {

// ---- Window-open flags ------------------------------------------------------------------------

enum class AppWindow { Settings = 0, SessionList, SessionDetail, About, CertificateManager };
inline constexpr std::size_t kAppWindowCount = 5;

// One open flag per window, shared by every thread that opens one (the certificate manager opens
// from connection threads as well).
class WindowFlags {
 public:
  // Holds a window's flag from a successful claim until destruction.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();
    explicit operator bool() const { return flags_ != nullptr; }
    // The open dialog, so that a second request can bring it to the front.
    void setDialog(HWND dialog);

   private:
    friend class WindowFlags;
    Claim(WindowFlags* flags, AppWindow which) : flags_(flags), which_(which) {}
    WindowFlags* flags_ = nullptr;
    AppWindow which_ = AppWindow::Settings;
  };

  // Takes the window's flag. When it is taken already, the open dialog is made the foreground
  // window and an "activate" event with the template id is written to the UI transcript; the
  // claim returned then holds nothing.
  Claim claim(AppWindow which, int templateId);

  bool isOpen(AppWindow which) const;

 private:
  void release(AppWindow which);
  void setDialog(AppWindow which, HWND dialog);

  mutable std::mutex mutex_;
  std::array<bool, kAppWindowCount> open_{};
  std::array<HWND, kAppWindowCount> dialog_{};
};

// ---- Settings window ----------------------------------------------------------------------------

inline constexpr int kDlgSettings = 3018;
inline constexpr int kSetProxyUsage = 3067;      // check box: "ProxyUsage"
inline constexpr int kSetChkMode = 4056;         // check box: "ChkMode"
inline constexpr int kSetShowRemWin = 4106;      // check box: "ShowRemWin"
inline constexpr int kSetAccredited = 4077;      // radio: "RemCertType" 0
inline constexpr int kSetPrivate = 4078;         // radio: "RemCertType" 1
inline constexpr int kSetDefaultCsp = 4098;      // check box: "DefaultCSP"
inline constexpr int kSetProviderName = 4081;    // edit: "ProviderName"
inline constexpr int kSetChooseProvider = 3045;  // "..." : the dialog library's provider chooser
inline constexpr int kTextSettingsCaption = 1174;
inline constexpr int kTextApplyQuestion = 10050;
inline constexpr int kTextApplyCaption = 1132;

// Apply (1) asks for confirmation; on OK the five values and the provider name (empty when the
// default-module box is off) are stored, the file is saved, every session is dropped (a fresh
// table of the configured slot count), the log folder is found again and the window closes: true.
// Close (2), or Cancel in the confirmation, changes nothing.
bool runSettingsWindow(HWND owner, SharedConfig& config, SessionTable& table, WindowFlags& flags);

// ---- Session detail window ----------------------------------------------------------------------

inline constexpr int kDlgSessionDetail = 3013;
inline constexpr int kDetailState = 3020;         // static: 1183 or 1182
inline constexpr int kDetailStartTime = 3021;     // static: "%x %X" local time
inline constexpr int kDetailServerSubject = 3024;
inline constexpr int kDetailServerView = 3025;    // "...": server certificate in the viewer
inline constexpr int kDetailUserSubject = 3026;
inline constexpr int kDetailUserView = 3027;      // "...": user certificate in the viewer
inline constexpr int kTextDetailCaption = 1210;
inline constexpr int kTextServerOnlySession = 1182;
inline constexpr int kTextMutualSession = 1183;
inline constexpr int kTextStartTimeLabel = 1181;

// What the detail window shows of one session, copied out of its slot so that no lock is held
// while the window waits for the user. Certificates are the channel's Base64 DER texts.
struct SessionDetail {
  std::string serverSubject;
  std::string serverCert;
  std::string userSubject;
  std::string userCert;
  int64_t startTime = 0;  // seconds since 1970

  bool hasUserCertificate() const { return !userCert.empty(); }
  static SessionDetail fromChannel(const ChannelSession& channel);
};

// The start time as the local "%x %X" text (empty when it cannot be written).
std::string localStartTimeText(int64_t seconds);

// The "..." buttons open the dialog library's certificate viewer with "ChkMode" and
// "LDAPAddress"; a button whose certificate is missing is disabled. Close (2).
void runSessionDetailWindow(HWND owner, const SessionDetail& session, SharedConfig& config,
                            WindowFlags& flags);

// ---- Session list window ------------------------------------------------------------------------

inline constexpr int kDlgSessionList = 3012;
inline constexpr int kListDetail = 1015;
inline constexpr int kListDelete = 3045;
inline constexpr int kListColumnFirst = 3190;  // three column titles
inline constexpr int kListSelection = 3199;    // edit: the selected row, counting from 1
inline constexpr int kListRowFirst = 3200;     // one static per row
// Rows shown at most (control ids stay below 16 bits); sessions past it are not listed.
inline constexpr std::size_t kSessionListMaxRows = 4096;
inline constexpr int kTextListCaption = 1176;
inline constexpr int kTextListMessageCaption = 1163;
inline constexpr int kTextNoUserCertificate = 1177;
inline constexpr int kTextSelectToDelete = 1178;
inline constexpr int kTextSelectToView = 1179;
inline constexpr int kTextSlotOutOfRange = 1180;
inline constexpr int kTextNoSession = 20007;
inline constexpr std::string_view kNoSessionCaption = "Warning";

struct SessionListColumn {
  int textId;
  int width;
};
inline constexpr std::array<SessionListColumn, 3> kSessionListColumns{{
    {1160, 160}, {1161, 160}, {1162, 0}}};

// One row of the list: an Established slot at the time the window opened.
struct SessionListRow {
  int slot = -1;
  std::string name;  // the session's name, to tell a slot reused meanwhile
  std::string serverName;
  std::string userName;
  std::string text() const;  // the row's cells, tab-separated
};

// The Established slots in index order, read under the location lock (at most
// kSessionListMaxRows).
std::vector<SessionListRow> sessionListRows(SessionTable& table);

// The common name of a subject in the toolkit's text form; the whole text when it has none.
std::string subjectCommonName(std::string_view subject);

// Detail (1015) opens the detail window of the selected row; Delete session (3045) releases the
// selected row's slot under the location lock (when it still holds that session), drops the
// secrets the utility library keeps for its name and the certificate the certificate library
// keeps, and removes the row. Close (2).
void runSessionListWindow(HWND owner, SessionTable& table, SharedConfig& config,
                          WindowFlags& flags);

// ---- About window -------------------------------------------------------------------------------

inline constexpr int kDlgAbout = 4011;
inline constexpr int kAboutProgram = 4107;  // "Qorvane Sesmond %s"
inline constexpr int kAboutControl = 4108;  // "Control Version %s", or empty
inline constexpr std::string_view kAboutProgramFormat = "Qorvane Sesmond %s";
inline constexpr std::string_view kAboutControlFormat = "Control Version %s";
inline constexpr std::string_view kControlFileName = "QzvCLT.dll";
inline constexpr std::string_view kAboutCaption = "About Qorvane Sesmond";

// The running program's version and that of "QzvCLT.dll" in its folder. Close (2).
void runAboutWindow(HWND owner, WindowFlags& flags);
// The same for a given program file (a host path); the control file is looked up in its folder.
void runAboutWindowFor(HWND owner, WindowFlags& flags, const std::string& programHostPath);

}  // namespace qz::sesmond
