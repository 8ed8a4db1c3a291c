// Sesmond's start-up transfer of an older bank key database ("HanvikUser.db" and "HanvikKey.db"
// in the "KeyDBDir30" folder) into the certificate library's hard-disk store, once per change of
// that database.
//
// A change is seen through the file information of "HanvikUser.db": its 52-byte record
// (BY_HANDLE_FILE_INFORMATION, qz/plat/fs.h) is kept in "conf\dbtransfer.cfg" of the installation
// folder, and a run whose last-write time (record bytes 20..27) equals the kept one does nothing.
// Otherwise the database is listed and the new record written, replacing the file atomically,
// and then every certificate the library can read is hashed (QKA_Hash, SHA-256), its key looked
// up by the hash, and the pair checked and stored; a certificate for which any step fails is
// skipped.
//
// The record is written after the listing and before the copy: a database that cannot be
// listed (a failure that may pass) is tried again at the next start, while one whose copy fails
// for good (or ends the process) is tried once, not at every start. The price is that a copy cut
// short is not taken up again until "HanvikUser.db" changes; the store keeps what was copied.
//
// Ownership: nothing is kept between calls. The certificate library's key-database folder is set
// to "KeyDBDir30" (process-wide, as the certificate callbacks set it too). Key bytes are released
// through the library, which wipes them.
//
// Return contract: the number of certificates stored (0 or more; 0 also when there was nothing
// to do), or a negative code when the transfer could not run (below, or the certificate
// library's code when its database cannot be listed). A record that cannot be written does not
// stop the copy (the next start copies again, which stores nothing twice).
#pragma once

#include <string>
#include <string_view>

#include "qz/sesmond/config.h"

namespace qz::sesmond {

// The transfer record's file in the installation folder (under the utility library's base).
inline constexpr std::string_view kKeyTransferRecordName = "conf\\dbtransfer.cfg";

// "HanvikUser.db" exists but its file information cannot be read.
inline constexpr int kKeyTransferNoFileInformation = -1;
// The installation folder is not known (the utility library gives no base folder).
inline constexpr int kKeyTransferNoInstallFolder = -2;

// The record file's Windows-form path: the utility library's program-files base,
// "\Varentis\Qorvane\ActiveX\" and kKeyTransferRecordName; empty when there is no base.
std::string keyTransferRecordPath();

// The transfer described above, for the record's "KeyDBDir30". Nothing happens (0) when the
// folder is empty or either database file is missing.
int TransferKeyDatabase(const SesmondConfig& config);

}  // namespace qz::sesmond
