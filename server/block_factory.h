#pragma once

#include "framework/block_context.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <vector>

class OrvaneBlock;

// Creates one block (null parent) from its context and its "chain" entry.
using BlockCreator = OrvaneBlock* (*)(const BlockContext& context, const QJsonObject& entry);

// What the rest of the server and the page do with a block of a type. The WebSocket
// routing, the commands block and the dashboard (/blocks.json) read these; none of them
// names block types.
enum BlockCapability : unsigned
{
    kNamedRoute = 1u << 0,  // reachable at /<Name>
    kJsonRoute = 1u << 1,   // reachable through /query_by_json by its FullPath
    kRunControl = 1u << 2,  // counts while "run_control" says "freerun": follows the acquisition
    kRecorder = 1u << 3,    // a Recorder: the commands block starts and stops it with the runs
    kAcquisition = 1u << 4, // brings data in (a board source, a subscriber): the commands block starts,
                            // stops and resets it and drains it at run boundaries
    kHvSupply = 1u << 5,    // high voltage: the commands block's "hv_on"/"hv_off" reach it
    kSavedWithRun = 1u << 6, // an analysis::RunAnalysis: kept with every run, reset for it
};

struct BlockFactoryRow
{
    const char* block_type;     // exact, case-sensitive "block_type" text
    BlockCreator create;        // null: made by the server itself, never from a chain entry
    unsigned capabilities = 0;  // BlockCapability bits
    const char* panel = nullptr; // dashboard panel kind, null: no panel
};

// Row helper for a block class with the usual (parent, context, entry) constructor.
template <class Block>
OrvaneBlock* CreateBlock(const BlockContext& context, const QJsonObject& entry)
{
    return new Block(nullptr, context, entry);
}

// "block_type" -> block class. Rows are tried in order; the first exact match wins.
class BlockFactory
{
public:
    // The server's own table (block_factory.cpp).
    static const BlockFactory& Default();

    explicit BlockFactory(std::vector<BlockFactoryRow> rows);

    // True when a chain entry may name block_type (a row that can create it).
    bool Knows(const QString& block_type) const;
    // A new block of the row's class, or null when block_type has no row.
    OrvaneBlock* Create(const QString& block_type, const BlockContext& context,
                        const QJsonObject& entry) const;

    // True when block_type's row declares every bit of `capabilities`; false for a type
    // without a row.
    bool Has(const QString& block_type, unsigned capabilities) const;
    // The row of block_type, or null.
    const BlockFactoryRow* Find(const QString& block_type) const;
    const std::vector<BlockFactoryRow>& Rows() const { return rows_; }

    // The rows as the page reads them (/blocks.json):
    //   [{"block_type": "spectrum", "named_route": false, "json_route": true,
    //     "run_control": true, "recorder": false, "panel": "histogram"}, ...]
    // "panel" is null for a type without one. Rows come in table order.
    // Given the server's blocks, each row also has "commands", the commands its blocks
    // declare ([{"name", "shape", "access"}], from the first block of the type; [] when
    // there is none), and "blocks", [{"name", "path", "commands"}] for every block of it.
    QByteArray RowsJson(const QList<OrvaneBlock*>* blocks = nullptr) const;

private:

    std::vector<BlockFactoryRow> rows_;
};
