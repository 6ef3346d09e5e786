#include "sink_rate_counter.h"

#include "framework/pin_input.h"
#include "run_control.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QVariant>
#include <QtEndian>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

const char* const kAck = "[{\"response\": true}]";

const char* ExtensionOf(const QString& type)
{
    if (type == QLatin1String("BIN"))
        return ".bin";
    if (type == QLatin1String("CSV"))
        return ".csv";
    if (type == QLatin1String("JSON"))
        return ".json";
    return ".dat";
}

template <typename T>
void AppendLE(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian<T>(value, bytes);
    out.append(bytes, int(sizeof(T)));
}

void AppendFloatLE(QByteArray& out, double value)
{
    const float f = float(value);
    quint32 bits;
    std::memcpy(&bits, &f, sizeof bits);
    AppendLE<quint32>(out, bits);
}

template <typename T>
void AppendDecimal(QByteArray& out, T value)
{
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, int(result.ptr - digits));
}

// Doubles in the dump texts as printf's "%f", whatever the process locale.
void AppendFixed(QByteArray& out, double value)
{
    char digits[400];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 6);
    out.append(digits, int(result.ptr - digits));
}

// The channel count a snapshot can be read with: never past any of its vectors.
int ChannelsOf(const OrvanePayload_RateCounters& s)
{
    std::size_t n = s.nchannels > 0 ? std::size_t(s.nchannels) : 0;
    n = std::min({n, s.rates_in.size(), s.counts_in.size(), s.rates_out.size(), s.counts_out.size(),
                  s.rates_in_start.size(), s.rates_out_start.size()});
    return int(n);
}

QByteArray CsvHeader()
{
    QByteArray h("timestamp");
    for (int i = 0; i < 32; ++i)
        h += ",rate_in_ch" + QByteArray::number(i);
    h += ",rate_in_T0";
    for (int i = 0; i < 32; ++i)
        h += ",rate_out_ch" + QByteArray::number(i);
    for (int i = 0; i < 32; ++i)
        h += ",counts_in_ch" + QByteArray::number(i);
    h += ",counts_in_T0";
    for (int i = 0; i < 32; ++i)
        h += ",counts_out_ch" + QByteArray::number(i);
    h += '\n';
    return h;
}

void AppendU64(analysis::ReplyBuffer& out, quint64 value)
{
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits - 1, value);
    *result.ptr = '\0';
    out.Append(digits);
}

void AppendDoubles(analysis::ReplyBuffer& out, const char* key, const std::vector<double>& v, int n)
{
    out.Append(key);
    for (int i = 0; i < n; ++i) {
        if (i > 0)
            out.Append(',');
        out.AppendGeneral(v[std::size_t(i)]);
    }
    out.Append(']');
}

void AppendCounts(analysis::ReplyBuffer& out, const char* key, const std::vector<quint64>& v, int n)
{
    out.Append(key);
    for (int i = 0; i < n; ++i) {
        if (i > 0)
            out.Append(',');
        AppendU64(out, v[std::size_t(i)]);
    }
    out.Append(']');
}

// The six arrays of a reply object, in reply order, preceded by ",".
void AppendArrays(analysis::ReplyBuffer& out, const OrvanePayload_RateCounters& s)
{
    const int n = ChannelsOf(s);
    AppendDoubles(out, ",\"rates_in\":[", s.rates_in, n);
    AppendCounts(out, ",\"counts_in\":[", s.counts_in, n);
    AppendDoubles(out, ",\"rates_out\":[", s.rates_out, n);
    AppendCounts(out, ",\"counts_out\":[", s.counts_out, n);
    AppendDoubles(out, ",\"rates_in_start\":[", s.rates_in_start, n);
    AppendDoubles(out, ",\"rates_out_start\":[", s.rates_out_start, n);
}

} // namespace

// ---- worker -----------------------------------------------------------------------------

SinkRateCounter_Thread::SinkRateCounter_Thread(const QList<PinInput*>& inputs, const QString& name,
                                               const QStringList& channel_map)
    : m_inputs(inputs),
      m_name(name),
      m_channelMap(channel_map),
      m_files(name)
{
}

