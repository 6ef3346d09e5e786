#include "oscilloscope.h"

#include "blocks/run_control.h"
#include "framework/pin_input.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>

namespace {

// Largest trace buffer a block accepts, in samples (128 MiB of doubles).
constexpr qint64 kMaxTraceSamples = qint64(1) << 24;
// Digital probes are bits of one 32-bit word per sample.
constexpr qint32 kMaxDigital = 32;

template <typename T>
void AppendLE(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = char((quint64(value) >> (8 * i)) & 0xff);
    out.append(bytes, int(sizeof(T)));
}

void AppendDoubleLE(QByteArray& out, double value)
{
    quint64 bits = 0;
    static_assert(sizeof bits == sizeof value, "IEEE-754 double expected");
    std::memcpy(&bits, &value, sizeof bits);
    AppendLE(out, bits);
}

template <typename Int>
void AppendDecimal(QByteArray& out, Int value)
{
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, int(result.ptr - digits));
}

// printf's "%g" (precision 6), independent of the process locale.
void AppendGeneral(QByteArray& out, double value)
{
    if (!std::isfinite(value))
        value = 0.0;
    char digits[32];
    const auto result =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 6);
    out.append(digits, int(result.ptr - digits));
}

// Truncated toward zero and held inside the signed 32-bit range.
qint32 TruncateToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value <= double(std::numeric_limits<qint32>::min()))
        return std::numeric_limits<qint32>::min();
    if (value >= double(std::numeric_limits<qint32>::max()))
        return std::numeric_limits<qint32>::max();
    return qint32(std::trunc(value));
}

} // namespace

// ---- worker -----------------------------------------------------------------------------

Oscilloscope_Thread::Oscilloscope_Thread(const QList<PinInput*>& inputs, const QString& name,
                                         const Layout& layout)
    : m_inputs(inputs), m_name(name), m_layout(layout), m_files(name)
{
    if (m_layout.enabled) {
        const std::size_t samples = std::size_t(m_layout.ch_number) *
                                    std::size_t(m_layout.ch_digital + 1) *
                                    std::size_t(m_layout.sample_number);
        m_traces = std::make_unique<std::atomic<double>[]>(samples);
        for (std::size_t i = 0; i < samples; ++i)
            m_traces[i].store(0.0, std::memory_order_relaxed);
        m_enabled = std::make_unique<std::atomic<bool>[]>(std::size_t(m_layout.ch_number));
        for (qint32 c = 0; c < m_layout.ch_number; ++c)
            m_enabled[std::size_t(c)].store(false, std::memory_order_relaxed);
    }
}

Oscilloscope_Thread::~Oscilloscope_Thread()
{
    Stop();
}

void Oscilloscope_Thread::SetDumpEvents(qint32 events)
{
    // A negative count would rotate before every waveform; it reads as 0.
    m_dumpEvents.store(events < 0 ? 0 : events, std::memory_order_relaxed);
}

void Oscilloscope_Thread::SetDumpTime(qint32 milliseconds)
{
    m_dumpTime.store(milliseconds < 0 ? 0 : milliseconds, std::memory_order_relaxed);
}

void Oscilloscope_Thread::SetFileType(const QString& type)
{
    QMutexLocker lock(&m_textMutex);
    m_fileType = type;
}

void Oscilloscope_Thread::SetFilePath(const QString& path)
{
    QMutexLocker lock(&m_textMutex);
    m_filePath = path;
}

QString Oscilloscope_Thread::FileType() const
{
    QMutexLocker lock(&m_textMutex);
    return m_fileType;
}

QString Oscilloscope_Thread::FilePath() const
{
    QMutexLocker lock(&m_textMutex);
    return m_filePath;
}

QString Oscilloscope_Thread::RunId() const
{
    QMutexLocker lock(&m_textMutex);
    return m_runId;
}

quint64 Oscilloscope_Thread::UpdateControl(DumpState state, bool bump)
{
    quint64 current = m_control.load(std::memory_order_acquire);
    quint64 next = 0;
    do {
        const quint64 sequence = (current >> 2) + (bump ? 1 : 0);
        next = (sequence << 2) | quint64(state);
    } while (!m_control.compare_exchange_weak(current, next, std::memory_order_acq_rel,
                                              std::memory_order_acquire));
    return next >> 2;
}

void Oscilloscope_Thread::SetState(DumpState state)
{
    UpdateControl(state, false);
}

bool Oscilloscope_Thread::StopDumping(int wait_ms)
{
    const quint64 target = UpdateControl(Stopped, true);
    // Closing at once, not at the next waveform, puts everything written on disk now.
    Wake();
    return AwaitControl(target, wait_ms);
}

