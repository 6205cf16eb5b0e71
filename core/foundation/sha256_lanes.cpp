/*
 * Computes SHA-256 digests of files and provides the block compression in three forms: a portable
 * scalar loop, one using the x86 SHA instructions, and one that runs sixteen independent messages
 * side by side in AVX-512 vectors. The processor's features are probed once and cached;
 * sha256_blocks() picks the SHA-instruction path when present. hash_files_in_lanes() takes file
 * indices from a counter shared through an atomic, gives each of sixteen lanes its own file and
 * buffer, and advances all busy lanes together by the fewest whole blocks any of them holds. When
 * no files are left to claim and few lanes are still busy, it finishes those lanes one at a time
 * through sha256_blocks(). Digests and read errors land in the caller's vector at each file's
 * index.
 */
#include "core/foundation/sha256_lanes.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "platform/fs.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Defined only for x86-64 under GCC or Clang; the feature probe and both vector paths sit behind
// it, so other builds compress with sha256_blocks_portable() and hash_files_in_lanes() returns
// false at once.
#define KIVO_X86_LANES 1
#include <cpuid.h>
// The compiler's own vector headers start some results from an undefined value on purpose, which
// its flow analysis reports as a use before assignment.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

namespace kivo::update_install::detail {

namespace pf = kivo::platform;

namespace {

// One constant per round, indexed by the round number 0 to 63. The 64-byte alignment matters:
// sha256_blocks_sha() reads four entries at a time with an aligned 16-byte load.
alignas(64) constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `lanes` allows sha256_x16(), `sha` allows sha256_blocks_sha(); both stay false in builds without
// KIVO_X86_LANES.
struct Cpu {
  bool lanes = false;
  bool sha = false;
};

// Reads the feature bits of cpuid leaves 1 and 7; each early return leaves both flags false.
// xgetbv is issued only when osxsave is reported, otherwise xcr0 stays 0 and `lanes` cannot become
// true.
Cpu detect() noexcept {
  Cpu cpu;
#ifdef KIVO_X86_LANES
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return cpu;
  const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1, osxsave = (c >> 27) & 1;
  // Leaf 7 can only be queried when the highest supported leaf is at least 7.
  if (__get_cpuid_max(0, nullptr) < 7) return cpu;
  __cpuid_count(7, 0, a, b, c, d);
  const bool avx512f = (b >> 16) & 1, sha = (b >> 29) & 1, avx512bw = (b >> 30) & 1;
  std::uint64_t xcr0 = 0;
  if (osxsave) {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
  }
  // The system must save the vector, upper-half and mask registers on a thread switch.
  constexpr std::uint64_t kZmmState = 0xE6;
  // Processor support alone is not enough: the operating-system state in xcr0 must also cover
  // every bit of kZmmState.
  cpu.lanes = avx512f && avx512bw && (xcr0 & kZmmState) == kZmmState;
  cpu.sha = sha && ssse3 && sse41;
#endif
  return cpu;
}

// A function-local static, so detect() runs once, under the language's thread-safe initialisation,
// and every hashing thread reads the same result.
const Cpu& cpu() noexcept {
  static const Cpu found = detect();
  return found;
}

// `n` must lie in 1..31, since a shift by 32 is undefined; the callers here use 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Big-endian: bytes 01 02 03 04 give 0x01020304, the word order SHA-256 reads from a block.
std::uint32_t load_be(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

#ifdef KIVO_X86_LANES

// The Windows ABI only promises a 16-byte aligned stack, and the compiler cannot realign it there:
// the state is therefore read and written with unaligned moves, and the vectors that do not fit
// the 32 registers are spilled with unaligned moves too (checked in the Windows object code).
// Arrays of vectors are indexed only by constants after unrolling, so they live in registers.
#define KIVO_LANES_TARGET __attribute__((target("avx512f,avx512bw")))

// Takes sixteen rows, row i holding the sixteen 32-bit words of lane i's block, and leaves vector
// t holding word t of every lane, lane i in element i. This is the layout the rounds and
// state[word][lane] expect. The work is done in three stages: 32-bit unpacks, then 64-bit unpacks,
// then 128-bit shuffles.
KIVO_LANES_TARGET inline void transpose16(__m512i r[16]) {
  __m512i t[16];
  __m512i u[16];
#pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
#pragma GCC unroll 16
  for (int g = 0; g < 4; ++g) {
    u[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
#pragma GCC unroll 16
  for (int e = 0; e < 4; ++e) {
    const __m512i v0 = _mm512_shuffle_i32x4(u[e], u[4 + e], 0x88);
    const __m512i v1 = _mm512_shuffle_i32x4(u[e], u[4 + e], 0xDD);
    const __m512i v2 = _mm512_shuffle_i32x4(u[8 + e], u[12 + e], 0x88);
    const __m512i v3 = _mm512_shuffle_i32x4(u[8 + e], u[12 + e], 0xDD);
    r[e] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    r[8 + e] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
    r[4 + e] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    r[12 + e] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
  }
}

// One round; a macro because a lambda would not carry the function's target.
#define KIVO_X16_ROUND(t, wt)                                                                                      \
  do {                                                                                                             \
    const __m512i s1 =                                                                                             \
        _mm512_ternarylogic_epi32(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25), 0x96); \
    const __m512i ch = _mm512_ternarylogic_epi32(e, f, g, 0xCA);                                                   \
    const __m512i t1 =                                                                                             \
        _mm512_add_epi32(_mm512_add_epi32(h, s1),                                                                  \
                         _mm512_add_epi32(ch, _mm512_add_epi32(wt, _mm512_set1_epi32(static_cast<int>(K[t])))));   \
    const __m512i s0 =                                                                                             \
        _mm512_ternarylogic_epi32(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22), 0x96); \
    const __m512i maj = _mm512_ternarylogic_epi32(a, b, c, 0xE8);                                                  \
    h = g;                                                                                                         \
    g = f;                                                                                                         \
    f = e;                                                                                                         \
    e = _mm512_add_epi32(d, t1);                                                                                   \
    d = c;                                                                                                         \
    c = b;                                                                                                         \
    b = a;                                                                                                         \
    a = _mm512_add_epi32(t1, _mm512_add_epi32(s0, maj));                                                           \
  } while (false)

// state[word][lane]; lane i reads `blocks` blocks from data[i].
KIVO_LANES_TARGET void sha256_x16(std::uint32_t (*state)[16], const std::uint8_t* const data[16], std::size_t blocks) {
  // Reverses the bytes inside each 32-bit element. It is applied after the transpose, since it
  // acts per element and the words must become big-endian.
  const __m512i byte_swap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  // Vector w holds state word w of all sixteen lanes, loaded unaligned as the comment above
  // explains.
  __m512i a = _mm512_loadu_si512(state[0]), b = _mm512_loadu_si512(state[1]);
  __m512i c = _mm512_loadu_si512(state[2]), d = _mm512_loadu_si512(state[3]);
  __m512i e = _mm512_loadu_si512(state[4]), f = _mm512_loadu_si512(state[5]);
  __m512i g = _mm512_loadu_si512(state[6]), h = _mm512_loadu_si512(state[7]);
  // Every data[i] must provide `blocks` whole 64-byte blocks; an idle lane points at a zero buffer
  // of the same size.
  for (std::size_t n = 0; n < blocks; ++n) {
    __m512i w[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) w[i] = _mm512_loadu_si512(data[i] + 64 * n);
    transpose16(w);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) w[i] = _mm512_shuffle_epi8(w[i], byte_swap);
    // Kept for the feed-forward addition after the 64 rounds.
    const __m512i a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
#pragma GCC unroll 16
    for (int t = 0; t < 16; ++t) KIVO_X16_ROUND(t, w[t]);
#pragma GCC unroll 48
    // The message schedule lives in a ring of sixteen vectors: before round t, w[t & 15] still
    // holds the word of round t-16. For t = 20 it reads w[5] (t-15), w[2] (t-2) and w[13] (t-7),
    // and overwrites w[4].
    for (int t = 16; t < 64; ++t) {
      const __m512i w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
      const __m512i small0 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(w15, 7), _mm512_ror_epi32(w15, 18),
                                                       _mm512_srli_epi32(w15, 3), 0x96);
      const __m512i small1 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(w2, 17), _mm512_ror_epi32(w2, 19),
                                                       _mm512_srli_epi32(w2, 10), 0x96);
      w[t & 15] = _mm512_add_epi32(_mm512_add_epi32(w[t & 15], small0), _mm512_add_epi32(w[(t - 7) & 15], small1));
      KIVO_X16_ROUND(t, w[t & 15]);
    }
    // Adds this block's result to the state it started from, lane by lane.
    a = _mm512_add_epi32(a, a0);
    b = _mm512_add_epi32(b, b0);
    c = _mm512_add_epi32(c, c0);
    d = _mm512_add_epi32(d, d0);
    e = _mm512_add_epi32(e, e0);
    f = _mm512_add_epi32(f, f0);
    g = _mm512_add_epi32(g, g0);
    h = _mm512_add_epi32(h, h0);
  }
#undef KIVO_X16_ROUND
  // Written back so the caller can continue with more blocks or read out one lane's column.
  _mm512_storeu_si512(state[0], a);
  _mm512_storeu_si512(state[1], b);
  _mm512_storeu_si512(state[2], c);
  _mm512_storeu_si512(state[3], d);
  _mm512_storeu_si512(state[4], e);
  _mm512_storeu_si512(state[5], f);
  _mm512_storeu_si512(state[6], g);
  _mm512_storeu_si512(state[7], h);
}

