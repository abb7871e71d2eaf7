#include "posix_crc.hpp"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorn {
namespace {

constexpr uint32_t kPoly = 0x04C11DB7;

// kTable[k][b]: the register after the byte b followed by k zero bytes,
// starting from 0.
constexpr auto kTable = [] {
    std::array<std::array<uint32_t, 256>, 16> t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b << 24;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
        t[0][b] = c;
    }
    for (size_t k = 1; k < 16; ++k)
        for (size_t b = 0; b < 256; ++b)
            t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
    return t;
}();

uint32_t be32(const unsigned char *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint32_t step(uint32_t crc, unsigned char byte)
{
    return (crc << 8) ^ kTable[0][(crc >> 24) ^ byte];
}

} // namespace

uint32_t posixCrcTable(uint32_t crc, const unsigned char *p, size_t n)
{
    const auto &t = kTable;
    for (; n >= 16; p += 16, n -= 16) {
        const uint32_t a = crc ^ be32(p), b = be32(p + 4), c = be32(p + 8), d = be32(p + 12);
        crc = t[15][a >> 24] ^ t[14][(a >> 16) & 0xff] ^ t[13][(a >> 8) & 0xff] ^ t[12][a & 0xff] ^
              t[11][b >> 24] ^ t[10][(b >> 16) & 0xff] ^ t[9][(b >> 8) & 0xff] ^ t[8][b & 0xff] ^
              t[7][c >> 24] ^ t[6][(c >> 16) & 0xff] ^ t[5][(c >> 8) & 0xff] ^ t[4][c & 0xff] ^
              t[3][d >> 24] ^ t[2][(d >> 16) & 0xff] ^ t[1][(d >> 8) & 0xff] ^ t[0][d & 0xff];
    }
    for (; n; ++p, --n)
        crc = step(crc, *p);
    return crc;
}

#if defined(__x86_64__)

namespace {

#define VORN_FOLD_TARGET __attribute__((target("pclmul,ssse3")))
#define VORN_FOLD_INLINE VORN_FOLD_TARGET __attribute__((always_inline)) inline

// x^n mod P.
constexpr uint32_t xPowMod(int n)
{
    uint32_t r = 1;
    while (n--)
        r = (r & 0x80000000u) ? (r << 1) ^ kPoly : r << 1;
    return r;
}

// The 16 bytes in reverse order: memory order (first byte lowest) to
// polynomial order (first byte highest) and back.
VORN_FOLD_INLINE __m128i reversed(__m128i x)
{
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

VORN_FOLD_INLINE __m128i load(const unsigned char *p)
{
    return reversed(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// x (high half h, low half l) times x^d, as h * (x^(d+64) mod P) + l * (x^d
// mod P): congruent, and at most 95 bits. k holds the two constants.
VORN_FOLD_INLINE __m128i fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// Four 128-bit accumulators, each folded 512 bits ahead per round, then into
// one; its 16 bytes have the same CRC as everything they stand for. Inlined
// into each entry below, which the compiler encodes for its own target.
VORN_FOLD_INLINE uint32_t folded(uint32_t crc, const unsigned char *p, size_t n)
{
    if (n < 64)
        return posixCrcTable(crc, p, n);
    constexpr uint32_t k576 = xPowMod(576), k512 = xPowMod(512), k192 = xPowMod(192),
                       k128 = xPowMod(128);
    const __m128i by512 = _mm_set_epi64x(k576, k512), by128 = _mm_set_epi64x(k192, k128);
    __m128i x0 = _mm_xor_si128(load(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
        x0 = _mm_xor_si128(fold(x0, by512), load(p));
        x1 = _mm_xor_si128(fold(x1, by512), load(p + 16));
        x2 = _mm_xor_si128(fold(x2, by512), load(p + 32));
        x3 = _mm_xor_si128(fold(x3, by512), load(p + 48));
    }
    x1 = _mm_xor_si128(fold(x0, by128), x1);
    x2 = _mm_xor_si128(fold(x1, by128), x2);
    x3 = _mm_xor_si128(fold(x2, by128), x3);
    alignas(16) unsigned char rest[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(rest), reversed(x3));
    return posixCrcTable(posixCrcTable(0, rest, sizeof rest), p, n);
}

VORN_FOLD_TARGET uint32_t foldedSse(uint32_t crc, const unsigned char *p, size_t n)
{
    return folded(crc, p, n);
}

// The same with the three-operand encoding of AVX, as cksum has it: fewer
// register copies in the loop.
__attribute__((target("pclmul,avx"))) uint32_t foldedAvx(uint32_t crc, const unsigned char *p, size_t n)
{
    return folded(crc, p, n);
}

} // namespace

uint32_t posixCrcFolded(uint32_t crc, const unsigned char *p, size_t n)
{
    static const bool avx = __builtin_cpu_supports("avx");
    return avx ? foldedAvx(crc, p, n) : foldedSse(crc, p, n);
}

bool posixCrcCanFold()
{
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

#else

uint32_t posixCrcFolded(uint32_t crc, const unsigned char *p, size_t n)
{
    return posixCrcTable(crc, p, n);
}

bool posixCrcCanFold()
{
    return false;
}

#endif

void PosixCrc::add(const unsigned char *p, size_t n)
{
    static const bool canFold = posixCrcCanFold();
    crc_ = canFold ? posixCrcFolded(crc_, p, n) : posixCrcTable(crc_, p, n);
    length_ += n;
}

uint32_t posixCrcFinish(uint32_t crc, uint64_t length)
{
    for (; length; length >>= 8)
        crc = step(crc, static_cast<unsigned char>(length));
    return ~crc;
}

uint32_t PosixCrc::finish() const
{
    return posixCrcFinish(crc_, length_);
}

} // namespace vorn
