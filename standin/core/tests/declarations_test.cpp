// The declared interfaces of the outside libraries: all headers together in one translation unit,
// the types of the functions that callers use but this build does not provide yet (taken with
// decltype only, so nothing is called or linked), and the sizes of the fixed records.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "qzv/bin.h"
#include "qzv/certmng.h"
#include "qzv/channel.h"
#include "qzv/dialogs.h"
#include "qzv/engine.h"
#include "qzv/language.h"
#include "qzv/pki.h"
#include "qzv/records.h"
#include "qzv/toolkit.h"
#include "qzv/util.h"

namespace {

// ---- Secure channel (QzvSSL) ------------------------------------------------------------------

static_assert(std::is_same_v<decltype(CSSLClient_New),
                             CSSLClient*(const uint8_t*, int, int, uint8_t, uint8_t,
                                         ChannelUserCertCallback, ChannelVerifyCertCallback)>);
// decltype of a bare function name gives the function type itself, so the expected side is written
// without (*). The return type and each parameter must match exactly, const on the pointed-to type
// included. Changing one int to uint32_t in the header stops the build here.
static_assert(std::is_same_v<decltype(CSSLClient_SetConnectOptions), int(CSSLClient*, int, int, int)>);
static_assert(std::is_same_v<decltype(CSSLClient_Free), void(CSSLClient*)>);
static_assert(std::is_same_v<decltype(ChannelSession_New),
                             ChannelSession*(CSSLClient*, const ChannelSession*, const char*,
                                             const char*, int, UserInfo*, CertContext*,
                                             CallbackRecord*)>);
// The socket handshake needs nothing but the session, while the HTTP form next to it also takes a
// string, an int and the transport callback through which its caller supplies the exchange.
static_assert(std::is_same_v<decltype(ChannelSession_HandshakeSocket), int(ChannelSession*)>);
static_assert(std::is_same_v<decltype(ChannelSession_HandshakeHttp),
                             int(ChannelSession*, const char*, int, ChannelHttpTransport)>);
static_assert(std::is_same_v<decltype(ChannelSession_Free), void(ChannelSession*)>);

// The callback names are pointer types already, so these comparisons spell out (*), unlike the
// function types above. Without it is_same_v would be false even with equal parameter lists.
static_assert(std::is_same_v<ChannelUserCertCallback,
                             int (*)(const BIN_LIST*, QKA_X509**, QKA_PKEY**, uint8_t*, void**,
                                     TokenRecord*, CertContext*, UserInfo*, const char*,
                                     ChannelDialogHandOver*, int, int)>);
static_assert(std::is_same_v<ChannelVerifyCertCallback, int (*)(const BIN*)>);
static_assert(std::is_same_v<ChannelHttpTransport,
                             int (*)(const char*, int, const char*, const char*, char*)>);

// The callbacks the session manager registers have exactly these types.
int userCertCallback(const BIN_LIST*, QKA_X509**, QKA_PKEY**, uint8_t*, void**, TokenRecord*,
                     CertContext*, UserInfo*, const char*, ChannelDialogHandOver*, int, int) {
  // The body reads none of its arguments, which is why the last test may pass null for each
  // pointer.
  return 1;
}
int verifyCertCallback(const BIN*) { return 1; }
// An array parameter is adjusted to char*, so this function still has the type
// ChannelHttpTransport points to. The bound documents the buffer a caller must bring; the compiler
// does not enforce it.
int httpTransport(const char*, int, const char*, const char*, char[QZV_HTTP_RESPONSE_SIZE]) {
  // The last test expects exactly this value back through the pointer, so the two must be changed
  // together. It differs from the 1 of the other callbacks.
  return -204;
}
// The initialisation is the check: a function pointer does not convert to one with other
// parameters, so a callback that drifts from its alias fails to compile. Being constexpr, it is
// settled before any test runs.
[[maybe_unused]] constexpr ChannelUserCertCallback kUserCert = &userCertCallback;
[[maybe_unused]] constexpr ChannelVerifyCertCallback kVerifyCert = &verifyCertCallback;
[[maybe_unused]] constexpr ChannelHttpTransport kTransport = &httpTransport;

// ---- Utility library (QzvUtil) ----------------------------------------------------------------

static_assert(std::is_same_v<decltype(VRQZ_VerifySignedData),
                             int(const uint8_t*, uint32_t, int, const BIN*, uint8_t**, uint32_t*,
                                 BIN*)>);
// Both text arguments have the same type, so this check would not notice if their order were
// swapped in the header. That holds for every signature here with neighbouring parameters of one
// type.
static_assert(std::is_same_v<decltype(VRQZ_IsAcceptableCert),
                             int(const BIN*, const char*, const char*, int)>);
using FileOperation = int(QzvFileRequest*);
// These nine operations share one signature, so one pointer type can refer to any of them and all
// their input and output travels in the request record. An extra parameter on a single operation
// breaks its line only.
static_assert(std::is_same_v<decltype(Do_FileCertSelect), FileOperation>);
static_assert(std::is_same_v<decltype(Do_FileCertSelect4Court), FileOperation>);
static_assert(std::is_same_v<decltype(Do_FileSign), FileOperation>);
static_assert(std::is_same_v<decltype(Do_MultiFileSign), FileOperation>);
static_assert(std::is_same_v<decltype(Do_MultiFileSign4Court), FileOperation>);
static_assert(std::is_same_v<decltype(Do_FileVerify), FileOperation>);
static_assert(std::is_same_v<decltype(Do_FileEnvelop), FileOperation>);
static_assert(std::is_same_v<decltype(Do_FileDeEnvelop), FileOperation>);
static_assert(std::is_same_v<decltype(Do_SignAndVerifyFile), FileOperation>);
// The text buffer is followed by its size as size_t. An int there would be a different function
// type, even though most call sites would still compile through implicit conversion.
static_assert(std::is_same_v<decltype(GetCacheInfo), int(const char*, int*, char*, size_t, int*)>);
static_assert(std::is_same_v<decltype(GetCertKeyFromCache),
                             int(const char*, int, const char*, const char*, const char*,
                                 const char*, BIN*, BIN*)>);
// The cache lookups all end in two non-const BIN pointers and differ in what comes before: a
// string, an int and four strings for the general one, four strings here, five for the IC card
// pair.
static_assert(std::is_same_v<decltype(GetPKCS11CertKeyFromCache),
                             int(const char*, const char*, const char*, const char*, BIN*, BIN*)>);
using IcCardLookup = int(const char*, const char*, const char*, const char*, const char*, BIN*,
                         BIN*);
static_assert(std::is_same_v<decltype(GetICCardCertKeyFromCache), IcCardLookup>);
static_assert(std::is_same_v<decltype(GetICCardCertKeyFromCache4Court), IcCardLookup>);
// The list elements are 64-bit integers, and the int after the pointer is passed by value. A
// 32-bit element type would make caller and callee step through the array differently, so the
// width is fixed here.
static_assert(std::is_same_v<decltype(VRQZ_GetSignTimeList), int(int64_t*, int)>);
static_assert(std::is_same_v<decltype(VRQZ_PrepareOutputDir),
                             int(const char*, const char*, char*, size_t)>);
static_assert(std::is_same_v<decltype(Do_GetFilePath),
                             int(int, HWND, int, int, char*, char*, size_t)>);
// The input string is const and the output buffer is not, with the size right behind the buffer.
// The same buffer and size_t pair closes several signatures in this section.
static_assert(std::is_same_v<decltype(FolderBrowse), int(HWND, const char*, char*, size_t)>);
static_assert(std::is_same_v<decltype(ZipFile), int(const char*, const char*, int)>);
static_assert(std::is_same_v<decltype(UnzipFile),
                             int(const char*, const char*, const char*, int)>);
static_assert(std::is_same_v<decltype(GetFileInformation), int(const char*, int, char*)>);
static_assert(std::is_same_v<decltype(MakeFileTempPath), int(char*, size_t)>);
static_assert(std::is_same_v<decltype(ClearQzvTempFile), int(const char*, int)>);
static_assert(std::is_same_v<decltype(ValidateWB), int(HWND, const char*, const char*)>);
// One argument is a wide string among narrow ones. WCHAR and char pointers do not convert to each
// other implicitly, so a caller has to convert that one text before the call.
static_assert(std::is_same_v<decltype(VRQZ_ChangePwd_Hard),
                             int(int, const char*, const char*, const char*, const WCHAR*,
                                 const char*, const char*, int*, char*)>);
static_assert(std::is_same_v<decltype(VRQZ_Store_AddObject),
                             int(const char*, const char*, int, const char*, const BIN*,
                                 const char*)>);

// ---- Certificate library (QzvCertMng) ---------------------------------------------------------

static_assert(std::is_same_v<decltype(VRQZ_LoginPKCS11), int(HWND, const char*, int)>);
// The last char* has no size beside it, in contrast to the buffer and size_t pairs of the next
// three functions. Its capacity is therefore an agreement that the type does not express.
static_assert(std::is_same_v<decltype(VRQZ_ListCerts), int(int, const char*, BIN_LIST*, char*)>);
static_assert(std::is_same_v<decltype(VRQZ_ListRemovableDrives), int(char*, size_t)>);
static_assert(std::is_same_v<decltype(VRQZ_ListTokens), int(int, char*, size_t)>);
static_assert(std::is_same_v<decltype(VRQZ_ListPhoneServices), int(char*, size_t)>);
static_assert(std::is_same_v<decltype(VRQZ_DeleteCertKey),
                             int(int, const char*, const BIN*, char*)>);
// The first three parameters are those of VRQZ_DeleteCertKey, an int, a string and a const BIN. A
// string, an int and another string follow before the closing char*.
static_assert(std::is_same_v<decltype(VRQZ_CopyCertKey),
                             int(int, const char*, const BIN*, const char*, int, const char*,
                                 char*)>);
static_assert(std::is_same_v<decltype(VRQZ_ExportPkcs12),
                             int(int, const char*, const BIN*, const char*, const char*,
                                 const char*, char*)>);
static_assert(std::is_same_v<decltype(VRQZ_ImportPkcs12),
                             int(const char*, const char*, int, const char*, char*)>);
static_assert(std::is_same_v<decltype(VRQZ_ChangeKeyPassword),
                             int(int, const char*, const BIN*, const char*, const char*, char*)>);
static_assert(std::is_same_v<decltype(VRQZ_CheckOwner),
                             int(const BIN*, const char*, int, const char*, char*)>);
static_assert(std::is_same_v<decltype(VRQZ_ListCaStore), int(int, BIN_LIST*, char*)>);

using PutToHard = int(const char*, const uint8_t*, int, const uint8_t*, int, const uint8_t*, int,
                      const uint8_t*, int, const uint8_t*, int, int, const char*, int, int*,
                      char*);
using PutToHardPri = int(const char*, const uint8_t*, int, const uint8_t*, int, const uint8_t*,
                         int, const uint8_t*, int, const uint8_t*, int, int, int*, char*);
// After the first string come five pairs of byte pointer and int, then int, string, int, int* and
// char*, 16 parameters in all. The PRI form keeps the five pairs but drops the string and one int,
// which leaves 14.
static_assert(std::is_same_v<decltype(VRQZ_PutCertKeyToHard), PutToHard>);
static_assert(std::is_same_v<decltype(VRQZ_PutCertKeyToHard_PRI), PutToHardPri>);
// The drive form starts with two strings before the same five pairs and ends in int, int, int*,
// char*, again 16 parameters. Its PRI form below has one int less, so 15.
static_assert(std::is_same_v<decltype(VRQZ_PutCertKeyToFile_Drv),
                             int(const char*, const char*, const uint8_t*, int, const uint8_t*,
                                 int, const uint8_t*, int, const uint8_t*, int, const uint8_t*,
                                 int, int, int, int*, char*)>);
static_assert(std::is_same_v<decltype(VRQZ_PutCertKeyToFile_PRI_Drv),
                             int(const char*, const char*, const uint8_t*, int, const uint8_t*,
                                 int, const uint8_t*, int, const uint8_t*, int, const uint8_t*,
                                 int, int, int*, char*)>);
// The wide string is what separates this from the PRI form, which takes only the first string and
// the two trailing pointers.
static_assert(std::is_same_v<decltype(VRQZ_DeleteCertKeyFromHard),
                             int(const char*, const WCHAR*, int*, char*)>);
static_assert(std::is_same_v<decltype(VRQZ_DeleteCertKeyFromHard_PRI),
                             int(const char*, int*, char*)>);
static_assert(std::is_same_v<decltype(VRQZ30_DeleteCertKeyFromHard),
                             int(int, const char*, int*, char*)>);
static_assert(std::is_same_v<decltype(VRQZ30_Delete_Cert),
                             int(int, const char*, int, int*, char*)>);
static_assert(std::is_same_v<decltype(VRQZ30_Delete_Key), int(const char*, int, int*, char*)>);
// The block is passed by const pointer as one record, so its byte layout is part of the interface.
// The size and alignment expectations for both blocks are in BrokerBlocksKeepTheirSizes.
static_assert(std::is_same_v<decltype(VRQZ30_Write_Cert_Block),
                             int(int, const QzvCertInfoBlock*, int, int*, char*)>);
static_assert(std::is_same_v<decltype(VRQZ30_Write_Key_Block),
                             int(const QzvKeyInfoBlock*, int, int*, char*)>);
using DeleteFromDrive = int(const char*, const char*, int*, char*);
// The three drive deletions share one type, so a table of pointers or a shared helper can treat
// them alike. Nothing in the type tells them apart.
static_assert(std::is_same_v<decltype(VRQZ_DeleteCertKeyFromFile_Drv), DeleteFromDrive>);
static_assert(std::is_same_v<decltype(VRQZ_DeleteCertKeyFromFile_PRI_Drv), DeleteFromDrive>);
static_assert(std::is_same_v<decltype(VRQZ30_DeleteCertKeyFromFile), DeleteFromDrive>);
static_assert(std::is_same_v<decltype(VRQZ30_PutCertKeyToFile2),
                             int(const char*, const BIN*, const BIN*, const char*, int, int*,
                                 char*)>);
static_assert(std::is_same_v<decltype(VRQZ30_PutCertKeyToHard),
                             int(const BIN*, const BIN*, const char*, int, int*, char*)>);
// This is the same type as VRQZ30_PutCertKeyToHard above. Mixing up the two names in a function
// pointer would compile, so these assertions cannot detect it.
static_assert(std::is_same_v<decltype(VRQZ30_Write_Key),
                             int(const BIN*, const BIN*, const char*, int, int*, char*)>);
static_assert(std::is_same_v<decltype(VRQZ30_Write_Cert),
                             int(int, const char*, const BIN*, int, const char*, int, int*,
                                 char*)>);
static_assert(std::is_same_v<decltype(VRQZ30_Link_Key_Cert),
                             int(const BIN*, const char*, int, int*, char*)>);
static_assert(std::is_same_v<decltype(VRQZ_SetMPhoneDataEx), int(const char*, int)>);

// ---- PKI toolkit ------------------------------------------------------------------------------

static_assert(std::is_same_v<decltype(QKA_CMS_EnvIDNandRandom),
                             int(const char*, const BIN*, const BIN*, char**)>);
// QKA_PKEY** lets the function hand a key pointer back to its caller, in the same form as the key
// parameter of ChannelUserCertCallback.
static_assert(std::is_same_v<decltype(QKA_PKCS11_GetPrivKeyHandle),
                             int(const char*, int, const BIN*, QKA_PKEY**)>);
static_assert(std::is_same_v<decltype(QKA_CSP_DeleteCert), int(const char*, const char*)>);
static_assert(std::is_same_v<decltype(QKA_DeleteCertificateFromStorageEx),
                             int(const char*, int, const char*, const char*)>);

// Every function above is only declared: taking its type needs no definition.
template <typename... F>
constexpr bool allFunctions() {
  // The fold joins the answers with &&, so one type that is not a function makes the whole result
  // false. An empty pack would give true, so the list of arguments must not be left empty.
  return (std::is_function_v<F> && ...);
}
// If one of these names became a function pointer variable, decltype would yield a pointer type
// and is_function_v would be false, even though calls to it would look the same.
static_assert(allFunctions<
              decltype(CSSLClient_New), decltype(ChannelSession_New), decltype(Do_FileSign),
              decltype(GetCertKeyFromCache), decltype(VRQZ_PutCertKeyToHard),
              decltype(QKA_CMS_EnvIDNandRandom), decltype(VRQZ_LoginPKCS11)>());

}  // namespace