#define KIVO_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Same contract as sha256_blocks_portable(): eight state words a to h, updated in place over
// `blocks` consecutive 64-byte blocks at `data`.
KIVO_SHA_TARGET void sha256_blocks_sha(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions work on the state as the pairs ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);
  // Each pass of q runs four rounds as two rnds2 steps, each taking two message-plus-constant
  // words.
  for (std::size_t n = 0; n < blocks; ++n, data += 64) {
    const __m128i abef = state0, cdgh = state1;
    __m128i m[4];
#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) {
      if (q < 4) m[q] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * q)), byte_swap);
      // An aligned load, which relies on the alignment of K.
      __m128i msg = _mm_add_epi32(m[q & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * q)));
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      // The schedule words for later groups are built ahead of time. msg2 at q = 3..14 completes
      // the words of groups 4..15, and msg1 at q = 1..12 prepares those same groups three passes
      // earlier, so groups 0..3 use only the loaded block.
      if (q >= 3 && q <= 14) {
        const __m128i next = _mm_add_epi32(m[(q + 1) & 3], _mm_alignr_epi8(m[q & 3], m[(q + 3) & 3], 4));
        m[(q + 1) & 3] = _mm_sha256msg2_epu32(next, m[q & 3]);
      }
      // rnds2 reads only the low two words of its message operand, so the group's other two words
      // are moved down for the second step.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      if (q >= 1 && q <= 12) m[(q + 3) & 3] = _mm_sha256msg1_epu32(m[(q + 3) & 3], m[q & 3]);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  // Turns the ABEF/CDGH pairs back into a..h order before storing.
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(tmp, state1, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(state1, tmp, 8));
}

