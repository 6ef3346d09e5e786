#include "orvane_commands.h"

#include "blocks/data_dumper.h"
#include "blocks/oscilloscope.h"
#include "blocks/recording_files.h"
#include "blocks/run_control.h"
#include "blocks/sink_rate_counter.h"
#include "blocks/source.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

const char* const kOk = "[{\"response\": true}]";
const char* const kRefused = "[{\"response\": false}]";
const char* const kFolderExists = "[{\"response\": \"Existing Folder\"}]";
const char* const kBadRunId =
    "[{\"response\": false, \"reason\": \"run_id must be a folder name: no slash or backslash, "
    "not . or ..\"}]";

const QLatin1String kSource("source");
const QLatin1String kOscilloscope("oscilloscope");
const QLatin1String kDumper("dumper");
const QLatin1String kRateSink("rate_counters_sink");
const QLatin1String kHv("hv");

// The run folder is made inside the storage folder; a run id that is a path of its own
// would make (and write) folders anywhere the server may write. An empty one names the
// storage folder itself, which exists: that start is refused as an existing folder.
bool ValidRunId(const QString& run_id)
{
    return run_id.isEmpty() || recording::IsFolderName(run_id);
}

} // namespace

orvane_commands::orvane_commands(QList<OrvaneBlock*>* blocks, const QString& config_file,
                                 QObject* parent)
    : OrvaneBlock(parent), m_blocks(blocks), m_configFile(config_file)
{
    SetBlockType(QStringLiteral("commands"));
    SetActive(false);
}

void orvane_commands::InterpretMessage(QString data_in, QString* data_out)
{
    if (data_out == nullptr)
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(data_in.toUtf8());
    if (!doc.isObject())
        return;
    const QJsonObject message = doc.object();
    const QString cmd = message.value(QLatin1String("cmd")).toString();

    if (cmd == QLatin1String("start") || cmd == QLatin1String("stop")) {
        const bool done = RunSource(message.value(QLatin1String("endpoint")).toString(),
                                    cmd == QLatin1String("start"));
        data_out->append(QLatin1String(done ? kOk : kRefused));
    } else if (cmd == QLatin1String("reset")) {
        RestartSources();
        data_out->append(QLatin1String(kOk));
    } else if (cmd == QLatin1String("start_dump")) {
        data_out->append(StartRun(message.value(QLatin1String("run_id")).toString()));
    } else if (cmd == QLatin1String("stop_dump")) {
        ForEachRecording(Recording::Stop);
        data_out->append(QLatin1String(kOk));
    } else if (cmd == QLatin1String("pause_dump")) {
        ForEachRecording(Recording::Pause);
        data_out->append(QLatin1String(kOk));
    } else if (cmd == QLatin1String("restart_dump")) {
        ForEachRecording(Recording::Restart);
        data_out->append(QLatin1String(kOk));
    } else if (cmd == QLatin1String("get_run_info")) {
        data_out->append(RunInfo());
    } else if (cmd == QLatin1String("hv_on")) {
        SendToHv(QStringLiteral("{\"args\":[{\"cmd\":\"hv_global_on\"}]}"));
        data_out->append(QLatin1String(kOk));
    } else if (cmd == QLatin1String("hv_off")) {
        SendToHv(QStringLiteral("{\"args\":[{\"cmd\":\"hv_global_off\"}]}"));
        data_out->append(QLatin1String(kOk));
    }
}

bool orvane_commands::RunSource(const QString& endpoint, bool start)
{
    if (m_blocks == nullptr)
        return false;
    // The first source of that name; a name that is no source changes nothing.
    for (OrvaneBlock* block : *m_blocks) {
        if (block == nullptr || block->BlockType() != kSource || block->Name() != endpoint)
            continue;
        auto* source = qobject_cast<Source*>(block);
        if (source == nullptr)
            continue;
        if (start)
            source->Run();
        else
            source->Stop();
        return true;
    }
    return false;
}

void orvane_commands::RestartSources()
{
    if (m_blocks == nullptr)
        return;
    for (OrvaneBlock* block : *m_blocks) {
        if (block == nullptr || block->BlockType() != kSource)
            continue;
        if (auto* source = qobject_cast<Source*>(block)) {
            source->Stop();
            source->Flush();
            source->Start();
        }
    }
}

