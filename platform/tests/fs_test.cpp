// Files and folders through the path mapping: create dispositions, reads and seeks, copies (with
// and without overwrite, replaced by rename), moves, deletes, attributes with the extended
// attribute and with the fallback store, the "readable and writable" probe, temporary names and
// the thread's last error.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qz/plat/fs.h"
#include "qz/plat/time.h"
#include "qz/testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace qz::plat;

// "C:\data\" + the first three characters of "qorix" + one to four upper-case hex digits + ".tmp".
bool isTempName(const std::string& path) {
  // The fixed head is 11 characters and the tail 4, so with one to four digits between them the
  // accepted lengths run from 16 to 19.
  const std::string head = R"(C:\data\qor)", tail = ".tmp";
  // The length is checked first because the code below computes path.size() - tail.size() without
  // a guard. On a shorter string that unsigned subtraction would wrap around, and compare would
  // throw for a start position past the end.
  if (path.size() < head.size() + 1 + tail.size() || path.size() > head.size() + 4 + tail.size())
    return false;
  if (path.compare(0, head.size(), head) != 0 ||
      path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  // Only the characters between head and tail are looked at. Lower-case hex digits are refused,
  // and the cast keeps isdigit defined for bytes above 127.
  for (std::size_t i = head.size(); i < path.size() - tail.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(path[i])) && (path[i] < 'A' || path[i] > 'F'))
      return false;
  return true;
}

