/*
 * Gives a read-only memory view of one file. Open maps the whole file, data and size expose it,
 * and Close, which Open and the destructor both run, unmaps it, so one object holds at most one
 * mapping.
 */
#include "mapped_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

MappedFile::~MappedFile()
{
    Close();
}

void MappedFile::Close()
{
    if (m_map != nullptr)
        munmap(m_map, m_size);
    m_map = nullptr;
    m_data = nullptr;
    m_size = 0;
}

bool MappedFile::Open(const std::string& path, std::string& error)
{
    // Any earlier mapping is released even if this Open then fails.
    Close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        ::close(fd);
        return false;
    }
    if (st.st_size == 0) {
        ::close(fd);
        // No mapping is made, since mmap cannot map zero bytes, so data stays null and size 0.
        return true; // an empty file is valid input (an empty CSV file)
    }
    void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // errno is saved because close may overwrite it; the mapping stays valid after the descriptor
    // is closed.
    const int mapErrno = errno;
    ::close(fd);
    if (map == MAP_FAILED) {
        error = "cannot map " + path + ": " + std::strerror(mapErrno);
        return false;
    }
    m_map = map;
    m_size = size_t(st.st_size);
    m_data = static_cast<const unsigned char*>(map);
    return true;
}
