/* Constant data as the compiler lays it out for a module written in C:
 * tables inside functions and at file scope, tables of pointers (which need
 * relocations in the read-only data itself), structures, a jump table, a
 * mutable static and a constant copied to the stack. "_decode" answers
 * 0x600d when every reading gave what the source says, or the number of
 * the first one that did not. The inputs are read from a global the
 * compiler cannot fold, so every table is read at run time. */
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

u32 inputs[4] = {1, 2, 3, 250};

static const u32 file_table[4] = {0x11, 0x22, 0x33, 0x44};

static u32 local_words(u32 i) {
  static const u32 table[8] = {101, 102, 103, 104, 105, 106, 107, 108};
  return table[i & 7];
}

static u32 local_bytes(u32 i) {
  static const signed char digits[256] = {[0] = -1, ['A'] = 0, ['B'] = 1, ['C'] = 2, [250] = 77, [255] = -2};
  return (u32)(int)digits[i & 255];
}

static u32 local_pointers(u32 i) {
  static const char* const names[] = {"alpha", "beta", "gamma", "delta"};
  return (u32)(u8)names[i & 3][1];
}

struct Named {
  const char* name;
  u16 value;
};

static u32 local_structures(u32 i) {
  static const struct Named named[] = {{"one", 1}, {"two", 2}, {"three", 3}};
  const struct Named* n = &named[i % 3];
  return n->value * 0x100u + (u8)n->name[0];
}

static u32 local_string(u32 i) { return (u8) "a function-local string"[i % 23]; }

static u32 jump_table(u32 i) {
  switch (i) {
    case 0:
      return 5;
    case 1:
      return 9;
    case 2:
      return 13;
    case 3:
      return 77;
    case 4:
      return 99;
    case 5:
      return 1;
    case 6:
      return 3;
    default:
      return 0;
  }
}

static u32 counter(u32 i) {
  static u32 count = 5;
  count += i;
  return count;
}

static u32 on_the_stack(u32 i) {
  const u32 copy[16] = {1, 4, 9, 16, 25, 36, 49, 64, 81, 100, 121, 144, 169, 196, 225, 256};
  return copy[i & 15];
}

u32 decode(void) {
  const u32 a = inputs[0], b = inputs[1], c = inputs[2], d = inputs[3];
  const u32 got[] = {file_table[b],     local_words(c),      local_bytes('A' + b), local_bytes(d),
                     local_pointers(c), local_structures(b), local_string(a),      jump_table(c),
                     counter(a),        counter(b),          on_the_stack(c)};
  const u32 want[] = {0x33, 104, 2, 77, 'e', 0x374, ' ', 77, 6, 8, 16};
  for (u32 k = 0; k < sizeof want / sizeof want[0]; ++k) {
    if (got[k] != want[k]) return k + 1;
  }
  return 0x600d;
}
