// The checksum word of vorn-mkpatch: both ways of computing the CRC agree
// with the plain bit-at-a-time definition at every length and alignment, and
// with cksum's known values.
#include "posix_crc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

uint32_t bitwise(uint32_t crc, const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint32_t{p[i]} << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

TEST(PosixCrc, EveryWayAgreesWithTheDefinition)
{
    std::mt19937 gen(7);
    std::vector<unsigned char> data(70000);
    for (unsigned char &b : data)
        b = static_cast<unsigned char>(gen());
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n)
        lengths.push_back(n);
    for (size_t n : {1023u, 4096u, 65536u, 69983u})
        lengths.push_back(n);
    for (size_t n : lengths) {
        for (size_t offset : {0u, 1u, 7u, 15u}) {
            if (offset + n > data.size())
                continue;
            const unsigned char *p = data.data() + offset;
            const uint32_t start = static_cast<uint32_t>(gen());
            const uint32_t want = bitwise(start, p, n);
            EXPECT_EQ(vorn::posixCrcTable(start, p, n), want) << n << "@" << offset;
            if (vorn::posixCrcCanFold()) {
                EXPECT_EQ(vorn::posixCrcFolded(start, p, n), want) << n << "@" << offset;
            }
        }
    }
}

// Each way gives what GNU cksum prints for the same bytes; the folding one
// only where the processor multiplies without carries.
TEST(PosixCrc, EveryWayGivesCksumsKnownValues)
{
    std::vector<unsigned char> pattern(1 << 20);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    const std::vector<unsigned char> as(4097, 'a');
    const std::string digits = "123456789";
    const struct {
        const unsigned char *data;
        size_t size;
        uint32_t cksum; // GNU cksum 9.1 of the same bytes
    } cases[] = {
        {nullptr, 0, 4294967295u},
        {reinterpret_cast<const unsigned char *>(digits.data()), digits.size(), 930766865u},
        {as.data(), as.size(), 3165222302u},
        {pattern.data(), pattern.size(), 3320840888u},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vorn::posixCrcFinish(vorn::posixCrcTable(0, c.data, c.size), c.size), c.cksum) << c.size;
        if (vorn::posixCrcCanFold()) {
            EXPECT_EQ(vorn::posixCrcFinish(vorn::posixCrcFolded(0, c.data, c.size), c.size), c.cksum) << c.size;
        }
    }
    if (!vorn::posixCrcCanFold())
        GTEST_SKIP() << "no carry-less multiplication on this processor: the table alone was checked";
}

// The length goes in after the data; pieces of any size give one checksum.
TEST(PosixCrc, ChecksumOfPiecesIsCksums)
{
    const unsigned char digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    vorn::PosixCrc whole;
    whole.add(digits, sizeof digits);
    EXPECT_EQ(whole.finish(), 930766865u); // printf 123456789 | cksum
    EXPECT_EQ(vorn::PosixCrc().finish(), 4294967295u);

    std::vector<unsigned char> data(300000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    vorn::PosixCrc once, pieces;
    once.add(data.data(), data.size());
    for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 + 1)
        pieces.add(data.data() + at, std::min(piece, data.size() - at));
    EXPECT_EQ(pieces.finish(), once.finish());
    EXPECT_EQ(pieces.length(), data.size());
}

} // namespace
