/*
 * Shows and records waveforms. The worker drains its input pin and copies the first waves payload
 * of each packet into a flat buffer of atomic doubles. For each channel that buffer holds one
 * analog trace followed by one trace per digital bit. While the run is running, the worker also
 * appends a record built from that buffer to a dump file in binary, CSV or JSON. Command handlers
 * read the buffer through TracesReply, which lists only channels switched on with set_channel. The
 * block checks the layout once at construction; a refused layout gives a worker that drains its
 * pin but has no buffer.
 */
#include "oscilloscope.h"

#include "blocks/histogram_toolkit.h"
#include "framework/pin_input.h"
#include "logging.h"

#include <QDateTime>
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

// Writes the low sizeof(T) bytes of value, least significant first, whatever the host's byte
// order; a negative signed value is widened to 64 bits first, so its bytes keep two's complement
// form.
template <typename T>
void AppendLE(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = char((quint64(value) >> (8 * i)) & 0xff);
    out.append(bytes, int(sizeof(T)));
}

// Stores the double's raw IEEE-754 bit pattern, not a converted number, so a binary record reads
// back exactly.
void AppendDoubleLE(QByteArray& out, double value)
{
    quint64 bits = 0;
    static_assert(sizeof bits == sizeof value, "IEEE-754 double expected");
    std::memcpy(&bits, &value, sizeof bits);
    AppendLE(out, bits);
}

// Twenty-four characters hold any 64-bit integer (at most twenty digits and a sign), so to_chars
// cannot run out of room here.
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
    // NaN and infinity have no JSON spelling, so they are written as 0 and every reply and CSV
    // line stays parseable.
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
    // NaN gives 0, and values beyond the 32-bit range are clamped to it; for example -3.7 gives -3
    // and 3e10 gives 2147483647.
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
    : RecordingWorker(name, QString(), QString(), QString()), m_inputs(inputs), m_layout(layout)
{
    // Only when the layout was accepted is the buffer made; each sample starts at 0.0 and each
    // channel starts disabled, so require_data replies [] until set_channel enables one.
    SetPassive(true);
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
    // Stop comes first so the worker no longer writes while the file is finished.
    Stop();
    // Leave a complete file behind when the block goes away.
    FinishFile();
}

void Oscilloscope_Thread::SetChannelEnabled(qint32 channel, bool enabled)
{
    // Out-of-range channels are ignored, as are all channels with a refused layout, where
    // m_enabled was never allocated.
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
    // Gives a JSON array with one {"data":[...]} object per trace of each enabled channel, the
    // analog trace first and then one per digital bit.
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
    // Everything appended is ASCII, so Latin-1 decoding returns the text unchanged.
    return QString::fromLatin1(out);
}

qint64 Oscilloscope_Thread::Process()
{
    // A stop or a new run may have come without a waveform behind it.
    ApplyControl();
    if (!m_inputs.isEmpty()) {
        // Each entry is handled with the run state read just before it, so a stop between two
        // packets keeps the later one out of the file. The packet counter grows even for packets
        // that are skipped.
        Drain(m_inputs.first(), [this](PinEntry& entry) {
            Handle(entry, ApplyControl());
            m_packets.fetch_add(1, std::memory_order_release);
        });
    }
    return -1;
}

void Oscilloscope_Thread::Handle(const PinEntry& entry, RunState state)
{
    // Packets are skipped when the layout is refused, when they are null or empty, or when their
    // first payload is not a waves payload.
    if (!m_layout.enabled || entry.packet == nullptr || entry.packet->payloads.empty())
        return;
    // Only the first payload of a packet is shown; other payload kinds are a wiring mistake.
    const auto* waves = dynamic_cast<const OrvanePayload_Waves*>(entry.packet->payloads.front().get());
    if (waves == nullptr)
        return;
    UpdateTraces(*waves);
    // The display buffer is updated in every state, but only a running run writes to the file.
    if (state == RunState::Running)
        Dump(*waves);
}

void Oscilloscope_Thread::UpdateTraces(const OrvanePayload_Waves& waves)
{
    const qint32 perChannel = m_layout.ch_digital + 1;
    // Tracks beyond ch_number are dropped. Samples beyond both the frame's sample count and the
    // buffer's sample_number are also dropped.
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
        // Samples a short track does not reach keep whatever an earlier waveform left there.
        for (std::size_t s = 0; s < analog; ++s)
            m_traces[base + s].store(wave->analog[s], std::memory_order_relaxed);
        // Digital bit d of each sample word goes to trace trace + 1 + d as 1.0 or 0.0. For
        // example, word 0b101 with ch_digital 3 gives 1, 0, 1.
        for (qint32 d = 0; d < m_layout.ch_digital; ++d) {
            base = TraceIndex(trace + 1 + d, 0);
            for (std::size_t s = 0; s < digital; ++s)
                m_traces[base + s].store((wave->digital[s] >> d) & 1u ? 1.0 : 0.0,
                                         std::memory_order_relaxed);
        }
    }
}

