// The plugin core through the exports of a small test plugin, loaded with
// dlopen as the server loads board plugins.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "varkos2/varkos2_plugin.h"

namespace {

// Entry points of the plugin, looked up by name. reinterpret_cast checks no signature, so each
// pointer type must match the plugin's export exactly.
struct Exports {
    int32_t (*Open)(const char *, uint32_t *);
    int32_t (*Close)(uint32_t);
    int32_t (*GetDeviceTree)(uint32_t, char *);
    int32_t (*GetParentHandle)(uint32_t, uint32_t *);
    int32_t (*GetNodeProperties)(uint32_t, char *, uint32_t *);
    int32_t (*GetNodePropertiesByQuery)(uint32_t, const char *, char *, uint32_t *);
    int32_t (*SetValue)(uint32_t, const char *);
    int32_t (*SetValueByQuery)(uint32_t, const char *, const char *);
    int32_t (*GetValue)(uint32_t, char *);
    int32_t (*GetValueByQuery)(uint32_t, const char *, char *);
    int32_t (*SendCommand)(uint32_t);
    int32_t (*SendCommandByQuery)(uint32_t, const char *);
    int32_t (*ReadData)(uint32_t, uint32_t, PluginDataBlock *);
    int32_t (*ReadDataByQuery)(uint32_t, const char *, uint32_t, PluginDataBlock *);
    int32_t (*FreePointer)(uint32_t, PluginDataBlock *);
    int32_t (*FreePointerByQuery)(uint32_t, const char *, PluginDataBlock *);
};

// Each test loads a fresh copy of the plugin, so every test starts from an
// empty tree (ids and board numbers restart).
class CoreTest : public ::testing::Test {
protected:
    // A failed ASSERT inside Resolve returns only from Resolve. The remaining lookups still run,
    // but gtest skips the test body after a fatal failure in SetUp.
    void SetUp() override
    {
        // RTLD_LOCAL keeps this copy's symbols private, and dlclose in TearDown discards it
        // together with its node tree.
        lib_ = dlopen(CORE_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        Resolve(x.Open, "Varkos2_Open");
        Resolve(x.Close, "Varkos2_Close");
        Resolve(x.GetDeviceTree, "Varkos2_GetDeviceTree");
        Resolve(x.GetParentHandle, "Varkos2_GetParentHandle");
        Resolve(x.GetNodeProperties, "Varkos2_GetNodeProperties");
        Resolve(x.GetNodePropertiesByQuery, "Varkos2_GetNodePropertiesByQuery");
        Resolve(x.SetValue, "Varkos2_SetValue");
        Resolve(x.SetValueByQuery, "Varkos2_SetValueByQuery");
        Resolve(x.GetValue, "Varkos2_GetValue");
        Resolve(x.GetValueByQuery, "Varkos2_GetValueByQuery");
        Resolve(x.SendCommand, "Varkos2_SendCommand");
        Resolve(x.SendCommandByQuery, "Varkos2_SendCommandByQuery");
        Resolve(x.ReadData, "Varkos2_ReadData");
        Resolve(x.ReadDataByQuery, "Varkos2_ReadDataByQuery");
        Resolve(x.FreePointer, "Varkos2_FreePointer");
        Resolve(x.FreePointerByQuery, "Varkos2_FreePointerByQuery");
    }
    void TearDown() override
    {
        if (lib_) {
            dlclose(lib_);
        }
    }
    // Stores the looked-up symbol into f and fails the test if the name is not exported.
    template <typename F>
    void Resolve(F &f, const char *name)
    {
        f = reinterpret_cast<F>(dlsym(lib_, name));
        ASSERT_NE(f, nullptr) << name;
    }
    // The connection text has three colon-separated fields. The second, "ok", is the only address
    // the test plugin's Connect accepts. The handle is preset to a sentinel so a failed Open is
    // visible in what is returned.
    uint32_t OpenBoard(const char *connection = "CORETEST:ok:0")
    {
        uint32_t handle = 0xDEADBEEF;
        EXPECT_EQ(x.Open(connection, &handle), 0);
        return handle;
    }
    // Returns the marker "<-12>" for any non-zero status, so a missing node reads differently from
    // a node with an empty name.
    std::string Name(uint32_t handle)
    {
        char name[VARKOS2_NAME_TEXT_ROOM] = "untouched";
        uint32_t type = 99;
        if (x.GetNodeProperties(handle, name, &type) != 0) {
            return "<-12>";
        }
        return name;
    }

    void *lib_ = nullptr;
    Exports x{};
};

// With no board open, the tree holds only the root with id 0 and an empty name, and id 1 does not
// exist yet.
TEST_F(CoreTest, TreeBeforeAnyOpenIsOneNamelessNode)
{
    EXPECT_EQ(Name(0), "");
    EXPECT_EQ(Name(1), "<-12>");
    uint32_t parent = 0;
    ASSERT_EQ(x.GetParentHandle(0, &parent), 0);
    EXPECT_EQ(parent, VARKOS2_NO_PARENT);
}

// Opening the first board renames the root to the plugin's model text. The root's parent is the
// all-ones value, which the tree text prints as -1.
TEST_F(CoreTest, RootAfterOpenCarriesModelAndNoParent)
{
    OpenBoard();
    EXPECT_EQ(Name(0), "CORETEST");
    uint32_t type = 0;
    char name[VARKOS2_NAME_TEXT_ROOM];
    ASSERT_EQ(x.GetNodeProperties(0, name, &type), 0);
    EXPECT_EQ(type, VARKOS2_NODE_ROOT);
    uint32_t parent = 0;
    ASSERT_EQ(x.GetParentHandle(0, &parent), 0);
    EXPECT_EQ(parent, 0xFFFFFFFFu);
}

// One query string resolved relative to the board handle.
struct PathCase {
    const char *name;
    const char *path;
    int offset;  // id offset from the board, or -1 when the query must not resolve
};

class PathResolution : public CoreTest, public ::testing::WithParamInterface<PathCase> {};

// A failed lookup must leave both outputs untouched. A successful one must name the same node as
// the id b + offset.
TEST_P(PathResolution, ResolvesFromBoardHandle)
{
    const uint32_t b = OpenBoard();
    const PathCase &c = GetParam();
    char name[VARKOS2_NAME_TEXT_ROOM] = "untouched";
    uint32_t type = 99;
    const int32_t status = x.GetNodePropertiesByQuery(b, c.path, name, &type);
    if (c.offset < 0) {
        EXPECT_EQ(status, VARKOS2_ERR_UNKNOWN_NODE);
        EXPECT_STREQ(name, "untouched");
        EXPECT_EQ(type, 99u);
    } else {
        ASSERT_EQ(status, 0);
        EXPECT_EQ(std::string(name), Name(b + static_cast<uint32_t>(c.offset)));
    }
}

// Components are separated by backslashes, and empty components from doubled, leading or trailing
// separators are skipped. An empty path names the board itself. Each component must match a direct
// child's whole name, case-sensitively, so "count" alone and the prefix "pre" fail. Offsets follow
// BuildBoard, e.g. pre_gate at b + 5 and "Channel 0" at b + 15.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathResolution,
    ::testing::Values(PathCase{"Empty", "", 0}, PathCase{"LoneBackslash", "\\", 0},
                      PathCase{"Child", "settings", 1}, PathCase{"Grandchild", "settings\\count", 2},
                      PathCase{"DoubledBackslash", "settings\\\\count", 2},
                      PathCase{"LeadingAndTrailing", "\\settings\\count\\", 2},
                      PathCase{"GrandchildAsFirstComponent", "count", -1},
                      PathCase{"PrefixOfLongerName", "settings\\pre", -1},
                      PathCase{"FullLongerName", "settings\\pre_gate", 5},
                      PathCase{"CaseSensitive", "Settings\\count", -1},
                      PathCase{"BelowALeaf", "settings\\count\\more", -1},
                      PathCase{"NameWithBlank", "Channel 0", 15}),
    [](const auto &info) { return std::string(info.param.name); });

// 5000 lies beyond every id a single board allocates (1 to 16).
TEST_F(CoreTest, UnknownHandleResolvesNothing)
{
    OpenBoard();
    char name[VARKOS2_NAME_TEXT_ROOM];
    uint32_t type = 0;
    EXPECT_EQ(x.GetNodePropertiesByQuery(5000, "", name, &type), VARKOS2_ERR_UNKNOWN_NODE);
}

// One stored text and what GetValue must return and write afterwards.
struct ValueCase {
    const char *name;
    const char *path;
    const char *text;
    int32_t status;
    const char *readback;  // nullptr: GetValue writes nothing
};

class ValueStoring : public CoreTest, public ::testing::WithParamInterface<ValueCase> {};

// SetValue succeeds for every kind listed here. Only GetValue reports the kind, by returning a
// status instead of text.
TEST_P(ValueStoring, StoresByKind)
{
    const uint32_t b = OpenBoard();
    const ValueCase &c = GetParam();
    ASSERT_EQ(x.SetValueByQuery(b, c.path, c.text), 0);
    char out[VARKOS2_VALUE_TEXT_ROOM] = "untouched";
    EXPECT_EQ(x.GetValueByQuery(b, c.path, out), c.status);
    EXPECT_STREQ(out, c.readback ? c.readback : "untouched");
}

// Integer text is read like strtol: leading blanks and a sign are accepted, reading stops at the
// first non-digit ("12.7" gives 12), no digits give 0, and overflow clamps to 2147483647. Real and
// text parameters make GetValue return their kind number, 2 and 3, and write nothing.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueStoring,
    ::testing::Values(ValueCase{"IntegerPlain", "settings\\count", "42", 0, "42"},
                      ValueCase{"IntegerLeadingBlanksAndSign", "settings\\count", "  -17", 0, "-17"},
                      ValueCase{"IntegerTrailingText", "settings\\count", "42xyz", 0, "42"},
                      ValueCase{"IntegerNoDigits", "settings\\count", "abc", 0, "0"},
                      ValueCase{"IntegerFromRealText", "settings\\count", "12.7", 0, "12"},
                      ValueCase{"IntegerOverflowSaturates", "settings\\count", "99999999999", 0, "2147483647"},
                      ValueCase{"RealReportsItsKind", "settings\\gain", "12.7", 2, nullptr},
                      ValueCase{"TextReportsItsKind", "settings\\title", "hello", 3, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The stored 100 is never shown. Each read calls CountGetter, so the first read gives "1" and the
// second "2".
TEST_F(CoreTest, GetterResultReplacesStoredValue)
{
    const uint32_t b = OpenBoard();
    char out[VARKOS2_VALUE_TEXT_ROOM];
    ASSERT_EQ(x.SetValueByQuery(b, "settings\\polled", "100"), 0);
    ASSERT_EQ(x.GetValueByQuery(b, "settings\\polled", out), 0);
    EXPECT_STREQ(out, "1");
    ASSERT_EQ(x.GetValueByQuery(b, "settings\\polled", out), 0);
    EXPECT_STREQ(out, "2");
}

// One export call made against a freshly opened board b, and the status it must return.
struct StatusCase {
    const char *name;
    std::function<int32_t(const Exports &, uint32_t)> call;
    int32_t status;
};

class StatusCodes : public CoreTest, public ::testing::WithParamInterface<StatusCase> {};

// Each case opens its own board first, so b is 1 and the ping is the first one sent.
TEST_P(StatusCodes, ByNodeTypeAndExport)
{
    const uint32_t b = OpenBoard();
    EXPECT_EQ(GetParam().call(x, b), GetParam().status);
}

// Zeroed block shared by the cases. FreePointerNullRecords hands it back with null records and
// expects 0.
PluginDataBlock g_scratch{};
// Output buffer for GetValue and GetDeviceTree, sized to the largest text room so either call
// fits.
char g_text[VARKOS2_TREE_TEXT_ROOM];

// Ids are offsets from BuildBoard: b + 1 is the settings folder, b + 8 the ping command and b + 15
// the channel. Writes, reads and frees on the wrong node type, or on an id or handle that does not
// exist, return -12. A ping on the connected board returns its count of 1. Closing the open board
// returns 0.
INSTANTIATE_TEST_SUITE_P(
    Exports, StatusCodes,
    ::testing::Values(
        StatusCase{"SetValueOnCommand", [](const Exports &x, uint32_t b) { return x.SetValueByQuery(b, "commands\\ping", "1"); }, -12},
        StatusCase{"SetValueOnEndpoint", [](const Exports &x, uint32_t b) { return x.SetValueByQuery(b, "endpoints\\plain", "1"); }, -12},
        StatusCase{"SetValueOnFolder", [](const Exports &x, uint32_t b) { return x.SetValue(b + 1, "1"); }, -12},
        StatusCase{"SetValueUnknownQuery", [](const Exports &x, uint32_t b) { return x.SetValueByQuery(b, "settings\\nothing", "1"); }, -12},
        StatusCase{"SetValueUnknownId", [](const Exports &x, uint32_t) { return x.SetValue(9999, "1"); }, -12},
        StatusCase{"GetValueOnBoard", [](const Exports &x, uint32_t b) { return x.GetValue(b, g_text); }, -12},
        StatusCase{"SendCommandOnParameter", [](const Exports &x, uint32_t b) { return x.SendCommandByQuery(b, "settings\\count"); }, -12},
        StatusCase{"SendCommandReturnsCallbackResult", [](const Exports &x, uint32_t b) { return x.SendCommandByQuery(b, "commands\\ping"); }, 1},
        StatusCase{"SendCommandById", [](const Exports &x, uint32_t b) { return x.SendCommand(b + 8); }, 1},
        StatusCase{"ReadDataOnParameter", [](const Exports &x, uint32_t b) { return x.ReadDataByQuery(b, "settings\\count", 1000, &g_scratch); }, -12},
        StatusCase{"ReadDataOnChannel", [](const Exports &x, uint32_t b) { return x.ReadData(b + 15, 1000, &g_scratch); }, -12},
        StatusCase{"ReadDataWithoutReader", [](const Exports &x, uint32_t b) { return x.ReadDataByQuery(b, "endpoints\\silent", 1000, &g_scratch); }, 0},
        StatusCase{"FreePointerOnCommand", [](const Exports &x, uint32_t b) { return x.FreePointerByQuery(b, "commands\\ping", &g_scratch); }, -12},
        StatusCase{"FreePointerNullRecords", [](const Exports &x, uint32_t b) { return x.FreePointerByQuery(b, "endpoints\\events", &g_scratch); }, 0},
        StatusCase{"DeviceTreeUnknownHandle", [](const Exports &x, uint32_t) { return x.GetDeviceTree(777, g_text); }, -12},
        StatusCase{"CloseUnknownHandle", [](const Exports &x, uint32_t) { return x.Close(777); }, -12},
        StatusCase{"CloseBoard", [](const Exports &x, uint32_t b) { return x.Close(b); }, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The block starts zeroed and stays so, since no reader ran.
TEST_F(CoreTest, ReadWithoutReaderLeavesBlockUntouched)
{
    const uint32_t b = OpenBoard();
    PluginDataBlock block{};
    ASSERT_EQ(x.ReadDataByQuery(b, "endpoints\\silent", 1000, &block), 0);
    EXPECT_EQ(block.records, nullptr);
    EXPECT_EQ(block.count, 0);
}

// An endpoint and the number of records its reader produces.
struct ReadCase {
    const char *name;
    const char *endpoint;
    int32_t records;
};

class ReadAndFree : public CoreTest, public ::testing::WithParamInterface<ReadCase> {};

// Leaks or double frees of any payload layout show up under ASan.
TEST_P(ReadAndFree, EveryDataKindIsReleased)
{
    // The test readers leave source at 0, so every record reporting the board handle b (1 here)
    // shows the core stamps it after the reader returns.
    const uint32_t b = OpenBoard();
    PluginDataBlock block{};
    ASSERT_EQ(x.ReadDataByQuery(b, GetParam().endpoint, 1000, &block), 0);
    ASSERT_EQ(block.count, GetParam().records);
    for (int32_t i = 0; i < block.count; ++i) {
        EXPECT_EQ(block.records[i].source, b) << "record " << i;
        EXPECT_NE(block.records[i].payload, nullptr);
    }
    // FreePointer must release each kind's nested payload and set records to null. The null
    // records make the second call below a no-op.
    ASSERT_EQ(x.FreePointerByQuery(b, GetParam().endpoint, &block), 0);
    EXPECT_EQ(block.records, nullptr);
    // Handing the same block back again must not free anything twice.
    EXPECT_EQ(x.FreePointerByQuery(b, GetParam().endpoint, &block), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadAndFree,
                         ::testing::Values(ReadCase{"Waveform", "endpoints\\waveform", 2},
                                           ReadCase{"Plain", "endpoints\\plain", 3},
                                           ReadCase{"Events", "endpoints\\events", 5},
                                           ReadCase{"RateCounters", "endpoints\\rates", 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Reuses ReadCase only for its endpoint path.
class FreeWithoutValidRecords : public CoreTest, public ::testing::WithParamInterface<ReadCase> {};

// With count or allocation below 1 only the record array goes back; its
// payload pointers are not followed.
TEST_P(FreeWithoutValidRecords, FreesOnlyTheArray)
{
    const uint32_t b = OpenBoard();
    // Two shapes, both below 1 in one field: allocated 0 with count 4, then allocated 4 with count
    // 0.
    for (int32_t allocated : {0, 4}) {
        PluginDataBlock block{};
        block.records = static_cast<PluginDataRecord *>(std::calloc(4, sizeof(PluginDataRecord)));
        for (int i = 0; i < 4; ++i) {
            // A non-null pointer that was never allocated. Following or freeing it would crash, so
            // the test passes only if the payloads are skipped.
            block.records[i].payload = reinterpret_cast<void *>(uintptr_t{0xBAD0});
        }
        block.allocated = allocated;
        block.count = allocated == 0 ? 4 : 0;
        EXPECT_EQ(x.FreePointerByQuery(b, GetParam().endpoint, &block), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FreeWithoutValidRecords,
                         ::testing::Values(ReadCase{"Waveform", "endpoints\\waveform", 0},
                                           ReadCase{"Plain", "endpoints\\plain", 0},
                                           ReadCase{"Events", "endpoints\\events", 0},
                                           ReadCase{"RateCounters", "endpoints\\rates", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// With b = 1, the count parameter is id 3 under settings (id 2), and the commands folder is id 8
// under the board (id 1). The tree text is one line with children inline.
TEST_F(CoreTest, JsonOfLeafAndBoard)
{
    const uint32_t b = OpenBoard();
    char text[VARKOS2_TREE_TEXT_ROOM];
    ASSERT_EQ(x.GetDeviceTree(b + 2, text), 0);
    EXPECT_STREQ(text, "{\"name\": \"count\", \"id\": 3, \"parent_id\": 2, \"children\":[]}");
    ASSERT_EQ(x.GetDeviceTree(b + 7, text), 0);
    EXPECT_STREQ(text,
                 "{\"name\": \"commands\", \"id\": 8, \"parent_id\": 1, \"children\":[{\"name\": \"ping\", \"id\": 9, "
                 "\"parent_id\": 8, \"children\":[]}]}");
    // rfind(prefix, 0) == 0 is a starts-with check, here on the root, the board and the first
    // child.
    ASSERT_EQ(x.GetDeviceTree(0, text), 0);
    const std::string root(text);
    EXPECT_EQ(root.rfind("{\"name\": \"CORETEST\", \"id\": 0, \"parent_id\": -1, \"children\":[{\"name\": \"TEST_0\", "
                         "\"id\": 1, \"parent_id\": 0, \"children\":[{\"name\": \"settings\"",
                         0),
              0u)
        << root;
    // The last four characters close the board's children and the board, then the root's children
    // and the root.
    EXPECT_EQ(root.substr(root.size() - 4), "]}]}");
    EXPECT_EQ(root.find('\n'), std::string::npos);
}

// Both boards hang from the same root and draw ids from one counter, and each is numbered by its
// own board count.
TEST_F(CoreTest, TwoBoardsShareOneIdSpace)
{
    const uint32_t first = OpenBoard();
    const uint32_t second = OpenBoard();
    EXPECT_EQ(first, 1u);
    // 1 + 16 = 17.
    EXPECT_EQ(second, 17u);  // the test board's subtree takes 16 ids
    EXPECT_EQ(Name(first), "TEST_0");
    EXPECT_EQ(Name(second), "TEST_1");
    uint32_t parent = 0;
    // second + 2 is the second board's count parameter, and its parent is that board's settings
    // folder.
    ASSERT_EQ(x.GetParentHandle(second + 2, &parent), 0);
    EXPECT_EQ(parent, second + 1);
    // A command reaches the board object of its own board only.
    EXPECT_EQ(x.SendCommandByQuery(first, "commands\\ping"), 1);
    EXPECT_EQ(x.SendCommandByQuery(first, "commands\\ping"), 2);
    EXPECT_EQ(x.SendCommandByQuery(second, "commands\\ping"), 1);
}

// A refused connection still builds and keeps the board's subtree at ids 1 to 16, but its board
// number is not used up. The next board therefore gets ids from 17 yet is named TEST_0 again.
TEST_F(CoreTest, RefusedConnectionKeepsSubtreeAndReusesBoardNumber)
{
    uint32_t handle = 0;
    EXPECT_EQ(x.Open("CORETEST:nohost:0", &handle), VARKOS2_ERR_CONNECTION);
    EXPECT_EQ(handle, 1u);
    EXPECT_EQ(Name(handle), "TEST_0");
    EXPECT_EQ(x.SendCommandByQuery(handle, "commands\\ping"), VARKOS2_ERR_NOT_CONNECTED);
    const uint32_t next = OpenBoard();
    EXPECT_EQ(next, 17u);
    EXPECT_EQ(Name(next), "TEST_0");
}

// A connection text with fewer than three fields, or none at all.
struct ShortConnectionCase {
    const char *name;
    const char *text;
};

class ShortConnection : public CoreTest, public ::testing::WithParamInterface<ShortConnectionCase> {};

// Such text is refused before any node is made: the handle keeps its sentinel, id 1 does not
// exist, and the next good Open still gets id 1.
TEST_P(ShortConnection, RefusedBeforeAnythingIsBuilt)
{
    uint32_t handle = 0xDEADBEEF;
    EXPECT_EQ(x.Open(GetParam().text, &handle), VARKOS2_ERR_CONNECTION);
    EXPECT_EQ(handle, 0xDEADBEEFu);
    EXPECT_EQ(Name(1), "<-12>");
    EXPECT_EQ(OpenBoard(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Texts, ShortConnection,
                         ::testing::Values(ShortConnectionCase{"Empty", ""}, ShortConnectionCase{"OneField", "CORETEST"},
                                           ShortConnectionCase{"TwoFields", "CORETEST:ok"},
                                           ShortConnectionCase{"Null", nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
