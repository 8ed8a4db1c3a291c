// The file control's interface table; see qz/filectl/members.h.
#include "qz/filectl/members.h"

#include "qz/filectl/control_state.h"

namespace qz::filectl {
namespace {

using com::MemberKind;
using com::Variant;

// Length limits of the arguments (characters).
constexpr std::size_t kLimitXaddr = 512;
constexpr std::size_t kLimitArchiveXaddr = 1024;
constexpr std::size_t kLimitPath = 1024;
constexpr std::size_t kLimitLongText = 4096;  // file names and lists, b_url, desc, accept_cert
constexpr std::size_t kLimitMultiPath = 66560;
constexpr std::size_t kLimitSignedData = 8192;
constexpr std::size_t kLimitEnvPwd = 256;
constexpr std::size_t kLimitPwd = 128;
constexpr std::size_t kLimitTargetPath = 260;
constexpr std::size_t kLimitLanguage = 512;
constexpr std::size_t kLimitSecKeyStroke = 256;
constexpr std::size_t kLimitSecOption = 511;    // below 512
constexpr std::size_t kLimitSecContext = 4095;  // below 4096
constexpr std::size_t kLimitCertLocation = 255; // below 256

constexpr Presence kOpt = Presence::Optional;
constexpr Presence kReq = Presence::Required;
constexpr Presence kReqNonEmpty = Presence::RequiredNonEmpty;

ArgSpec text(std::string_view name, Presence presence = kOpt, std::size_t maxChars = 0,
             Conversion conversion = Conversion::Ansi, std::size_t maxBytes = 0) {
  ArgSpec a;
  a.name = name;
  a.presence = presence;
  a.maxChars = maxChars;
  a.conversion = conversion;
  a.maxBytes = maxBytes;
  return a;
}

ArgSpec secretText(std::string_view name, std::size_t maxChars) {
  ArgSpec a = text(name, kOpt, maxChars);
  a.secret = true;
  return a;
}

ArgSpec number(std::string_view name, bool optional = false) {
  ArgSpec a;
  a.name = name;
  a.type = ArgType::Int;
  a.optional = optional;
  return a;
}

// ---- Argument lists ---------------------------------------------------------------------------

std::vector<ArgSpec> uploadArgs(Conversion fileNameConversion, std::size_t fileNameBytes) {
  ArgSpec fileName = text("filename", kReq, kLimitLongText, fileNameConversion, fileNameBytes);
  return {text("xaddr", kReq, kLimitXaddr),
          text("path", kReq, kLimitPath),
          text("qs", kOpt, 0, Conversion::Ansi, kQueryMax),
          text("hostname", kReq, 0, Conversion::Ansi, kHostNameMax),
          number("port"),
          fileName,
          text("desc", kOpt, kLimitLongText, Conversion::Page)};
}

std::vector<ArgSpec> withArgs(std::vector<ArgSpec> args, std::initializer_list<ArgSpec> more) {
  args.insert(args.end(), more);
  return args;
}

// The download arguments up to b_url.
std::vector<ArgSpec> downloadHead() {
  return {text("xaddr", kReq, kLimitXaddr),
          text("path", kReq, kLimitPath),
          text("qs", kOpt, 0, Conversion::Ansi, kQueryMax),
          text("hostname", kReq, 0, Conversion::Ansi, kHostNameMax),
          number("port"),
          text("b_url", kReq, kLimitLongText)};
}

ArgSpec downloadDir() { return text("downloadDir", kOpt, kLimitPath, Conversion::Ansi, kFolderMax); }
ArgSpec downloadDesc() { return text("desc", kOpt, kLimitLongText); }

ArgSpec signXaddr() { return text("xaddr", kReqNonEmpty, kLimitXaddr); }
ArgSpec acceptCert() { return text("accept_cert", kOpt, kLimitLongText, Conversion::Page); }
ArgSpec inPath(std::size_t limit) {
  return text("in_path", kReqNonEmpty, limit, Conversion::PagePath);
}
ArgSpec outDir() { return text("out_dir", kOpt, kLimitPath, Conversion::Page); }
ArgSpec signDesc() { return text("desc", kOpt, kLimitLongText, Conversion::Page); }

std::vector<ArgSpec> signArgs(std::size_t inPathLimit) {
  return {signXaddr(),         acceptCert(),          inPath(inPathLimit),
          outDir(),            number("signOption"),  text("cert"),
          text("certSerial"),  number("certLocation"), signDesc(),
          number("limitPwdTry", true)};
}

std::vector<ArgSpec> oemArgs(std::size_t inPathLimit) {
  std::vector<ArgSpec> args{number("nOEM")};
  for (ArgSpec& a : signArgs(inPathLimit)) args.push_back(a);
  return args;
}

// ---- Thin forms -------------------------------------------------------------------------------

Variant none() { return Variant::null(); }

std::vector<Variant> copyOf(std::span<Variant> args) { return {args.begin(), args.end()}; }

std::vector<Variant> fileUploadToEx(std::span<Variant> a) {
  auto full = copyOf(a);
  full.push_back(Variant::i4(0));  // option
  return full;
}

std::vector<Variant> fileUploadExToWithCp(std::span<Variant> a) {
  auto full = copyOf(a);
  full.push_back(Variant::i4(0));  // uACP
  return full;
}

// FileDownload(xaddr, path, qs, hostname, port, b_url, desc)
std::vector<Variant> fileDownloadToEx(std::span<Variant> a) {
  return {a[0], a[1], a[2], a[3], a[4], a[5], none(), a[6], none(), Variant::i4(0)};
}

// FileDownload2(xaddr, path, qs, hostname, port, b_url, downloadDir, desc, option)
std::vector<Variant> fileDownload2ToEx(std::span<Variant> a) {
  return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], none(), a[8]};
}

