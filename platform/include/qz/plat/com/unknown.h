// The object model of the automation runtime: an IUnknown-shaped base with reference counting
// and interface queries by IID, and ComPtr, the owning handle every caller keeps objects in.
//
// Ownership: an object lives while its count is above 0 and destroys itself on the Release that
// takes the count to 0 (exactly once). makeObject() returns the first reference in a ComPtr;
// ComPtr adds a reference on copy and releases one when it goes. queryInterface hands out an
// added reference, as QueryInterface does.
// Return contract: queryInterface returns S_OK, E_NOINTERFACE (out cleared) or E_POINTER.
// There is no registry and no activation here; class factories and ProgIDs are built on top.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

#include "qz/plat/com/codes.h"

namespace qz::plat::com {

// {00000000-0000-0000-0000-000000000000}
inline constexpr IID kIID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
// {00000000-0000-0000-C000-000000000046}
inline constexpr IID kIID_IUnknown = {0x00000000, 0x0000, 0x0000,
                                      {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00020400-0000-0000-C000-000000000046}
inline constexpr IID kIID_IDispatch = {0x00020400, 0x0000, 0x0000,
                                       {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// IsEqualGUID.
inline bool sameGuid(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// IUnknown.
class Unknown {
 public:
  Unknown() = default;
  Unknown(const Unknown&) = delete;
  Unknown& operator=(const Unknown&) = delete;

  // AddRef / Release: the new count. Release destroys the object when the count reaches 0.
  ULONG addRef() { return ++refs_; }
  ULONG release();

  // QueryInterface: IID_IUnknown here; derived classes answer their own IIDs and defer to the
  // base for the rest.
  virtual HRESULT queryInterface(const IID& iid, void** out);

 protected:
  virtual ~Unknown() = default;

 private:
  std::atomic<ULONG> refs_{0};
};

// An owning reference to an object (Release on destruction).
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}  // NOLINT: implicit by design
  // Takes a new reference to p.
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->addRef();
  }
  // Adopts a reference the caller already holds (an out-parameter of queryInterface).
  static ComPtr adopt(T* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  template <typename U>
  ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.get())) {}  // NOLINT: upcast
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller (who must release it).
  T* detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// Creates an object and returns its first reference.
template <typename T, typename... Args>
ComPtr<T> makeObject(Args&&... args) {
  auto owned = std::make_unique<T>(std::forward<Args>(args)...);
  return ComPtr<T>(owned.release());  // from here on the count owns it
}

}  // namespace qz::plat::com
