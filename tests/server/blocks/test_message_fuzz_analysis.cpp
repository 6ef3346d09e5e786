// Thousands of mutated client messages against every histogramming sink while its
// worker counts: nothing may crash or hang, every reply is empty or JSON, and the
// block still answers exactly afterwards.

#include "analysis_test_util.h"

#include "blocks/histogram.h"
#include "blocks/image.h"
#include "blocks/position.h"
#include "blocks/time_distribution.h"

#include <functional>
#include <random>

using namespace analysis_test;

namespace {

// Fragments inserted by Mutate: JSON punctuation and literals, numbers at and past the 32-bit and
// double limits, the keys and words the blocks read, escapes for a NUL and a lone surrogate, and
// raw non-ASCII bytes.
const char* const kTokens[] = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "null", "true", "false", "0", "-1", "1.5",
    "2147483647", "-2147483648", "4294967296", "1e308", "-1e308", "1e-320", "\"args\"",
    "\"cmd\"", "\"channels\"", "\"source\"", "\"status\"", "\"get_data\"", "\"reset\"",
    "\"run_control\"", "\"data_get_status\"", "\"freerun\"", "\"scatter\"", "\"heatmap\"",
    "\"immediate\"", "\"cumulative\"", "\"\\u0000\"", "\"\\ud800\"", "\xc3\xa9", "\xff",
};

// Starting texts for mutation: one well-formed message per command path the blocks answer, and a
// last one without a path whose channel list mixes negative, oversized, fractional, string and
// null entries.
const QStringList kSeeds = {
    R"({"path":"p","args":[{"cmd":"get_data","channels":[0,1,2,3]}]})",
    R"({"path":"p","args":[{"cmd":"get_data","source":"scatter"}]})",
    R"({"path":"p","args":[{"cmd":"get_data","source":"heatmap"}]})",
    R"({"path":"p","args":[{"cmd":"get_data","source":"immediate"}]})",
    R"({"path":"p","args":[{"cmd":"get_data","source":"cumulative"}]})",
    R"({"path":"p","args":[{"cmd":"run_control","status":"freerun"}]})",
    R"({"path":"p","args":[{"cmd":"run_control","status":"stop"}]})",
    R"({"path":"p","args":[{"cmd":"reset"}]})",
    R"({"path":"p","args":[{"cmd":"data_get_status"}]})",
    R"({"args":[{"channels":[-5,99999999999,3.25,"x",null]},{"cmd":"get_data"}]})",
};

// Random source for the fuzz loop; built from a fixed seed, it yields the same sequence of
// messages on every run, so a failure can be replayed.
class Mutator
{
public:
    explicit Mutator(unsigned seed) : m_rng(seed) {}

    // Uniform in 0 .. n - 1, so n must be at least 1.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }

    QByteArray Mutate(QByteArray text)
    {
        // One to four edits per call, each at a freshly picked position.
        const int steps = 1 + Pick(4);
        for (int s = 0; s < steps; ++s) {
            // The position may equal the size, so inserts can append at the end.
            const int at = text.isEmpty() ? 0 : Pick(text.size() + 1);
            switch (Pick(6)) {
            case 0: // flip a byte
                // at can be one past the last byte, hence the clamp to the last index.
                if (!text.isEmpty())
                    text[qMin(at, text.size() - 1)] = char(Pick(256));
                break;
            case 1: // delete a span
                text.remove(at, 1 + Pick(8));
                break;
            case 2: // insert a token
                text.insert(at, kTokens[Pick(int(std::size(kTokens)))]);
                break;
            case 3: // repeat a span
                // Copies up to 16 bytes from a random offset back in at the chosen position.
                if (!text.isEmpty())
                    text.insert(at, text.mid(Pick(text.size()), 1 + Pick(16)));
                break;
            case 4: // truncate
                text.truncate(at);
                break;
            default: // splice another seed
                // Drops up to 19 leading bytes of a seed so the spliced tail often starts
                // mid-structure.
                text.insert(at, kSeeds[Pick(kSeeds.size())].toUtf8().mid(Pick(20)));
                break;
            }
        }
        // Caps the result at 8192 bytes so repeated inserts cannot grow texts without bound.
        return text.left(8192);
    }

