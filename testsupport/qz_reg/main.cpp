// qz_reg: the registry of an emulated machine ($QZ_ROOT) from the command line.
//
//   qz_reg dump [HKLM|HKCU]                  prints the hive(s) in the .reg file form
//   qz_reg import FILE                       merges a .reg file ([-KEY] and "Name"=- remove)
//   qz_reg set KEY NAME TYPE VALUE           TYPE: REG_SZ, REG_EXPAND_SZ, REG_DWORD (decimal or
//                                            0x hex), REG_BINARY (hex bytes, "01,02,ff" or "0102ff")
//   qz_reg delete KEY [NAME]                 deletes a value, or the key with everything below it
//
// KEY is ROOT\Path with ROOT one of HKLM, HKCU, HKCR or their HKEY_ names; NAME "@" or "" is the
// default value. Arguments are UTF-8 and reach the registry as ANSI text, as a program's would.
// Exit codes: 0 done, 1 failed (the Windows code or the parse error on standard error), 2 usage.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qz/plat/codepage.h"
#include "qz/plat/path.h"
#include "qz/plat/registry.h"

using namespace qz::plat;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int usage() {
  std::fputs(
      "usage: qz_reg dump [HKLM|HKCU]\n"
      "       qz_reg import FILE\n"
      "       qz_reg set KEY NAME REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_BINARY VALUE\n"
      "       qz_reg delete KEY [NAME]\n",
      stderr);
  return kExitUsage;
}

int failed(const std::string& what, DWORD code) {
  std::fprintf(stderr, "qz_reg: %s: error %u\n", what.c_str(), static_cast<unsigned>(code));
  return kExitFailed;
}

bool parseHive(const std::string& name, RegHive* hive) {
  if (equalsIgnoreCase(name, "HKLM") || equalsIgnoreCase(name, "HKEY_LOCAL_MACHINE")) {
    *hive = RegHive::LocalMachine;
    return true;
  }
  if (equalsIgnoreCase(name, "HKCU") || equalsIgnoreCase(name, "HKEY_CURRENT_USER")) {
    *hive = RegHive::CurrentUser;
    return true;
  }
  return false;
}

// ROOT\Path as a root handle and an ANSI sub-key path.
bool parseKey(const std::string& arg, HKEY* root, std::string* subKey) {
  const auto slash = arg.find('\\');
  const std::string head = arg.substr(0, slash);
  if (equalsIgnoreCase(head, "HKLM") || equalsIgnoreCase(head, "HKEY_LOCAL_MACHINE"))
    *root = kHkeyLocalMachine;
  else if (equalsIgnoreCase(head, "HKCU") || equalsIgnoreCase(head, "HKEY_CURRENT_USER"))
    *root = kHkeyCurrentUser;
  else if (equalsIgnoreCase(head, "HKCR") || equalsIgnoreCase(head, "HKEY_CLASSES_ROOT"))
    *root = kHkeyClassesRoot;
  else
    return false;
  auto ansi = utf8ToAnsi(slash == std::string::npos ? std::string() : arg.substr(slash + 1));
  if (!ansi) return false;
  *subKey = std::move(*ansi);
  return true;
}