// ---- Record sizes and layouts -----------------------------------------------------------------

TEST(Declarations, RecordsOfTheConnectKeepTheirSizes) {
  // A BIN is a length and a data pointer. With 8-byte pointers and their alignment the pair takes
  // 16 bytes, so these figures belong to a 64-bit build.
  EXPECT_EQ(sizeof(BIN), 16u);
  EXPECT_EQ(sizeof(BIN_LIST), 16u);
  // 8212 is not a multiple of 8, so with normal alignment this record cannot contain a pointer.
  // Adding one would change both its alignment and its size.
  EXPECT_EQ(sizeof(UserInfo), 8212u);
  EXPECT_EQ(sizeof(CertContext), 2232u);
  EXPECT_EQ(sizeof(CallbackRecord), 24u);
  EXPECT_EQ(sizeof(ChannelSession), 20904u);
  EXPECT_EQ(sizeof(TokenRecord), 4612u);
  // The length sits directly behind the first 4096 bytes and takes 4 itself, so the texts begin at
  // 4100. The pin starts three text sizes later, and the 512 bytes from 4100 up to 4612 hold all
  // of them.
  EXPECT_EQ(offsetof(TokenRecord, keyIdLength), 4096u);
  EXPECT_EQ(offsetof(TokenRecord, modulePath), 4100u);
  EXPECT_EQ(offsetof(TokenRecord, pin), 4100u + 3u * QZV_TOKEN_TEXT_SIZE);
  // Two pointer-sized slots come before this member, which makes 16 bytes with 8-byte pointers.
  // The offset is written with sizeof(void*) so that it follows the pointer width.
  EXPECT_EQ(offsetof(ChannelDialogHandOver, dialogData), 2u * sizeof(void*));
}

