// The tree stream: nodes and values read and written with a checksum, and a
// bound on their nesting.
#include <cstring>

#include "engine/core/ptree/ptree_internal.h"
#include "engine/core/sign/sha1.h"

namespace zumio {

using namespace ptree_detail;

namespace {

// Turns a property tree into a flat byte stream and back. A stream opens with marker, version and
// check interval, then holds the nodes depth first, each as a flags byte, an id, its values, its
// children and its siblings. StreamIn and StreamOut move bytes through the caller's buffer and
// verify or insert the check words, so TreeReader and TreeWriter don't have to know about them.
// Both sides must handle the fields in the same order, because nothing in the stream names them. A
// failed read returns null and frees what was built so far.
constexpr uint16_t kMarker = 0xADAD;
constexpr uint32_t kVersion = 1;
// Marker, version and interval take 2 + 4 + 4 bytes. They count towards the position of the first
// check word but not towards its checksum, so this must change together with the header.
constexpr uint32_t kHeadSize = 10;
constexpr uint32_t kCrcStart = 0xFFFFFFFFu;
constexpr uint8_t kSiblingsEnd = 0xFF;
// Nesting the reader follows; far beyond real trees, and it keeps a hostile
// stream from exhausting the stack.
constexpr int kMaxDepth = 512;

uint32_t Crc(uint32_t crc, uint8_t byte) { return zumsign::crc32_update(1, &byte, crc); }

// The tree stream as read: bytes from a refillable buffer, with the check
// words taken out and verified on the way.
class StreamIn {
 public:
  StreamIn(PtReadState* state, uint8_t* buffer, size_t size, size_t capacity)
      : state_(state), buffer_(buffer), valid_(size), capacity_(capacity) {}

  bool Byte(uint8_t* out) {
    if (!CheckBoundary() || !Raw(out)) return false;
    Count(*out);
    return true;
  }
  // Shows the next byte without moving on. A due check word still has to be taken out first, or
  // its first byte would be shown; checked_at_ keeps the following Byte call from reading that
  // word twice.
  bool Peek(uint8_t* out) {
    if (!CheckBoundary() || !Fill()) return false;
    *out = buffer_[pos_];
    return true;
  }
  bool Bytes(void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; ++i) {
      if (!Byte(p + i)) return false;
    }
    return true;
  }
  bool U16(uint16_t* v) {
    uint8_t b[2];
    if (!Bytes(b, 2)) return false;
    *v = static_cast<uint16_t>(b[0] | b[1] << 8);
    return true;
  }
  bool U32(uint32_t* v) {
    uint8_t b[4];
    if (!Bytes(b, 4)) return false;
    *v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
    return true;
  }
  void StartChecks(uint32_t interval) {
    interval_ = interval;
    crc_ = kCrcStart;
    since_ = 0;
  }
  // The check word after the last interval, when one is due.
  bool Finish() {
    // A stream that ends exactly on a boundary still has its last check word unread, because
    // CheckBoundary acts just before a further byte. since_ is then above 0, and the word is read
    // here.
    if (interval_ == 0 || since_ == 0 || crc_ == kCrcStart) return true;
    return ReadCheckWord();
  }
  size_t consumed() const { return consumed_; }

 private:
  // Refills only when the buffer is used up. A result above capacity_ is refused, because valid_
  // would then reach past the end of the buffer.
  bool Fill() {
    if (pos_ < valid_) return true;
    if (state_ == nullptr || state_->read == nullptr || capacity_ == 0) return false;
    int64_t n = state_->read(state_->context, buffer_, capacity_);
    if (n <= 0 || static_cast<size_t>(n) > capacity_) return false;
    valid_ = static_cast<size_t>(n);
    pos_ = 0;
    return true;
  }
  bool Raw(uint8_t* out) {
    if (!Fill()) return false;
    *out = buffer_[pos_++];
    ++consumed_;
    return true;
  }
  void Count(uint8_t byte) {
    ++stream_bytes_;
    if (interval_ != 0 && stream_bytes_ > kHeadSize) {
      crc_ = Crc(crc_, byte);
      ++since_;
    }
  }
  // With an interval of 100, a word is due once 100 bytes are counted, and the first one covers
  // bytes 11 to 100. Check words come in through Raw and aren't counted themselves, so boundaries
  // stay where the writer put them.
  bool CheckBoundary() {
    if (interval_ == 0 || stream_bytes_ == 0 || stream_bytes_ % interval_ != 0 || checked_at_ == stream_bytes_) {
      return true;
    }
    checked_at_ = stream_bytes_;
    return ReadCheckWord();
  }
  bool ReadCheckWord() {
    uint8_t b[4];
    for (auto& byte : b) {
      if (!Raw(&byte)) return false;
    }
    uint32_t word = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                    static_cast<uint32_t>(b[3]) << 24;
    if (word != crc_) return false;
    crc_ = kCrcStart;
    since_ = 0;
    return true;
  }

