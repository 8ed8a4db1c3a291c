// The control's cipher specification record: the block and hash algorithm numbers of a session
// and one key set, in the byte layout the secure-channel library reads (CipherSpec).
//
// Ownership: a CipherSpecRecord owns its three key buffers (20, 40 and 40 bytes, zero-filled,
// from the toolkit's allocator QKA_malloc) and releases them with QKA_free, which wipes them.
// renew() releases and allocates again before every lookup, so no key material of an earlier
// lookup survives. Return contract: renew() gives 0 or 122 (ERR_MALLOC); after a failure the
// record holds no buffers and both algorithm numbers are 255 (not set).
#pragma once

#include "qz/filectl/errors.h"
#include "qzv/channel.h"

namespace qz::filectl {

class CipherSpecRecord {
 public:
  CipherSpecRecord();  // allocates; check ok()
  ~CipherSpecRecord() { release(); }
  CipherSpecRecord(const CipherSpecRecord&) = delete;
  CipherSpecRecord& operator=(const CipherSpecRecord&) = delete;

  // Releases the buffers and allocates new zero-filled ones; algorithms back to 255.
  int renew();
  // Releases (wiping) the buffers.
  void release();
  bool ok() const { return spec_.mac_key && spec_.key && spec_.init_vector; }

  CipherSpec& spec() { return spec_; }
  const CipherSpec& spec() const { return spec_; }

#ifdef QZ_TEST_HOOKS
  // Test hook (test builds only, qz/plat/test_hooks.h): the next `count` allocations of any
  // record fail (as QKA_malloc returning NULL).
  static void failAllocationsForTesting(unsigned count);
#endif

 private:
  CipherSpec spec_{QZV_ALGORITHM_NOT_SET, QZV_ALGORITHM_NOT_SET, nullptr, nullptr, nullptr};
};

}  // namespace qz::filectl
