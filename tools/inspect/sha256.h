#pragma once

// SHA-256 (FIPS 180-4), for checking recorded files against the checksums of their run
// summary without any library beyond the C++ standard one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256
{
public:
    Sha256();
    void Add(const unsigned char* data, std::size_t size);
    // The digest as 64 lower-case hex digits; the object is spent afterwards.
    std::string HexDigest();

private:
    void Block(const unsigned char* p);

    std::array<std::uint32_t, 8> m_state;
    std::array<unsigned char, 64> m_buffer{};
    std::size_t m_buffered = 0;
    std::uint64_t m_length = 0; // bytes added
};

// Convenience: the hex digest of one buffer.
std::string Sha256Hex(const unsigned char* data, std::size_t size);
