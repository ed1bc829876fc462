// TTempFileManager: file nodes, temporary names, the memory limit, and the
// spill of memory files to disk.
#include "engine/core/file/temp_file_manager.h"

#include <fcntl.h>
#include <sanitizer/asan_interface.h>  // no-op poisoning without AddressSanitizer
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/file_open.h"
#include "engine/core/file/system_failure.h"
#include "engine/core/support/disk.h"

namespace zumio {
namespace {

// Keeps temporary files as a linked list of nodes whose contents stay in memory while the limit
// allows. Memory files draw blocks from AllocPage and return them through FreePage; when a request
// would pass the limit, SpillNode writes the largest registered memory file to its path, and the
// node goes on with a descriptor. Before a spill, DiskWriteAllowed samples the free space, paced
// by a process-wide byte counter.
uint32_t g_disk_written = 0;

constexpr uint32_t kCheckEvery = 0xFFFFF;
constexpr uint64_t kDiskReserve = 3 * 1024 * 1024;

}  // namespace

TFileNode::~TFileNode() { CloseDescriptor(); }

void TFileNode::CloseDescriptor() {
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
}

TTempFileManager::~TTempFileManager() {
  // Clear has to come first: deleting memory files can put pages back on the spare list, which the
  // loop below then frees.
  Clear();
  for (void* page : spare_pages_) {
    ASAN_UNPOISON_MEMORY_REGION(page, TMemFile::kPageSize);
    std::free(page);
  }
}

void* TTempFileManager::AllocPage(size_t size, TMemFile* asking) {
  while (static_cast<int64_t>(limit_) < static_cast<int64_t>(in_use_) + static_cast<int64_t>(size)) {
    TFileNode* largest = nullptr;
    for (TFileNode* node = head_; node != nullptr; node = node->next) {
      // On equal lengths the later node in the list wins, which is the one registered earlier,
      // since AddNode inserts at the head.
      if (node->memory && (largest == nullptr || node->memory->length() >= largest->memory->length())) {
        largest = node;
      }
    }
    // The file asking for the page is never spilled under its own call; it gets null instead.
    if (largest == nullptr || largest->memory.get() == asking) return nullptr;
    if (!SpillNode(largest)) return nullptr;
  }
  void* block = nullptr;
  if (size == TMemFile::kPageSize && !spare_pages_.empty()) {
    block = spare_pages_.back();
    spare_pages_.pop_back();
    ASAN_UNPOISON_MEMORY_REGION(block, size);
  } else {
    block = std::malloc(size);
    if (block == nullptr) return nullptr;
  }
  in_use_ += static_cast<int32_t>(size);
  return block;
}

void TTempFileManager::FreePage(void* block, size_t size) {
  if (block == nullptr) return;
  // A spare page stops counting here, so the process can hold more memory than in_use_ shows.
  in_use_ -= static_cast<int32_t>(size);
  if (size == TMemFile::kPageSize && spare_pages_.size() < kSparePages) {
    ASAN_POISON_MEMORY_REGION(block, size);
    spare_pages_.push_back(block);
    return;
  }
  std::free(block);
}

TFileNode* TTempFileManager::FindNode(const char* path) const {
  if (path == nullptr) return nullptr;
  for (TFileNode* node = head_; node != nullptr; node = node->next) {
    if (node->path == path) return node;
  }
  return nullptr;
}

void TTempFileManager::AddNode(TFileNode* node) {
  node->registered = true;
  node->owner = ::getpid();
  node->next = head_;
  head_ = node;
}

void TTempFileManager::CountSize(TFileNode* node, uint64_t size) {
  if (node == nullptr || !node->registered) return;
  // Replaces the old share by the new one: a total of 100 with 40 counted for this node becomes
  // 130 at size 70.
  temp_bytes_ = temp_bytes_ - node->counted_size + size;
  node->counted_size = size;
}

// Only unlinks the node: the caller still has to delete it, and the disk file stays.
bool TTempFileManager::RemoveNode(TFileNode* node) {
  if (node->registered) temp_bytes_ -= node->counted_size;
  node->counted_size = 0;
  node->registered = false;
  for (TFileNode** link = &head_; *link != nullptr; link = &(*link)->next) {
    if (*link == node) {
      *link = node->next;
      node->next = nullptr;
      return true;
    }
  }
  return false;
}

void TTempFileManager::Clear() {
  while (head_ != nullptr) {
    TFileNode* node = head_;
    head_ = node->next;
    node->registered = false;
    if (!node->path.empty() && node->owner == ::getpid()) ::unlink(node->path.c_str());
    delete node;  // closes the descriptor and frees the memory file
  }
  in_use_ = 0;
  temp_bytes_ = 0;
}

bool TTempFileManager::CanKeepInMemory() const {
  return limit_ >= 8193 && static_cast<int64_t>(in_use_) + 8192 < limit_;
}

void TTempFileManager::SetLimit(int32_t bytes) {
  // Smaller values leave the current limit in place. A lowered limit spills nothing until the next
  // AllocPage.
  if (bytes > 0x8000) limit_ = bytes;
}

TTempFileManager& TempFileManager() {
  static TTempFileManager manager;
  return manager;
}

bool SpillNode(TFileNode* node) {
  if (!node->memory) return node->descriptor >= 0;
  if (node->path.empty()) return false;
  TMemFile& memory = *node->memory;
  if (!DiskWriteAllowed(node->path, memory.length())) return false;
  const int flags = O_RDWR | O_CREAT | (node->created_on_disk ? O_TRUNC : O_EXCL);
  UniqueFd file = OpenFile(node->path, flags, 0600);
  if (!file.ok()) {
    NoteSystemFailure(errno);
    return false;
  }
  // The descriptor must stand where the memory file stood, so that the next read or write
  // continues there.
  if (!memory.WriteTo(file.get()) || ::lseek(file.get(), memory.position(), SEEK_SET) < 0) {
    // errno is noted before the close and unlink below, which could change it.
    NoteSystemFailure(errno);
    file.reset();
    ::unlink(node->path.c_str());
    return false;
  }
  const int fd = file.release();
  node->CloseDescriptor();
  node->descriptor = fd;
  node->created_on_disk = true;
  // The contents are dropped only once the disk copy is complete; a failed spill leaves the memory
  // file in place.
  node->memory.reset();
  return true;
}

bool DiskWriteAllowed(const std::string& path, uint32_t n) {
  uint32_t before = g_disk_written;
  g_disk_written += n;
  // Zero means no check yet, so the first write looks at the disk. Later ones do so when the total
  // passes 0xFFFFF: 0xFFF00 plus 0x200 gives 0x100100, which triggers a check and leaves 0x100.
  if (before != 0 && g_disk_written <= kCheckEvery) return true;
  g_disk_written &= kCheckEvery;
  if (g_disk_written == 0) g_disk_written = 1;
  uint32_t free_space = folder_free_space(path.c_str());
  return free_space > static_cast<uint64_t>(n) + kDiskReserve;
}

void ResetDiskWriteCounter() { g_disk_written = 0; }

}  // namespace zumio
