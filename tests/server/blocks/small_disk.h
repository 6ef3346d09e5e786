#pragma once

// A tmpfs of a few MiB mounted over a folder for one test, so that a full disk is a real
// one: the writes fail with ENOSPC as they would on a data disk. Mounting needs root
// (CAP_SYS_ADMIN); without it the test skips, naming the reason.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace orvane_test {

class SmallDisk
{
public:
    SmallDisk(const QString& folder, int mib)
        : m_folder(QFile::encodeName(folder))
    {
        const QByteArray options = "size=" + QByteArray::number(mib) + "m";
        if (::mount("tmpfs", m_folder.constData(), "tmpfs", 0, options.constData()) == 0)
            m_mounted = true;
        else
            m_error = QStringLiteral("cannot mount a tmpfs (") + QString::fromLocal8Bit(std::strerror(errno)) +
                      QLatin1Char(')');
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_folder.constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return m_mounted; }
    const QString& Error() const { return m_error; }

    // Writes zeros to `path` until the disk is full; true once a write met ENOSPC.
    static bool Fill(const QString& path)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const QByteArray zeros(64 * 1024, '\0');
        int error = 0;
        for (;;) {
            const ssize_t n = ::write(fd, zeros.constData(), std::size_t(zeros.size()));
            if (n < 0) {
                error = errno;
                if (error == EINTR)
                    continue;
                break;
            }
        }
        ::close(fd);
        return error == ENOSPC;
    }

private:
    QByteArray m_folder;
    bool m_mounted = false;
    QString m_error;
};

} // namespace orvane_test