    // A structurally valid message whose values have random types and sizes.
    QByteArray RandomMessage()
    {
        QJsonArray args;
        // Zero to three arguments.
        const int n = Pick(4);
        for (int i = 0; i < n; ++i) {
            QJsonObject arg;
            const char* keys[] = {"cmd", "source", "status", "channels"};
            // "cmd", "source" and "status" get a known word three times in four, while "channels"
            // always gets a random value of depth 2, since the pointer comparison excludes only
            // keys[3].
            for (const char* key : keys)
                if (Pick(2))
                    arg[key] = (Pick(4) && key != keys[3]) ? Word() : RandomValue(2);
            // One argument in eight is a bare value instead of an object.
            args.append(Pick(8) ? QJsonValue(arg) : RandomValue(1));
        }
        QJsonObject root{{"path", "p"}};
        // One message in ten carries an args that is not an array.
        root["args"] = Pick(10) ? QJsonValue(args) : RandomValue(1);
        return QJsonDocument(root).toJson(QJsonDocument::Compact);
    }

private:
    QJsonValue Word()
    {
        static const char* const words[] = {"get_data", "reset", "run_control", "data_get_status",
                                            "freerun", "scatter", "heatmap", "immediate",
                                            "cumulative", ""};
        // The list ends in an empty string, so empty commands and sources are tried too.
        return QString::fromLatin1(words[Pick(int(std::size(words)))]);
    }

    QJsonValue RandomValue(int depth)
    {
        // Depth 0 allows only the five scalar kinds, so nesting stops once the starting depth is
        // used up.
        switch (Pick(depth > 0 ? 7 : 5)) {
        case 0: return QJsonValue();
        case 1: return Pick(2) == 1;
        case 2: {
            const double numbers[] = {0, 1, 3, -1, 0.5, 2147483648.0, -2147483649.0, 1e300, -1e300, 1e-300};
            return numbers[Pick(int(std::size(numbers)))];
        }
        case 3: return Word();
        case 4: return QString(Pick(64), QLatin1Char('z'));
        case 5: {
            QJsonArray a;
            // One array in three has 2000 entries, to exercise long channel lists.
            const int n = Pick(3) == 0 ? 2000 : Pick(6);
            // Three entries in four are small integers from -4 to 35, covering negative channels
            // and channels past every configured count.
            for (int i = 0; i < n; ++i)
                a.append(Pick(4) ? QJsonValue(Pick(40) - 4) : RandomValue(depth - 1));
            return a;
        }
        default: {
            QJsonObject o;
            o["cmd"] = RandomValue(depth - 1);
            return o;
        }
        }
    }

    std::mt19937 m_rng;
};

// One block under test: how to build it, how far its worker has got, and a probe with the replies
// expected after a reset and after feeding known events in freerun.
struct Subject
{
    const char* name;
    std::function<std::unique_ptr<OrvaneBlock>()> make;
    std::function<quint64(OrvaneBlock&)> taken; // packets its worker has finished
    QString probe;                              // a get_data
    QString probe_reply;                        // its reply after "reset"
    std::vector<orvane_test::EnergyFields> known;
    QString known_reply;                        // its reply after `known` in freerun
};

template <class Block>
std::unique_ptr<OrvaneBlock> Make(const QJsonObject& config)
{
    return std::make_unique<Block>(nullptr, BlockContext{}, config);
}

PinInput* InputOf(OrvaneBlock& block)
{
    return block.InputPins().first();
}

// Block must be the concrete type that make built; the count lets the test wait until the worker
// has taken every pushed entry.
template <class Block>
quint64 Taken(OrvaneBlock& block)
{
    return static_cast<Block&>(block).Thread()->PacketsTaken();
}

// Qt's parser leaks the first value of a repeated key, so such texts never reach it.
TEST(AnalysisMessageFuzz, DuplicateKeysAreFound)
{
    struct Case
    {
        const char* name;
        const char* text;
        bool duplicate;
    };
    const std::vector<Case> cases = {
        {"plain message", R"({"path":"p","args":[{"cmd":"a"},{"cmd":"b"}]})", false},
        {"same key in sibling objects", R"([{"a":1},{"a":2}])", false},
        {"key text as a value", R"({"a":"a","b":["a","a"]})", false},
        {"repeated top-level key", R"({"args":[1],"args":2})", true},
        {"repeated nested key", R"({"args":[{"cmd":"x","n":{},"cmd":"y"}]})", true},
        {"same key spelled with an escape", R"({"args":1,"\u0061rgs":2})", true},
        {"quote inside a key", R"({"a\"b":1,"a\"b":2})", true},
        {"truncated after the repeat", R"({"a":{"b":[1]},"a")", true},
        {"trailing backslash", "{\"a\\", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(analysis::HasDuplicateKeys(QByteArray(c.text)), c.duplicate);
    }
}

