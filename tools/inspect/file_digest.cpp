/*
 * Computes SHA-256 digests through libcrypto's EVP interface, keeping the context behind a void
 * pointer. Construct the object, call Add for any number of chunks, then call HexDigest once.
 */
#include "file_digest.h"

#include <openssl/evp.h>

namespace {

EVP_MD_CTX* Context(void* p) { return static_cast<EVP_MD_CTX*>(p); }

} // namespace

Sha256::Sha256()
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    m_context = context;
    // If allocation or initialization fails, m_ok starts false, and every later step then does
    // nothing.
    m_ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(Context(m_context));
}

void Sha256::Add(const unsigned char* data, std::size_t size)
{
    if (m_ok && size > 0)
        m_ok = EVP_DigestUpdate(Context(m_context), data, size) == 1;
}

std::string Sha256::HexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!m_ok || EVP_DigestFinal_ex(Context(m_context), digest, &length) != 1) {
        m_ok = false;
        return std::string();
    }
    // Finalizing ends the context, so m_ok turns false and later Add or HexDigest calls produce
    // nothing.
    m_ok = false;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

std::string Sha256Hex(const unsigned char* data, std::size_t size)
{
    Sha256 hash;
    hash.Add(data, size);
    return hash.HexDigest();
}
