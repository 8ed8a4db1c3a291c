// Private-profile INI files: first match, names without case, trimming and quotes, buffer
// truncation of values and double-zero lists, integers, writes that touch only their line or
// section, section replacement and deletion, missing files and folders, and two writers in two
// processes losing no update.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qz/plat/fs.h"
#include "qz/plat/ini.h"
#include "qz/plat/time.h"
#include "qz/testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace qz::plat;
using namespace std::string_literals;

// Puts raw bytes on disk through a host path, calls the profile functions with the Windows path of
// the same file, then compares the returned text or the bytes left behind. The read tests run
// tables of cases, two of them over one shared record of awkward lines, while the write table
// starts each row from its own file state. The last test forks two writers and checks their keys
// from the parent once both have ended.
constexpr const char* kFile = R"(C:\conf\info.ini)";

class IniTest : public qz::testing::SandboxTest {
 protected:
  // The base set-up runs first because host() goes through the sandbox. Only C:\conf is created,
  // so paths under C:\nowhere keep failing for want of a folder.
  void SetUp() override {
    SandboxTest::SetUp();
    fs::create_directories(host(R"(C:\conf)"));
  }
  std::string host(const std::string& windowsPath) { return sandbox().hostPath(windowsPath); }
  // Removing the old file first lets a test seed again after a read-only seed, since a 0444 file
  // may refuse to be opened for writing. The unnamed stream closes at the end of its statement, so
  // the bytes are written before the mode changes.
  void seed(const std::string& bytes, mode_t mode = 0644) {
    fs::remove(host(kFile));
    std::ofstream(host(kFile), std::ios::binary) << bytes;
    ::chmod(host(kFile).c_str(), mode);
  }
  // Binary mode keeps \r\n and \n distinct, which the write tests compare. A missing file gives
  // the same empty string as an empty one, so absence has to be tested with fs::exists.
  std::string content() {
    std::ifstream in(host(kFile), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A set makes the comparison independent of the order in which the directory lists its entries.
  std::set<std::string> confNames() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(host(R"(C:\conf)")))
      out.insert(e.path().filename().string());
    return out;
  }
};

// Duplicate sections and keys, names in several cases, blanks, quotes, comments, a key line
// without "=", lines before the first section and no line ending at the end.
const char* const kRecord =
    "; update record\r\n"
    "orphan=before any section\r\n"
    "[Module]\r\n"
    "  URL =  http://h/QzvCLT.dll.sig  \r\n"
    "Version=7.2.3.3\r\n"
    "version=9.9.9.9\r\n"
    "Quoted = \"  spaced  \"\r\n"
    "Single='x'\r\n"
    "Mismatch=\"abc'\r\n"
    "; Commented=1\r\n"
    "NoEquals\r\n"
    "Empty=\r\n"
    "\r\n"
    "[other]\r\n"
    "k=v\r\n"
    "[MODULE]\r\n"
    "URL=second\r\n"
    "Extra=only in the second\r\n"
    "[ install ]\r\n"
    "Time=2010 3/19 14:5";

struct StringCase {
  const char* section;
  const char* key;
  const char* defaultValue;
  DWORD size;
  std::string expected;
};

