/* Inflate (raw deflate streams) for the archive modules. Every code, length
 * and distance is checked; the window is 32 KB and output goes to the entry
 * in window-sized writes, so the engine's write limit bounds what a stream
 * can expand to. */
#include "lib.h"

#define WINDOW 32768u
#define FAST_BITS 10
#define MAX_BITS 15
#define MAX_LITERALS 288
#define MAX_DISTANCES 32

typedef struct {
  u16 count[MAX_BITS + 1];
  u16 symbol[MAX_LITERALS];
  /* symbol | length << 9 for codes of at most FAST_BITS bits; 0 otherwise */
  u16 fast[1u << FAST_BITS];
} Huffman;

typedef struct {
  Source *source;
  EntryOut *out;
  u32 start;     /* source position of the stream's first byte */
  u32 before;    /* bytes of the input buffers before the current one */
  u32 in_pos, in_len;
  u32 bits, bit_count;
  u32 window_pos;
  int wrapped;   /* the window was written out once: every distance is in it */
  int error;
} Inflater;

/* Large state lives in the module's data: a call extracts one entry at a
 * time, and nothing survives between calls. */
static u8 input[16384];
static u8 window[WINDOW];
static Huffman literal_codes, distance_codes, length_codes;
/* The fixed codes are built once: most small entries use them. */
static Huffman fixed_literals, fixed_distances;
static int fixed_built = 0;

static const u16 length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
static const u8 length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static const u16 distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static const u8 distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
static const u8 length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

/* Tops up the bit buffer to at least `need` bits (at most 25); 0 when the
 * input ended first. */
static int fill(Inflater *s, u32 need) {
  while (s->bit_count < need) {
    if (s->in_pos == s->in_len) {
      s->before += s->in_len;
      s->in_len = source_read(s->source, input, sizeof input);
      s->in_pos = 0;
      if (s->in_len == 0) return 0;
    }
    s->bits |= (u32)input[s->in_pos++] << s->bit_count;
    s->bit_count += 8;
  }
  return 1;
}

static u32 take(Inflater *s, u32 count) {
  if (count == 0) return 0;
  if (!fill(s, count)) {
    s->error = INFLATE_DAMAGED;
    return 0;
  }
  const u32 value = s->bits & ((1u << count) - 1);
  s->bits >>= count;
  s->bit_count -= count;
  return value;
}

static u32 reverse(u32 code, u32 length) {
  u32 out = 0;
  while (length--) {
    out = out << 1 | (code & 1);
    code >>= 1;
  }
  return out;
}

/* Canonical code from code lengths; 0 when over-subscribed. Incomplete
 * codes are allowed: their unused patterns fail when met. */
static int build(Huffman *h, const u8 *lengths, u32 n) {
  u16 offsets[MAX_BITS + 2];
  u32 next_code[MAX_BITS + 1];
  u32 len, symbol;
  memset(h->count, 0, sizeof h->count);
  memset(h->fast, 0, sizeof h->fast);
  for (symbol = 0; symbol < n; ++symbol) h->count[lengths[symbol]]++;
  h->count[0] = 0;
  int left = 1;
  for (len = 1; len <= MAX_BITS; ++len) {
    left = left * 2 - h->count[len];
    if (left < 0) return 0;
  }
  offsets[1] = 0;
  for (len = 1; len <= MAX_BITS; ++len) offsets[len + 1] = (u16)(offsets[len] + h->count[len]);
  u32 code = 0;
  next_code[0] = 0;
  for (len = 1; len <= MAX_BITS; ++len) {
    code = (code + h->count[len - 1]) << 1;
    next_code[len] = code;
  }
  for (symbol = 0; symbol < n; ++symbol) {
    len = lengths[symbol];
    if (len == 0) continue;
    h->symbol[offsets[len]++] = (u16)symbol;
    if (len <= FAST_BITS) {
      const u32 pattern = reverse(next_code[len], len);
      for (u32 fill_at = pattern; fill_at < (1u << FAST_BITS); fill_at += 1u << len) {
        h->fast[fill_at] = (u16)(symbol | len << 9);
      }
    }
    next_code[len]++;
  }
  return 1;
}

