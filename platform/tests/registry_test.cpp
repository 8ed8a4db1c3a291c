// The registry: value round trips per type with the Windows buffer rules, names without case,
// the classes view, enumeration order, key deletion, handles of deleted keys and access rights,
// the hive file form (a fixture read, a written hive re-read, parse errors with line numbers),
// two writer processes losing nothing, the qz_reg program, and the browser version of a fresh
// sandbox.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qz/plat/registry.h"
#include "qz/plat/time.h"
#include "qz/testing/sandbox.h"

namespace {

using namespace qz::plat;
using namespace std::string_literals;

// Each test works on a sandbox that its fixture sets up, so registry calls land in hive files
// under a temporary root and not in shared state. A typical test writes through one path, such as
// the handle calls, the regRead/regWrite helpers, an import or the qz_reg tool, and checks the
// result through another, often the raw hive text. That cross-check shows that the API, the parser
// and the file agree. Keys made earlier in a test are relied on later in it, so the order of steps
// within a test matters.
constexpr const char* kTestKey = R"(SOFTWARE\Varentis\Test)";
constexpr const char* kVersionKey = R"(SOFTWARE\Microsoft\Internet Explorer\Version Vector)";

// Binary mode keeps line endings as they are, so results can be compared byte for byte. A file
// that cannot be opened yields an empty string and no error, so a missing hive shows up as a
// failed find in the caller.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so a registry
// call or a tool started on the next line sees the whole text. Existing content is replaced.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Owns a key handle for the length of a test.
class KeyHandle {
 public:
  // Starts out null, so a test that stops at a failed assertion before the key is opened closes
  // nothing.
  KeyHandle() = default;
  ~KeyHandle() {
    // The result is ignored on purpose of scope: a test that cares about the close code calls
    // regCloseKey on a raw HKEY itself.
    if (key_) regCloseKey(key_);
  }
  // A copy would close the same handle twice.
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  // Passes the slot to an open or create call. Use it once per object: a second open through it
  // would overwrite the first handle without closing it.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

class RegistryTest : public qz::testing::SandboxTest {
 protected:
  std::string hiveText(RegHive hive = RegHive::LocalMachine) {
    // Reads the file anew at each call, so it shows the state after the latest write. The path
    // result is dereferenced unchecked, which relies on the sandbox having set a root.
    return readText(*regHiveHostPath(hive));
  }
};

// The pointer is good only while the string lives; a temporary lasts until the end of the full
// call expression, which is enough here. Since data() is followed by a zero, a one-letter string
// may be passed with size 2 to include its terminator.
const BYTE* bytesOf(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

// One row of the round trip table. The two byte strings differ only where the registry completes
// text with a terminating zero.
struct RoundTrip {
  const char* label;
  DWORD type;
  std::string set;       // bytes given to regSetValue
  std::string expected;  // bytes regQueryValue gives back
};

// Every row goes through the same four steps: set, ask for the size, read with an exact buffer,
// then read with a buffer one byte short.
TEST_F(RegistryTest, ValuesRoundTripWithTheWindowsBufferRules) {
  // The s suffix keeps embedded and trailing zeros, which a plain literal would lose. "abc" goes
  // in as 3 bytes and comes back as 4, and empty text comes back as a single zero, while binary
  // data and a 3-byte dword return unchanged.
  const std::vector<RoundTrip> cases = {
      {"text with its zero", kRegSz, "C:\\Program Files\\x\0"s, "C:\\Program Files\\x\0"s},
      {"text without a zero", kRegSz, "abc", "abc\0"s},
      {"empty text", kRegSz, ""s, "\0"s},
      {"text with a line break", kRegSz, "two\r\nlines\0"s, "two\r\nlines\0"s},
      {"ANSI text", kRegSz, "\xC7\xD1\xB1\xDB\0"s, "\xC7\xD1\xB1\xDB\0"s},  // 949
      {"dword", kRegDword, "\x2a\x00\x00\x00"s, "\x2a\x00\x00\x00"s},
      {"dword of 3 bytes", kRegDword, "\x01\x02\x03"s, "\x01\x02\x03"s},
      {"binary", kRegBinary, "\x00\x01\xff\"\\"s, "\x00\x01\xff\"\\"s},
      {"empty binary", kRegBinary, ""s, ""s},
      {"expandable text", kRegExpandSz, "%TEMP%\\a\0"s, "%TEMP%\\a\0"s},
      {"multi text", kRegMultiSz, "one\0two\0\0"s, "one\0two\0\0"s},
      {"other type", 11, "\x01\x02\x03\x04\x05\x06\x07\x08"s, "\x01\x02\x03\x04\x05\x06\x07\x08"s},
  };
  KeyHandle key;
  ASSERT_EQ(regCreateKey(kHkeyLocalMachine, kTestKey, key.out()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The label doubles as the value name, so all rows live side by side in one key and can be
    // looked up by name after the loop.
    ASSERT_EQ(regSetValue(key.get(), c.label, c.type, bytesOf(c.set),
                          static_cast<DWORD>(c.set.size())), 0);
    DWORD type = 0, size = 0;
    // A null buffer with a size pointer succeeds and reports the type and the bytes needed,
    // including the zero of text.
    ASSERT_EQ(regQueryValue(key.get(), c.label, &type, nullptr, &size), 0);  // size query
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.expected.size());
    // Four extra '#' bytes stand behind the expected data, so a write past the stated size becomes
    // visible.
    std::string buffer(c.expected.size() + 4, '#');
    size = static_cast<DWORD>(c.expected.size());  // exact size
    ASSERT_EQ(regQueryValue(key.get(), c.label, &type, reinterpret_cast<BYTE*>(buffer.data()),
                            &size), 0);
    EXPECT_EQ(buffer.substr(0, size), c.expected);
    // The first guard byte must survive: an exact-size read may not add a terminator of its own.
    EXPECT_EQ(buffer[c.expected.size()], '#');
    if (!c.expected.empty()) {
      // An empty value has no smaller buffer, and 0 - 1 would wrap to a huge size, hence the check
      // above. For "abc" the call gets 3, fails, and sets size back to the 4 bytes needed.
      size = static_cast<DWORD>(c.expected.size() - 1);  // one byte short
      EXPECT_EQ(regQueryValue(key.get(), c.label, &type, reinterpret_cast<BYTE*>(buffer.data()),
                              &size), QZ_ERROR_MORE_DATA);
      EXPECT_EQ(size, c.expected.size());
    }
  }
  // The same values as a second reader of the file sees them, and the rules for bad arguments.
  DWORD size = 4;
  BYTE b[4];
  // A buffer without a size pointer has no known capacity, so the call is refused even though the
  // value exists.
  EXPECT_EQ(regQueryValue(key.get(), "dword", nullptr, b, nullptr), QZ_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(regQueryValue(key.get(), "missing", nullptr, b, &size), QZ_ERROR_FILE_NOT_FOUND);
  // A null name means the default value, which this key does not have yet.
  EXPECT_EQ(regQueryValue(key.get(), nullptr, nullptr, b, &size), QZ_ERROR_FILE_NOT_FOUND);
  // Null data is refused when the size says there are bytes to read.
  EXPECT_EQ(regSetValue(key.get(), "x", kRegBinary, nullptr, 4), QZ_ERROR_INVALID_PARAMETER);
  // Names are kept to one line of the hive file, so a line break in one is rejected.
  EXPECT_EQ(regSetValue(key.get(), "bad\nname", kRegSz, bytesOf("a"s), 2),
            QZ_ERROR_INVALID_PARAMETER);
  // The value was stored as "ANSI text", so this lookup also crosses case. The helper drops the
  // terminating zero: 4 bytes come back, not 5.
  auto text = regReadString(kHkeyLocalMachine, kTestKey, "ANSI TEXT");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "\xC7\xD1\xB1\xDB");
  // Callers exchange code page 949 bytes, but the file holds the same two syllables as Unicode
  // text, so the conversion is checked on the stored side too.
  EXPECT_NE(hiveText().find("\"ANSI text\"=\"한글\""), std::string::npos) << hiveText();
  EXPECT_EQ(regReadDword(kHkeyLocalMachine, kTestKey, "dword").value_or(0), 42u);
  // The value exists but has another type, which is reported differently from a missing one.
  EXPECT_EQ(regReadDword(kHkeyLocalMachine, kTestKey, "binary").error(), QZ_ERROR_INVALID_DATA);
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirCase) {
  ASSERT_TRUE(regWriteString(kHkeyLocalMachine, R"(Software\MixedCase\Sub)", "ValueName", "1").ok());
  // Differs from the first write only in case, so it must replace the value "1" and not add a
  // second key or value.
  ASSERT_TRUE(regWriteString(kHkeyLocalMachine, R"(SOFTWARE\mixedcase\SUB)", "VALUENAME", "2").ok());
  // One trailing backslash is accepted, unlike the leading and doubled ones refused further down.
  EXPECT_EQ(regReadString(kHkeyLocalMachine, R"(software\MIXEDCASE\sub\)", "valuename").value_or(""),
            "2");
  const std::string text = hiveText();
  // "SOFTWARE" was made by the sandbox first: a key keeps the case it was created with.
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\MixedCase\\Sub]\n\"ValueName\"=\"2\"\n"),
            std::string::npos) << text;
  // The second write changed the data only; the name keeps the spelling of the first.
  EXPECT_EQ(text.find("VALUENAME"), std::string::npos);
  // The default value is "" or a null name.
  ASSERT_TRUE(regWriteString(kHkeyLocalMachine, "Software\\MixedCase", "", "default").ok());
  EXPECT_EQ(regReadString(kHkeyLocalMachine, "Software\\MixedCase", "").value_or(""), "default");
  EXPECT_NE(hiveText().find("@=\"default\""), std::string::npos);
  // Stays null through the three failed opens below, which the last check confirms, so there is no
  // handle to close.
  HKEY key = nullptr;
  EXPECT_EQ(regOpenKey(kHkeyLocalMachine, R"(\Software)", kKeyRead, &key), QZ_ERROR_BAD_PATHNAME);
  EXPECT_EQ(regOpenKey(kHkeyLocalMachine, R"(Software\\MixedCase)", kKeyRead, &key),
            QZ_ERROR_BAD_PATHNAME);
  // A well-formed path to an absent key gives a different error from a malformed path.
  EXPECT_EQ(regOpenKey(kHkeyLocalMachine, "Software\\Nothing", kKeyRead, &key),
            QZ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
}

TEST_F(RegistryTest, ClassesRootIsTheClassesKeyOfTheMachine) {
  // Written through one root and read through the other, in both directions, so neither side can
  // be a mere copy.
  ASSERT_TRUE(regWriteString(kHkeyClassesRoot, R"(Qz.Control\CLSID)", "", "{1234}").ok());
  EXPECT_EQ(regReadString(kHkeyLocalMachine, R"(SOFTWARE\Classes\qz.control\clsid)", "")
                .value_or(""), "{1234}");
  ASSERT_TRUE(regWriteDword(kHkeyLocalMachine, R"(SOFTWARE\Classes\Qz.Control)", "Flags", 7).ok());
  EXPECT_EQ(regReadDword(kHkeyClassesRoot, "Qz.Control", "flags").value_or(0), 7u);
  // The view exists only in the API: its keys are stored under SOFTWARE\Classes in the machine's
  // hive.
  EXPECT_EQ(hiveText().find("HKEY_CLASSES_ROOT"), std::string::npos);
}

TEST_F(RegistryTest, EnumeratesSubkeysSortedAndValuesInOrder) {
  // Created out of order and in mixed case, so neither creation order nor plain byte order gives
  // the expected list.
  for (const char* name : {"b", "A", "_x", "C"}) {
    const std::string path = std::string(kTestKey) + "\\" + name;
    ASSERT_TRUE(regWriteDword(kHkeyLocalMachine, path, "", 0).ok());
  }
  // The helper writes each name as its own data, so the data size can be checked against the name
  // below.
  for (const char* name : {"zeta", "Alpha", "mid"})
    ASSERT_TRUE(regWriteString(kHkeyLocalMachine, kTestKey, name, name).ok());
  KeyHandle key;
  ASSERT_EQ(regOpenKey(kHkeyLocalMachine, kTestKey, kKeyRead, key.out()), 0);
  std::vector<std::string> keys;
  char name[64];
  for (DWORD i = 0;; ++i) {
    // The size is capacity on the way in and name length on the way out, so it must be reset in
    // every round.
    DWORD size = sizeof name;
    LONG rc = regEnumKey(key.get(), i, name, &size);
    if (rc == QZ_ERROR_NO_MORE_ITEMS) break;
    // Any other code ends the test here, so an unexpected error cannot keep the loop running.
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(size, std::strlen(name));
    keys.emplace_back(name);
  }
  // Folded to upper case, 'B' (0x42) sorts before '_' (0x5F). Folded to lower case, 'b' (0x62)
  // would sort after it and "_x" would come first.
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "b", "C", "_x"}));  // folded to upper case
  std::vector<std::string> values;
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name, type = 0, dataSize = 0;
    LONG rc = regEnumValue(key.get(), i, name, &size, &type, nullptr, &dataSize);
    if (rc == QZ_ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(type, kRegSz);
    // The name length leaves out the zero but the data size counts it: "zeta" reports 4 and 5.
    EXPECT_EQ(dataSize, std::strlen(name) + 1);
    values.emplace_back(name);
  }
  // Values keep the order in which they were first written; only subkeys are sorted.
  EXPECT_EQ(values, (std::vector<std::string>{"zeta", "Alpha", "mid"}));
  DWORD small = 2;  // "A" and its zero fit, "zeta" does not
  EXPECT_EQ(regEnumKey(key.get(), 0, name, &small), 0);
  // The successful call above replaced the capacity with the length 1, so it is set again.
  small = 2;
  DWORD type = 0;
  EXPECT_EQ(regEnumValue(key.get(), 0, name, &small, &type, nullptr, nullptr), QZ_ERROR_MORE_DATA);
}

