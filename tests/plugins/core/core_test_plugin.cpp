// A minimal board plugin over the shared core: a folder of one parameter per
// value kind, a command, and one endpoint per data kind whose readers allocate
// the way the real readers do.
#include <cstdlib>
#include <string>

#include "plugin_core.h"

using namespace varkos2;

namespace {

// Per-board state behind PluginBoardObject. CreateBoard hands out a fresh one, and the callbacks
// below reach it through Board(), so two open boards never share counters.
struct TestBoard : PluginBoardObject {
    // Set by Connect only when the address field is exactly "ok", and cleared by Disconnect.
    // PingCommand refuses to run while it is false.
    bool connected = false;
    // Ping's return value: on a connected board the first ping returns 1, the next 2, and so on.
    // It is counted per board object.
    int32_t commands_run = 0;
    // Bumped on every call of CountGetter. Successive reads of the polled parameter therefore
    // report 1, 2, 3, whatever value was stored.
    int32_t getter_calls = 0;
};

// Unchecked downcast. It relies on every board object reaching these callbacks having been made by
// CreateBoard.
TestBoard *Board(PluginBoardObject *b)
{
    return static_cast<TestBoard *>(b);
}

// Writes the pre-incremented counter into out as an int32 and ignores the last argument. Returning
// 0 is what lets the written value replace the stored one in GetValue.
int32_t CountGetter(void *out, PluginBoardObject *board, int32_t)
{
    *static_cast<int32_t *>(out) = ++Board(board)->getter_calls;
    return 0;
}

// Refuses with VARKOS2_ERR_NOT_CONNECTED before Connect or after Disconnect. Otherwise it returns
// the positive running count, which SendCommand hands back unchanged as its status.
int32_t PingCommand(uint32_t, PluginBoardObject *board)
{
    if (!Board(board)->connected) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    return ++Board(board)->commands_run;
}

// Allocates n zeroed records with calloc and sets both allocated and count to n. Fields a reader
// leaves alone, such as source, therefore start at 0.
PluginDataRecord *Records(PluginDataBlock *block, int32_t n)
{
    block->records = static_cast<PluginDataRecord *>(std::calloc(static_cast<size_t>(n), sizeof(PluginDataRecord)));
    block->allocated = n;
    block->count = n;
    return block->records;
}

// Zeroed array of n elements of T from calloc, the same allocator as the record array, for every
// payload and nested array.
template <typename T>
T *Array(int32_t n)
{
    return static_cast<T *>(std::calloc(static_cast<size_t>(n), sizeof(T)));
}

int32_t ReadWaveform(PluginDataBlock *block, PluginBoardObject *, uint32_t)
{
    // Two records, each owning a frame whose track array has its own analog and digital arrays.
    // Frame 0 has one track and frame 1 has two, so freeing must walk two levels of pointers.
    PluginDataRecord *records = Records(block, 2);
    // Frame c has c + 1 tracks, one descriptor each with arrays of its own: freeing
    // must reach every track (a leak or a stray free shows under ASan).
    for (int32_t c = 0; c < 2; ++c) {
        auto *frame = Array<WaveformFrame>(1);
        frame->samples = 16;
        frame->tracks = c + 1;
        frame->track = Array<WaveformTrack>(frame->tracks);
        for (int32_t t = 0; t < frame->tracks; ++t) {
            frame->track[t].channel = static_cast<uint32_t>(c);
            // Both sample arrays hold 16 entries, matching frame->samples set above.
            frame->track[t].analog = Array<int32_t>(16);
            frame->track[t].digital = Array<uint32_t>(16);
        }
        records[c].payload = frame;
    }
    return 0;
}

// Three records, each pointing at a flat array of four uint64 values with no nested pointers.
int32_t ReadPlain(PluginDataBlock *block, PluginBoardObject *, uint32_t)
{
    PluginDataRecord *records = Records(block, 3);
    for (int32_t i = 0; i < 3; ++i) {
        records[i].payload = Array<uint64_t>(4);
    }
    return 0;
}

// Five records, each holding one event whose channel equals its record index (0 to 4).
int32_t ReadEvents(PluginDataBlock *block, PluginBoardObject *, uint32_t)
{
    PluginDataRecord *records = Records(block, 5);
    for (int32_t i = 0; i < 5; ++i) {
        auto *ev = Array<EnergyPairEvent>(1);
        ev->channel = static_cast<uint32_t>(i);
        records[i].payload = ev;
    }
    return 0;
}

// A single record whose set owns four separate arrays of 33 slots each. All four must be freed
// along with the set itself.
int32_t ReadRates(PluginDataBlock *block, PluginBoardObject *, uint32_t)
{
    PluginDataRecord *records = Records(block, 1);
    auto *set = Array<RateCounterSet>(1);
    set->slots = 33;
    set->rates = Array<uint64_t>(33);
    set->event_rates = Array<uint64_t>(33);
    set->counts = Array<uint64_t>(33);
    set->event_counts = Array<uint64_t>(33);
    set->time_base = 1e9;
    records[0].payload = set;
    return 0;
}

// Called by the core for each board it builds. The new object starts disconnected with both
// counters at 0.
std::unique_ptr<PluginBoardObject> CreateBoard()
{
    return std::make_unique<TestBoard>();
}

// Each node takes an explicit id from b upward, b through b + 15, 16 in all. That is why the tests
// reach nodes as b + offset and a second board starts 16 ids later.
void BuildBoard(PluginTree &tree, uint32_t b, int32_t n, const ConnectionFields &)
{
    // n is the board number, so the first board is named "TEST_0".
    PluginNode &board = tree.AddChild(tree.Root(), MakeNode("TEST_" + std::to_string(n), "Board", b, VARKOS2_NODE_BOARD));
    PluginNode &settings = tree.AddChild(board, MakeNode("settings", "Settings", b + 1, VARKOS2_NODE_FOLDER));
    tree.AddChild(settings, MakeNode("count", "Count", b + 2, VARKOS2_NODE_PARAMETER, VARKOS2_KIND_INTEGER));
    tree.AddChild(settings, MakeNode("gain", "Gain", b + 3, VARKOS2_NODE_PARAMETER, VARKOS2_KIND_REAL));
    tree.AddChild(settings, MakeNode("title", "Title", b + 4, VARKOS2_NODE_PARAMETER, VARKOS2_KIND_TEXT));
    tree.AddChild(settings, MakeNode("pre_gate", "Pre Gate", b + 5, VARKOS2_NODE_PARAMETER, VARKOS2_KIND_INTEGER));
    // Only this parameter has a getter, so its reads come from CountGetter rather than the stored
    // value.
    tree.AddChild(settings, MakeNode("polled", "Polled", b + 6, VARKOS2_NODE_PARAMETER, VARKOS2_KIND_WRAPPED_INTEGER))
        .getter = CountGetter;
    PluginNode &commands = tree.AddChild(board, MakeNode("commands", "Commands", b + 7, VARKOS2_NODE_FOLDER));
    tree.AddChild(commands, MakeNode("ping", "Ping", b + 8, VARKOS2_NODE_COMMAND)).command = PingCommand;
    PluginNode &endpoints = tree.AddChild(board, MakeNode("endpoints", "Endpoints", b + 9, VARKOS2_NODE_FOLDER));
    tree.AddChild(endpoints, MakeNode("waveform", "Waveform", b + 10, VARKOS2_NODE_ENDPOINT, VARKOS2_KIND_WAVEFORM))
        .reader = ReadWaveform;
    tree.AddChild(endpoints, MakeNode("plain", "Plain", b + 11, VARKOS2_NODE_ENDPOINT, VARKOS2_KIND_PLAIN)).reader =
        ReadPlain;
    tree.AddChild(endpoints, MakeNode("events", "Events", b + 12, VARKOS2_NODE_ENDPOINT, VARKOS2_KIND_EVENTS))
        .reader = ReadEvents;
    tree.AddChild(endpoints, MakeNode("rates", "Rates", b + 13, VARKOS2_NODE_ENDPOINT, VARKOS2_KIND_RATE_COUNTERS))
        .reader = ReadRates;
    // An endpoint with no reader. ReadData on it returns 0 and leaves the caller's block
    // untouched.
    tree.AddChild(endpoints, MakeNode("silent", "Silent", b + 14, VARKOS2_NODE_ENDPOINT, VARKOS2_KIND_PLAIN));
    // The blank inside the name checks that path resolution matches whole names, spaces included.
    tree.AddChild(board, MakeNode("Channel 0", "Channel 0", b + 15, VARKOS2_NODE_CHANNEL));
}

// Only the address "ok" connects. Any other address returns VARKOS2_ERR_CONNECTION and leaves the
// board disconnected, while its subtree stays in place.
int32_t Connect(PluginTree &, PluginNode &board, const ConnectionFields &connection)
{
    if (connection.address != "ok") {
        return VARKOS2_ERR_CONNECTION;
    }
    Board(board.board_object)->connected = true;
    return 0;
}

int32_t Disconnect(PluginNode &board)
{
    Board(board.board_object)->connected = false;
    return 0;
}

}  // namespace

namespace varkos2 {
// "CORETEST" is the model text that Open's connection string must start with. It also becomes the
// root node's name once a board is open.
const PluginHooks kPluginHooks = {"CORETEST", CreateBoard, BuildBoard, Connect, Disconnect, nullptr};
}
