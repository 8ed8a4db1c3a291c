// The declared interface of the crypto engine: every bound name has a pointer type, the result
// kinds match what the controls' forwarders assume, and the shared records keep their layout.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "qz/plat/message.h"
#include "qzv/engine.h"

namespace {

template <typename Fn>
struct ResultOf;
template <typename R, typename... A>
struct ResultOf<R (*)(A...)> {
  using type = R;
};

#define QZ_TEST_NAME(name) #name,
constexpr const char* kBound[] = {QZ_ENGINE_BOUND_NAMES(QZ_TEST_NAME)};
constexpr const char* kExtra[] = {QZ_ENGINE_EXTRA_NAMES(QZ_TEST_NAME)};
constexpr const char* kDeclared[] = {QZ_ENGINE_DECLARED_NAMES(QZ_TEST_NAME)};
#undef QZ_TEST_NAME

// Every bound name has a pointer type (the eight channel forms included) that points at a function.
#define QZ_TEST_IS_FUNCTION_POINTER(name)                                              \
  static_assert(std::is_function_v<std::remove_pointer_t<QZ_PFN_##name>>, #name);
QZ_ENGINE_BOUND_NAMES(QZ_TEST_IS_FUNCTION_POINTER)
QZ_ENGINE_EXTRA_NAMES(QZ_TEST_IS_FUNCTION_POINTER)
#undef QZ_TEST_IS_FUNCTION_POINTER

// A control that cannot reach an entry returns a value by the entry's result kind; so the kinds
// are part of the interface: nothing for these, a new text for the conversions, else an integer.
constexpr std::string_view kNoResult[] = {"QZ_SetErrorCodeMsg", "QZCS_Free", "QZ_SetEnvNUM",
                                          "QZ_MultiSignInit", "QZ_Free", "QKA_MemFree"};
constexpr std::string_view kNewText[] = {"QZCS_ToMultiChar", "QZCS_ToWideChar", "xOLE2T"};

enum class Kind { None, Text, Integer, Other };
template <typename Fn>
constexpr Kind kindOf() {
  using R = typename ResultOf<Fn>::type;
  if constexpr (std::is_void_v<R>) return Kind::None;
  else if constexpr (std::is_same_v<R, char*> || std::is_same_v<R, WCHAR*>) return Kind::Text;
  else if constexpr (std::is_same_v<R, int>) return Kind::Integer;
  else return Kind::Other;
}

struct NamedKind {
  const char* name;
  Kind kind;
};
#define QZ_TEST_KIND(name) {#name, kindOf<QZ_PFN_##name>()},
constexpr NamedKind kKinds[] = {QZ_ENGINE_DECLARED_NAMES(QZ_TEST_KIND)};
#undef QZ_TEST_KIND

bool listed(std::span<const std::string_view> names, std::string_view name) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

TEST(EngineHeader, BindsOneHundredTwentyFiveDistinctNamesInTableOrder) {
  ASSERT_EQ(std::size(kBound), std::size_t{QZ_ENGINE_BOUND_NAME_COUNT});
  EXPECT_EQ(std::size(kBound), 125u);
  std::set<std::string> names(std::begin(kBound), std::end(kBound));
  EXPECT_EQ(names.size(), std::size(kBound));
  for (const char* extra : kExtra) EXPECT_EQ(names.count(extra), 0u) << extra;
  // The table's fixed positions at its ends and where the re-exported toolkit names begin.
  EXPECT_STREQ(kBound[0], "QZ_BlockEnc");
  EXPECT_STREQ(kBound[71], "QZCS_Free");
  EXPECT_STREQ(kBound[84], "QKA_Hash");
  EXPECT_STREQ(kBound[124], "QZ_SetEnvelopKey");
}

TEST(EngineHeader, TheFirefoxExtensionAndTheBrokerFindTheirNames) {
  std::set<std::string> exported(std::begin(kBound), std::end(kBound));
  exported.insert(std::begin(kExtra), std::end(kExtra));
  for (const char* name :
       {"QZ_BlockEncNT", "QZ_BlockDec", "QZ_BlockDecFile", "QZ_Encrypt_Constant",
        "QZ_Decrypt_Constant", "QZ_HashDataEx", "QZ_GetUserPCInfo", "QZ_LastErrCode", "QZ_Free",
        "PerformObjectConstructor", "PerformObjectDestructor", "QZ_RequestCertificate4Vista",
        "QZ_SetErrorCodeMsg"}) {
    EXPECT_EQ(exported.count(name), 1u) << name;
  }
}

TEST(EngineHeader, ResultKindsAreThoseTheForwardersAssume) {
  for (const NamedKind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Kind expected = listed(kNoResult, k.name)  ? Kind::None
                    : listed(kNewText, k.name) ? Kind::Text
                                               : Kind::Integer;
    EXPECT_EQ(k.kind, expected);
  }
  // Every bound name except the channel's eight is declared as a function.
  EXPECT_EQ(std::size(kDeclared), std::size(kBound) - 8 + std::size(kExtra));
}

TEST(EngineHeader, RecordsKeepTheirSizesAndPlaces) {
  EXPECT_EQ(sizeof(EngineContext), 40960u);
  EXPECT_EQ(sizeof(EngineContext::caNameList), 4096u);
  EXPECT_EQ(sizeof(EngineContext::certData), 10000u);
  EXPECT_EQ(sizeof(QZRequestBlock), 6156u);
  // No member is a pointer the engine owns: a whole-record copy written back is harmless. The
  // caller's members are the only pointers, and they sit before the texts.
  EXPECT_LT(offsetof(EngineContext, engineScratch), offsetof(EngineContext, caNameList));
  EXPECT_EQ(offsetof(EngineContext, reserved) + sizeof(EngineContext::reserved),
            sizeof(EngineContext));

  // The broker reads the error where the request block puts it.
  QZRequestBlock block{};
  block.errorCode = -1234;
  std::strcpy(block.errorText, "reason");
  int32_t code = 0;
  std::memcpy(&code, reinterpret_cast<const unsigned char*>(&block) + 2056, sizeof code);
  EXPECT_EQ(code, -1234);
  EXPECT_STREQ(reinterpret_cast<const char*>(&block) + 2060, "reason");
}

TEST(EngineHeader, DownloadNoticesAreWmUserPlus49To54) {
  static_assert(QZ_WM_USER == qz::plat::msg::User);
  const UINT notices[] = {QZ_MSG_DOWNLOAD_DONE, QZ_MSG_DOWNLOAD_FAILED,
                          QZ_MSG_DOWNLOAD_NOT_CERTIFICATE, QZ_MSG_DOWNLOAD_UNTRUSTED,
                          QZ_MSG_DOWNLOAD_STORE_FAILED, QZ_MSG_DOWNLOAD_ROOT_DECLINED};
  for (UINT i = 0; i < std::size(notices); ++i) EXPECT_EQ(notices[i], qz::plat::msg::User + 49 + i);
}

}  // namespace
