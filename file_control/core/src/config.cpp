// The file control's configuration reading; see qz/filectl/config.h.
#include "qz/filectl/config.h"

#include "qz/common/decimal.h"
#include "qz/common/install_paths.h"
#include "qz/plat/fs.h"
#include "qz/plat/locale.h"
#include "qzv/language.h"

namespace qz::filectl {
namespace {

// Largest configuration file read (a handful of short lines; anything beyond is not ours).
constexpr std::size_t kConfigFileMax = std::size_t{1} << 20;

// Reads the whole file (bounded); false when it cannot be opened.
bool readWholeFile(std::string_view path, std::string& out) {
  auto file = plat::File::open(path, plat::FileAccess::Read, plat::CreateDisposition::OpenExisting);
  if (!file) return false;
  char buffer[4096];
  while (out.size() < kConfigFileMax) {
    auto n = file->read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  if (out.size() > kConfigFileMax) out.resize(kConfigFileMax);
  return true;
}

// Offers a normalised line to a key: its value when the line carries that key.
std::optional<int> valueOf(std::string_view line, std::string_view key) {
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ')
    return std::nullopt;
  return common::decimalValue(line.substr(key.size() + 1), common::Overflow::Zero);
}

}  // namespace

std::string controlConfigPath() {
  std::string path = common::installPath(common::ProgramFilesRule::Shell, kConfigFile);
  if (path.size() > kConfigPathMax) path.resize(kConfigPathMax);
  return path;
}

int readControlConfig(std::string_view path, ControlConfig& config) {
  config = ControlConfig{};
  std::string content;
  if (!readWholeFile(path, content)) return -1;
  std::size_t pos = 0;
  while (pos < content.size()) {
    // One piece as fgets with a 512-byte buffer reads it.
    std::size_t end = content.find('\n', pos);
    std::size_t next = end == std::string::npos ? content.size() : end + 1;
    if (next - pos > kConfigLineMax) next = pos + kConfigLineMax;
    std::string line = content.substr(pos, next - pos);
    pos = next;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    for (char& c : line)
      if (c == '\t') c = ' ';
    if (auto v = valueOf(line, kKeyLang)) config.lang = *v;
    if (auto v = valueOf(line, kKeyLogLevel)) config.logLevel = *v;
  }
  return 0;
}

int configuredLanguage(const ControlConfig& config) {
  if (config.lang == kLangKorean) return QZV_LANG_KOREAN;
  if (config.lang == kLangEnglish) return QZV_LANG_ENGLISH;
  // The language library's own choice when none is set: the system's default language.
  return plat::systemDefaultLanguage();
}

int configuredLanguage() {
  ControlConfig config;
  (void)readControlConfig(controlConfigPath(), config);
  return configuredLanguage(config);
}

int configuredLogLevel() {
  ControlConfig config;
  if (readControlConfig(controlConfigPath(), config) != 0) return kLogLevelWithoutFile;
  return config.logLevel.value_or(0);
}

}  // namespace qz::filectl
