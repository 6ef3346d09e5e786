#include "data_dumper.h"

#include "framework/pin_input.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QMutexLocker>

namespace {

// Records are collected here and handed to the file in chunks of about this size.
constexpr int kChunk = 1 << 20;

const char* const kAck = "[{\"response\": true}]";

void LogOpenFailure(const QString& path, const QString& error)
{
    qInfo() << "Unable to open file " << path << " errno: " << error
            << ". Acquisition disabled in order to prevent software crash";
}

// A JSON number literal (RFC 8259 grammar).
bool IsJsonNumber(const QString& s)
{
    int i = 0;
    const int n = s.size();
    auto digit = [&](int k) { return k < n && s[k] >= QLatin1Char('0') && s[k] <= QLatin1Char('9'); };
    if (i < n && s[i] == QLatin1Char('-'))
        ++i;
    if (!digit(i))
        return false;
    if (s[i] == QLatin1Char('0'))
        ++i;
    else
        while (digit(i))
            ++i;
    if (i < n && s[i] == QLatin1Char('.')) {
        ++i;
        if (!digit(i))
            return false;
        while (digit(i))
            ++i;
    }
    if (i < n && (s[i] == QLatin1Char('e') || s[i] == QLatin1Char('E'))) {
        ++i;
        if (i < n && (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-')))
            ++i;
        if (!digit(i))
            return false;
        while (digit(i))
            ++i;
    }
    return i == n;
}

QString JsonString(const QString& s)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : s) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\')) {
            out += QLatin1Char('\\');
            out += c;
        } else if (c.unicode() < 0x20) {
            out += QStringLiteral("\\u%1").arg(int(c.unicode()), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out + QLatin1Char('"');
}

QString General(double value)
{
    return QString::number(value, 'g', 6);
}

} // namespace

// ---- worker -----------------------------------------------------------------------------

DataDumper_Thread::DataDumper_Thread(const QList<PinInput*>& inputs, const QString& name)
    : m_inputs(inputs),
      m_name(name),
      m_files(name)
{
}

DataDumper_Thread::~DataDumper_Thread()
{
    Stop();
}

void DataDumper_Thread::SetFileType(const QString& type)
{
    QMutexLocker lock(&m_controlMutex);
    m_fileType = type;
}

void DataDumper_Thread::SetFilePath(const QString& path)
{
    QMutexLocker lock(&m_controlMutex);
    m_filePath = path;
}

QString DataDumper_Thread::FileType() const
{
    QMutexLocker lock(&m_controlMutex);
    return m_fileType;
}

QString DataDumper_Thread::FilePath() const
{
    QMutexLocker lock(&m_controlMutex);
    return m_filePath;
}

QString DataDumper_Thread::RunId() const
{
    QMutexLocker lock(&m_controlMutex);
    return m_runId;
}

void DataDumper_Thread::SetStatus(Status status)
{
    QMutexLocker lock(&m_controlMutex);
    m_status = status;
}

DataDumper_Thread::Status DataDumper_Thread::CurrentStatus() const
{
    QMutexLocker lock(&m_controlMutex);
    return Status(m_status);
}

void DataDumper_Thread::StartRun(const QString& run_id)
{
    {
        QMutexLocker lock(&m_controlMutex);
        m_runId = run_id;
        {
            // Under the statistics lock too, so the worker cannot publish the old run's
            // numbers over the zeros.
            QMutexLocker statsLock(&m_statsMutex);
            m_run.fetch_add(1, std::memory_order_acq_rel);
            m_stats = RunStats();
        }
        ++m_control;
        m_status = Running;
    }
    Wake();
}

bool DataDumper_Thread::StopRun(int wait_ms)
{
    quint64 target = 0;
    {
        QMutexLocker lock(&m_controlMutex);
        m_status = Stopped;
        target = ++m_control;
    }
    Wake();
    return AwaitControl(target, wait_ms);
}

DataDumper_Thread::RunStats DataDumper_Thread::Stats() const
{
    QMutexLocker lock(&m_statsMutex);
    return m_stats;
}

void DataDumper_Thread::run()
{
    m_buffer.reserve(kChunk + 4096);
    while (WaitForData(m_inputs)) {
        ApplyControl();
        if (m_inputs.isEmpty())
            continue;
        PinInput* pin = m_inputs.first();
        Drain(pin, [this](PinEntry& entry) {
            Handle(entry);
            m_entries.fetch_add(1, std::memory_order_release);
        });
        // Idle for now: what is written so far goes to the file, so that nothing waits
        // in memory while no data comes.
        if (!pin->HasData())
            WriteOut();
    }
    // Leave a complete file behind when the block goes away.
    CloseDataFile();
}

int DataDumper_Thread::ApplyControl()
{
    int status = Stopped;
    quint64 control = 0;
    quint64 run = m_seenRun;
    {
        QMutexLocker lock(&m_controlMutex);
        status = m_status;
        control = m_control;
        if (control != m_seenControl) {
            run = m_run.load(std::memory_order_acquire);
            if (run != m_seenRun)
                m_activeRunId = m_runId;
        }
    }
    if (control != m_seenControl) {
        // A stop or a new run: whatever was written reaches the file now, and no record
        // of a new run lands in a file of the previous one.
        CloseDataFile();
        if (run != m_seenRun) {
            m_seenRun = run;
            m_files.NewRun();
            m_local = RunStats();
            m_windowCount = 0.0;
        }
        m_seenControl = control;
        AcknowledgeControl(control);
    }
    if (status == Stopped)
        CloseDataFile();
    return status;
}

void DataDumper_Thread::StopAfterFailure()
{
    QMutexLocker lock(&m_controlMutex);
    // A stop or start that came meanwhile stands.
    if (m_control == m_seenControl)
        m_status = Stopped;
}

void DataDumper_Thread::Handle(PinEntry& entry)
{
    const int status = ApplyControl();
    if (status != Running || entry.packet == nullptr)
        return; // paused or stopped: the entry is discarded

    if (m_file == nullptr) {
        m_windowTimer.start();
        m_runTimer.start();
        if (!OpenDataFile())
            return;
    } else if (m_eventsInFile > qint64(m_eventsPerFile.load(std::memory_order_relaxed))) {
        CloseDataFile();
        if (!OpenDataFile())
            return;
    }

    qint64 count = 0;
    for (const PayloadPtr& payload : entry.packet->payloads) {
        if (payload == nullptr)
            continue;
        const int before = m_buffer.size();
        const bool separate = m_format == ORVANE_FORMAT_JSON && !m_newFile;
        if (separate)
            m_buffer.append(",\n", 2);
        if (payload->Serialize(m_format, m_buffer)) {
            m_newFile = false;
        } else if (separate) {
            // A payload without a record (a waveform) leaves no separator behind.
            m_buffer.resize(before);
        }
        count += payload->event_count;
    }
    m_eventsInFile += count;

    m_local.running_time = double(m_runTimer.elapsed()) / 1000.0;
    m_local.stored_events += count;
    m_local.used_space = m_fileBytes + m_buffer.size();

    m_windowCount += double(count);
    if (m_windowTimer.elapsed() > 1000) {
        const qint64 ms = m_windowTimer.restart();
        m_local.event_rate = m_windowCount / double(ms) * 1000.0;
        m_windowCount = 0.0;
        qInfo() << " TIMER STAT " << m_local.used_space;
        // Once a second at least, what is written reaches the file.
        WriteOut();
        AppendStatLine();
    }
    Publish();
    m_written.fetch_add(quint64(count), std::memory_order_release);

    if (m_buffer.size() >= kChunk)
        WriteOut();
}

bool DataDumper_Thread::OpenDataFile()
{
    QString type;
    QString path;
    {
        QMutexLocker lock(&m_controlMutex);
        type = m_fileType;
        path = m_filePath;
    }
    const int format = recording::FormatOf(type);
    if (format < 0) {
        StopAfterFailure();
        return false;
    }
    const QString base = m_files.NextBase(path, m_activeRunId);
    if (base.isEmpty()) {
        LogOpenFailure(path + QLatin1Char('/') + m_activeRunId, QStringLiteral("run id is not a folder name"));
        StopAfterFailure();
        return false;
    }
    const QString fileName = base + QLatin1String(recording::ExtensionOf(format));

    auto file = std::make_unique<QFile>(fileName);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        LogOpenFailure(fileName, file->errorString());
        StopAfterFailure();
        return false;
    }
    m_file = std::move(file);
    m_format = format;
    m_baseName = base;
    m_fileBytes = 0;
    m_writeFailed = false;
    m_buffer.resize(0);
    if (format == ORVANE_FORMAT_BIN) {
        m_buffer.append("ORVS", 4);
        m_buffer.append(QByteArray::number(QDateTime::currentSecsSinceEpoch()));
    } else if (format == ORVANE_FORMAT_JSON) {
        m_buffer.append('[');
    }
    m_newFile = true;
    m_statHeader = true;
    m_eventsInFile = 0;
    m_opened.fetch_add(1, std::memory_order_release);
    m_fileOpen.store(true, std::memory_order_release);
    return true;
}