  PtReadState* state_;
  uint8_t* buffer_;
  size_t valid_;
  size_t capacity_;
  size_t pos_ = 0;
  size_t consumed_ = 0;
  uint64_t stream_bytes_ = 0;
  uint64_t checked_at_ = 0;
  uint32_t interval_ = 0;
  uint32_t crc_ = kCrcStart;
  uint64_t since_ = 0;
};

// Reads a 16-bit byte count and that many bytes into a new block. The slot is written only at the
// end, so a failure frees the block here and leaves no pointer to it in the value. For text, count
// 0xFFFF means a null pointer and 0 an empty string; for kBytes, 0xFFFF is an ordinary length.
bool ReadText(StreamIn& in, Kind kind, void* slot) {
  uint16_t count;
  if (!in.U16(&count)) return false;
  void* text = nullptr;
  if (kind == Kind::kBytes) {
    PtBytes bytes{count, nullptr};
    if (count > 0) {
      bytes.data = static_cast<uint8_t*>(ptree_alloc_node(count));
      if (bytes.data == nullptr || !in.Bytes(bytes.data, count)) {
        ptree_free_node(bytes.data);
        return false;
      }
    }
    std::memcpy(slot, &bytes, sizeof(bytes));
    return true;
  }
  if (count != 0xFFFF) {
    // An odd wide count is rounded down for the terminator: with 5 bytes the block has 7, and
    // bytes 4 and 5 become zero, which cuts off the half character.
    size_t terminator = kind == Kind::kString ? 1 : 2;
    auto* block = static_cast<uint8_t*>(ptree_alloc_node(count + terminator));
    if (block == nullptr) return false;
    if (!in.Bytes(block, count)) {
      ptree_free_node(block);
      return false;
    }
    if (kind == Kind::kString)
      block[count] = 0;
    else
      std::memset(block + (count & ~1u), 0, 2);
    text = block;
  }
  std::memcpy(slot, &text, sizeof(text));
  return true;
}

bool ReadScalar(StreamIn& in, Kind kind, void* slot) {
  switch (kind) {
    case Kind::kNone:
      return true;
    case Kind::kBool: {
      uint8_t b;
      if (!in.Byte(&b)) return false;
      uint32_t v = b != 0 ? 1 : 0;
      std::memcpy(slot, &v, 4);
      return true;
    }
    case Kind::kString:
    case Kind::kWideString:
    case Kind::kBytes:
      return ReadText(in, kind, slot);
    case Kind::kInvalid:
      return false;
    default: {
      // Little-endian in the stream and in memory.
      return in.Bytes(slot, ScalarWidth(kind));
    }
  }
}

bool ReadValueData(StreamIn& in, PtValue* value) {
  Kind kind = KindOf(PtTypeOf(value->id));
  if (!IsArray(value->id)) return ReadScalar(in, kind, &value->data);
  uint16_t count, step;
  if (!in.U16(&count) || !in.U16(&step)) return false;
  if (count == 0) return true;
  PtArray& array = value->data.array;
  // Space is reserved before the stream's step is stored. With the initial step of 1 the capacity
  // is exactly count, whereas a step of 1000 would round 3 elements up to 1000.
  if (!ptree_array_reserve(value, count)) return false;
  array.step = step;
  if (kind == Kind::kBool) {
    // Booleans are packed eight to a byte, lowest bit first, and widen to 4 bytes each. Ten of
    // them take two bytes, the second giving just bits 0 and 1.
    for (uint32_t i = 0; i < count; i += 8) {
      uint8_t bits;
      if (!in.Byte(&bits)) return false;
      for (uint32_t k = 0; k < 8 && i + k < count; ++k) {
        uint32_t v = (bits >> k) & 1;
        std::memcpy(static_cast<uint8_t*>(array.elements) + (i + k) * 4, &v, 4);
        array.count = i + k + 1;
      }
    }
    return true;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadScalar(in, kind, static_cast<uint8_t*>(array.elements) + static_cast<size_t>(i) * array.width)) {
      return false;
    }
    // Raised element by element, so that cleanup after a failed read frees the texts read so far
    // and nothing beyond them.
    array.count = i + 1;
  }
  return true;
}

