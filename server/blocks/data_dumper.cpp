/*
 * Writes the payloads that arrive on the dumper block's first input pin into rotating data files.
 * Serialized records collect in a buffer that is handed to the RecordingWorker base in chunks. On
 * the worker, Process drains entries into Handle, which opens or rotates the file, serializes each
 * payload and updates the run statistics; at least once a second it writes the buffer out and
 * appends a line to a .stat file beside the data file. The worker keeps its statistics locally and
 * copies them into m_stats under m_statsMutex, matched by a run counter so one run's numbers never
 * overwrite the reset of the next. The DataDumper block declares the dump commands, forwards the
 * commands block's slots to the base recording operations and formats the run information as JSON.
 */
#include "data_dumper.h"

#include "framework/pin_input.h"
#include "framework/orvane_payload.h"
#include "logging.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QJsonDocument>
#include <QMutexLocker>

#include <cerrno>

namespace {

// Records are collected here and handed to the file in chunks of about this size.
constexpr int kChunk = 1 << 20;

void LogOpenFailure(const QString& path, const QString& error)
{
    qCWarning(lcRecording) << "Unable to open file " << path << " errno: " << error
            << ". Acquisition disabled in order to prevent software crash";
}

// Six significant digits in 'g' form, for example 1234567.0 becomes "1.23457e+06" and 0.5 stays
// "0.5".
QString General(double value)
{
    return QString::number(value, 'g', 6);
}

} // namespace

// ---- worker -----------------------------------------------------------------------------

DataDumper_Thread::DataDumper_Thread(const QList<PinInput*>& inputs, const QString& name)
    : RecordingWorker(name, QString(), QString(), QStringLiteral("0")),
      m_inputs(inputs)
{
    // The headroom above kChunk leaves room for records appended past the chunk size before Handle
    // flushes at the end of the entry.
    SetPassive(true);
    m_buffer.reserve(kChunk + 4096);
}

DataDumper_Thread::~DataDumper_Thread()
{
    // Stops the worker before finishing the file, so the final WriteOut and close are the last
    // operations on the buffer.
    Stop();
    // Leave a complete file behind when the block goes away.
    FinishFile();
}

DataDumper_Thread::RunStats DataDumper_Thread::Stats() const
{
    QMutexLocker lock(&m_statsMutex);
    return m_stats;
}

// Bumping m_statsRun makes the worker's m_localRun stale, so Publish stops copying the previous
// run's numbers over these zeroed stats until NewRun adopts the new counter.
void DataDumper_Thread::RunStarting()
{
    QMutexLocker lock(&m_statsMutex);
    ++m_statsRun;
    m_stats = RunStats();
}

// Worker side of a new run: adopts the current run counter so Publish resumes, then resets the
// local stats and the rate window outside the lock.
void DataDumper_Thread::NewRun()
{
    {
        QMutexLocker lock(&m_statsMutex);
        m_localRun = m_statsRun;
    }
    m_local = RunStats();
    m_windowCount = 0.0;
}

qint64 DataDumper_Thread::Process()
{
    // Applied before the pin check so that control changes take effect even when no entries come.
    // The return value is -1 on every path.
    ApplyControl();
    if (m_inputs.isEmpty())
        return -1;
    PinInput* pin = m_inputs.first();
    // Only the first input pin is drained. m_entries counts every entry taken, including those
    // Handle discards while paused or stopped.
    Drain(pin, [this](PinEntry& entry) {
        Handle(entry);
        m_entries.fetch_add(1, std::memory_order_release);
    });
    // Idle for now: what is written so far goes to the file, so that nothing waits
    // in memory while no data comes.
    if (!pin->HasData())
        WriteOut();
    return -1;
}

// Flushes and closes the data file, then resets the per-file state so that the next OpenDataFile
// starts with an empty buffer and a fresh separator and statistics state. It runs on rotation,
// from the destructor and from the base.
void DataDumper_Thread::FinishFile()
{
    if (HasFile()) {
        WriteOut();
        CloseFile();
    }
    m_stat.Close();
    m_buffer.resize(0);
    m_bufferEvents = 0;
    m_newFile = true;
    m_eventsInFile = 0;
}

