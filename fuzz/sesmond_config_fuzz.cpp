// Fuzz target of LoadConfig: the input is the whole configuration file. Checked: every text value
// stays within its limit and holds no line feed, tab or zero byte and no leading blank;
// "KeyDBDir" is empty or ends with "\"; and when every line SaveConfig writes fits the reader's
// 511-byte pieces and no value ends with a blank (a value cut to its field can), the written file
// reads back to the same record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "fuzz_support.h"
#include "qz/plat/path.h"
#include "qz/sesmond/config.h"

namespace {

std::string gFolder;

void checkText(const std::string& value, std::size_t max) {
  QZ_FUZZ_CHECK(value.size() <= max);
  QZ_FUZZ_CHECK(value.find_first_of(std::string("\n\t\0", 3)) == std::string::npos);
  if (!value.empty()) {
    QZ_FUZZ_CHECK(value.front() != ' ');
  }
}

bool endsWithBlank(const std::string& value) { return !value.empty() && value.back() == ' '; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gFolder = qz::fuzz::useOwnMachine("config");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 65536) return -1;
  using namespace qz::sesmond;
  const std::string host = gFolder + "/Sesmond.cfg";
  {
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::string path = qz::plat::toWindowsPath(host);
  SesmondConfig config;
  QZ_FUZZ_CHECK(LoadConfig(config, path) == 0);
  checkText(config.csmIp, kConfigShortTextMax);
  checkText(config.ldapAddress, kConfigShortTextMax);
  checkText(config.providerName, kConfigShortTextMax);
  checkText(config.keyDbDir, kConfigPathTextMax);
  checkText(config.keyDbDir30, kConfigPathTextMax);
  checkText(config.logDir, kConfigPathTextMax);
  QZ_FUZZ_CHECK(config.keyDbDir.empty() || config.keyDbDir.back() == '\\');

  const std::string text = configFileText(config);
  bool fits = !endsWithBlank(config.csmIp) && !endsWithBlank(config.ldapAddress) &&
              !endsWithBlank(config.providerName) && !endsWithBlank(config.keyDbDir30) &&
              !endsWithBlank(config.logDir);
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    if (end - pos + 1 > kConfigLineMax) fits = false;
    pos = end + 1;
  }
  if (fits) {
    const std::string copy = qz::plat::toWindowsPath(gFolder + "/Copy.cfg");
    QZ_FUZZ_CHECK(SaveConfig(config, copy) == 0);
    SesmondConfig back;
    QZ_FUZZ_CHECK(LoadConfig(back, copy) == 0);
    QZ_FUZZ_CHECK(configFileText(back) == text);
  }
  return 0;
}
