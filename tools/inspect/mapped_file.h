#pragma once

// Read-only view of a whole file. Large recordings are mapped, not copied, so a
// week-long run can be inspected without reading it into memory.

#include <cstddef>
#include <string>

class MappedFile
{
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps `path`; false with `error` set when it cannot be opened or mapped.
    bool Open(const std::string& path, std::string& error);

    const unsigned char* data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    void Close();

    const unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
    void* m_map = nullptr;
};
