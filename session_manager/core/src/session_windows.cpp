// The session list and session detail windows; see qz/sesmond/windows.h.
#include <time.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "qz/common/decimal.h"
#include "qz/common/line.h"
#include "qz/plat/dialog.h"
#include "qz/plat/ui.h"
#include "qz/sesmond/windows.h"
#include "qzv/certmng.h"
#include "qzv/dialogs.h"
#include "qzv/pki.h"
#include "qzv/toolkit.h"
#include "qzv/util.h"
#include "window_model.h"

namespace qz::sesmond {
namespace plat = qz::plat;

namespace {

using plat::ControlKind;

// A common name is at most a subject's length; the channel's subject buffers bound both.
constexpr std::size_t kCommonNameSize = QZV_SESSION_NAME_TEXT_SIZE;
// "%x %X" of any locale fits easily.
constexpr std::size_t kTimeTextSize = 128;

// Copies a zero-terminated field of a fixed buffer.
template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
  // The bound is tested before the character, so a field that fills its buffer without a
  // terminator is read up to N and no further: four characters in a char[4] give all four.
  std::size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string(field, n);
}

// A channel's Base64 DER text as DER bytes, released (wiped) with the object.
class DerCertificate {
 public:
  // The reset after a failed decode drops whatever the call left behind. An empty text is not
  // decoded at all and keeps the zeroed record; view() tells an unusable certificate by a length
  // of 0.
  explicit DerCertificate(const std::string& base64) {
    if (!base64.empty() && QKA_Base64_Decode(base64.c_str(), &bin_) != 0) QKA_BIN_Reset(&bin_);
  }
  ~DerCertificate() { QKA_BIN_Reset(&bin_); }
  // The record points to its bytes, so a copy would have both destructors reset the same buffer.
  DerCertificate(const DerCertificate&) = delete;
  DerCertificate& operator=(const DerCertificate&) = delete;
  const BIN* get() const { return &bin_; }

 private:
  // Zeroed from the start, because the destructor resets it even when nothing was decoded.
  BIN bin_{};
};

}  // namespace

// ---- Session detail -----------------------------------------------------------------------------

SessionDetail SessionDetail::fromChannel(const ChannelSession& channel) {
  // The texts are copied out of the channel's buffers. Both callers hold the table's Location lock
  // during this call and go on using the result after they have given the lock up.
  SessionDetail d;
  d.serverSubject = fieldText(channel.serverSubject);
  d.serverCert = fieldText(channel.serverCert);
  d.userSubject = fieldText(channel.userSubject);
  d.userCert = fieldText(channel.userCert);
  d.startTime = channel.startTime;
  return d;
}

// Gives an empty text when the seconds cannot be turned into a local calendar date. localtime_r
// fills the caller's own struct, so threads do not share a static one.
std::string localStartTimeText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return {};
  std::array<char, kTimeTextSize> buf{};
  // The locale's own date and time forms, as the window has always shown them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
  const std::size_t n = ::strftime(buf.data(), buf.size(), "%x %X", &local);
#pragma GCC diagnostic pop
  // strftime returns the length without the terminator, or 0 when the text does not fit, so a too
  // long form shows as empty and not cut off.
  return std::string(buf.data(), n);
}

namespace {

// Answers the buttons of the detail window. The session is held by reference, so the caller's
// SessionDetail has to outlive the modal run; showDetail() keeps it in a local.
class DetailModel : public detail::WindowModel {
 public:
  DetailModel(const SessionDetail& session, SharedConfig& config) : session_(session) {
    // Both settings are copied once under the mutex, so the viewer can run later without holding
    // it. A change made in the settings while this window is open does not reach it.
    std::lock_guard lock(config.mutex);
    chkMode_ = config.config.chkMode;
    ldapAddress_ = config.config.ldapAddress;
  }

  bool onCommand(HWND dialog, int id) override {
    switch (id) {
      case kDetailServerView:
        view(dialog, session_.serverCert);
        return true;
      case kDetailUserView:
        view(dialog, session_.userCert);
        return true;
      case plat::button::Ok:
      case plat::button::Cancel:
        (void)plat::endDialog(dialog, id);
        return true;
      default:
        return false;
    }
  }

 private:
  void view(HWND dialog, const std::string& base64) const {
    // The template already disables the button of an empty certificate; this test covers a command
    // that arrives all the same.
    if (base64.empty()) return;
    DerCertificate der(base64);
    if (der.get()->length == 0) return;
    (void)VRGUI_ShowCertViewer(dialog, der.get(), chkMode_, ldapAddress_.c_str());
  }

  const SessionDetail& session_;
  int chkMode_ = 0;
  std::string ldapAddress_;
};

}  // namespace

