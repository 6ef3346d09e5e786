#pragma once

// The server's alarm list: what an operator on shift must see without looking for it. A
// watch evaluates readings the server already keeps (the HV channels' state, the loss and
// order counts of get_counters, the run, the storage folder's free room) and turns them
// into conditions; a condition that appears raises an alarm, one that goes away clears
// it. Each is logged once when raised ("Alarm raised:") and once when cleared ("Alarm
// cleared:").
//
// An alarm stays in the list while it holds, and after it cleared until someone
// acknowledges it, so that a short one is not missed; acknowledging one that still holds
// only marks it. Raised again after it cleared, it counts one more and wants a new
// acknowledgement.
//
// Main thread only.

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QVector>

#include <functional>

class OrvaneBlock;

namespace alarms {

enum class Level { Warning, Error };

// A condition that holds at one evaluation. `id` is stable for as long as the same
// thing is wrong: its kind and what it is about ("hv_trip:M2270H_0:2").
struct Condition
{
    QString id;
    QString kind;
    Level level = Level::Warning;
    QString text;
};

// What one evaluation reads. Counts are totals since the server started.
struct Readings
{
    bool run_running = false; // a recording run that is running (not paused)
    QString run_id;

    struct HvChannel
    {
        QString board;
        int channel = 0;
        QString name;
        bool known = false; // the status could be read
        bool on = false;
        bool tripped = false;
        bool over_current = false;
    };
    QVector<HvChannel> hv;

    quint64 chain_lost = 0;       // events the blocks lost
    quint64 board_lost_words = 0; // words the boards' download buffers refused
    quint64 out_of_order = 0;     // events the time sorters released behind later ones
    quint64 drain_timeouts = 0;   // run boundaries whose drain timed out

    bool energy_source = false; // some source delivers energy events
    quint64 energy_events = 0;  // events the energy sources delivered

    QString storage_path;         // empty: no storage folder configured
    qint64 storage_free = -1;     // bytes free to the server; -1: unknown
    qint64 storage_total = -1;
};

struct Readings;
// The readings that come from the blocks: every HV supply's channels (the same reads
// as get_all_ch_values), and the counts of get_counters.
void ReadBlocks(const QList<OrvaneBlock*>& blocks, Readings* readings);
// The free room of the file system holding `folder` (or its nearest existing parent).
void ReadStorage(const QString& folder, Readings* readings);

// Storage is low below 5 % or 1 GiB free, whichever comes first.
bool StorageLow(qint64 free_bytes, qint64 total_bytes);

// How long an energy rate of 0 during a run is tolerated.
constexpr qint64 kZeroRateMs = 5000;
// A count that rose (losses, out of order) keeps its alarm until it has not risen for
// this long.
constexpr qint64 kQuietMs = 30000;

class Watch : public QObject
{
    Q_OBJECT

public:
    explicit Watch(QObject* parent = nullptr);

    // Monotonic milliseconds; tests drive the watch on their own clock.
    void SetClock(std::function<qint64()> clock) { m_clock = std::move(clock); }

    // Turns readings into conditions and raises or clears alarms by them.
    void Evaluate(const Readings& readings);

    // The list as "get_state" shows it, oldest first: {"id", "kind", "level" ("warning" or
    // "error"), "text", "first", "last" (times it held, ISO 8601 UTC), "count" (times
    // raised), "active" (holds now), "acknowledged"}.
    QJsonArray ToJson() const;

    // Marks the alarm `id` acknowledged; a cleared one leaves the list. False when there
    // is no such alarm.
    bool Acknowledge(const QString& id);
    // Every alarm in the list; how many were not acknowledged yet.
    int AcknowledgeAll();

    struct Alarm
    {
        Condition condition;
        QDateTime first;
        QDateTime last;
        quint64 count = 0;
        bool active = false;
        bool acknowledged = false;
    };
    const QVector<Alarm>& List() const { return m_list; }
    // The alarm `id` when it is in the list and holds now.
    bool Active(const QString& id) const;

private:
    QVector<Condition> Conditions(const Readings& r, qint64 now);
    // A count that rose at this evaluation keeps its condition for kQuietMs.
    bool Rising(const QString& key, quint64 count, qint64 now);
    void Apply(const QVector<Condition>& conditions, const QDateTime& wall);
    void Trim();

    std::function<qint64()> m_clock;
    QVector<Alarm> m_list;

    struct Count
    {
        quint64 value = 0;
        qint64 rose_at = -1; // -1: never rose
    };
    QHash<QString, Count> m_counts;
    bool m_first = true;

    bool m_wasRunning = false;
    quint64 m_energyEvents = 0;
    qint64 m_energyRoseAt = 0;
    QHash<QString, bool> m_hvOn;       // channel key → on at the last evaluation
    QHash<QString, bool> m_offInRun;   // channels that went off during this run
};

} // namespace alarms