void DataDumper_Thread::Handle(PinEntry& entry)
{
    if (ApplyControl() != RunState::Running || entry.packet == nullptr)
        return; // paused or stopped: the entry is discarded

    // The timers start only when no file is open, so running_time and the rate window carry on
    // across rotations within one recording.
    if (!HasFile()) {
        m_windowTimer.start();
        m_runTimer.start();
        if (!OpenDataFile())
            return;
    } else if (m_eventsInFile > qint64(EventsPerFile())) {
        FinishFile();
        if (!OpenDataFile())
            return;
    }

    qint64 count = 0;
    for (const PayloadPtr& payload : entry.packet->payloads) {
        if (payload == nullptr)
            continue;
        const int before = m_buffer.size();
        // JSON records are joined by ",\n", except before the first record of a file. m_newFile
        // stays true until some payload actually writes a record.
        const bool separate = m_format == ORVANE_FORMAT_JSON && !m_newFile;
        if (separate)
            m_buffer.append(",\n", 2);
        if (payload->Serialize(m_format, m_buffer)) {
            m_newFile = false;
        } else if (separate) {
            // A payload without a record (a waveform) leaves no separator behind.
            m_buffer.resize(before);
        }
        // event_count is added whether or not the payload produced a record.
        count += payload->event_count;
    }
    m_eventsInFile += count;
    m_bufferEvents += count;

    m_local.running_time = double(m_runTimer.elapsed()) / 1000.0;
    m_local.stored_events += count;
    // The bytes already in the file plus the bytes still waiting in the buffer.
    m_local.used_space = FileBytes() + m_buffer.size();

    m_windowCount += double(count);
    if (m_windowTimer.elapsed() > 1000) {
        const qint64 ms = m_windowTimer.restart();
        // Events per second over the window just closed. For example, 2500 events over 1250 ms
        // gives 2000.
        m_local.event_rate = m_windowCount / double(ms) * 1000.0;
        m_windowCount = 0.0;
        qCInfo(lcRecording) << " TIMER STAT " << m_local.used_space;
        // Once a second at least, what is written reaches the file.
        WriteOut();
        // Checked again after WriteOut, because a failed write stops the recording.
        if (HasFile())
            AppendStatLine();
    }
    Publish();
    m_written.fetch_add(quint64(count), std::memory_order_release);

    // Large bursts reach the file once about kChunk bytes are buffered, without waiting for the
    // once-a-second flush.
    if (m_buffer.size() >= kChunk)
        WriteOut();
}

bool DataDumper_Thread::OpenDataFile()
{
    QString type;
    QString path;
    FileSettings(&type, &path);
    // A negative format means the configured file type is unknown. The recording then stops as
    // failed and the entry is dropped.
    const int format = recording::FormatOf(type);
    if (format < 0) {
        StopAfterFailure(QStringLiteral("unknown file type ") + type);
        return false;
    }
    // The "]" trailer goes to the base with the file and matches the "[" buffered below, so a JSON
    // file forms one array.
    const QByteArray trailer = format == ORVANE_FORMAT_JSON ? QByteArray("]") : QByteArray();
    const OpenResult opened = OpenFile(path, recording::ExtensionOf(format), trailer);
    if (opened.error != OpenError::None) {
        LogOpenFailure(opened.file_name, opened.reason);
        StopAfterFailure(opened.file_name + QStringLiteral(": ") + opened.reason);
        return false;
    }
    m_format = format;
    // Strips the extension, for example ".../run7/det_2.json" becomes ".../run7/det_2"; this names
    // the .stat file in the open-failure log.
    m_baseName = opened.file_name.left(opened.file_name.lastIndexOf(QLatin1Char('.')));
    m_buffer.resize(0);
    m_bufferEvents = 0;
    m_stat.Close();
    if (format == ORVANE_FORMAT_BIN) {
        // A binary file begins with the four-byte tag followed by the current seconds since the
        // epoch as decimal digits, with no separator.
        m_buffer.append("ORVS", 4);
        m_buffer.append(QByteArray::number(QDateTime::currentSecsSinceEpoch()));
    } else if (format == ORVANE_FORMAT_JSON) {
        m_buffer.append('[');
    }
    m_newFile = true;
    // Allows AppendStatLine to create this file's .stat file once and to start it with the header.
    m_statHeader = true;
    m_eventsInFile = 0;
    m_opened.fetch_add(1, std::memory_order_release);
    return true;
}