// Builds the tree while reading and owns it until Take hands it over. Nodes are linked as soon as
// they exist, so the destructor can free a half-read tree from roots_. Roots have no parent, so
// ptree_free takes their siblings along.
class TreeReader {
 public:
  explicit TreeReader(StreamIn& in) : in_(in) {}
  ~TreeReader() {
    if (roots_ != nullptr) ptree_free(roots_, nullptr);
  }
  TreeReader(const TreeReader&) = delete;
  TreeReader& operator=(const TreeReader&) = delete;

  bool Read() { return ReadNode(nullptr, 0); }
  PtNode* Take() {
    PtNode* t = roots_;
    roots_ = nullptr;
    return t;
  }

 private:
  // Reads one node with its values and, by recursion, its children and following siblings. Depth
  // counts calls, not tree levels: with the root at 0, its first child is at 1, that child's
  // siblings at 2 and a child of such a sibling at 3.
  bool ReadNode(PtNode* parent, int depth) {
    if (depth > kMaxDepth) return false;
    uint8_t flags;
    uint32_t id;
    if (!in_.Byte(&flags) || flags > 7 || !in_.U32(&id)) return false;
    // Ids must be unique among siblings, since a lookup by path takes the first match.
    if (parent != nullptr ? HasChildWithId(parent, id) : RootExists(id)) return false;
    PtNode* node = NewNode(id);
    if (node == nullptr) return false;
    Link(parent, node);
    if ((flags & 1) && !ReadValueData(in_, &node->own)) return false;
    for (;;) {
      uint32_t value_id;
      if (!in_.U32(&value_id)) return false;
      if (SameId(value_id, kPtEndOfValues)) break;
      if (SameId(value_id, node->own.id) || FindFurther(node, value_id) != nullptr) return false;
      PtValue* value = AddFurther(node, value_id);
      if (value == nullptr || !ReadValueData(in_, value)) return false;
    }
    if ((flags & 2) && !ReadNode(node, depth + 1)) return false;
    if (flags & 4) {
      for (;;) {
        uint8_t next;
        if (!in_.Peek(&next)) return false;
        if (next == kSiblingsEnd) return in_.Byte(&next);
        if (!ReadNode(parent, depth + 1)) return false;
      }
    }
    return true;
  }
  bool RootExists(uint32_t id) const {
    for (PtNode* r = roots_; r != nullptr; r = r->next_sibling) {
      if (SameId(r->own.id, id)) return true;
    }
    return false;
  }
  void Link(PtNode* parent, PtNode* node) {
    if (parent != nullptr) {
      AppendChild(parent, node);
      return;
    }
    PtNode** at = &roots_;
    while (*at != nullptr) at = &(*at)->next_sibling;
    *at = node;
  }

  StreamIn& in_;
  PtNode* roots_ = nullptr;
};

// The tree stream as written, with a check word after every interval.
class StreamOut {
 public:
  StreamOut(const PtWriteOptions* options, uint8_t* buffer, size_t size)
      : options_(options), buffer_(buffer), size_(size) {}

