// File names that come from a peer: an upload's name, a download's "filename=" value.
//
// A name is accepted only when it already is one name inside the folder: 1..kMaxNameBytes bytes,
// no "/" or "\", not "." or "..", no control character (NUL, CR, LF included). Anything else is
// refused rather than repaired, so a name never leaves the upload or download root. The bytes
// are kept as sent (the client's code page).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace qz::gateway {

inline constexpr std::size_t kMaxNameBytes = 255;

bool isSafeName(std::string_view name);

// root / name for a safe name, else an empty path.
std::filesystem::path confinedPath(const std::filesystem::path& root, std::string_view name);

}  // namespace qz::gateway