SinkRateCounter_Thread::~SinkRateCounter_Thread()
{
    Stop();
}

void SinkRateCounter_Thread::Configure(qint32 events_per_file, const QString& dump_type,
                                       const QString& dump_path)
{
    QMutexLocker lock(&m_controlMutex);
    m_eventsPerFile = events_per_file;
    m_dumpType = dump_type;
    m_dumpPath = dump_path;
}

void SinkRateCounter_Thread::SetDumpType(const QString& type)
{
    QMutexLocker lock(&m_controlMutex);
    m_dumpType = type;
}

void SinkRateCounter_Thread::SetDumpPath(const QString& path)
{
    QMutexLocker lock(&m_controlMutex);
    m_dumpPath = path;
}

void SinkRateCounter_Thread::SetState(DumpState state)
{
    QMutexLocker lock(&m_controlMutex);
    m_state = state;
}

void SinkRateCounter_Thread::StartRun(const QString& run_id)
{
    {
        QMutexLocker lock(&m_controlMutex);
        m_runId = run_id;
        ++m_run;
        ++m_control;
        m_state = Running;
    }
    Wake();
}

void SinkRateCounter_Thread::Resume(const QString& run_id)
{
    bool newRun = false;
    {
        QMutexLocker lock(&m_controlMutex);
        if (!run_id.isEmpty() && run_id != m_runId) {
            m_runId = run_id;
            ++m_run;
            ++m_control;
            newRun = true;
        }
        m_state = Running;
    }
    if (newRun)
        Wake();
}

bool SinkRateCounter_Thread::StopRun(int wait_ms)
{
    quint64 target = 0;
    {
        QMutexLocker lock(&m_controlMutex);
        m_state = Stopped;
        target = ++m_control;
    }
    Wake();
    return AwaitControl(target, wait_ms);
}

SinkRateCounter_Thread::DumpState SinkRateCounter_Thread::State() const
{
    QMutexLocker lock(&m_controlMutex);
    return DumpState(m_state);
}

QString SinkRateCounter_Thread::DumpType() const
{
    QMutexLocker lock(&m_controlMutex);
    return m_dumpType;
}

QString SinkRateCounter_Thread::DumpPath() const
{
    QMutexLocker lock(&m_controlMutex);
    return m_dumpPath;
}

QString SinkRateCounter_Thread::RunId() const
{
    QMutexLocker lock(&m_controlMutex);
    return m_runId;
}

qint32 SinkRateCounter_Thread::EventsPerFile() const
{
    QMutexLocker lock(&m_controlMutex);
    return m_eventsPerFile;
}

RateSnapshot SinkRateCounter_Thread::Latest() const
{
    QMutexLocker lock(&m_dataMutex);
    return m_latest;
}

std::vector<RateSnapshot> SinkRateCounter_Thread::History() const
{
    QMutexLocker lock(&m_dataMutex);
    return std::vector<RateSnapshot>(m_history.begin(), m_history.end());
}

void SinkRateCounter_Thread::ClearHistory()
{
    std::deque<RateSnapshot> old;
    {
        QMutexLocker lock(&m_dataMutex);
        old.swap(m_history);
    }
    // Destroyed here, outside the lock.
}

void SinkRateCounter_Thread::run()
{
    while (WaitForData(m_inputs)) {
        ApplyControl();
        if (m_inputs.isEmpty())
            continue;
        Drain(m_inputs.first(), [this](PinEntry& entry) { Handle(entry); });
    }
    // Leave a complete file behind when the block goes away.
    CloseFile();
}

