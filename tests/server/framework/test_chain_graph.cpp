// The graph orders the end of the chains by their links, not by the list: every block
// is deleted before the blocks it reads from, and upstream comes first in its order.

#include "chain_graph.h"
#include "orvane_block.h"
#include "pin_input.h"
#include "pin_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// A block with one input and one output that notes when it is deleted.
class NotedBlock : public OrvaneBlock
{
public:
    // Each block has exactly one input pin and one output pin, so links are made between first
    // pins.
    NotedBlock(const char* name, std::vector<std::string>* deleted) : m_deleted(deleted)
    {
        SetName(QLatin1String(name));
        AddInputPin(QStringLiteral("energy"));
        AddOutputPin(QStringLiteral("energy"));
    }
    // Appends its name when deleted, which records the graph's deletion order. The vector must
    // outlive the graph.
    ~NotedBlock() override { m_deleted->push_back(Name().toStdString()); }

private:
    std::vector<std::string>* m_deleted;
};

struct GraphCase
{
    const char* name;
    std::vector<const char*> listed;                       // order of the block list
    std::vector<std::pair<const char*, const char*>> links; // upstream → downstream
};

class ChainGraphOrder : public ::testing::TestWithParam<GraphCase>
{
};

TEST_P(ChainGraphOrder, UpstreamFirstAndDeletedDownstreamFirst)
{
    const GraphCase& c = GetParam();
    std::vector<std::string> deleted;
    auto graph = std::make_unique<ChainGraph>();
    // A linear search by name that returns null when the name is absent, so every name used in
    // links must also be in listed.
    auto find = [&](const char* name) {
        for (OrvaneBlock* b : *graph->Blocks()) {
            if (b->Name() == QLatin1String(name))
                return b;
        }
        return static_cast<OrvaneBlock*>(nullptr);
    };
    // The blocks are created with new and handed to the graph's list. The test expects the graph
    // to delete them when it is reset.
    for (const char* name : c.listed)
        graph->Blocks()->append(new NotedBlock(name, &deleted));
    for (const auto& link : c.links)
        ASSERT_TRUE(find(link.second)->InputPins().first()->ConnectTo(find(link.first)->OutputPins().first()));

    std::vector<std::string> order;
    for (OrvaneBlock* b : graph->UpstreamFirst())
        order.push_back(b->Name().toStdString());
    ASSERT_EQ(order.size(), c.listed.size());
    // Returns a name's index in the vector, or the vector's size if the name is absent.
    const auto at = [](const std::vector<std::string>& v, const char* name) {
        return std::find(v.begin(), v.end(), std::string(name)) - v.begin();
    };
    for (const auto& link : c.links)
        EXPECT_LT(at(order, link.first), at(order, link.second)) << link.first << " must come before " << link.second;

    // With no links, UpstreamFirst is expected to keep the list order unchanged.
    if (c.links.empty()) {
        EXPECT_EQ(order, std::vector<std::string>(c.listed.begin(), c.listed.end()));
    }

    std::vector<const char*> stoppedInputs;
    // Records every call and answers true only for the block named source. The test requires
    // exactly one call per block.
    graph->SetInputs([&](OrvaneBlock* b) {
        stoppedInputs.push_back(b->Name() == QLatin1String("source") ? "source" : "other");
        return b->Name() == QLatin1String("source");
    });
    // Destroying the graph deletes the blocks. For ListedInOrder, the expected order is spectrum,
    // tee, sorter, source, whichever way the blocks were listed.
    graph.reset();
    ASSERT_EQ(deleted.size(), c.listed.size());
    for (const auto& link : c.links)
        EXPECT_LT(at(deleted, link.second), at(deleted, link.first))
            << link.second << " reads from " << link.first << " and must be deleted first";
    EXPECT_EQ(stoppedInputs.size(), c.listed.size()) << "every block was asked whether it brings data in";
    // Unlinked blocks are deleted in reverse list order: c, b, a.
    if (c.links.empty()) {
        EXPECT_EQ(deleted, std::vector<std::string>(c.listed.rbegin(), c.listed.rend()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, ChainGraphOrder,
    ::testing::Values(
        GraphCase{"ListedInOrder", {"source", "sorter", "tee", "spectrum"},
                  {{"source", "sorter"}, {"sorter", "tee"}, {"tee", "spectrum"}}},
        GraphCase{"ListedBackwards", {"spectrum", "tee", "sorter", "source"},
                  {{"source", "sorter"}, {"sorter", "tee"}, {"tee", "spectrum"}}},
        GraphCase{"FanOutListedMixed", {"image", "source", "dumper", "tee"},
                  {{"source", "tee"}, {"tee", "image"}, {"tee", "dumper"}}},
        GraphCase{"UnlinkedKeepListOrder", {"a", "b", "c"}, {}}),
    [](const ::testing::TestParamInfo<GraphCase>& info) { return std::string(info.param.name); });

} // namespace
