// Automation arrays (SAFEARRAY), one-dimensional, of fixed-size elements: what the system passes
// binary data in (VT_ARRAY | VT_UI1, lower bound 0, element count = byte count).
//
// Stands for SafeArrayCreateVector, SafeArrayGetDim, SafeArrayGetLBound/UBound,
// SafeArrayGetElemsize, SafeArrayAccessData/UnaccessData, SafeArrayLock/Unlock,
// SafeArrayGetElement/PutElement, SafeArrayRedim and SafeArrayCopy.
//
// Ownership: a SafeArray owns its elements; copying copies them (SafeArrayCopy, the lock count
// is not copied). A DataAccess keeps the array locked while it lives and keeps the element
// storage alive even if the SafeArray goes first, so a view is never left dangling.
// Element types: VT_I1, VT_UI1, VT_I2, VT_UI2, VT_BOOL, VT_I4, VT_UI4, VT_INT, VT_UINT,
// VT_ERROR, VT_R8, VT_I8, VT_UI8. Arrays of strings, variants or interfaces are not kept here.
// Return contract: factories return the array or DISP_E_BADVARTYPE (element type not kept),
// E_OUTOFMEMORY (above kMaxSafeArrayBytes); bounds queries DISP_E_BADINDEX for a dimension other
// than 1; element access DISP_E_BADINDEX outside the bounds; changes of size
// DISP_E_ARRAYISLOCKED while the data is accessed or locked; unlock E_UNEXPECTED when not locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "qz/plat/com/codes.h"

namespace qz::plat::com {

// Largest element storage of one array, in bytes.
inline constexpr std::size_t kMaxSafeArrayBytes = std::size_t{512} << 20;

inline constexpr HRESULT kE_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);

// Size in bytes of one element of a type SafeArray keeps; 0 for any other type.
UINT safeArrayElementSize(VARTYPE elementType);

class SafeArray {
 public:
  // SafeArrayCreateVector(elementType, lowerBound, count): zero-filled elements.
  static ComResult<SafeArray> create(VARTYPE elementType, LONG lowerBound, ULONG count);
  // A VT_UI1 array holding a copy of these bytes.
  static ComResult<SafeArray> fromBytes(std::span<const std::uint8_t> bytes, LONG lowerBound = 0);

  SafeArray(const SafeArray& other);
  SafeArray& operator=(const SafeArray& other);
  SafeArray(SafeArray&&) noexcept = default;
  SafeArray& operator=(SafeArray&&) noexcept = default;
  ~SafeArray() = default;

  VARTYPE elementType() const { return elementType_; }
  UINT dimensions() const { return 1; }                 // SafeArrayGetDim
  UINT elementSize() const { return elementSize_; }     // SafeArrayGetElemsize
  ULONG count() const;                                  // elements of the one dimension
  ComResult<LONG> lowerBound(UINT dimension) const;     // SafeArrayGetLBound (dimension from 1)
  ComResult<LONG> upperBound(UINT dimension) const;     // SafeArrayGetUBound: lower + count - 1
  bool isLocked() const;

  // The elements as bytes (count x elementSize), for reading without a lock.
  std::span<const std::uint8_t> bytes() const;
  // The bytes of a VT_UI1 or VT_I1 array; DISP_E_TYPEMISMATCH for other element types.
  ComResult<std::vector<std::uint8_t>> readBytes() const;

  // SafeArrayLock / SafeArrayUnlock.
  HRESULT lock();
  HRESULT unlock();

  // SafeArrayAccessData / SafeArrayUnaccessData as one scope.
  class DataAccess {
   public:
    DataAccess(DataAccess&& other) noexcept;
    DataAccess& operator=(DataAccess&&) = delete;
    DataAccess(const DataAccess&) = delete;
    ~DataAccess();
    std::span<std::uint8_t> data() const;

   private:
    friend class SafeArray;
    struct Storage;
    explicit DataAccess(std::shared_ptr<Storage> storage);
    std::shared_ptr<Storage> storage_;
  };
  DataAccess accessData();

  // SafeArrayGetElement / SafeArrayPutElement: elementSize() bytes copied out of / into place.
  HRESULT getElement(LONG index, void* out) const;
  HRESULT putElement(LONG index, const void* in);

  // SafeArrayRedim: new element count, existing elements kept, new ones zero.
  HRESULT redim(ULONG count);

 private:
  friend class DataAccess;
  SafeArray(VARTYPE elementType, UINT elementSize, LONG lowerBound, ULONG count);
  ComResult<std::size_t> offsetOf(LONG index) const;

  VARTYPE elementType_ = 0;
  UINT elementSize_ = 0;
  LONG lowerBound_ = 0;
  std::shared_ptr<DataAccess::Storage> storage_;
};

}  // namespace qz::plat::com
