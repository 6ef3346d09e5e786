// The factory's capability bits and the roles the blocks play are one answer: every
// block type the server can build is built here and asked.

#include "block_factory.h"
#include "block_roles.h"
#include "framework/acquisition.h"
#include "framework/orvane_block.h"

#include <QJsonObject>
#include <QList>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Names are joined by "|" in the table's fixed order, so a failed comparison reads as names rather
// than numbers. For example, kRecorder|kAcquisition gives "acquisition|recorder" and 0 gives
// "none". Bits outside the four named ones are dropped.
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
        // A row without a create function can't be built, so it has no block to ask.
        if (row.create == nullptr)
            continue;
        SCOPED_TRACE(row.block_type);
        BlockContext context;
        context.boards = &boards;
        context.blocks = &blocks;
        // Each block type gets its own path under one chain, ending in its type name.
        context.full_path = QStringLiteral("processing/0/filter_chain/roles/chain/") + QLatin1String(row.block_type);
        const QJsonObject entry{{"block_type", QLatin1String(row.block_type)},
                                {"name", QLatin1String(row.block_type)},
                                {"data_type", "energy"}};
        std::unique_ptr<OrvaneBlock> block(row.create(context, entry));
        ASSERT_NE(block, nullptr);
        // The capabilities are masked with roles::RoleBits(), so only role bits enter the
        // comparison with what the built block reports.
        EXPECT_EQ(Bits(roles::Of(block.get())), Bits(row.capabilities & roles::RoleBits()));
        ++built;
    }
    // The lower bound keeps the test from passing with almost nothing built, for example if most
    // rows lost their create function.
    EXPECT_GE(built, 10);
}

TEST(BlockRoles, APlainBlockPlaysNone)
{
    OrvaneBlock block;
    EXPECT_EQ(roles::Of(&block), 0u);
    // A null block plays no role, and asking about it gives 0 rather than failing.
    EXPECT_EQ(roles::Of(nullptr), 0u);
    EXPECT_EQ(roles::AcquisitionSource(&block), nullptr);
    EXPECT_EQ(roles::AsRecorder(&block), nullptr);
}

// The blocks that bring data in are the ones the commands block starts, stops, drains and
// lists: a board source, and the subscriber of an aggregator.
struct AcquisitionRow
{
    const char* block_type;
    bool acquisition;
};

// gtest prints a failing parameter by its block type through this overload.
void PrintTo(const AcquisitionRow& row, std::ostream* os)
{
    *os << row.block_type;
}

class AcquisitionRoles : public ::testing::TestWithParam<AcquisitionRow>
{
};

TEST_P(AcquisitionRoles, TheFactoryBitAndTheInterfaceAgree)
{
    const AcquisitionRow& row = GetParam();
    const BlockFactoryRow* factoryRow = BlockFactory::Default().Find(QLatin1String(row.block_type));
    // GTEST_SKIP returns from the test, so a type missing from this server counts as skipped, not
    // failed.
    if (factoryRow == nullptr)
        GTEST_SKIP() << row.block_type << " is not built into this server";
    EXPECT_EQ(BlockFactory::Default().Has(QLatin1String(row.block_type), kAcquisition), row.acquisition);
    // A row without a create function only has its factory bit checked.
    if (factoryRow->create == nullptr)
        return;
    QList<Board*> boards;
    QList<OrvaneBlock*> blocks;
    BlockContext context;
    context.boards = &boards;
    context.blocks = &blocks;
    context.full_path = QStringLiteral("processing/0/filter_chain/roles/chain/x");
    const QJsonObject entry{{"block_type", QLatin1String(row.block_type)}, {"name", "x"}, {"data_type", "energy"}};
    std::unique_ptr<OrvaneBlock> block(factoryRow->create(context, entry));
    ASSERT_NE(block, nullptr);
    Acquisition* source = roles::AcquisitionSource(block.get());
    // The Acquisition interface must be present exactly when the row expects acquisition, in both
    // directions.
    EXPECT_EQ(source != nullptr, row.acquisition);
    if (source != nullptr) {
        // The source passes on the "energy" data_type given in its entry.
        EXPECT_EQ(source->DataType(), QStringLiteral("energy"));
    }
}

INSTANTIATE_TEST_SUITE_P(BlockRoles, AcquisitionRoles,
                         ::testing::Values(AcquisitionRow{"source", true}, AcquisitionRow{"nats_subscribe", true},
                                           AcquisitionRow{"nats_publish", false}, AcquisitionRow{"dumper", false},
                                           AcquisitionRow{"time_sorting", false}, AcquisitionRow{"hv", false},
                                           AcquisitionRow{"commands", false}),
                         [](const ::testing::TestParamInfo<AcquisitionRow>& info) {
                             // Each instance is named after its block type, such as
                             // ".../nats_subscribe"; these types use only letters and underscores,
                             // which gtest accepts in names.
                             return std::string(info.param.block_type);
                         });
