// The session manager's line reader: the protocol's line rules (qz/common/line.h, readLine) read
// with far fewer system calls. The reader peeks at what has arrived, takes exactly the bytes up
// to and including the line feed (or as many as the buffer leaves room for), and leaves the rest
// in the socket, so what it consumes, stores and returns is what readLine's byte-by-byte reading
// would: at most size - 1 bytes per line, a long run split, one carriage return before the line
// feed dropped, 0 when the stream ended after fewer than two bytes or the line is empty, -1 on a
// receive error (a receive timeout included). The tests hold the two readers to the same results.
#pragma once

#include <cstddef>

namespace qz::sesmond {

int readProtocolLine(int sock, char* buf, std::size_t size);

}  // namespace qz::sesmond
