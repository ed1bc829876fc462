// Property-tree values by type, and their arrays.
#include <cstring>

#include "engine/core/ptree/ptree_internal.h"

namespace zumio {

using namespace ptree_detail;

namespace ptree_detail {

// Stores and returns values by kind. Type codes are folded into a few kinds, and switches on Kind
// then pick width, ownership and way of copying. Numbers sit in the value itself, while text, wide
// text and bytes are private copies that the value or array element owns. InitValue must run
// first, since it sets the id that the other calls go by and, for arrays, the element width. Array
// values are passed on to the ptree_array functions, where reserve grows the block, insert fills
// it and clear releases it.
Kind KindOf(uint32_t type_code) {
  switch (type_code) {
    case 1:
      return Kind::kNone;
    case 2:
    case 6:
    case 7:
      return Kind::kInt8;
    case 3:
    case 4:
    case 8:
      return Kind::kInt16;
    case 5:
    case 9:
    case 14:
    case 15:
      return Kind::kInt32;
    case 10:
      return Kind::kBool;
    case 11:
    case 12:
    case 16:
    case 17:
      return Kind::kInt64;
    case 13:
      return Kind::kValue16;
    case 40:
      return Kind::kString;
    case 41:
      return Kind::kWideString;
    case 42:
      return Kind::kBytes;
    default:
      return Kind::kInvalid;
  }
}

uint32_t ScalarWidth(Kind kind) {
  switch (kind) {
    case Kind::kInt8:
      return 1;
    case Kind::kInt16:
      return 2;
    case Kind::kInt32:
    case Kind::kBool:
      return 4;
    case Kind::kInt64:
      return 8;
    case Kind::kValue16:
      return 16;
    default:
      return 0;
  }
}

// Text kinds store a pointer per element and kBytes a length with a pointer, so the array block
// holds no characters itself. kNone and kInvalid end at 0, which makes InitValue refuse such
// arrays.
uint32_t ElementWidth(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return sizeof(char*);
    case Kind::kWideString:
      return sizeof(char16_t*);
    case Kind::kBytes:
      return sizeof(PtBytes);
    default:
      return ScalarWidth(kind);
  }
}

void* Zeroed(size_t size) {
  void* block = ptree_alloc_node(size);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

char* CopyText(const char* text, uint32_t length) {
  // Length leaves out the terminator. It is widened before the addition, so that with a 64-bit
  // size_t the largest 32-bit length doesn't wrap to 0.
  auto* copy = static_cast<char*>(ptree_alloc_node(static_cast<size_t>(length) + 1));
  if (copy == nullptr) return nullptr;
  if (length > 0) std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char16_t* CopyWide(const char16_t* text, uint32_t byte_length) {
  // Half a character is dropped: 7 bytes become 6, the block gets 8, and the terminator goes to
  // copy[3].
  byte_length &= ~1u;
  auto* copy = static_cast<char16_t*>(ptree_alloc_node(static_cast<size_t>(byte_length) + 2));
  if (copy == nullptr) return nullptr;
  if (byte_length > 0) std::memcpy(copy, text, byte_length);
  copy[byte_length / 2] = 0;
  return copy;
}

uint32_t WideByteLength(const char16_t* text) {
  uint32_t n = 0;
  while (text[n] != 0) ++n;
  return 2 * n;
}

// Pointers start as null, so the first set or clear finds no stale one to free. An array's width
// has to be nonzero, since ptree_array_insert divides by it.
bool InitValue(PtValue* value, uint32_t id) {
  std::memset(value, 0, sizeof(*value));
  value->id = Identity(id);
  Kind kind = KindOf(PtTypeOf(id));
  if (kind == Kind::kInvalid) return false;
  if (IsArray(id)) {
    uint32_t width = ElementWidth(kind);
    if (width == 0) return false;
    value->data.array.step = 1;
    value->data.array.width = static_cast<uint16_t>(width);
  }
  return true;
}

}  // namespace ptree_detail

namespace {

Kind ValueKind(const PtValue* value) { return KindOf(PtTypeOf(value->id)); }

void FreeElement(Kind kind, void* element) {
  if (kind == Kind::kString || kind == Kind::kWideString) {
    void* text;
    std::memcpy(&text, element, sizeof(text));
    ptree_free_node(text);
  } else if (kind == Kind::kBytes) {
    PtBytes bytes;
    std::memcpy(&bytes, element, sizeof(bytes));
    ptree_free_node(bytes.data);
  }
}

// Null text empties the value. A length of 0 means that the text is terminated and gets measured.
bool SetText(PtValue* value, const char* text, uint32_t length) {
  if (text == nullptr) {
    ptree_free_node(value->data.str);
    value->data.str = nullptr;
    return true;
  }
  if (length == 0) length = static_cast<uint32_t>(std::strlen(text));
  // Equal length reuses the block, whose terminator is already in place; memmove allows text to
  // overlap it.
  if (value->data.str != nullptr && std::strlen(value->data.str) == length) {
    std::memmove(value->data.str, text, length);
    return true;
  }
  // The copy is made before the old text is freed, so a failed allocation leaves the value
  // unchanged, and text may point into the old string.
  char* copy = CopyText(text, length);
  if (copy == nullptr) return false;
  ptree_free_node(value->data.str);
  value->data.str = copy;
  return true;
}

bool SetWide(PtValue* value, const char16_t* text, uint32_t length) {
  if (text == nullptr) {
    ptree_free_node(value->data.wstr);
    value->data.wstr = nullptr;
    return true;
  }
  if (length == 0) length = WideByteLength(text);
  char16_t* copy = CopyWide(text, length);
  if (copy == nullptr) return false;
  ptree_free_node(value->data.wstr);
  value->data.wstr = copy;
  return true;
}

bool SetBytes(PtValue* value, const void* data, uint32_t length) {
  if (data == nullptr || length == 0) {
    ptree_free_node(value->data.bytes.data);
    value->data.bytes = {0, nullptr};
    return true;
  }
  if (value->data.bytes.length != length) {
    auto* copy = static_cast<uint8_t*>(ptree_alloc_node(length));
    if (copy == nullptr) return false;
    ptree_free_node(value->data.bytes.data);
    value->data.bytes = {length, copy};
  }
  std::memmove(value->data.bytes.data, data, length);
  return true;
}

uint8_t* ElementAt(const PtArray& array, uint32_t index) {
  return static_cast<uint8_t*>(array.elements) + static_cast<size_t>(index) * array.width;
}

// Copies a text into a buffer, cut and terminated; returns the full size.
uint32_t CopyOutText(const void* text, uint32_t full, uint32_t terminator, void* buffer, uint32_t size) {
  // Full includes the terminator. For the text hello it is 6; a size of 4 copies 3 letters and a
  // zero and still returns 6, so a result above size tells the caller that the text was cut. If
  // not even the terminator fits, the buffer is just zeroed.
  if (buffer == nullptr || size == 0) return full;
  uint32_t take = full <= size ? full : size;
  auto* out = static_cast<uint8_t*>(buffer);
  if (take >= terminator) {
    std::memcpy(out, text, take - terminator);
    std::memset(out + take - terminator, 0, terminator);
  } else {
    std::memset(out, 0, take);
  }
  return full;
}

}  // namespace

bool ptree_value_set(PtValue* value, const void* data, uint32_t length) {
  if (value == nullptr) return false;
  Kind kind = ValueKind(value);
  if (IsArray(value->id)) {
    // Arrays are appended to, not replaced: index -1 adds at the end. Null data or a length of 0
    // clears them instead.
    if (data != nullptr && length != 0) return ptree_array_insert(value, -1, data, length);
    ptree_array_clear(value);
    return true;
  }
  // Kinds of up to 4 bytes carry the number in the pointer itself, so data isn't dereferenced for
  // them: a kInt16 gets 500 as a pointer with that value. kInt64 and kValue16 are read through the
  // pointer. For all of these a length of 0 stands for the kind's own width, and any other wrong
  // length fails.
  auto raw = reinterpret_cast<uintptr_t>(data);
  switch (kind) {
    case Kind::kNone:
      return data == nullptr && length == 0;
    case Kind::kInt8:
      if (length > 1) return false;
      value->data.u8 = static_cast<uint8_t>(raw);
      return true;
    case Kind::kInt16:
      if (length != 0 && length != 2) return false;
      value->data.u16 = static_cast<uint16_t>(raw);
      return true;
    case Kind::kInt32:
    case Kind::kBool:
      if (length != 0 && length != 4) return false;
      value->data.u32 = static_cast<uint32_t>(raw);
      return true;
    case Kind::kInt64:
    case Kind::kValue16: {
      uint32_t width = ScalarWidth(kind);
      if (length != 0 && length != width) return false;
      if (data == nullptr)
        std::memset(value->data.v16, 0, width);
      else
        std::memcpy(value->data.v16, data, width);
      return true;
    }
    case Kind::kString:
      return SetText(value, static_cast<const char*>(data), length);
    case Kind::kWideString:
      return SetWide(value, static_cast<const char16_t*>(data), length);
    case Kind::kBytes:
      return SetBytes(value, data, length);
    case Kind::kInvalid:
      break;
  }
  return false;
}

uint32_t ptree_value_get(const PtValue* value, void* buffer, uint32_t size) {
  if (value == nullptr) return 0;
  Kind kind = ValueKind(value);
  if (IsArray(value->id)) {
    const PtArray& array = value->data.array;
    if (kind == Kind::kString || kind == Kind::kWideString || kind == Kind::kBytes) {
      // The elements one after another, as far as they fit.
      uint32_t total = 0;
      for (uint32_t i = 0; i < array.count; ++i) {
        uint32_t need = ptree_array_get(value, i, nullptr, 0);
        if (buffer != nullptr) {
          // Stops at the first element that doesn't fit. For the texts ab and cde the sizes are 3
          // and 4; a buffer of 5 gets just the first and the result is 3, while a null buffer
          // gives 7.
          if (total + need > size) break;
          ptree_array_get(value, i, static_cast<uint8_t*>(buffer) + total, need);
        }
        total += need;
      }
      return total;
    }
    return ptree_array_get(value, 0, buffer, size);
  }
  switch (kind) {
    case Kind::kString: {
      if (value->data.str == nullptr) return 0;
      auto full = static_cast<uint32_t>(std::strlen(value->data.str)) + 1;
      return CopyOutText(value->data.str, full, 1, buffer, size);
    }
    case Kind::kWideString: {
      if (value->data.wstr == nullptr) return 0;
      uint32_t full = WideByteLength(value->data.wstr) + 2;
      return CopyOutText(value->data.wstr, full, 2, buffer, size);
    }
    case Kind::kBytes: {
      uint32_t full = value->data.bytes.length;
      if (buffer != nullptr && full > 0) std::memcpy(buffer, value->data.bytes.data, full < size ? full : size);
      return full;
    }
    case Kind::kNone:
    case Kind::kInvalid:
      return 0;
    default: {
      uint32_t width = ScalarWidth(kind);
      if (buffer == nullptr) return width;
      // Numbers aren't cut: a size other than the exact width copies nothing and gives 0.
      if (size != width) return 0;
      std::memcpy(buffer, value->data.v16, width);
      return width;
    }
  }
}

uint32_t ptree_array_count(const PtValue* value) {
  return value != nullptr && IsArray(value->id) ? value->data.array.count : 0;
}

uint32_t ptree_array_step(PtValue* value, uint32_t new_step) {
  if (value == nullptr || !IsArray(value->id)) return 0;
  uint32_t old = value->data.array.step;
  if (new_step != 0) value->data.array.step = static_cast<uint16_t>(new_step);
  return old;
}

bool ptree_array_reserve(PtValue* value, uint32_t extra) {
  if (value == nullptr || !IsArray(value->id)) return false;
  PtArray& array = value->data.array;
  // Added in 64 bits, so count plus extra can't wrap before the limit is checked.
  uint64_t needed = static_cast<uint64_t>(array.count) + extra;
  if (needed <= array.capacity) return true;
  if (needed > 0x1000000) return false;  // far beyond anything a stream can hold
  uint64_t step = array.step == 0 ? 1 : array.step;
  uint64_t capacity = array.capacity;
  // Grows in whole steps: with capacity 4, 7 needed and step 8, (3 + 7) / 8 * 8 adds 8 and gives
  // 12.
  capacity += (needed - capacity + step - 1) / step * step;
  auto* block = static_cast<uint8_t*>(ptree_alloc_node(static_cast<size_t>(capacity * array.width)));
  if (block == nullptr) return false;
  size_t used = static_cast<size_t>(array.count) * array.width;
  // Elements are copied byte for byte, so ownership of their texts moves to the new block, and
  // just the old block is freed.
  if (used > 0) std::memcpy(block, array.elements, used);
  std::memset(block + used, 0, static_cast<size_t>(capacity * array.width) - used);
  ptree_free_node(array.elements);
  array.elements = block;
  array.capacity = static_cast<uint32_t>(capacity);
  return true;
}

// Text and bytes add one element per call, as an owned copy whose pointer is built in element.
// Numbers add length / width elements straight from data, so 10 bytes at width 4 give 2.
bool ptree_array_insert(PtValue* value, int32_t index, const void* data, uint32_t length) {
  if (value == nullptr || !IsArray(value->id)) return false;
  PtArray& array = value->data.array;
  Kind kind = ValueKind(value);
  uint8_t element[sizeof(PtBytes)] = {};
  uint32_t n;
  if (kind == Kind::kString) {
    const char* text = static_cast<const char*>(data);
    // A given length may include one terminator, which is dropped because CopyText adds its own.
    if (length == 0 && text != nullptr)
      length = static_cast<uint32_t>(std::strlen(text));
    else if (length > 0 && text != nullptr && text[length - 1] == '\0')
      --length;
    char* copy = text != nullptr ? CopyText(text, length) : nullptr;
    if (text != nullptr && copy == nullptr) return false;
    std::memcpy(element, &copy, sizeof(copy));
    n = 1;
  } else if (kind == Kind::kWideString) {
    const auto* text = static_cast<const char16_t*>(data);
    if (length == 0 && text != nullptr)
      length = WideByteLength(text);
    else if (length >= 2 && text != nullptr && text[length / 2 - 1] == 0)
      length = (length / 2 - 1) * 2;
    char16_t* copy = text != nullptr ? CopyWide(text, length) : nullptr;
    if (text != nullptr && copy == nullptr) return false;
    std::memcpy(element, &copy, sizeof(copy));
    n = 1;
  } else if (kind == Kind::kBytes) {
    if (length == 0 || data == nullptr) return false;
    auto* copy = static_cast<uint8_t*>(ptree_alloc_node(length));
    if (copy == nullptr) return false;
    std::memcpy(copy, data, length);
    PtBytes bytes{length, copy};
    std::memcpy(element, &bytes, sizeof(bytes));
    n = 1;
  } else {
    n = length / array.width;
    // Null data or less than one whole element adds nothing and still counts as success.
    if (n == 0 || data == nullptr) return true;
  }
  bool single = kind == Kind::kString || kind == Kind::kWideString || kind == Kind::kBytes;
  if (!ptree_array_reserve(value, n)) {
    // The array hasn't taken over the copy yet, so it must be freed here.
    if (single) FreeElement(kind, element);
    return false;
  }
  uint32_t at = index < 0 || static_cast<uint32_t>(index) > array.count ? array.count : static_cast<uint32_t>(index);
  // Opens a gap of n elements: with 5 present and 2 new ones at index 1, four move from slot 1 to
  // slot 3. The ranges can overlap, hence memmove.
  std::memmove(ElementAt(array, at + n), ElementAt(array, at), static_cast<size_t>(array.count - at) * array.width);
  std::memcpy(ElementAt(array, at), single ? element : data, static_cast<size_t>(n) * array.width);
  array.count += n;
  return true;
}

uint32_t ptree_array_get(const PtValue* value, uint32_t index, void* buffer, uint32_t size) {
  if (value == nullptr || !IsArray(value->id)) return 0;
  const PtArray& array = value->data.array;
  if (index >= array.count) return 0;
  Kind kind = ValueKind(value);
  const uint8_t* element = ElementAt(array, index);
  if (kind == Kind::kString) {
    char* text;
    std::memcpy(&text, element, sizeof(text));
    if (text == nullptr) return 0;
    return CopyOutText(text, static_cast<uint32_t>(std::strlen(text)) + 1, 1, buffer, size);
  }
  if (kind == Kind::kWideString) {
    char16_t* text;
    std::memcpy(&text, element, sizeof(text));
    if (text == nullptr) return 0;
    return CopyOutText(text, WideByteLength(text) + 2, 2, buffer, size);
  }
  if (kind == Kind::kBytes) {
    PtBytes bytes;
    std::memcpy(&bytes, element, sizeof(bytes));
    if (buffer != nullptr && bytes.length > 0)
      std::memcpy(buffer, bytes.data, bytes.length < size ? bytes.length : size);
    return bytes.length;
  }
  // Numbers come as a run from index to the end. With 5 elements of width 4 and index 2 that is 12
  // bytes; a size of 10 is rounded down to 8, so no element is split. With a buffer, the result is
  // what was copied, not the full size.
  uint32_t bytes = (array.count - index) * array.width;
  if (buffer == nullptr) return bytes;
  uint32_t fit = size / array.width * array.width;
  if (fit < bytes) bytes = fit;
  std::memcpy(buffer, element, bytes);
  return bytes;
}

void ptree_array_clear(PtValue* value) {
  if (value == nullptr || !IsArray(value->id)) return;
  PtArray& array = value->data.array;
  Kind kind = ValueKind(value);
  // Texts go first, since their pointers lie in the block that is freed next. Step and width stay,
  // so the array can be filled again.
  for (uint32_t i = 0; i < array.count; ++i) FreeElement(kind, ElementAt(array, i));
  ptree_free_node(array.elements);
  array.elements = nullptr;
  array.count = 0;
  array.capacity = 0;
}

void ptree_value_clear(PtValue* value) {
  if (value == nullptr) return;
  if (IsArray(value->id)) {
    // Returns before the final memset, which would wipe the width and step that the array still
    // needs.
    ptree_array_clear(value);
    return;
  }
  if (Identity(value->id) == kPtEndOfValues) return;  // holds the node, not storage
  switch (ValueKind(value)) {
    case Kind::kString:
      ptree_free_node(value->data.str);
      break;
    case Kind::kWideString:
      ptree_free_node(value->data.wstr);
      break;
    case Kind::kBytes:
      ptree_free_node(value->data.bytes.data);
      break;
    default:
      break;
  }
  // Leaves no pointer to freed memory behind. The id stays, so the value can be set again.
  std::memset(&value->data, 0, sizeof(value->data));
}

}  // namespace zumio