QString orvane_commands::StartRun(const QString& run_id)
{
    if (!ValidRunId(run_id)) {
        qWarning() << "start_dump refused: run_id" << run_id << "is not a folder name";
        return QLatin1String(kBadRunId);
    }

    // Settings are read from the file at every run, so edits apply without a restart. A
    // file that cannot be read or parsed gives empty settings: nothing records.
    QByteArray configuration;
    {
        QFile file(m_configFile);
        if (file.open(QIODevice::ReadOnly | QIODevice::Text))
            configuration = file.readAll();
        else
            qWarning() << "start_dump: cannot read configuration file" << m_configFile
                       << file.errorString();
    }
    const QJsonObject root = QJsonDocument::fromJson(configuration).object();
    const QJsonObject storageObject = root.value(QLatin1String("storage")).toObject();
    Storage storage;
    storage.file_path = storageObject.value(QLatin1String("file_path")).toString();
    storage.events_per_file = analysis::ReadInt(storageObject.value(QLatin1String("events_per_file")));
    storage.wavedump_time_interval =
        analysis::ReadInt(storageObject.value(QLatin1String("wavedump_time_interval")));
    storage.format = storageObject.value(QLatin1String("format")).toString();
    storage.enable_wave = storageObject.value(QLatin1String("enable_wave")).toBool();
    storage.enable_list = storageObject.value(QLatin1String("enable_list")).toBool();
    storage.enable_mcs = storageObject.value(QLatin1String("enable_mcs")).toBool();

    // Without a storage folder the run folder would land at the file-system root.
    if (storage.file_path.isEmpty()) {
        qWarning() << "start_dump refused: no storage folder in" << m_configFile;
        return QStringLiteral("[{\"response\": false, \"reason\": \"no storage folder configured\"}]");
    }

    const QString runFolder = storage.file_path + QLatin1Char('/') + run_id;
    if (QFileInfo::exists(runFolder))
        return QLatin1String(kFolderExists);

    // The recording blocks report their own file errors; this only leaves a trace.
    if (!QDir().mkpath(runFolder))
        qWarning() << "start_dump: cannot create run folder" << runFolder;

    // Every run keeps the settings it was taken with: the very bytes read above.
    if (!configuration.isEmpty()) {
        QSaveFile copy(runFolder + QLatin1Char('/') + QFileInfo(m_configFile).fileName());
        if (!copy.open(QIODevice::WriteOnly) || copy.write(configuration) != configuration.size() ||
            !copy.commit())
            qWarning() << "start_dump: cannot copy the configuration file into" << runFolder
                       << copy.errorString();
    }

    RestartSources();
    ForEachRecording(Recording::Start, storage, run_id);
    return QLatin1String(kOk);
}

void orvane_commands::ForEachRecording(Recording op, const Storage& storage, const QString& run_id)
{
    if (m_blocks == nullptr)
        return;
    for (OrvaneBlock* block : *m_blocks) {
        if (block == nullptr || !block->IsActive())
            continue;
        const QString& type = block->BlockType();
        if (type == kOscilloscope) {
            auto* scope = qobject_cast<Oscilloscope*>(block);
            if (scope == nullptr)
                continue;
            switch (op) {
            case Recording::Start:
                if (storage.enable_wave) {
                    scope->ConfigureDump(storage.events_per_file, storage.wavedump_time_interval,
                                         storage.format, storage.file_path);
                    scope->StartDump(run_id);
                }
                break;
            case Recording::Stop:
                scope->StopDump();
                break;
            case Recording::Pause:
                scope->PauseDump();
                break;
            case Recording::Restart:
                scope->ReStartDump();
                break;
            }
        } else if (type == kDumper) {
            auto* dumper = qobject_cast<DataDumper*>(block);
            if (dumper == nullptr)
                continue;
            switch (op) {
            case Recording::Start:
                if (storage.enable_list) {
                    dumper->ConfigureDump(storage.events_per_file, storage.format, storage.file_path);
                    dumper->StartDump(run_id);
                }
                break;
            case Recording::Stop:
                dumper->StopDump();
                break;
            case Recording::Pause:
                dumper->PauseDump();
                break;
            case Recording::Restart:
                dumper->ReStartDump();
                break;
            }
        } else if (type == kRateSink) {
            auto* sink = qobject_cast<SinkRateCounter*>(block);
            if (sink == nullptr)
                continue;
            switch (op) {
            case Recording::Start:
                if (storage.enable_mcs) {
                    sink->ConfigureDump(storage.events_per_file, storage.format, storage.file_path);
                    sink->StartDump(run_id);
                }
                break;
            case Recording::Stop:
                sink->StopDump();
                break;
            case Recording::Pause:
                sink->PauseDump();
                break;
            case Recording::Restart:
                sink->ReStartDump();
                break;
            }
        }
    }
}

void orvane_commands::ForEachRecording(Recording op)
{
    ForEachRecording(op, Storage(), QString());
}

void orvane_commands::StopRecordings()
{
    ForEachRecording(Recording::Stop);
}

QString orvane_commands::RunInfo()
{
    QString info = QStringLiteral("[");
    if (m_blocks != nullptr) {
        bool first = true;
        for (OrvaneBlock* block : *m_blocks) {
            if (block == nullptr || !block->IsActive() || block->BlockType() != kDumper)
                continue;
            auto* dumper = qobject_cast<DataDumper*>(block);
            if (dumper == nullptr)
                continue;
            if (!first)
                info += QLatin1Char(',');
            first = false;
            dumper->GetRunInfo(&info);
        }
    }
    info += QLatin1Char(']');
    return info;
}

void orvane_commands::SendToHv(const QString& message)
{
    if (m_blocks == nullptr)
        return;
    for (OrvaneBlock* block : *m_blocks) {
        if (block == nullptr || block->BlockType() != kHv)
            continue;
        QString scratch;
        block->InterpretMessage(message, &scratch);
    }
}
