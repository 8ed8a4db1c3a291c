// The file control's error catalogue and SetErrorCode; see qz/filectl/errors.h.
#include "qz/filectl/errors.h"

#include <cstring>

#include "qzv/language.h"

namespace qz::filectl {
namespace {

// Code -> message number of the language library.
constexpr ErrorCatalogueRow kCatalogue[] = {
    {10, 20055},     {11, 20056},     {12, 20057},     {13, 20058},     {14, 20059},
    {17, 20060},     {20, 20061},     {21, 20062},     {22, 20063},     {23, 20064},
    {24, 20052},     {107, 20033},    {122, 20016},    {145, 20034},    {-20, 20088},
    {-90, 20086},    {-91, 20087},    {-101, 20093},   {-102, 20094},   {-105, 20095},
    {-107, 20096},   {-109, 20097},   {-110, 20071},   {-120, 20072},   {-130, 20073},
    {-140, 20074},   {-141, 20075},   {-142, 20076},   {-143, 20077},   {-144, 20078},
    {-145, 20079},   {-146, 20080},   {-147, 20081},   {-148, 20082},   {-149, 20083},
    {-150, 20084},   {-151, 20085},   {-152, 20089},   {-200, 20090},   {-201, 20090},
    {-202, 20090},   {-203, 20091},   {-204, 20092},   {-302, 20050},   {-303, 20050},
    {-304, 20050},   {-305, 20051},   {-307, 20053},   {-308, 20046},   {-309, 20047},
    {-310, 20048},   {-311, 20049},   {-800, 20029},   {-801, 20122},   {-850, 20030},
    {-900, 20065},   {-901, 20066},   {-902, 20067},   {-903, 20068},   {-904, 20069},
    {-906, 20070},   {-1001, 20040},  {-1002, 20041},  {-1004, 20054},  {-1005, 20054},
    {-1006, 20103},  {-1007, 20028},  {-2006, 20117},  {-3001, 20036},  {-3002, 20038},
    {-3003, 20039},  {-3004, 20098},  {-3005, 20099},  {-3006, 20100},  {-3007, 20101},
    {-3008, 20102},  {-3009, 20104},  {-3010, 20042},  {-3011, 20044},  {-3012, 20045},
    {-3013, 20037},  {-3014, 20043},  {-3016, 20120},  {-3017, 20118},  {-3022, 20119},
    {-3026, 20113},  {-3027, 20116},  {-3032, 20106},  {-3033, 20114},  {-3034, 20115},
    {-3040, 20107},  {-3041, 20108},  {-3042, 20109},  {-3043, 20110},  {-3044, 20111},
    {-3045, 20112},
};

}  // namespace

std::span<const ErrorCatalogueRow> errorCatalogue() {
  return kCatalogue;
}

// Searches from the top, so the first row with the code wins. Several codes may share one message:
// -200, -201 and -202 all give 20090.
std::optional<int> errorCatalogueId(int code) {
  for (const ErrorCatalogueRow& row : errorCatalogue())
    if (row.code == code) return row.messageId;
  return std::nullopt;
}

// The errors whose message is completed with the host name; each of them needs a catalogue row,
// because SetErrorCode tests the code after the lookup.
bool codeNamesHost(int code) { return code == -202 || code == -201 || code == -109 || code == -102; }

// Sets code and message together so that they always match. Code 11, for example, loads message
// 20056 in the current language. The host is used for the codes of codeNamesHost and may be empty,
// which leaves the message without a suffix.
void SetErrorCode(ErrorState& state, int code, std::string_view host) {
  state.lastErrCode = code;
  int messageId = 0;
  if (auto id = errorCatalogueId(code)) {
    messageId = *id;
  } else {
    // A code without a row is replaced, not kept: the script then reads kErrUnknown and its
    // message instead of the number that was passed in.
    state.lastErrCode = kErrUnknown;
    messageId = kMsgUnknown;
  }
  char buffer[kErrMsgSize] = {};
  (void)VRQZ_LoadString(0, nullptr, messageId, 0, buffer, static_cast<int>(sizeof buffer));
  // The buffer starts as zeros, so a load that writes nothing gives an empty message; strnlen
  // keeps the length within kErrMsgMax even without a terminator.
  state.lastErrMsg.assign(buffer, ::strnlen(buffer, kErrMsgMax));
  if (codeNamesHost(state.lastErrCode) && !host.empty()) {
    state.lastErrMsg.append(kHostSuffix);
    state.lastErrMsg.append(host);
    // The limit holds for text, suffix and host together, so a long host loses its end and the
    // message text is kept.
    if (state.lastErrMsg.size() > kErrMsgMax) state.lastErrMsg.resize(kErrMsgMax);
  }
}

}  // namespace qz::filectl