/* One symbol; -1 on a bad code or the end of the input. */
static int decode(Inflater *s, const Huffman *h) {
  fill(s, MAX_BITS); /* may stop short near the end; checked below */
  const u32 entry = h->fast[s->bits & ((1u << FAST_BITS) - 1)];
  if (entry != 0) {
    const u32 len = entry >> 9;
    if (len > s->bit_count) return -1;
    s->bits >>= len;
    s->bit_count -= len;
    return (int)(entry & 0x1ff);
  }
  /* Longer codes, bit by bit (first code and index of each length). */
  u32 code = 0, first = 0, index = 0, bits = s->bits;
  for (u32 len = 1; len <= MAX_BITS && len <= s->bit_count; ++len) {
    code |= bits & 1;
    bits >>= 1;
    const u32 count = h->count[len];
    if (code - first < count) {
      s->bits >>= len;
      s->bit_count -= len;
      return h->symbol[index + code - first];
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

/* Writes out the full window. */
static int flush_window(Inflater *s) {
  s->wrapped = 1;
  if (entry_write(s->out, window, WINDOW)) return 1;
  s->error = INFLATE_WRITE;
  return 0;
}

static int put(Inflater *s, u8 byte) {
  window[s->window_pos] = byte;
  s->window_pos = (s->window_pos + 1) & (WINDOW - 1);
  return s->window_pos != 0 || flush_window(s);
}

static int stored_block(Inflater *s) {
  /* Drop the bits up to the byte boundary. */
  take(s, s->bit_count & 7);
  u32 length = take(s, 16);
  const u32 check = take(s, 16);
  if (s->error) return 0;
  if ((length ^ 0xffff) != check) return 0;
  /* Whole bytes read ahead into the bit buffer come first. */
  for (; length && s->bit_count >= 8; --length) {
    if (!put(s, (u8)take(s, 8))) return 0;
  }
  while (length) {
    if (s->in_pos == s->in_len) {
      s->before += s->in_len;
      s->in_len = source_read(s->source, input, sizeof input);
      s->in_pos = 0;
      if (s->in_len == 0) return 0;
    }
    u32 n = s->in_len - s->in_pos;
    if (n > length) n = length;
    if (n > WINDOW - s->window_pos) n = WINDOW - s->window_pos;
    memcpy(window + s->window_pos, input + s->in_pos, n);
    s->in_pos += n;
    s->window_pos = (s->window_pos + n) & (WINDOW - 1);
    length -= n;
    if (s->window_pos == 0 && !flush_window(s)) return 0;
  }
  return 1;
}

/* The symbols of one block. Every store of emulated code is costly, so the
 * bit buffer and the window position live in locals here and go back to
 * the state only around the slow paths (refills, long codes, flushes). */
#define SAVE() (s->bits = bits, s->bit_count = count, s->in_pos = in_pos, s->window_pos = wpos)
#define LOAD() (bits = s->bits, count = s->bit_count, in_pos = s->in_pos, wpos = s->window_pos)
/* With four input bytes at hand, one 32-bit load tops the buffer up to at
 * least 25 bits (the whole bytes that fit); else byte by byte. */
#define NEED(n)                                                                \
  do {                                                                         \
    if (count < (n) && in_pos + 4 <= s->in_len) {                             \
      bits |= *(const unaligned_u32 *)(input + in_pos) << count;               \
      in_pos += (31 - count) >> 3;                                             \
      count |= 24;                                                             \
    }                                                                          \
    while (count < (n) && in_pos < s->in_len) {                                \
      bits |= (u32)input[in_pos++] << count;                                   \
      count += 8;                                                              \
    }                                                                          \
    if (count < (n)) {                                                         \
      SAVE();                                                                  \
      fill(s, (n)); /* may stop short at the end; checked where bits are used */ \
      LOAD();                                                                  \
    }                                                                          \
  } while (0)
#define DROP(n) (bits >>= (n), count -= (n))
/* One symbol of a code: the fast table, else bit by bit (-1: a bad code). */
#define DECODE(code, out)                                                      \
  do {                                                                         \
    NEED(MAX_BITS);                                                            \
    const u32 entry_ = (code)->fast[bits & ((1u << FAST_BITS) - 1)];           \
    if (entry_ != 0 && (entry_ >> 9) <= count) {                               \
      DROP(entry_ >> 9);                                                       \
      (out) = (int)(entry_ & 0x1ff);                                           \
    } else {                                                                   \
      SAVE();                                                                  \
      (out) = decode(s, (code));                                               \
      LOAD();                                                                  \
    }                                                                          \
  } while (0)
/* `n` extra bits of a length or distance. */
#define EXTRA(n, out)                                                          \
  do {                                                                         \
    NEED(n);                                                                   \
    if (count < (n)) goto fail;                                                \
    (out) = bits & ((1u << (n)) - 1);                                          \
    DROP(n);                                                                   \
  } while (0)

static int codes(Inflater *s, const Huffman *literals, const Huffman *distances) {
  u32 bits, count, in_pos, wpos;
  LOAD();
  for (;;) {
    int symbol;
    DECODE(literals, symbol);
    if (symbol < 0) goto fail;
    if (symbol < 256) {
      window[wpos] = (u8)symbol;
      wpos = (wpos + 1) & (WINDOW - 1);
      if (wpos == 0 && !flush_window(s)) goto fail;
      continue;
    }
    if (symbol == 256) {
      SAVE();
      return 1;
    }
    const u32 l = (u32)symbol - 257;
    if (l >= 29) goto fail;
    u32 extra;
    EXTRA(length_extra[l], extra);
    u32 length = length_base[l] + extra;
    int d;
    DECODE(distances, d);
    if (d < 0 || d >= 30) goto fail;
    EXTRA(distance_extra[d], extra);
    const u32 distance = distance_base[d] + extra;
    if (!s->wrapped && distance > wpos) goto fail;
    u32 from = (wpos - distance) & (WINDOW - 1);
    if (wpos + length < WINDOW && from + length <= WINDOW) {
      /* Neither end wraps: a plain copy, four bytes at a time when the
       * source lies at least four bytes back (an overlap repeats bytes). */
      u8 *to = window + wpos;
      const u8 *at = window + from;
      wpos += length;
      if (distance >= 4) {
        for (; length >= 4; length -= 4, to += 4, at += 4) *(unaligned_u32 *)to = *(const unaligned_u32 *)at;
      }
      while (length--) *to++ = *at++;
      continue;
    }
    while (length--) {
      window[wpos] = window[from];
      wpos = (wpos + 1) & (WINDOW - 1);
      from = (from + 1) & (WINDOW - 1);
      if (wpos == 0 && !flush_window(s)) goto fail;
    }
  }
fail:
  SAVE();
  return 0;
}

static int fixed_block(Inflater *s) {
  if (!fixed_built) {
    u8 lengths[MAX_LITERALS + MAX_DISTANCES];
    u32 i;
    for (i = 0; i < 144; ++i) lengths[i] = 8;
    for (; i < 256; ++i) lengths[i] = 9;
    for (; i < 280; ++i) lengths[i] = 7;
    for (; i < MAX_LITERALS; ++i) lengths[i] = 8;
    for (i = 0; i < MAX_DISTANCES; ++i) lengths[MAX_LITERALS + i] = 5;
    build(&fixed_literals, lengths, MAX_LITERALS);
    build(&fixed_distances, lengths + MAX_LITERALS, MAX_DISTANCES);
    fixed_built = 1;
  }
  return codes(s, &fixed_literals, &fixed_distances);
}

static int dynamic_block(Inflater *s) {
  u8 lengths[MAX_LITERALS + MAX_DISTANCES];
  const u32 literals = take(s, 5) + 257;
  const u32 distances = take(s, 5) + 1;
  const u32 code_lengths = take(s, 4) + 4;
  if (s->error || literals > 286 || distances > 30) return 0;
  u32 i;
  for (i = 0; i < 19; ++i) lengths[length_order[i]] = i < code_lengths ? (u8)take(s, 3) : 0;
  if (s->error || !build(&length_codes, lengths, 19)) return 0;
  for (i = 0; i < literals + distances;) {
    const int symbol = decode(s, &length_codes);
    if (symbol < 0) return 0;
    if (symbol < 16) {
      lengths[i++] = (u8)symbol;
      continue;
    }
    u8 value = 0;
    u32 repeat;
    if (symbol == 16) {
      if (i == 0) return 0;
      value = lengths[i - 1];
      repeat = 3 + take(s, 2);
    } else if (symbol == 17) {
      repeat = 3 + take(s, 3);
    } else {
      repeat = 11 + take(s, 7);
    }
    if (s->error || i + repeat > literals + distances) return 0;
    while (repeat--) lengths[i++] = value;
  }
  if (lengths[256] == 0) return 0;
  if (!build(&literal_codes, lengths, literals) || !build(&distance_codes, lengths + literals, distances)) return 0;
  return codes(s, &literal_codes, &distance_codes);
}

int inflate(Source *source, EntryOut *out) {
  Inflater s;
  memset(&s, 0, sizeof s);
  s.source = source;
  s.out = out;
  s.start = source->position;
  u32 last;
  do {
    last = take(&s, 1);
    const u32 type = take(&s, 2);
    int ok;
    if (s.error) break;
    if (type == 0) {
      ok = stored_block(&s);
    } else if (type == 1) {
      ok = fixed_block(&s);
    } else if (type == 2) {
      ok = dynamic_block(&s);
    } else {
      ok = 0;
    }
    if (!ok) {
      if (!s.error) s.error = INFLATE_DAMAGED;
      break;
    }
  } while (!last);
  if (s.error != INFLATE_WRITE && s.window_pos != 0 && !entry_write(out, window, s.window_pos)) s.error = INFLATE_WRITE;
  /* Whole bytes still in the bit buffer were read ahead, not used. */
  source->position = s.start + s.before + s.in_pos - s.bit_count / 8;
  return s.error;
}