int SinkRateCounter_Thread::ApplyControl()
{
    int state = Stopped;
    quint64 control = 0;
    quint64 run = m_seenRun;
    {
        QMutexLocker lock(&m_controlMutex);
        state = m_state;
        control = m_control;
        run = m_run;
        if (run != m_seenRun)
            m_activeRunId = m_runId;
    }
    if (control != m_seenControl) {
        // A stop or a new run: the open file is completed now, not at the next snapshot,
        // and no record of a new run lands in the previous run's file.
        CloseFile();
        if (run != m_seenRun) {
            m_seenRun = run;
            m_files.NewRun();
        }
        m_seenControl = control;
        AcknowledgeControl(control);
    }
    return state;
}

void SinkRateCounter_Thread::StopAfterFailure()
{
    QMutexLocker lock(&m_controlMutex);
    // A stop or start that came meanwhile stands.
    if (m_control == m_seenControl)
        m_state = Stopped;
}

void SinkRateCounter_Thread::Keep(const RateSnapshot& snapshot)
{
    RateSnapshot dropped;
    {
        QMutexLocker lock(&m_dataMutex);
        m_latest = snapshot;
        if (int(m_history.size()) > kHistoryLimit) {
            dropped = std::move(m_history.back());
            m_history.pop_back();
        }
        m_history.push_front(snapshot);
        m_dataCondition.wakeAll();
    }
    m_snapshots.fetch_add(1, std::memory_order_release);
    // `dropped` is destroyed here, outside the lock.
}

void SinkRateCounter_Thread::Handle(PinEntry& entry)
{
    if (entry.packet == nullptr)
        return;
    for (PayloadPtr& payload : entry.packet->payloads) {
        // Anything but a rate snapshot reaching this sink is a wiring mistake; skipped.
        if (dynamic_cast<OrvanePayload_RateCounters*>(payload.get()) == nullptr)
            continue;
        // The snapshot is taken over from the packet, not copied: nothing else holds it.
        const RateSnapshot snapshot(static_cast<OrvanePayload_RateCounters*>(payload.release()));
        Keep(snapshot);

        switch (ApplyControl()) {
        case Running:
            if (m_needsOpen) {
                m_recordCount = 0;
                OpenFile();
                m_dumpTimer.start();
                m_needsOpen = m_file == nullptr;
            }
            if (m_file != nullptr) {
                ++m_recordCount;
                WriteRecord(*snapshot);
            }
            break;
        case Stopped:
            CloseFile();
            m_needsOpen = true;
            m_recordCount = 0;
            break;
        default: // paused: the file stays open
            break;
        }
    }
}

void SinkRateCounter_Thread::OpenFile()
{
    QString type;
    QString path;
    {
        QMutexLocker lock(&m_controlMutex);
        type = m_dumpType;
        path = m_dumpPath;
    }
    const QString base = m_files.NextBase(path, m_activeRunId);
    if (base.isEmpty()) {
        qWarning() << "Cannot open file:" << path + QLatin1Char('/') + m_activeRunId
                   << "- the run id is not a folder name";
        StopAfterFailure();
        return;
    }
    const QString fileName = base + QLatin1String(ExtensionOf(type));
    qInfo() << "Opening RATE dumper: " << fileName;

    auto file = std::make_unique<QFile>(fileName);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        qWarning() << "Cannot open file:" << fileName;
        // Recording stops until the next start.
        StopAfterFailure();
        return;
    }
    m_file = std::move(file);
    m_fileType = type; // the whole file keeps the type it was started with
    m_writeFailed = false;
    m_fileOpen.store(true, std::memory_order_release);

    m_record.resize(0);
    if (type == QLatin1String("JSON")) {
        m_record.append('[');
    } else if (type == QLatin1String("BIN")) {
        m_record.append("ORVR", 4);
        AppendLE<quint32>(m_record, 0);
        AppendLE<qint64>(m_record, QDateTime::currentSecsSinceEpoch());
    } else if (type == QLatin1String("CSV")) {
        m_record.append(CsvHeader());
    }
    if (!m_record.isEmpty())
        m_file->write(m_record);
}

void SinkRateCounter_Thread::CloseFile()
{
    if (m_file == nullptr)
        return;
    if (m_fileType == QLatin1String("JSON"))
        m_file->write("]", 1);
    m_file->close();
    m_file.reset();
    m_fileOpen.store(false, std::memory_order_release);
    m_files.Advance();
    m_needsOpen = true;
    m_recordCount = 0;
}