std::vector<Variant> fileSelectToEx(std::span<Variant>) { return {none(), Variant::i4(0)}; }

std::vector<Variant> fileSelect2ToEx(std::span<Variant> a) { return {a[0], Variant::i4(0)}; }

// FileVerify(xaddr, accept_cert, in_path, verifyOption, signOption, cert, certSerial,
// certLocation, desc)
std::vector<Variant> fileVerifyToEx(std::span<Variant> a) {
  const Variant verifyOption = Variant::i4(a[3].i4() & ~kVerifyOptionSignedData);
  return {a[0], a[1], a[2], none(), verifyOption, a[4], a[5], a[6], a[7], a[8], none()};
}

// FileDeEnvelop(xaddr, accept_cert, in_path, deenvOption, desc, limitPwdTry)
std::vector<Variant> fileDeEnvelopToEx(std::span<Variant> a) {
  return {a[0], a[1], none(), a[2], none(), a[3], a[4], a[5]};
}

// FileZip(xaddr, sourceFiles, option)
std::vector<Variant> fileZipToEx(std::span<Variant> a) {
  return {a[0], a[1], Variant::bstr(std::u16string_view()), a[2]};
}

std::vector<Variant> fileSignWithVidToSign(std::span<Variant> a) {
  auto full = copyOf(a);
  full[4] = Variant::i4(a[4].i4() | kSignOptionVid);  // signOption
  return full;
}

MemberSpec thin(com::DISPID id, std::string_view name, std::vector<ArgSpec> args,
                com::DISPID to, Forward forward) {
  MemberSpec m;
  m.id = id;
  m.name = name;
  m.args = std::move(args);
  m.result = ResultType::Text;
  m.forwardTo = to;
  m.forward = forward;
  return m;
}

MemberSpec method(com::DISPID id, std::string_view name, std::vector<ArgSpec> args,
                  ResultType result = ResultType::Text) {
  MemberSpec m;
  m.id = id;
  m.name = name;
  m.args = std::move(args);
  m.result = result;
  return m;
}

MemberSpec download(com::DISPID id, std::string_view name, std::vector<ArgSpec> args) {
  MemberSpec m = method(id, name, std::move(args));
  m.order = CheckOrder::LengthFirst;
  return m;
}

MemberSpec getter(com::DISPID id, std::string_view name, ResultType result,
                  bool clearsError = true) {
  MemberSpec m;
  m.id = id;
  m.name = name;
  m.kind = MemberKind::PropertyGet;
  m.result = result;
  m.clearsError = clearsError;
  return m;
}

MemberSpec putter(com::DISPID id, std::string_view name, ArgSpec value) {
  MemberSpec m;
  m.id = id;
  m.name = name;
  m.kind = MemberKind::PropertyPut;
  m.args = {value};
  return m;
}

