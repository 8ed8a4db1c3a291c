// Files, folders and their attributes, through the path mapping (qz/plat/path.h).
//
// Every path is a Windows-form path; the mapping finds the host file. Each function stands for
// one Windows call and reports failure the way that call does: a Result/Status carrying the code
// GetLastError would give (QZ_ERROR_*), which is also stored as this thread's last error
// (lastError()), because the modules print "%lu" of it in their logs. Success leaves the last
// error alone, except where the Windows call sets it on success (open with OpenAlways or
// CreateAlways on an existing file: ERROR_ALREADY_EXISTS).
//
// Ownership: a File owns its descriptor and closes it when it goes; every descriptor is
// close-on-exec. Nothing else here holds a resource beyond the call.
//
// Attributes: read-only is the owner's write permission bit (a file without it is read-only,
// and, as on Windows, cannot be overwritten, truncated or deleted until it is made writable,
// whoever the caller is); directory comes from the file type; hidden, system and archive are kept
// in the extended attribute "user.DOSATTRIB" ("0x<hex>"). Where the file system refuses user
// extended attributes (tmpfs before Linux 6.6, some network file systems) they are kept in a
// store file under QZ_ROOT, keyed by device and inode, so they follow renames as the extended
// attribute does. Share modes are not enforced: no module depends on a sharing violation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qz/plat/result.h"

namespace qz::plat {

// --- Last error ----------------------------------------------------------------------------

// GetLastError / SetLastError: this thread's last error code.
DWORD lastError();
void setLastError(DWORD code);

// The Windows code for an errno value in a file operation (ENOENT -> 2, ENOTDIR -> 3, EACCES ->
// 5, EBUSY -> 32, EEXIST -> 183, EINVAL -> 87, ENOSPC -> 112, ...). Operations whose Windows call
// reports something else for the same cause (CreateFile's 80 for an existing file) say so.
DWORD windowsErrorFromErrno(int err);

// --- Files -----------------------------------------------------------------------------------

// dwDesiredAccess of CreateFile (the Windows values).
enum class FileAccess : DWORD {
  Read = 0x80000000,       // GENERIC_READ
  Write = 0x40000000,      // GENERIC_WRITE
  ReadWrite = 0xC0000000,  // both
};

// dwCreationDisposition of CreateFile (the Windows values).
enum class CreateDisposition : DWORD {
  CreateNew = 1,         // create; ERROR_FILE_EXISTS (80) when the name exists (exclusive)
  CreateAlways = 2,      // create or truncate; last error 183 when it existed
  OpenExisting = 3,      // open; ERROR_FILE_NOT_FOUND (2) or ERROR_PATH_NOT_FOUND (3)
  OpenAlways = 4,        // open or create; last error 183 when it existed
  TruncateExisting = 5,  // open and truncate; needs write access
};

// SetFilePointerEx's move methods.
enum class SeekOrigin { Begin = 0, Current = 1, End = 2 };

// An open file (a HANDLE from CreateFile). Move-only; closes on destruction.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // CreateFileA. New files get mode 0666 less the umask (copies keep their source's bits).
  // ERROR_ACCESS_DENIED for a folder, or for write access to / truncation of a read-only file.
  static Result<File> open(std::string_view windowsPath, FileAccess access,
                           CreateDisposition disposition);

  bool isOpen() const { return fd_ >= 0; }
  // True when open() found the file already there (the 183 that CreateFile leaves behind).
  bool existedBefore() const { return existed_; }
  int nativeHandle() const { return fd_; }