// Paused: no call; the file stays open and the interval timer keeps running.
void Oscilloscope_Thread::Dump(const OrvanePayload_Waves& waves)
{
    // A file is opened on the first running waveform. Opening starts the interval timer, so with
    // dump_time above 0 the waveform that opened the file is not written.
    if (!HasFile()) {
        if (!OpenDumpFile())
            return;
    }
    // Nanosecond resolution: with dump_time 0 every waveform is stored.
    const qint64 interval = qint64(DumpTime()) * 1000000;
    if (m_interval.nsecsElapsed() <= interval)
        return;
    m_interval.restart();

    // The file is rolled over only once the count exceeds DumpEvents. The waveform that triggers
    // the rollover is then written as the new file's first record.
    if (m_fileCount > DumpEvents()) {
        FinishFile();
        if (!OpenDumpFile())
            return;
    }

    m_record.clear();
    AppendRecord(m_record, waves);
    // A failed write leaves the count unchanged.
    if (!Write(m_record))
        return;
    ++m_fileCount;
    m_written.fetch_add(1, std::memory_order_release);
}

bool Oscilloscope_Thread::OpenDumpFile()
{
    QString type;
    QString path;
    FileSettings(&type, &path);
    // A negative format means the type name is unknown.
    const int format = recording::FormatOf(type);
    if (format < 0) {
        // Recording stops until the next start rather than failing at every waveform.
        qCWarning(lcRecording) << "Oscilloscope" << Name() << "unknown dump file type" << type
                               << "- waveform dump stopped";
        StopAfterFailure(QStringLiteral("unknown dump file type ") + type);
        return false;
    }
    // JSON files get "]" as the trailer OpenFile takes, to match the "[" written as the prologue
    // below.
    const QByteArray trailer = format == ORVANE_FORMAT_JSON ? QByteArray("]") : QByteArray();
    const OpenResult opened = OpenFile(path, recording::ExtensionOf(format), trailer);
    switch (opened.error) {
    case OpenError::None:
        break;
    case OpenError::NotAFolderName:
        qCWarning(lcRecording) << "Oscilloscope" << Name() << "run id" << ActiveRunId()
                               << "is not a folder name - waveform dump stopped";
        break;
    case OpenError::OutsideStorage:
        qCWarning(lcRecording) << "Oscilloscope" << Name() << "run folder" << opened.file_name
                               << "is not inside the storage folder - waveform dump stopped";
        break;
    case OpenError::System:
        qCWarning(lcRecording) << "Oscilloscope" << Name() << "cannot open dump file" << opened.file_name
                               << opened.reason << "- waveform dump stopped";
        break;
    }
    // Every open error stops recording until the next start, after the specific warning above.
    if (opened.error != OpenError::None) {
        StopAfterFailure(opened.file_name + QStringLiteral(": ") + opened.reason);
        return false;
    }

    QByteArray prologue;
    // The binary prologue is 16 bytes: four magic characters, four zero bytes and the opening time
    // as 64-bit little-endian seconds since the epoch. CSV files have none.
    if (format == ORVANE_FORMAT_BIN) {
        prologue.append("ORVO", 4);
        prologue.append(4, '\0'); // terminator of the magic, then three padding bytes
        AppendLE(prologue, qint64(QDateTime::currentSecsSinceEpoch()));
    } else if (format == ORVANE_FORMAT_JSON) {
        prologue.append('[');
    }
    // The format is kept per file, so a file type changed mid-file does not mix formats inside one
    // file.
    m_fileFormat = format;
    m_fileCount = 0;
    m_interval.start();
    return Write(prologue);
}