TEST(AnalysisMessageFuzz, MutatedMessagesNeitherCrashNorCorrupt)
{
    // Expected replies per block: the time distribution with binning 2 counts channel 1's event
    // whose third field is 6 in bin 3, and the 3 × 2 image counts channel 4 at row 1, column 1.
    const std::vector<Subject> subjects = {
        {"spectrum",
         [] { return Make<Histogram>(Config({Param("bin_number", 16), Param("ch_number", 4)})); },
         &Taken<Histogram>, GetChannels({3, 0}), Channels(16, {{}, {}}), {Ev(0, 5)},
         Channels(16, {{{5, 1}}, {}})},
        {"time distribution",
         [] {
             return Make<time_distribution>(
                 Config({Param("bin_number", 16), Param("ch_number", 4), Param("binning", 2)}));
         },
         &Taken<time_distribution>, GetChannels({1}), Channels(16, {{}}), {Ev(1, 0, 6)},
         Channels(16, {{{3, 1}}})},
        {"position",
         [] {
             return Make<Position>(Config({ArrayParam("positions", {0, 0, 1, 1}),
                                           ArrayParam("correlated_channels", {1, 0, 3, 2}),
                                           Param("y_positions", 8)}));
         },
         &Taken<Position>, GetData("heatmap"), ImageText(8, 2), {Ev(0, 100), Ev(1, 300)},
         ImageText(8, 2, {{{2, 0}, 1}})},
        {"image",
         [] {
             return Make<Image>(Config({ArrayParam("x_positions", {"a", "b", "c"}),
                                        ArrayParam("y_positions", {"a", "b"})}));
         },
         &Taken<Image>, GetData("cumulative"), ImageText(2, 3), {Ev(4, 1)},
         ImageText(2, 3, {{{1, 1}, 1}})},
    };
    constexpr int kMessages = 3000;
    for (const Subject& s : subjects) {
        SCOPED_TRACE(s.name);
        orvane_test::FixtureSource source;
        std::unique_ptr<OrvaneBlock> block = s.make();
        InputOf(*block)->ConnectTo(source.Output());
        // Same seed for every subject, so each block gets the same message sequence.
        Mutator mutator(12345);
        int replies = 0;
        quint64 pushed = 0;
        for (int i = 0; i < kMessages; ++i) {
            // Keep the worker busy so messages race with counting.
            if (i % 16 == 0) {
                std::vector<PayloadPtr> payloads;
                for (quint32 k = 0; k < 4; ++k)
                    payloads.push_back(orvane_test::MakeEnergy(
                        Ev(quint32(mutator.Pick(6)), quint32(mutator.Pick(1000)), quint64(mutator.Pick(100)))));
                // Only accepted entries are counted, since the later wait compares the worker's
                // taken count with this number.
                pushed += source.Push(orvane_test::MakeEntry(std::move(payloads), "energy")) ? 1 : 0;
            }
            QByteArray text;
            // Fresh structured messages, mutated structured messages and mutated seeds, one third
            // each on average.
            switch (mutator.Pick(3)) {
            case 0: text = mutator.RandomMessage(); break;
            case 1: text = mutator.Mutate(mutator.RandomMessage()); break;
            default: text = mutator.Mutate(kSeeds[mutator.Pick(kSeeds.size())].toUtf8()); break;
            }
            QString reply;
            block->InterpretMessage(QString::fromUtf8(text), &reply);
            // An empty reply is allowed; any other must parse as JSON.
            if (reply.isEmpty())
                continue;
            ++replies;
            QJsonParseError error;
            QJsonDocument::fromJson(reply.toUtf8(), &error);
            ASSERT_EQ(error.error, QJsonParseError::NoError)
                << "message: " << text.toStdString() << "\nreply: " << reply.left(200).toStdString();
        }
        // The mutations must still reach the command paths now and then.
        EXPECT_GT(replies, kMessages / 50);

        // A huge channel list costs time, not memory, and still answers exactly.
        QString huge = QStringLiteral("{\"args\":[{\"cmd\":\"get_data\",\"channels\":[");
        // 200000 pairs plus the final 0 make 400001 entries, nearly all far past or below every
        // channel count.
        for (int i = 0; i < 200000; ++i)
            huge += QStringLiteral("2147483647,-7,");
        huge += QStringLiteral("0]}]}");
        QString reply;
        block->InterpretMessage(huge, &reply);

        EXPECT_TRUE(reply.isEmpty() || QJsonDocument::fromJson(reply.toUtf8()).isArray());

        // Once the worker is quiet the block answers exactly as a fresh one.
        ASSERT_TRUE(orvane_test::WaitUntil([&] { return s.taken(*block) >= pushed; }));
        ASSERT_EQ(Ask(*block, Cmd("reset")), kAck);
        EXPECT_EQ(Ask(*block, s.probe), s.probe_reply);
        // Freerun is needed before the known events count.
        ASSERT_EQ(Ask(*block, RunControl("freerun")), kAck);
        ASSERT_EQ(Ask(*block, Cmd("data_get_status")), kFreerun);
        std::vector<PayloadPtr> payloads;
        for (const auto& e : s.known)
            payloads.push_back(orvane_test::MakeEnergy(e));
        // pushed is raised so the next wait covers this entry too.
        ASSERT_TRUE(source.Push(orvane_test::MakeEntry(std::move(payloads), "energy")));
        ++pushed;
        ASSERT_TRUE(orvane_test::WaitUntil([&] { return s.taken(*block) >= pushed; }));
        EXPECT_EQ(Ask(*block, s.probe), s.known_reply);
    }
}

} // namespace
