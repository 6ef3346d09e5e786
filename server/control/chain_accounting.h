#pragma once

// Loss accounting and draining over the processing chains, as the commands block uses
// them. Main thread: the block list is start-up's and does not change while these run.

#include "control/run_summary.h"
#include "framework/orvane_block.h"

#include <QList>
#include <QString>

class Board;

namespace chain {

// The "get_counters" reply: {"lost": N, "blocks": [{"path", "type", "received",
// "delivered", "lost"}, ...], "boards": [{"board", "lost_words", "lost_events"}, ...]},
// one entry per block in list order and one per board that a source reads; "lost" on
// top is the sum of the blocks' losses and the boards' lost events (a lower bound: the
// words a board lost, in whole events). A time sorter's entry adds "early_releases": the
// groups it let go before their window closed because its buffer was full (none is lost
// by that), and "out_of_order": the events it released behind a later one.
QString CountersReply(const QList<OrvaneBlock*>& blocks);

// `block` and every block upstream of it, through the bindings of the input pins.
QList<OrvaneBlock*> Upstream(OrvaneBlock* block);

// Events lost so far on the way to `targets`: what the targets and the blocks feeding
// them lost themselves, plus what those blocks' outputs refused on the links that lead
// to a target. A link to another branch (say a tee's output to a publisher whose broker
// is down) is not counted: those events still reached the targets.
quint64 LostOnTheWayTo(const QList<OrvaneBlock*>& targets);

// The same for the active recording blocks: the losses of the recorded stream.
quint64 LostFeedingRecorders(const QList<OrvaneBlock*>& blocks);

// The boards that the sources read, each once, in list order.
QList<Board*> SourceBoards(const QList<OrvaneBlock*>& blocks);

// Words lost on the boards themselves (full download buffers) since they were opened,
// summed over the boards whose sources feed the active recording blocks.
quint64 BoardLostWordsFeedingRecorders(const QList<OrvaneBlock*>& blocks);

// One branch per sink (a block whose outputs feed nothing): its path, type, whether it
// records, and the events lost on the way to it so far.
using BranchLoss = RunSummary::BranchLoss;
QList<BranchLoss> BranchLosses(const QList<OrvaneBlock*>& blocks);

// The counts a run is summarised from, each a total since the server started: the
// recorded stream's losses (LostFeedingRecorders), the words lost on the boards feeding
// it (BoardLostWordsFeedingRecorders), the events the time sorters released out of
// order, and every branch's losses.
struct RunTotals
{
    quint64 lost = 0;
    quint64 board_words = 0;
    quint64 out_of_order = 0;
    QList<BranchLoss> branches;
};
RunTotals TakeRunTotals(const QList<OrvaneBlock*>& blocks);
// What came between `before` and `now`: each count's rise, a branch's by its path (a
// count that went down, which only a restart does, gives 0).
RunTotals Since(const RunTotals& now, const RunTotals& before);

// Every running source reads what its board still holds and sends a drain marker
// behind it; waits up to wait_ms until every active recording block fed by a source
// has taken its markers, i.e. has been handed every event read before this call.
// False when some recorder did not get there in time.
bool DrainToRecorders(const QList<OrvaneBlock*>& blocks, int wait_ms);

} // namespace chain
