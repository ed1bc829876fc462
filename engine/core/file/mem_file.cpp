// TMemFile: a memory file's pages, reads, writes and length, and its copy
// to disk.
#include "engine/core/file/mem_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd_io.h"

namespace zumio {
namespace {

// Keeps a file's bytes in fixed pages reached through an array of page pointers, both taken from
// the allocator. Write and a growing SetLength call Reserve before they touch content or length,
// so every page below the length exists and a refused allocation leaves the file as it was, still
// readable by WriteTo. Read and Write share one position; WriteTo ignores it.
size_t PagesFor(uint64_t size) { return static_cast<size_t>((size + TMemFile::kPageSize - 1) / TMemFile::kPageSize); }

}  // namespace

bool TMemFile::Reserve(uint64_t size) {
  if (size > UINT32_MAX) return false;
  size_t needed = PagesFor(size);
  if (static_cast<size_t>(slots_) < needed) {
    // Slots grow in steps of 1024: 1025 pages needed give 2048 slots, enough for 8 MiB.
    size_t grown = (needed + kSlotStep - 1) / kSlotStep * kSlotStep;
    auto** array = static_cast<uint8_t**>(allocator_->AllocPage(grown * sizeof(uint8_t*), this));
    if (array == nullptr) return false;
    for (size_t i = 0; i < grown; ++i) array[i] = i < static_cast<size_t>(slots_) ? pages_[i] : nullptr;
    if (pages_ != nullptr) allocator_->FreePage(pages_, static_cast<size_t>(slots_) * sizeof(uint8_t*));
    pages_ = array;
    slots_ = static_cast<int32_t>(grown);
  }
  // Starts at the page holding the length, since earlier ones exist. Pages made before a failure
  // stay for the next try or for FreeAll.
  for (size_t i = length_ / kPageSize; i < needed; ++i) {
    if (pages_[i] != nullptr) continue;
    auto* page = static_cast<uint8_t*>(allocator_->AllocPage(kPageSize, this));
    if (page == nullptr) return false;
    std::memset(page, 0, kPageSize);
    pages_[i] = page;
  }
  return true;
}

uint32_t TMemFile::Read(void* buffer, uint32_t size) {
  uint32_t count = 0;
  if (pages_ == nullptr) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (size > 0 && position_ < length_) {
    uint32_t index = position_ / kPageSize;
    if (index >= static_cast<uint32_t>(slots_) || pages_[index] == nullptr) break;
    uint32_t in_page = position_ % kPageSize;
    uint32_t take = size;
    // At position 4000 of a 5000-byte file, a 200-byte read takes 96 bytes here, then 104 from the
    // next page.
    if (take > kPageSize - in_page) take = kPageSize - in_page;
    if (take > length_ - position_) take = length_ - position_;
    std::memcpy(out + count, pages_[index] + in_page, take);
    count += take;
    position_ += take;
    size -= take;
  }
  return count;
}

bool TMemFile::Write(const void* data, uint32_t size) {
  // Summed in 64 bits, so that an end past 4 GiB is refused by Reserve instead of wrapping to a
  // small size.
  uint64_t end = static_cast<uint64_t>(position_) + size;
  if (!Reserve(end)) return false;
  const auto* in = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  while (done < size) {
    uint32_t at = position_ + done;
    uint32_t in_page = at % kPageSize;
    uint32_t take = size - done;
    if (take > kPageSize - in_page) take = kPageSize - in_page;
    std::memcpy(pages_[at / kPageSize] + in_page, in + done, take);
    done += take;
  }
  position_ += size;
  if (position_ > length_) length_ = position_;
  return true;
}

bool TMemFile::SetLength(uint32_t size) {
  if (size > length_) {
    if (!Reserve(size)) return false;
    length_ = size;
    return true;
  }
  length_ = size;
  if (pages_ == nullptr) return true;
  uint32_t keep = size / kPageSize;
  // The page that holds the new end keeps zeros past it for a later growth.
  if (keep < static_cast<uint32_t>(slots_) && pages_[keep] != nullptr) {
    // For size 5000 this clears page 1 from byte 904 on; Reserve will not clear a page that
    // already exists.
    std::memset(pages_[keep] + size % kPageSize, 0, kPageSize - size % kPageSize);
  }
  // Pages are filled in order without holes, so the first empty slot ends the list.
  for (uint32_t i = keep + 1; i < static_cast<uint32_t>(slots_) && pages_[i] != nullptr; ++i) {
    allocator_->FreePage(pages_[i], kPageSize);
    pages_[i] = nullptr;
  }
  return true;
}

bool TMemFile::WriteTo(int fd) const {
  for (uint32_t done = 0; done < length_;) {
    uint32_t index = done / kPageSize;
    if (pages_ == nullptr || index >= static_cast<uint32_t>(slots_) || pages_[index] == nullptr) return false;
    uint32_t take = length_ - done < kPageSize ? length_ - done : kPageSize;
    if (!WriteAll(fd, pages_[index], take)) return false;
    done += take;
  }
  return true;
}

void TMemFile::FreeAll() {
  if (pages_ == nullptr) return;
  for (int32_t i = 0; i < slots_; ++i) {
    if (pages_[i] != nullptr) allocator_->FreePage(pages_[i], kPageSize);
  }
  // The array goes last, as it holds the addresses of the pages.
  allocator_->FreePage(pages_, static_cast<size_t>(slots_) * sizeof(uint8_t*));
  pages_ = nullptr;
  slots_ = 0;
  length_ = 0;
  position_ = 0;
}

}  // namespace zumio
