/*
 * Computes event-loss counts over the block graph and drains the sources into the recorders. The
 * graph is walked backwards: from each input pin's connected output to the block that owns it, as
 * in Upstream, LostOnTheWayTo, BranchLosses and SourcePaths. TakeRunTotals snapshots the
 * cumulative counts, and Since subtracts two snapshots to get one run's share. DrainToRecorders
 * asks every source for a marker with one shared sequence number, then waits on each recorder for
 * as many markers as there are running-source paths leading to it.
 */
#include "chain_accounting.h"

#include "block_roles.h"

#include "blocks/process_time_sorting.h"
#include "blocks/recorder.h"
#include "blocks/source.h"
#include "devices/board.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QSet>

namespace chain {

QString CountersReply(const QList<OrvaneBlock*>& blocks)
{
    // Sums the lost counts of the blocks, then the boards' lost events from the second loop.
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
        // A sorter that had to let groups go before their window closed says how often,
        // and how many events it released behind later ones.
        if (const auto* sorter = roles::TimeSorter(block)) {
            // A sorter without a sorting worker gets no sorter fields.
            if (const Time_Sorting_Thread* worker = sorter->SortingWorker())
                list += QStringLiteral(", \"early_releases\": %1, \"out_of_order\": %2")
                            .arg(worker->EarlyReleases())
                            .arg(worker->OutOfOrder());
        }
        list += QLatin1Char('}');
    }
    QString boards;
    for (const Board* board : SourceBoards(blocks)) {
        const quint64 words = board->LostWords();
        const quint64 events = Board::LostEventsAtLeast(words);
        total += events;
        if (!boards.isEmpty())
            boards += QLatin1Char(',');
        boards += QStringLiteral("{\"board\": %1, \"lost_words\": %2, \"lost_events\": %3}")
                      .arg(recording::JsonText(board->Name()), QString::number(words), QString::number(events));
    }
    // The list and boards texts are substituted in a single arg call, so any "%2" inside a block
    // path is not replaced by the boards text.
    return QStringLiteral("{\"lost\": %1, \"blocks\": [%2], \"boards\": [%3]}").arg(total).arg(list, boards);
}

// A depth-first walk with an explicit stack. The seen set stops revisits through diamonds and
// cycles. The result begins with block itself, is not in topological order, and is empty for a
// null block.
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

quint64 LostOnTheWayTo(const QList<OrvaneBlock*>& targets)
{
    QSet<OrvaneBlock*> feeding;
    for (OrvaneBlock* target : targets) {
        for (OrvaneBlock* b : Upstream(target))
            feeding.insert(b);
    }
    // Holds every output that feeds any block in the feeding set, the targets included.
    QSet<const PinOutput*> toward; // links into the feeding set
    for (OrvaneBlock* b : qAsConst(feeding)) {
        for (PinInput* pin : b->InputPins()) {
            if (PinOutput* out = pin->ConnectedOutput())
                toward.insert(out);
        }
    }
    quint64 lost = 0;
    // Suppose b lost 10 in total and its outputs dropped 3 toward the feeding set and 4 elsewhere.
    // Then refused is 7, own loss is 3, and b adds 3 + 3 = 6.
    for (OrvaneBlock* b : qAsConst(feeding)) {
        // Pins first: the block's total, read after, is never below them.
        quint64 refused = 0;
        quint64 refused_toward = 0;
        for (const PinOutput* out : b->OutputPins()) {
            const quint64 dropped = out->DroppedPayloads();
            refused += dropped;
            if (toward.contains(out))
                refused_toward += dropped;
        }
        const quint64 total = b->Counters().lost;
        // Clamped at 0 in case the pin counters are higher than the total.
        const quint64 own = total > refused ? total - refused : 0;
        lost += own + refused_toward;
    }
    return lost;
}

quint64 LostFeedingRecorders(const QList<OrvaneBlock*>& blocks)
{
    QList<OrvaneBlock*> recorders;
    for (OrvaneBlock* block : blocks) {
        if (roles::AsRecorder(block) != nullptr)
            recorders.append(block);
    }
    return LostOnTheWayTo(recorders);
}

// Each board is kept once, in the order of its first source.
QList<Board*> SourceBoards(const QList<OrvaneBlock*>& blocks)
{
    QList<Board*> boards;
    for (OrvaneBlock* block : blocks) {
        if (Acquisition* source = roles::AcquisitionSource(block)) {
            Board* board = source->BoundBoard();
            if (board != nullptr && !boards.contains(board))
                boards.append(board);
        }
    }
    return boards;
}

