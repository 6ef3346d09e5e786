/*
 * Orders the owned blocks by following each input pin to the block that owns its connected output,
 * then stops workers and deletes blocks in that order. UpstreamFirst feeds both Stop and Clear,
 * and Clear uses the predicate stored by SetInputs.
 */
#include "chain_graph.h"

#include "orvane_block.h"
#include "orvane_worker.h"
#include "pin_input.h"
#include "pin_output.h"

#include <QHash>
#include <QSet>

ChainGraph::~ChainGraph()
{
    Clear();
}

QList<OrvaneBlock*> ChainGraph::UpstreamFirst() const
{
    // Depth first from each block in list order, a block's upstream blocks before it.
    QList<OrvaneBlock*> order;
    QSet<OrvaneBlock*> placed;
    QSet<OrvaneBlock*> visiting; // a cycle (none is built) must not loop
    const QSet<OrvaneBlock*> known(m_blocks.cbegin(), m_blocks.cend());
    std::function<void(OrvaneBlock*)> place = [&](OrvaneBlock* block) {
        // Blocks the graph does not own are skipped, so they never enter the order and are never
        // deleted here. For example, if A reads from B and the list is [A, B], then place(A) first
        // places B, giving [B, A].
        if (block == nullptr || placed.contains(block) || visiting.contains(block) || !known.contains(block))
            return;
        visiting.insert(block);
        for (PinInput* pin : block->InputPins()) {
            if (PinOutput* out = pin->ConnectedOutput())
                place(out->Owner());
        }
        visiting.remove(block);
        placed.insert(block);
        order.append(block);
    };
    for (OrvaneBlock* block : m_blocks)
        place(block);
    return order;
}

void ChainGraph::Stop(const std::function<bool(OrvaneBlock*)>& brings_data_in)
{
    const QList<OrvaneBlock*> order = UpstreamFirst();
    if (brings_data_in) {
        for (OrvaneBlock* block : order) {
            if (brings_data_in(block) && block->Worker() != nullptr)
                block->Worker()->Stop();
        }
    }
    // The second pass reaches input blocks again, so their worker's Stop runs twice.
    for (OrvaneBlock* block : order) {
        if (block->Worker() != nullptr)
            block->Worker()->Stop();
    }
}

void ChainGraph::Clear()
{
    if (m_blocks.isEmpty())
        return;
    Stop(m_bringsDataIn);
    const QList<OrvaneBlock*> order = UpstreamFirst();
    // Blocks in the list that no walk reached (none normally) go last.
    QList<OrvaneBlock*> rest;
    for (OrvaneBlock* block : m_blocks) {
        if (block != nullptr && !order.contains(block))
            rest.append(block);
    }
    // Emptying the list first makes a second Clear return at the empty check.
    m_blocks.clear();
    // Walking the order backwards deletes downstream blocks before the upstream blocks their pins
    // are bound to.
    for (int i = order.size() - 1; i >= 0; --i)
        delete order.at(i);
    qDeleteAll(rest);
}
