// The file control module's start and end in a process.
//
// moduleAttach (process attach): prepares the start-up log and writes "Control Attach", reads
// "LogLevel" and keeps it, creates the session-manager lock. moduleDetach (process detach):
// writes "Control Detach", unloads the language texts (FreeQzvLangLibrary), announces the end of
// the process to the session manager (PROCESSDIE) when a control object of this process started
// the socket library, and releases the module state.
//
// A detach at the end of the process runs after the C++ runtime has destroyed the other
// libraries' objects (the language texts among them): then the texts are left to the process's
// end instead of being unloaded.
//
// Ownership: the module state (control_state.h) lives from the first use to moduleDetach.
// Return contract: both always complete; failures of the log or of the notice are not reported.
#pragma once

namespace qz::filectl {

enum class DetachReason {
  Unload,      // the module is unloaded while the process goes on
  ProcessEnd,  // the process ends
};

void moduleAttach();
void moduleDetach(DetachReason reason = DetachReason::Unload);

}  // namespace qz::filectl