void Oscilloscope_Thread::StartRun(const QString& run_id)
{
    {
        QMutexLocker lock(&m_textMutex);
        m_runId = run_id;
        ++m_runs;
    }
    UpdateControl(Dumping, true);
    Wake();
}

void Oscilloscope_Thread::SetChannelEnabled(qint32 channel, bool enabled)
{
    if (!m_layout.enabled || channel < 0 || channel >= m_layout.ch_number)
        return;
    m_enabled[std::size_t(channel)].store(enabled, std::memory_order_relaxed);
}

bool Oscilloscope_Thread::ChannelEnabled(qint32 channel) const
{
    if (!m_layout.enabled || channel < 0 || channel >= m_layout.ch_number)
        return false;
    return m_enabled[std::size_t(channel)].load(std::memory_order_relaxed);
}

QString Oscilloscope_Thread::TracesReply() const
{
    QByteArray out;
    out.append('[');
    if (m_layout.enabled) {
        const qint32 perChannel = m_layout.ch_digital + 1;
        qint64 shown = 0;
        for (qint32 c = 0; c < m_layout.ch_number; ++c)
            shown += m_enabled[std::size_t(c)].load(std::memory_order_relaxed) ? 1 : 0;
        // Mostly short values: about eight characters per sample.
        out.reserve(int(std::min<qint64>(shown * perChannel * (qint64(m_layout.sample_number) * 8 + 16),
                                         qint64(1) << 28)));
        bool first = true;
        for (qint32 c = 0; c < m_layout.ch_number; ++c) {
            if (!m_enabled[std::size_t(c)].load(std::memory_order_relaxed))
                continue;
            for (qint32 t = 0; t < perChannel; ++t) {
                if (!first)
                    out.append(',');
                first = false;
                out.append("{\"data\":[");
                const std::size_t base = TraceIndex(c * perChannel + t, 0);
                for (qint32 s = 0; s < m_layout.sample_number; ++s) {
                    if (s > 0)
                        out.append(',');
                    AppendGeneral(out, m_traces[base + std::size_t(s)].load(std::memory_order_relaxed));
                }
                out.append("]}");
            }
        }
    }
    out.append(']');
    return QString::fromLatin1(out);
}

void Oscilloscope_Thread::run()
{
    // The state starts stopped at construction, not here: a start may come first.
    while (WaitForData(m_inputs)) {
        // A stop or a new run may have come without a waveform behind it.
        ApplyControl();
        if (!m_inputs.isEmpty()) {
            Drain(m_inputs.first(), [this](PinEntry& entry) {
                Handle(entry, ApplyControl());
                m_packets.fetch_add(1, std::memory_order_release);
            });
        }
    }
    // Leave a complete file behind when the block goes away.
    CloseFile();
}

void Oscilloscope_Thread::Handle(const PinEntry& entry, int state)
{
    if (!m_layout.enabled || entry.packet == nullptr || entry.packet->payloads.empty())
        return;
    // Only the first payload of a packet is shown; other payload kinds are a wiring mistake.
    const auto* waves = dynamic_cast<const OrvanePayload_Waves*>(entry.packet->payloads.front().get());
    if (waves == nullptr)
        return;
    UpdateTraces(*waves);
    if (state == Dumping)
        Dump(*waves);
}

void Oscilloscope_Thread::UpdateTraces(const OrvanePayload_Waves& waves)
{
    const qint32 perChannel = m_layout.ch_digital + 1;
    const std::size_t channels = std::min(waves.tracks.size(), std::size_t(m_layout.ch_number));
    for (std::size_t k = 0; k < channels; ++k) {
        const OrvanePayload_Wave* wave = waves.tracks[k].get();
        if (wave == nullptr)
            continue;
        // A track shorter than the frame's sample count fills only what it holds.
        const std::size_t limit =
            std::min<std::size_t>(waves.sample_count, std::size_t(m_layout.sample_number));
        const std::size_t analog = std::min(limit, wave->analog.size());
        const std::size_t digital = std::min(limit, wave->digital.size());
        const qint32 trace = qint32(k) * perChannel;
        std::size_t base = TraceIndex(trace, 0);
        for (std::size_t s = 0; s < analog; ++s)
            m_traces[base + s].store(wave->analog[s], std::memory_order_relaxed);
        for (qint32 d = 0; d < m_layout.ch_digital; ++d) {
            base = TraceIndex(trace + 1 + d, 0);
            for (std::size_t s = 0; s < digital; ++s)
                m_traces[base + s].store((wave->digital[s] >> d) & 1u ? 1.0 : 0.0,
                                         std::memory_order_relaxed);
        }
    }
}