// Fixture that gives each test a sandbox with an empty C:\data. Its helpers reach the disk through
// plain host calls on the mapped path, so results of the code under test are checked by other
// means than that code itself.
class FsTest : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    fs::create_directories(host(R"(C:\data)"));
  }
  // The faults are set through a free function and do not belong to the fixture object, so they
  // are cleared here. This also covers a test that left early through a failed ASSERT.
  void TearDown() override {
    setFsFaultsForTesting({});
    SandboxTest::TearDown();
  }

  std::string host(const std::string& windowsPath) { return sandbox().hostPath(windowsPath); }

  // Writes a file with exactly these bytes and mode. The ASSERT ends only this helper when it
  // fails; the calling test records the failure and runs on.
  void put(const std::string& windowsPath, const std::string& bytes, mode_t mode = 0644) {
    const std::string h = host(windowsPath);
    // An earlier file may be read-only, and opening it for writing could then fail. Removing it
    // first needs write access to the folder only, and the new file does not take over the old
    // one's mode.
    fs::remove(h);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // chmod. The explicit chmod also makes the mode independent of the umask.
    std::ofstream(h, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(h.c_str(), mode), 0);
  }

  // A missing file gives "" just as an empty one does, so a test that cares about the difference
  // has to ask fs::exists.
  std::string get(const std::string& windowsPath) {
    std::ifstream in(host(windowsPath), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  mode_t modeOf(const std::string& windowsPath) {
    struct stat st {};
    EXPECT_EQ(::stat(host(windowsPath).c_str(), &st), 0) << windowsPath;
    // Drops the file type and keeps the permission, set-id and sticky bits. If stat failed, the
    // zeroed structure makes this 0 and the failure is already recorded.
    return st.st_mode & 07777;
  }

  // Names in C:\data, to see that no temporary or probe file is left behind.
  std::set<std::string> dataNames() {
    // Looks at one level only and includes folders. Tests compare the whole set, so one unexpected
    // name is enough to fail them.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(host(R"(C:\data)")))
      out.insert(e.path().filename().string());
    return out;
  }
};

// --- Create dispositions -------------------------------------------------------------------------

struct OpenCase {
  const char* name;
  CreateDisposition disposition;
  FileAccess access;
  bool exists;      // "old" is in the file before the call
  bool readOnly;    // ... and the file has no write bits
  // Zero means the call must succeed; the test branches on this value.
  DWORD error;      // expected failure, or success
  DWORD lastError;  // last error after success (183 where CreateFile leaves it)
  const char* contentAfter;  // nullptr: no file afterwards
};

TEST_F(FsTest, OpenFollowsTheCreateDispositions) {
  using D = CreateDisposition;
  const FileAccess RW = FileAccess::ReadWrite, R = FileAccess::Read;
  // Each row starts from its own file state. The read-only rows make no exception for root,
  // although the kernel itself would let root write to a file with mode 0444.
  const OpenCase cases[] = {
      {"create new, free name", D::CreateNew, RW, false, false, 0, 0, ""},
      {"create new, name taken", D::CreateNew, RW, true, false, QZ_ERROR_FILE_EXISTS, 0, "old"},
      {"create always, free name", D::CreateAlways, RW, false, false, 0, 0, ""},
      {"create always, existing", D::CreateAlways, RW, true, false, 0, QZ_ERROR_ALREADY_EXISTS, ""},
      {"create always, read-only", D::CreateAlways, RW, true, true, QZ_ERROR_ACCESS_DENIED, 0,
       "old"},
      {"open existing, missing", D::OpenExisting, R, false, false, QZ_ERROR_FILE_NOT_FOUND, 0,
       nullptr},
      {"open existing", D::OpenExisting, R, true, false, 0, 0, "old"},
      {"open existing read-only for reading", D::OpenExisting, R, true, true, 0, 0, "old"},
      {"open existing read-only for writing", D::OpenExisting, RW, true, true,
       QZ_ERROR_ACCESS_DENIED, 0, "old"},
      {"open always, missing", D::OpenAlways, RW, false, false, 0, 0, ""},
      {"open always, existing", D::OpenAlways, RW, true, false, 0, QZ_ERROR_ALREADY_EXISTS, "old"},
      {"truncate existing", D::TruncateExisting, RW, true, false, 0, 0, ""},
      {"truncate existing, missing", D::TruncateExisting, RW, false, false,
       QZ_ERROR_FILE_NOT_FOUND, 0, nullptr},
  };
  const std::string path = R"(C:\data\f.bin)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one path, so what the previous row left has to go before the next state is
    // built.
    fs::remove(host(path));
    if (c.exists) put(path, "old", c.readOnly ? 0444 : 0644);
    // A value that no row expects. A later match, including a match with 0, therefore shows that
    // open itself stored the last error.
    setLastError(12345);
    auto file = File::open(path, c.access, c.disposition);
    if (c.error) {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error(), c.error);
      EXPECT_EQ(lastError(), c.error);
    } else {
      ASSERT_TRUE(file.ok()) << file.error();
      EXPECT_EQ(file->existedBefore(), c.exists);
      // These two dispositions succeed whether or not the file was there, and the last error tells
      // the cases apart: 0 for a new file, QZ_ERROR_ALREADY_EXISTS for an old one. For the other
      // dispositions the value after success is not checked.
      if (c.disposition == D::CreateAlways || c.disposition == D::OpenAlways) {
        EXPECT_EQ(lastError(), c.lastError);
      }
      // Without this flag the descriptor would stay open in programs started by exec.
      EXPECT_TRUE(fcntl(file->nativeHandle(), F_GETFD) & FD_CLOEXEC);
    }
    // An empty string is a real expectation, a file of no bytes, so the test is on the pointer and
    // not on the content.
    if (c.contentAfter) {
      EXPECT_EQ(get(path), c.contentAfter);
    } else {
      EXPECT_FALSE(fs::exists(host(path)));
    }
  }
}

TEST_F(FsTest, OpenReportsMissingFoldersAndRefusesFolders) {
  auto noFolder = File::open(R"(C:\nowhere\f.txt)", FileAccess::Read, CreateDisposition::OpenExisting);
  // The missing part is the folder, which has its own code; a missing name in an existing folder
  // gives QZ_ERROR_FILE_NOT_FOUND instead.
  EXPECT_EQ(noFolder.error(), QZ_ERROR_PATH_NOT_FOUND);
  auto create = File::open(R"(C:\nowhere\f.txt)", FileAccess::Write, CreateDisposition::CreateNew);
  EXPECT_EQ(create.error(), QZ_ERROR_PATH_NOT_FOUND);
  // POSIX open accepts a folder for reading, so this refusal cannot be left to the system call.
  auto folder = File::open(R"(C:\data)", FileAccess::Read, CreateDisposition::OpenExisting);
  EXPECT_EQ(folder.error(), QZ_ERROR_ACCESS_DENIED);
}