#endif  // KIVO_X86_LANES

// ---- Sixteen files per thread ----

constexpr std::size_t kLanes = 16;
// Each read asks for 64 KiB.
constexpr std::size_t kChunk = 64 * 1024;
// A chunk, the partial block carried before it, or that partial block and the end padding.
constexpr std::size_t kLaneBuffer = kChunk + 128;

// `index` is the file's slot in results. `length` counts the bytes read so far and holds the file
// size at the end. `begin` and `end` bound the bytes still unhashed in `buffer`, and blocks()
// counts the whole blocks among them.
struct Lane {
  bool active = false;
  bool final = false;  // the padding is in the buffer; nothing more to read
  std::size_t index = 0;
  pf::File file;
  std::uint64_t length = 0;
  std::uint8_t* buffer = nullptr;
  std::size_t begin = 0, end = 0;
  std::size_t blocks() const { return (end - begin) / 64; }
};

// Appends 0x80, zeros up to 56 mod 64, then the bit length big-endian. For a 3-byte file: 0x80 at
// offset 3, zeros to 56, the value 24 in the last eight bytes, end = 64, one block. With 63 bytes
// left, padding ends at 128, the 128 spare bytes of kLaneBuffer.
void pad(Lane& lane) {
  lane.buffer[lane.end++] = 0x80;
  while (lane.end % 64 != 56) lane.buffer[lane.end++] = 0;
  const std::uint64_t bits = lane.length * 8;
  for (int k = 7; k >= 0; --k) lane.buffer[lane.end++] = static_cast<std::uint8_t>(bits >> (8 * k));
}

