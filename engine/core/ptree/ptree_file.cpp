// Property-tree files: the header, the tree read from a file, and a read
// tree attached to another.
#include <cstring>

#include "engine/core/file/file_layer.h"
#include "engine/core/ptree/ptree_internal.h"

namespace zumio {

using namespace ptree_detail;

namespace {

// Loads a property tree from a file that starts with a magic and a text length, followed by the
// text and the tree stream. ptree_read_file checks the head, skips the text and lets
// ptree_read_stream pull the rest through ReadFromFile, then hands the result to
// ptree_attach_read. ptree_read_header stops after the text and returns a copy of it. File handles
// and read buffers are released by scope, so each early return cleans up.
constexpr size_t kFileBuffer = 0x4000;
constexpr char kMagic[4] = {'Q', 'X', 's', 'w'};

class OpenFile {
 public:
  explicit OpenFile(const char* path)
      : handle_(CreateFile(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~OpenFile() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  HANDLE get() const { return handle_; }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

struct BufferBlock {
  uint8_t* data = nullptr;
  // data is null when no buffer allocator is installed, so callers must test it.
  explicit BufferBlock(size_t size) : data(static_cast<uint8_t*>(ptree_alloc_buffer(size))) {}
  ~BufferBlock() { ptree_free_buffer(data); }
  BufferBlock(const BufferBlock&) = delete;
  BufferBlock& operator=(const BufferBlock&) = delete;
};

// The context is the file handle itself. A return of 0 means the end of the file, -1 a failed
// read.
int64_t ReadFromFile(void* context, void* buffer, size_t size) {
  uint32_t n = 0;
  if (!ReadFile(static_cast<HANDLE>(context), buffer, static_cast<uint32_t>(size), &n, nullptr)) return -1;
  return n;
}

bool ReadExactly(HANDLE file, void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    int64_t n = ReadFromFile(file, p, size);
    // The end of the file before the full count is a failure too; a count of 0 succeeds without
    // reading.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads the magic and the text length.
bool ReadHead(HANDLE file, PtFileHeader* header) {
  uint8_t head[6];
  if (!ReadExactly(file, head, sizeof(head)) || std::memcmp(head, kMagic, 4) != 0) return false;
  std::memcpy(header->magic, head, 4);
  // The low byte comes first: 0x34, 0x12 gives 0x1234.
  header->text_length = static_cast<uint16_t>(head[4] | head[5] << 8);
  return true;
}

bool SkipBytes(HANDLE file, uint32_t count) {
  return SetFilePointer(file, static_cast<int32_t>(count), nullptr, FILE_CURRENT) != 0xFFFFFFFFu;
}

}  // namespace

// Attaches a read tree (a root with any siblings it was read with) as the
// last children of `tree`; frees it and fails when an id is taken.
bool ptree_attach_read(PtNode** tree, PtNode* read) {
  if (*tree == nullptr) {
    *tree = read;
    return true;
  }
  // All ids are checked before anything is attached, so a clash leaves the target tree unchanged.
  for (PtNode* r = read; r != nullptr; r = r->next_sibling) {
    if (HasChildWithId(*tree, r->own.id)) {
      ptree_free(read, nullptr);
      return false;
    }
  }
  while (read != nullptr) {
    // The link is saved first, as the node joins another sibling list.
    PtNode* next = read->next_sibling;
    AppendChild(*tree, read);
    read = next;
  }
  return true;
}

bool ptree_read_file(const char* path, PtNode** tree) {
  if (path == nullptr || tree == nullptr) return false;
  OpenFile file(path);
  if (!file.ok()) return false;
  uint32_t size = GetFileSize(file.get(), nullptr);
  if (size == 0) return false;
  PtFileHeader header{};
  // Six more bytes after the text are passed over unread before the tree stream starts.
  if (!ReadHead(file.get(), &header) || !SkipBytes(file.get(), header.text_length + 6u)) return false;
  // A 300-byte file gets a 300-byte buffer; larger files are read in pieces of at most 0x4000
  // bytes.
  size_t capacity = size < kFileBuffer ? size : kFileBuffer;
  BufferBlock buffer(capacity);
  if (buffer.data == nullptr) return false;
  PtReadState state{ReadFromFile, file.get()};
  // The buffer starts with 0 valid bytes, so the parser's first bytes already come through the
  // reader.
  PtNode* read = ptree_read_stream(&state, buffer.data, 0, capacity, nullptr);
  return read != nullptr && ptree_attach_read(tree, read);
}

// On success the caller owns the text and frees it with ptree_free_buffer. With a null text
// pointer the text is still read, so a file that ends too early fails either way.
bool ptree_read_header(const char* path, PtFileHeader* header, char** text) {
  if (text != nullptr) *text = nullptr;
  if (path == nullptr || header == nullptr) return false;
  OpenFile file(path);
  if (!file.ok() || !ReadHead(file.get(), header)) return false;
  auto* copy = static_cast<char*>(ptree_alloc_buffer(header->text_length + 1u));
  if (copy == nullptr) return false;
  if (!ReadExactly(file.get(), copy, header->text_length)) {
    ptree_free_buffer(copy);
    return false;
  }
  copy[header->text_length] = '\0';
  if (text != nullptr)
    *text = copy;
  else
    ptree_free_buffer(copy);
  return true;
}

}  // namespace zumio