void SinkRateCounter_Thread::WriteRecord(const OrvanePayload_RateCounters& s)
{
    const qint64 e = m_dumpTimer.elapsed();
    const int n = ChannelsOf(s);
    QByteArray& out = m_record;
    out.resize(0);
    if (m_fileType == QLatin1String("BIN")) {
        AppendLE<qint64>(out, e);
        AppendLE<qint32>(out, n);
        for (int i = 0; i < n; ++i)
            AppendFloatLE(out, s.rates_in[std::size_t(i)]);
        for (int i = 0; i < n; ++i)
            AppendFloatLE(out, s.rates_out[std::size_t(i)]);
        for (int i = 0; i < n; ++i)
            AppendLE<quint64>(out, s.counts_in[std::size_t(i)]);
        for (int i = 0; i < n; ++i)
            AppendLE<quint64>(out, s.counts_out[std::size_t(i)]);
    } else if (m_fileType == QLatin1String("CSV")) {
        // Output values stop one short of the input values: the last input channel is
        // the trigger, which has no output counter (the header's T0 columns).
        AppendDecimal(out, e);
        out.append(',');
        for (int i = 0; i < n; ++i) {
            AppendFixed(out, s.rates_in[std::size_t(i)]);
            out.append(',');
        }
        for (int i = 0; i + 1 < n; ++i) {
            AppendFixed(out, s.rates_out[std::size_t(i)]);
            out.append(',');
        }
        for (int i = 0; i < n; ++i) {
            AppendDecimal(out, s.counts_in[std::size_t(i)]);
            out.append(',');
        }
        for (int i = 0; i + 1 < n; ++i) {
            AppendDecimal(out, s.counts_out[std::size_t(i)]);
            out.append(',');
        }
        out.append('\n');
    } else if (m_fileType == QLatin1String("JSON")) {
        if (m_recordCount > 1)
            out.append(',');
        out.append("{\"timestamp\":");
        AppendDecimal(out, e);
        const struct
        {
            const char* key;
            const std::vector<double>* rates;
            const std::vector<quint64>* counts;
        } lists[] = {
            {",\"rate_in\":[", &s.rates_in, nullptr},
            {",\"rate_out\":[", &s.rates_out, nullptr},
            {",\"counts_in\":[", nullptr, &s.counts_in},
            {",\"counts_out\":[", nullptr, &s.counts_out},
        };
        for (const auto& list : lists) {
            out.append(list.key);
            for (int i = 0; i < n; ++i) {
                if (i > 0)
                    out.append(',');
                if (list.rates != nullptr)
                    AppendFixed(out, (*list.rates)[std::size_t(i)]);
                else
                    AppendDecimal(out, (*list.counts)[std::size_t(i)]);
            }
            out.append(']');
        }
        out.append('}');
    } else {
        return; // a type without records: the file stays empty
    }
    const qint64 done = m_file->write(out);
    if (done != out.size() && !m_writeFailed) {
        m_writeFailed = true;
        qWarning() << "Write error on" << m_file->fileName() << ":" << m_file->errorString();
    }
    m_records.fetch_add(1, std::memory_order_release);
}

// ---- block ------------------------------------------------------------------------------

SinkRateCounter::SinkRateCounter(QObject* parent, const BlockContext& context,
                                 const QJsonObject& configuration)
    : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("rate_counters_sink"));
    SetFullPath(context.full_path);
    SetActive(true);
    SetName(configuration.value(QLatin1String("name")).toString());
    m_dataType = configuration.value(QLatin1String("data_type")).toString();
    ForEachTypedParameter(configuration, [this](const QString& name, const QJsonValue& value, const QString& type) {
        if (name != QLatin1String("channel_map") || type != QLatin1String("array_string"))
            return;
        m_channelMap.clear();
        for (const QJsonValue& label : value.toArray())
            m_channelMap << label.toVariant().toString();
    });
    const bool ok = LoadParameters(configuration);
    AddInputPin(m_dataType);
    if (!ok)
        return;
    m_thread = new SinkRateCounter_Thread(InputPins(), Name(), m_channelMap);
    SetWorker(m_thread);
    m_thread->start();
}

