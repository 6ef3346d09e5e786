#include "recording_files.h"

#include "framework/orvane_payload.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLatin1String>

namespace recording {

int FormatOf(const QString& type)
{
    if (type == QLatin1String("BIN"))
        return ORVANE_FORMAT_BIN;
    if (type == QLatin1String("CSV"))
        return ORVANE_FORMAT_CSV;
    if (type == QLatin1String("JSON"))
        return ORVANE_FORMAT_JSON;
    return -1;
}

const char* ExtensionOf(int format)
{
    switch (format) {
    case ORVANE_FORMAT_BIN:
        return ".bin";
    case ORVANE_FORMAT_CSV:
        return ".csv";
    default:
        return ".json";
    }
}

bool IsFolderName(const QString& run_id)
{
    return !run_id.isEmpty() && run_id != QLatin1String(".") && run_id != QLatin1String("..")
        && !run_id.contains(QLatin1Char('/')) && !run_id.contains(QLatin1Char('\\'))
        && !run_id.contains(QChar(0));
}

bool IsInsideFolder(const QString& folder, const QString& storage)
{
    if (storage.isEmpty())
        return false;
    const QString root = QFileInfo(storage).canonicalFilePath();
    const QString inner = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty() || inner.isEmpty())
        return false;
    if (inner == root)
        return true;
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return inner.startsWith(prefix);
}

QString StorageFolderOf(const QString& config_file)
{
    if (config_file.isEmpty())
        return QString();
    QFile file(config_file);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    return root.value(QLatin1String("storage")).toObject().value(QLatin1String("file_path")).toString();
}

QString FileSequence::NextBase(const QString& path, const QString& run_id)
{
    if (!IsFolderName(run_id))
        return QString();
    const QString folder = path + QLatin1Char('/') + run_id;
    if (folder != m_folder) {
        m_folder = folder;
        m_index = 0;
    }
    return folder + QLatin1Char('/') + m_name + QLatin1Char('_') + QString::number(m_index);
}

void FileSequence::NewRun()
{
    m_index = 0;
    m_folder.clear();
}

} // namespace recording