TEST_F(RegistryTest, DeletesKeysAsWindowsDoes) {
  ASSERT_TRUE(regWriteString(kHkeyLocalMachine, std::string(kTestKey) + "\\A\\B", "v", "1").ok());
  ASSERT_TRUE(regWriteString(kHkeyLocalMachine, kTestKey, "keep", "1").ok());
  // Both handles are opened before anything is deleted: test drives the deletions, and inner
  // points at the key that disappears under it.
  KeyHandle inner, test;
  ASSERT_EQ(regOpenKey(kHkeyLocalMachine, std::string(kTestKey).append("\\A\\B").c_str(),
                       kKeyAllAccess, inner.out()), 0);
  ASSERT_EQ(regOpenKey(kHkeyLocalMachine, kTestKey, kKeyAllAccess, test.out()), 0);
  // A plain delete refuses a key with subkeys; here "A" still holds "B".
  EXPECT_EQ(regDeleteKey(test.get(), "A"), QZ_ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(regDeleteKey(test.get(), "Missing"), QZ_ERROR_FILE_NOT_FOUND);
  // An empty name would mean the key itself, which regDeleteKey does not accept.
  EXPECT_EQ(regDeleteKey(test.get(), ""), QZ_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(regDeleteTree(test.get(), "A"), 0);
  HKEY gone = nullptr;
  // Opened relative to a handle, so this also shows that the parent's handle still works after the
  // tree below it is gone.
  EXPECT_EQ(regOpenKey(test.get(), "A", kKeyRead, &gone), QZ_ERROR_FILE_NOT_FOUND);
  // The open handle of the deleted key fails cleanly.
  DWORD size = 0;
  EXPECT_EQ(regQueryValue(inner.get(), "v", nullptr, nullptr, &size), QZ_ERROR_KEY_DELETED);
  EXPECT_EQ(regSetValue(inner.get(), "v", kRegSz, bytesOf("x"s), 2), QZ_ERROR_KEY_DELETED);
  // A leaf goes with regDeleteKey; regDeleteTree without a sub key empties the key itself.
  ASSERT_TRUE(regWriteString(kHkeyLocalMachine, std::string(kTestKey) + "\\Leaf", "v", "1").ok());
  // The different case of the name shows that deletion folds names as lookup does.
  EXPECT_EQ(regDeleteKey(test.get(), "leaf"), 0);
  ASSERT_TRUE(regWriteString(kHkeyLocalMachine, std::string(kTestKey) + "\\Sub", "v", "1").ok());
  // Subkeys and values both go, as the next two checks show with "Sub" and "keep", but the key
  // stays and can be opened again.
  EXPECT_EQ(regDeleteTree(test.get(), nullptr), 0);
  char name[16];
  DWORD nameSize = sizeof name;
  EXPECT_EQ(regEnumKey(test.get(), 0, name, &nameSize), QZ_ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(regDeleteValue(test.get(), "keep"), QZ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(regOpenKey(kHkeyLocalMachine, kTestKey, kKeyRead, &gone), 0);
  EXPECT_EQ(regCloseKey(gone), 0);
}

TEST_F(RegistryTest, HandlesAreCheckedWithTheirRights) {
  ASSERT_TRUE(regWriteString(kHkeyCurrentUser, kTestKey, "v", "1").ok());
  KeyHandle readOnly;
  ASSERT_EQ(regOpenKey(kHkeyCurrentUser, kTestKey, kKeyRead, readOnly.out()), 0);
  // Rights belong to the handle, not the key: the same value was written through the predefined
  // root just above.
  EXPECT_EQ(regSetValue(readOnly.get(), "v", kRegSz, bytesOf("2"s), 2), QZ_ERROR_ACCESS_DENIED);
  EXPECT_EQ(regDeleteValue(readOnly.get(), "v"), QZ_ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  // Creating a subkey counts as a write to the parent, so the read-only handle is refused.
  EXPECT_EQ(regCreateKey(readOnly.get(), "Sub", &sub), QZ_ERROR_ACCESS_DENIED);
  // A closed or made-up handle is refused.
  HKEY closed = nullptr;
  // A raw HKEY is used because the test needs the stale value after the close, and KeyHandle would
  // close it a second time.
  ASSERT_EQ(regOpenKey(kHkeyCurrentUser, kTestKey, kKeyRead, &closed), 0);
  ASSERT_EQ(regCloseKey(closed), 0);
  DWORD size = 0;
  EXPECT_EQ(regQueryValue(closed, "v", nullptr, nullptr, &size), QZ_ERROR_INVALID_HANDLE);
  // Closing twice reports an error and does no harm to the handle still open in readOnly.
  EXPECT_EQ(regCloseKey(closed), QZ_ERROR_INVALID_HANDLE);
  EXPECT_EQ(regOpenKey(reinterpret_cast<HKEY>(uintptr_t{0x80000003}), "x", kKeyRead, &sub),
            QZ_ERROR_INVALID_HANDLE);
  // The current user's hive is its own file, beside the machine's.
  EXPECT_NE(hiveText(RegHive::CurrentUser).find("[HKEY_CURRENT_USER\\SOFTWARE\\Varentis\\Test]"),
            std::string::npos);
  // Tells whether regCreateKey made the key or found it; the key dates from the first line of the
  // test, so it must be found.
  DWORD disposition = 0;
  KeyHandle created;
  ASSERT_EQ(regCreateKey(kHkeyCurrentUser, kTestKey, created.out(), &disposition), 0);
  EXPECT_EQ(disposition, kRegOpenedExistingKey);
}

// Covers in one text a byte order mark, CRLF endings, a comment, escaped quotes and backslashes,
// hex data continued on a second line, UTF-16 text and all three roots. Later checks depend on its
// order: three keys, the first with five values.
constexpr const char* kFixture =
    "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; a comment\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varentis\\Qorvane]\r\n"
    "@=\"default\"\r\n"
    "\"Path\"=\"C:\\\\Program Files\\\\\\\"q\\\"\"\r\n"
    "\"Port\"=dword:00000cef\r\n"
    "\"Blob\"=hex:01,02,\\\r\n"
    "  ff\r\n"
    "\"Expand\"=hex(2):25,00,54,00,25,00,00,00\r\n"
    "\r\n"
    "[HKEY_CLASSES_ROOT\\Qz.Ctl]\r\n"
    "@=\"Control\"\r\n"
    "[HKEY_CURRENT_USER\\Software\\Qz]\r\n"
    "\"Lang\"=dword:00000412\r\n";

TEST_F(RegistryTest, ReadsAndWritesTheFileForm) {
  // With false the parser accepts only what a hive may hold, so removal entries are errors; the
  // check near the end of this test relies on that.
  RegFileParse parsed = parseRegText(kFixture, false);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  ASSERT_EQ(parsed.keys.size(), 3u);
  // The parser already turns HKEY_CLASSES_ROOT into its place in the machine's hive.
  EXPECT_EQ(parsed.keys[1].path, (std::vector<std::string>{"SOFTWARE", "Classes", "Qz.Ctl"}));
  EXPECT_EQ(parsed.keys[2].hive, RegHive::CurrentUser);
  const auto& values = parsed.keys[0].values;
  ASSERT_EQ(values.size(), 5u);
  // Escapes are undone and the data ends with the last quote. Parsed text carries no terminating
  // zero, unlike what regQueryValue returns.
  EXPECT_EQ(values[1].data, "C:\\Program Files\\\"q\"");
  // The number is stored low byte first: 00000cef becomes ef 0c 00 00, which is 3311.
  EXPECT_EQ(values[2].data, "\xef\x0c\x00\x00"s);
  // The backslash at the line end joins "01,02," and "ff" into three bytes.
  EXPECT_EQ(values[3].data, "\x01\x02\xff"s);
  EXPECT_EQ(values[4].type, kRegExpandSz);

  // Imported, then read through the API; the written hive re-read by a second parse.
  std::string error;
  ASSERT_TRUE(importRegText(kFixture, &error).ok()) << error;
  EXPECT_EQ(regReadDword(kHkeyLocalMachine, R"(SOFTWARE\Varentis\Qorvane)", "Port").value_or(0),
            3311u);
  // The bytes 25,00,54,00,25,00,00,00 are the UTF-16 units '%', 'T', '%' and zero. The helper
  // returns the text as stored, without replacing the variable.
  EXPECT_EQ(regReadString(kHkeyLocalMachine, R"(SOFTWARE\Varentis\Qorvane)", "Expand")
                .value_or(""), "%T%");
  EXPECT_EQ(regReadString(kHkeyClassesRoot, "Qz.Ctl", "").value_or(""), "Control");
  EXPECT_EQ(regReadDword(kHkeyCurrentUser, R"(Software\Qz)", "Lang").value_or(0), 0x412u);
  // A line break cannot stand inside a quoted value, so this one forces the hex form checked
  // below.
  ASSERT_TRUE(regWriteString(kHkeyLocalMachine, kTestKey, "Lines", "a\nb").ok());
  const std::string written = hiveText();
  RegFileParse again = parseRegText(written, false);
  ASSERT_TRUE(again.ok) << again.error << "\n" << written;
  // Parsing and formatting must reproduce the file exactly; otherwise a hive would change each
  // time it is rewritten.
  EXPECT_EQ(formatRegText(again.keys), written);
  // Text written as hex keeps its type in the brackets and uses two bytes per unit, with the
  // terminator included.
  EXPECT_NE(written.find("\"Lines\"=hex(1):61,00,0a,00,62,00,00,00"), std::string::npos);
  EXPECT_EQ(*exportRegHive(RegHive::LocalMachine), written);

  // An import removes keys and values; a hive file never holds removals.
  const std::string removals =
      "Windows Registry Editor Version 5.00\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes]\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varentis\\Qorvane]\n\"Port\"=-\n";
  ASSERT_TRUE(importRegText(removals).ok());
  EXPECT_EQ(regReadString(kHkeyClassesRoot, "Qz.Ctl", "").error(), QZ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(regReadDword(kHkeyLocalMachine, R"(SOFTWARE\Varentis\Qorvane)", "Port").error(),
            QZ_ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(parseRegText(removals, false).ok);

  // A hive that does not parse fails every call on it, and is left as it is.
  writeText(*regHiveHostPath(RegHive::LocalMachine), "Windows Registry Editor Version 5.00\nx\n");
  EXPECT_EQ(regReadString(kHkeyLocalMachine, kTestKey, "Lines").error(), QZ_ERROR_BADDB);
  EXPECT_EQ(regWriteString(kHkeyLocalMachine, kTestKey, "v", "1").error(), QZ_ERROR_BADDB);
}

TEST_F(RegistryTest, ParseErrorsNameTheirLine) {
  const std::string h = "Windows Registry Editor Version 5.00\n";
  const std::string k = "[HKEY_LOCAL_MACHINE\\A]\n";
  const struct {
    std::string text;
    std::size_t line;
  } cases[] = {
      {"REGEDIT4\n", 1},
      {h + "\"v\"=\"x\"\n", 2},                      // value before any key
      {h + "[HKEY_USERS\\A]\n", 2},                  // unknown root
      {h + "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 2},     // empty key name
      {h + "[HKEY_LOCAL_MACHINE\\A\n", 2},           // no closing bracket
      {h + k + "\"v\"=\"x\n", 3},                    // unterminated string
      {h + k + "\"v\"=\"a\\nb\"\n", 3},              // unknown escape
      {h + k + "\"v\"=\"x\" trailing\n", 3},
      {h + k + "\"v\"=dword:123456789\n", 3},
      {h + k + "\"v\"=dword:xyz\n", 3},
      {h + k + "\"v\"=hex:01,0g\n", 3},
      {h + k + "\"v\"=hex:01,\n", 3},
      {h + k + "\"v\"=hex:01,\\\n", 3},              // continued past the end
      {h + k + "\"v\"=hex(zz):01\n", 3},
      {h + k + "\"v\"=text\n", 3},
      {h + k + "v=\"x\"\n", 3},
      {h + k + "\"\"=\"x\"\n", 3},                   // the default value is written @
      {h + k + "@=\"x\"\n\n\"v\"=hex:01,\\\n  02,\\\n  zz\n", 5},  // counted from its first line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Removals are allowed here, so no case can fail merely because the stricter hive form was
    // asked for.
    RegFileParse parsed = parseRegText(c.text, true);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.errorLine, c.line) << parsed.error;
    // With start position 0, rfind matches only at the beginning, which makes this a prefix test.
    EXPECT_EQ(parsed.error.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << parsed.error;
  }
  std::string error;
  // The import passes on the parser's message unchanged, line number included.
  EXPECT_EQ(importRegText(h + k + "\"v\"=bad\n", &error).error(), QZ_ERROR_BADDB);
  EXPECT_EQ(error.rfind("line 3: ", 0), 0u) << error;
}

// Two processes write different values into the same key at the same time; the hive lock and
// the rename keep every one.
TEST_F(RegistryTest, TwoWriterProcessesLoseNothing) {
  constexpr int kRounds = 60;
  // The pipe is a starting gate and carries no data: when its last write end closes, both children
  // read end-of-file together. Each child must close its own copy of the write end, or it would
  // wait for itself.
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  std::vector<pid_t> writers;
  for (const char* who : {"a", "b"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      // End-of-file returns 0 and lets the child go on; only a real read error leaves with code 3.
      if (::read(go[0], &c, 1) < 0) ::_exit(3);  // start together: wait for the pipe to close
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = std::string(who) + std::to_string(i);
        // Alternate between a shared key and one per writer.
        const std::string key = i % 2 ? std::string(kTestKey) : std::string(kTestKey) + "\\" + who;
        // Children leave with _exit, so they run neither the fixture's teardown nor the rest of
        // the test; the code tells the parent what went wrong.
        if (!regWriteDword(kHkeyLocalMachine, key, name, static_cast<DWORD>(i)).ok()) ::_exit(1);
      }
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : writers) {
    // The parent has closed both pipe ends by now; had it kept the write end, the children would
    // never start and this wait would run out.
    auto status = sandbox().waitFor(pid, scaled(std::chrono::milliseconds(120000)));
    ASSERT_TRUE(status.has_value()) << "writer did not finish";
    EXPECT_TRUE(status->exited && status->code == 0);
  }
  for (const char* who : {"a", "b"}) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = std::string(who) + std::to_string(i);
      const std::string key = i % 2 ? std::string(kTestKey) : std::string(kTestKey) + "\\" + who;
      // Values run from 0 to 59, so 9999 stands out as one that was lost.
      ASSERT_EQ(regReadDword(kHkeyLocalMachine, key, name).value_or(9999), static_cast<DWORD>(i))
          << name;
    }
  }
}

// The qz_reg program, run as a script would.
TEST_F(RegistryTest, ToolImportsDumpsSetsAndDeletes) {
  // Gives the tool's exit code, or -1 if it timed out or was ended by a signal. The name labels
  // the captured output, so each run has its own.
  auto run = [&](std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), QZ_REG_TOOL);
    pid_t pid = sandbox().spawn(args, {false, name});
    auto status = sandbox().waitFor(pid, scaled(std::chrono::milliseconds(60000)));
    return status && status->exited ? status->code : -1;
  };
  const std::string file = sandbox().dir() + "/in.reg";
  // The added line ends in LF while the fixture uses CRLF, so one file mixes both.
  writeText(file, std::string(kFixture) + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Varentis\\Test]\n");
  // Gives the removal in the imported file something to remove; otherwise the open below would
  // fail even if the entry were ignored.
  ASSERT_TRUE(regWriteString(kHkeyLocalMachine, kTestKey, "old", "1").ok());
  ASSERT_EQ(run({"import", file}, "import"), 0) << sandbox().output("import", true);
  EXPECT_EQ(regReadDword(kHkeyLocalMachine, R"(SOFTWARE\Varentis\Qorvane)", "Port").value_or(0),
            3311u);
  HKEY gone = nullptr;
  EXPECT_EQ(regOpenKey(kHkeyLocalMachine, kTestKey, kKeyRead, &gone), QZ_ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(run({"set", R"(HKCU\Software\Qz)", "Name", "REG_SZ", "한글"}, "set1"), 0);
  // "@" stands for the default value, as in the file form, and the number may be given in hex:
  // 0x10 is read back as 16.
  ASSERT_EQ(run({"set", R"(HKLM\Software\Qz)", "@", "REG_DWORD", "0x10"}, "set2"), 0);
  ASSERT_EQ(run({"set", R"(HKCR\Qz.Ctl)", "Bin", "REG_BINARY", "01,ff"}, "set3"), 0);
  // The tool took the argument as Unicode text; the API gives it back in code page 949.
  EXPECT_EQ(regReadString(kHkeyCurrentUser, R"(Software\Qz)", "name").value_or(""),
            "\xC7\xD1\xB1\xDB");
  EXPECT_EQ(regReadDword(kHkeyLocalMachine, R"(Software\Qz)", "").value_or(0), 16u);

  ASSERT_EQ(run({"dump", "HKLM"}, "dump"), 0);
  const std::string dump = sandbox().output("dump");
  EXPECT_EQ(dump, *exportRegHive(RegHive::LocalMachine));
  EXPECT_NE(dump.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Qz.Ctl]\n@=\"Control\"\n"
                      "\"Bin\"=hex:01,ff\n"), std::string::npos) << dump;
  // Without a root the dump also covers the current user's hive, where "Name" was set.
  ASSERT_EQ(run({"dump"}, "dumpall"), 0);
  EXPECT_NE(sandbox().output("dumpall").find("\"Name\"=\"한글\""), std::string::npos);

  ASSERT_EQ(run({"delete", R"(HKLM\Software\Qz)", "@"}, "del1"), 0);
  EXPECT_EQ(regReadDword(kHkeyLocalMachine, R"(Software\Qz)", "").error(), QZ_ERROR_FILE_NOT_FOUND);
  // Without a value name the whole key goes, including the subkey "Qorvane" from the import.
  ASSERT_EQ(run({"delete", R"(HKLM\SOFTWARE\Varentis)"}, "del2"), 0);
  EXPECT_EQ(regOpenKey(kHkeyLocalMachine, R"(SOFTWARE\Varentis)", kKeyRead, &gone),
            QZ_ERROR_FILE_NOT_FOUND);

  // Failures: a missing value, a file that does not parse (with its line), bad arguments.
  EXPECT_EQ(run({"delete", R"(HKLM\Software\Qz)", "none"}, "fail1"), 1);
  EXPECT_NE(sandbox().output("fail1", true).find("error 2"), std::string::npos);
  writeText(file, "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\nbad\n");
  EXPECT_EQ(run({"import", file}, "fail2"), 1);
  EXPECT_NE(sandbox().output("fail2", true).find("line 3: "), std::string::npos);
  // The bad number is caught as an argument error, before it can become a registry failure.
  EXPECT_EQ(run({"set", R"(HKLM\A)", "v", "REG_DWORD", "12x"}, "fail3"), 2);
  // A root alone is refused, so a slip cannot wipe a hive.
  EXPECT_EQ(run({"delete", "HKLM"}, "fail4"), 2);
  EXPECT_EQ(run({"frob"}, "fail5"), 2);
}

// A fresh sandbox reports the browser version a page's control reads; a test can take it away.
TEST_F(RegistryTest, FreshSandboxHasTheBrowserVersion) {
  EXPECT_EQ(regReadString(kHkeyLocalMachine, kVersionKey, "IE").value_or(""), "9.0000");
  DWORD type = 0, size = 0;
  KeyHandle key;
  // Full access is needed because the same handle deletes the value below.
  ASSERT_EQ(regOpenKey(kHkeyLocalMachine, kVersionKey, kKeyAllAccess, key.out()), 0);
  ASSERT_EQ(regQueryValue(key.get(), "IE", &type, nullptr, &size), 0);
  EXPECT_EQ(type, kRegSz);
  // Six characters and the terminating zero.
  EXPECT_EQ(size, 7u);
  ASSERT_EQ(regDeleteValue(key.get(), "IE"), 0);
  EXPECT_EQ(regReadString(kHkeyLocalMachine, kVersionKey, "IE").error(), QZ_ERROR_FILE_NOT_FOUND);
  // The registry folder is private to the user.
  struct stat st {};
  ASSERT_EQ(::stat((sandbox().root() + "/registry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