void runSessionDetailWindow(HWND owner, const SessionDetail& session, SharedConfig& config,
                            WindowFlags& flags) {
  // The claim comes first, so a request made while a detail window is open ends before a template
  // is built. As a local it outlives the dialog and frees the flag on return.
  auto claim = flags.claim(AppWindow::SessionDetail, kDlgSessionDetail);
  if (!claim) return;
  // A session counts as mutual when the user gave a certificate too; this picks the state text.
  const bool mutual = session.hasUserCertificate();
  plat::DialogTemplate t;
  t.id = kDlgSessionDetail;
  t.title = detail::text(kTextDetailCaption);
  t.awaitsUser = true;
  // The texts are fixed when the template is built. A certificate button without a certificate
  // behind it starts disabled, so the user sees that there is nothing to view.
  t.controls = {
      {kDetailState, ControlKind::Static,
       detail::text(mutual ? kTextMutualSession : kTextServerOnlySession), 0},
      {kDetailStartTime, ControlKind::Static, localStartTimeText(session.startTime), 0},
      {kDetailServerSubject, ControlKind::Static, session.serverSubject, 0},
      {kDetailServerView, ControlKind::Button, "...",
       session.serverCert.empty() ? plat::style::Disabled : 0},
      {kDetailUserSubject, ControlKind::Static, session.userSubject, 0},
      {kDetailUserView, ControlKind::Button, "...",
       session.userCert.empty() ? plat::style::Disabled : 0},
      {plat::button::Cancel, ControlKind::Button, "Close", plat::style::DefaultPushButton},
  };
  DetailModel model(session, config);
  (void)detail::runWindowModel(t, owner, model, claim);
}

// ---- Session list -------------------------------------------------------------------------------

std::string subjectCommonName(std::string_view subject) {
  // A string_view need not end in a zero, and the C function needs one, hence the copy.
  const std::string dn(subject);
  std::array<char, kCommonNameSize> cn{};
  if (QKA_ExtractRDN(dn.c_str(), "CN", cn.data(), static_cast<int>(cn.size())) == 0)
    return std::string(cn.data());
  // Without a readable CN the whole subject is shown, so the row still says who it is.
  return dn;
}

// Tabs part the three columns. The slot is the raw table index counting from 0, unlike the row
// number the user types, which counts from 1: "gw", "kim" and slot 3 end in a 3 wherever the row
// stands.
std::string SessionListRow::text() const {
  return serverName + "\t" + userName + "\t" + std::to_string(slot);
}

