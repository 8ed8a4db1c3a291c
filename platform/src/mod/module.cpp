// Modules loaded by path; see qz/plat/module.h.
#include "qz/plat/module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>

#include "qz/plat/path.h"

namespace qz::plat {
namespace {

std::string realPath(const std::string& host) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(host.c_str(), nullptr), std::free);
  return real ? std::string(real.get()) : host;
}

Result<std::string> loadablePath(std::string_view windowsPath) {
  auto host = toHostPath(windowsPath);
  if (!host) return Error{host.error() == QZ_ERROR_BAD_NETPATH ? host.error() : QZ_ERROR_MOD_NOT_FOUND};
  struct stat st {};
  if (stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Error{QZ_ERROR_MOD_NOT_FOUND};
  return realPath(*host);
}

}  // namespace

Module::Module(Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), hostPath_(std::move(other.hostPath_)) {}

Module& Module::operator=(Module&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    hostPath_ = std::move(other.hostPath_);
  }
  return *this;
}

Module::~Module() { release(); }

Result<Module> Module::load(std::string_view windowsPath) {
  auto path = loadablePath(windowsPath);
  if (!path) return Error{path.error()};
  watchProcessEnd();
  void* handle = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Error{QZ_ERROR_BAD_FORMAT};
  return Module(handle, *path);
}

Result<Module> Module::findLoaded(std::string_view windowsPath) {
  auto path = loadablePath(windowsPath);
  if (!path) return Error{path.error()};
  void* handle = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!handle) return Error{QZ_ERROR_MOD_NOT_FOUND};
  return Module(handle, *path);
}

bool Module::definedHere(void* symbol) const {
  link_map* mine = nullptr;
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &mine) != 0 || !mine) return false;
  Dl_info info{};
  void* extra = nullptr;
  if (!dladdr1(symbol, &info, &extra, RTLD_DL_LINKMAP) || !extra) return false;
  return static_cast<link_map*>(extra) == mine;
}

Result<void*> Module::procAddress(const char* name) const {
  if (!handle_) return Error{QZ_ERROR_INVALID_HANDLE};
  if (!name || !*name) return Error{QZ_ERROR_PROC_NOT_FOUND};
  // dlsym also searches the module's dependencies; an export must be the module's own.
  void* p = dlsym(handle_, name);
  if (!p || !definedHere(p)) return Error{QZ_ERROR_PROC_NOT_FOUND};
  return p;
}

Result<std::string> Module::ordinalName(uint16_t ordinal) const {
  auto table = procAddress("QZ_ORDINALS");
  if (!table || ordinal == 0) return Error{QZ_ERROR_PROC_NOT_FOUND};
  for (auto* e = static_cast<const OrdinalEntry*>(*table); e->name; ++e)
    if (e->ordinal == ordinal) return std::string(e->name);
  return Error{QZ_ERROR_PROC_NOT_FOUND};
}

Result<void*> Module::procAddress(uint16_t ordinal) const {
  auto name = ordinalName(ordinal);
  if (!name) return Error{name.error()};
  return procAddress(name->c_str());
}

void Module::release() {
  if (handle_) dlclose(std::exchange(handle_, nullptr));
}

namespace {
std::atomic<bool> g_processEnding{false};
void markProcessEnding() { g_processEnding = true; }
}  // namespace

// Exit handlers run last-registered first, and the loader's own handler (the one that runs the
// libraries' destructors) is registered when the program starts; so ours is registered later,
// when the first module is loaded by path, and runs before any module's destructor at exit.
void watchProcessEnd() {
  static const bool registered = std::atexit(markProcessEnding) == 0;
  (void)registered;
}

bool processIsEnding() { return g_processEnding.load(); }

}  // namespace qz::plat