int Oscilloscope_Thread::ApplyControl()
{
    const quint64 control = m_control.load(std::memory_order_acquire);
    const int state = int(control & 3u);
    const quint64 sequence = control >> 2;
    if (m_file != nullptr && (state == Stopped || sequence != m_fileSequence))
        CloseFile();
    if (sequence != m_fileSequence) {
        // A new run sets its id before its sequence, so this is the id of this sequence.
        quint64 runs = 0;
        {
            QMutexLocker lock(&m_textMutex);
            m_activeRunId = m_runId;
            runs = m_runs;
        }
        // Only a new run numbers its files from 0 again; after a stop the next start
        // goes on with the next index and keeps the files already written.
        if (runs != m_seenRuns) {
            m_seenRuns = runs;
            m_files.NewRun();
        }
    }
    if (state == Stopped || sequence != m_fileSequence) {
        m_fileCount = 0;
        m_fileSequence = sequence;
    }
    if (sequence != m_ackedSequence) {
        m_ackedSequence = sequence;
        AcknowledgeControl(sequence);
    }
    return state;
}

// Paused: no call; the file stays open and the interval timer keeps running.
void Oscilloscope_Thread::Dump(const OrvanePayload_Waves& waves)
{
    if (m_file == nullptr) {
        if (!OpenFile())
            return;
    }
    // Nanosecond resolution: with dump_time 0 every waveform is stored.
    const qint64 interval = qint64(m_dumpTime.load(std::memory_order_relaxed)) * 1000000;
    if (m_interval.nsecsElapsed() <= interval)
        return;
    m_interval.restart();

    if (m_fileCount > m_dumpEvents.load(std::memory_order_relaxed)) {
        CloseFile();
        m_fileCount = 0;
        if (!OpenFile())
            return;
    }

    m_record.clear();
    AppendRecord(m_record, waves);
    m_file->write(m_record);
    ++m_fileCount;
    m_written.fetch_add(1, std::memory_order_release);
}

bool Oscilloscope_Thread::OpenFile()
{
    QString type;
    QString path;
    {
        QMutexLocker lock(&m_textMutex);
        type = m_fileType;
        path = m_filePath;
    }
    const int format = recording::FormatOf(type);
    const QString base = m_files.NextBase(path, m_activeRunId);
    const QString fileName = base + QLatin1String(recording::ExtensionOf(format));
    auto file = std::make_unique<QFile>(fileName);
    if (format < 0 || base.isEmpty() || !file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        // Recording stops until the next start rather than failing at every waveform.
        if (format < 0)
            qWarning() << "Oscilloscope" << m_name << "unknown dump file type" << type
                       << "- waveform dump stopped";
        else if (base.isEmpty())
            qWarning() << "Oscilloscope" << m_name << "run id" << m_activeRunId
                       << "is not a folder name - waveform dump stopped";
        else
            qWarning() << "Oscilloscope" << m_name << "cannot open dump file" << fileName
                       << file->errorString() << "- waveform dump stopped";
        // Only the state this file was opened for; a newer start or stop stays as it is.
        quint64 expected = (m_fileSequence << 2) | quint64(Dumping);
        m_control.compare_exchange_strong(expected, (m_fileSequence << 2) | quint64(Stopped),
                                          std::memory_order_acq_rel);
        return false;
    }

    QByteArray prologue;
    if (format == ORVANE_FORMAT_BIN) {
        prologue.append("ORVO", 4);
        prologue.append(4, '\0'); // terminator of the magic, then three padding bytes
        AppendLE(prologue, qint64(QDateTime::currentSecsSinceEpoch()));
    } else if (format == ORVANE_FORMAT_JSON) {
        prologue.append('[');
    }
    file->write(prologue);

    m_file = std::move(file);
    m_fileFormat = format;
    m_fileCount = 0;
    m_interval.start();
    m_fileOpen.store(true, std::memory_order_release);
    return true;
}

void Oscilloscope_Thread::CloseFile()
{
    if (m_file == nullptr)
        return;
    if (m_fileFormat == ORVANE_FORMAT_JSON)
        m_file->write("]", 1);
    m_file->flush();
    m_file->close();
    m_file.reset();
    m_fileOpen.store(false, std::memory_order_release);
    m_files.Advance();
}

