// qz_regsvr: registers or unregisters an in-process server module in the registry of an emulated
// machine ($QZ_ROOT).
//
//   qz_regsvr [/u] [/s] MODULE
//
// MODULE is the module's Windows path ("C:\Program Files\...\X.dll") or a host path (starting
// with "/"). The module is loaded (LoadLibrary) and its DllRegisterServer, or DllUnregisterServer
// with /u, is called. /s keeps the success line off standard output; failures always go to
// standard error. Options are matched without case and may also start with "-".
// Exit codes: 0 the call gave S_OK (or another success code), 1 it failed (the HRESULT in hex on
// standard error), 2 usage, 3 the module does not load or lacks the export.
#include <cstdio>
#include <string>
#include <string_view>

#include "qz/plat/com/activation.h"
#include "qz/plat/module.h"
#include "qz/plat/path.h"

using namespace qz::plat;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoModule = 3;

int usage() {
  std::fputs("usage: qz_regsvr [/u] [/s] MODULE\n", stderr);
  return kExitUsage;
}

bool isOption(std::string_view arg, char letter) {
  return arg.size() == 2 && (arg[0] == '/' || arg[0] == '-') &&
         (arg[1] == letter || arg[1] == letter - 'a' + 'A');
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  bool silent = false;
  std::string module;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (isOption(arg, 'u')) {
      unregister = true;
    } else if (isOption(arg, 's')) {
      silent = true;
    } else if (module.empty() && !arg.empty() && arg[0] != '-' &&
               !(arg.size() == 2 && arg[0] == '/')) {
      module = std::string(arg);
    } else {
      return usage();
    }
  }
  if (module.empty()) return usage();

  // A host path is named by its Windows form, as the registry will hold it.
  const std::string windowsPath = module[0] == '/' ? toWindowsPath(module) : module;
  auto loaded = Module::load(windowsPath);
  if (!loaded) {
    std::fprintf(stderr, "qz_regsvr: %s: the module does not load (error %u)\n",
                 windowsPath.c_str(), static_cast<unsigned>(loaded.error()));
    return kExitNoModule;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto function = loaded->function<com::DllRegisterServerFn>(entry);
  if (!function) {
    std::fprintf(stderr, "qz_regsvr: %s: no %s export\n", windowsPath.c_str(), entry);
    return kExitNoModule;
  }
  const HRESULT hr = (*function)();
  if (com::failed(hr)) {
    std::fprintf(stderr, "qz_regsvr: %s in %s failed: 0x%08X\n", entry, windowsPath.c_str(),
                 static_cast<unsigned>(hr));
    return kExitFailed;
  }
  if (!silent) std::printf("qz_regsvr: %s in %s succeeded\n", entry, windowsPath.c_str());
  return 0;
}
