// What the transfer members share; see qz/filectl/transfer_call.h.
#include "qz/filectl/transfer_call.h"

#include <array>

#include "qz/filectl/text.h"
#include "qzv/language.h"

namespace qz::filectl {

std::string catalogueText(int id) {
  // One byte more than the longest display text leaves room for the terminator, and the zero fill
  // makes the result empty if the load writes nothing.
  std::array<char, kDisplayTextMax + 1> buffer{};
  (void)VRQZ_LoadString(0, nullptr, id, 0, buffer.data(), static_cast<int>(buffer.size()));
  return buffer.data();
}

void setTextResult(com::Variant& result, std::string_view bytes) {
  result = com::Variant::bstr(fromAnsi(bytes));
}

// Call this before ConnectSession and before errors are reported with state.xaddr, since both rely
// on what is stored here. Clearing the response keeps an earlier call's reply out of this result.
void keepTransferCall(FileAccess& control, const CallArgs& args) {
  ControlState& state = control.state();
  state.xaddr = args[kArgXaddr].bytes;
  state.path = args[kArgPath].bytes;
  state.qs = args[kArgQs].bytes;
  state.hostName = args[kArgHostName].bytes;
  state.port = args[kArgPort].value;
  state.transferResponse.clear();
  control.lookup().setCall(state.xaddr, state.path);
}

// The request points back to the control, which must therefore outlive it.
TransferRequest makeTransferRequest(FileAccess& control, int mode, uint32_t options,
                                    std::string_view description, std::string fileNameField,
                                    int files) {
  TransferRequest request;
  request.owner = &control;
  request.mode = mode;
  request.option = options;
  request.description =
      description.empty() ? catalogueText(kTextDefaultDescription) : std::string(description);
  request.fileNameField = std::move(fileNameField);
  request.files = files;
  request.errors = &control;
  // Read when the dialog asks, not now: the worker sets its error during the transfer, and
  // finalResult needs that later code to recognise a cancel.
  request.lastErrCode = [&control] { return control.error().lastErrCode; };
  return request;
}

}  // namespace qz::filectl
