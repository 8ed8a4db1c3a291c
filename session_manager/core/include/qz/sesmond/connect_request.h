// The connect commands' request frame: the ten variants, the request lines and their limits, and
// the one function that runs the secure connect itself.
//
// Request: "PATH", "SESSIONINFO", "PID" and "LIMITPWD" lines in any order (a later line replaces
// an earlier one of the same key), then the "SECOPTION" line; lines of at most 6143 bytes. A
// "SESSIONINFO" value beginning with ";;" is decoded. Refusals, all before the connect lock:
//   -905  the request ended before "SECOPTION";
//   -101  a line that is not a key line or has another key, an encoded value that does not
//         decode, or a value longer than its limit (a cut session name could name another
//         session, so nothing is cut here).
// With the request read, the connect lock is taken and a session value that does not have 3 or 4
// fields is refused with -101; then runConnectProcedure does the rest.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "qz/sesmond/session_info.h"

namespace qz::sesmond {

struct CommandContext;

// Longest values of the request lines.
inline constexpr std::size_t kConnectPathMax = 1023;
inline constexpr std::size_t kConnectSessionMax = 1023;
inline constexpr std::size_t kConnectPidMax = 11;
inline constexpr std::size_t kConnectLimitPwdMax = 127;
inline constexpr std::size_t kConnectSecOptionMax = 6143;

// The code a connect is answered with when the process has no secure channel to open one.
inline constexpr int kConnectUnavailable = -140;

struct ConnectVariant {
  std::string_view command;
  bool shared;                // the session is named "&" + value
  bool resetHttpPreference;   // the CONNECTDIRECT variants
  KeyText keyText;
  InfoForm form;              // Connect or Async
};

// The variant a command line names, or nullptr.
const ConnectVariant* findConnectVariant(std::string_view command);

// The values of a request. The destructor wipes them.
struct ConnectRequest {
  std::string path;
  std::string sessionValue;  // decoded when it came encoded
  std::string pid;
  std::string limitPwd;
  std::string secOption;

  ConnectRequest() = default;
  ConnectRequest(const ConnectRequest&) = delete;
  ConnectRequest& operator=(const ConnectRequest&) = delete;
  ~ConnectRequest();
};

// Reads the request lines from the socket. 0, or the error code to reply (-905, -101).
int readConnectRequest(int sock, ConnectRequest& request);

// The secure connect: with the connect lock held and the session value checked, opens (or
// reopens) the session through the context's SecureConnect and writes the whole reply. Without
// one the request is answered "ERROR\n-140\n" and the table is left untouched.
int runConnectProcedure(CommandContext& context, const ConnectVariant& variant,
                        ConnectRequest& request, int sock);

}  // namespace qz::sesmond
