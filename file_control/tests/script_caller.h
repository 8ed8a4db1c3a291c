// Drives a FileAccess object through its dispatch interface as a script host does: members by
// name, arguments in declaration order, a property write with its named argument.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qz/filectl/file_access.h"
#include "qz/plat/com/dispatch.h"

namespace qz::filectl::test_support {

class ScriptCaller {
 public:
  // The object, made on first use.
  FileAccess& control() {
    if (!object_) object_ = com::ComPtr<com::Dispatch>(com::makeObject<FileAccess>());
    return static_cast<FileAccess&>(*object_);
  }
  void reset() { object_.reset(); }

  com::DISPID idOf(const std::string& name) {
    const std::u16string wide(name.begin(), name.end());
    const char16_t* names[] = {wide.c_str()};
    com::DISPID id = 0;
    EXPECT_EQ(control().getIdsOfNames(com::kIID_NULL, names, 1, 0, &id), com::kS_OK) << name;
    return id;
  }

  // Invoke's HRESULT; the result (none for a property write) in *result.
  HRESULT invoke(const std::string& name, WORD flags, std::vector<com::Variant> args,
                 com::Variant* result) {
    std::reverse(args.begin(), args.end());
    com::DISPID put = com::kDISPID_PROPERTYPUT;
    com::DispParams params;
    params.rgvarg = args.empty() ? nullptr : args.data();
    params.cArgs = static_cast<UINT>(args.size());
    if (flags == com::kDISPATCH_PROPERTYPUT) {
      params.rgdispidNamedArgs = &put;
      params.cNamedArgs = 1;
    }
    com::ExcepInfo excep;
    UINT argErr = 0;
    return control().invoke(idOf(name), com::kIID_NULL, 0, flags, &params,
                            flags == com::kDISPATCH_PROPERTYPUT ? nullptr : result, &excep,
                            &argErr);
  }

  // A call that must reach the member; its result.
  com::Variant call(const std::string& name, WORD flags, std::vector<com::Variant> args) {
    com::Variant result;
    EXPECT_EQ(invoke(name, flags, std::move(args), &result), com::kS_OK) << name;
    return result;
  }
  com::Variant get(const std::string& name) { return call(name, com::kDISPATCH_PROPERTYGET, {}); }

 private:
  com::ComPtr<com::Dispatch> object_;
};

}  // namespace qz::filectl::test_support
