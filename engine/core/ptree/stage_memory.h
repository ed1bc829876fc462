/*
 * Provides the stages' byte buffer and the pair that builds and destroys stage objects. Both draw
 * on ptree_alloc_stage, so that allocator must be ready first. Failed allocations come back as
 * false or null.
 */
#pragma once
// The byte buffers of the serializer's stages.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "engine/core/ptree/ptree.h"

// Memory of the serializer's stages, all taken from the stage allocation pair.
namespace zumio::stage_detail {

// A growable byte buffer.
class StageBytes {
 public:
  StageBytes() = default;
  ~StageBytes() { ptree_free_stage(data_); }
  StageBytes(const StageBytes&) = delete;
  StageBytes& operator=(const StageBytes&) = delete;

  // At least doubles: from 1024, asking for 1025 gives 2048. On failure the old contents stay.
  bool Reserve(size_t capacity) {
    if (capacity <= capacity_) return true;
    size_t grown = capacity_ * 2 > capacity ? capacity_ * 2 : capacity;
    auto* block = static_cast<uint8_t*>(ptree_alloc_stage(grown));
    if (block == nullptr) return false;
    if (size_ > 0) std::memcpy(block, data_, size_);
    ptree_free_stage(data_);
    data_ = block;
    capacity_ = grown;
    return true;
  }
  // An empty piece may be null. The data must not lie in this buffer, which Reserve may free
  // before the copy.
  bool Append(const void* data, size_t n) {
    if (n == 0) return true;
    if (!Reserve(size_ + n)) return false;
    std::memcpy(data_ + size_, data, n);
    size_ += n;
    return true;
  }
  void Clear() { size_ = 0; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

template <typename T, typename... Args>
T* NewStage(Args&&... args) {
  void* block = ptree_alloc_stage(sizeof(T));
  return block != nullptr ? new (block) T(std::forward<Args>(args)...) : nullptr;
}

// Through a base pointer this relies on the virtual destructor.
template <typename T>
void DeleteStage(T* stage) {
  if (stage == nullptr) return;
  stage->~T();
  ptree_free_stage(stage);
}

}  // namespace zumio::stage_detail