void DataDumper_Thread::WriteOut()
{
    // With no file open, or nothing buffered, there is nothing to hand over.
    if (!HasFile() || m_buffer.isEmpty())
        return;
    // The buffer always ends with a whole record; on an error the base cuts back to the
    // end of the last chunk and stops the recording, and the events of the chunk, which
    // are not in the file, are not counted as stored.
    if (!Write(m_buffer)) {
        m_local.stored_events -= m_bufferEvents;
        m_written.fetch_sub(quint64(m_bufferEvents), std::memory_order_release);
        m_local.used_space = 0;
        m_stat.Close();
        Publish();
    }
    // The buffer is emptied whether or not the write succeeded.
    m_buffer.resize(0);
    m_bufferEvents = 0;
}

void DataDumper_Thread::AppendStatLine()
{
    // The .stat file is created lazily at the first statistics line, which comes only after a full
    // second of data.
    if (!m_stat.IsOpen()) {
        // Made once per data file: a name that exists already is left alone.
        if (!m_statHeader)
            return;
        m_stat = CreateBeside(".stat");
        if (!m_stat.IsOpen()) {
            LogOpenFailure(m_baseName + QLatin1String(".stat"), recording::SystemError(errno));
            // Clearing the flag stops further attempts for this data file; the next OpenDataFile
            // sets it again.
            m_statHeader = false;
            return;
        }
    }
    QByteArray line;
    if (m_statHeader) {
        line.append("RUNNING_TIME_s,TOTAL_EVENTS,EVENT_RATE_hz,USED_SPACE_byte\n");
        m_statHeader = false;
    }
    // Columns follow the header: seconds, stored events, events/s and bytes, the two doubles in
    // six significant digits.
    line.append(QByteArray::number(m_local.running_time, 'g', 6));
    line.append(',');
    line.append(QByteArray::number(m_local.stored_events));
    line.append(',');
    line.append(QByteArray::number(m_local.event_rate, 'g', 6));
    line.append(',');
    line.append(QByteArray::number(m_local.used_space));
    line.append('\n');
    // A statistics line that does not fit is dropped; the data file reports the error.
    recording::WriteAll(m_stat.Get(), line.constData(), line.size());
}

void DataDumper_Thread::Publish()
{
    QMutexLocker lock(&m_statsMutex);
    // A mismatch means a newer run has started and its zeroed stats must stay until this worker
    // adopts that run.
    if (m_statsRun == m_localRun)
        m_stats = m_local;
}

// ---- block ------------------------------------------------------------------------------

DataDumper::DataDumper(QObject* parent, const BlockContext& context, const QJsonObject& configuration)
    : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("dumper"));
    SetFullPath(context.full_path);
    // SetRecords(true) marks this block as a recording block, unlike the spectrum, which sets
    // false.
    SetRecords(true);
    m_boards = context.boards;
    m_blocks = context.blocks;
    SetName(configuration.value(QLatin1String("name")).toString());
    DeclareCommands();
    SetConfigFile(context.config_file);
    m_dataType = configuration.value(QLatin1String("data_type")).toString();
    const bool ok = LoadParameters(configuration);
    // The pin is added even when the parameters fail. Then m_thread stays null and every declared
    // command answers empty.
    AddInputPin(m_dataType);
    if (!ok)
        return;
    m_thread = new DataDumper_Thread(InputPins(), Name());
    SetWorker(m_thread);
    m_thread->Start();
}

DataDumper::~DataDumper()
{
    // The worker is stopped before the pointer is dropped; the object itself is owned through
    // SetWorker.
    StopWorker();
    m_thread = nullptr;
}

