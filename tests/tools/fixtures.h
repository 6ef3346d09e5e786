/*
 * Serialises three kinds of recording into QByteArrays for the tool tests: event files, rate files
 * and waveform files. Each is a fixed header followed by back-to-back records, with every number
 * written through PutLE so the bytes are little-endian on any host. The Some* generators make
 * deterministic contents, and the record encoders turn one of them into bytes. The *File functions
 * prepend the header and concatenate the records, and WriteFile puts the result on disk for the
 * programs under test.
 */
#pragma once

// Recorded files built byte by byte from the file layouts, independent of the reader.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <cstdint>
#include <cstring>
#include <vector>

namespace fixtures {

// Appends exactly sizeof(T) bytes, least significant first; e.g. PutLE<quint32>(out, 1) adds the
// bytes 01 00 00 00.
template <typename T>
void PutLE(QByteArray& out, T value)
{
    char buf[sizeof(T)];
    qToLittleEndian<T>(value, buf);
    out.append(buf, int(sizeof(T)));
}

// Copies the double's bit pattern into an integer and writes that, so the file holds the raw 8
// bytes rather than a converted number; PutFloat does the same with 4.
inline void PutDouble(QByteArray& out, double v)
{
    quint64 bits;
    std::memcpy(&bits, &v, sizeof bits);
    PutLE<quint64>(out, bits);
}

inline void PutFloat(QByteArray& out, float v)
{
    quint32 bits;
    std::memcpy(&bits, &v, sizeof bits);
    PutLE<quint32>(out, bits);
}

struct Event
{
    quint64 timestamp;
    quint32 channel;
    quint32 raw;
};

// Event file: "ORVS", ten digits of creation time, 25-byte records.
inline QByteArray EventHeader() { return QByteArray("ORVS1700000000"); }

// One record is 8 + 4 + 4 + 4 + 4 + 1 = 25 bytes: the timestamp, the channel, raw written twice, a
// fixed word and a final byte of 3.
inline QByteArray EventRecord(const Event& e)
{
    QByteArray r;
    PutLE<quint64>(r, e.timestamp);
    PutLE<quint32>(r, e.channel);
    PutLE<quint32>(r, e.raw);
    PutLE<quint32>(r, e.raw);
    PutLE<quint32>(r, 0x40290000u); // low half of some keV double; not interpreted
    r.append(char(3));
    return r;
}

// Event i has timestamp 1000 + 10i, channel i % 3 and raw 100 + 7i, so i = 4 gives {1040, 1, 128}.
inline std::vector<Event> SomeEvents(int n)
{
    std::vector<Event> events;
    for (int i = 0; i < n; ++i)
        events.push_back({quint64(1000 + 10 * i), quint32(i % 3), quint32(100 + 7 * i)});
    return events;
}

inline QByteArray EventFile(const std::vector<Event>& events)
{
    QByteArray f = EventHeader();
    for (const Event& e : events)
        f += EventRecord(e);
    return f;
}

struct Rate
{
    qint64 elapsed_ms;
    std::vector<float> rates_in, rates_out;
    std::vector<quint64> counts_in, counts_out;
};

// 16 bytes: the magic, a zero word and a 64-bit time.
inline QByteArray RateHeader()
{
    QByteArray h("ORVR");
    PutLE<quint32>(h, 0);
    PutLE<qint64>(h, 1700000000);
    return h;
}

// Only rates_in's size is written as the channel count, so all four vectors must have that length;
// with 3 channels a record is 8 + 4 + 12 + 12 + 24 + 24 = 84 bytes.
inline QByteArray RateBytes(const Rate& r)
{
    QByteArray out;
    PutLE<qint64>(out, r.elapsed_ms);
    PutLE<qint32>(out, qint32(r.rates_in.size()));
    for (float v : r.rates_in)
        PutFloat(out, v);
    for (float v : r.rates_out)
        PutFloat(out, v);
    for (quint64 v : r.counts_in)
        PutLE<quint64>(out, v);
    for (quint64 v : r.counts_out)
        PutLE<quint64>(out, v);
    return out;
}

// Snapshots of `n` channels with values a float holds exactly.
inline std::vector<Rate> SomeRates(int records, int n)
{
    std::vector<Rate> rates;
    for (int k = 0; k < records; ++k) {
        Rate r;
        r.elapsed_ms = 1000 * k;
        for (int i = 0; i < n; ++i) {
            // For k = 1, i = 2 this gives rates 200.5 in and 100.25 out and counts 1002 in and 502
            // out.
            r.rates_in.push_back(float(100 * i) + 0.5f);
            r.rates_out.push_back(float(50 * i) + 0.25f);
            r.counts_in.push_back(quint64(1000 * k + i));
            r.counts_out.push_back(quint64(500 * k + i));
        }
        rates.push_back(r);
    }
    return rates;
}

inline QByteArray RateFile(const std::vector<Rate>& rates)
{
    QByteArray f = RateHeader();
    for (const Rate& r : rates)
        f += RateBytes(r);
    return f;
}

struct Wave
{
    quint32 n_channels, n_samples, n_analog, n_digital;
    quint64 timestamp;
    std::vector<double> analog; // channel-major
    std::vector<quint32> digital;
};

// 4 magic bytes, a zero byte and 3 filler bytes, then the 64-bit time: 16 bytes in all.
inline QByteArray WaveHeader()
{
    QByteArray h("ORVO");
    h.append('\0');
    h.append("xyz", 3); // padding: readers ignore it
    PutLE<qint64>(h, 1700000000);
    return h;
}

// Six 32-bit words plus the timestamp make 32 bytes; then, for each channel, all its doubles
// followed by all its digital words. analog and digital must each hold n_channels * n_samples
// values. Two channels of three samples give 32 + 2 * (24 + 12) = 104 bytes.
inline QByteArray WaveRecord(const Wave& w)
{
    QByteArray out;
    for (quint32 v : {w.n_channels, w.n_samples, w.n_analog, w.n_digital, 0u, 1u})
        PutLE<quint32>(out, v);
    PutLE<quint64>(out, w.timestamp);
    for (quint32 k = 0; k < w.n_channels; ++k) {
        for (quint32 s = 0; s < w.n_samples; ++s)
            PutDouble(out, w.analog[k * w.n_samples + s]);
        for (quint32 s = 0; s < w.n_samples; ++s)
            PutLE<quint32>(out, w.digital[k * w.n_samples + s]);
    }
    return out;
}

inline std::vector<Wave> SomeWaves(int records, quint32 channels, quint32 samples)
{
    std::vector<Wave> waves;
    for (int k = 0; k < records; ++k) {
        Wave w{channels, samples, 1, 2, quint64(5000 + 100 * k), {}, {}};
        for (quint32 c = 0; c < channels; ++c) {
            for (quint32 s = 0; s < samples; ++s) {
                w.analog.push_back(double(s) * 1.25 - double(c) * 3.5 + k);
                w.digital.push_back((s + c) % 4);
            }
        }
        waves.push_back(w);
    }
    return waves;
}

inline QByteArray WaveFile(const std::vector<Wave>& waves)
{
    QByteArray f = WaveHeader();
    for (const Wave& w : waves)
        f += WaveRecord(w);
    return f;
}

// True only when the file opened, with any old content truncated, and every byte was written.
inline bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace fixtures