// Reads until the lane holds a whole block; at the end of the file the padding completes it.
void fill(Lane& lane) {
  // A read may return less than asked, so the loop repeats until a whole block is present. A read
  // of 0 bytes is taken as end of file. The leftover partial block, at most 63 bytes, is moved to
  // the front first, so a chunk plus leftover always fits.
  while (lane.blocks() == 0 && !lane.final) {
    const std::size_t left = lane.end - lane.begin;
    std::memmove(lane.buffer, lane.buffer + lane.begin, left);
    lane.begin = 0;
    lane.end = left;
    const std::size_t n = lane.file.read(lane.buffer + left, kChunk);
    lane.end += n;
    lane.length += n;
    if (n == 0) {
      pad(lane);
      lane.final = true;
      // The file is closed as soon as its end is reached, before its last blocks are hashed.
      lane.file.close();
    }
  }
}

// Writes the eight words big-endian, the first word giving bytes 0..3.
std::array<std::uint8_t, 32> digest_of(const std::uint32_t words[8]) {
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(words[i] >> (24 - 8 * k));
  return out;
}

}  // namespace

// Both read the probe cached by cpu().
bool lanes_available() noexcept { return cpu().lanes; }
bool sha_instructions_available() noexcept { return cpu().sha; }

void sha256_blocks_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) noexcept {
  for (std::size_t n = 0; n < blocks; ++n, data += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be(data + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// Takes the SHA-instruction path when the cached probe allows it, otherwise the portable loop;
// both give the same state.
void sha256_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) noexcept {
#ifdef KIVO_X86_LANES
  if (cpu().sha) return sha256_blocks_sha(state, data, blocks);
#endif
  sha256_blocks_portable(state, data, blocks);
}

// `results` must already hold `count` entries, since each index writes its own. `next` may be
// shared with other threads, so each index is claimed once. sha256_x16() is called here without a
// test of lanes_available().
bool hash_files_in_lanes(std::atomic<std::size_t>& next, std::size_t count,
                         const std::function<fs::path(std::size_t)>& path_of, std::vector<FileDigest>& results) {
#ifdef KIVO_X86_LANES
  // Lanes left with too little work would hash slower than one stream: the rest of their files
  // then goes through sha256_blocks().
  const std::size_t hand_over_below = cpu().sha ? 6 : 2;
  std::unique_ptr<std::uint8_t[]> storage;
  try {
    // One allocation for sixteen lane buffers, one idle buffer and 64 bytes of alignment slack:
    // 65,664 × 17 + 64 = 1,116,352 bytes. On failure it returns false before any index is taken
    // from `next`.
    storage = std::make_unique_for_overwrite<std::uint8_t[]>(kLaneBuffer * (kLanes + 1) + 64);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Rounds up to the next 64-byte boundary: an address ending in 0x10 moves by 48, an aligned one
  // by 0.
  std::uint8_t* base = storage.get() + (64 - reinterpret_cast<std::uintptr_t>(storage.get()) % 64) % 64;
  // An idle lane hashes zeros from here; its result is never read.
  const std::uint8_t* idle = base + kLanes * kLaneBuffer;
  // Only the idle buffer is zeroed; lane buffers are overwritten by reads before they are hashed.
  std::memset(base + kLanes * kLaneBuffer, 0, kLaneBuffer);
  std::uint32_t state[8][16];
  Lane lanes[kLanes];
  for (std::size_t i = 0; i < kLanes; ++i) lanes[i].buffer = base + i * kLaneBuffer;

  // Must run inside a catch block, since it stores std::current_exception() as that file's error;
  // the lane's file is replaced by an empty one.
  auto fail = [&](Lane& lane) {
    results[lane.index].error = std::current_exception();
    lane.active = false;
    lane.file = pf::File();
  };
  bool more = true;
  // Claims indices until one opens and holds a whole block. A file whose path, open or first read
  // fails gets its error, and the next index is tried. Once the counter passes `count`, `more`
  // becomes false and no slot claims again.
  auto start = [&](std::size_t slot) {
    Lane& lane = lanes[slot];
    while (more) {
      const std::size_t i = next++;
      if (i >= count) {
        more = false;
        return;
      }
      lane.index = i;
      lane.length = 0;
      lane.begin = lane.end = 0;
      lane.final = false;
      // Each new file starts this lane's column from the initial SHA-256 state.
      for (int w = 0; w < 8; ++w) state[w][slot] = SHA256_INITIAL[w];
      try {
        lane.file = pf::File::open(path_of(i), pf::File::Mode::kRead);
        fill(lane);
        lane.active = true;
        return;
      } catch (...) {
        fail(lane);
      }
    }
  };

  for (;;) {
    for (std::size_t slot = 0; slot < kLanes && more; ++slot)
      if (!lanes[slot].active) start(slot);
    // All lanes advance by the smallest number of ready blocks. With 1,024 and 3 blocks in two
    // lanes, 3 are hashed and the first keeps 1,021.
    std::size_t active = 0, blocks = SIZE_MAX;
    for (const Lane& lane : lanes)
      if (lane.active) {
        ++active;
        blocks = std::min(blocks, lane.blocks());
      }
    // Every claimed file is finished and none is left to claim.
    if (active == 0) return true;
    // With nothing left to claim and fewer than hand_over_below lanes busy, those lanes are
    // finished singly below.
    if (!more && active < hand_over_below) break;
    const std::uint8_t* data[kLanes];
    for (std::size_t slot = 0; slot < kLanes; ++slot)
      data[slot] = lanes[slot].active ? lanes[slot].buffer + lanes[slot].begin : idle;
    sha256_x16(state, data, blocks);
    for (std::size_t slot = 0; slot < kLanes; ++slot) {
      Lane& lane = lanes[slot];
      if (!lane.active) continue;
      lane.begin += 64 * blocks;
      // A lane with blocks left waits for the next pass. An emptied lane either yields its digest,
      // once padded, or is refilled.
      if (lane.blocks() > 0) continue;
      if (lane.final) {
        std::uint32_t words[8];
        for (int w = 0; w < 8; ++w) words[w] = state[w][slot];
        results[lane.index].sha256 = digest_of(words);
        lane.active = false;
        continue;
      }
      try {
        fill(lane);
      } catch (...) {
        fail(lane);
      }
    }
  }

  // Each remaining lane's column of the shared state is copied out and continued with
  // sha256_blocks() until its padding has been hashed. A read failure stores that file's error.
  for (std::size_t slot = 0; slot < kLanes; ++slot) {
    Lane& lane = lanes[slot];
    if (!lane.active) continue;
    std::uint32_t words[8];
    for (int w = 0; w < 8; ++w) words[w] = state[w][slot];
    try {
      for (;;) {
        const std::size_t blocks = lane.blocks();
        sha256_blocks(words, lane.buffer + lane.begin, blocks);
        lane.begin += 64 * blocks;
        if (lane.final) break;
        fill(lane);
      }
      results[lane.index].sha256 = digest_of(words);
      lane.active = false;
    } catch (...) {
      fail(lane);
    }
  }
  return true;
#else
  (void)next;
  (void)count;
  (void)path_of;
  (void)results;
  return false;
#endif
}

}  // namespace kivo::update_install::detail
