// The script interface of the file control (IFileAccess) as data: every member with its dispid,
// name, kind, parameters and result, and for each parameter what the common method skeleton
// checks and how it converts it (presence, length limit, code page, the byte limit of the field
// it goes to). The dispatch table and the skeleton are both made from this one table, so a member
// is described once.
//
// Thin forms (FileUpload, FileSelect, FileVerify, ...) carry a forward function that makes the
// full form's arguments from theirs; the full form is then called through the interface and runs
// the skeleton itself.
//
// Ownership: static data, built on first use and shared by every control object.
// Return contract: the look-ups return null for an unknown (dispid, kind).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "qz/plat/com/dispatch.h"

namespace qz::filectl {

namespace com = plat::com;

// Member ids of IFileAccess.
enum MemberId : com::DISPID {
  kIdLastErrCode = 1,
  kIdLastErrMsg = 2,
  kIdFileUpload = 3,
  kIdFileSelect = 4,
  kIdFileSelect2 = 5,
  kIdFileDownload = 6,
  kIdFileDownload2 = 7,
  kIdLanguage = 8,
  kIdFileSign = 9,
  kIdFileVerify = 10,
  kIdFileClear = 11,
  kIdFileEnvelop = 12,
  kIdFileDeEnvelop = 13,
  kIdFileSelectEx = 15,
  kIdFileZip = 16,
  kIdFileUnZip = 17,
  kIdFileUploadEx = 18,
  kIdFileDownloadEx = 19,
  kIdFileSignAndVerify = 20,
  kIdMultiFileSign = 21,
  kIdGetFileInfo = 22,
  kIdFileZipEx = 23,
  kIdValidateWB = 24,
  kIdSecKeyStroke = 25,
  kIdFileDeEnvelopEx = 26,
  kIdSecOptionProp = 27,
  kIdSecContextProp = 28,
  kIdFileSign4OEM = 31,
  kIdMultiFileSign4OEM = 32,
  kIdGetSecOption = 33,
  kIdPutSecOption = 34,
  kIdGetSecContext = 35,
  kIdPutSecContext = 36,
  kIdFileSignWithVID = 37,
  kIdFileVerifyEx = 38,
  kIdCertLocation = 39,
  kIdGetFileSignTime = 40,
  kIdMultiFileDownload = 41,
  kIdMultiFileUpload = 42,
  kIdFileUploadExWithCP = 43,
  kIdLimitPinNum = 44,
};

// Bits the thin forms set or clear.
inline constexpr int kVerifyOptionSignedData = 0x800;  // cleared by FileVerify
inline constexpr int kSignOptionVid = 0x400;           // set by FileSignWithVID

enum class ArgType { Text, Int };

// Presence check of a text argument.
enum class Presence {
  Optional,          // null is taken as an empty text
  Required,          // must not be null (-800)
  RequiredNonEmpty,  // must not be null or empty (-800)
};

// The code page a text argument is converted with.
enum class Conversion {
  Ansi,             // the system ANSI code page
  Page,             // the page's character set (qz_VR_ToMultiChar)
  PagePath,         // the page's, but 949 when the page is in UTF-8 (the signing paths)
  PageOrExplicit,   // the code page in argument codePageArg when it is not 0, else the page's
};

struct ArgSpec {
  std::string_view name;
  ArgType type = ArgType::Text;
  Presence presence = Presence::Optional;
  std::size_t maxChars = 0;  // largest accepted length in characters; 0: no limit (-850)
  Conversion conversion = Conversion::Ansi;
  std::size_t maxBytes = 0;  // largest converted length (the field it goes to); 0: no limit
  bool optional = false;     // declared optional in the interface (numbers; default 0)
  bool secret = false;       // wiped after the call
  bool positive = false;     // a number that must be above 0 (-850)
  int codePageArg = -1;      // PageOrExplicit: index of the number holding the code page
};

enum class ResultType { None, Text, Int };

// The order of the skeleton's checks.
enum class CheckOrder { PresenceFirst, LengthFirst };

// Makes the full form's arguments (declaration order) from a thin form's.
using Forward = std::vector<com::Variant> (*)(std::span<com::Variant> args);

struct MemberSpec {
  com::DISPID id = 0;
  std::string_view name;
  com::MemberKind kind = com::MemberKind::Method;
  std::vector<ArgSpec> args;  // for a property put, the value
  ResultType result = ResultType::None;
  CheckOrder order = CheckOrder::PresenceFirst;
  bool clearsError = true;       // false: the reads of the error and of the language
  bool requireAnyText = false;   // -800 only when every text argument is absent
  com::DISPID forwardTo = 0;     // thin form: the full form it calls
  Forward forward = nullptr;
};

// Every member of the interface, in the order of its function table (a property's read accessor
// before its write accessor).
std::span<const MemberSpec> fileAccessMembers();
const MemberSpec* findMemberSpec(com::DISPID id, com::MemberKind kind);

}  // namespace qz::filectl
