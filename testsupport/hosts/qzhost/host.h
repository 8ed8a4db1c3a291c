// The script host: runs qzhost scripts (script.h) against one script object at a time, created
// through the automation runtime by ProgID, as a browser page would drive a control.
//
// Output: one JSON object per command line on `out`:
//   {"line":n,"op":"call","result":<text|number|bool|null>,"LastErrCode":<n|null>,"LastErrMsg":<text|null>}
// LastErrCode and LastErrMsg are read from the object after the command (null without an object
// or when it has no such members). A command that fails in the host (no object, creation refused,
// an Invoke failure) adds "error" (text) and, for runtime failures, "hresult" ("0x8002000E").
// A line that does not parse prints {"line":n,"error":"..."}. Every failing line makes the run's
// result 1; the lines after it still run.
//
// Threading: the host's thread is the objects' thread; it has a message queue, and the host runs
// its message loop between commands and during "sleep", so posted messages and timers of the
// objects are dispatched as a browser's loop dispatches them.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>
#include <string_view>

namespace qz::qzhost {

class Host {
 public:
  explicit Host(std::ostream& out);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Runs one line (1-based number); false when it failed.
  bool runLine(std::size_t lineNumber, std::string_view line);
  // Dispatches the messages ready on this thread.
  void pumpMessages();
  // Releases the current object.
  void destroy();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs a whole script; 0 when every line succeeded, 1 otherwise.
int runScript(std::istream& in, std::ostream& out);

}  // namespace qz::qzhost