std::vector<MemberSpec> makeMembers() {
  std::vector<MemberSpec> m;
  m.push_back(getter(kIdLastErrCode, "LastErrCode", ResultType::Int, false));
  m.push_back(getter(kIdLastErrMsg, "LastErrMsg", ResultType::Text, false));
  m.push_back(thin(kIdFileUpload, "FileUpload", uploadArgs(Conversion::Page, 0), kIdFileUploadEx,
                   fileUploadToEx));
  m.push_back(thin(kIdFileSelect, "FileSelect", {}, kIdFileSelectEx, fileSelectToEx));
  m.push_back(thin(kIdFileSelect2, "FileSelect2", {text("initDir", kOpt, 0, Conversion::Page)},
                   kIdFileSelectEx, fileSelect2ToEx));
  m.push_back(thin(kIdFileDownload, "FileDownload", withArgs(downloadHead(), {downloadDesc()}),
                   kIdFileDownloadEx, fileDownloadToEx));
  m.push_back(thin(kIdFileDownload2, "FileDownload2",
                   withArgs(downloadHead(), {downloadDir(), downloadDesc(), number("option", true)}),
                   kIdFileDownloadEx, fileDownload2ToEx));
  m.push_back(getter(kIdLanguage, "Language", ResultType::Text, false));
  m.push_back(putter(kIdLanguage, "Language", text("newVal", kOpt, kLimitLanguage)));
  m.push_back(method(kIdFileSign, "FileSign", signArgs(kLimitPath)));
  m.push_back(thin(kIdFileVerify, "FileVerify",
                   {signXaddr(), acceptCert(), inPath(kLimitPath), number("verifyOption"),
                    number("signOption"), text("cert"), text("certSerial"),
                    number("certLocation"), signDesc()},
                   kIdFileVerifyEx, fileVerifyToEx));
  m.push_back(method(kIdFileClear, "FileClear", {text("xaddr", kReq), number("option")},
                     ResultType::Int));
  m.push_back(method(kIdFileEnvelop, "FileEnvelop",
                     {signXaddr(), acceptCert(), inPath(kLimitPath), outDir(),
                      number("envOption"), secretText("envPwd", kLimitEnvPwd), text("envCert"),
                      text("certSerial"), number("certLocation"), signDesc(),
                      number("limitPwdTry")}));
  m.push_back(thin(kIdFileDeEnvelop, "FileDeEnvelop",
                   {text("xaddr", kOpt, kLimitXaddr), acceptCert(), inPath(kLimitPath),
                    number("deenvOption"), signDesc(), number("limitPwdTry")},
                   kIdFileDeEnvelopEx, fileDeEnvelopToEx));
  m.push_back(method(kIdFileSelectEx, "FileSelectEx",
                     {text("initDir", kOpt, 0, Conversion::Page), number("option")}));
  m.push_back(thin(kIdFileZip, "FileZip",
                   {text("xaddr", kReqNonEmpty, kLimitArchiveXaddr),
                    text("sourceFiles", kReqNonEmpty, 0, Conversion::Page), number("option")},
                   kIdFileZipEx, fileZipToEx));
  m.push_back(method(kIdFileUnZip, "FileUnZip",
                     {text("sourceFile", kReqNonEmpty, kLimitPath),
                      text("targetDir", kOpt, kLimitPath), number("option")}));
  m.push_back(thin(kIdFileUploadEx, "FileUploadEx",
                   withArgs(uploadArgs(Conversion::Page, 0), {number("option")}),
                   kIdFileUploadExWithCP, fileUploadExToWithCp));
  m.push_back(download(kIdFileDownloadEx, "FileDownloadEx",
                       withArgs(downloadHead(),
                                {downloadDir(), downloadDesc(),
                                 text("defFilename", kOpt, 0, Conversion::Ansi,
                                      kDefaultFileNameMax),
                                 number("option", true)})));
  m.push_back(method(kIdFileSignAndVerify, "FileSignAndVerify",
                     {signXaddr(), acceptCert(), inPath(kLimitMultiPath), outDir(),
                      number("signOption"), number("verifyOption"), text("cert"),
                      text("certSerial"), number("certLocation"), signDesc(),
                      number("limitPwdTry", true)}));
  m.push_back(method(kIdMultiFileSign, "MultiFileSign", signArgs(kLimitMultiPath)));
  m.push_back(method(kIdGetFileInfo, "GetFileInfo",
                     {text("filePath", kReq, kLimitPath), number("option")}));
  m.push_back(method(kIdFileZipEx, "FileZipEx",
                     {text("xaddr", kReqNonEmpty, kLimitArchiveXaddr),
                      text("soureFiles", kReqNonEmpty, 0, Conversion::Page),
                      text("targetPath", kOpt, kLimitTargetPath), number("option")}));
  {
    MemberSpec v = method(kIdValidateWB, "ValidateWB", {text("acceptList"), text("denyList")});
    v.requireAnyText = true;
    m.push_back(std::move(v));
  }
  m.push_back(getter(kIdSecKeyStroke, "SecKeyStroke", ResultType::Text));
  m.push_back(putter(kIdSecKeyStroke, "SecKeyStroke",
                     text("newVal", kOpt, kLimitSecKeyStroke, Conversion::Ansi, kSecKeyStrokeMax)));
  m.push_back(method(kIdFileDeEnvelopEx, "FileDeEnvelopEx",
                     {text("xaddr", kOpt, kLimitXaddr), acceptCert(), secretText("pwd", kLimitPwd),
                      inPath(kLimitPath), text("out_path", kOpt, kLimitPath, Conversion::Page),
                      number("deenvOption"), signDesc(), number("limitPwdTry")}));
  m.push_back(getter(kIdSecOptionProp, "SecOptionProp", ResultType::Text));
  m.push_back(putter(kIdSecOptionProp, "SecOptionProp", text("newVal", kOpt, kLimitSecOption)));
  m.push_back(getter(kIdSecContextProp, "SecContextProp", ResultType::Text));
  m.push_back(putter(kIdSecContextProp, "SecContextProp",
                     text("newVal", kOpt, kLimitSecContext, Conversion::Page)));
  m.push_back(method(kIdFileSign4OEM, "FileSign4OEM", oemArgs(kLimitPath)));
  m.push_back(method(kIdMultiFileSign4OEM, "MultiFileSign4OEM", oemArgs(kLimitMultiPath)));
  m.push_back(method(kIdGetSecOption, "get_SecOption", {}));
  m.push_back(method(kIdPutSecOption, "put_SecOption", {text("newVal", kOpt, kLimitSecOption)},
                     ResultType::None));
  m.push_back(method(kIdGetSecContext, "get_SecContext", {}));
  m.push_back(method(kIdPutSecContext, "put_SecContext",
                     {text("newVal", kOpt, kLimitSecContext, Conversion::Page)},
                     ResultType::None));
  m.push_back(thin(kIdFileSignWithVID, "FileSignWithVID", signArgs(kLimitPath), kIdFileSign,
                   fileSignWithVidToSign));
  m.push_back(method(kIdFileVerifyEx, "FileVerifyEx",
                     {signXaddr(), acceptCert(), inPath(kLimitPath),
                      text("signedData", kOpt, kLimitSignedData), number("verifyOption"),
                      number("signOption"), text("cert"), text("certSerial"),
                      number("certLocation"), signDesc(),
                      text("save_path", kOpt, kLimitPath, Conversion::Page)}));
  m.push_back(getter(kIdCertLocation, "certLocation", ResultType::Text));
  m.push_back(putter(kIdCertLocation, "certLocation", text("newVal", kOpt, kLimitCertLocation)));
  m.push_back(method(kIdGetFileSignTime, "GetFileSignTime", {}));
  m.push_back(download(kIdMultiFileDownload, "MultiFileDownload",
                       withArgs(downloadHead(),
                                {downloadDir(), downloadDesc(), number("option", true)})));
  m.push_back(method(kIdMultiFileUpload, "MultiFileUpload",
                     withArgs(uploadArgs(Conversion::Page, 0), {number("option")})));
  {
    ArgSpec uacp = number("uACP");
    auto args = withArgs(uploadArgs(Conversion::PageOrExplicit, kFilePathMax),
                         {number("option"), uacp});
    args[5].codePageArg = 8;  // filename: with uACP when it is not 0
    m.push_back(method(kIdFileUploadExWithCP, "FileUploadExWithCP", std::move(args)));
  }
  m.push_back(getter(kIdLimitPinNum, "LimitPinNum", ResultType::Int));
  {
    ArgSpec value = number("newVal");
    value.positive = true;
    m.push_back(putter(kIdLimitPinNum, "LimitPinNum", value));
  }
  return m;
}

}  // namespace

std::span<const MemberSpec> fileAccessMembers() {
  static const std::vector<MemberSpec> members = makeMembers();
  return members;
}

const MemberSpec* findMemberSpec(com::DISPID id, com::MemberKind kind) {
  for (const MemberSpec& m : fileAccessMembers())
    if (m.id == id && m.kind == kind) return &m;
  return nullptr;
}

}  // namespace qz::filectl
