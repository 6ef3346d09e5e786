// The Debian packages cpack makes from this build folder, made once per process and
// unpacked into a private root, and the programs that read them.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace pkgtest {

struct RunResult
{
    bool finished = false; // false: not started, or killed at the time-out
    int exit_code = -1;
    QByteArray out;
    QByteArray err;

    bool Ok() const { return finished && exit_code == 0; }
    QString Describe() const;
};

RunResult RunProgram(const QString& program, const QStringList& args, int timeout_ms = 120000,
              const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

// One line of "dpkg-deb -c": the path without its leading ".", the type letter of the
// mode ('-', 'd', 'l'), the mode and, for a link, its target.
struct DebEntry
{
    QString path;
    QChar type;
    QString mode;
    QString link_target;
};

class Packages
{
public:
    // Built on the first call; Error() is empty when both packages were made and unpacked.
    static const Packages& Get();

    const QString& Error() const { return error_; }
    const QString& ServerDeb() const { return server_deb_; }
    const QString& SimDeb() const { return sim_deb_; }
    // Both packages unpacked here, as dpkg would install them below /.
    QString Root() const;
    // The server package's control files (dpkg-deb -e).
    QString ControlDir() const;
    // A scratch folder for a test.
    QString Scratch(const QString& name) const;

    static QList<DebEntry> Contents(const QString& deb);
    // Control fields (dpkg-deb -f); a continued field keeps only its first line.
    static QMap<QString, QString> Fields(const QString& deb);

private:
    Packages();

    std::unique_ptr<QTemporaryDir> dir_;
    QString error_;
    QString server_deb_;
    QString sim_deb_;
};

} // namespace pkgtest
