// The file control's state: what one control object keeps (ControlState), the one transfer a
// process may run at a time (TransferState), and what the module keeps for the whole process
// (ModuleState: the session-manager lock, the log lock, the socket-library flag, the log level).
//
// Ownership: a ControlState belongs to its control object and is used on the control's thread
// (and by its lookup worker while the control waits for it). TransferState and ModuleState are
// process-wide, reached through moduleState(); TransferState guards itself, ModuleState's locks
// guard what they name.
//
// Return contract: TransferState::tryBegin gives 0 or kErrThreadStart (-1006: another transfer
// is under way; the running one is left untouched); end() by anyone but the owner does nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "qz/filectl/errors.h"
#include "qz/filectl/session_connect.h"
#include "qz/plat/sync.h"

namespace qz::filectl {

// Field limits of the control (bytes, without the terminating zero of the original fields).
inline constexpr std::size_t kHostNameMax = 1023;      // host name (1024)
inline constexpr std::size_t kQueryMax = 1023;         // query text qs (1024)
inline constexpr std::size_t kFolderMax = 1023;        // download folder (1024)
inline constexpr std::size_t kFilePathMax = 1023;      // local file path / final path (1024)
inline constexpr std::size_t kRequestAddressMax = 4607;  // the transfer's request address (4608)
inline constexpr std::size_t kFileInfoMax = 4095;      // file information text (4096)
inline constexpr std::size_t kDistinguishedNameMax = 1023;  // subject, issuer (1024)
inline constexpr std::size_t kCredentialMax = 1023;    // encrypted secrets, OFNPATH (1024)
inline constexpr std::size_t kSecKeyStrokeMax = 255;   // secure-keystroke name (256)
inline constexpr std::size_t kDisplayTextMax = 4095;   // progress dialog texts (4096)
inline constexpr std::size_t kDefaultFileNameMax = 1023;  // download default file name (1024)
inline constexpr std::size_t kCarryBufferSize = 10000;    // the line reader's carry-over
inline constexpr std::size_t kFailedListMax = 1023;       // failed files of a multi transfer

// Initial limits of a new control object.
inline constexpr int kDefaultLimitPinNum = 3;
inline constexpr int kDefaultPasswordTryLimit = 3;

// Transfer modes: 0 upload; 1 to 4 the download kinds.
inline constexpr int kTransferUpload = 0;

// One control object's state. Text fields are byte strings in the system ANSI code page (or the
// page's code page where a member says so); their limits are the k*Max values above.
struct ControlState {
  ErrorState error;

  // Current call arguments kept for the worker.
  std::string xaddr;
  std::string path;
  std::string hostName;
  int port = 0;
  std::string qs;
  std::string downloadDir;
  std::string filePath;
  std::string finalPath;
  std::string requestAddress;
  void* requestHandle = nullptr;  // the HTTP request of the transfer under way (not owned here)

  std::string fileInfo;

  // Settings.
  std::string language;  // as stored: upper case
  std::string secKeyStroke;
  bool withSksEncrypt = false;  // the "_WITH_SKS_ENCRYPT" flag
  std::string secOption;
  int secOptionNumber = 0;
  int storageMask = 0;
  std::string secContext;
  std::string certLocation;
  int limitPinNum = kDefaultLimitPinNum;
  int passwordTryLimit = kDefaultPasswordTryLimit;

  // The gateway's response to a transfer.
  std::string transferResponse;
};

// The process's one transfer at a time.
class TransferState {
 public:
  // Claims the transfer for owner in the given mode: 0, or kErrThreadStart when one runs.
  int tryBegin(const void* owner, int mode, uint32_t option = 0);
  // Releases the transfer when owner holds it; clears every field.
  void end(const void* owner);

  bool active() const;
  const void* owner() const;
  int mode() const;
  uint32_t option() const;

  // The continue flag: cleared by the progress dialog's Cancel.
  void cancel() { continue_ = false; }
  bool shouldContinue() const { return continue_; }

  // Texts and counts of the transfer, set by the transfer's own code while it owns it.
  struct Display {
    std::string fileNames;    // file name or list (kDisplayTextMax)
    std::string description;  // (kDisplayTextMax)
    std::string defaultFileName;  // download default file name (kDefaultFileNameMax)
    std::string carry;            // the line reader's carry-over (kCarryBufferSize)
    int files = 0;
    int filesLeft = 0;
    std::string failedFiles;  // (kFailedListMax)
  };
  // Runs fn on the display data under the state's lock.
  template <typename Fn>
  void withDisplay(Fn&& fn) {
    std::lock_guard<std::mutex> lock(m_);
    fn(display_);
  }

 private:
  mutable std::mutex m_;
  const void* owner_ = nullptr;
  int mode_ = kTransferUpload;
  uint32_t option_ = 0;
  std::atomic<bool> continue_{false};
  Display display_;
};

// What the module keeps for the process.
struct ModuleState {
  // Serialises every connection of the process to the session manager (created at attach).
  plat::RecursiveLock managerLock;
  // Around every log write.
  std::mutex logLock;
  // A control object of this process started the socket library.
  std::atomic<bool> socketsStarted{false};
  // "LogLevel" of the configuration, read at attach and kept.
  std::atomic<int> logLevel{0};
  // The session manager's endpoint and start rules as the control uses them.
  SessionManagerSettings managerSettings;
  TransferState transfer;
};

// The process's module state (made on first use).
ModuleState& moduleState();
// Destroys it (the module's end); the next moduleState() makes a fresh one.
void releaseModuleState();

// Makes sure the session-manager lock exists (attach creates it; a control object created
// without attach, as in tests, creates it on first use). False when it cannot be created.
bool ensureManagerLock(ModuleState& module);

}  // namespace qz::filectl
