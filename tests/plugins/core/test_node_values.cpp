// Value fields of a node, which the exports never show for real parameters.
#include <gtest/gtest.h>

#include <clocale>
#include <limits>

#include "plugin_core.h"

namespace varkos2 {
// The node functions below never create board objects.
const PluginHooks kPluginHooks = {"UNIT", nullptr, nullptr, nullptr, nullptr, nullptr};
}  // namespace varkos2

namespace {

using varkos2::PluginNode;

// Text handed to StoreValue and the value each numeric field must hold afterwards.
struct RealCase {
    const char *name;
    const char *text;
    double real;
    int64_t s64;
    int32_t s32;
    uint64_t u64;
};

class RealStoring : public ::testing::TestWithParam<RealCase> {};

// A real parameter fills every integer field from the parsed double, not only real_value.
// value_s32_copy must mirror value_s32.
TEST_P(RealStoring, RoundsHalfUpIntoIntegerFields)
{
    PluginNode node;
    node.node_type = VARKOS2_NODE_PARAMETER;
    node.value_kind = VARKOS2_KIND_REAL;
    const RealCase &c = GetParam();
    ASSERT_EQ(varkos2::StoreValue(node, c.text), 0);
    EXPECT_DOUBLE_EQ(node.real_value, c.real);
    EXPECT_EQ(node.value_s64, c.s64);
    EXPECT_EQ(node.value_s32, c.s32);
    EXPECT_EQ(node.value_s32_copy, c.s32);
    EXPECT_EQ(node.value_u64, c.u64);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RealStoring,
    ::testing::Values(RealCase{"RoundsUp", "12.7", 12.7, 13, 13, 13},
                      RealCase{"SmallNegativeTruncatesToZero", "-0.7", -0.7, 0, 0, 0},
                      RealCase{"NegativeWrapsUnsigned", "-3.2", -3.2, -2, -2, static_cast<uint64_t>(-2)},
                      RealCase{"Unreadable", "abc", 0.0, 0, 0, 0},
                      RealCase{"TrailingText", "2.5kev", 2.5, 3, 3, 3},
                      RealCase{"Exponent", "1e3", 1000.0, 1000, 1000, 1000},
                      RealCase{"HugeSaturatesSignedFields", "1e30", 1e30, std::numeric_limits<int64_t>::max(),
                               std::numeric_limits<int32_t>::max(), std::numeric_limits<uint64_t>::max()},
                      RealCase{"UpperHalfGoesStraightToUnsigned", "1e19", 1e19, std::numeric_limits<int64_t>::max(),
                               std::numeric_limits<int32_t>::max(), 10000000000000000000ull}),
    [](const auto &info) { return std::string(info.param.name); });

// The decimal separator is "." whatever the process locale says.
TEST(RealStoringLocale, IgnoresProcessLocale)
{
    // A locale that uses a comma as decimal separator. If it is not installed, setlocale returns
    // null and the test runs under the current locale.
    const char *old = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    PluginNode node;
    node.value_kind = VARKOS2_KIND_REAL;
    varkos2::StoreValue(node, "0.25");
    EXPECT_DOUBLE_EQ(node.real_value, 0.25);
    // The locale is put back only when the switch above succeeded.
    if (old) {
        std::setlocale(LC_NUMERIC, "C");
    }
}

// The uint64 field holds the two's-complement bit pattern of -5, and the real field holds -5.0.
TEST(IntegerStoring, FillsEveryFieldSignExtended)
{
    PluginNode node;
    node.value_kind = VARKOS2_KIND_INTEGER;
    ASSERT_EQ(varkos2::StoreValue(node, "-5"), 0);
    EXPECT_EQ(node.value_s64, -5);
    EXPECT_EQ(node.value_s32, -5);
    EXPECT_EQ(node.value_s32_copy, -5);
    EXPECT_EQ(node.value_u64, 0xFFFFFFFFFFFFFFFBull);
    EXPECT_DOUBLE_EQ(node.real_value, -5.0);
}

// Kinds that StoreValue does not parse return a non-zero status, the kind's number (6 for events
// here), and write no field.
TEST(UnparsedKind, StoresNothingAndReportsKind)
{
    PluginNode node;
    node.value_kind = VARKOS2_KIND_EVENTS;
    // Pre-set so the test can show the field keeps its old value.
    node.value_s32 = 9;
    EXPECT_EQ(varkos2::StoreValue(node, "1"), 6);
    EXPECT_EQ(node.value_s32, 9);
}

}  // namespace
