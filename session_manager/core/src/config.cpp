// Sesmond's configuration; see qz/sesmond/config.h.
#include "qz/sesmond/config.h"

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "qz/common/install_paths.h"
#include "qz/common/line.h"
#include "qz/plat/env.h"
#include "qz/plat/fs.h"
#include "qz/plat/osversion.h"
#include "qz/sesmond/secoption.h"
#include "qzv/util.h"

namespace qz::sesmond {
namespace {

// Bytes read from the file at once; lines are cut from them as the line reader would.
constexpr std::size_t kReadChunk = 64 * 1024;
// The utility library's text buffers (a path and its terminating zero).
constexpr std::size_t kUtilityPathBuffer = 4096;

// Keeps the settings as one struct and moves them between that struct and a text file with one key
// on each line. A single rule table pairs every key with a reader and a writer: LoadConfig cuts
// the file into lines and offerLine finds the rule for each, while configFileText walks the same
// table for SaveConfig. PrepareKeyFolders creates the key folders on disk and puts their paths
// into the struct. The effective... functions replace unusable values when asked and leave the
// struct as it is.
std::string cutTo(std::string_view text, std::size_t max) {
  return std::string(text.substr(0, max));
}


// The sixteen keys: how each is read and written. `offer` takes a normalised line that begins
// with the key and one blank.
struct KeyRule {
  // Compared with its exact case when reading, and written unchanged as the start of the line.
  std::string_view key;
  std::function<void(SesmondConfig&, std::string_view value)> read;
  std::function<std::string(const SesmondConfig&)> write;
};

// The member pointer lets one lambda body serve any text field. A value longer than max is cut,
// not refused.
std::function<void(SesmondConfig&, std::string_view)> readText(std::string SesmondConfig::*field,
                                                                  std::size_t max) {
  return [field, max](SesmondConfig& c, std::string_view v) { c.*field = cutTo(v, max); };
}
std::function<void(SesmondConfig&, std::string_view)> readNumber(int32_t SesmondConfig::*field) {
  return [field](SesmondConfig& c, std::string_view v) {
    c.*field = common::decimalValue(v, kDecimalOverflow);
  };
}
std::function<std::string(const SesmondConfig&)> writeText(std::string SesmondConfig::*field) {
  return [field](const SesmondConfig& c) { return c.*field; };
}
std::function<std::string(const SesmondConfig&)> writeNumber(int32_t SesmondConfig::*field) {
  return [field](const SesmondConfig& c) { return std::to_string(c.*field); };
}

// In the order of the file.
const std::vector<KeyRule>& keyRules() {
  // Built once, on the first call. This order is that of the written file; reading goes by
  // kReadOrder, so a new key has to be added to both, or it would be written and never read back.
  static const std::vector<KeyRule> rules = {
      {"CSMIP", readText(&SesmondConfig::csmIp, kConfigShortTextMax),
       writeText(&SesmondConfig::csmIp)},
      {"CSMPort",
       [](SesmondConfig& c, std::string_view v) {
         // an unsigned 16-bit field
         c.csmPort = static_cast<uint16_t>(common::decimalValue(v, kDecimalOverflow));
       },
       [](const SesmondConfig& c) { return std::to_string(c.csmPort); }},
      {"LDAPAddress", readText(&SesmondConfig::ldapAddress, kConfigShortTextMax),
       writeText(&SesmondConfig::ldapAddress)},
      {"KeyDBDir",
       [](SesmondConfig& c, std::string_view v) {
         // A folder value always ends with "\"; one is added (within the field) when missing.
         std::string folder = cutTo(v, kConfigPathTextMax);
         // An empty value stays empty, so "no folder" does not turn into "\". "C:\Keys" becomes
         // "C:\Keys\".
         if (!folder.empty() && folder.back() != '\\') {
           // At full length the last character gives way to the backslash. With a limit of ten,
           // "C:\Keys\ab" would become "C:\Keys\a\", still ten characters.
           if (folder.size() == kConfigPathTextMax) folder.pop_back();
           folder += '\\';
         }
         c.keyDbDir = std::move(folder);
       },
       writeText(&SesmondConfig::keyDbDir)},
      {"KeyDBDir30", readText(&SesmondConfig::keyDbDir30, kConfigPathTextMax),
       writeText(&SesmondConfig::keyDbDir30)},
      {"LogDir", readText(&SesmondConfig::logDir, kConfigPathTextMax),
       writeText(&SesmondConfig::logDir)},
      {"IdleTime", readNumber(&SesmondConfig::idleTime), writeNumber(&SesmondConfig::idleTime)},
      {"NumSlots", readNumber(&SesmondConfig::numSlots), writeNumber(&SesmondConfig::numSlots)},
      {"LogLevel", readNumber(&SesmondConfig::logLevel), writeNumber(&SesmondConfig::logLevel)},
      {"Listen", readNumber(&SesmondConfig::listen), writeNumber(&SesmondConfig::listen)},
      {"ProxyUsage", readNumber(&SesmondConfig::proxyUsage),
       writeNumber(&SesmondConfig::proxyUsage)},
      {"ChkMode", readNumber(&SesmondConfig::chkMode), writeNumber(&SesmondConfig::chkMode)},
      {"ShowRemWin", readNumber(&SesmondConfig::showRemWin),
       writeNumber(&SesmondConfig::showRemWin)},
      {"RemCertType", readNumber(&SesmondConfig::remCertType),
       writeNumber(&SesmondConfig::remCertType)},
      {"DefaultCSP", readNumber(&SesmondConfig::defaultCsp),
       writeNumber(&SesmondConfig::defaultCsp)},
      {"ProviderName", readText(&SesmondConfig::providerName, kConfigShortTextMax),
       writeText(&SesmondConfig::providerName)},
  };
  return rules;
}

// The order in which a line is offered to the keys while reading.
constexpr std::array<std::string_view, 16> kReadOrder = {
    "CSMPort", "CSMIP",      "LDAPAddress", "KeyDBDir",   "KeyDBDir30",  "LogDir",
    "IdleTime", "NumSlots",  "LogLevel",    "Listen",     "ProxyUsage",  "ChkMode",
    "ShowRemWin", "RemCertType", "DefaultCSP", "ProviderName"};

// Takes the line by value because it is changed in place. A line that matches no key is dropped
// without an error, and when a key occurs twice the later line wins.
void offerLine(SesmondConfig& config, std::string line) {
  // Normalise: the text ends at a zero byte (as the line reader's buffer does), end-of-line bytes
  // go, tabs become blanks.
  if (auto nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // The key test below accepts only a blank after the key, so a tab as separator has to be
  // converted first.
  for (char& c : line)
    if (c == '\t') c = ' ';
  for (std::string_view key : kReadOrder) {
    // The line must be longer than the key, which also keeps the index of the next character in
    // range. That character tells keys with a common start apart: "KeyDBDir30 x" is not taken for
    // KeyDBDir, because a "3" follows where the blank should be. The key has to start at the first
    // byte, so an indented line is ignored.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
        line[key.size()] != ' ')
      continue;
    for (const KeyRule& rule : keyRules()) {
      if (rule.key == key) {
        // Starts at the separating blank, which is left to the trimming. The view points into the
        // local line, so a reader must copy what it keeps.
        const std::string_view value = std::string_view(line).substr(key.size());
        rule.read(config, common::trimWhiteSpace(value, common::kUtilityBlanks));
        break;
      }
    }
  }
}

// Any non-zero result of the library call becomes an empty string, which the callers test for.
std::string utilityPath(int (*fill)(char*, size_t)) {
  std::array<char, kUtilityPathBuffer> buf{};
  if (fill(buf.data(), buf.size()) != 0) return {};
  return std::string(buf.data());
}

// "Making sure of a folder": a readable and writable folder is accepted; a missing one is
// created and hidden; an existing one that is not writable gets normal attributes.
bool makeSureOfFolder(const std::string& folder) {
  // The only failure reported is a missing folder that could not be created; the results of the
  // attribute changes are ignored.
  if (qz::plat::checkReadableWritable(folder)) return true;
  if (!qz::plat::pathExists(folder)) {
    if (!qz::plat::createDirectory(folder)) return false;
    (void)qz::plat::setFileAttributes(folder, qz::plat::QZ_FILE_ATTRIBUTE_HIDDEN);
    return true;
  }
  (void)qz::plat::setFileAttributes(folder, qz::plat::QZ_FILE_ATTRIBUTE_NORMAL);
  return true;
}

std::string systemDrive() {
  // "C:\Windows\system32" gives "C:", without the backslash.
  const std::string system = qz::plat::systemDirectory();
  return system.substr(0, system.find('\\'));
}

}  // namespace

int LoadConfig(SesmondConfig& config, std::string_view path) {
  // Reset before the file is opened, so after -1 the caller holds a freshly constructed struct,
  // not its earlier values and not those of SetConfigDefaults.
  config = SesmondConfig{};
  auto file = qz::plat::File::open(path, qz::plat::FileAccess::Read,
                                   qz::plat::CreateDisposition::OpenExisting);
  if (!file) return -1;
  std::vector<char> chunk(kReadChunk);
  // Lives outside the read loop, so a line that crosses the border between two chunks is put
  // together again.
  std::string piece;
  for (;;) {
    auto got = file->read(chunk.data(), chunk.size());
    if (!got || *got == 0) break;
    for (std::size_t i = 0; i < *got; ++i) {
      piece += chunk[i];
      // A line that reaches the limit is offered as it stands, and its remainder is then treated
      // as a line of its own.
      if (chunk[i] == '\n' || piece.size() == kConfigLineMax) {
        offerLine(config, std::move(piece));
        // A moved-from string has no guaranteed content, so it is emptied explicitly before the
        // next line is collected.
        piece.clear();
      }
    }
  }
  // The last line may lack a line feed.
  if (!piece.empty()) offerLine(config, std::move(piece));
  config.wasRead = true;
  return 0;
}

// Fills in the settings but leaves wasRead and wasWritten as they were.
void SetConfigDefaults(SesmondConfig& config) {
  config.csmIp = std::string(kDefaultServerAddress);
  config.csmPort = kDefaultServerPort;
  config.ldapAddress.clear();
  const std::string certRoot = utilityPath(&VRQZ_GetCertRootDir);
  // Without a certificate root the field stays empty; otherwise it would hold just the subfolder's
  // name with no root before it.
  config.keyDbDir = certRoot.empty() ? std::string() : certRoot + std::string(kAccreditedSubfolder) + "\\";
  config.keyDbDir30 = std::string(kKeyDbRoot) + std::string(kKeyDbSubfolder) + "\\";
  config.logDir.clear();
  config.idleTime = kDefaultIdleTime;
  config.numSlots = kDefaultNumSlotsSetting;
  config.logLevel = kDefaultLogLevel;
  config.listen = kDefaultListenBacklog;
  config.proxyUsage = 0;
  config.chkMode = 0;
  config.showRemWin = 1;
  config.remCertType = 0;
  config.defaultCsp = 0;
  config.providerName = std::string(kDefaultProviderName);
}

std::string configFileText(const SesmondConfig& config) {
  std::string text;
  for (const KeyRule& rule : keyRules()) {
    text += rule.key;
    // The first blank satisfies the key test in offerLine and the others fall to the trimming. An
    // idle time of 30 is written as "IdleTime   30".
    text += "   ";
    text += rule.write(config);
    text += '\n';
  }
  return text;
}

int SaveConfig(SesmondConfig& config, std::string_view path) {
  if (!qz::plat::replaceFileContents(path, configFileText(config))) return -1;
  // Set only after the replacement succeeded, which is why the configuration is not const here.
  config.wasWritten = true;
  return 0;
}

// Works from parent to child and stops at the first folder that fails. There is no result: fields
// not reached keep their earlier values, and a failure in the first part leaves keyDbDir untouched
// as well.
void PrepareKeyFolders(SesmondConfig& config) {
  std::string candidate;
  if (makeSureOfFolder(std::string(kKeyDbRoot))) {
    candidate = std::string(kKeyDbRoot) + std::string(kKeyDbSubfolder);
    if (!makeSureOfFolder(candidate)) return;
  } else {
    // The system drive is tried only when the usual root fails. If that root is fine but its
    // subfolder fails, the function has already returned.
    const std::string root = systemDrive() + std::string(kKeyDbRootName);
    if (!makeSureOfFolder(root)) return;
    candidate = root + std::string(kKeyDbSubfolderAlternative);
    if (!makeSureOfFolder(candidate)) return;
  }
  // Assigned once both levels are accepted, and kept even if the certificate folders below fail.
  config.keyDbDir30 = cutTo(candidate + "\\", kConfigPathTextMax);

  const std::string certRoot = utilityPath(&VRQZ_GetCertRootDir);
  if (certRoot.empty()) return;
  const std::string accredited = certRoot + std::string(kAccreditedSubfolder);
  if (!makeSureOfFolder(accredited)) return;
  config.keyDbDir = cutTo(accredited + "\\", kConfigPathTextMax);
}

std::string GetLogFolder(std::size_t size) {
  std::string folder;
  const auto version = qz::plat::getVersion();
  // Version 6.0 takes the per-user folder, 5.1 the installation path.
  if (version.platformId == qz::plat::kPlatformWin32Nt && version.major > 5) {
    // Made one level at a time below the profile's "AppData\LocalLow".
    folder = qz::common::ensurePerUserFolder(qz::common::kLogFolder);
  } else {
    folder = qz::common::installPath(qz::common::ProgramFilesRule::Environment,
                                     qz::common::kLogFolder);
  }
  // The size counts a terminating zero, so 10 allows nine characters. Zero is handled first,
  // because size - 1 would wrap round to the largest value and cut nothing.
  return size == 0 ? std::string() : cutTo(folder, size - 1);
}

// The stored field stays empty, so a later save does not write the default into the file.
std::string effectiveServerAddress(const SesmondConfig& config) {
  return config.csmIp.empty() ? std::string(kDefaultServerAddress) : config.csmIp;
}

uint16_t effectiveServerPort(const SesmondConfig& config) {
  return config.csmPort == 0 ? kDefaultServerPort : config.csmPort;
}

int effectiveNumSlots(const SesmondConfig& config) {
  // Zero and negative numbers give the default; 1 is the smallest setting that is kept.
  return config.numSlots < 1 ? kDefaultNumSlotsSetting : config.numSlots;
}

int effectiveListenBacklog(const SesmondConfig& config) {
  return config.listen < 1 ? kDefaultListenBacklog : config.listen;
}

std::string configFilePath() {
  std::array<char, kConfigPathMax + 1> buf{};
  const std::string name(kConfigFileName);
  // The buffer has one byte more than kConfigPathMax, for the terminating zero. On failure the
  // path is empty.
  if (VRQZ_GetConfigFilePath(name.c_str(), buf.data(), buf.size()) != 0) return {};
  return std::string(buf.data());
}

}  // namespace qz::sesmond
