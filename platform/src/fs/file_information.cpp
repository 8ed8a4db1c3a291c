// GetFileInformationByHandle through the path mapping, and the 52-byte record form of its
// structure; see qz/plat/fs.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "fs/hostfile.h"
#include "qz/plat/fs.h"
#include "qz/plat/path.h"

namespace qz::plat {
namespace {

static_assert(sizeof(FileInformationRecord) == kFileInformationRecordBytes,
              "BY_HANDLE_FILE_INFORMATION is 52 bytes");

// FILETIME counts 100-nanosecond ticks, so 250 ns adds 2 ticks and the remaining 50 ns are
// dropped.
constexpr uint64_t kNanosecondsPerTick = 100;

// A host time stamp as a FILETIME; anything before 1601 is 0, as Windows cannot express it.
uint64_t fileTimeOf(const struct statx_timestamp& t) {
  // tv_sec is signed and may be negative for times before 1970, so the epoch shift is done in
  // signed arithmetic and checked before the cast to unsigned.
  const int64_t sinceEpoch1601 = t.tv_sec + static_cast<int64_t>(kFileTimeUnixEpochSeconds);
  if (sinceEpoch1601 < 0) return 0;
  return static_cast<uint64_t>(sinceEpoch1601) * kFileTimeTicksPerSecond +
         t.tv_nsec / kNanosecondsPerTick;
}

// Writes and reads the record's little-endian fields.
class RecordWriter {
 public:
  explicit RecordWriter(FileInformationRecord& record) : record_(record) {}
  void put32(uint32_t v) {
    // Lowest byte first: 0x11223344 is stored as 44 33 22 11, whatever the host's own byte order.
    for (int i = 0; i < 4; ++i) record_[pos_++] = static_cast<uint8_t>(v >> (8 * i));
  }
  void putFileTime(uint64_t v) {
    put32(static_cast<uint32_t>(v));  // dwLowDateTime first
    put32(static_cast<uint32_t>(v >> 32));
  }

 private:
  FileInformationRecord& record_;
  std::size_t pos_ = 0;
};

// Mirror of RecordWriter. It does no bounds check, so the caller must make sure that the bytes
// cover every field it reads.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : bytes_(bytes) {}
  uint32_t get32() {
    uint32_t v = 0;
    // The cast to uint8_t keeps bytes of 0x80 and above from being sign-extended into the higher
    // bits.
    for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(bytes_[pos_++])} << (8 * i);
    return v;
  }
  uint64_t getFileTime() {
    // The low half is read in its own statement because the operands of | have no fixed evaluation
    // order, and each get32 advances the position.
    const uint64_t low = get32();
    return low | uint64_t{get32()} << 32;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<FileInformation> fileInformation(std::string_view windowsPath) {
  auto host = toHostPath(windowsPath);
  if (!host) return detail::fail(host.error());
  struct statx stx {};
  if (::statx(AT_FDCWD, host->c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
    return detail::failErrno(errno, *host);

  FileInformation info;
  const bool folder = S_ISDIR(stx.stx_mode);
  DWORD bits = detail::storedAttributes(*host);
  if (folder) bits |= QZ_FILE_ATTRIBUTE_DIRECTORY;
  if (detail::isReadOnlyMode(stx.stx_mode)) bits |= QZ_FILE_ATTRIBUTE_READONLY;
  info.attributes = bits == 0 ? QZ_FILE_ATTRIBUTE_NORMAL : bits;

  info.lastAccessTime = fileTimeOf(stx.stx_atime);
  info.lastWriteTime = fileTimeOf(stx.stx_mtime);
  // The kernel clears this mask bit when the file system has no birth time, even though it was
  // requested.
  if (stx.stx_mask & STATX_BTIME) {
    info.creationTime = fileTimeOf(stx.stx_btime);
  } else {
    // Without a birth time the file is at least as old as its last write or status change.
    const uint64_t changed = fileTimeOf(stx.stx_ctime);
    // The earlier of the two wins: an mtime set back to last year beats today's ctime, while an
    // mtime set in the future loses to it.
    info.creationTime = changed < info.lastWriteTime ? changed : info.lastWriteTime;
  }
  const uint64_t device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  // Folds the 64-bit device number into 32 bits; major 8, minor 1 is 0x801, which has no high half
  // and stays 0x801.
  info.volumeSerialNumber = static_cast<DWORD>(device ^ (device >> 32));
  info.size = folder ? 0 : stx.stx_size;
  info.numberOfLinks = stx.stx_nlink;
  info.fileIndex = stx.stx_ino;
  return info;
}

// The put order is the layout: 4 + 3 * 8 + 4 + 8 + 4 + 8 = 52 bytes. Any change here must be made
// in decodeFileInformation too.
FileInformationRecord encodeFileInformation(const FileInformation& info) {
  FileInformationRecord record{};
  RecordWriter w(record);
  w.put32(info.attributes);
  w.putFileTime(info.creationTime);
  w.putFileTime(info.lastAccessTime);
  w.putFileTime(info.lastWriteTime);
  w.put32(info.volumeSerialNumber);
  w.put32(static_cast<uint32_t>(info.size >> 32));  // nFileSizeHigh before nFileSizeLow
  w.put32(static_cast<uint32_t>(info.size));
  w.put32(info.numberOfLinks);
  w.put32(static_cast<uint32_t>(info.fileIndex >> 32));
  w.put32(static_cast<uint32_t>(info.fileIndex));
  return record;
}

std::optional<FileInformation> decodeFileInformation(std::string_view bytes) {
  // A short record is refused before the unchecked reader runs; bytes beyond the 52nd are ignored.
  if (bytes.size() < kFileInformationRecordBytes) return std::nullopt;
  RecordReader r(bytes);
  FileInformation info;
  info.attributes = r.get32();
  info.creationTime = r.getFileTime();
  info.lastAccessTime = r.getFileTime();
  info.lastWriteTime = r.getFileTime();
  info.volumeSerialNumber = r.get32();
  // The high half comes first and needs its own statement, so that the two reads cannot be
  // swapped.
  const uint64_t sizeHigh = r.get32();
  info.size = sizeHigh << 32 | r.get32();
  info.numberOfLinks = r.get32();
  const uint64_t indexHigh = r.get32();
  info.fileIndex = indexHigh << 32 | r.get32();
  return info;
}

}  // namespace qz::plat
