// Modules loaded by path, with exports by name and by ordinal.
//
// loadModule stands for LoadLibraryExA with the altered search path: the module's own folder
// provides its dependencies (every suite file carries RUNPATH "$ORIGIN"). Ordinals come from the
// module's QZ_ORDINALS table, generated from its exports.def. A Module owns one reference; the
// last release unloads (FreeLibrary).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qz/plat/result.h"
#include "qz/plat/wintypes.h"

namespace qz::plat {

// One row of a module's ordinal table; the table ends with {0, nullptr}.
struct OrdinalEntry {
  uint16_t ordinal;
  const char* name;
};

class Module {
 public:
  Module() = default;
  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  // LoadLibraryExA(path, LOAD_WITH_ALTERED_SEARCH_PATH). Errors: ERROR_MOD_NOT_FOUND (no such
  // file), ERROR_BAD_FORMAT (not a loadable module or a dependency is missing).
  static Result<Module> load(std::string_view windowsPath);

  // GetModuleHandle by full path: the module when it is loaded already (adds a reference).
  static Result<Module> findLoaded(std::string_view windowsPath);

  // GetProcAddress by name: only symbols defined by this module itself. ERROR_PROC_NOT_FOUND.
  Result<void*> procAddress(const char* name) const;
  // GetProcAddress by ordinal, through the module's QZ_ORDINALS table.
  Result<void*> procAddress(uint16_t ordinal) const;

  // The name an ordinal stands for, or nothing.
  Result<std::string> ordinalName(uint16_t ordinal) const;

  template <typename Fn>
  Result<Fn*> function(const char* name) const {
    auto p = procAddress(name);
    if (!p) return Error{p.error()};
    return reinterpret_cast<Fn*>(*p);
  }
  template <typename Fn>
  Result<Fn*> function(uint16_t ordinal) const {
    auto p = procAddress(ordinal);
    if (!p) return Error{p.error()};
    return reinterpret_cast<Fn*>(*p);
  }

  // FreeLibrary: drops this reference now.
  void release();

  bool loaded() const { return handle_ != nullptr; }
  const std::string& hostPath() const { return hostPath_; }

 private:
  Module(void* handle, std::string hostPath) : handle_(handle), hostPath_(std::move(hostPath)) {}
  bool definedHere(void* symbol) const;

  void* handle_ = nullptr;
  std::string hostPath_;  // real path of the loaded file
};

// Whether the process is ending (exit has begun): what DllMain's lpReserved tells a module at
// DLL_PROCESS_DETACH. A module's destructor function asks it to tell an unload (FreeLibrary) from
// the end of the process, when other libraries' objects may already be gone. It holds for modules
// loaded by path (Module::load arms it); a module loaded otherwise calls watchProcessEnd() from
// its constructor function. Modules never register exit handlers of their own: one would outlive
// an unload under some runtimes and run from unmapped code at exit.
bool processIsEnding();
void watchProcessEnd();

}  // namespace qz::plat
