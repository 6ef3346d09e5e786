#pragma once

// SHA-256 of recorded files (the checksums of a run summary), from OpenSSL's libcrypto.
// Plain C++ for its users: neither the tools nor the replay plugin see OpenSSL's headers.

#include <cstddef>
#include <string>

class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Add(const unsigned char* data, std::size_t size);
    // The digest as 64 lower-case hex digits (empty if libcrypto failed); the object is
    // spent afterwards.
    std::string HexDigest();

private:
    void* m_context = nullptr; // EVP_MD_CTX
    bool m_ok = false;
};

// Convenience: the hex digest of one buffer.
std::string Sha256Hex(const unsigned char* data, std::size_t size);
