// The file control's script object `FileAccess` (IFileAccess): the dispatch table made from the
// interface table (members.h), the common skeleton before every member's work, the error state
// behind LastErrCode / LastErrMsg, the Language property, and the object's creation and
// destruction with their notices to the session manager.
//
// Members whose work is not built yet run the skeleton on their arguments and then report -160
// with an empty result (0 for a number); their work plugs in through work().
//
// Ownership: reference counted (com::makeObject). The object owns its ControlState, its session
// manager client and its SessionLookup (with the three cipher specifications); the process-wide
// parts (session-manager lock, log lock, TransferState) belong to the module (control_state.h).
// The site is shared with the host that set it. The object lives on its host's thread.
//
// Return contract: every member returns S_OK to the script host whatever the outcome (failures
// go to LastErrCode / LastErrMsg and an empty result); only the dispatch runtime's own checks
// (unknown member, wrong argument count, a number that is not a number) fail a call.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qz/filectl/control_state.h"
#include "qz/filectl/members.h"
#include "qz/filectl/session_connect.h"
#include "qz/filectl/session_lookup.h"
#include "qz/filectl/skeleton.h"
#include "qz/plat/com/dispatch.h"
#include "qz/plat/host/site.h"

namespace qz::filectl {

// Messages to the session manager's window.
inline constexpr UINT kMsgCsmLanguage = 1094;      // the current language id
inline constexpr UINT kMsgCsmSecKeyStroke = 1097;  // the secure-keystroke module (-1: off)

// Language names of the Language property (upper case, as stored).
inline constexpr std::string_view kLanguageKorean = "KOREAN";
inline constexpr std::string_view kLanguageEnglish = "ENGLISH";

// The dispatch table of IFileAccess (every member of the interface table).
const com::DispatchTable& fileAccessDispatchTable();

class FileAccess : public com::TableDispatch, public ErrorSink {
 public:
  explicit FileAccess(ModuleState& module = moduleState());
  ~FileAccess() override;

  // The client site (null: none). The page code page is looked up through it.
  void setSite(std::shared_ptr<plat::host::Site> site) { site_ = std::move(site); }
  const std::shared_ptr<plat::host::Site>& site() const { return site_; }

  ControlState& state() { return state_; }
  const ErrorState& error() const { return state_.error; }
  SessionLookup& lookup() { return *lookup_; }
  ModuleState& module() { return module_; }

  // SetErrorCode with the call's host text.
  void setErrorCode(int code, std::string_view host = {}) override;

  // The page code page of this control (GetCurCodePage through the site).
  int pageCodePage() const;

  // One call of a member (the dispatch table's handler).
  HRESULT handleCall(const MemberSpec& spec, std::span<com::Variant> args, com::Variant& result);

  // Calls a member through the interface, arguments in declaration order (the thin forms).
  HRESULT callMember(com::DISPID id, std::vector<com::Variant> args, com::Variant& result);

 protected:
  // A member's own work after the skeleton passed. The base does LastErrCode, LastErrMsg and
  // Language and reports -160 with an empty result for every other member.
  virtual void work(const MemberSpec& spec, CallArgs& args, com::Variant& result);

  // The empty result of a member.
  static com::Variant emptyResult(const MemberSpec& spec);

 private:
  void putLanguage(const std::string& text);

  ModuleState& module_;
  ControlState state_;
  std::shared_ptr<plat::host::Site> site_;
  std::unique_ptr<SessionManagerClient> client_;
  std::unique_ptr<SessionLookup> lookup_;
};

}  // namespace qz::filectl
