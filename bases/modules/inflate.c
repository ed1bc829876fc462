/* Inflate (raw deflate streams) for the archive modules. Every code, length
 * and distance is checked. Output gathers in a buffer that keeps the last
 * 32 KB as history and goes to the entry in large writes, so the engine's
 * write limit bounds what a stream can expand to.
 *
 * Each emulated instruction costs, a memory access and a branch most, so
 * the symbols are decoded by a fast loop while input and output have room
 * for the largest symbol (no bound checks inside), with table entries that
 * hold what a code means (a literal, or a length or distance base and its
 * extra bits), and by a careful one symbol at a time otherwise. */
#include "lib.h"

#define HISTORY 32768u
#define OUT_SIZE 262144u
/* At or past it the output slides: one symbol adds at most 258 bytes, and
 * a copy by words up to 7 more. */
#define OUT_LIMIT (OUT_SIZE - 512u)
#define FAST_BITS 9
#define FAST_MASK ((1u << FAST_BITS) - 1)
#define MAX_BITS 15
#define MAX_LITERALS 288
#define MAX_DISTANCES 32
/* Input the fast loop may read for one symbol: 48 bits, and a word. */
#define FAST_INPUT 12u

/* What a code means, as the fast loop uses it:
 *   bits 0-3   the code's length (0 in a fast-table slot of a longer code)
 *   bits 4-7   the extra bits that follow it (a length or distance)
 *   bit 8      a literal
 *   bit 9      for the careful loop: a longer code, the end of the block,
 *              or a symbol without meaning
 *   bits 16-31 the literal, or the base of the length or distance */
#define E_LITERAL 0x100u
#define E_SLOW 0x200u
#define E_END 0x400u
#define E_BAD 0x800u

enum { KIND_LITERALS, KIND_DISTANCES, KIND_CODE_LENGTHS };

typedef struct {
  u16 count[MAX_BITS + 1];
  u16 symbol[MAX_LITERALS];
  u16 first[MAX_BITS + 1]; /* the first code of each length */
  u16 index[MAX_BITS + 1]; /* where the symbols of each length begin */
  u32 kind;
  /* by the next FAST_BITS input bits: the meaning and length of a code of
   * at most FAST_BITS bits, E_SLOW for a longer one */
  u32 fast[1u << FAST_BITS];
} Huffman;

typedef struct {
  Source* source;
  EntryOut* out;
  u32 start;  /* source position of the stream's first byte */
  u32 before; /* bytes of the input buffers before the current one */
  u32 in_pos, in_len;
  u32 bits, bit_count;
  u32 out_pos; /* output[0, out_pos): history and new output */
  u32 written; /* output[0, written) went to the entry (or is history) */
  int error;
} Inflater;

/* Large state lives in the module's data: a call extracts one entry at a
 * time, and nothing survives between calls. */
static u8 input[16384];
static u8 output[OUT_SIZE];
static Huffman literal_codes, distance_codes, length_codes;
/* The fixed codes are built once (most small entries use them) and copied
 * into literal_codes and distance_codes for a block. */
static Huffman fixed_literals, fixed_distances;
static int fixed_built = 0;
/* FAST_BITS input bits as the first bits of a code, first bit highest. */
static u16 reversed[1u << FAST_BITS];
static int reversed_built = 0;

static const u16 length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
static const u8 length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static const u16 distance_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                      33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static const u8 distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
static const u8 length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

/* Tops up the bit buffer to at least `need` bits (at most 25); 0 when the
 * input ended first. */
