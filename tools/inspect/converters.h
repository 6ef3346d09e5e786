#pragma once

// Sinks that turn the records of a binary file into the CSV or JSON text that the
// server itself writes for the same records, and the spectrum of one event channel.

#include "record_files.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum class TextFormat { Csv, Json };

class TextConverter final : public RecordSink
{
public:
    TextConverter(FileKind kind, TextFormat format, std::FILE* out);

    void Begin();
    void End();
    // The text of one record exactly as the server writes it at this point of a file.
    void OnEnergy(const EnergyRecord& r) override;
    void OnRate(const RateRecord& r) override;
    void OnWaveform(const WaveformRecord& r) override;

private:
    void Put(const std::string& text);

    FileKind m_kind;
    TextFormat m_format;
    std::FILE* m_out;
    std::uint64_t m_count = 0;
    std::string m_buffer;
};

// Raw-energy histogram of one channel over [0, max) in `bins` equal bins.
class SpectrumSink final : public RecordSink
{
public:
    SpectrumSink(std::uint32_t channel, std::uint32_t bins, std::uint64_t max);
    void OnEnergy(const EnergyRecord& r) override;

    std::uint32_t channel() const { return m_channel; }
    std::uint64_t max() const { return m_max; }
    std::uint64_t events() const { return m_events; }
    std::uint64_t overflow() const { return m_overflow; }
    const std::vector<std::uint64_t>& counts() const { return m_counts; }

private:
    std::uint32_t m_channel;
    std::uint64_t m_max;
    std::vector<std::uint64_t> m_counts;
    std::uint64_t m_events = 0;
    std::uint64_t m_overflow = 0;
};

// Largest raw energy of one channel (to choose a default spectrum range).
class MaxEnergySink final : public RecordSink
{
public:
    explicit MaxEnergySink(std::uint32_t channel) : m_channel(channel) {}
    void OnEnergy(const EnergyRecord& r) override
    {
        if (r.channel == m_channel && r.energy_raw > m_max)
            m_max = r.energy_raw;
    }
    std::uint32_t max() const { return m_max; }

private:
    std::uint32_t m_channel;
    std::uint32_t m_max = 0;
};

// Number formats of the server's text records.
void AppendDecimal(std::string& out, std::uint64_t value);
void AppendDecimal(std::string& out, std::int64_t value);
void AppendGeneral6(std::string& out, double value); // printf "%g"
void AppendFixed6(std::string& out, double value);   // printf "%f"