  // Writes the check word directly after the byte that completes an interval, while StreamIn looks
  // for it just before the next byte. The order in the stream is the same.
  bool Byte(uint8_t b) {
    if (!Put(b)) return false;
    ++stream_bytes_;
    if (stream_bytes_ > kHeadSize) {
      crc_ = Crc(crc_, b);
      ++since_;
    }
    if (stream_bytes_ % kPtCheckInterval == 0) return CheckWord();
    return true;
  }
  bool Bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
      if (!Byte(p[i])) return false;
    }
    return true;
  }
  bool U16(uint16_t v) { return Byte(static_cast<uint8_t>(v)) && Byte(static_cast<uint8_t>(v >> 8)); }
  bool U32(uint32_t v) { return U16(static_cast<uint16_t>(v)) && U16(static_cast<uint16_t>(v >> 16)); }
  bool Finish() {
    if (since_ > 0 && !CheckWord()) return false;
    return Flush();
  }
  size_t total() const { return total_; }

 private:
  // With a null buffer only the total is counted, so a caller can measure a stream before writing
  // it. Otherwise a full buffer is handed on when one more byte arrives.
  bool Put(uint8_t b) {
    ++total_;
    if (buffer_ == nullptr) return true;
    if (used_ == size_ && !Flush()) return false;
    buffer_[used_++] = b;
    return true;
  }
  bool Flush() {
    if (buffer_ == nullptr || used_ == 0) return true;
    if (options_ == nullptr || options_->output == nullptr) return false;
    int64_t taken = options_->output(options_->context, buffer_, used_);
    if (taken < 0 || static_cast<size_t>(taken) != used_) return false;
    used_ = 0;
    return true;
  }
  bool CheckWord() {
    uint32_t word = crc_;
    crc_ = kCrcStart;
    since_ = 0;
    for (int i = 0; i < 4; ++i) {
      if (!Put(static_cast<uint8_t>(word >> (8 * i)))) return false;
    }
    return true;
  }

  const PtWriteOptions* options_;
  uint8_t* buffer_;
  size_t size_;
  size_t used_ = 0;
  size_t total_ = 0;
  uint64_t stream_bytes_ = 0;
  uint32_t crc_ = kCrcStart;
  uint64_t since_ = 0;
};

bool WriteText(StreamOut& out, Kind kind, const void* slot) {
  if (kind == Kind::kBytes) {
    PtBytes bytes;
    std::memcpy(&bytes, slot, sizeof(bytes));
    if (bytes.length > 0xFFFF) return false;
    return out.U16(static_cast<uint16_t>(bytes.length)) && out.Bytes(bytes.data, bytes.length);
  }
  void* text;
  std::memcpy(&text, slot, sizeof(text));
  if (text == nullptr) return out.U16(0xFFFF);
  size_t length = kind == Kind::kString ? std::strlen(static_cast<const char*>(text))
                                        : WideByteLength(static_cast<const char16_t*>(text));
  // 0xFFFF is the mark for null, so text may have at most 0xFFFE bytes, which is 32767 wide
  // characters. kBytes has no such mark and may use 0xFFFF.
  if (length > 0xFFFE) return false;
  return out.U16(static_cast<uint16_t>(length)) && out.Bytes(text, length);
}

bool WriteScalar(StreamOut& out, Kind kind, const void* slot) {
  switch (kind) {
    case Kind::kNone:
      return true;
    case Kind::kBool: {
      uint32_t v;
      std::memcpy(&v, slot, 4);
      return out.Byte(v != 0 ? 1 : 0);
    }
    case Kind::kString:
    case Kind::kWideString:
    case Kind::kBytes:
      return WriteText(out, kind, slot);
    case Kind::kInvalid:
      return false;
    default:
      return out.Bytes(slot, ScalarWidth(kind));
  }
}

bool WriteValueData(StreamOut& out, const PtValue* value) {
  Kind kind = KindOf(PtTypeOf(value->id));
  if (!IsArray(value->id)) return WriteScalar(out, kind, &value->data);
  const PtArray& array = value->data.array;
  if (array.count >= 0x10000) return false;
  if (!out.U16(static_cast<uint16_t>(array.count)) || !out.U16(array.step)) return false;
  const auto* elements = static_cast<const uint8_t*>(array.elements);
  if (kind == Kind::kBool) {
    for (uint32_t i = 0; i < array.count; i += 8) {
      uint8_t bits = 0;
      for (uint32_t k = 0; k < 8 && i + k < array.count; ++k) {
        uint32_t v;
        std::memcpy(&v, elements + (i + k) * 4, 4);
        if (v != 0) bits = static_cast<uint8_t>(bits | 1u << k);
      }
      if (!out.Byte(bits)) return false;
    }
    return true;
  }
  for (uint32_t i = 0; i < array.count; ++i) {
    if (!WriteScalar(out, kind, elements + static_cast<size_t>(i) * array.width)) return false;
  }
  return true;
}

