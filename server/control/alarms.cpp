/*
 * Turns the server's live state into an operator alarm list. ReadBlocks and ReadStorage fill a
 * Readings from the block list and the storage file system. Watch::Evaluate passes those readings
 * to Conditions, which keeps state between calls (count rises, HV on/off per channel, run and
 * energy timing) to decide which conditions hold now. Apply then matches those conditions by id
 * against the list to raise, refresh or clear alarms, and Trim caps the cleared ones. Acknowledge
 * and AcknowledgeAll mark alarms that still hold and drop cleared ones.
 */
#include "control/alarms.h"

#include "block_roles.h"
#include "blocks/hv.h"
#include "blocks/process_time_sorting.h"
#include "blocks/source.h"
#include "control/chain_accounting.h"
#include "control/run_summary.h"
#include "devices/board.h"
#include "logging.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStorageInfo>
#include <QJsonObject>

#include <algorithm>
#include <memory>

namespace alarms {

namespace {

constexpr qint64 kGiB = qint64(1) << 30;
// Cleared alarms nobody acknowledged are kept up to this many; the oldest go first.
constexpr int kMaxCleared = 100;

// Every level other than Error is reported as "warning"; this text is the "level" field of ToJson.
const char* LevelName(Level level)
{
    return level == Level::Error ? "error" : "warning";
}

// Builds the channel label used in alarm texts: board "B", channel 2, name "anode" gives "B
// channel 2 (anode)", and the parenthesis is left out when there is no name.
QString Who(const Readings::HvChannel& c)
{
    QString who = c.board + QStringLiteral(" channel ") + QString::number(c.channel);
    if (!c.name.isEmpty())
        who += QStringLiteral(" (") + c.name + QLatin1Char(')');
    return who;
}

// Board and channel number identify a channel across evaluations in m_hvOn, m_offInRun and the
// condition ids; the channel name is not part of the key.
QString ChannelKey(const Readings::HvChannel& c)
{
    return c.board + QLatin1Char(':') + QString::number(c.channel);
}

// From 1 GiB up the size is shown in GiB with two decimals, below that in MiB with one: 1.5 × 2^30
// bytes gives "1.50 GiB", and 512 × 2^20 bytes gives "512.0 MiB".
QString Bytes(qint64 n)
{
    if (n >= kGiB)
        return QString::number(double(n) / double(kGiB), 'f', 2) + QStringLiteral(" GiB");
    return QString::number(double(n) / double(1 << 20), 'f', 1) + QStringLiteral(" MiB");
}

} // namespace

// Adds into r rather than resetting it: HV channels are appended and counts summed, so r should
// start fresh for each evaluation. Null entries are skipped.
void ReadBlocks(const QList<OrvaneBlock*>& blocks, Readings* r)
{
    for (OrvaneBlock* block : blocks) {
        if (block == nullptr)
            continue;
        r->chain_lost += block->Counters().lost;
        if (const HV* hv = roles::HvSupply(block)) {
            // When the supply is bound to no board, the block's own name stands in as the board
            // name in texts and keys.
            const QString board = hv->BoundBoard() != nullptr ? hv->BoundBoard()->Name() : hv->Name();
            for (const HV::ChannelReading& c : hv->SnapshotChannels()) {
                Readings::HvChannel channel;
                channel.board = board;
                channel.channel = c.channel;
                channel.name = c.name;
                // NaN: the board gave no number; nothing is concluded from it.
                channel.known = !qIsNaN(c.on) && !qIsNaN(c.tripped);
                // Channel states arrive as doubles; a value above 0.5 counts as true, so 1.0 means
                // on and 0.0 means off.
                channel.on = c.on > 0.5;
                channel.tripped = c.tripped > 0.5;
                channel.over_current = c.over_current > 0.5;
                r->hv.append(channel);
            }
        }
        if (const Process_Time_Sorting* sorter = roles::TimeSorter(block)) {
            if (const Time_Sorting_Thread* worker = sorter->SortingWorker())
                r->out_of_order += worker->OutOfOrder();
        }
        if (const Acquisition* source = roles::AcquisitionSource(block)) {
            // Only sources whose data type starts with "energy" feed the zero-rate check, and
            // their delivered counts are summed into energy_events.
            if (source->DataType().startsWith(QLatin1String("energy"))) {
                r->energy_source = true;
                r->energy_events += block->Counters().delivered;
            }
        }
    }
    // Board word losses are taken from the boards that chain::SourceBoards returns for the block
    // list, not from the blocks' counters.
    for (const Board* board : chain::SourceBoards(blocks))
        r->board_lost_words += board->LostWords();
}

// When no folder is set, or its file system cannot be queried, storage_free and storage_total keep
// what r held (−1 by default), and StorageLow then reports false.
void ReadStorage(const QString& folder, Readings* r)
{
    r->storage_path = folder;
    if (folder.isEmpty())
        return;
    // A storage folder not made yet fills the file system it will be made on.
    QString existing = QFileInfo(folder).absoluteFilePath();
    // Walks up the parents until one exists or the root is reached. For example, "/data/new/run"
    // with only "/data" existing queries the file system of /data.
    while (!QFileInfo::exists(existing) && existing != QDir::rootPath())
        existing = QFileInfo(existing).absolutePath();
    const QStorageInfo storage(existing);
    if (!storage.isValid() || !storage.isReady())
        return;
    r->storage_free = storage.bytesAvailable();
    r->storage_total = storage.bytesTotal();
}

// A negative free size or a non-positive total means unknown and never alarms. With 500 GiB total
// and 20 GiB free, 4 % is below 5 %, so storage is low. With 10 GiB total and 0.8 GiB free, it is
// below 1 GiB, so storage is low.
bool StorageLow(qint64 free_bytes, qint64 total_bytes)
{
    if (free_bytes < 0 || total_bytes <= 0)
        return false;
    return free_bytes < kGiB || double(free_bytes) < 0.05 * double(total_bytes);
}

Watch::Watch(QObject* parent) : QObject(parent)
{
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    // The timer is shared into the lambda, so it lives as long as m_clock; SetClock replaces this
    // default.
    m_clock = [timer] { return timer->elapsed(); };
}

// Example: a count goes from 0 to 3 at now=10000, so rose_at becomes 10000 and the result stays
// true until now reaches 40000, unless the count rises again first. A count that was already at 3
// on the very first evaluation only records its value, so losses from before the watch started
// raise nothing.
bool Watch::Rising(const QString& key, quint64 count, qint64 now)
{
    Count& c = m_counts[key];
    // The first look only learns where the count stands.
    if (!m_first && count > c.value)
        c.rose_at = now;
    c.value = count;
    return c.rose_at >= 0 && now - c.rose_at < kQuietMs;
}

// Updates m_wasRunning, m_first and the per-channel maps, so it must run exactly once per
// evaluation. Its output order decides the order in which new alarms are appended.
QVector<Condition> Watch::Conditions(const Readings& r, qint64 now)
{
    QVector<Condition> out;

    // High voltage: a trip or an over-current on any channel; during a run, a channel that
    // went off (by itself or by hand) until it is on again or the run ends.
    if (!r.run_running)
        m_offInRun.clear();
    for (const Readings::HvChannel& c : r.hv) {
        if (!c.known)
            continue;
        const QString key = ChannelKey(c);
        if (c.tripped)
            out.append({QStringLiteral("hv_trip:") + key, QStringLiteral("hv_trip"), Level::Error,
                        QStringLiteral("HV trip: %1").arg(Who(c))});
        if (c.over_current)
            out.append({QStringLiteral("hv_over_current:") + key, QStringLiteral("hv_over_current"), Level::Error,
                        QStringLiteral("HV over current: %1").arg(Who(c))});
        // Off-in-run is set only on an on→off change seen while the run was also running at the
        // previous evaluation. A channel already off when the run starts, or first seen off,
        // raises nothing.
        const bool wasOn = m_hvOn.value(key, false);
        if (r.run_running && m_wasRunning && wasOn && !c.on)
            m_offInRun.insert(key, true);
        if (c.on)
            m_offInRun.remove(key);
        // A tripped channel already has its hv_trip error, so this warning is held back while it
        // is tripped. The warning returns if the channel stays off after the trip clears.
        if (m_offInRun.value(key, false) && !c.tripped)
            out.append({QStringLiteral("hv_off_in_run:") + key, QStringLiteral("hv_off_in_run"), Level::Warning,
                        QStringLiteral("HV channel went off during run %1: %2").arg(r.run_id, Who(c))});
        m_hvOn.insert(key, c.on);
    }

    if (Rising(QStringLiteral("chain_lost"), r.chain_lost, now))
        out.append({QStringLiteral("chain_lost"), QStringLiteral("chain_lost"), Level::Error,
                    QStringLiteral("Events lost in the chains: %1 in all").arg(r.chain_lost)});
    if (Rising(QStringLiteral("board_lost"), r.board_lost_words, now))
        out.append({QStringLiteral("board_lost"), QStringLiteral("board_lost"), Level::Error,
                    QStringLiteral("Words lost on the boards before the server could read them: %1 in all")
                        .arg(r.board_lost_words)});
    if (Rising(QStringLiteral("out_of_order"), r.out_of_order, now))
        out.append({QStringLiteral("out_of_order"), QStringLiteral("out_of_order"), Level::Warning,
                    QStringLiteral("Events out of time order: %1 in all").arg(r.out_of_order)});
    if (Rising(QStringLiteral("drain_timeout"), r.drain_timeouts, now))
        out.append({QStringLiteral("drain_timeout"), QStringLiteral("drain_timeout"), Level::Warning,
                    QStringLiteral("The chains did not drain in time at a run boundary (%1 so far)")
                        .arg(r.drain_timeouts)});

    if (!r.storage_path.isEmpty() && StorageLow(r.storage_free, r.storage_total)) {
        // StorageLow returned true only with storage_total above zero, so this division is
        // defined.
        const double percent = 100.0 * double(r.storage_free) / double(r.storage_total);
        out.append({QStringLiteral("storage_low"), QStringLiteral("storage_low"), Level::Error,
                    QStringLiteral("Storage %1 is almost full: %2 free (%3 %)")
                        .arg(r.storage_path, Bytes(r.storage_free), QString::number(percent, 'f', 1))});
    }

    // The energy rate: counted from the run's start (or resume), so a run gets its full
    // grace before its first events.
    if (r.run_running && (!m_wasRunning || r.energy_events != m_energyEvents))
        m_energyRoseAt = now;
    m_energyEvents = r.energy_events;
    // Example: a run starts at now=0 with no events, so m_energyRoseAt is 0 and the error appears
    // from now=5000, reading "5 s". Each change in energy_events moves the start forward.
    if (r.run_running && r.energy_source && now - m_energyRoseAt >= kZeroRateMs)
        out.append({QStringLiteral("energy_rate_zero"), QStringLiteral("energy_rate_zero"), Level::Error,
                    QStringLiteral("No energy events for %1 s during run %2")
                        .arg(QString::number((now - m_energyRoseAt) / 1000), r.run_id)});

    // Stored last, because the HV and energy checks above compare against the run state of the
    // previous evaluation.
    m_wasRunning = r.run_running;
    m_first = false;
    return out;
}

void Watch::Evaluate(const Readings& readings)
{
    // Conditions are timed on the monotonic clock, while an alarm's first and last times use UTC
    // wall time.
    Apply(Conditions(readings, m_clock()), QDateTime::currentDateTimeUtc());
}

// The holding map starts with every current condition and loses each one that matches an existing
// alarm, so the ids left after the first loop are new. The stored pointers refer into conditions,
// which is not modified here.
void Watch::Apply(const QVector<Condition>& conditions, const QDateTime& wall)
{
    QHash<QString, const Condition*> holding;
    for (const Condition& c : conditions)
        holding.insert(c.id, &c);

    for (int i = 0; i < m_list.size(); ++i) {
        Alarm& a = m_list[i];
        const Condition* now = holding.value(a.condition.id, nullptr);
        if (now != nullptr) {
            // Still holding: the text follows (counts, seconds), the log does not.
            a.condition.text = now->text;
            a.last = wall;
            // A cleared but unacknowledged alarm is reused when it is raised again: its count goes
            // up, its acknowledgement resets and its level is updated, while first keeps the
            // original time.
            if (!a.active) {
                a.active = true;
                a.acknowledged = false;
                ++a.count;
                a.condition.level = now->level;
                qCWarning(lcAlarms).noquote() << "Alarm raised:" << a.condition.text;
            }
            holding.remove(a.condition.id);
            continue;
        }
        if (a.active) {
            a.active = false;
            qCInfo(lcAlarms).noquote() << "Alarm cleared:" << a.condition.text;
            // A cleared alarm that was acknowledged while it held leaves the list now; an
            // unacknowledged one waits for Acknowledge.
            if (a.acknowledged) {
                m_list.removeAt(i);
                --i;
            }
        }
    }
    // New ones, in the order the conditions came.
    for (const Condition& c : conditions) {
        // Only ids that matched no existing alarm are still in holding.
        if (!holding.contains(c.id))
            continue;
        Alarm a;
        a.condition = c;
        a.first = wall;
        a.last = wall;
        a.count = 1;
        a.active = true;
        m_list.append(a);
        qCWarning(lcAlarms).noquote() << "Alarm raised:" << c.text;
    }
    Trim();
}

// Removes cleared alarms from the front of the list until at most kMaxCleared remain; for example,
// with 103 cleared, the first three cleared entries go. Active alarms are never removed here.
void Watch::Trim()
{
    int cleared = 0;
    for (const Alarm& a : qAsConst(m_list))
        cleared += a.active ? 0 : 1;
    for (int i = 0; i < m_list.size() && cleared > kMaxCleared;) {
        if (!m_list.at(i).active) {
            m_list.removeAt(i);
            --cleared;
        } else {
            ++i;
        }
    }
}

QJsonArray Watch::ToJson() const
{
    QJsonArray out;
    for (const Alarm& a : m_list) {
        out.append(QJsonObject{{QStringLiteral("id"), a.condition.id},
                               {QStringLiteral("kind"), a.condition.kind},
                               {QStringLiteral("level"), QLatin1String(LevelName(a.condition.level))},
                               {QStringLiteral("text"), a.condition.text},
                               {QStringLiteral("first"), run_summary::IsoTime(a.first)},
                               {QStringLiteral("last"), run_summary::IsoTime(a.last)},
                               {QStringLiteral("count"), double(a.count)},
                               {QStringLiteral("active"), a.active},
                               {QStringLiteral("acknowledged"), a.acknowledged}});
    }
    return out;
}

// Acknowledging an alarm that still holds and was already acknowledged also returns true.
bool Watch::Acknowledge(const QString& id)
{
    for (int i = 0; i < m_list.size(); ++i) {
        if (m_list.at(i).condition.id != id)
            continue;
        if (m_list.at(i).active)
            m_list[i].acknowledged = true;
        else
            m_list.removeAt(i);
        return true;
    }
    return false;
}

// Rebuilds the list from the active alarms only, each marked acknowledged, and drops every cleared
// one. The result counts the alarms not acknowledged before the call, cleared ones included.
int Watch::AcknowledgeAll()
{
    int n = 0;
    QVector<Alarm> kept;
    for (Alarm a : qAsConst(m_list)) {
        n += a.acknowledged ? 0 : 1;
        if (a.active) {
            a.acknowledged = true;
            kept.append(a);
        }
    }
    m_list = kept;
    return n;
}

// A cleared alarm that is still listed counts as not active.
bool Watch::Active(const QString& id) const
{
    return std::any_of(m_list.cbegin(), m_list.cend(),
                       [&](const Alarm& a) { return a.active && a.condition.id == id; });
}

} // namespace alarms