void DataDumper_Thread::CloseDataFile()
{
    if (m_file == nullptr)
        return;
    if (m_format == ORVANE_FORMAT_JSON)
        m_buffer.append(']');
    WriteOut();
    m_file->close();
    m_file.reset();
    m_fileOpen.store(false, std::memory_order_release);
    m_files.Advance();
    m_newFile = true;
    m_eventsInFile = 0;
}

void DataDumper_Thread::WriteOut()
{
    if (m_file == nullptr || m_buffer.isEmpty())
        return;
    const qint64 size = m_buffer.size();
    const qint64 done = m_file->write(m_buffer.constData(), size);
    if (done != size && !m_writeFailed) {
        m_writeFailed = true;
        qWarning() << "Write error on" << m_file->fileName() << ":" << m_file->errorString();
    }
    m_fileBytes += size;
    m_buffer.resize(0);
}

void DataDumper_Thread::AppendStatLine()
{
    const QString statName = m_baseName + QLatin1String(".stat");
    QFile stat(statName);
    if (!stat.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        LogOpenFailure(statName, stat.errorString());
        return;
    }
    QByteArray line;
    if (m_statHeader) {
        line.append("RUNNING_TIME_s,TOTAL_EVENTS,EVENT_RATE_hz,USED_SPACE_byte\n");
        m_statHeader = false;
    }
    line.append(QByteArray::number(m_local.running_time, 'g', 6));
    line.append(',');
    line.append(QByteArray::number(m_local.stored_events));
    line.append(',');
    line.append(QByteArray::number(m_local.event_rate, 'g', 6));
    line.append(',');
    line.append(QByteArray::number(m_local.used_space));
    line.append('\n');
    stat.write(line);
    stat.close();
}