std::string valueNameArg(const std::string& arg) {
  if (arg == "@") return {};
  auto ansi = utf8ToAnsi(arg);
  return ansi ? *ansi : arg;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The VALUE argument as the bytes regSetValue takes; false when it does not fit TYPE.
bool valueBytes(const std::string& type, const std::string& text, DWORD* regType,
                std::string* bytes) {
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    auto ansi = utf8ToAnsi(text);
    if (!ansi) return false;
    *regType = type == "REG_SZ" ? kRegSz : kRegExpandSz;
    *bytes = *ansi + std::string(1, '\0');
    return true;
  }
  if (type == "REG_DWORD") {
    if (text.empty()) return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    uint64_t v = 0;
    for (char c : hex ? text.substr(2) : text) {
      const int d = hex ? hexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (d < 0) return false;
      v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
      if (v > 0xffffffffu) return false;
    }
    const auto d = static_cast<DWORD>(v);
    *regType = kRegDword;
    bytes->assign(reinterpret_cast<const char*>(&d), sizeof d);
    return true;
  }
  if (type == "REG_BINARY") {
    std::string digits;
    for (char c : text)
      if (c != ',' && c != ' ') digits += c;
    if (digits.size() % 2) return false;
    bytes->clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      const int hi = hexValue(digits[i]), lo = hexValue(digits[i + 1]);
      if (hi < 0 || lo < 0) return false;
      *bytes += static_cast<char>(hi * 16 + lo);
    }
    *regType = kRegBinary;
    return true;
  }
  return false;
}

int dump(const std::vector<std::string>& args) {
  std::vector<RegHive> hives{RegHive::LocalMachine, RegHive::CurrentUser};
  if (args.size() > 1) return usage();
  if (args.size() == 1) {
    RegHive hive;
    if (!parseHive(args[0], &hive)) return usage();
    hives = {hive};
  }
  for (RegHive hive : hives) {
    auto text = exportRegHive(hive);
    if (!text) return failed("dump", text.error());
    std::fwrite(text->data(), 1, text->size(), stdout);
  }
  return 0;
}

int import(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  std::ifstream in(args[0], std::ios::binary);
  if (!in) return failed(args[0], QZ_ERROR_FILE_NOT_FOUND);
  std::string text;
  char chunk[8192];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxRegHiveBytes) return failed(args[0], QZ_ERROR_FILE_TOO_LARGE);
  }
  std::string error;
  if (auto done = importRegText(text, &error); !done) {
    if (!error.empty()) {
      std::fprintf(stderr, "qz_reg: %s: %s\n", args[0].c_str(), error.c_str());
      return kExitFailed;
    }
    return failed(args[0], done.error());
  }
  return 0;
}

int set(const std::vector<std::string>& args) {
  if (args.size() != 4) return usage();
  HKEY root = nullptr;
  std::string subKey, bytes;
  DWORD type = 0;
  if (!parseKey(args[0], &root, &subKey) || !valueBytes(args[2], args[3], &type, &bytes))
    return usage();
  HKEY key = nullptr;
  if (LONG rc = regCreateKey(root, subKey.c_str(), &key); rc != 0)
    return failed(args[0], static_cast<DWORD>(rc));
  const std::string name = valueNameArg(args[1]);
  LONG rc = regSetValue(key, name.c_str(), type, reinterpret_cast<const BYTE*>(bytes.data()),
                        static_cast<DWORD>(bytes.size()));
  regCloseKey(key);
  return rc == 0 ? 0 : failed(args[0] + " " + args[1], static_cast<DWORD>(rc));
}

int remove(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return usage();
  HKEY root = nullptr;
  std::string subKey;
  if (!parseKey(args[0], &root, &subKey)) return usage();
  if (args.size() == 1) {
    if (subKey.empty()) return usage();  // a root is never deleted
    LONG rc = regDeleteTree(root, subKey.c_str());
    return rc == 0 ? 0 : failed(args[0], static_cast<DWORD>(rc));
  }
  HKEY key = nullptr;
  if (LONG rc = regOpenKey(root, subKey.c_str(), kKeyAllAccess, &key); rc != 0)
    return failed(args[0], static_cast<DWORD>(rc));
  const std::string name = valueNameArg(args[1]);
  LONG rc = regDeleteValue(key, name.c_str());
  regCloseKey(key);
  return rc == 0 ? 0 : failed(args[0] + " " + args[1], static_cast<DWORD>(rc));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "dump") return dump(args);
  if (command == "import") return import(args);
  if (command == "set") return set(args);
  if (command == "delete") return remove(args);
  return usage();
}
