#include "chain_accounting.h"

#include "blocks/process_time_sorting.h"
#include "blocks/recorder.h"
#include "blocks/source.h"

#include <QDeadlineTimer>
#include <QSet>

namespace chain {

QString CountersReply(const QList<OrvaneBlock*>& blocks)
{
    quint64 total = 0;
    QString list;
    for (const OrvaneBlock* block : blocks) {
        if (block == nullptr)
            continue;
        const BlockCounters c = block->Counters();
        total += c.lost;
        if (!list.isEmpty())
            list += QLatin1Char(',');
        // Paths and types come from the configuration: written as JSON strings.
        list += QStringLiteral("{\"path\": %1, \"type\": %2, \"received\": %3, \"delivered\": %4, \"lost\": %5")
                    .arg(recording::JsonText(block->FullPath()), recording::JsonText(block->BlockType()),
                         QString::number(c.received), QString::number(c.delivered), QString::number(c.lost));
        // A sorter that had to let groups go before their hold time says how often.
        if (const auto* sorter = qobject_cast<const Process_Time_Sorting*>(block)) {
            if (const Time_Sorting_Thread* worker = sorter->SortingWorker())
                list += QStringLiteral(", \"early_releases\": %1").arg(worker->EarlyReleases());
        }
        list += QLatin1Char('}');
    }
    return QStringLiteral("{\"lost\": %1, \"blocks\": [%2]}").arg(total).arg(list);
}

QList<OrvaneBlock*> Upstream(OrvaneBlock* block)
{
    QList<OrvaneBlock*> found;
    QList<OrvaneBlock*> todo{block};
    QSet<OrvaneBlock*> seen;
    while (!todo.isEmpty()) {
        OrvaneBlock* b = todo.takeLast();
        if (b == nullptr || seen.contains(b))
            continue;
        seen.insert(b);
        found.append(b);
        for (PinInput* pin : b->InputPins()) {
            if (PinOutput* out = pin->ConnectedOutput())
                todo.append(out->Owner());
        }
    }
    return found;
}

quint64 LostFeedingRecorders(const QList<OrvaneBlock*>& blocks)
{
    QSet<OrvaneBlock*> feeding;
    for (OrvaneBlock* block : blocks) {
        if (block != nullptr && block->IsActive()) {
            for (OrvaneBlock* b : Upstream(block))
                feeding.insert(b);
        }
    }
    quint64 lost = 0;
    for (OrvaneBlock* b : qAsConst(feeding))
        lost += b->Counters().lost;
    return lost;
}

namespace {

// How many running sources feed `block`, counting a source once per path to it: a
// marker arrives once along each path.
int SourcePaths(OrvaneBlock* block, int depth = 0)
{
    if (block == nullptr || depth > 64)
        return 0;
    if (auto* source = qobject_cast<Source*>(block)) {
        const Source_Thread* w = source->SourceWorker();
        return w != nullptr && w->isRunning() ? 1 : 0;
    }
    int paths = 0;
    for (PinInput* pin : block->InputPins()) {
        if (PinOutput* out = pin->ConnectedOutput())
            paths += SourcePaths(out->Owner(), depth + 1);
    }
    return paths;
}

} // namespace

bool DrainToRecorders(const QList<OrvaneBlock*>& blocks, int wait_ms)
{
    const quint64 sequence = OrvaneWorker::NextMarkerSequence();
    for (OrvaneBlock* block : blocks) {
        if (auto* source = qobject_cast<Source*>(block))
            source->RequestMarker(sequence);
    }
    QDeadlineTimer deadline(wait_ms);
    bool all = true;
    for (OrvaneBlock* block : blocks) {
        if (block == nullptr || !block->IsActive() || block->Worker() == nullptr)
            continue;
        const int paths = SourcePaths(block);
        if (paths == 0)
            continue;
        if (!block->Worker()->AwaitMarker(sequence, paths, int(deadline.remainingTime())))
            all = false;
    }
    return all;
}

} // namespace chain