void Oscilloscope_Thread::AppendRecord(QByteArray& out, const OrvanePayload_Waves& waves)
{
    // Channels the trace buffer does not hold are left out of the record.
    const quint32 channels = quint32(std::min(waves.tracks.size(), std::size_t(m_layout.ch_number)));
    const quint32 samples = quint32(m_layout.sample_number);
    const qint32 perChannel = m_layout.ch_digital + 1;

    auto analogAt = [&](quint32 k, quint32 s) {
        return m_traces[TraceIndex(qint32(k) * perChannel, qint32(s))].load(std::memory_order_relaxed);
    };
    auto digitalAt = [&](quint32 k, quint32 s) {
        quint32 word = 0;
        for (qint32 d = 0; d < m_layout.ch_digital; ++d) {
            if (m_traces[TraceIndex(qint32(k) * perChannel + 1 + d, qint32(s))].load(
                    std::memory_order_relaxed) != 0.0)
                word |= quint32(1) << d;
        }
        return word;
    };

    switch (m_fileFormat) {
    case ORVANE_FORMAT_BIN:
        out.reserve(int(32 + std::size_t(channels) * samples * 12));
        AppendLE(out, channels);
        AppendLE(out, samples);
        AppendLE(out, quint32(m_layout.ch_analog));
        AppendLE(out, quint32(m_layout.ch_digital));
        AppendLE(out, quint32(0));
        AppendLE(out, quint32(1));
        AppendLE(out, quint64(waves.timestamp));
        for (quint32 k = 0; k < channels; ++k) {
            for (quint32 s = 0; s < samples; ++s)
                AppendDoubleLE(out, analogAt(k, s));
            for (quint32 s = 0; s < samples; ++s)
                AppendLE(out, digitalAt(k, s));
        }
        break;
    case ORVANE_FORMAT_CSV:
        AppendDecimal(out, channels);
        out.append(',');
        AppendDecimal(out, samples);
        out.append(',');
        AppendDecimal(out, quint32(m_layout.ch_analog));
        out.append(',');
        AppendDecimal(out, quint32(m_layout.ch_digital));
        out.append(',');
        AppendDecimal(out, quint64(waves.timestamp));
        out.append(',');
        for (quint32 k = 0; k < channels; ++k) {
            for (quint32 s = 0; s < samples; ++s) {
                AppendGeneral(out, analogAt(k, s));
                out.append(',');
            }
            for (quint32 s = 0; s < samples; ++s) {
                AppendDecimal(out, digitalAt(k, s));
                out.append(',');
            }
        }
        out.append('\n');
        break;
    default: // JSON
        if (m_fileCount > 0)
            out.append(',');
        out.append("{\"n_channels\":");
        AppendDecimal(out, channels);
        out.append(",\"n_samples\":");
        AppendDecimal(out, samples);
        out.append(",\"n_analog\":");
        AppendDecimal(out, quint32(m_layout.ch_analog));
        out.append(",\"n_digital\":");
        AppendDecimal(out, quint32(m_layout.ch_digital));
        out.append(",\"timestamp\":");
        AppendDecimal(out, quint64(waves.timestamp));
        out.append(",\"channels\":[");
        for (quint32 k = 0; k < channels; ++k) {
            if (k > 0)
                out.append(',');
            out.append("{\"analog_traces\": [");
            for (quint32 s = 0; s < samples; ++s) {
                if (s > 0)
                    out.append(',');
                AppendDecimal(out, TruncateToInt(analogAt(k, s)));
            }
            out.append("],\"digital_traces\": [");
            for (quint32 s = 0; s < samples; ++s) {
                if (s > 0)
                    out.append(',');
                AppendDecimal(out, digitalAt(k, s));
            }
            out.append("]}");
        }
        out.append("]}");
        break;
    }
}

// ---- block ------------------------------------------------------------------------------