TEST_F(IniTest, ReadsValuesWithWindowsRules) {
  seed(kRecord);
  const StringCase cases[] = {
      {"Module", "URL", "", 1024, "http://h/QzvCLT.dll.sig"},  // trimmed
      {"mODULE", "url", "", 1024, "http://h/QzvCLT.dll.sig"},  // names without case
      {"Module", "VERSION", "", 1024, "7.2.3.3"},              // first key wins
      {"module", "Extra", "none  ", 1024, "none"},  // only the first section is read; the
                                                    // default loses its trailing blanks
      {"Module", "Quoted", "", 1024, "  spaced  "},  // quotes removed, inside kept
      {"Module", "Single", "", 1024, "x"},
      {"Module", "Mismatch", "", 1024, "\"abc'"},
      {"Module", "Commented", "d", 1024, "d"},
      {"Module", "NoEquals", "d", 1024, "d"},
      {"Module", "Empty", "d", 1024, ""},  // present but empty: not the default
      {"install", "Time", "", 1024, "2010 3/19 14:5"},  // header blanks, last line unended
      {"  INSTALL ", " time ", "", 1024, "2010 3/19 14:5"},
      {"", "orphan", "d", 1024, "d"},  // lines before the first section belong to none
      {"absent", "URL", "d", 1024, "d"},
      // Truncation at the caller's buffer: size - 1 bytes and the terminating zero.
      {"Module", "URL", "", 8, "http://"},
      {"Module", "URL", "", 1, ""},
      {"Module", "URL", "", 0, ""},
      {"absent", "URL", "default", 4, "def"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(readProfileString(kFile, c.section, c.key, c.defaultValue, c.size), c.expected)
        << "[" << c.section << "] " << c.key << " size " << c.size;
}

struct ListCase {
  const char* what;
  // Takes only the buffer size, so one table can drive three functions that need different
  // arguments.
  std::function<std::string(DWORD)> read;
  DWORD size;
  std::string expected;
};

// A list needs one more zero after its last entry's own zero. When it does not fit, the text is
// cut at size - 2 bytes, even inside an entry, leaving room for two zeros.
TEST_F(IniTest, ListsAreDoubleZeroListsCutAtTheBuffer) {
  seed(kRecord);
  auto names = [](DWORD size) { return readProfileSectionNames(kFile, size); };
  auto keys = [](DWORD size) { return readProfileKeyNames(kFile, "module", size); };
  // Section text is less processed than a single value: blanks around "=" go and comment lines are
  // dropped, but quotes stay and NoEquals is still listed.
  auto text = [](DWORD size) { return readProfileSection(kFile, "MODULE", size); };
  // The s suffix keeps the embedded zeros, which a plain C string would end at. The count is 7 + 6
  // + 7 + 8 = 28, so size 29 just fits, and size 28 keeps 26 bytes and loses the last "l" of
  // "install".
  const std::string allNames = "Module\0other\0MODULE\0install\0"s;  // 28 bytes
  const ListCase cases[] = {
      {"names", names, 1024, allNames},
      {"names, exact fit with the final zero", names, 29, allNames},
      {"names, one byte short", names, 28, "Module\0other\0MODULE\0instal"s},
      {"names, cut inside the second", names, 10, "Module\0o"s},
      {"names, cut after a whole name", names, 9, "Module\0"s},
      {"names, room for nothing", names, 2, ""},
      {"names, no room", names, 1, ""},
      {"keys (lines with '=')", keys, 1024,
       "URL\0Version\0version\0Quoted\0Single\0Mismatch\0Empty\0"s},
      {"section text", text, 1024,
       "URL=http://h/QzvCLT.dll.sig\0Version=7.2.3.3\0version=9.9.9.9\0Quoted=\"  spaced  \"\0"
       "Single='x'\0Mismatch=\"abc'\0NoEquals\0Empty=\0"s},
      {"section text, cut", text, 12, "URL=http:/"s},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.size), c.expected) << c.what << " size " << c.size;
}

TEST_F(IniTest, SectionNameListStopsAtTheCallersBuffer) {
  std::string many;
  std::vector<std::string> written;
  // A hundred names of 16 bytes make 1600 bytes, more than the buffer holds, so the list has to be
  // cut.
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Module_%03d_name", i);  // 15 bytes + zero
    written.push_back(name);
    many += "["s + name + "]\r\nURL=u\r\n";
  }
  seed(many);
  const std::string list = readProfileSectionNames(kFile, kProfileBufferSize);
  // The length tells a full buffer from a complete list: 63 names of 16 bytes and 14 bytes of the
  // next give 1022, two less than the buffer.
  EXPECT_EQ(list.size(), kProfileBufferSize - 2);
  const auto seen = splitZeroList(list);
  ASSERT_EQ(seen.size(), 64u);  // 63 whole names and the cut 64th
  for (std::size_t i = 0; i < 63; ++i) EXPECT_EQ(seen[i], written[i]);
  // The cut entry has no zero of its own, yet splitZeroList still returns it as the last item, so
  // a caller can receive a shortened name.
  EXPECT_EQ(seen[63], written[63].substr(0, 14));
}

TEST_F(IniTest, ReadsLeadingDigitsAsIntegers) {
  // The default 99 appears only for a missing key or an empty value; text without leading digits
  // gives 0 instead. A minus sign wraps in the unsigned result, so -5 reads as 4294967291.
  seed("[s]\nplain=42\nsuffix=  17abc\nnone=abc\nempty=\nneg=-5\nhex=0x1F\nzeros=007\n");
  const struct {
    const char* key;
    UINT expected;
  } cases[] = {{"plain", 42},  {"suffix", 17}, {"none", 0},      {"empty", 99},
               {"neg", 0u - 5}, {"hex", 31},    {"zeros", 7},     {"missing", 99}};
  for (const auto& c : cases) EXPECT_EQ(readProfileInt(kFile, "S", c.key, 99), c.expected) << c.key;
}

