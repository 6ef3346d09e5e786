#include "control/file_watcher.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "devices/board.h"
#include "logging.h"

FileWatcher::FileWatcher(const QList<Board*>& boards, QObject* parent)
    : QFileSystemWatcher(parent), m_boards(boards)
{
    connect(this, &QFileSystemWatcher::fileChanged, this, &FileWatcher::fileChanged);
    connect(this, &QFileSystemWatcher::directoryChanged, this, &FileWatcher::FolderChanged);
}

void FileWatcher::WatchPath(const QString& path)
{
    m_path = path;
    addPath(path);
    const QString folder = QFileInfo(path).absolutePath();
    if (!folder.isEmpty())
        addPath(folder);
}

void FileWatcher::EnsureWatched()
{
    if (!m_path.isEmpty() && !files().contains(m_path) && QFileInfo::exists(m_path))
        addPath(m_path);
}

void FileWatcher::fileChanged(const QString& path)
{
    // A rename over the file or a delete-and-write drops the watch; take it up again
    // as soon as the file is back (the folder watch covers the time in between).
    EnsureWatched();
    Reconfigure(path);
}

void FileWatcher::FolderChanged(const QString&)
{
    // Only a file that came back after losing its watch counts as changed here;
    // plain writes arrive through fileChanged.
    if (m_path.isEmpty() || files().contains(m_path) || !QFileInfo::exists(m_path))
        return;
    addPath(m_path);
    Reconfigure(m_path);
}

void FileWatcher::Reconfigure(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qCWarning(lcBoards) << "Configuration change ignored: cannot read" << path << file.errorString();
        emit ChangeHandled(path);
        return;
    }
    const QByteArray text = file.readAll();
    file.close();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // An editor that truncates before it writes shows an empty file for a moment: the
    // write that follows is another change, so this one is only logged.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        const QString why = error.error != QJsonParseError::NoError
                                ? error.errorString() + QStringLiteral(" at byte ") + QString::number(error.offset)
                                : QStringLiteral("not a JSON object");
        qCWarning(lcBoards) << "Configuration change ignored:" << path << why;
        emit ChangeHandled(path);
        return;
    }
    const QJsonArray hardware = document.object().value(QStringLiteral("Hardware")).toArray();
    for (const QJsonValue& value : hardware) {
        const QJsonObject entry = value.toObject();
        const QString name = entry.value(QStringLiteral("board_name")).toString();
        for (Board* board : qAsConst(m_boards)) {
            if (board == nullptr || board->Name() != name)
                continue;
            qCInfo(lcBoards) << " ---- RECONFIG BOARD: " << board->Name() << " ----";
            // Queued on the board's worker: the event loop does not wait for the plugin.
            board->Reconfigure(entry);
            ++m_reconfigurations;
        }
    }
    emit ChangeHandled(path);
}
