// The host site of a browser control: what a control reaches through its client site (the
// container, the HTML document, the browser). A host that embeds controls implements it; a
// control created without a site (the script bridge creates controls that way) has none, and
// every look-up it would make fails.
//
// Each operation returns its value or an Error (Windows code; E_FAIL-like failures are
// ERROR_NOT_SUPPORTED 50 when the host has no such thing, ERROR_INVALID_DATA 13 when the host
// holds something it cannot give). Texts are UTF-8. Operations are called on the control's
// thread; an implementation need not be thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qz/plat/result.h"
#include "qz/plat/wintypes.h"

namespace qz::plat::host {

// The document's location (IHTMLLocation): href and its parts as the browser gives them.
struct Location {
  std::string href;
  std::string host;      // host name and port ("www.example.com:8080")
  std::string hostname;  // host name only
  std::string port;      // "" when the address names none
  std::string pathname;  // "/dir/page.html"
};

class Site {
 public:
  virtual ~Site() = default;

  // Client site -> container -> HTML document -> the document's character-set name.
  virtual Result<std::string> documentCharset() = 0;
  // The document's location.
  virtual Result<Location> location() = 0;
  // The browser's top-level window (IWebBrowser2::HWND).
  virtual Result<HWND> browserWindow() = 0;
  // The window of the browser tab that shows the document.
  virtual Result<HWND> tabWindow() = 0;
  // IWebBrowser2::Navigate of the browser that holds the document.
  virtual Status navigate(std::string_view url) = 0;
  // insertAdjacentHTML on the element whose id is target.
  virtual Status insertAdjacentHtml(std::string_view target, std::string_view where,
                                    std::string_view html) = 0;
};

}  // namespace qz::plat::host