TEST_F(IniTest, MissingFileReadsAsEmpty) {
  EXPECT_EQ(readProfileString(R"(C:\conf\none.ini)", "s", "k", "dflt", 1024), "dflt");
  // Checked before any other profile call, because a later one could replace the error of this
  // read.
  EXPECT_EQ(lastError(), QZ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(readProfileSectionNames(R"(C:\conf\none.ini)", 1024), "");
  EXPECT_EQ(readProfileSection(R"(C:\conf\none.ini)", "s", 1024), "");
  EXPECT_EQ(readProfileInt(R"(C:\nowhere\none.ini)", "s", "k", 7), 7u);
}

struct WriteCase {
  const char* what;
  // Null and "" would differ here: null leaves no file at all, while a string is seeded as the
  // file's whole content.
  const char* before;  // nullptr: no file
  std::function<Status()> write;
  const char* after;  // nullptr: still no file
};

TEST_F(IniTest, WritesChangeOnlyTheirLineOrSection) {
  // Returns the write without running it, so each row's file can be prepared first. The closure
  // copies only pointers and views, which is enough because the arguments are string literals. No
  // value means delete the key, and no key means delete the section.
  auto set = [](const char* s, std::optional<std::string_view> k,
                std::optional<std::string_view> v) {
    return [=] { return writeProfileString(kFile, s, k, v); };
  };
  // Plain \n endings, blanks around "=" and an empty line between sections show what a write
  // preserves. A changed line loses its blanks, and a new key goes above the empty line, not below
  // it.
  const char* twoSections = "; head\n[PERIOD]\nApply = 0\n\n[INSTALL]\nTime=x\n";
  const WriteCase cases[] = {
      {"creates the file", nullptr, set("PERIOD", "Apply", "1"), "[PERIOD]\r\nApply=1\r\n"},
      {"changes a value, keeps the key's spelling and the line endings", twoSections,
       set("period", "APPLY", "1"), "; head\n[PERIOD]\nApply=1\n\n[INSTALL]\nTime=x\n"},
      {"adds a key after the section's last entry", twoSections, set("PERIOD", "New", "v"),
       "; head\n[PERIOD]\nApply = 0\nNew=v\n\n[INSTALL]\nTime=x\n"},
      {"appends a section, ending the last line first", "[a]\nk=v",
       set("INSTALL", "Description", "installed successfully"),
       "[a]\nk=v\n[INSTALL]\nDescription=installed successfully\n"},
      {"writes into the first of duplicate sections", "[s]\nk=1\n[S]\nk=2\n", set("s", "k", "3"),
       "[s]\nk=3\n[S]\nk=2\n"},
      {"deletes a key (no value)", twoSections, set("PERIOD", "apply", std::nullopt),
       "; head\n[PERIOD]\n\n[INSTALL]\nTime=x\n"},
      {"deletes every section of the name (no key)", "[s]\nk=1\n[t]\nx=y\n[S]\nk=2\n",
       set("S", std::nullopt, std::nullopt), "[t]\nx=y\n"},
      {"deleting what is absent changes nothing", twoSections, set("PERIOD", "nope", std::nullopt),
       twoSections},
      {"deleting from a missing file creates nothing", nullptr, set("s", "k", std::nullopt),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous row's result, so that a row with a null before starts without a file.
    fs::remove(host(kFile));
    if (c.before) seed(c.before);
    // Deleting something absent must also report success, with or without a file.
    ASSERT_TRUE(c.write().ok()) << lastError();
    if (c.after) {
      EXPECT_EQ(content(), c.after);
    } else {
      EXPECT_FALSE(fs::exists(host(kFile)));
    }
  }
}

TEST_F(IniTest, WriteFailuresLeaveTheFileAlone) {
  EXPECT_EQ(writeProfileString(R"(C:\nowhere\info.ini)", "s", "k", "v").error(),
            QZ_ERROR_PATH_NOT_FOUND);
  // The read-only mode must make the write fail even though the folder itself accepts new files;
  // the content check shows that nothing was replaced.
  seed("[s]\nk=v\n", 0444);
  EXPECT_EQ(writeProfileString(kFile, "s", "k", "w").error(), QZ_ERROR_ACCESS_DENIED);
  EXPECT_EQ(lastError(), QZ_ERROR_ACCESS_DENIED);
  EXPECT_EQ(content(), "[s]\nk=v\n");
  seed("[s]\nk=v\n");
  // A line break inside a value would put "[evil]" on a line of its own and start a new section,
  // so the value is refused before the file changes.
  EXPECT_EQ(writeProfileString(kFile, "s", "k", "a\r\n[evil]").error(), QZ_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(content(), "[s]\nk=v\n");
}

TEST_F(IniTest, ReplacesAWholeSection) {
  seed("[Module]\r\nURL=old\r\nVersion=1\r\nStale=x\r\n\r\n[Other]\r\nk=v\r\n[module]\r\nURL=dup\r\n");
  // Only the first matching section is replaced. Its header spelling and the empty line after it
  // stay, and so does the later [module] duplicate.
  ASSERT_TRUE(writeProfileSection(kFile, "MODULE", "URL=new\0Version=2\0"s).ok());
  EXPECT_EQ(content(),
            "[Module]\r\nURL=new\r\nVersion=2\r\n\r\n[Other]\r\nk=v\r\n[module]\r\nURL=dup\r\n");
  EXPECT_EQ(readProfileString(kFile, "Module", "Stale", "gone", 1024), "gone");

  // A section the file lacks is appended; the merge of a fetched file copies section texts.
  const std::string fetched = R"(C:\conf\info_temp.ini)";
  ASSERT_TRUE(writeProfileString(fetched, "QzvCS", "URL", "http://h/QzvCS.dll.sig").ok());
  ASSERT_TRUE(writeProfileString(fetched, "QzvCS", "Target", R"(\Varentis\QzvCS.dll)").ok());
  // The list form returned by the read is the form the section write accepts, so it can be passed
  // on unchanged and must read back equal.
  const std::string text = readProfileSection(fetched, "QzvCS", kProfileBufferSize);
  ASSERT_TRUE(writeProfileSection(kFile, "QzvCS", text).ok());
  EXPECT_EQ(readProfileSection(kFile, "qzvcs", kProfileBufferSize), text);
  EXPECT_EQ(readProfileSection(kFile, "Other", kProfileBufferSize), "k=v\0"s);

  // Unlike replacement, deletion removes both Module and the later module, leaving only the two
  // other names.
  ASSERT_TRUE(writeProfileSection(kFile, "module", std::nullopt).ok());
  EXPECT_EQ(readProfileSectionNames(kFile, kProfileBufferSize), "Other\0QzvCS\0"s);
}

// Two processes each write 200 keys into the same file at the same time; the sibling lock and
// the rename keep every update.
TEST_F(IniTest, TwoWritersInTwoProcessesLoseNoUpdate) {
  constexpr int kKeys = 200;
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  std::vector<pid_t> writers;
  for (const char* who : {"a", "b"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      // The read returns 0 once every write end is closed, which includes the copies each child
      // inherited; hence each child closes its own before waiting.
      if (::read(go[0], &c, 1) < 0) ::_exit(3);  // start together: wait for the pipe to close
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = std::string(who) + std::to_string(i);
        // Alternate between a shared section and one per writer created by the first write.
        const std::string section = i % 2 ? "Shared" : std::string("Own_") + who;
        // Children report through exit codes and leave with _exit, so they never return into the
        // test runner's copy in their process.
        if (!writeProfileString(kFile, section, key, std::to_string(i)).ok()) ::_exit(1);
      }
      ::_exit(0);
    }
    // Reached only by the parent, as the child's branch ends in _exit.
    writers.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : writers) {
    auto status = sandbox().waitFor(pid, scaled(std::chrono::milliseconds(120000)));
    ASSERT_TRUE(status.has_value()) << "writer did not finish";
    EXPECT_TRUE(status->exited && status->code == 0);
  }
  for (const char* who : {"a", "b"}) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = std::string(who) + std::to_string(i);
      const std::string section = i % 2 ? "Shared" : std::string("Own_") + who;
      // Key names carry the writer's letter, so the two never overwrite each other, and reading
      // "lost" means an update vanished.
      ASSERT_EQ(readProfileString(kFile, section, key, "lost", 64), std::to_string(i)) << key;
    }
  }
  // Odd numbers go to Shared and even ones to Own_a or Own_b, so a fourth section would mean one
  // was created twice.
  EXPECT_EQ(splitZeroList(readProfileSectionNames(kFile, kProfileBufferSize)).size(), 3u);
  // The lock file stays beside the file; no temporary file is left.
  EXPECT_EQ(confNames(), (std::set<std::string>{"info.ini", "info.ini.lock"}));
}

}  // namespace
