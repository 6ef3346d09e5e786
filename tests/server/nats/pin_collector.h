// Takes what a pin delivers, on the main thread: its events as event file records
// ("BIN"), and the drain markers that passed.
#pragma once

#include "nats_broker.h"

#include "framework/orvane_payload.h"
#include "framework/pin_input.h"
#include "framework/pin_output.h"

#include <QByteArray>

#include <algorithm>
#include <vector>

namespace natstest {

// Connects its own input to the given output at construction. Nothing is taken until Take runs,
// which the Wait methods do on every poll.
class PinCollector
{
public:
    explicit PinCollector(PinOutput* out) : m_in(QStringLiteral("collect")) { m_in.ConnectTo(out); }

    // Pops batches of up to 256 until PopMany answers 0 or -1. A marker is recorded before the
    // packet check, and entries without a packet add no record. Each payload becomes one BIN
    // record, so one entry can add many records.
    void Take()
    {
        std::vector<PinEntry> entries;
        while (m_in.PopMany(entries, 256) > 0) {
            for (const PinEntry& e : entries) {
                if (e.IsMarker())
                    m_markers.push_back(e.marker);
                if (!e.packet)
                    continue;
                for (const PayloadPtr& p : e.packet->payloads) {
                    QByteArray r;
                    p->Serialize(ORVANE_FORMAT_BIN, r);
                    m_records.push_back(r);
                }
            }
            // Cleared so that each pass handles only the entries just popped.
            entries.clear();
        }
    }
    // Polls through WaitFor, so the main thread's event loop keeps running between Take calls.
    bool WaitForCount(size_t count, int timeout_ms)
    {
        return WaitFor(
            [&] {
                Take();
                return m_records.size() >= count;
            },
            timeout_ms);
    }
    bool WaitForMarker(quint64 marker, int timeout_ms)
    {
        return WaitFor(
            [&] {
                Take();
                return std::find(m_markers.begin(), m_markers.end(), marker) != m_markers.end();
            },
            timeout_ms);
    }
    // Returns a sorted copy, for comparing against sorted expectations whatever the arrival order.
    std::vector<QByteArray> Sorted() const
    {
        std::vector<QByteArray> r = m_records;
        std::sort(r.begin(), r.end());
        return r;
    }
    size_t Size() const { return m_records.size(); }
    // In the order taken.
    const std::vector<QByteArray>& Taken() const { return m_records; }

private:
    PinInput m_in;
    std::vector<QByteArray> m_records;
    std::vector<quint64> m_markers;
};

} // namespace natstest