  // ReadFile: up to size bytes at the file position; 0 at the end of the file.
  Result<std::size_t> read(void* buffer, std::size_t size);
  // WriteFile: all size bytes at the file position (ERROR_DISK_FULL when they do not fit).
  Result<std::size_t> write(const void* data, std::size_t size);
  Result<std::size_t> write(std::string_view text) { return write(text.data(), text.size()); }
  // SetFilePointerEx: the new position; ERROR_NEGATIVE_SEEK before the start.
  Result<uint64_t> seek(int64_t offset, SeekOrigin origin);
  // GetFileSizeEx.
  Result<uint64_t> size() const;
  // SetEndOfFile: the file ends at the current position.
  Status truncateHere();
  // FlushFileBuffers.
  Status flush();
  // CloseHandle; the destructor does the same and ignores the result.
  Status close();

 private:
  explicit File(int fd, bool existed) : fd_(fd), existed_(existed) {}
  int fd_ = -1;
  bool existed_ = false;
};

// GetFileAttributesExA's nFileSizeHigh/Low: the size of a file in bytes; a folder reads 0.
Result<uint64_t> fileSize(std::string_view windowsPath);

// DeleteFileA: removes a file. ERROR_ACCESS_DENIED for a folder or a read-only file.
Status deleteFile(std::string_view windowsPath);

// CopyFileA. The copy keeps the source's mode bits, last-write time and stored attributes. The
// target is replaced by writing a temporary file beside it and renaming that over it, never
// written in place, so a reader (or a process running the old file) never sees half a copy.
// failIfExists: ERROR_FILE_EXISTS (80) when the target exists (checked atomically with the
// rename). Without it an existing read-only target gives ERROR_ACCESS_DENIED; copying a file
// onto itself gives ERROR_SHARING_VIOLATION.
Status copyFile(std::string_view fromPath, std::string_view toPath, bool failIfExists);

// MoveFileA (replaceExisting false) / MoveFileExA with MOVEFILE_REPLACE_EXISTING: renames a file
// or folder. ERROR_ALREADY_EXISTS when the target exists and may not be replaced. A file moved to
// another file system is copied and then deleted (MOVEFILE_COPY_ALLOWED); a folder cannot be
// (ERROR_NOT_SAME_DEVICE).
Status moveFile(std::string_view fromPath, std::string_view toPath, bool replaceExisting = false);

// Replaces a file's whole content at once: writes a temporary file beside it and renames it
// over (the file keeps its mode and stored attributes; a missing file is created). Readers see
// the old or the new content, never a mix. ERROR_ACCESS_DENIED for a read-only file.
Status replaceFileContents(std::string_view windowsPath, std::string_view bytes);

// --- Folders -------------------------------------------------------------------------------

// CreateDirectoryA: creates one folder (its parent must exist). ERROR_ALREADY_EXISTS when the
// name exists, ERROR_PATH_NOT_FOUND when the parent is missing, ERROR_ACCESS_DENIED otherwise.
Status createDirectory(std::string_view windowsPath);

// RemoveDirectoryA: removes an empty folder. ERROR_DIR_NOT_EMPTY (145) when it holds anything,
// ERROR_DIRECTORY (267) when the name is a file.
Status removeDirectory(std::string_view windowsPath);

// True when a file or folder of that name exists (GetFileAttributesA succeeds).
bool pathExists(std::string_view windowsPath);

// _access(path, 6) == 0: the file or folder can be read and written by this process. A real
// probe, not access(2) (which says yes to root for everything): a folder must list and accept
// a new file (created exclusively and removed again), a file must open for reading and writing.
// A read-only one (no owner write bit) is never writable. ERROR_FILE_NOT_FOUND /
// ERROR_PATH_NOT_FOUND when it does not exist, ERROR_ACCESS_DENIED when it is not usable.
Status checkReadableWritable(std::string_view windowsPath);

// GetTempFileNameA with uUnique 0: creates, exclusively, an empty file "<folder>\<pre><hex>.tmp"
// (pre = the first three characters of prefix, hex = an upper-case hexadecimal counter of up to
// four digits, never 0) and returns its Windows-form path. ERROR_DIRECTORY when the folder does
// not exist, ERROR_FILE_EXISTS when all 65535 names are taken.
Result<std::string> createTempFile(std::string_view folder, std::string_view prefix);

