// The file control's script object; see qz/filectl/file_access.h.
#include "qz/filectl/file_access.h"

#include <algorithm>

#include "qz/filectl/config.h"
#include "qz/filectl/download.h"
#include "qz/filectl/log.h"
#include "qz/filectl/text.h"
#include "qz/filectl/upload.h"
#include "qz/plat/codepage.h"
#include "qz/plat/locale.h"
#include "qz/plat/socket.h"
#include "qzv/language.h"
#include "qzv/util.h"

namespace qz::filectl {
namespace {

// Runs the script object: a table built from fileAccessMembers() routes each script call to
// handleCall, which either forwards a short form to its full form or checks the arguments with
// runSkeleton and passes them to work. Failures do not surface as failed calls; the script gets an
// empty result and reads the error from state_. The constructor sets up the session manager
// client, language, sockets and lookup in a fixed order, and the destructor winds them down.
com::VARTYPE declaredType(const ArgSpec& a) {
  // Texts come as they are: a script's null must reach the skeleton (-800) rather than fail the
  // runtime's coercion.
  return a.type == ArgType::Int ? com::kVT_I4 : com::kVT_VARIANT;
}

com::VARTYPE resultTypeOf(ResultType r) {
  switch (r) {
    case ResultType::Text:
      return com::kVT_BSTR;
    case ResultType::Int:
      return com::kVT_I4;
    case ResultType::None:
      break;
  }
  return com::kVT_EMPTY;
}

// Translates the member rows into the runtime's form, so a new script member needs a row there and
// a case in work, or a forward to a member that has one.
std::vector<com::Member> makeDispatchMembers() {
  std::vector<com::Member> members;
  for (const MemberSpec& spec : fileAccessMembers()) {
    com::Member m;
    m.id = spec.id;
    m.name = spec.name;
    m.kind = spec.kind;
    m.resultType = resultTypeOf(spec.result);
    for (const ArgSpec& a : spec.args) {
      com::Param p;
      p.type = declaredType(a);
      p.optional = a.optional;
      // An omitted argument arrives as the number 0, also where the parameter is a text declared
      // as VARIANT.
      if (a.optional) p.defaultValue = com::Variant::i4(0);
      p.name = a.name;
      m.params.push_back(std::move(p));
    }
    // The handler keeps this pointer for as long as the static table lives, so the rows must have
    // static lifetime too.
    const MemberSpec* row = &spec;
    m.handler = [row](com::Dispatch& self, std::span<com::Variant> args, com::Variant& result) {
      // The cast is unchecked: this table may only be given to a FileAccess, as its constructor
      // does.
      return static_cast<FileAccess&>(self).handleCall(*row, args, result);
    };
    members.push_back(std::move(m));
  }
  return members;
}

}  // namespace

const com::DispatchTable& fileAccessDispatchTable() {
  // Built at the first use and then shared by the controls; initialisation of a local static is
  // thread-safe in C++.
  static const com::DispatchTable table(makeDispatchMembers());
  return table;
}

FileAccess::FileAccess(ModuleState& module)
    : TableDispatch(fileAccessDispatchTable()), module_(module) {
  (void)ensureManagerLock(module_);
  // Takes the manager lock, so ensureManagerLock has to run first.
  client_ = std::make_unique<SessionManagerClient>(module_.managerLock, module_.managerSettings);
  // The window part of a full control is the host's business here; the rest in the order the
  // session manager and the language library expect it.
  (void)VRQZ_SetLanguage(configuredLanguage());
  (void)writeStartInfo(kLogConstructor);
  plat::startSockets();
  module_.socketsStarted = true;
  // Resets the whole state, so the defaults must be set after it.
  state_ = ControlState{};
  state_.passwordTryLimit = kDefaultPasswordTryLimit;
  state_.limitPinNum = kDefaultLimitPinNum;
  // Refers to *client_, which must therefore exist before the lookup and outlive it.
  lookup_ = std::make_unique<SessionLookup>(*client_, *this);
  (void)VRQZ_SendMsgToCSM(kMsgCsmLanguage, static_cast<WPARAM>(VRQZ_GetLanguage()), 0);
  state_.secKeyStroke.clear();
  (void)EnableSecKeyStroke("", -1);
  (void)VRQZ_SendMsgToCSM(kMsgCsmSecKeyStroke, static_cast<WPARAM>(-1), 0);
  state_.withSksEncrypt = false;
  (void)lookup_->notifyVisible();
}

// Releases the three cipher specs while the lookup still exists, then gives back this control's
// socket use. The notice that the control is gone comes last and needs sockets, hence the extra
// use held around it.
FileAccess::~FileAccess() {
  (void)writeStartInfo(kLogDestructor);
  lookup_->transferSpec().release();
  lookup_->connectSpec().release();
  lookup_->searchSpec().release();
  (void)plat::stopSockets();
  state_.secKeyStroke.clear();
  (void)EnableSecKeyStroke("", -1);
  // A browser keeps the socket library started for its own use; the notice holds its own use
  // so that it still goes out when this was the last control.
  plat::SocketLibraryUse sockets;
  (void)lookup_->notifyInvisible();
}

void FileAccess::setErrorCode(int code, std::string_view host) {
  SetErrorCode(state_.error, code, host);
}

int FileAccess::pageCodePage() const { return GetCurCodePage(site_.get()); }

// Gives a failed call the type its row declares, so a script expecting a text gets an empty one
// and a script expecting a number gets 0.
com::Variant FileAccess::emptyResult(const MemberSpec& spec) {
  switch (spec.result) {
    case ResultType::Text:
      return com::Variant::bstr(std::u16string_view());
    case ResultType::Int:
      return com::Variant::i4(0);
    case ResultType::None:
      break;
  }
  return com::Variant();
}

HRESULT FileAccess::callMember(com::DISPID id, std::vector<com::Variant> args,
                               com::Variant& result) {
  // Arguments (a, b, c) become c, b, a, with the last one at rgvarg[0]. The vector is a copy, so
  // the caller's order is untouched.
  std::reverse(args.begin(), args.end());  // Invoke takes them last first
  com::DispParams params;
  params.rgvarg = args.empty() ? nullptr : args.data();
  params.cArgs = static_cast<UINT>(args.size());
  com::ExcepInfo excep;
  UINT argErr = 0;
  return invoke(id, com::kIID_NULL, com::kLOCALE_USER_DEFAULT, com::kDISPATCH_METHOD, &params,
                &result, &excep, &argErr);
}

HRESULT FileAccess::handleCall(const MemberSpec& spec, std::span<com::Variant> args,
                               com::Variant& result) {
  // Returns before the error is cleared or arguments are checked, because the full form comes
  // through handleCall itself and does both by its own row.
  if (spec.forward) {
    // A thin form: the full form runs the skeleton and the work.
    com::Variant full;
    const HRESULT hr = callMember(spec.forwardTo, spec.forward(args), full);
    if (com::failed(hr)) {
      // Only a mismatch between the two table rows gets here.
      setErrorCode(kErrUnknown);
      result = emptyResult(spec);
      // Success even on failure: a failed HRESULT would raise a script exception, whereas pages
      // read the error members.
      return com::kS_OK;
    }
    result = std::move(full);
    return com::kS_OK;
  }
  // Cleared before the skeleton, so an error found afterwards belongs to this call. Rows without
  // the flag keep the error of the call before.
  if (spec.clearsError) state_.error.clear();
  CallArgs call;
  const int r = runSkeleton(spec, args, [this] { return pageCodePage(); }, call);
  if (r != 0) {
    setErrorCode(r);
    result = emptyResult(spec);
    return com::kS_OK;
  }
  work(spec, call, result);
  return com::kS_OK;
}

// Reached only after runSkeleton returned 0, so the cases may use the arguments by position, as
// putLanguage does with args[0].
void FileAccess::work(const MemberSpec& spec, CallArgs& args, com::Variant& result) {
  switch (spec.id) {
    case kIdLastErrCode:
      result = com::Variant::i4(state_.error.lastErrCode);
      return;
    case kIdLastErrMsg:
      result = com::Variant::bstr(fromAnsi(state_.error.lastErrMsg));
      return;
    case kIdLanguage:
      if (spec.kind == com::MemberKind::PropertyGet) {
        result = com::Variant::bstr(fromAnsi(state_.language));
      } else {
        putLanguage(args[0].bytes);
      }
      return;
    case kIdFileUploadExWithCP:
      fileUploadExWithCP(*this, args, result);
      return;
    case kIdMultiFileUpload:
      multiFileUpload(*this, args, result);
      return;
    case kIdFileDownloadEx:
      fileDownloadEx(*this, args, result);
      return;
    case kIdMultiFileDownload:
      multiFileDownload(*this, args, result);
      return;
    default:
      // Reached when a row has neither a forward nor a case here.
      setErrorCode(kErrUnknown);
      result = emptyResult(spec);
      return;
  }
}

void FileAccess::putLanguage(const std::string& text) {
  state_.language = plat::upperAscii(text);
  // The fallback for a text that names neither language; state_.language still keeps that text in
  // upper case, and reading the property returns it.
  int language = plat::systemDefaultLanguage();
  if (state_.language == kLanguageKorean) language = QZV_LANG_KOREAN;
  if (state_.language == kLanguageEnglish) language = QZV_LANG_ENGLISH;
  (void)VRQZ_SetLanguage(language);
  (void)VRQZ_SendMsgToCSM(kMsgCsmLanguage, static_cast<WPARAM>(VRQZ_GetLanguage()), 0);
}

}  // namespace qz::filectl