void Oscilloscope_Thread::FinishFile()
{
    CloseFile();
    // Resetting the count lets the next JSON record open without a leading comma.
    m_fileCount = 0;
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
        // The header is six 32-bit fields and a 64-bit timestamp, 32 bytes in all. Each sample
        // then takes an 8-byte double plus a 4-byte digital word, 12 bytes.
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
    // One line per waveform: the five header values and then every value, each followed by a
    // comma, the last one too.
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
    // Records after the first in a file are preceded by a comma, so the prologue's "[" and the
    // trailer's "]" enclose a valid array. Analog values are truncated to 32-bit integers here.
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
    DeclareCommands();
    SetConfigFile(context.config_file);
    m_dataType = configuration.value(QLatin1String("data_type")).toString();
    // Layout parameters are read here, before LoadParameters; a value that is not given keeps its
    // default.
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
    SetRecords(true);
    // The input pin is added even when the parameters fail, but then no worker is made and
    // commands answer nothing.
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
        // Zeroed dimensions make the worker allocate nothing and make every loop over the layout
        // empty.
        layout.sample_number = layout.ch_number = layout.ch_digital = 0;
        qCWarning(lcChain) << "Oscilloscope" << Name()
                           << "needs ch_analog 1, sample_number and ch_number of at least 1 and ch_digital"
                           << "from 0 to" << kMaxDigital << "(at most" << kMaxTraceSamples
                           << "samples in all); got sample_number" << m_sampleNumber << "ch_number"
                           << m_chNumber << "ch_analog" << m_chAnalog << "ch_digital" << m_chDigital
                           << "- it shows and stores nothing";
    }
    m_thread = new Oscilloscope_Thread(InputPins(), Name(), layout);
    SetWorker(m_thread);
    m_thread->Start();
}

Oscilloscope::~Oscilloscope()
{
    StopWorker();
    m_thread = nullptr;
}

void Oscilloscope::DeclareCommands()
{
    using protocol::Access;
    using protocol::Message;
    using protocol::Shape;
    protocol::CommandTable& t = DeclaredCommands();
    // Every handler answers nothing while the block has no worker.
    const auto add = [this, &t](const char* name, Access access, std::function<QString(const Message&)> answer) {
        t.DeclareAnswer(QLatin1String(name), Shape::Flat, access,
                        [this, answer](const Message& m) { return m_thread != nullptr ? answer(m) : QString(); });
    };
    add("require_data", Access::Read, [this](const Message&) { return m_thread->TracesReply(); });
    add("set_channel", Access::Control, [this](const Message& m) {
        const QJsonArray flags = m.Value(QStringLiteral("ch_enable")).toArray();
        // Flags past the worker's channel count are ignored. Channels past the array's length keep
        // their current state.
        const qint32 n = qint32(std::min<qint64>(flags.size(), m_thread->Config().ch_number));
        for (qint32 i = 0; i < n; ++i) {
            // Only the number 1 enables; true, "1" and anything else clear the flag.
            const QJsonValue v = flags.at(i);
            m_thread->SetChannelEnabled(i, v.isDouble() && v.toDouble() == 1.0);
        }
        return protocol::Ack();
    });
    add("set_dump_events", Access::Control,
        [this](const Message& m) { return RouteSetEvents(m.Value(QStringLiteral("dump_events"))); });
    add("set_dump_time", Access::Control, [this](const Message& m) {
        m_thread->SetDumpTime(analysis::ReadInt(m.Value(QStringLiteral("dump_time"))));
        return protocol::Ack();
    });
    add("set_dump_type", Access::Control, [this](const Message& m) {
        m_thread->SetFileType(m.Value(QStringLiteral("file_type")).toString());
        return protocol::Ack();
    });
    add("set_dump_path", Access::Control,
        [this](const Message& m) { return RouteSetPath(m.Value(QStringLiteral("file_path"))); });
    add("start_dump", Access::Control, [this](const Message&) { return RouteStart(); });
    add("stop_dump", Access::Control, [this](const Message&) { return RouteStop(); });
    add("pause_dump", Access::Control, [this](const Message&) { return RoutePause(); });
}

void Oscilloscope::ConfigureDump(int dump_events, int dump_time, QString file_type, QString file_path)
{
    RecordingSettings settings;
    settings.events_per_file = dump_events;
    settings.wavedump_time_interval = dump_time;
    settings.format = file_type;
    settings.file_path = file_path;
    Configure(settings);
}

void Oscilloscope::Configure(const RecordingSettings& settings)
{
    if (m_thread == nullptr)
        return;
    // Nothing happens without a worker. Otherwise the recording base gets the settings first, and
    // events per file and the interval also go to the worker, which reads them in Dump.
    Recorder::Configure(settings);
    m_thread->SetDumpEvents(settings.events_per_file);
    m_thread->SetDumpTime(settings.wavedump_time_interval);
}

void Oscilloscope::StartDump(QString run_id)
{
    // StartDump, StopDump, PauseDump and ReStartDump only forward to Start, Stop, Pause and
    // Resume.
    Start(run_id);
}

void Oscilloscope::StopDump()
{
    Stop();
}

void Oscilloscope::PauseDump()
{
    Pause();
}

void Oscilloscope::ReStartDump()
{
    Resume();
}