void DataDumper_Thread::Publish()
{
    QMutexLocker lock(&m_statsMutex);
    if (m_run.load(std::memory_order_acquire) == m_seenRun)
        m_stats = m_local;
}

// ---- block ------------------------------------------------------------------------------

DataDumper::DataDumper(QObject* parent, const BlockContext& context, const QJsonObject& configuration)
    : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("dumper"));
    SetFullPath(context.full_path);
    SetActive(true);
    m_boards = context.boards;
    m_blocks = context.blocks;
    SetName(configuration.value(QLatin1String("name")).toString());
    m_dataType = configuration.value(QLatin1String("data_type")).toString();
    const bool ok = LoadParameters(configuration);
    AddInputPin(m_dataType);
    if (!ok)
        return;
    m_thread = new DataDumper_Thread(InputPins(), Name());
    SetWorker(m_thread);
    m_thread->start();
}

DataDumper::~DataDumper()
{
    StopWorker();
    m_thread = nullptr;
}

void DataDumper::InterpretMessage(QString data_in, QString* data_out)
{
    if (data_out == nullptr || m_thread == nullptr)
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(data_in.toUtf8());
    if (!doc.isObject())
        return;
    const QJsonObject request = doc.object();
    const QString cmd = request.value(QLatin1String("cmd")).toString();
    if (cmd == QLatin1String("set_dump_events")) {
        m_thread->SetEventsPerFile(request.value(QLatin1String("dump_events")).toInt(0));
    } else if (cmd == QLatin1String("set_dump_time")) {
        m_thread->SetDumpTime(request.value(QLatin1String("dump_time")).toInt(0));
    } else if (cmd == QLatin1String("set_dump_type")) {
        m_thread->SetFileType(request.value(QLatin1String("file_type")).toString());
    } else if (cmd == QLatin1String("set_dump_path")) {
        m_thread->SetFilePath(request.value(QLatin1String("file_path")).toString());
    } else if (cmd == QLatin1String("start_dump")) {
        m_thread->SetStatus(DataDumper_Thread::Running);
    } else if (cmd == QLatin1String("stop_dump")) {
        m_thread->StopRun();
    } else if (cmd == QLatin1String("pause_dump")) {
        m_thread->SetStatus(DataDumper_Thread::Paused);
    } else {
        return;
    }
    data_out->append(QLatin1String(kAck));
}

void DataDumper::ConfigureDump(int dump_events, QString file_type, QString file_path)
{
    if (m_thread == nullptr)
        return;
    m_thread->SetEventsPerFile(dump_events);
    m_thread->SetFileType(file_type);
    m_thread->SetFilePath(file_path);
}

void DataDumper::StartDump(QString run_id)
{
    if (m_thread != nullptr)
        m_thread->StartRun(run_id);
}

void DataDumper::StopDump()
{
    if (m_thread != nullptr)
        m_thread->StopRun();
}

void DataDumper::PauseDump()
{
    if (m_thread != nullptr)
        m_thread->SetStatus(DataDumper_Thread::Paused);
}

void DataDumper::ReStartDump()
{
    if (m_thread != nullptr)
        m_thread->SetStatus(DataDumper_Thread::Running);
}

void DataDumper::GetRunInfo(QString* data_out)
{
    if (data_out == nullptr)
        return;
    DataDumper_Thread::RunStats stats;
    int status = DataDumper_Thread::Stopped;
    QString runId = QStringLiteral("0");
    if (m_thread != nullptr) {
        stats = m_thread->Stats();
        status = m_thread->CurrentStatus();
        runId = m_thread->RunId();
    }
    // A run id that is not a number is quoted, so the reply stays valid JSON.
    const QString id = IsJsonNumber(runId) ? runId : JsonString(runId);
    QString& out = *data_out;
    out += QStringLiteral("{\"status\":") + QString::number(status) + QLatin1Char(',');
    out += QStringLiteral("\"name\": ") + JsonString(Name()) + QLatin1Char(',');
    out += QStringLiteral("\"event_rate\":") + General(stats.event_rate) + QLatin1Char(',');
    out += QStringLiteral("\"id\":") + id + QLatin1Char(',');
    out += QStringLiteral("\"stored_events\":") + QString::number(stats.stored_events) + QLatin1Char(',');
    out += QStringLiteral("\"running_time\":") + General(stats.running_time) + QLatin1Char(',');
    out += QStringLiteral("\"used_space\":") + QString::number(stats.used_space) + QLatin1Char('}');
}