TEST_F(FsTest, ReadsWritesAndSeeks) {
  auto file = File::open(R"(C:\data\rw.bin)", FileAccess::ReadWrite, CreateDisposition::CreateNew);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->write("hello world").value_or(0), 11u);
  EXPECT_EQ(file->size().value_or(0), 11u);
  // Writing left the position at 11, the end. Offset 6 is the "w", so the five bytes read next are
  // "world" and bring the position back to 11.
  EXPECT_EQ(file->seek(6, SeekOrigin::Begin).value_or(0), 6u);
  char buf[16] = {};
  ASSERT_EQ(file->read(buf, 5).value_or(0), 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  // The fallback is 99 because 0 is the expected value here: a read error must not pass for the
  // end of the file.
  EXPECT_EQ(file->read(buf, sizeof buf).value_or(99), 0u);  // end of file
  // The size is 11, so five back from the end is 6. The next seek would land at 6 - 100 = -94 and
  // is refused.
  EXPECT_EQ(file->seek(-5, SeekOrigin::End).value_or(0), 6u);
  EXPECT_EQ(file->seek(-100, SeekOrigin::Current).error(), QZ_ERROR_NEGATIVE_SEEK);
  // truncateHere cuts at the current position, so the position is set explicitly: bytes 0 to 4,
  // "hello", remain.
  ASSERT_TRUE(file->seek(5, SeekOrigin::Begin).ok());
  ASSERT_TRUE(file->truncateHere().ok());
  EXPECT_TRUE(file->close().ok());
  // The first close gave up the handle, so a second one is reported as an error instead of
  // reaching a descriptor number that may have been reused.
  EXPECT_EQ(file->close().error(), QZ_ERROR_INVALID_HANDLE);
  EXPECT_EQ(get(R"(C:\data\rw.bin)"), "hello");
  EXPECT_EQ(fileSize(R"(C:\data\rw.bin)").value_or(0), 5u);
  EXPECT_EQ(fileSize(R"(C:\data\none.bin)").error(), QZ_ERROR_FILE_NOT_FOUND);
}