bool Listed(const uint32_t* list, uint32_t id) {
  for (; *list != 0; ++list) {
    if (SameId(*list, id)) return true;
  }
  return false;
}

class TreeWriter {
 public:
  TreeWriter(StreamOut& out, const PtWriteOptions* options) : out_(out), options_(options) {}

  // Writes in the order that ReadNode expects. With own values included, a parent with two
  // childless children gives flags 3 for the parent, 5 for the first child and 1 for the second,
  // then the end byte 0xFF. Just the first node of a sibling list carries flag 4, because its loop
  // writes the others with siblings set to false.
  bool WriteNode(const PtNode* node, bool siblings) {
    bool own = Passes(kPtOwnValue);
    uint8_t flags = static_cast<uint8_t>((own ? 1 : 0) | (node->first_child != nullptr ? 2 : 0) |
                                         (siblings && node->next_sibling != nullptr ? 4 : 0));
    if (!out_.Byte(flags) || !out_.U32(Identity(node->own.id))) return false;
    if (own && !WriteValueData(out_, &node->own)) return false;
    for (const PtValueLink* link = node->values; link != nullptr; link = link->next) {
      if (SameId(link->value.id, kPtEndOfValues)) break;
      if (!Passes(link->value.id)) continue;
      if (!out_.U32(Identity(link->value.id)) || !WriteValueData(out_, &link->value)) return false;
    }
    if (!out_.U32(kPtEndOfValues)) return false;
    if (node->first_child != nullptr && !WriteNode(node->first_child, true)) return false;
    if (flags & 4) {
      for (const PtNode* s = node->next_sibling; s != nullptr; s = s->next_sibling) {
        if (!WriteNode(s, false)) return false;
      }
      if (!out_.Byte(kSiblingsEnd)) return false;
    }
    return true;
  }

 private:
  // Without lists everything passes. With both, an id must be in the include list and must not be
  // in the exclude list, so exclusion wins.
  bool Passes(uint32_t id) const {
    if (options_ == nullptr) return true;
    if (options_->include != nullptr && !Listed(options_->include, id)) return false;
    return options_->exclude == nullptr || !Listed(options_->exclude, id);
  }

  StreamOut& out_;
  const PtWriteOptions* options_;
};

}  // namespace

// Size is the number of bytes already in the buffer, capacity its full length for refills.
// count_read includes the header and check words, and stays 0 on failure.
PtNode* ptree_read_stream(PtReadState* state, uint8_t* buffer, size_t size, size_t capacity, size_t* count_read) {
  if (count_read != nullptr) *count_read = 0;
  if (buffer == nullptr) return nullptr;
  StreamIn in(state, buffer, size, capacity);
  uint16_t marker;
  uint32_t version, interval;
  if (!in.U16(&marker) || marker != kMarker || !in.U32(&version) || version != kVersion || !in.U32(&interval)) {
    return nullptr;
  }
  in.StartChecks(interval);
  TreeReader reader(in);
  if (!reader.Read() || !in.Finish()) return nullptr;
  if (count_read != nullptr) *count_read = in.consumed();
  return reader.Take();
}

bool ptree_write_stream(PtNode* tree, const uint32_t* path, const PtWriteOptions* options, uint8_t* buffer, size_t size,
                        size_t* count) {
  if (count != nullptr) *count = 0;
  PtNode* node = ptree_find(tree, path);
  // A buffer of size 0 must be refused here: Put would find nothing to flush and then write past
  // its end.
  if (node == nullptr || (buffer != nullptr && size == 0)) return false;
  StreamOut out(options, buffer, size);
  if (!out.U16(kMarker) || !out.U32(kVersion) || !out.U32(kPtCheckInterval)) return false;
  TreeWriter writer(out, options);
  if (!writer.WriteNode(node, options == nullptr || options->siblings) || !out.Finish()) return false;
  if (count != nullptr) *count = out.total();
  return true;
}

}  // namespace zumio
