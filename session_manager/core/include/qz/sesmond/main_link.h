// What the command handlers ask of the main window: the window messages of SENDMESSAGE, the tray
// icon changes of CSMVISIBLE / CSMINVISIBLE, and the end of the program. The main window does the
// work on the main thread; the calls wait for it as SendMessage does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qz/plat/wintypes.h"

namespace qz::sesmond {

// Message numbers of the main window.
inline constexpr UINT kMsgCopyData = 74;            // WM_COPYDATA
inline constexpr UINT kMsgSetLanguage = 1094;
inline constexpr UINT kMsgShowRemWin = 1095;
inline constexpr UINT kMsgRemCertType = 1096;
inline constexpr UINT kMsgSecKeyStroke = 1097;
inline constexpr UINT kMsgSuspendScreenLock = 1098;
inline constexpr UINT kMsgResumeScreenLock = 1099;

// Copy-data kinds the main window hands on.
inline constexpr uint64_t kCopyDataPkcs11Module = 1;
inline constexpr uint64_t kCopyDataNotice = 2;
inline constexpr uint64_t kCopyDataPhoneService1 = 16;
inline constexpr uint64_t kCopyDataPhoneService2 = 32;

// The copy-data record of SENDMESSAGE: data kind, data length and the text. The length never
// exceeds the text's size (a longer announced length is cut to the bytes that came).
struct CopyDataRecord {
  uint64_t kind = 0;
  uint32_t length = 0;
  std::string text;
};

class MainLink {
 public:
  virtual ~MainLink() = default;
  // SendMessage to the main window; nothing when it gave no answer (ending, or not in time).
  virtual std::optional<LRESULT> sendMessage(UINT message, WPARAM wParam,
                                             const CopyDataRecord* copyData) = 0;
  virtual void addTrayIcon() = 0;
  virtual void removeTrayIcon() = 0;
  // "The main window destroys itself": the program ends.
  virtual void requestEnd() = 0;
};

}  // namespace qz::sesmond
