// The factory's capability bits and the roles the blocks play are one answer: every
// block type the server can build is built here and asked.

#include "block_factory.h"
#include "block_roles.h"
#include "framework/orvane_block.h"

#include <QJsonObject>
#include <QList>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::string Bits(unsigned bits)
{
    std::string text;
    const std::pair<unsigned, const char*> names[] = {
        {kAcquisition, "acquisition"}, {kRecorder, "recorder"}, {kSavedWithRun, "saved_with_run"}, {kHvSupply, "hv"}};
    for (const auto& n : names) {
        if ((bits & n.first) != 0)
            text += std::string(text.empty() ? "" : "|") + n.second;
    }
    return text.empty() ? "none" : text;
}

} // namespace

TEST(BlockRoles, EveryBlockTypePlaysTheRolesItsFactoryRowDeclares)
{
    QList<Board*> boards;
    QList<OrvaneBlock*> blocks;
    int built = 0;
    for (const BlockFactoryRow& row : BlockFactory::Default().Rows()) {
        if (row.create == nullptr)
            continue;
        SCOPED_TRACE(row.block_type);
        BlockContext context;
        context.boards = &boards;
        context.blocks = &blocks;
        context.full_path = QStringLiteral("processing/0/filter_chain/roles/chain/") + QLatin1String(row.block_type);
        const QJsonObject entry{{"block_type", QLatin1String(row.block_type)},
                                {"name", QLatin1String(row.block_type)},
                                {"data_type", "energy"}};
        std::unique_ptr<OrvaneBlock> block(row.create(context, entry));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(Bits(roles::Of(block.get())), Bits(row.capabilities & roles::RoleBits()));
        ++built;
    }
    EXPECT_GE(built, 10);
}

TEST(BlockRoles, APlainBlockPlaysNone)
{
    OrvaneBlock block;
    EXPECT_EQ(roles::Of(&block), 0u);
    EXPECT_EQ(roles::Of(nullptr), 0u);
    EXPECT_EQ(roles::AcquisitionSource(&block), nullptr);
    EXPECT_EQ(roles::AsRecorder(&block), nullptr);
}