Oscilloscope::Oscilloscope(QObject* parent, const BlockContext& context,
                           const QJsonObject& configuration)
    : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("oscilloscope"));
    SetFullPath(context.full_path);
    SetName(configuration.value(QLatin1String("name")).toString());
    m_dataType = configuration.value(QLatin1String("data_type")).toString();
    ForEachParameter(configuration, [this](const QString& name, const QJsonValue& value) {
        if (name == QLatin1String("sample_number"))
            m_sampleNumber = analysis::ReadInt(value);
        if (name == QLatin1String("ch_digital"))
            m_chDigital = analysis::ReadInt(value);
        if (name == QLatin1String("ch_analog"))
            m_chAnalog = analysis::ReadInt(value);
        if (name == QLatin1String("ch_number"))
            m_chNumber = analysis::ReadInt(value);
    });
    const bool ok = LoadParameters(configuration);
    SetActive(true);
    AddInputPin(m_dataType);
    if (!ok)
        return;

    Oscilloscope_Thread::Layout layout;
    layout.sample_number = m_sampleNumber;
    layout.ch_number = m_chNumber;
    layout.ch_analog = m_chAnalog;
    layout.ch_digital = m_chDigital;
    // Traces, replies and records hold exactly one analog trace per channel. A layout
    // this block cannot show is refused: the block still drains its pin, so upstream
    // never fills up, but it shows and stores nothing.
    const bool sized = m_sampleNumber >= 1 && m_chNumber >= 1 && m_chDigital >= 0 &&
                       m_chDigital <= kMaxDigital &&
                       qint64(m_sampleNumber) * (m_chDigital + 1) <= kMaxTraceSamples / m_chNumber;
    layout.enabled = sized && m_chAnalog == 1;
    if (!layout.enabled) {
        layout.sample_number = layout.ch_number = layout.ch_digital = 0;
        qWarning() << "Oscilloscope" << Name()
                   << "needs ch_analog 1, sample_number and ch_number of at least 1 and ch_digital"
                   << "from 0 to" << kMaxDigital << "(at most" << kMaxTraceSamples
                   << "samples in all); got sample_number" << m_sampleNumber << "ch_number"
                   << m_chNumber << "ch_analog" << m_chAnalog << "ch_digital" << m_chDigital
                   << "- it shows and stores nothing";
    }
    m_thread = new Oscilloscope_Thread(InputPins(), Name(), layout);
    SetWorker(m_thread);
    m_thread->start();
}

Oscilloscope::~Oscilloscope()
{
    StopWorker();
    m_thread = nullptr;
}

void Oscilloscope::InterpretMessage(QString data_in, QString* data_out)
{
    if (data_out == nullptr || m_thread == nullptr)
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(data_in.toUtf8());
    if (!doc.isObject())
        return;
    const QJsonObject message = doc.object();
    const QString cmd = message.value(QLatin1String("cmd")).toString();
    const QLatin1String ack(analysis::kAck);

    if (cmd == QLatin1String("require_data")) {
        data_out->append(m_thread->TracesReply());
    } else if (cmd == QLatin1String("set_channel")) {
        const QJsonArray flags = message.value(QLatin1String("ch_enable")).toArray();
        const qint32 n = qint32(std::min<qint64>(flags.size(), m_thread->Config().ch_number));
        for (qint32 i = 0; i < n; ++i) {
            // Only the number 1 enables; true, "1" and anything else clear the flag.
            const QJsonValue v = flags.at(i);
            m_thread->SetChannelEnabled(i, v.isDouble() && v.toDouble() == 1.0);
        }
        data_out->append(ack);
    } else if (cmd == QLatin1String("set_dump_events")) {
        m_thread->SetDumpEvents(analysis::ReadInt(message.value(QLatin1String("dump_events"))));
        data_out->append(ack);
    } else if (cmd == QLatin1String("set_dump_time")) {
        m_thread->SetDumpTime(analysis::ReadInt(message.value(QLatin1String("dump_time"))));
        data_out->append(ack);
    } else if (cmd == QLatin1String("set_dump_type")) {
        m_thread->SetFileType(message.value(QLatin1String("file_type")).toString());
        data_out->append(ack);
    } else if (cmd == QLatin1String("set_dump_path")) {
        m_thread->SetFilePath(message.value(QLatin1String("file_path")).toString());
        data_out->append(ack);
    } else if (cmd == QLatin1String("start_dump")) {
        m_thread->SetState(Oscilloscope_Thread::Dumping);
        data_out->append(ack);
    } else if (cmd == QLatin1String("stop_dump")) {
        m_thread->StopDumping();
        data_out->append(ack);
    } else if (cmd == QLatin1String("pause_dump")) {
        m_thread->SetState(Oscilloscope_Thread::Paused);
        data_out->append(ack);
    }
}

void Oscilloscope::ConfigureDump(int dump_events, int dump_time, QString file_type, QString file_path)
{
    if (m_thread == nullptr)
        return;
    m_thread->SetDumpEvents(dump_events);
    m_thread->SetDumpTime(dump_time);
    m_thread->SetFileType(file_type);
    m_thread->SetFilePath(file_path);
}

void Oscilloscope::StartDump(QString run_id)
{
    if (m_thread != nullptr)
        m_thread->StartRun(run_id);
}

void Oscilloscope::StopDump()
{
    if (m_thread != nullptr)
        m_thread->StopDumping();
}

void Oscilloscope::PauseDump()
{
    if (m_thread != nullptr)
        m_thread->SetState(Oscilloscope_Thread::Paused);
}

void Oscilloscope::ReStartDump()
{
    if (m_thread != nullptr)
        m_thread->SetState(Oscilloscope_Thread::Dumping);
}
