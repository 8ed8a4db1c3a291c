// What the upload and download members share around a transfer: keeping the call's gateway,
// path, query, host and port in the control and its lookup, the TransferRequest of the control,
// the catalogue's texts and the text result.
//
// Ownership: the functions work on the control they are given; the request refers to it (its
// error sink and LastErrCode) and must not outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qz/filectl/file_access.h"
#include "qz/filectl/transfer.h"

namespace qz::filectl {

// Argument positions every transfer member shares.
enum TransferArg : std::size_t {
  kArgXaddr = 0,
  kArgPath = 1,
  kArgQs = 2,
  kArgHostName = 3,
  kArgPort = 4,
};

// A text of the language library's catalogue in the current language ("" when it has none).
std::string catalogueText(int id);

// The member's text result from ANSI bytes.
void setTextResult(com::Variant& result, std::string_view bytes);

// Keeps xaddr, path, qs, hostname and port of the call in the control, clears the transfer
// response, and gives the lookup the call's gateway and path.
void keepTransferCall(FileAccess& control, const CallArgs& args);

// The request of one DataProcess of the control: the description defaults to text 10240.
TransferRequest makeTransferRequest(FileAccess& control, int mode, uint32_t options,
                                    std::string_view description, std::string fileNameField,
                                    int files);

}  // namespace qz::filectl