SinkRateCounter::~SinkRateCounter()
{
    StopWorker();
    m_thread = nullptr;
}

void SinkRateCounter::ConfigureDump(int events_per_file, QString dump_type, QString dump_path)
{
    if (m_thread != nullptr)
        m_thread->Configure(events_per_file, dump_type, dump_path);
}

void SinkRateCounter::StartDump(QString run_id)
{
    if (m_thread == nullptr)
        return;
    m_thread->StartRun(run_id);
    qInfo() << "Starting RATE dumper";
}

void SinkRateCounter::StopDump()
{
    if (m_thread != nullptr)
        m_thread->StopRun();
}

void SinkRateCounter::PauseDump()
{
    if (m_thread != nullptr)
        m_thread->SetState(SinkRateCounter_Thread::Paused);
}

void SinkRateCounter::ReStartDump()
{
    if (m_thread != nullptr)
        m_thread->SetState(SinkRateCounter_Thread::Running);
}

int SinkRateCounter::DumpState() const
{
    return m_thread != nullptr ? int(m_thread->State()) : int(SinkRateCounter_Thread::Stopped);
}

void SinkRateCounter::InterpretMessage(QString data_in, QString* data_out)
{
    if (data_out == nullptr || m_thread == nullptr)
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(data_in.toUtf8());
    if (!doc.isObject())
        return;
    const QJsonObject request = doc.object();
    const QJsonValue args = request.value(QLatin1String("args"));
    if (!args.isArray())
        return;
    QString cmd;
    QString source;
    for (const QJsonValue& element : args.toArray()) {
        const QJsonObject arg = element.toObject();
        if (arg.contains(QLatin1String("cmd")))
            cmd = arg.value(QLatin1String("cmd")).toString();
        if (arg.contains(QLatin1String("source")))
            source = arg.value(QLatin1String("source")).toString();
    }

    if (cmd == QLatin1String("set_dump_type")) {
        m_thread->SetDumpType(request.value(QLatin1String("file_type")).toString());
    } else if (cmd == QLatin1String("set_dump_path")) {
        m_thread->SetDumpPath(request.value(QLatin1String("file_path")).toString());
    } else if (cmd == QLatin1String("start_dump")) {
        m_thread->Resume(request.value(QLatin1String("run_id")).toString());
    } else if (cmd == QLatin1String("stop_dump")) {
        m_thread->StopRun();
    } else if (cmd == QLatin1String("pause_dump")) {
        m_thread->SetState(SinkRateCounter_Thread::Paused);
    } else if (cmd == QLatin1String("reset")) {
        m_thread->ClearHistory();
    } else if (cmd == QLatin1String("get_data")) {
        analysis::ReplyBuffer out;
        if (source == QLatin1String("immediate")) {
            const RateSnapshot latest = m_thread->Latest();
            if (latest == nullptr) {
                out.Append("{\"status\": \"nodata\"}");
            } else {
                out.Append("{\"status\": \"ok\", \"timestamp\":");
                AppendU64(out, latest->timestamp);
                AppendArrays(out, *latest);
                out.Append('}');
            }
        } else if (source == QLatin1String("data")) {
            // Pointers are copied under the lock; the text is built without it.
            const std::vector<RateSnapshot> history = m_thread->History();
            out.Append("{\"data\":[");
            bool first = true;
            for (const RateSnapshot& s : history) {
                if (!first)
                    out.Append(',');
                first = false;
                out.Append("{\"timestamp\":");
                AppendU64(out, s->timestamp);
                AppendArrays(out, *s);
                out.Append('}');
            }
            out.Append("]}");
        } else {
            return;
        }
        out.AppendTo(data_out);
        return;
    } else {
        return;
    }
    data_out->append(QLatin1String(kAck));
}
