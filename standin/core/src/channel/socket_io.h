// Socket waits of the channel's direct way (client and server): every wait has a timeout and
// never runs past the caller's deadline; sends never raise SIGPIPE.
// Return contract: small result values, no exceptions; errno is not kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qzv::core::channel::io {

using Clock = std::chrono::steady_clock;

// The shorter of `timeout` and what is left until `deadline` (never negative).
std::chrono::milliseconds limitTo(std::chrono::milliseconds timeout, Clock::time_point deadline);

enum class Received { Data, End, TimedOut, Failed };

// Waits up to `timeout` for bytes and reads at most `cap` of them into buf (`n` = bytes read).
Received receiveSome(int fd, std::uint8_t* buf, std::size_t cap, std::chrono::milliseconds timeout,
                     std::size_t& n);

// Sends all n bytes; each wait for room in the socket lasts at most `timeout`. False when the
// peer is gone, the socket fails or a wait times out.
bool sendAll(int fd, const std::uint8_t* data, std::size_t n, std::chrono::milliseconds timeout);

}  // namespace qzv::core::channel::io