TEST_F(FsTest, LastErrorBelongsToTheThread) {
  EXPECT_FALSE(deleteFile(R"(C:\data\missing.txt)").ok());
  EXPECT_EQ(lastError(), QZ_ERROR_FILE_NOT_FOUND);
  DWORD other = 0;
  // The thread provokes a different error from the one already stored outside it, so a shared
  // variable would show up in the last check. It copies its value out before it ends, and join
  // makes that copy visible here.
  std::thread([&] {
    setLastError(0);
    EXPECT_FALSE(deleteFile(R"(C:\nowhere\missing.txt)").ok());
    other = lastError();
  }).join();
  EXPECT_EQ(other, QZ_ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(lastError(), QZ_ERROR_FILE_NOT_FOUND);
}

// --- Copy, move, delete, remove ----------------------------------------------------------------

struct CopyCase {
  const char* name;
  const char* target;  // existing target content, nullptr when absent
  // Used twice: the mode the target is created with, and the mode it must still have when the copy
  // is refused.
  mode_t targetMode;
  bool failIfExists;
  DWORD error;
  const char* contentAfter;
};

TEST_F(FsTest, CopiesWithAndWithoutOverwrite) {
  const CopyCase cases[] = {
      {"new target, fail if exists", nullptr, 0, true, 0, "source"},
      {"new target, overwrite", nullptr, 0, false, 0, "source"},
      {"existing target, fail if exists", "target", 0644, true, QZ_ERROR_FILE_EXISTS, "target"},
      {"existing target, overwrite", "target", 0644, false, 0, "source"},
      {"read-only target, overwrite", "target", 0444, false, QZ_ERROR_ACCESS_DENIED, "target"},
  };
  const std::string from = R"(C:\data\Sesmond.exe)", to = R"(C:\data\copy.exe)";
  // 0751 differs from the target modes in the table, so a copy that kept the target's mode would
  // be noticed.
  put(from, "source", 0751);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(host(to));
    if (c.target) put(to, c.target, c.targetMode);
    auto st = copyFile(from, to, c.failIfExists);
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(get(to), c.contentAfter);
    // On success the source's mode wins, so the target made with 0644 ends as 0751. On refusal the
    // target keeps its own, for example 0444.
    EXPECT_EQ(modeOf(to), c.error ? c.targetMode : 0751) << "copies keep the mode bits";
    EXPECT_EQ(dataNames(), (std::set<std::string>{"Sesmond.exe", "copy.exe"}));
  }
  EXPECT_EQ(copyFile(R"(C:\data\none)", to, false).error(), QZ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(copyFile(from, R"(C:\nowhere\x)", false).error(), QZ_ERROR_PATH_NOT_FOUND);
  // A file copied onto itself is refused in both modes, but with different codes: with
  // failIfExists the existing target is reported. The content check at the end shows that neither
  // call emptied the source.
  EXPECT_EQ(copyFile(from, from, false).error(), QZ_ERROR_SHARING_VIOLATION);
  EXPECT_EQ(copyFile(from, from, true).error(), QZ_ERROR_FILE_EXISTS);
  EXPECT_EQ(get(from), "source");
}

// A process that has the old file open (a running program, a reader) keeps seeing the old
// content: copies and content replacement write a new file and rename it over.
TEST_F(FsTest, ReplacesByRenameNeverInPlace) {
  const std::string to = R"(C:\data\QzvCLT.dll)";
  put(R"(C:\data\new.dll)", "new content", 0755);
  // The order matters to the mode check after the loop, which sees what the last entry left. After
  // copyFile the mode would be 0755, taken from new.dll.
  const std::function<Status()> replacements[] = {
      [&] { return copyFile(R"(C:\data\new.dll)", to, false); },
      [&] { return replaceFileContents(to, "new content"); },
  };
  for (const auto& replace : replacements) {
    put(to, "old content", 0700);
    // This descriptor stays bound to the old inode, as a running program's would. It has to be
    // opened before the replacement.
    int oldFd = ::open(host(to).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(oldFd, 0);
    ASSERT_TRUE(replace().ok());
    char buf[32] = {};
    // Both contents are 11 bytes long, so the count alone would not reveal a write in place; the
    // comparison that follows does.
    ASSERT_EQ(::pread(oldFd, buf, sizeof buf, 0), 11);
    EXPECT_EQ(std::string(buf, 11), "old content");
    ::close(oldFd);
    EXPECT_EQ(get(to), "new content");
    EXPECT_EQ(dataNames(), (std::set<std::string>{"QzvCLT.dll", "new.dll"}));
  }
  EXPECT_EQ(modeOf(to), 0700) << "replacing the content keeps the file's mode";
  // A rename needs write access to the folder, not to the file it replaces, so the read-only
  // refusal has to be a check of its own.
  put(to, "old", 0444);
  EXPECT_EQ(replaceFileContents(to, "x").error(), QZ_ERROR_ACCESS_DENIED);
  EXPECT_EQ(get(to), "old");
}

TEST_F(FsTest, MovesDeletesAndRemovesFolders) {
  put(R"(C:\data\a.txt)", "a");
  put(R"(C:\data\b.txt)", "b");
  // Without the third argument an existing target is kept. The code differs from copyFile's, which
  // is QZ_ERROR_FILE_EXISTS in the same situation.
  EXPECT_EQ(moveFile(R"(C:\data\a.txt)", R"(C:\data\b.txt)").error(), QZ_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(get(R"(C:\data\b.txt)"), "b");
  ASSERT_TRUE(moveFile(R"(C:\data\a.txt)", R"(C:\data\b.txt)", true).ok());
  EXPECT_EQ(get(R"(C:\data\b.txt)"), "a");
  EXPECT_EQ(moveFile(R"(C:\data\a.txt)", R"(C:\data\c.txt)").error(), QZ_ERROR_FILE_NOT_FOUND);

  ASSERT_TRUE(createDirectory(R"(C:\data\sub)").ok());
  put(R"(C:\data\sub\x.txt)", "x", 0444);
  // The file inside is read-only, which does not hinder moving its folder.
  ASSERT_TRUE(moveFile(R"(C:\data\sub)", R"(C:\data\Sub2)").ok());  // folders move too
  EXPECT_EQ(removeDirectory(R"(C:\data\Sub2)").error(), QZ_ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(removeDirectory(R"(C:\data\b.txt)").error(), QZ_ERROR_DIRECTORY);
  EXPECT_EQ(deleteFile(R"(C:\data\Sub2)").error(), QZ_ERROR_ACCESS_DENIED);
  // A read-only file is not deleted until it is made writable, whoever asks.
  EXPECT_EQ(deleteFile(R"(C:\data\Sub2\x.txt)").error(), QZ_ERROR_ACCESS_DENIED);
  ASSERT_TRUE(setFileAttributes(R"(C:\data\Sub2\x.txt)", QZ_FILE_ATTRIBUTE_NORMAL).ok());
  ASSERT_TRUE(deleteFile(R"(C:\data\sub2\X.TXT)").ok());  // case fallback of the mapping
  ASSERT_TRUE(removeDirectory(R"(C:\data\Sub2)").ok());
  EXPECT_FALSE(pathExists(R"(C:\data\Sub2)"));
  // The parent folder is gone by now, so the answer is about the path and not about the file.
  EXPECT_EQ(deleteFile(R"(C:\data\Sub2\x.txt)").error(), QZ_ERROR_PATH_NOT_FOUND);
}

// --- Attributes -------------------------------------------------------------------------------

// Runs with real user xattrs and with xattrs refused (the fallback store).
class AttributeTest : public FsTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The fault is set after the base set-up and before the test body; the base TearDown clears it
  // again.
  void SetUp() override {
    FsTest::SetUp();
    FsFaultsForTesting faults;
    faults.refuseUserXattrs = GetParam();
    setFsFaultsForTesting(faults);
  }
  bool fallback() const { return GetParam(); }

  // What the extended attribute itself holds ("" when it is absent).
  std::string xattrOf(const std::string& windowsPath) {
    char buf[64] = {};
    // Asks the kernel directly, so the test sees where a mark is stored and not merely that it can
    // be read back. The value has no terminating null, hence the string built from the returned
    // length.
    ssize_t n = ::getxattr(host(windowsPath).c_str(), "user.DOSATTRIB", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
};

TEST_P(AttributeTest, HiddenReadOnlyAndNormalRoundTrip) {
  const std::string file = R"(C:\data\key.der)", folder = R"(C:\QorixSSL)";
  put(file, "k");
  ASSERT_TRUE(createDirectory(folder).ok());
  EXPECT_EQ(fileAttributes(file).value_or(0), QZ_FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(fileAttributes(folder).value_or(0), QZ_FILE_ATTRIBUTE_DIRECTORY);

  // The directory bit is not passed in, yet the checks below expect it: it comes from the file
  // type and survives any setting.
  ASSERT_TRUE(setFileAttributes(folder, QZ_FILE_ATTRIBUTE_HIDDEN).ok());
  ASSERT_TRUE(setFileAttributes(file, QZ_FILE_ATTRIBUTE_HIDDEN | QZ_FILE_ATTRIBUTE_READONLY).ok());
  EXPECT_EQ(fileAttributes(folder).value_or(0), QZ_FILE_ATTRIBUTE_DIRECTORY | QZ_FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(fileAttributes(file).value_or(0), QZ_FILE_ATTRIBUTE_HIDDEN | QZ_FILE_ATTRIBUTE_READONLY);
  // Read-only is kept in the mode bits: owner, group and others all lose write access.
  EXPECT_EQ(modeOf(file) & 0222, 0u);
  // Where it is kept: the extended attribute, or (refused) not there at all.
  EXPECT_EQ(xattrOf(file), fallback() ? "" : "0x2");

  // The mark follows renames, and copies carry it.
  ASSERT_TRUE(moveFile(file, R"(C:\data\renamed.der)").ok());
  EXPECT_EQ(fileAttributes(R"(C:\data\renamed.der)").value_or(0),
            QZ_FILE_ATTRIBUTE_HIDDEN | QZ_FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(copyFile(R"(C:\data\renamed.der)", R"(C:\data\copy.der)", true).ok());
  EXPECT_EQ(fileAttributes(R"(C:\data\copy.der)").value_or(0),
            QZ_FILE_ATTRIBUTE_HIDDEN | QZ_FILE_ATTRIBUTE_READONLY);

  // Normal clears everything and gives the owner write access back.
  ASSERT_TRUE(setFileAttributes(R"(C:\data\renamed.der)", QZ_FILE_ATTRIBUTE_NORMAL).ok());
  EXPECT_EQ(fileAttributes(R"(C:\data\renamed.der)").value_or(0), QZ_FILE_ATTRIBUTE_NORMAL);
  EXPECT_NE(modeOf(R"(C:\data\renamed.der)") & S_IWUSR, 0u);
  // The folder was marked separately, so clearing the file must leave it hidden.
  EXPECT_EQ(fileAttributes(folder).value_or(0), QZ_FILE_ATTRIBUTE_DIRECTORY | QZ_FILE_ATTRIBUTE_HIDDEN);

  // Replacing a file's content keeps its mark.
  ASSERT_TRUE(setFileAttributes(R"(C:\data\renamed.der)", QZ_FILE_ATTRIBUTE_HIDDEN).ok());
  ASSERT_TRUE(replaceFileContents(R"(C:\data\renamed.der)", "new").ok());
  EXPECT_EQ(fileAttributes(R"(C:\data\renamed.der)").value_or(0), QZ_FILE_ATTRIBUTE_HIDDEN);

  EXPECT_EQ(fileAttributes(R"(C:\data\none)").error(), QZ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(setFileAttributes(R"(C:\none\x)", QZ_FILE_ATTRIBUTE_HIDDEN).error(),
            QZ_ERROR_PATH_NOT_FOUND);
}

// A deleted file's fallback entry goes with it, so a new file that gets the same inode is not
// born hidden.
TEST_P(AttributeTest, DeletedFilesLeaveNoMark) {
  // Whether a new file gets the old inode is up to the file system, so many rounds raise the
  // chance that it happens.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    put(R"(C:\data\t.txt)", "t");
    // This is the check proper: it runs before the mark is set, so a hidden result could only come
    // from the previous round.
    ASSERT_EQ(fileAttributes(R"(C:\data\t.txt)").value_or(0), QZ_FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(setFileAttributes(R"(C:\data\t.txt)", QZ_FILE_ATTRIBUTE_HIDDEN).ok());
    ASSERT_TRUE(deleteFile(R"(C:\data\t.txt)").ok());
  }
}

// Names the two runs, so a failure shows its store, as in
// Stores/AttributeTest.DeletedFilesLeaveNoMark/Xattr.
std::string storeName(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "FallbackStore" : "Xattr";
}
INSTANTIATE_TEST_SUITE_P(Stores, AttributeTest, ::testing::Values(false, true), storeName);

// --- File information --------------------------------------------------------------------------

// A host time as a FILETIME, worked out here rather than taken from the code under test.
uint64_t fileTime(int64_t seconds, long nanoseconds) {
  // FILETIME counts 100 ns steps from 1601, which is 11644473600 seconds before the Unix epoch.
  // For 1234567890 s and 123456789 ns: 12879041490 * 10000000 + 1234567 = 128790414901234567, with
  // the last 89 ns dropped.
  return static_cast<uint64_t>(seconds + 11644473600LL) * 10000000u +
         static_cast<uint64_t>(nanoseconds / 100);
}

TEST_F(FsTest, FileInformationOfFilesAndFolders) {
  const std::string file = R"(C:\data\info.bin)";
  put(file, "12345");
  // 2009-02-13 23:31:30.123456789 UTC written, 2001-09-09 01:46:40 read.
  const struct timespec times[2] = {{1000000000, 0}, {1234567890, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, host(file).c_str(), times, 0), 0);
  ASSERT_EQ(fileTime(1234567890, 123456789), 128790414901234567ull);

  auto info = fileInformation(file);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->attributes, QZ_FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(info->lastWriteTime, 128790414901234567ull);
  EXPECT_EQ(info->lastAccessTime, fileTime(1000000000, 0));
  // The creation time cannot be set from here, so the test asks only for some value.
  EXPECT_NE(info->creationTime, 0u);
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->numberOfLinks, 1u);
  struct stat st {};
  ASSERT_EQ(::stat(host(file).c_str(), &st), 0);
  EXPECT_EQ(info->fileIndex, st.st_ino);

  // A second name, a size past 4 GiB (sparse) and stored attributes all show.
  ASSERT_EQ(::link(host(file).c_str(), host(R"(C:\data\second.bin)").c_str()), 0);
  // The low 32 bits are 5, the same as the earlier size, so losing the high half would show as 5.
  // This comes before the read-only attribute, which would make truncate fail for an ordinary
  // user.
  ASSERT_EQ(::truncate(host(file).c_str(), 0x100000005LL), 0);
  ASSERT_TRUE(setFileAttributes(file, QZ_FILE_ATTRIBUTE_HIDDEN | QZ_FILE_ATTRIBUTE_READONLY).ok());
  info = fileInformation(file);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->attributes, QZ_FILE_ATTRIBUTE_HIDDEN | QZ_FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(info->size, 0x100000005ull);
  EXPECT_EQ(info->numberOfLinks, 2u);
  const FileInformationRecord record = encodeFileInformation(*info);
  // The size starts at byte 32: 4 of attributes, 24 of times and 4 of volume serial. High half 1,
  // then low half 5, each little-endian, which puts the two bytes at 32 and 36.
  EXPECT_EQ(record[28 + 4], 0x01) << "nFileSizeHigh";
  EXPECT_EQ(record[28 + 8], 0x05) << "nFileSizeLow";

  auto folder = fileInformation(R"(C:\data)");
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->attributes, QZ_FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(folder->size, 0u);
  EXPECT_EQ(folder->volumeSerialNumber, info->volumeSerialNumber) << "one volume";

  setLastError(0);
  EXPECT_EQ(fileInformation(R"(C:\data\none)").error(), QZ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(lastError(), QZ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(fileInformation(R"(C:\none\x)").error(), QZ_ERROR_PATH_NOT_FOUND);
}

TEST_F(FsTest, FileInformationRecordIsFiftyTwoLittleEndianBytes) {
  // Nearly all bytes differ between fields, so swapped fields or a wrong byte order change the
  // record. Size and index are written high half first: 0x0000000541424344 becomes 05 00 00 00 44
  // 43 42 41, unlike the times, which are plain 8-byte little-endian values.
  FileInformation info;
  info.attributes = 0x21;
  info.creationTime = 0x0102030405060708ull;
  info.lastAccessTime = 0x1112131415161718ull;
  info.lastWriteTime = 0x2122232425262728ull;
  info.volumeSerialNumber = 0x31323334;
  info.size = 0x0000000541424344ull;
  info.numberOfLinks = 2;
  info.fileIndex = 0x5152535455565758ull;
  const FileInformationRecord expected = {
      0x21, 0x00, 0x00, 0x00,                          // attributes
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // creation
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // last access
      0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,  // last write, bytes 20..27
      0x34, 0x33, 0x32, 0x31,                          // volume serial
      0x05, 0x00, 0x00, 0x00, 0x44, 0x43, 0x42, 0x41,  // size high, size low
      0x02, 0x00, 0x00, 0x00,                          // links
      0x54, 0x53, 0x52, 0x51, 0x58, 0x57, 0x56, 0x55,  // index high, index low
  };
  const FileInformationRecord record = encodeFileInformation(info);
  EXPECT_EQ(record, expected);
  EXPECT_EQ(kFileInformationLastWriteOffset, 20u);

  // Decoding gives the structure back from 52 bytes or more, nothing from fewer.
  std::string bytes(record.begin(), record.end());
  auto back = decodeFileInformation(bytes + "trailing");
  ASSERT_TRUE(back.has_value());
  // Comparing the encoded forms covers all fields at once.
  EXPECT_EQ(encodeFileInformation(*back), record);
  // Leaves 51 bytes, one short of a record.
  bytes.pop_back();
  EXPECT_FALSE(decodeFileInformation(bytes).has_value());
  EXPECT_FALSE(decodeFileInformation("").has_value());
}

// --- Readable and writable ---------------------------------------------------------------------

TEST_F(FsTest, ReadableWritableIsARealProbe) {
  put(R"(C:\data\f.txt)", "f");
  ASSERT_TRUE(createDirectory(R"(C:\data\ro)").ok());
  ASSERT_TRUE(setFileAttributes(R"(C:\data\ro)", QZ_FILE_ATTRIBUTE_READONLY).ok());
  struct Case {
    const char* path;
    DWORD error;
  } cases[] = {
      {R"(C:\data)", 0},
      {R"(C:\data\f.txt)", 0},
      {R"(C:\data\missing)", QZ_ERROR_FILE_NOT_FOUND},
      {R"(C:\data\f.txt\sub)", QZ_ERROR_PATH_NOT_FOUND},  // a file where a folder should be
      {R"(C:\data\ro)", QZ_ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) EXPECT_EQ(checkReadableWritable(c.path).error(), c.error) << c.path;

  // The folder that cannot take a new file is not writable, even for root.
  FsFaultsForTesting faults;
  faults.failWriteProbe = true;
  setFsFaultsForTesting(faults);
  EXPECT_EQ(checkReadableWritable(R"(C:\data)").error(), QZ_ERROR_ACCESS_DENIED);
  // The fault has to be off before the next checks, or the folder made writable below would still
  // be reported as denied.
  setFsFaultsForTesting({});

  // "Not writable: set normal attributes" makes it usable, as the key-folder set-up expects.
  ASSERT_TRUE(setFileAttributes(R"(C:\data\ro)", QZ_FILE_ATTRIBUTE_NORMAL).ok());
  EXPECT_TRUE(checkReadableWritable(R"(C:\data\ro)").ok());
  EXPECT_EQ(dataNames(), (std::set<std::string>{"f.txt", "ro"})) << "the probe leaves nothing";
}

// --- Temporary names ---------------------------------------------------------------------------

TEST_F(FsTest, TempNamesAreUniqueAndCreatedExclusively) {
  auto first = createTempFile(R"(C:\data)", "qorix");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(isTempName(*first)) << *first;
  EXPECT_TRUE(fs::is_regular_file(host(*first)));
  EXPECT_EQ(fs::file_size(host(*first)), 0u);

  // Names that are already taken are skipped, and their files left alone.
  const std::string firstName = first->substr(first->rfind('\\') + 1);  // "qor<hex>.tmp"
  // Three characters of prefix and four of ".tmp" surround the digits, hence the 7: "qor1A2B.tmp"
  // has 11 characters, so four digits are read, giving 0x1A2B.
  const unsigned at =
      static_cast<unsigned>(std::stoul(firstName.substr(3, firstName.size() - 7), nullptr, 16));
  std::set<std::string> taken;
  // Occupies the twenty numbers after the first, so a counter that simply moves on runs into them.
  // The modulo wraps at four digits: after FFFF comes 0.
  for (unsigned u = at + 1; u <= at + 20; ++u) {
    char name[32];
    std::snprintf(name, sizeof name, R"(C:\data\qor%X.tmp)", u % 0x10000);
    put(name, "taken");
    taken.insert(name);
  }
  auto next = createTempFile(R"(C:\data)", "qorix");
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(taken.count(*next)) << *next;
  for (const auto& t : taken) EXPECT_EQ(get(t), "taken");

  // Two processes drawing from the same counter state (fork copies it) never get the same name.
  constexpr int kPerProcess = 150;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    for (int i = 0; i < kPerProcess; ++i) {
      auto name = createTempFile(R"(C:\data)", "qorix");
      // A failed call still yields a line; "ERROR" does not pass isTempName, so the parent's
      // checks catch it.
      std::string line = (name ? *name : "ERROR") + "\n";
      // The child leaves through _exit, so it does not run the test framework's or the sandbox's
      // cleanup that belongs to the parent.
      if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<std::string> names;
  // Runs while the child draws its names. The parent reads the pipe only afterwards, which works
  // because the child writes at most 150 lines of 20 bytes, 3000 in all, well within a Linux
  // pipe's default capacity.
  for (int i = 0; i < kPerProcess; ++i) {
    auto name = createTempFile(R"(C:\data)", "qorix");
    ASSERT_TRUE(name.ok());
    names.push_back(*name);
  }
  std::string childOut;
  char buf[4096];
  // The loop ends when no write end is open any more. That is why the parent closed its own copy
  // before; otherwise it would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) childOut.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  auto status = sandbox().waitFor(child, scaled(std::chrono::milliseconds(60000)));
  ASSERT_TRUE(status && status->exited && status->code == 0);
  std::istringstream lines(childOut);
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(names.size(), 2u * kPerProcess);
  // A name handed out twice, within one process or across both, makes the set smaller than the
  // list of 300.
  EXPECT_EQ(unique.size(), names.size());
  for (const auto& n : unique) EXPECT_TRUE(isTempName(n)) << n;

  // A missing folder is reported as QZ_ERROR_DIRECTORY here, not as QZ_ERROR_PATH_NOT_FOUND as
  // with File::open.
  EXPECT_EQ(createTempFile(R"(C:\nowhere)", "qorix").error(), QZ_ERROR_DIRECTORY);
  EXPECT_EQ(createTempFile(R"(C:\data\qor)", "x").error(), QZ_ERROR_DIRECTORY);
}

}  // namespace
