// The line rules of the local text protocols (session manager, file control, restart manager).
//
// A line is a run of bytes ended by a line feed; the line feed is not part of it and one carriage
// return directly before it is removed as well. Lines are read into a caller's buffer (1024 bytes,
// or 6144 for the connect commands), so at most size-1 bytes form one line; a longer run is split
// and its rest is read as the next line.
//
// Every protocol reader (the session manager, the restart manager, the file control's and the
// stand-in's session-manager clients) reads with readProtocolLine. readLine reads the same lines
// one byte at a time: it is the plain statement of the rules that the tests hold
// readProtocolLine to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz::common {

// Buffer sizes of the command protocol.
inline constexpr std::size_t kLineBufferSize = 1024;
inline constexpr std::size_t kConnectLineBufferSize = 6144;

// readLine: reads one line from a stream socket into buf (size >= 1) and ends it with a zero byte.
// Returns the line length (bytes stored; a last stored carriage return is replaced by the zero
// byte and not counted, also when a long run was split right after it); 0 when the stream ended
// after fewer than two bytes, or the line is empty; -1 on a receive error.
int readLine(int sock, char* buf, std::size_t size);

// readProtocolLine: readLine's results with far fewer system calls. It peeks at what has arrived,
// takes exactly the bytes up to and including the line feed (or as many as the buffer leaves room
// for) and leaves the rest in the socket, so what it consumes, stores and returns is what
// readLine's byte-by-byte reading would (a receive timeout is a receive error, -1).
int readProtocolLine(int sock, char* buf, std::size_t size);

// errorReply: the protocols' error answer, "ERROR\n" + code + "\n".
std::string errorReply(int code);

// sendAll: sends every byte, looping over partial sends; never raises SIGPIPE. Returns len, 0 when
// the peer accepts nothing more, or the negative result of the failing send.
int64_t sendAll(int sock, const void* data, std::size_t len);
int64_t sendAll(int sock, std::string_view text);

// Key lines: key "=" value. The key is everything before the first "=" and is compared exactly;
// the value is everything after it, with the white space around it removed (Trim) or as sent
// (Exact). A line without "=" is not a key line.
enum class ValueTrim { Trim, Exact };
struct KeyLine {
  std::string_view key;
  std::string_view value;
};
std::optional<KeyLine> splitKeyLine(std::string_view line, ValueTrim trim = ValueTrim::Trim);

// Trimming. kWhiteSpace is white space as the C library's isspace sees it in the "C" locale;
// kUtilityBlanks is what the utility library's trim (VRQZ_TrimString) removes: blanks, tabs,
// carriage returns and line feeds; kLineBlanks is blanks and tabs only (header values).
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
inline constexpr std::string_view kUtilityBlanks = " \t\r\n";
inline constexpr std::string_view kLineBlanks = " \t";
// trimWhiteSpace removes the bytes of `set` at both ends, trimTrailing at the end only.
std::string_view trimWhiteSpace(std::string_view text, std::string_view set = kWhiteSpace);
std::string_view trimTrailing(std::string_view text, std::string_view set = kWhiteSpace);

}  // namespace qz::common
