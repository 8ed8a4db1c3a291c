// The file control's state; see qz/filectl/control_state.h.
#include "qz/filectl/control_state.h"

#include <new>

namespace qz::filectl {

int TransferState::tryBegin(const void* owner, int mode, uint32_t option) {
  std::lock_guard<std::mutex> lock(m_);
  // A second transfer would overwrite the running one's texts and flags: refuse it instead.
  if (owner_ != nullptr) return kErrThreadStart;
  owner_ = owner;
  mode_ = mode;
  option_ = option;
  continue_ = true;
  display_ = Display{};
  return 0;
}

void TransferState::end(const void* owner) {
  std::lock_guard<std::mutex> lock(m_);
  if (owner_ == nullptr || owner_ != owner) return;
  owner_ = nullptr;
  mode_ = kTransferUpload;
  option_ = 0;
  continue_ = false;
  display_ = Display{};
}

bool TransferState::active() const {
  std::lock_guard<std::mutex> lock(m_);
  return owner_ != nullptr;
}

const void* TransferState::owner() const {
  std::lock_guard<std::mutex> lock(m_);
  return owner_;
}

int TransferState::mode() const {
  std::lock_guard<std::mutex> lock(m_);
  return mode_;
}

uint32_t TransferState::option() const {
  std::lock_guard<std::mutex> lock(m_);
  return option_;
}

namespace {

// Kept in the module's own storage and destroyed explicitly by the module's end (not by the C++
// runtime, whose order against the module's destructor function is not fixed).
alignas(ModuleState) unsigned char g_storage[sizeof(ModuleState)];
ModuleState* g_state = nullptr;
std::mutex g_stateMutex;

}  // namespace

ModuleState& moduleState() {
  std::lock_guard<std::mutex> lock(g_stateMutex);
  if (!g_state) g_state = new (g_storage) ModuleState();
  return *g_state;
}

void releaseModuleState() {
  std::lock_guard<std::mutex> lock(g_stateMutex);
  if (!g_state) return;
  g_state->~ModuleState();
  g_state = nullptr;
}

bool ensureManagerLock(ModuleState& module) {
  static std::mutex creation;
  std::lock_guard<std::mutex> lock(creation);
  if (module.managerLock.valid()) return true;
  auto created = plat::RecursiveLock::create();
  if (!created) return false;
  module.managerLock = std::move(*created);
  return true;
}

}  // namespace qz::filectl
