// The POSIX checksum that cksum prints: CRC-32 with polynomial 0x04C11DB7,
// most significant bit first, over the data and then over the length (low
// byte first, as few bytes as it needs), inverted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// The CRC register after the data, continuing from crc (0 at the start),
// without the length and the inversion: posixCrcTable goes through tables
// 16 bytes at a time (slice-by-16); posixCrcFolded uses carry-less
// multiplication where posixCrcCanFold() says the processor has it.
uint32_t posixCrcTable(uint32_t crc, const unsigned char *p, size_t n);
uint32_t posixCrcFolded(uint32_t crc, const unsigned char *p, size_t n);
bool posixCrcCanFold();
// The checksum from the register after length bytes of data: the length
// goes in low byte first, then the register is inverted.
uint32_t posixCrcFinish(uint32_t crc, uint64_t length);

class PosixCrc {
public:
    void add(const unsigned char *p, size_t n);
    // The checksum of everything added.
    uint32_t finish() const;
    uint64_t length() const { return length_; }

private:
    uint32_t crc_ = 0;
    uint64_t length_ = 0;
};

} // namespace vorn
