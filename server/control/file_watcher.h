#pragma once

// Re-applies board settings when the configuration file changes on disk.
//
// On every change of the watched file: parse it; for each "Hardware" entry, in file
// order, and each board of the list whose name equals the entry's "board_name":
// log the reconfiguration, ApplyConfiguration(entry), then Configure(). Boards are
// never opened or closed here and the processing chains are left alone. A file
// that cannot be read or does not parse at the moment of the change changes nothing
// and logs one line that names the error.
//
// Editors that save by writing a new file and renaming it over the old one make the
// watch on the old inode disappear; the watcher also watches the file's folder and
// adds the path again whenever the file is back, treating that as a change.
//
// Threads: everything runs on the main thread (board calls included).

#include <QFileSystemWatcher>
#include <QList>
#include <QString>

class Board;

class FileWatcher : public QFileSystemWatcher
{
    Q_OBJECT

public:
    // The list is copied; the Board objects are not owned.
    explicit FileWatcher(const QList<Board*>& boards, QObject* parent = nullptr);

    // Watches path (once) and its folder.
    void WatchPath(const QString& path);

    // Reconfigurations run so far (one per matching entry), for tests and diagnostics.
    int Reconfigurations() const { return m_reconfigurations; }

signals:
    // Emitted after a change was handled (also when it changed nothing).
    void ChangeHandled(const QString& path);

private slots:
    void fileChanged(const QString& path);
    void FolderChanged(const QString& folder);

private:
    void Reconfigure(const QString& path);
    void EnsureWatched();

    QList<Board*> m_boards;
    QString m_path;
    int m_reconfigurations = 0;
};
