// Sesmond's configuration: the record `SesmondConfig`, its file "conf\Sesmond.cfg" (one line per
// key: the key, blanks, the value), the folders derived at start-up (key folders, log folder) and
// the logging entry.
//
// File format. Reading takes lines of at most kConfigLineMax bytes (a longer line is read as
// several), removes the line feeds and carriage returns at its end and turns every tab into a
// blank. A line belongs to key K when it begins with K and one blank; the value is the rest with
// the blanks around it removed. Numbers read as decimal (decimalValue). Lines of no key are
// ignored; a later line of a key wins. Writing replaces the whole file with the sixteen keys in
// the record's order, each as the key, three blanks, the value and a line feed.
//
// Ownership: the record is a plain value; the caller serialises access to it (the program keeps
// one, guarded by its own mutex). Paths are Windows-form paths.
//
// Return contract: LoadConfig / SaveConfig return 0 or -1; the folder functions always succeed
// and keep the old values where a folder cannot be made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace qz::sesmond {

// The configuration file's name in the suite's "conf" folder.
inline constexpr std::string_view kConfigFileName = "Sesmond.cfg";
// Longest configuration file path (the utility library's buffer less its terminating zero).
inline constexpr std::size_t kConfigPathMax = 4095;
// Longest line piece read at once (the reader's 512-byte buffer).
inline constexpr std::size_t kConfigLineMax = 511;
// Longest values of the text keys.
inline constexpr std::size_t kConfigShortTextMax = 127;  // CSMIP, LDAPAddress, ProviderName
inline constexpr std::size_t kConfigPathTextMax = 4095;  // KeyDBDir, KeyDBDir30, LogDir

// The built-in values of a run without a configuration file.
inline constexpr std::string_view kDefaultServerAddress = "127.0.0.1";
inline constexpr uint16_t kDefaultServerPort = 3303;
inline constexpr int32_t kDefaultIdleTime = 30;
inline constexpr int32_t kDefaultNumSlotsSetting = 128;
inline constexpr int32_t kDefaultLogLevel = -1;
inline constexpr int32_t kDefaultListenBacklog = 5;
inline constexpr std::string_view kDefaultProviderName = "TrustedNet Connect 2 Smart Card CSP";
// Key folders: the certificate library's key database below the system drive, the accredited
// certificates below the utility library's certificate root.
inline constexpr std::string_view kKeyDbRoot = "C:\\QorixSSL";
inline constexpr std::string_view kKeyDbRootName = "\\QorixSSL";
inline constexpr std::string_view kKeyDbSubfolder = "\\Key";
inline constexpr std::string_view kKeyDbSubfolderAlternative = "\\key";
inline constexpr std::string_view kAccreditedSubfolder = "\\yessign";

// `SesmondConfig`, in the order of the file.
struct SesmondConfig {
  std::string csmIp;         // "CSMIP"
  uint16_t csmPort = 0;      // "CSMPort"
  std::string ldapAddress;   // "LDAPAddress"
  std::string keyDbDir;      // "KeyDBDir" (ends with "\" when not empty)
  std::string keyDbDir30;    // "KeyDBDir30"
  std::string logDir;        // "LogDir"
  int32_t idleTime = 0;      // "IdleTime"
  int32_t numSlots = 0;      // "NumSlots"
  int32_t logLevel = 0;      // "LogLevel"
  int32_t listen = 0;        // "Listen"
  int32_t proxyUsage = 0;    // "ProxyUsage"
  int32_t chkMode = 0;       // "ChkMode"
  int32_t showRemWin = 1;    // "ShowRemWin"
  int32_t remCertType = 0;   // "RemCertType"
  int32_t defaultCsp = 0;    // "DefaultCSP"
  std::string providerName;  // "ProviderName"

  bool wasRead = false;     // set by a successful LoadConfig
  bool wasWritten = false;  // set by a successful SaveConfig
};

// `LoadConfig`: resets the record (numbers 0, "ShowRemWin" 1, texts empty), then reads the file.
// 0 after reading it, -1 when it cannot be opened.
int LoadConfig(SesmondConfig& config, std::string_view path);

// `SetConfigDefaults`: the values of a run without a file. "KeyDBDir" comes from the utility
// library's certificate root.
void SetConfigDefaults(SesmondConfig& config);

// `SaveConfig`: writes the sixteen lines. 0, or -1 when the file cannot be written (the record
// is unchanged either way, apart from its written mark).
int SaveConfig(SesmondConfig& config, std::string_view path);

// The file's text as SaveConfig writes it.
std::string configFileText(const SesmondConfig& config);

// `PrepareKeyFolders`: makes sure of the key-database folder ("KeyDBDir30") and the accredited
// certificates' folder ("KeyDBDir"); a folder that cannot be made keeps the old value.
void PrepareKeyFolders(SesmondConfig& config);

// `GetLogFolder`: the log folder (per user on Vista and later, created when missing; below the
// suite's folder before), at most size - 1 characters.
std::string GetLogFolder(std::size_t size = kConfigPathTextMax + 1);

// The server endpoint and slot count that start-up uses: the configured ones, or 127.0.0.1,
// 3303 and 128 where the file gave no usable value (an empty address, port 0, fewer than one
// slot), while the record keeps what was read.
std::string effectiveServerAddress(const SesmondConfig& config);
uint16_t effectiveServerPort(const SesmondConfig& config);
int effectiveNumSlots(const SesmondConfig& config);
int effectiveListenBacklog(const SesmondConfig& config);

// The configuration file's path from the utility library (empty when it gives none).
std::string configFilePath();

}  // namespace qz::sesmond

namespace qz::sesmond {

// The program's one configuration record and its file, shared by the main thread and the
// connection threads: every use of `config` holds `mutex`.
struct SharedConfig {
  std::mutex mutex;
  SesmondConfig config;
  std::string path;  // the file, from the utility library
};

}  // namespace qz::sesmond
