// Named mutexes shared between processes: single-instance checks ("already existed") and
// cross-process locks with bounded waits.
//
// A NamedMutex stands for a handle from CreateMutexA / OpenMutexA. The object lives in lock files
// $QZ_RUNTIME_DIR/mutex/<stem>.{guard,open,lock} (folder mode 0700; the stem is the name made
// safe by namedMutexFileStem, so no name reaches outside the folder):
//   .guard  taken exclusively around every open, so the "already existed" answer is atomic even
//           when two processes start at the same moment;
//   .open   held shared by every process that has a handle; an exclusive test under the guard
//           tells whether any other process holds one. The kernel drops the lock when a process
//           ends in any way, so the object is gone when its last holder dies;
//   .lock   held exclusively by the owning process; its first byte records "owned" so the next
//           owner learns that the previous one ended without releasing (WAIT_ABANDONED).
// Lock files are never unlinked (an unlinked file would split holders between two inodes), and
// every descriptor is close-on-exec. A child made with fork() but no exec shares the parent's
// descriptors and therefore its hold on the object.
//
// Ownership is per thread and recursive, as on Windows, and per object: all handles of one
// process to one name share one object, and a thread owning it through one handle owns it through
// all. A thread that ends while owning it, or a process that closes its last handle or dies while
// owning it, leaves it abandoned: the next wait that acquires it returns WaitResult::Abandoned.
//
// Return contract: open/create give Result<NamedMutex>; wait gives the Windows wait outcome or an
// error; release fails with QZ_ERROR_NOT_OWNER for a thread that does not own the object; an
// empty (closed or moved-from) handle fails with QZ_ERROR_INVALID_HANDLE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qz/plat/result.h"
#include "qz/plat/sync.h"
#include "qz/plat/wintypes.h"

namespace qz::plat {

// Longest file stem a name may turn into: a file name of at most 255 bytes with its suffix.
// (Windows allows names up to MAX_PATH; longer stems are refused rather than shortened, so two
// names can never share files.)
inline constexpr std::size_t kMaxMutexFileStemLength = 248;

// Upper bound on waiting for another process's open of the same name (nominal, scaled).
inline constexpr std::chrono::milliseconds kMutexOpenTimeout{10000};

// The lock-file stem of a name: letters, digits, '_' and '-' stay; every other byte (also '.',
// '/', '\' and '%') becomes "%XX" in upper-case hex, so distinct names never share files and no
// name leaves the folder. QZ_ERROR_INVALID_NAME for an empty name or one holding a NUL byte,
// QZ_ERROR_FILENAME_EXCED_RANGE when the stem would be longer than kMaxMutexFileStemLength.
Result<std::string> namedMutexFileStem(std::string_view name);

class NamedMutex {
 public:
  // CreateMutexA(NULL, initialOwner, name): opens the object, creating it when no process holds
  // it. alreadyExisted() then tells what GetLastError() == ERROR_ALREADY_EXISTS tells on Windows.
  // With initialOwner the calling thread owns a newly created object (not one that existed).
  // Errors: the name errors of namedMutexFileStem; QZ_ERROR_ACCESS_DENIED when the runtime folder
  // is not a private folder of this user; QZ_ERROR_TIMEOUT when another process's open did not
  // finish within kMutexOpenTimeout; others from the file system.
  static Result<NamedMutex> create(std::string_view name, bool initialOwner = false);

  // OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name): QZ_ERROR_FILE_NOT_FOUND when no
  // process holds the object; otherwise as create().
  static Result<NamedMutex> open(std::string_view name);

  NamedMutex();  // an empty handle
  NamedMutex(NamedMutex&&) noexcept;
  NamedMutex& operator=(NamedMutex&&) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex();  // CloseHandle

  bool valid() const { return object_ != nullptr; }
  const std::string& name() const { return name_; }

  // True when the object existed before this handle was opened (another handle, in this process
  // or another, held it).
  bool alreadyExisted() const { return alreadyExisted_; }

  // WaitForSingleObject(h, timeout): takes ownership, waiting up to the timeout (nominal, scaled
  // by QZ_TIME_SCALE; 0 tries once). Another process's ownership is polled with back-off, since
  // flock has no timeout. kWaitForever is refused (QZ_ERROR_INVALID_PARAMETER): a wait on
  // another process is always bounded.
  Result<WaitResult> wait(std::chrono::milliseconds timeout);

  // ReleaseMutex: gives up one level of ownership; the last one lets other threads and processes
  // take it. QZ_ERROR_NOT_OWNER when the calling thread does not own it.
  Status release();

  // How many times the calling thread owns the object (0 when it does not).
  uint32_t recursionCount() const;

  // CloseHandle, before the destructor does it.
  void close();

  struct Object;  // the per-process state of one name, shared by its handles

 private:
  static Result<NamedMutex> openOrCreate(std::string_view name, bool create, bool initialOwner);

  std::shared_ptr<Object> object_;
  std::string name_;
  bool alreadyExisted_ = false;
};

}  // namespace qz::plat
