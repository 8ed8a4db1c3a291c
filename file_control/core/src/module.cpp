// The file control module's start and end; see qz/filectl/module.h.
#include "qz/filectl/module.h"

#include "qz/filectl/config.h"
#include "qz/filectl/control_state.h"
#include "qz/filectl/log.h"
#include "qz/filectl/session_lookup.h"
#include "qzv/language.h"

namespace qz::filectl {

void moduleAttach() {
  ModuleState& module = moduleState();
  (void)prepareStartInfoLog();
  (void)writeStartInfo(kLogAttach);
  module.logLevel = configuredLogLevel();
  (void)ensureManagerLock(module);
}

void moduleDetach(DetachReason reason) {
  ModuleState& module = moduleState();
  (void)writeStartInfo(kLogDetach);
  if (reason == DetachReason::Unload) FreeQzvLangLibrary();
  if (module.socketsStarted && ensureManagerLock(module)) {
    SessionManagerClient client(module.managerLock, module.managerSettings);
    (void)announceProcessEnd(client);
  }
  releaseModuleState();
}

}  // namespace qz::filectl
