// The two process-wide interface pointers of qzUACWrapper.dll: the elevated broker (set by
// qzUACInitialize) and the crypto server (set by CSPVistaSvrInitialize). The library owns both;
// every broker or crypto export reads its pointer first and gives up with -1 when it is unset.
// In this build nothing ever sets them.
#pragma once

namespace qz::elevation {

void* brokerPointer();
void* cryptoServerPointer();
// Drop the pointers (the uninitialise exports).
void releaseBroker();
void releaseCryptoServer();

}  // namespace qz::elevation