// --- Attributes ----------------------------------------------------------------------------

// The FILE_ATTRIBUTE_* values that the system reads and sets.
enum : DWORD {
  QZ_FILE_ATTRIBUTE_READONLY = 0x01,
  QZ_FILE_ATTRIBUTE_HIDDEN = 0x02,
  QZ_FILE_ATTRIBUTE_SYSTEM = 0x04,
  QZ_FILE_ATTRIBUTE_DIRECTORY = 0x10,
  QZ_FILE_ATTRIBUTE_ARCHIVE = 0x20,
  QZ_FILE_ATTRIBUTE_NORMAL = 0x80,
};

// GetFileAttributesA: the attribute word; NORMAL alone when no other attribute applies.
Result<DWORD> fileAttributes(std::string_view windowsPath);

// SetFileAttributesA: read-only sets or clears the write bits (clearing restores the owner's),
// hidden, system and archive are stored, directory is ignored; NORMAL alone clears them all.
Status setFileAttributes(std::string_view windowsPath, DWORD attributes);

// --- File information ----------------------------------------------------------------------

// FILETIME: 100-nanosecond intervals since 1601-01-01 00:00 UTC.
inline constexpr uint64_t kFileTimeTicksPerSecond = 10000000;
inline constexpr uint64_t kFileTimeUnixEpochSeconds = 11644473600;  // 1601-01-01 to 1970-01-01

// BY_HANDLE_FILE_INFORMATION, as GetFileInformationByHandle fills it, with each high/low DWORD
// pair held as one 64-bit value.
struct FileInformation {
  DWORD attributes = 0;          // the attribute word of fileAttributes()
  uint64_t creationTime = 0;     // FILETIME; the birth time where the file system keeps one,
                                 // else the earlier of the last write and the last status change
  uint64_t lastAccessTime = 0;   // FILETIME
  uint64_t lastWriteTime = 0;    // FILETIME
  DWORD volumeSerialNumber = 0;  // the host device number folded to 32 bits
  uint64_t size = 0;             // nFileSizeHigh/Low; a folder reads 0
  DWORD numberOfLinks = 0;
  uint64_t fileIndex = 0;        // nFileIndexHigh/Low: the host inode number
};

// The structure as its 52 bytes are written to a file: every member little-endian, no padding:
// attributes 4, creation 8, last access 8, last write 8 (bytes 20..27), volume serial 4, size
// high 4, size low 4, links 4, index high 4, index low 4. FILETIMEs are low DWORD first.
inline constexpr std::size_t kFileInformationRecordBytes = 52;
inline constexpr std::size_t kFileInformationLastWriteOffset = 20;
using FileInformationRecord = std::array<uint8_t, kFileInformationRecordBytes>;

// GetFileInformationByHandle of the file or folder at a path (opened as CreateFile with
// FILE_FLAG_BACKUP_SEMANTICS would open it, so folders answer too). ERROR_FILE_NOT_FOUND /
// ERROR_PATH_NOT_FOUND when it does not exist. Times before 1601 read as 0.
Result<FileInformation> fileInformation(std::string_view windowsPath);

// The 52-byte record of a structure, and back. Decoding reads the first 52 bytes; fewer give
// std::nullopt.
FileInformationRecord encodeFileInformation(const FileInformation& info);
std::optional<FileInformation> decodeFileInformation(std::string_view bytes);

// --- Test hooks (test builds only, qz/plat/test_hooks.h) ------------------------------------

#ifdef QZ_TEST_HOOKS
// Faults the tests switch on to reach paths a root-run CI cannot reach for real. Process-wide.
struct FsFaultsForTesting {
  bool refuseUserXattrs = false;  // every user xattr call fails with ENOTSUP, as on old tmpfs
  bool failWriteProbe = false;    // checkReadableWritable's probe file cannot be created
};
void setFsFaultsForTesting(const FsFaultsForTesting& faults);
#endif

}  // namespace qz::plat
