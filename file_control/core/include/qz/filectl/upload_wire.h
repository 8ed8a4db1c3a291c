// The upload's wire arithmetic and texts: the encoded length of a piece of plain text
// (GetEncDataLen), the body length announced for a file, the URL encoding of the encrypted query
// text, the relative-path test of the server path, and the request address.
//
// Pure functions of their arguments; sizes are 64-bit so that no file size can wrap them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz::filectl {

// Plain bytes of file content per block line.
inline constexpr uint64_t kUploadBlockSize = 3000;

// GetEncDataLen: the length of the text line that n plain bytes become. With
// P = (floor(n/16) + 1) * 16 and M = 16 for hash algorithm 1, else 20:
// 4 * (ceil(P/3) + floor(M/3)) + 5.
uint64_t GetEncDataLen(uint64_t n, int hashAlgorithm);

// The announced body length of one file: the sid line, the file information line and one line
// per block (the last block holds the remainder), each with its line feed.
uint64_t announcedBodyLength(std::size_t sidLength, std::size_t fileInfoLength, uint64_t fileSize,
                             int hashAlgorithm);

// URLEncode: ASCII letters, digits and "*-./@_" stay; every other byte becomes "%XX" (upper-case
// hexadecimal).
std::string URLEncode(std::string_view bytes);

// CheckRelativePath: true when the path holds "../", "./", "/..", "/.", "..\", ".\", "\.." or
// "\." anywhere.
bool CheckRelativePath(std::string_view path);

// The request address: path, then "&q=" when path holds "?" and "?q=" otherwise, then the sid;
// when the encrypted query text is not empty, ";" and its URL encoding.
std::string uploadRequestAddress(std::string_view path, std::string_view sid,
                                 std::string_view encryptedQuery);

}  // namespace qz::filectl