quint64 BoardLostWordsFeedingRecorders(const QList<OrvaneBlock*>& blocks)
{
    // May list the same block more than once when recorders share upstream blocks. SourceBoards
    // removes duplicate boards, so each board's words count once.
    QList<OrvaneBlock*> feeding;
    for (OrvaneBlock* block : blocks) {
        if (roles::AsRecorder(block) != nullptr)
            feeding += Upstream(block);
    }
    quint64 words = 0;
    for (const Board* board : SourceBoards(feeding))
        words += board->LostWords();
    return words;
}

// Outputs connected to any listed block's input count as linked. A block with inputs is a sink
// when none of its outputs is linked, which includes a block with no outputs. Each sink is
// measured separately, so a shared upstream block's loss appears in every branch it feeds.
QList<BranchLoss> BranchLosses(const QList<OrvaneBlock*>& blocks)
{
    QSet<const PinOutput*> linked;
    for (OrvaneBlock* block : blocks) {
        if (block == nullptr)
            continue;
        for (PinInput* pin : block->InputPins()) {
            if (PinOutput* out = pin->ConnectedOutput())
                linked.insert(out);
        }
    }
    QList<BranchLoss> branches;
    for (OrvaneBlock* block : blocks) {
        // Blocks outside the chains (the commands block) have no inputs and no branch.
        if (block == nullptr || block->InputPins().isEmpty())
            continue;
        bool feeds = false;
        for (const PinOutput* out : block->OutputPins())
            feeds = feeds || linked.contains(out);
        if (feeds)
            continue;
        branches.append({block->FullPath(), block->BlockType(), roles::AsRecorder(block) != nullptr,
                         LostOnTheWayTo({block})});
    }
    return branches;
}

RunTotals TakeRunTotals(const QList<OrvaneBlock*>& blocks)
{
    RunTotals totals;
    totals.lost = LostFeedingRecorders(blocks);
    totals.board_words = BoardLostWordsFeedingRecorders(blocks);
    for (const OrvaneBlock* block : blocks) {
        const Process_Time_Sorting* sorter = roles::TimeSorter(block);
        if (sorter != nullptr && sorter->SortingWorker() != nullptr)
            totals.out_of_order += sorter->SortingWorker()->OutOfOrder();
    }
    totals.branches = BranchLosses(blocks);
    return totals;
}

RunTotals Since(const RunTotals& now, const RunTotals& before)
{
    // Counts that fell are clamped to 0; for example, now 12 against before 15 gives 0.
    const auto rise = [](quint64 a, quint64 b) { return a > b ? a - b : 0; };
    RunTotals run;
    run.lost = rise(now.lost, before.lost);
    run.board_words = rise(now.board_words, before.board_words);
    run.out_of_order = rise(now.out_of_order, before.out_of_order);
    QHash<QString, quint64> earlier;
    for (const BranchLoss& b : before.branches)
        earlier.insert(b.path, b.lost);
    // Branches are matched by path. A new branch counts from 0, and a branch present only in
    // before is dropped.
    for (BranchLoss b : now.branches) {
        b.lost = rise(b.lost, earlier.value(b.path, 0));
        run.branches.append(b);
    }
    return run;
}

namespace {

// How many running sources feed `block`, counting a source once per path to it: a
// marker arrives once along each path.
int SourcePaths(OrvaneBlock* block, int depth = 0)
{
    // The depth cap keeps a cycle from recursing without end. The walk stops at the first source
    // it meets and does not look above it. With a source feeding a tee whose two outputs merge
    // again before a recorder, the recorder gets 2.
    if (block == nullptr || depth > 64)
        return 0;
    if (const Acquisition* source = roles::AcquisitionSource(block))
        return source->WorkerRunning() ? 1 : 0;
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
    // All markers are requested before any wait begins and share one sequence number, so each
    // recorder waits for that sequence only.
    const quint64 sequence = OrvaneWorker::NextMarkerSequence();
    for (OrvaneBlock* block : blocks) {
        if (Acquisition* source = roles::AcquisitionSource(block))
            source->RequestMarker(sequence);
    }
    // One deadline covers all the recorders, so the whole wait stays within wait_ms rather than
    // wait_ms per recorder.
    QDeadlineTimer deadline(wait_ms);
    bool all = true;
    for (OrvaneBlock* block : blocks) {
        if (roles::AsRecorder(block) == nullptr || block->Worker() == nullptr)
            continue;
        // A recorder with no running source feeding it is skipped and does not make the result
        // false.
        const int paths = SourcePaths(block);
        if (paths == 0)
            continue;
        // A recorder that times out sets all to false, and the loop keeps waiting on the remaining
        // recorders.
        if (!block->Worker()->AwaitMarker(sequence, paths, int(deadline.remainingTime())))
            all = false;
    }
    return all;
}

} // namespace chain