void DataDumper::DeclareCommands()
{
    using protocol::Access;
    using protocol::Message;
    using protocol::Shape;
    protocol::CommandTable& t = DeclaredCommands();
    // Every handler answers nothing while the block has no worker.
    const auto add = [this, &t](const char* name, std::function<QString(const Message&)> answer) {
        t.DeclareAnswer(QLatin1String(name), Shape::Flat, Access::Control,
                        [this, answer](const Message& m) { return m_thread != nullptr ? answer(m) : QString(); });
    };
    // Events per file and the path are routed through the base, while time and type go straight to
    // the worker.
    add("set_dump_events", [this](const Message& m) { return RouteSetEvents(m.Value(QStringLiteral("dump_events"))); });
    add("set_dump_time", [this](const Message& m) {
        m_thread->SetDumpTime(m.Value(QStringLiteral("dump_time")).toInt(0));
        return protocol::Ack();
    });
    add("set_dump_type", [this](const Message& m) {
        m_thread->SetFileType(m.Value(QStringLiteral("file_type")).toString());
        return protocol::Ack();
    });
    add("set_dump_path", [this](const Message& m) { return RouteSetPath(m.Value(QStringLiteral("file_path"))); });
    add("start_dump", [this](const Message&) { return RouteStart(); });
    add("stop_dump", [this](const Message&) { return RouteStop(); });
    add("pause_dump", [this](const Message&) { return RoutePause(); });
}

void DataDumper::ConfigureDump(int dump_events, QString file_type, QString file_path)
{
    // Carries the global commands block's events per file, format name and base path into the base
    // recording settings.
    RecordingSettings settings;
    settings.events_per_file = dump_events;
    settings.format = file_type;
    settings.file_path = file_path;
    Configure(settings);
}

void DataDumper::StartDump(QString run_id)
{
    Start(run_id);
}

void DataDumper::StopDump()
{
    Stop();
}

void DataDumper::PauseDump()
{
    Pause();
}

void DataDumper::ReStartDump()
{
    Resume();
}

quint64 DataDumper::EventsStored() const
{
    return m_thread != nullptr ? quint64(m_thread->Stats().stored_events) : 0;
}

void DataDumper::GetRunInfo(QString* data_out)
{
    RunInfo(data_out);
}

bool DataDumper::RunInfo(QString* data_out) const
{
    // Appends to whatever the caller's string already holds; a null output pointer is the only
    // failure.
    if (data_out == nullptr)
        return false;
    DataDumper_Thread::RunStats stats;
    int status = DataDumper_Thread::Stopped;
    // Without a worker the reply still has the full shape: status Stopped, run id "0" and all-zero
    // statistics.
    QString runId = QStringLiteral("0");
    QString error;
    if (m_thread != nullptr) {
        stats = m_thread->Stats();
        status = m_thread->CurrentStatus();
        runId = m_thread->RunId();
        // The error text is read and added only for a failed recording, which also adds the
        // "error" key at the end.
        if (status == DataDumper_Thread::Failed)
            error = m_thread->LastError();
    }
    QString& out = *data_out;
    out += QStringLiteral("{\"status\":") + QString::number(status) + QLatin1Char(',');
    out += QStringLiteral("\"name\": ") + recording::JsonText(Name()) + QLatin1Char(',');
    out += QStringLiteral("\"event_rate\":") + General(stats.event_rate) + QLatin1Char(',');
    // A run id that is not a number is quoted, so the reply stays valid JSON.
    out += QStringLiteral("\"id\":") + recording::JsonRunId(runId) + QLatin1Char(',');
    out += QStringLiteral("\"stored_events\":") + QString::number(stats.stored_events) + QLatin1Char(',');
    out += QStringLiteral("\"running_time\":") + General(stats.running_time) + QLatin1Char(',');
    out += QStringLiteral("\"used_space\":") + QString::number(stats.used_space);
    if (status == DataDumper_Thread::Failed)
        out += QStringLiteral(",\"error\": ") + recording::JsonText(error);
    out += QLatin1Char('}');
    return true;
}
