#pragma once

// The chains as one graph: the blocks it owns, the links between their pins, and the
// order in which their work ends. Start-up adds every block it builds (and the commands
// block), so one object decides the teardown instead of a convention of the list:
//
//   Stop():  first the blocks that bring data in (they stop reading, so nothing new
//            arrives), then every block's worker, upstream before downstream, so no push
//            waits for room in a pin whose reader is gone;
//   Clear(): Stop(), then the blocks are deleted downstream first, since an input pin is
//            bound to an upstream block's output and must go before it.
//
// Upstream is read from the pins (an input's connected output and that output's owner),
// not from the list: a block listed before the blocks it reads from still stops after
// them. Blocks that no link orders keep their list order.
//
// Threads: main thread. Blocks() is the list the rest of the server reads.

#include <QList>

#include <functional>

class OrvaneBlock;

class ChainGraph
{
public:
    ChainGraph() = default;
    // Clear().
    ~ChainGraph();
    ChainGraph(const ChainGraph&) = delete;
    ChainGraph& operator=(const ChainGraph&) = delete;

    // The blocks, in the order they were added; owned by the graph. The server's other
    // parts hold this list by pointer, and may append (the graph then owns those too).
    QList<OrvaneBlock*>* Blocks() { return &m_blocks; }

    // Every block after all the blocks it reads from.
    QList<OrvaneBlock*> UpstreamFirst() const;

    // `brings_data_in`: true for a block that takes data in from outside (a board source,
    // a subscriber); those are stopped first. Safe to call twice.
    void Stop(const std::function<bool(OrvaneBlock*)>& brings_data_in);
    // Stop() with `brings_data_in` as given to SetInputs(), then deletes every block,
    // downstream first. Safe to call twice.
    void Clear();
    // Which blocks bring data in (for Clear() and the destructor).
    void SetInputs(std::function<bool(OrvaneBlock*)> brings_data_in) { m_bringsDataIn = std::move(brings_data_in); }

private:
    QList<OrvaneBlock*> m_blocks;
    std::function<bool(OrvaneBlock*)> m_bringsDataIn;
};
