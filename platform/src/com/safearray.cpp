// One-dimensional automation arrays; see qz/plat/com/safearray.h.
//
// The element storage is shared with live DataAccess scopes (not with copies of the array), so a
// scope that outlives its array still points at memory it keeps alive, and the lock count lives
// with the storage it protects.
#include "qz/plat/com/safearray.h"

#include <cstring>
#include <limits>

namespace qz::plat::com {

struct SafeArray::DataAccess::Storage {
  std::vector<std::uint8_t> bytes;
  ULONG locks = 0;
};

UINT safeArrayElementSize(VARTYPE elementType) {
  switch (elementType) {
    case kVT_I1:
    case kVT_UI1:
      return 1;
    case kVT_I2:
    case kVT_UI2:
    case kVT_BOOL:
      return 2;
    case kVT_I4:
    case kVT_UI4:
    case kVT_INT:
    case kVT_UINT:
    case kVT_ERROR:
      return 4;
    case kVT_R8:
    case kVT_I8:
    case kVT_UI8:
      return 8;
    default:
      return 0;
  }
}

SafeArray::SafeArray(VARTYPE elementType, UINT elementSize, LONG lowerBound, ULONG count)
    : elementType_(elementType),
      elementSize_(elementSize),
      lowerBound_(lowerBound),
      storage_(std::make_shared<DataAccess::Storage>()) {
  storage_->bytes.assign(std::size_t{count} * elementSize, 0);
}

ComResult<SafeArray> SafeArray::create(VARTYPE elementType, LONG lowerBound, ULONG count) {
  UINT size = safeArrayElementSize(elementType);
  if (size == 0) return ComResult<SafeArray>::failure(kDISP_E_BADVARTYPE);
  if (std::size_t{count} * size > kMaxSafeArrayBytes)
    return ComResult<SafeArray>::failure(kE_OUTOFMEMORY);
  // The upper bound must stay a LONG.
  if (count > 0 && static_cast<int64_t>(lowerBound) + count - 1 > std::numeric_limits<LONG>::max())
    return ComResult<SafeArray>::failure(kE_INVALIDARG);
  return SafeArray(elementType, size, lowerBound, count);
}

ComResult<SafeArray> SafeArray::fromBytes(std::span<const std::uint8_t> bytes, LONG lowerBound) {
  if (bytes.size() > kMaxSafeArrayBytes) return ComResult<SafeArray>::failure(kE_OUTOFMEMORY);
  auto array = create(kVT_UI1, lowerBound, static_cast<ULONG>(bytes.size()));
  if (!array) return array;
  if (!bytes.empty()) std::memcpy(array->storage_->bytes.data(), bytes.data(), bytes.size());
  return array;
}

SafeArray::SafeArray(const SafeArray& other)
    : elementType_(other.elementType_),
      elementSize_(other.elementSize_),
      lowerBound_(other.lowerBound_),
      storage_(std::make_shared<DataAccess::Storage>()) {
  if (other.storage_) storage_->bytes = other.storage_->bytes;
}

SafeArray& SafeArray::operator=(const SafeArray& other) {
  if (this != &other) *this = SafeArray(other);
  return *this;
}

ULONG SafeArray::count() const {
  return elementSize_ == 0 || !storage_ ? 0
                                        : static_cast<ULONG>(storage_->bytes.size() / elementSize_);
}

ComResult<LONG> SafeArray::lowerBound(UINT dimension) const {
  if (dimension != 1) return ComResult<LONG>::failure(kDISP_E_BADINDEX);
  return lowerBound_;
}

ComResult<LONG> SafeArray::upperBound(UINT dimension) const {
  if (dimension != 1) return ComResult<LONG>::failure(kDISP_E_BADINDEX);
  // An empty array's upper bound is one below its lower bound, as Windows reports it.
  return static_cast<LONG>(static_cast<int64_t>(lowerBound_) + count() - 1);
}

bool SafeArray::isLocked() const { return storage_ && storage_->locks > 0; }

std::span<const std::uint8_t> SafeArray::bytes() const {
  if (!storage_) return {};
  return storage_->bytes;
}

ComResult<std::vector<std::uint8_t>> SafeArray::readBytes() const {
  if (elementType_ != kVT_UI1 && elementType_ != kVT_I1)
    return ComResult<std::vector<std::uint8_t>>::failure(kDISP_E_TYPEMISMATCH);
  auto b = bytes();
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

HRESULT SafeArray::lock() {
  if (!storage_) return kE_INVALIDARG;
  ++storage_->locks;
  return kS_OK;
}

HRESULT SafeArray::unlock() {
  if (!storage_ || storage_->locks == 0) return kE_UNEXPECTED;
  --storage_->locks;
  return kS_OK;
}

SafeArray::DataAccess::DataAccess(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {
  ++storage_->locks;
}

SafeArray::DataAccess::DataAccess(DataAccess&& other) noexcept
    : storage_(std::move(other.storage_)) {}

SafeArray::DataAccess::~DataAccess() {
  if (storage_) --storage_->locks;
}

std::span<std::uint8_t> SafeArray::DataAccess::data() const {
  if (!storage_) return {};
  return storage_->bytes;
}

SafeArray::DataAccess SafeArray::accessData() {
  if (!storage_) storage_ = std::make_shared<DataAccess::Storage>();  // a moved-from array
  return DataAccess(storage_);
}

ComResult<std::size_t> SafeArray::offsetOf(LONG index) const {
  int64_t i = static_cast<int64_t>(index) - lowerBound_;
  if (i < 0 || i >= static_cast<int64_t>(count())) return ComResult<std::size_t>::failure(kDISP_E_BADINDEX);
  return static_cast<std::size_t>(i) * elementSize_;
}

HRESULT SafeArray::getElement(LONG index, void* out) const {
  if (out == nullptr) return kE_INVALIDARG;
  auto offset = offsetOf(index);
  if (!offset) return offset.hr();
  std::memcpy(out, storage_->bytes.data() + *offset, elementSize_);
  return kS_OK;
}

HRESULT SafeArray::putElement(LONG index, const void* in) {
  if (in == nullptr) return kE_INVALIDARG;
  auto offset = offsetOf(index);
  if (!offset) return offset.hr();
  std::memcpy(storage_->bytes.data() + *offset, in, elementSize_);
  return kS_OK;
}

HRESULT SafeArray::redim(ULONG newCount) {
  if (!storage_) return kE_INVALIDARG;
  if (storage_->locks > 0) return kDISP_E_ARRAYISLOCKED;
  if (std::size_t{newCount} * elementSize_ > kMaxSafeArrayBytes) return kE_OUTOFMEMORY;
  if (newCount > 0 && static_cast<int64_t>(lowerBound_) + newCount - 1 > std::numeric_limits<LONG>::max())
    return kE_INVALIDARG;
  storage_->bytes.resize(std::size_t{newCount} * elementSize_, 0);
  return kS_OK;
}

}  // namespace qz::plat::com
