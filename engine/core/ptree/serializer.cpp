// The serializer: the chain of stream stages (scrambling, checked blocks,
// compression), byte images and files.
#include "engine/core/ptree/serializer.h"

#include <cstring>

#include "engine/core/file/file_layer.h"
#include "engine/core/ptree/lz.h"
#include "engine/core/ptree/ptree_internal.h"
#include "engine/core/ptree/stage_memory.h"
#include "engine/core/sign/sha1.h"

namespace zumio {

using stage_detail::DeleteStage;
using stage_detail::NewStage;
using stage_detail::StageBytes;

namespace {

// Opens the file header and every stage header alike; only the two bytes after it differ in
// meaning, a text length in the first and a stage type in the second.
constexpr char kMagic[4] = {'Q', 'X', 's', 'w'};
constexpr int kMaxStages = 8;

// Six bytes, with the type low byte first: type 4 gives the magic followed by 04 00.
void StageHeader(uint8_t out[6], uint16_t type) {
  std::memcpy(out, kMagic, 4);
  out[4] = static_cast<uint8_t>(type);
  out[5] = static_cast<uint8_t>(type >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// ---- writing -------------------------------------------------------------

class StageWriter {
 public:
  virtual ~StageWriter() = default;
  // Bytes into the stage (processed); a null piece with length -1 finishes.
  virtual bool Write(const uint8_t* data, size_t n) = 0;
  virtual bool Finish() = 0;
  // Bytes that pass the stage unprocessed (the header of the stage above).
  virtual bool WriteRaw(const uint8_t* data, size_t n) { return Write(data, n); }
  // Not owned. It must be linked before the first Write or Finish, since even an empty stream
  // sends a header down.
  StageWriter* below = nullptr;
};

// The end of a writing chain: the caller's buffer, or only a count.
class BufferSink : public StageWriter {
 public:
  BufferSink(uint8_t* buffer, size_t size) : buffer_(buffer), size_(size) {}
  bool Write(const uint8_t* data, size_t n) override {
    // Without a buffer the size is ignored and the bytes are only counted, which is how a caller
    // learns the size an image needs. With one, used_ never exceeds size_, so the subtraction
    // cannot wrap.
    if (buffer_ != nullptr) {
      if (n > size_ - used_) return false;
      std::memcpy(buffer_ + used_, data, n);
    }
    used_ += n;
    return true;
  }
  bool Finish() override { return true; }
  size_t used() const { return used_; }

 private:
  uint8_t* buffer_;
  size_t size_;
  size_t used_ = 0;
};

// Writes its header on its first data, then hands bytes on.
class HeaderedWriter : public StageWriter {
 public:
  explicit HeaderedWriter(uint16_t type) : type_(type) {}
  bool Write(const uint8_t* data, size_t n) override { return Start() && Process(data, n); }
  // Complete comes before below->Finish, so whatever this stage held back still reaches the lower
  // stage before that one closes. Start is repeated here to give a stage that got no data its
  // header.
  bool Finish() override { return Start() && Complete() && below->Finish(); }

 protected:
  virtual bool Parameters() { return true; }
  virtual bool Process(const uint8_t* data, size_t n) = 0;
  virtual bool Complete() { return true; }
  // The header goes down through WriteRaw, which in these stages ends in the lower stage's Write.
  // The lower stage therefore starts first, and its header and parameters come out ahead of this
  // one's.
  bool Start() {
    if (started_) return true;
    started_ = true;
    uint8_t header[6];
    StageHeader(header, type_);
    return below->WriteRaw(header, sizeof(header)) && Parameters();
  }

 private:
  uint16_t type_;
  bool started_ = false;
};

class NoneWriter : public HeaderedWriter {
 public:
  NoneWriter() : HeaderedWriter(kStageNone) {}

 protected:
  bool Process(const uint8_t* data, size_t n) override { return below->Write(data, n); }
};

class CompressionWriter : public HeaderedWriter {
 public:
  CompressionWriter() : HeaderedWriter(kStageCompression) {}

 protected:
  // Window size, low byte first, then two zero bytes: 8192 is stored as 00 20 00 00 00 00.
  // CompressionReader accepts no other window.
  bool Parameters() override {
    uint8_t p[6] = {};
    Put32(p, kStageWindow);
    return below->WriteRaw(p, sizeof(p));
  }
  // Nothing is passed on until Complete, because LzCompress takes the input as a whole. The entire
  // tree stream is held in memory meanwhile.
  bool Process(const uint8_t* data, size_t n) override { return input_.Append(data, n); }
  bool Complete() override {
    StageBytes packed;
    return stage_detail::LzCompress(input_.data(), input_.size(), &packed) &&
           below->Write(packed.data(), packed.size());
  }

 private:
  StageBytes input_;
};

class CheckedBlocksWriter : public HeaderedWriter {
 public:
  CheckedBlocksWriter() : HeaderedWriter(kStageCheckedBlocks) {}

 protected:
  // Stores the block size in the same layout as the window, and reserves a whole block up front so
  // that Append in Process does not have to grow it.
  bool Parameters() override {
    uint8_t p[6] = {};
    Put32(p, kStageBlockSize);
    return below->WriteRaw(p, sizeof(p)) && block_.Reserve(kStageBlockSize);
  }
  // Cuts the input into full blocks and keeps the rest: 2500 bytes into an empty block emit two
  // blocks of 1024 and leave 452 for the next call or Complete.
  bool Process(const uint8_t* data, size_t n) override {
    while (n > 0) {
      size_t take = kStageBlockSize - block_.size();
      if (take > n) take = n;
      if (!block_.Append(data, take)) return false;
      data += take;
      n -= take;
      if (block_.size() == kStageBlockSize && !EmitBlock()) return false;
    }
    return true;
  }
  // Emits whatever is left, even nothing: 2048 input bytes give two full blocks and then one of
  // length zero.
  bool Complete() override { return EmitBlock(); }

 private:
  // A block is the CRC of its payload, a two-byte length and the payload. The CRC does not cover
  // the length, and NextBlock must start it from the same value.
  bool EmitBlock() {
    uint8_t head[6];
    Put32(head, zumsign::crc32_update(block_.size(), block_.data(), 0xFFFFFFFFu));
    head[4] = static_cast<uint8_t>(block_.size());
    head[5] = static_cast<uint8_t>(block_.size() >> 8);
    // The pieces of 4, 2 and size bytes mirror the three reads in NextBlock. Keep the two in step,
    // because the scrambler below can depend on where pieces are cut.
    bool ok = below->Write(head, 4) && below->Write(head + 4, 2) && below->Write(block_.data(), block_.size());
    block_.Clear();
    return ok;
  }
  StageBytes block_;
};

class ScramblingWriter : public HeaderedWriter {
 public:
  ScramblingWriter() : HeaderedWriter(kStageScrambling) {}

 protected:
  // These two bytes go straight to the lower stage and not through Process, so the keystream
  // begins with the first byte after them.
  bool Parameters() override {
    uint8_t p[2] = {};
    return below->WriteRaw(p, sizeof(p));
  }
  // Works on a copy, since Apply changes bytes in place and the caller's data is const.
  bool Process(const uint8_t* data, size_t n) override {
    piece_.Clear();
    if (!piece_.Append(data, n)) return false;
    scrambler_.Apply(piece_.data(), n);
    return below->Write(piece_.data(), n);
  }

 private:
  StageBytes piece_;
  PtScrambler scrambler_;
};

// ---- reading -------------------------------------------------------------

class StageReader {
 public:
  virtual ~StageReader() = default;
  // Up to n bytes; 0 at the end, -1 on failure.
  virtual int64_t Read(uint8_t* out, size_t n) = 0;
  virtual bool Open() { return true; }
  // Repeats short reads until n bytes are there. The end of the data counts as failure, and out
  // may be partly filled by then.
  bool Exact(uint8_t* out, size_t n) {
    while (n > 0) {
      int64_t got = Read(out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  StageReader* below = nullptr;
};

class MemorySource : public StageReader {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int64_t Read(uint8_t* out, size_t n) override {
    size_t take = size_ - pos_ < n ? size_ - pos_ : n;
    std::memcpy(out, data_ + pos_, take);
    pos_ += take;
    return static_cast<int64_t>(take);
  }
  size_t position() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class CheckedBlocksReader : public StageReader {
 public:
  // The limit of 0xFFFF matches the two-byte block length. NextBlock fills the memory reserved
  // here directly, so block_.size() stays 0 and length_ holds the real count.
  bool Open() override {
    uint8_t p[6];
    if (!below->Exact(p, sizeof(p))) return false;
    block_size_ = Get32(p);
    return block_size_ > 0 && block_size_ <= 0xFFFF && block_.Reserve(block_size_);
  }
  // Serves at most the rest of one block: with 24 bytes left, a request for 100 returns 24.
  // Callers that need all of them go through Exact.
  int64_t Read(uint8_t* out, size_t n) override {
    if (pos_ == length_ && !NextBlock()) return -1;
    size_t take = length_ - pos_ < n ? length_ - pos_ : n;
    std::memcpy(out, block_.data() + pos_, take);
    pos_ += take;
    return static_cast<int64_t>(take);
  }

 private:
  // The length is checked before the payload is read, so the payload fits the reserved block.
  // length_ and pos_ change only after the CRC matches, so a bad block is never handed out.
  bool NextBlock() {
    uint8_t crc[4], length[2];
    if (!below->Exact(crc, 4) || !below->Exact(length, 2)) return false;
    size_t n = static_cast<size_t>(length[0] | length[1] << 8);
    if (n == 0 || n > block_size_) return false;
    if (!below->Exact(block_.data(), n)) return false;
    if (zumsign::crc32_update(n, block_.data(), 0xFFFFFFFFu) != Get32(crc)) return false;
    length_ = n;
    pos_ = 0;
    return true;
  }
  StageBytes block_;
  uint32_t block_size_ = 0;
  size_t length_ = 0;
  size_t pos_ = 0;
};

class ScramblingReader : public StageReader {
 public:
  bool Open() override {
    uint8_t p[2];
    return below->Exact(p, sizeof(p));
  }
  // XOR undoes itself, so reading uses the same Apply as writing. Only the bytes really received
  // may advance the keystream.
  int64_t Read(uint8_t* out, size_t n) override {
    int64_t got = below->Read(out, n);
    if (got > 0) scrambler_.Apply(out, static_cast<size_t>(got));
    return got;
  }

 private:
  PtScrambler scrambler_;
};

class CompressionReader : public StageReader {
 public:
  // The decoder gets this object's address for Pull, so the reader must stay where NewStage built
  // it. Pull looks up below on each call, which lets the link be set after construction.
  CompressionReader() : decoder_(&Pull, this) {}
  bool Open() override {
    uint8_t p[6];
    return below->Exact(p, sizeof(p)) && Get32(p) == kStageWindow;
  }
  int64_t Read(uint8_t* out, size_t n) override { return decoder_.Read(out, n); }

 private:
  static bool Pull(void* context, uint8_t* b) { return static_cast<CompressionReader*>(context)->below->Exact(b, 1); }
  stage_detail::LzDecoder decoder_;
};

// Null means either an unknown type or no memory; StageList::Add turns both into a failure. The
// closing none stage is not made here but directly in ptree_serialize.
StageWriter* NewWriter(uint16_t type) {
  switch (type) {
    case kStageCompression:
      return NewStage<CompressionWriter>();
    case kStageCheckedBlocks:
      return NewStage<CheckedBlocksWriter>();
    case kStageScrambling:
      return NewStage<ScramblingWriter>();
    default:
      return nullptr;
  }
}

StageReader* NewReader(uint16_t type) {
  switch (type) {
    case kStageCompression:
      return NewStage<CompressionReader>();
    case kStageCheckedBlocks:
      return NewStage<CheckedBlocksReader>();
    case kStageScrambling:
      return NewStage<ScramblingReader>();
    default:
      return nullptr;
  }
}

// Stages made for one chain, freed together.
template <typename Stage>
class StageList {
 public:
  ~StageList() {
    for (int i = count_ - 1; i >= 0; --i) DeleteStage(stages_[i]);
  }
  StageList() = default;
  StageList(const StageList&) = delete;
  StageList& operator=(const StageList&) = delete;
  // Takes ownership even when it fails, so callers can return at once without freeing the stage.
  // On reading, the limit also bounds how many stages an image can ask for: a ninth is refused.
  bool Add(Stage* stage) {
    if (stage == nullptr || count_ == kMaxStages) {
      DeleteStage(stage);
      return false;
    }
    stages_[count_++] = stage;
    return true;
  }

 private:
  Stage* stages_[kMaxStages] = {};
  int count_ = 0;
};

int64_t ReadFromStage(void* context, void* buffer, size_t size) {
  return static_cast<StageReader*>(context)->Read(static_cast<uint8_t*>(buffer), size);
}

// A stage takes a piece whole or fails, so the result is the full size or -1, never a partial
// count.
int64_t WriteToStage(void* context, const void* data, size_t size) {
  return static_cast<StageWriter*>(context)->Write(static_cast<const uint8_t*>(data), size) ? static_cast<int64_t>(size)
                                                                                            : -1;
}

// Magic, two-byte text length and the text without its terminator: "abc" takes 9 bytes, with 03 00
// as the length. Null text counts as empty; text over 65535 bytes is refused because the length
// field cannot hold it.
bool FileHeaderBytes(const char* text, StageBytes* out) {
  size_t length = text != nullptr ? std::strlen(text) : 0;
  if (length > 0xFFFF) return false;
  uint8_t head[6];
  std::memcpy(head, kMagic, 4);
  head[4] = static_cast<uint8_t>(length);
  head[5] = static_cast<uint8_t>(length >> 8);
  return out->Append(head, 6) && out->Append(text, length);
}

// Must be constructed, and ok() checked, before the first stage allocation, which is why the entry
// points declare it ahead of the registry.
class StageAllocator {
 public:
  StageAllocator() : ok_(ptree_stage_allocator_from_buffers()) {}
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace

// ---- registry ------------------------------------------------------------

struct PtStageRegistry {
  int references;
  bool writing;
  int count;
  // In order of registration, which ptree_serialize turns into the order of the chain.
  uint16_t types[kMaxStages];
};

PtStageRegistry* ptree_registry_create(bool writing) {
  auto* registry = static_cast<PtStageRegistry*>(ptree_alloc_stage(sizeof(PtStageRegistry)));
  if (registry == nullptr) return nullptr;
  *registry = PtStageRegistry{1, writing, 0, {}};
  return registry;
}

// Registering a type again succeeds and leaves it at its first position.
bool ptree_registry_register(PtStageRegistry* registry, uint16_t type) {
  if (registry == nullptr || registry->count == kMaxStages) return false;
  if (type != kStageCompression && type != kStageCheckedBlocks && type != kStageScrambling) return false;
  for (int i = 0; i < registry->count; ++i) {
    if (registry->types[i] == type) return true;
  }
  registry->types[registry->count++] = type;
  return true;
}

void ptree_registry_release(PtStageRegistry* registry) {
  if (registry != nullptr && --registry->references == 0) ptree_free_stage(registry);
}

namespace {

bool Registered(const PtStageRegistry* registry, uint16_t type) {
  for (int i = 0; i < registry->count; ++i) {
    if (registry->types[i] == type) return true;
  }
  return false;
}

// Releases its reference on every return path. The registry may be null after a failed allocation,
// so get() has to be tested first.
class RegistryRef {
 public:
  explicit RegistryRef(bool writing) : registry_(ptree_registry_create(writing)) {}
  ~RegistryRef() { ptree_registry_release(registry_); }
  RegistryRef(const RegistryRef&) = delete;
  RegistryRef& operator=(const RegistryRef&) = delete;
  PtStageRegistry* get() const { return registry_; }

 private:
  PtStageRegistry* registry_;
};

}  // namespace

// Each word masks two bytes, low byte first, then shifts right with the XOR of its two lowest bits
// entering at the top. From 0xACE1 the masks are E1 AC, the next word is 0xD670, and 70 D6 follow.
// A pair split across pieces does not advance the word: pieces of 1, 1 and 2 bytes get E1 AC E1
// AC. Writer and reader must therefore cut the stream alike.
void PtScrambler::Apply(uint8_t* data, size_t n) {
  size_t i = 0;
  if (mid_word && n > 0) {
    // The second byte of a pair that began in the previous piece; the word
    // stays for the next pair.
    data[i++] ^= static_cast<uint8_t>(word >> 8);
    mid_word = false;
  }
  for (; i + 1 < n; i += 2) {
    data[i] ^= static_cast<uint8_t>(word);
    data[i + 1] ^= static_cast<uint8_t>(word >> 8);
    word = static_cast<uint16_t>((word >> 1) | (((word & 1) ^ ((word >> 1) & 1)) << 15));
  }
  // An odd last byte uses the low half only; the high half waits for the first byte of the next
  // piece.
  if (i < n) {
    data[i] ^= static_cast<uint8_t>(word);
    mid_word = true;
  }
}

// ---- entry points --------------------------------------------------------

size_t ptree_read_memory_header(const uint8_t* buffer, size_t size, PtFileHeader* header, char** text) {
  // The result tells how far parsing got: 0 for unusable arguments, 4 when only the magic field
  // was filled, 6 when the length is known but the text is cut off or could not be copied,
  // otherwise the full header size. The caller owns a returned text.
  if (text != nullptr) *text = nullptr;
  if (buffer == nullptr || header == nullptr || size < 4) return 0;
  std::memcpy(header->magic, buffer, 4);
  if (std::memcmp(buffer, kMagic, 4) != 0 || size < 6) return 4;
  header->text_length = static_cast<uint16_t>(buffer[4] | buffer[5] << 8);
  if (size - 6 < header->text_length) return 6;
  if (text != nullptr) {
    auto* copy = static_cast<char*>(ptree_alloc_buffer(header->text_length + 1u));
    if (copy == nullptr) return 6;
    std::memcpy(copy, buffer + 6, header->text_length);
    copy[header->text_length] = '\0';
    *text = copy;
  }
  return 6 + static_cast<size_t>(header->text_length);
}

// Runs the whole chain even when only measuring, as the compressed size is not known beforehand.
size_t ptree_serialize(uint8_t* buffer, size_t size, PtNode* tree, const char* header_text) {
  if (tree == nullptr) return 0;
  StageAllocator allocator;
  if (!allocator.ok()) return 0;
  RegistryRef registry(true);
  if (registry.get() == nullptr) return 0;
  // Scrambling comes first and so sits next to the sink: the tree is compressed, then cut into
  // blocks, then scrambled.
  for (uint16_t type : {kStageScrambling, kStageCheckedBlocks, kStageCompression}) {
    if (!ptree_registry_register(registry.get(), type)) return 0;
  }

  BufferSink sink(buffer, size);
  StageBytes file_header;
  // Goes straight to the sink, ahead of the stages, so that ptree_read_memory_header can read it
  // without undoing any of them.
  if (!FileHeaderBytes(header_text, &file_header) || !sink.Write(file_header.data(), file_header.size())) return 0;

  // The most recently registered stage sits nearest the tree stream.
  StageList<StageWriter> stages;
  StageWriter* lower = &sink;
  for (int i = 0; i < registry.get()->count; ++i) {
    StageWriter* stage = NewWriter(registry.get()->types[i]);
    if (!stages.Add(stage)) return 0;
    stage->below = lower;
    lower = stage;
  }
  // Tops the chain without changing data; its header tells the reading loop that no more stages
  // follow and the tree begins.
  auto* none = NewStage<NoneWriter>();
  if (!stages.Add(none)) return 0;
  none->below = lower;

  auto* stream_buffer = static_cast<uint8_t*>(ptree_alloc_stage(kStageStreamBuffer));
  if (stream_buffer == nullptr) return 0;
  PtWriteOptions options;
  options.output = WriteToStage;
  options.context = none;
  // Finish is essential: until then the compressor has passed on none of the tree, and the last
  // block is still waiting.
  bool ok = ptree_write_stream(tree, nullptr, &options, stream_buffer, kStageStreamBuffer, nullptr) && none->Finish();
  ptree_free_stage(stream_buffer);
  return ok ? sink.used() : 0;
}

size_t ptree_deserialize(const uint8_t* buffer, size_t size, PtNode** tree) {
  if (buffer == nullptr || tree == nullptr) return 0;
  StageAllocator allocator;
  if (!allocator.ok()) return 0;
  RegistryRef registry(false);
  if (registry.get() == nullptr) return 0;
  for (uint16_t type : {kStageCheckedBlocks, kStageScrambling, kStageCompression}) {
    if (!ptree_registry_register(registry.get(), type)) return 0;
  }

  PtFileHeader header{};
  size_t head = ptree_read_memory_header(buffer, size, &header, nullptr);
  // Demands the complete header with its text. If the text length is 3 but the image ends after 8
  // bytes, the parser returns 6, not 9, and the image is refused.
  if (head < 6 || head != 6u + header.text_length) return 0;
  MemorySource source(buffer + head, size - head);
  StageList<StageReader> stages;
  StageReader* current = &source;
  // The image decides which stages are built and in what order; the registry only says which types
  // are allowed. Each header is read through the stages opened so far, because it was written
  // through them.
  for (;;) {
    uint8_t stage_header[6];
    if (!current->Exact(stage_header, sizeof(stage_header)) || std::memcmp(stage_header, kMagic, 4) != 0) return 0;
    auto type = static_cast<uint16_t>(stage_header[4] | stage_header[5] << 8);
    if (type == kStageNone || type == kStageNoneAlias) break;
    if (!Registered(registry.get(), type)) return 0;
    StageReader* stage = NewReader(type);
    if (!stages.Add(stage)) return 0;
    // Has to precede Open, which reads the stage's parameters from below.
    stage->below = current;
    if (!stage->Open()) return 0;
    current = stage;
  }

  auto* stream_buffer = static_cast<uint8_t*>(ptree_alloc_stage(kStageStreamBuffer));
  if (stream_buffer == nullptr) return 0;
  PtReadState state{ReadFromStage, current};
  PtNode* read = ptree_read_stream(&state, stream_buffer, 0, kStageStreamBuffer, nullptr);
  ptree_free_stage(stream_buffer);
  if (read == nullptr || !ptree_attach_read(tree, read)) return 0;
  // Counts what the stages took from the image, including the rest of a checked block that was
  // loaded whole but not fully used.
  return head + source.position();
}

// Writes the file header, a none stage header and the plain tree stream. A first pass without
// output measures the stream. Measuring and building the header come before CreateFile, since
// CREATE_ALWAYS would already have emptied an existing file if they failed.
bool ptree_write_file(const char* path, PtNode* tree, const char* header_text) {
  if (path == nullptr || tree == nullptr) return false;
  size_t measured = 0;
  if (!ptree_write_stream(tree, nullptr, nullptr, nullptr, 0, &measured)) return false;
  StageBytes head;
  uint8_t stage[6];
  StageHeader(stage, kStageNone);
  if (!ptree_stage_allocator_from_buffers() || !FileHeaderBytes(header_text, &head) || !head.Append(stage, 6)) {
    return false;
  }
  HANDLE file = CreateFile(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  uint32_t written = 0;
  bool ok = WriteFile(file, head.data(), static_cast<uint32_t>(head.size()), &written, nullptr);
  // Small trees get a buffer of just their size, larger ones are written in pieces: 5000 bytes
  // need 5000, 40000 only 16384.
  size_t capacity = measured < kStageStreamBuffer ? measured : kStageStreamBuffer;
  auto* buffer = static_cast<uint8_t*>(ptree_alloc_buffer(capacity));
  struct Output {
    HANDLE file;
    size_t written;
  } output{file, 0};
  PtWriteOptions options;
  options.context = &output;
  options.output = [](void* context, const void* data, size_t n) -> int64_t {
    auto* out = static_cast<Output*>(context);
    uint32_t done = 0;
    if (!WriteFile(out->file, data, static_cast<uint32_t>(n), &done, nullptr)) return -1;
    out->written += done;
    return done;
  };
  size_t count = 0;
  // written counts tree bytes only, not the header, so it must equal the measured size; a short
  // write shows up here.
  ok = ok && buffer != nullptr && ptree_write_stream(tree, nullptr, &options, buffer, capacity, &count) &&
       output.written == measured;
  ptree_free_buffer(buffer);
  // CloseHandle stands first so that it runs even when ok is already false.
  ok = CloseHandle(file) && ok;
  return ok;
}

}  // namespace zumio