std::vector<SessionListRow> sessionListRows(SessionTable& table) {
  std::vector<SessionListRow> rows;
  // Fetched before the guards, which keeps the language lookup out of the locked stretch.
  const std::string noUserCertificate = detail::text(kTextNoUserCertificate);
  // Location is taken before Table, and code that needs both must keep that order, or two threads
  // could wait for each other. Both are held until the return because the slot and channel
  // pointers are read throughout.
  SessionTable::Guard location(table, SessionTable::Lock::Location);
  SessionTable::Guard lock(table, SessionTable::Lock::Table);
  const int n = table.numSlots();
  // The loop stops at kSessionListMaxRows rows; sessions in later slots are not listed then.
  for (int i = 0; i < n && rows.size() < kSessionListMaxRows; ++i) {
    const SessionSlot* s = table.slot(i);
    // A nonzero free marks an unused slot. A slot in use but without a channel has no subjects to
    // show and is passed over too.
    if (!s || s->free != 0 || !s->channel) continue;
    const SessionDetail d = SessionDetail::fromChannel(*s->channel);
    SessionListRow row;
    row.slot = i;
    // The name does not appear in text(). It is kept so that a later command can tell whether the
    // slot still holds the session that was listed.
    row.name = s->name;
    row.serverName = subjectCommonName(d.serverSubject);
    row.userName = d.hasUserCertificate() ? subjectCommonName(d.userSubject) : noUserCertificate;
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// Works on the rows as they were when the window opened, not on the live table. Each command
// therefore looks the slot up again and compares the name before it touches the session.
class SessionListModel : public detail::WindowModel {
 public:
  SessionListModel(SessionTable& table, SharedConfig& config, WindowFlags& flags,
                   std::vector<SessionListRow> rows)
      : table_(table), config_(config), flags_(flags), rows_(std::move(rows)),
        shownRows_(rows_.size()), caption_(detail::text(kTextListMessageCaption)) {}

  bool onCommand(HWND dialog, int id) override {
    switch (id) {
      case kListDetail:
        showDetail(dialog);
        return true;
      case kListDelete:
        deleteSelected(dialog);
        return true;
      case plat::button::Ok:
      case plat::button::Cancel:
        (void)plat::endDialog(dialog, id);
        return true;
      default:
        return false;
    }
  }

 private:
  // The selected row's index, or -1: the row number counting from 1, in decimal.
  int selectedRow(HWND dialog) const {
    auto typed = plat::dialogItemText(dialog, kListSelection);
    if (!typed) return -1;
    // The upper bound is the present number of rows. With three rows "2" gives index 1, while "0",
    // "4" and "x" give -1.
    const auto number = common::exactDecimal<std::size_t>(common::trimWhiteSpace(*typed, " "), 1,
                                                          rows_.size());
    if (!number) return -1;
    return static_cast<int>(*number - 1);
  }

  void message(HWND dialog, int textId) const {
    (void)detail::showMessage(dialog, textId, caption_, plat::msgbox::Ok);
  }

  void showDetail(HWND dialog) {
    if (rows_.empty()) {
      (void)detail::showMessage(dialog, kTextNoSession, kNoSessionCaption, plat::msgbox::Ok);
      return;
    }
    const int row = selectedRow(dialog);
    if (row < 0) {
      message(dialog, kTextSelectToView);
      return;
    }
    const SessionListRow& r = rows_[static_cast<std::size_t>(row)];
    SessionDetail session;
    bool found = false;
    {
      // The guard lasts just for the copy. The detail window waits for the user, and holding the
      // lock through that would stall other users of the table.
      SessionTable::Guard location(table_, SessionTable::Lock::Location);
      const SessionSlot* s = table_.slot(r.slot);
      if (s && s->free == 0 && s->channel && s->name == r.name) {
        session = SessionDetail::fromChannel(*s->channel);
        found = true;
      }
    }
    // A slot outside the table, or one that no longer holds this session.
    if (!found) {
      message(dialog, kTextSlotOutOfRange);
      return;
    }
    runSessionDetailWindow(dialog, session, config_, flags_);
  }

  void deleteSelected(HWND dialog) {
    const int row = selectedRow(dialog);
    if (row < 0) {
      message(dialog, kTextSelectToDelete);
      return;
    }
    // The row number is an index into this window's list; the table is addressed by the slot
    // stored in the row.
    const SessionListRow r = rows_[static_cast<std::size_t>(row)];
    {
      SessionTable::Guard location(table_, SessionTable::Lock::Location);
      const SessionSlot* s = table_.slot(r.slot);
      // Without a slot the row stays in the list. A slot that is free or reused still lets the row
      // go, along with the secrets and certificate context kept under its name.
      if (!s) {
        message(dialog, kTextSlotOutOfRange);
        return;
      }
      // A slot reused by another session since the list was made is left alone.
      if (s->free == 0 && s->name == r.name) table_.sman_release(r.slot);
      (void)VRQZ_DropKeptSecrets(r.name.c_str());
      (void)VRQZ_ForgetCertContext(r.name.c_str());
    }
    // Later rows move up by one: after deleting row 2 of 3, the old row 3 is number 2. The statics
    // are redrawn and the typed number is cleared so that it cannot point at a different session.
    rows_.erase(rows_.begin() + row);
    showRows(dialog);
    (void)plat::setDialogItemText(dialog, kListSelection, "");
  }

  // The rows again after a removal: each static shows its row, the ones past the end are empty.
  void showRows(HWND dialog) const {
    // Runs over the statics the template made, not over the rows left. With three statics and two
    // rows, the third is set to an empty text.
    for (std::size_t i = 0; i < shownRows_; ++i) {
      (void)plat::setDialogItemText(dialog, kListRowFirst + static_cast<int>(i),
                                    i < rows_.size() ? rows_[i].text() : std::string());
    }
  }

  SessionTable& table_;
  SharedConfig& config_;
  WindowFlags& flags_;
  // Must stay declared before shownRows_, which the constructor sets from rows_.size(); members
  // are initialised in the order of declaration.
  std::vector<SessionListRow> rows_;
  std::size_t shownRows_;  // row statics in the template
  std::string caption_;
};

}  // namespace

void runSessionListWindow(HWND owner, SessionTable& table, SharedConfig& config,
                          WindowFlags& flags) {
  auto claim = flags.claim(AppWindow::SessionList, kDlgSessionList);
  if (!claim) return;
  // Taken after the claim, so a refused request never locks the table.
  std::vector<SessionListRow> rows = sessionListRows(table);
  plat::DialogTemplate t;
  t.id = kDlgSessionList;
  t.title = detail::text(kTextListCaption);
  t.awaitsUser = true;
  for (std::size_t c = 0; c < kSessionListColumns.size(); ++c) {
    t.controls.push_back({kListColumnFirst + static_cast<int>(c), ControlKind::Static,
                          detail::text(kSessionListColumns[c].textId), 0});
  }
  // Row i gets the id kListRowFirst + i. showRows() uses the same sum to find the static again.
  for (std::size_t i = 0; i < rows.size(); ++i)
    t.controls.push_back({kListRowFirst + static_cast<int>(i), ControlKind::Static, rows[i].text(), 0});
  t.controls.push_back({kListSelection, ControlKind::Edit, "", 0});
  t.controls.push_back({kListDetail, ControlKind::Button, "Detail", 0});
  t.controls.push_back({kListDelete, ControlKind::Button, "Delete session", 0});
  t.controls.push_back({plat::button::Cancel, ControlKind::Button, "Close", 0});
  // The rows are moved into the model last, after the controls have taken their texts from them.
  SessionListModel model(table, config, flags, std::move(rows));
  (void)detail::runWindowModel(t, owner, model, claim);
}

}  // namespace qz::sesmond