TEST(Declarations, BrokerBlocksKeepTheirSizes) {
  EXPECT_EQ(sizeof(QzvCertInfoBlock), 5250u);
  EXPECT_EQ(sizeof(QzvKeyInfoBlock), 2217u);
  // A size is a multiple of the alignment, so the odd 2217 is possible only with alignment 1. Such
  // a block has no padding and may start at any address of a byte buffer.
  EXPECT_EQ(alignof(QzvCertInfoBlock), 1u);
  EXPECT_EQ(alignof(QzvKeyInfoBlock), 1u);
  EXPECT_EQ(sizeof(QzvFileDialogBlock), 2064u);
  // The numbers chain together: 1040 - 16 leaves 1024 bytes for initDir, and 1040 + 1024 reaches
  // the total of 2064. Resizing either text moves what follows it.
  EXPECT_EQ(offsetof(QzvFileDialogBlock, initDir), 16u);
  EXPECT_EQ(offsetof(QzvFileDialogBlock, fileName), 1040u);
  EXPECT_EQ(sizeof(QZRequestBlock), 6156u);
}

TEST(Declarations, ProviderRecordHoldsTwoParts) {
  // The sum is 5384. The record puts 4 bytes in front of two such parts, so km starts at 4 + 5384
  // = 5388 and the whole is 4 + 2 * 5384 = 10772.
  EXPECT_EQ(sizeof(QzvCspCertPart), 260u + 1024u + 4096u + 4u);
  EXPECT_EQ(offsetof(QzvCspCertRecord, sign), 4u);
  EXPECT_EQ(offsetof(QzvCspCertRecord, km), 4u + sizeof(QzvCspCertPart));
  EXPECT_EQ(sizeof(QzvCspCertRecord), 10772u);
}

TEST(Declarations, FileRequestBuffersHaveTheCallersSizes) {
  // The braces zero the request, and the last two expectations rely on that: a fresh request has
  // an empty certificate and no list.
  QzvFileRequest request{};
  // sizeof gives the capacity only because these members are arrays. Turning one into a pointer
  // would yield the pointer size and fail here.
  EXPECT_EQ(sizeof(request.outPath), 256u);
  EXPECT_EQ(sizeof(request.response), 1024u);
  EXPECT_EQ(sizeof(request.errorReason), 1024u);
  EXPECT_EQ(request.cert.length, 0u);
  EXPECT_EQ(request.certList, nullptr);
}

TEST(Declarations, CallbacksOfTheConnectHaveTheirTypes) {
  EXPECT_EQ(kVerifyCert(nullptr), 1);
  // The buffer has the full size named in the callback's declaration, so the call keeps to the
  // contract even though this stub writes nothing.
  char response[QZV_HTTP_RESPONSE_SIZE] = {};
  EXPECT_EQ(kTransport("gateway", 80, "/", "request", response), -204);
  // Ten null pointers and two ints fill the twelve parameters.
  EXPECT_EQ(kUserCert(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, 3, 3),
            1);
}
