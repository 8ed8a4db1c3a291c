// Windows-form paths on the host tree; see qz/plat/path.h.
#include "qz/plat/path.h"

#include <dirent.h>

#include <cctype>
#include <memory>
#include <vector>

#include "fs/hostfs.h"
#include "qz/plat/config.h"

namespace qz::plat {
namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool hasDrive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
}

// Splits at either separator and resolves "." and ".." lexically, never above the root.
std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(cur);
    }
    cur.clear();
  };
  for (char c : p) {
    if (isSep(c)) flush();
    else cur += c;
  }
  flush();
  return out;
}

std::string joinHost(const std::string& base, const std::string& name) {
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

// The entry of folder whose name matches name without regard to case, in directory order.
bool findIgnoreCase(const std::string& folder, const std::string& name, std::string& found) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return false;
  while (dirent* e = readdir(dir.get())) {
    if (equalsIgnoreCase(e->d_name, name)) {
      found = e->d_name;
      return true;
    }
  }
  return false;
}

// Host folder a Windows path is relative to, and the rest of the path.
struct Anchored {
  std::string hostBase;
  std::string rest;
};

Result<Anchored> anchor(std::string_view p) {
  if (isUncPath(p)) return Error{QZ_ERROR_BAD_NETPATH};
  if (hasDrive(p)) {
    char letter = upper(p[0]);
    // A drive that was never configured and has no folder: as on Windows, no such path.
    if (driveType(letter) == DriveType::NoRootDir) return Error{QZ_ERROR_PATH_NOT_FOUND};
    return Anchored{driveHostRoot(letter), std::string(p.substr(2))};
  }
  // Relative to the current directory, resolved from its drive's root so that ".." can leave
  // the current directory (but not the drive); "\rest" starts at that root.
  const std::string cwd = toWindowsPath(detail::hostCurrentDirectory());
  std::string rest = !p.empty() && isSep(p[0]) ? std::string() : cwd.substr(2);
  rest += '\\';
  rest += p;
  return Anchored{driveHostRoot(cwd[0]), std::move(rest)};
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

bool isAbsoluteWindowsPath(std::string_view p) { return hasDrive(p) && p.size() >= 3 && isSep(p[2]); }

bool isUncPath(std::string_view p) { return p.size() >= 2 && isSep(p[0]) && isSep(p[1]); }

std::string joinWindowsPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  while (!out.empty() && isSep(out.back())) out.pop_back();
  std::size_t skip = 0;
  while (skip < name.size() && isSep(name[skip])) ++skip;
  out += '\\';
  out += name.substr(skip);
  return out;
}

Result<std::string> toHostPath(std::string_view windowsPath) {
  if (windowsPath.empty()) return Error{QZ_ERROR_PATH_NOT_FOUND};
  auto anchored = anchor(windowsPath);
  if (!anchored) return Error{anchored.error()};
  const bool trailing = isSep(windowsPath.back());
  const std::vector<std::string> parts = components(anchored->rest);

  std::string exact = anchored->hostBase;
  for (const auto& part : parts) exact = joinHost(exact, part);

  std::string result;
  if (parts.empty() || detail::hostExists(exact)) {
    result = exact;
  } else {
    // Case fallback, one component at a time; the first missing one keeps the case given.
    result = anchored->hostBase;
    bool walking = true;
    for (const auto& part : parts) {
      std::string candidate = joinHost(result, part);
      if (walking && !detail::hostExists(candidate)) {
        std::string found;
        if (findIgnoreCase(result, part, found)) candidate = joinHost(result, found);
        else walking = false;
      }
      result = std::move(candidate);
    }
  }
  if (trailing && (result.empty() || result.back() != '/')) result += '/';
  return result;
}

std::string toWindowsPath(std::string_view hostPath) {
  std::string host(hostPath);
  if (host.empty() || host[0] != '/') host = joinHost(detail::hostCurrentDirectory(), host);
  const bool trailing = host.size() > 1 && host.back() == '/';

  auto under = [&](const std::string& root, std::string& rest) {
    if (root.empty() || root == "/") return false;
    if (host == root || host == root + "/") {
      rest.clear();
      return true;
    }
    if (host.compare(0, root.size() + 1, root + "/") == 0) {
      rest = host.substr(root.size() + 1);
      return true;
    }
    return false;
  };
  auto render = [&](char letter, const std::string& rest) {
    std::string out{letter, ':', '\\'};
    std::string r;
    for (const auto& part : components(rest)) r = r.empty() ? part : r + "\\" + part;
    out += r;
    if (trailing && !r.empty()) out += '\\';
    return out;
  };

  const Config& c = config();
  std::string rest;
  // The longest explicit drive folder wins (a removable drive inside the root, say).
  char best = 0;
  std::size_t bestLen = 0;
  for (const auto& [letter, drive] : c.drives) {
    std::string r;
    if (letter != 'Z' && under(drive.hostRoot, r) && drive.hostRoot.size() > bestLen) {
      best = letter;
      bestLen = drive.hostRoot.size();
      rest = r;
    }
  }
  if (best) return render(best, rest);
  std::string driveRest;
  if (under(c.root, driveRest)) {
    // $QZ_ROOT/drive_x/...
    if (driveRest.size() >= 7 && driveRest.compare(0, 6, "drive_") == 0 &&
        std::isalpha(static_cast<unsigned char>(driveRest[6])) &&
        (driveRest.size() == 7 || driveRest[7] == '/')) {
      return render(upper(driveRest[6]), driveRest.size() > 8 ? driveRest.substr(8) : "");
    }
  }
  return render('Z', host);
}

}  // namespace qz::plat
