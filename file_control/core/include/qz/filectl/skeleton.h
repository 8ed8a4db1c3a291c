// The common method skeleton of the file control: what every script member runs on its arguments
// before its own work, driven by the member's row of the interface table (members.h):
//   1. the caller clears the error;
//   2. presence: required texts must not be null (some also not empty) -> -800;
//   3. lengths: each limited text at most its number of characters, numbers that must be
//      positive above 0 -> -850 (the download members check lengths before presence);
//   4. conversion of every text into bytes in its code page (ANSI, the page's, or an explicit
//      one) -> 122 when it cannot be converted; bytes beyond the field the text goes to -> -850
//      (refused, never cut).
// A null text is VT_NULL, VT_EMPTY, an omitted argument, a null BSTR, or a value that cannot be
// read as text. A text is read up to its first NUL character, as the original string calls did.
//
// Ownership: CallArgs owns the converted texts and wipes the secret ones when it goes.
// Return contract: runSkeleton gives 0 or the code to report (-800, -850, 122).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "qz/filectl/members.h"

namespace qz::filectl {

// One argument after the skeleton.
struct CallArg {
  bool present = false;  // not null
  std::string bytes;     // the converted text ("" when absent)
  int value = 0;         // a number
  bool secret = false;
};

class CallArgs {
 public:
  CallArgs() = default;
  ~CallArgs();
  CallArgs(const CallArgs&) = delete;
  CallArgs& operator=(const CallArgs&) = delete;

  std::vector<CallArg>& all() { return args_; }
  const CallArg& operator[](std::size_t i) const { return args_.at(i); }
  std::size_t size() const { return args_.size(); }

 private:
  std::vector<CallArg> args_;
};

// The page code page, asked at most once per call and only when a text needs it.
using PageCodePage = std::function<int()>;

int runSkeleton(const MemberSpec& spec, std::span<com::Variant> args,
                const PageCodePage& pageCodePage, CallArgs& out);

}  // namespace qz::filectl