static int fill(Inflater* s, u32 need) {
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

static u32 take(Inflater* s, u32 count) {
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

static inline u32 meaning(u32 symbol, u32 kind) {
  if (kind == KIND_DISTANCES) {
    return symbol < 30 ? (u32)distance_base[symbol] << 16 | (u32)distance_extra[symbol] << 4 : E_SLOW | E_BAD;
  }
  if (symbol < 256 || kind == KIND_CODE_LENGTHS) return E_LITERAL | symbol << 16;
  if (symbol == 256) return E_SLOW | E_END;
  if (symbol < 286) return (u32)length_base[symbol - 257] << 16 | (u32)length_extra[symbol - 257] << 4;
  return E_SLOW | E_BAD;
}

/* Canonical code from code lengths; 0 when over-subscribed. Incomplete
 * codes are allowed: their unused patterns fail when met. */
static int build(Huffman* h, const u8* lengths, u32 n, u32 kind) {
  u32 next_code[MAX_BITS + 1];
  u32 len, symbol;
  memset(h->count, 0, sizeof h->count);
  for (symbol = 0; symbol < n; ++symbol) h->count[lengths[symbol]]++;
  h->count[0] = 0;
  int left = 1;
  for (len = 1; len <= MAX_BITS; ++len) {
    left = left * 2 - h->count[len];
    if (left < 0) return 0;
  }
  u32 code = 0, index = 0;
  for (len = 1; len <= MAX_BITS; ++len) {
    code = (code + h->count[len - 1]) << 1;
    next_code[len] = code;
    h->first[len] = (u16)code;
    h->index[len] = (u16)index;
    index += h->count[len];
  }
  h->kind = kind;
  u16 at[MAX_BITS + 1];
  memcpy(at, h->index, sizeof at);
  for (symbol = 0; symbol < n; ++symbol) {
    len = lengths[symbol];
    if (len == 0) continue;
    h->symbol[at[len]++] = (u16)symbol;
    if (len <= FAST_BITS) {
      /* The code's slots: its bits first (as they come), any bits after. */
      const u32 entry = meaning(symbol, kind) | len;
      for (u32 slot = reversed[next_code[len] << (FAST_BITS - len)]; slot < (1u << FAST_BITS); slot += 1u << len) {
        h->fast[slot] = entry;
      }
    }
    next_code[len]++;
  }
  /* The codes of at most FAST_BITS bits take the first-bits patterns below
   * the next code of FAST_BITS bits, in order; the patterns from there on
   * begin longer codes or none. */
  for (u32 prefix = next_code[FAST_BITS]; prefix < (1u << FAST_BITS); ++prefix) h->fast[reversed[prefix]] = E_SLOW;
  return 1;
}

/* The meaning and length of a code longer than FAST_BITS at the bottom of
 * `bits` (at least MAX_BITS of them), from its first FAST_BITS bits on;
 * E_SLOW | E_BAD when the bits begin no code. */
static u32 long_code(const Huffman* h, u32 bits) {
  u32 code = reversed[bits & FAST_MASK];
  bits >>= FAST_BITS;
  for (u32 len = FAST_BITS + 1; len <= MAX_BITS; ++len) {
    code = code << 1 | (bits & 1);
    bits >>= 1;
    const u32 offset = code - h->first[len];
    if (offset < h->count[len]) return meaning(h->symbol[h->index[len] + offset], h->kind) | len;
  }
  return E_SLOW | E_BAD;
}

/* The meaning of the next code (its bits dropped), for the careful loop
 * and the code lengths of a block's header; E_SLOW | E_BAD for a bad code
 * or one cut by the end of the input. */
static u32 next_code(Inflater* s, const Huffman* h) {
  fill(s, MAX_BITS); /* may stop short near the end; checked below */
  u32 e = h->fast[s->bits & FAST_MASK];
  if ((e & 15) == 0) e = long_code(h, s->bits);
  const u32 len = e & 15;
  if (len == 0 || len > s->bit_count) return E_SLOW | E_BAD;
  s->bits >>= len;
  s->bit_count -= len;
  return e;
}

/* Writes out the output after the history and keeps the last HISTORY
 * bytes as the new history. */
static int slide(Inflater* s) {
  if (!entry_write(s->out, output + s->written, s->out_pos - s->written)) {
    s->error = INFLATE_WRITE;
    return 0;
  }
  memmove(output, output + s->out_pos - HISTORY, HISTORY);
  s->out_pos = HISTORY;
  s->written = HISTORY;
  return 1;
}

static int stored_block(Inflater* s) {
  /* Drop the bits up to the byte boundary. */
  take(s, s->bit_count & 7);
  u32 length = take(s, 16);
  const u32 check = take(s, 16);
  if (s->error) return 0;
  if ((length ^ 0xffff) != check) return 0;
  /* Whole bytes read ahead into the bit buffer come first (at most four:
   * the buffer has room past OUT_LIMIT). */
  for (; length && s->bit_count >= 8; --length) output[s->out_pos++] = (u8)take(s, 8);
  while (length) {
    if (s->out_pos >= OUT_LIMIT && !slide(s)) return 0;
    if (s->in_pos == s->in_len) {
      s->before += s->in_len;
      s->in_len = source_read(s->source, input, sizeof input);
      s->in_pos = 0;
      if (s->in_len == 0) return 0;
    }
    u32 n = s->in_len - s->in_pos;
    if (n > length) n = length;
    if (n > OUT_LIMIT - s->out_pos) n = OUT_LIMIT - s->out_pos;
    memcpy(output + s->out_pos, input + s->in_pos, n);
    s->in_pos += n;
    s->out_pos += n;
    length -= n;
  }
  return 1;
}

/* The 32 input bits from bit `p` of the input on (p counts bits from
 * input[0]): at least 25 of them are the stream's. */
#define PEEK(p) (*(const unaligned_u32*)(input + ((p) >> 3)) >> ((p)&7))

/* Symbols while at least FAST_INPUT input bytes are left and the output
 * is below OUT_LIMIT. Returns 0 where the careful loop must go on (the end
 * of the block, a symbol without meaning, the end of the room), -1 when
 * the stream is damaged. The bits of the buffer must all come from the
 * current input.
 *
 * Instead of a bit buffer it keeps one number, the position of the next
 * bit, and reads the word there for each code: i386 has few registers, and
 * a value that does not fit in them costs a load and a store of emulated
 * code. For the same reason it decodes with the block's codes in
 * literal_codes and distance_codes, whose tables lie at fixed addresses. */
static int fast_codes(Inflater* s) {
  u32 p = 8 * s->in_pos - s->bit_count;
  const u32 p_last = 8 * (s->in_len - FAST_INPUT);
  u8* o = output + s->out_pos;
  int result = 0;
  while (p <= p_last && o < output + OUT_LIMIT) {
    u32 w = PEEK(p);
    u32 e = literal_codes.fast[w & FAST_MASK];
    if (e & E_SLOW) {
      if (e & (E_END | E_BAD)) break;
      e = long_code(&literal_codes, w);
      if (e & E_SLOW) break;
    }
    p += e & 15;
    if (e & E_LITERAL) {
      *o++ = (u8)(e >> 16);
      /* Ten bits of the word are left at least (25 less a code of at most
       * 15): a second literal of a short code is taken from them, without
       * reading the input again. */
      w >>= e & 15;
      e = literal_codes.fast[w & FAST_MASK];
      if ((e & (E_LITERAL | E_SLOW)) == E_LITERAL) {
        p += e & 15;
        *o++ = (u8)(e >> 16);
      }
      continue;
    }
    /* A length code and its extra bits take at most 20 of the 25 bits. */
    u32 extra = (e >> 4) & 15;
    const u32 length = (e >> 16) + ((w >> (e & 15)) & ((1u << extra) - 1));
    p += extra;
    w = PEEK(p);
    u32 d = distance_codes.fast[w & FAST_MASK];
    if (d & E_SLOW) {
      if (!(d & E_BAD)) d = long_code(&distance_codes, w);
      if (d & E_SLOW) {
        result = -1;
        break;
      }
      /* A long code and 13 extra bits may need more than the word. */
      p += d & 15;
      w = PEEK(p);
    } else {
      /* A short code and its extra bits take at most 22 of the 25 bits. */
      p += d & 15;
      w >>= d & 15;
    }
    extra = (d >> 4) & 15;
    const u32 distance = (d >> 16) + (w & ((1u << extra) - 1));
    p += extra;
    if (distance > (u32)(o - output)) {
      result = -1;
      break;
    }
    /* Words where the source lies far enough back (an overlap repeats
     * bytes); the copy may run up to 7 bytes past the match, into room
     * the next symbols overwrite. */
    u8* to = o;
    const u8* from = o - distance;
    o += length;
    if (distance >= 8) {
      do {
        ((unaligned_u32*)to)[0] = ((const unaligned_u32*)from)[0];
        ((unaligned_u32*)to)[1] = ((const unaligned_u32*)from)[1];
        to += 8;
        from += 8;
      } while (to < o);
    } else if (distance >= 4) {
      do {
        *(unaligned_u32*)to = *(const unaligned_u32*)from;
        to += 4;
        from += 4;
      } while (to < o);
    } else if (distance == 1) {
      const u32 run = *from * 0x01010101u;
      do {
        *(unaligned_u32*)to = run;
        to += 4;
      } while (to < o);
    } else {
      do *to++ = *from++;
      while (to < o);
    }
  }
  /* Back to the bit buffer: the rest of the byte that holds bit p. */
  s->in_pos = p >> 3;
  s->bits = 0;
  s->bit_count = 0;
  if (p & 7) {
    s->bits = (u32)input[s->in_pos++] >> (p & 7);
    s->bit_count = 8 - (p & 7);
  }
  s->out_pos = (u32)(o - output);
  return result;
}

/* Results of one careful symbol. */
enum { STEP_MORE, STEP_END, STEP_FAIL };

static int careful_symbol(Inflater* s, const Huffman* literals, const Huffman* distances) {
  const u32 e = next_code(s, literals);
  if (e & E_LITERAL) {
    output[s->out_pos++] = (u8)(e >> 16);
    return STEP_MORE;
  }
  if (e & E_END) return STEP_END;
  if (e & E_BAD) return STEP_FAIL;
  const u32 length = (e >> 16) + take(s, (e >> 4) & 15);
  const u32 d = next_code(s, distances);
  if (d & E_BAD) return STEP_FAIL;
  const u32 distance = (d >> 16) + take(s, (d >> 4) & 15);
  if (s->error || distance > s->out_pos) return STEP_FAIL;
  for (u32 i = 0; i < length; ++i, ++s->out_pos) output[s->out_pos] = output[s->out_pos - distance];
  return STEP_MORE;
}

/* The symbols of one block (its codes in literal_codes and
 * distance_codes): fast while it can, else one careful symbol. */
static int codes(Inflater* s) {
  const Huffman *const literals = &literal_codes, *const distances = &distance_codes;
  for (;;) {
    if (s->out_pos >= OUT_LIMIT && !slide(s)) return 0;
    /* The fast loop reads the input where the bit buffer's bits came from:
     * not while they are the last bits of the previous input block. */
    if (s->in_len - s->in_pos >= FAST_INPUT && 8 * s->in_pos >= s->bit_count) {
      if (fast_codes(s) < 0) return 0;
      if (s->out_pos >= OUT_LIMIT) continue;
    }
    const int step = careful_symbol(s, literals, distances);
    if (step != STEP_MORE) return step == STEP_END;
  }
}

static int fixed_block(Inflater* s) {
  if (!fixed_built) {
    u8 lengths[MAX_LITERALS + MAX_DISTANCES];
    u32 i;
    for (i = 0; i < 144; ++i) lengths[i] = 8;
    for (; i < 256; ++i) lengths[i] = 9;
    for (; i < 280; ++i) lengths[i] = 7;
    for (; i < MAX_LITERALS; ++i) lengths[i] = 8;
    for (i = 0; i < MAX_DISTANCES; ++i) lengths[MAX_LITERALS + i] = 5;
    build(&fixed_literals, lengths, MAX_LITERALS, KIND_LITERALS);
    build(&fixed_distances, lengths + MAX_LITERALS, MAX_DISTANCES, KIND_DISTANCES);
    fixed_built = 1;
  }
  memcpy(&literal_codes, &fixed_literals, sizeof literal_codes);
  memcpy(&distance_codes, &fixed_distances, sizeof distance_codes);
  return codes(s);
}

static int dynamic_block(Inflater* s) {
  u8 lengths[MAX_LITERALS + MAX_DISTANCES];
  const u32 literals = take(s, 5) + 257;
  const u32 distances = take(s, 5) + 1;
  const u32 code_lengths = take(s, 4) + 4;
  if (s->error || literals > 286 || distances > 30) return 0;
  u32 i;
  for (i = 0; i < 19; ++i) lengths[length_order[i]] = i < code_lengths ? (u8)take(s, 3) : 0;
  if (s->error || !build(&length_codes, lengths, 19, KIND_CODE_LENGTHS)) return 0;
  for (i = 0; i < literals + distances;) {
    const u32 code = next_code(s, &length_codes);
    if (code & E_BAD) return 0;
    const u32 symbol = code >> 16;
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
  if (!build(&literal_codes, lengths, literals, KIND_LITERALS) ||
      !build(&distance_codes, lengths + literals, distances, KIND_DISTANCES)) {
    return 0;
  }
  return codes(s);
}

int inflate(Source* source, EntryOut* out) {
  Inflater s;
  if (!reversed_built) {
    for (u32 i = 0; i < (1u << FAST_BITS); ++i) reversed[i] = (u16)reverse(i, FAST_BITS);
    reversed_built = 1;
  }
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
  if (s.error != INFLATE_WRITE && s.out_pos > s.written &&
      !entry_write(out, output + s.written, s.out_pos - s.written)) {
    s.error = INFLATE_WRITE;
  }
  /* Whole bytes still in the bit buffer were read ahead, not used. */
  source->position = s.start + s.before + s.in_pos - s.bit_count / 8;
  return s.error;
}
