#pragma once

#include "framework/block_context.h"

#include <QJsonObject>
#include <QString>

#include <vector>

class OrvaneBlock;

// Creates one block (null parent) from its context and its "chain" entry.
using BlockCreator = OrvaneBlock* (*)(const BlockContext& context, const QJsonObject& entry);

struct BlockFactoryRow
{
    const char* block_type;   // exact, case-sensitive "block_type" text
    BlockCreator create;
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

    bool Knows(const QString& block_type) const;
    // A new block of the row's class, or null when block_type has no row.
    OrvaneBlock* Create(const QString& block_type, const BlockContext& context,
                        const QJsonObject& entry) const;

private:
    const BlockFactoryRow* Find(const QString& block_type) const;

    std::vector<BlockFactoryRow> rows_;
};
