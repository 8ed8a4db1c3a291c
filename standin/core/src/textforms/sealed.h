// AES-256-GCM boxes under a key derived from the local secret: nonce (12) || cipher || tag (16).
// The protected key text and the encoded session value are such boxes in base64url.
#pragma once

#include <cstddef>

#include "qzv/core/local_secret.h"
#include "qzv/core/toolkit.h"

namespace qzv::core::sealed {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kOverhead = kNonceSize + kTagSize;

// Seals plain under key with a fresh random nonce. False when the cipher or the random generator
// fails (out is then empty).
bool seal(const DerivedKey& key, ByteView aad, ByteView plain, Bytes& out);

// Opens a box. False for any damage, a wrong key or wrong associated data (plain is then empty).
bool open(const DerivedKey& key, ByteView aad, ByteView box, Bytes& plain);

}  // namespace qzv::core::sealed
