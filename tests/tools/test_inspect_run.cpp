// orvane-inspect on a run folder: the folder against the run_summary.json written the
// way the server writes it (Qt's JSON writer and SHA-256), after one change at a time.

#include "fixtures.h"
#include "tool_process.h"

#include "file_digest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace fixtures;

namespace {

const QString kInspect = QStringLiteral(ORVANE_INSPECT_PROGRAM);

// Sizes 55, 56 and 57 straddle the point where the padding byte and the 8-byte length no longer
// fit in one 64-byte block (55 + 1 + 8 = 64), and 63 to 65, 119, 120 and 128 sit at the next block
// edges, so each padding path is compared with Qt's result.
TEST(Sha256, EqualsQtAcrossBlockBoundaries)
{
    QByteArray data;
    // A fixed, varied byte pattern; char() keeps only the low byte of the expression, so the data
    // repeats no short cycle that could hide a wrong block order.
    for (int i = 0; i < 100000; ++i)
        data.append(char((i * 131) ^ (i >> 7)));
    for (int size : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 100000}) {
        const QByteArray part = data.left(size);
        const auto* bytes = reinterpret_cast<const unsigned char*>(part.constData());
        const std::string want =
            QCryptographicHash::hash(part, QCryptographicHash::Sha256).toHex().toStdString();
        EXPECT_EQ(Sha256Hex(bytes, std::size_t(size)), want) << size << " bytes at once";
        // Fed in uneven pieces, as a reader of a large file would.
        Sha256 pieces;
        // A step of 37 does not divide 64, so the pieces start and end inside blocks; for 100
        // bytes the pieces are 37, 37 and 26, and for 0 bytes the loop never runs and the digest
        // of nothing is compared.
        for (int at = 0; at < size; at += 37)
            pieces.Add(bytes + at, std::size_t(std::min(37, size - at)));
        EXPECT_EQ(pieces.HexDigest(), want) << size << " bytes in pieces";
    }
}

// One published vector: name gives the test its name, input is hashed and hex is the expected
// digest in lower-case hex.
struct DigestCase
{
    const char* name;
    std::string input;
    const char* hex;
};

// gtest prints only the name, so a failure does not dump the million-byte input.
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class Sha256Vectors : public ::testing::TestWithParam<DigestCase>
{
};

// The published test vectors, at once and in pieces that cross the 64-byte blocks.
TEST_P(Sha256Vectors, MatchesThePublishedDigest)
{
    const DigestCase& c = GetParam();
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.input.data());
    EXPECT_EQ(Sha256Hex(bytes, c.input.size()), c.hex);
    Sha256 pieces;
    // Pieces of 1000 bytes: "abc" is a single short piece, while the million-byte input goes in as
    // 1000 pieces, each ending inside a block.
    for (std::size_t at = 0; at < c.input.size(); at += 1000)
        pieces.Add(bytes + at, std::min<std::size_t>(1000, c.input.size() - at));
    EXPECT_EQ(pieces.HexDigest(), c.hex);
}

// The generator uses the case name as the test name, so each name must be unique and a valid
// identifier.
INSTANTIATE_TEST_SUITE_P(
    Nist, Sha256Vectors,
    ::testing::Values(
        DigestCase{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{"MillionA", std::string(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stopped run: event files in the three forms, a statistics file, a rate file in a
// sub-folder (not events), and a file whose name needs escapes in JSON.
constexpr int kEvents = 20 + 3 + 4;

// Each test gets a fresh temporary run folder. SetUp writes no run_summary.json, so a test first
// calls WriteSummary, which lists the folder as it is at that moment; changes made afterwards are
// what the tool must find.
class RunFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // ASSERT in SetUp ends the test at once when the temporary folder could not be made.
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("rates")));
        // Event records: 20 binary, 3 JSON and 4 CSV, the 27 of kEvents; the statistics file and
        // the rate file are not counted as events.
        Put("events_0.bin", EventFile(SomeEvents(20)));
        Put("events_1.json", "[{\"timestamp\":1,\"channel\":0,\"energy_raw\":5}\n,\n"
                             "{\"timestamp\":2,\"channel\":1,\"energy_raw\":6}\n,\n"
                             "{\"timestamp\":3,\"channel\":0,\"energy_raw\":7}\n]");
        Put("events_2.csv", "10,0,100,\n11,1,101,\n12,0,102,\n13,1,103,\n");
        // USED_SPACE_byte 514 is the size of events_0.bin: a 14-byte header plus 20 records of 25
        // bytes, the layout the scan tests use.
        Put("events_0.stat",
            "RUNNING_TIME_s,TOTAL_EVENTS,EVENT_RATE_hz,USED_SPACE_byte\n1.002,20,19.96,514\n");
        Put("rates/rates_0.bin", RateFile(SomeRates(3, 4)));
        // The name has non-ASCII UTF-8 bytes, a tab and a double quote, so its JSON entry needs
        // escapes that the tool must undo before it can match the file.
        Put(QString::fromUtf8("notes \xc3\xa9\t\"x\".txt"), "operator notes\n");
    }

    // name may hold sub-folders joined with '/', as in "rates/rates_0.bin".
    QString Path(const QString& name) const { return QDir(m_dir.path()).filePath(name); }

    // A failed ASSERT here returns only from Put; the test is marked failed, but the caller goes
    // on.
    void Put(const QString& name, const QByteArray& bytes) { ASSERT_TRUE(WriteFile(Path(name), bytes)); }

    // The summary of the folder as it is now, as the server writes it.
    void WriteSummary(qint64 eventsStored)
    {
        const QDir dir(m_dir.path());
        QStringList names;
        // Regular files, hidden ones included and symbolic links skipped, in every sub-folder;
        // each is named by its path relative to the run folder.
        QDirIterator it(dir.path(), QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString name = dir.relativeFilePath(it.next());
            // The summary cannot list its own size and digest, so it is left out of the listing.
            if (name != QLatin1String("run_summary.json"))
                names.append(name);
        }
        // QDirIterator gives no fixed order; sorting makes the files array the same on every run.
        std::sort(names.begin(), names.end());
        QJsonArray files;
        for (const QString& name : names) {
            QFile f(dir.filePath(name));
            EXPECT_TRUE(f.open(QIODevice::ReadOnly));
            const QByteArray bytes = f.readAll();
            QJsonObject o;
            o.insert(QStringLiteral("name"), name);
            // JSON numbers are doubles in Qt, so the size goes in as a double; this is exact for
            // any size below 2^53.
            o.insert(QStringLiteral("size"), double(bytes.size()));
            const QByteArray sha = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
            o.insert(QStringLiteral("sha256"), QString::fromLatin1(sha.toHex()));
            files.append(o);
        }
        // Every summary carries this recorder write error; the Intact case still expects status 0,
        // so a write error on its own must not fail the check.
        QJsonObject error;
        error.insert(QStringLiteral("path"), QStringLiteral("processing/0/filter_chain/energy/chain/rates"));
        error.insert(QStringLiteral("error"), QStringLiteral("disk full"));
        QJsonArray errors{error};
        // A second error, on the path "chains", which ADrainThatTimedOutFailsTheCheck expects to
        // fail the check.
        if (m_notDrained) {
            QJsonObject chains;
            chains.insert(QStringLiteral("path"), QStringLiteral("chains"));
            chains.insert(QStringLiteral("error"), QStringLiteral("the chains did not drain in 5000 ms at the stop"));
            errors.append(chains);
        }
        QJsonObject root;
        root.insert(QStringLiteral("run_id"), QStringLiteral("7"));
        root.insert(QStringLiteral("started"), QStringLiteral("2026-12-12T10:00:00.123Z"));
        root.insert(QStringLiteral("stopped"), QStringLiteral("2026-12-12T10:05:00.456Z"));
        // Taken from the caller, so a case can put a wrong count here while the files stay true.
        root.insert(QStringLiteral("events_stored"), double(eventsStored));
        root.insert(QStringLiteral("events_lost"), 0.0);
        root.insert(QStringLiteral("errors"), errors);
        root.insert(QStringLiteral("files"), files);
        Put(QStringLiteral("run_summary.json"), QJsonDocument(root).toJson());
    }

    QTemporaryDir m_dir;
    bool m_notDrained = false; // the summary lists a drain that timed out
};

struct RunCase
{
    const char* name;
    void (*change)(const QString& folder); // applied after the summary is written
    int eventsStoredOff;                   // added to the true count in the summary
    // Expected exit status of the tool: 0 when the folder matches, 1 on any mismatch; the
    // unusable-summary test expects 2.
    int status;
    QSet<QString> mismatches; // "name:problem", "-:problem" for the whole run
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// Returns an empty array when the file cannot be opened.
QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Each case makes one change after the summary is written. The truncation cuts 32 bytes from the
// 514-byte events_0.bin, leaving 482 = 14 + 19 × 25 + 7, so the size differs and 19 + 3 + 4 = 26
// records no longer match 27. The event file in a sub-folder adds 2 records (29), so event files
// are counted in sub-folders too, and WrongEventsStored writes 28.
const RunCase kRunCases[] = {
    {"Intact", [](const QString&) {}, 0, 0, {}},
    {"ChangedByte",
     [](const QString& d) {
         QByteArray b = ReadAll(d + "/events_0.bin");
         // Record 5 begins at 14 + 25 × 5 = 139. Flipping the lowest bit keeps size and record
         // count, so only the digest can differ.
         b[14 + 25 * 5] = char(b[14 + 25 * 5] ^ 0x01); // a timestamp: still a valid record
         WriteFile(d + "/events_0.bin", b);
     },
     0, 1, {"events_0.bin:sha256"}},
    {"TruncatedEventFile",
     [](const QString& d) { WriteFile(d + "/events_0.bin", ReadAll(d + "/events_0.bin").chopped(25 + 7)); },
     0, 1, {"events_0.bin:size", "-:events_stored"}},
    {"MissingFile", [](const QString& d) { QFile::remove(d + "/rates/rates_0.bin"); }, 0, 1,
     {"rates/rates_0.bin:missing"}},
    {"ExtraFile", [](const QString& d) { WriteFile(d + "/notes.txt", "late"); }, 0, 1,
     {"notes.txt:not_listed"}},
    {"ExtraEventFileInSubFolder",
     [](const QString& d) {
         QDir(d).mkpath(QStringLiteral("late"));
         WriteFile(d + "/late/events_9.bin", EventFile(SomeEvents(2)));
     },
     0, 1, {"late/events_9.bin:not_listed", "-:events_stored"}},
    {"WrongEventsStored", [](const QString&) {}, 1, 1, {"-:events_stored"}},
};

// Joins the folder fixture with a RunCase parameter.
class RunCheckCases : public RunFolder, public ::testing::WithParamInterface<RunCase>
{
};

TEST_P(RunCheckCases, MismatchesAndStatus)
{
    const RunCase& c = GetParam();
    // Order matters: the summary records the intact folder, and only then is the case's change
    // applied.
    WriteSummary(kEvents + c.eventsStoredOff);
    c.change(m_dir.path());

    // With --json-summary the tool writes its findings to standard output as one JSON object.
    const ToolRun run =
        RunTool(kInspect, {QStringLiteral("--check-run"), QStringLiteral("--json-summary"), m_dir.path()});
    // Without a finished run, status and output mean nothing, so the test stops here.
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, c.status) << run.err.constData();
    QJsonParseError error;
    const QJsonObject s = QJsonDocument::fromJson(run.out, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << run.out.constData();
    QSet<QString> got;
    for (const QJsonValue& m : s.value("mismatches").toArray()) {
        const QJsonObject o = m.toObject();
        // A null name marks a problem of the whole run and becomes "-", so the keys read like
        // "-:events_stored" in the cases.
        got.insert((o.value("name").isNull() ? QStringLiteral("-") : o.value("name").toString()) + ':' +
                   o.value("problem").toString());
    }
    EXPECT_EQ(got, c.mismatches) << run.out.constData();
    // "matches" must be true exactly when no mismatch is listed.
    EXPECT_EQ(s.value("matches").toBool(), c.mismatches.isEmpty());
    // One line of standard error per mismatch.
    EXPECT_EQ(run.err.count('\n'), c.mismatches.size()) << run.err.constData();
    // These fields are read back from the summary, not from the folder, so they hold even in the
    // failing cases.
    EXPECT_EQ(s.value("events_stored").toInt(), kEvents + c.eventsStoredOff);
    EXPECT_EQ(s.value("run_id").toString(), "7");
    EXPECT_EQ(s.value("errors").toArray().at(0).toObject().value("error").toString(), "disk full");
}

INSTANTIATE_TEST_SUITE_P(Inspect, RunCheckCases, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder given where a file is expected is checked as a run folder, in plain text.
TEST_F(RunFolder, FolderOperandPlainText)
{
    // No options: a folder operand alone is checked as a run folder in plain text.
    WriteSummary(kEvents);
    const ToolRun ok = RunTool(kInspect, {m_dir.path()});
    EXPECT_EQ(ok.status, 0) << ok.err.constData();
    // 27 records in the 3 event files; the statistics and rate files add nothing.
    EXPECT_TRUE(ok.out.contains("27 in the event files (3)")) << ok.out.constData();
    EXPECT_TRUE(ok.out.contains("recorder error: processing/0/filter_chain/energy/chain/rates: disk full"));
    EXPECT_TRUE(ok.out.contains("the folder matches its summary")) << ok.out.constData();

    // The CSV file held 4 of the records, so 27 − 4 = 23 remain against the 27 in the summary.
    QFile::remove(Path("events_2.csv"));
    const ToolRun bad = RunTool(kInspect, {m_dir.path()});
    EXPECT_EQ(bad.status, 1);
    // The missing file is named by its full path in the folder.
    EXPECT_TRUE(bad.err.contains(Path("events_2.csv").toUtf8() + ": missing")) << bad.err.constData();
    EXPECT_TRUE(bad.err.contains("23 event records in the event files, the summary says 27"))
        << bad.err.constData();
}

// A recorder's write error is reported and the folder can still match; a drain that
// timed out at a run boundary means the files may not hold the whole run: that fails.
TEST_F(RunFolder, ADrainThatTimedOutFailsTheCheck)
{
    // Set before WriteSummary, which reads the flag when it builds the errors.
    m_notDrained = true;
    WriteSummary(kEvents);
    // No --json-summary, so the outcome is read from the plain-text output.
    const ToolRun run = RunTool(kInspect, {QStringLiteral("--check-run"), m_dir.path()});
    EXPECT_EQ(run.status, 1) << run.err.constData();
    EXPECT_TRUE(run.err.contains("the chains did not drain in 5000 ms at the stop")) << run.err.constData();
    EXPECT_FALSE(run.out.contains("the folder matches its summary")) << run.out.constData();
}

TEST_F(RunFolder, NoUsableSummaryIsAnError)
{
    // SetUp writes no summary, so none exists yet; status 2 sets an unusable summary apart from a
    // mismatch (1).
    const ToolRun none = RunTool(kInspect, {QStringLiteral("--check-run"), m_dir.path()});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(none.err.contains("run_summary.json")) << none.err.constData();

    // A summary cut off inside the files array.
    Put(QStringLiteral("run_summary.json"), "{\"run_id\": \"7\", \"files\": [");
    const ToolRun cut = RunTool(kInspect, {m_dir.path()});
    EXPECT_EQ(cut.status, 2);
    EXPECT_TRUE(cut.err.contains("not valid JSON")) << cut.err.constData();

    // The only entry lacks "sha256", and the message names it by a 1-based position.
    Put(QStringLiteral("run_summary.json"),
        "{\"events_stored\": 27, \"files\": [{\"name\": \"a.bin\", \"size\": 3}]}");
    const ToolRun noSum = RunTool(kInspect, {m_dir.path()});
    EXPECT_EQ(noSum.status, 2);
    EXPECT_TRUE(noSum.err.contains("entry 1 of \"files\"")) << noSum.err.constData();

    // A file given with --check-run is refused with status 2.
    const ToolRun file = RunTool(kInspect, {QStringLiteral("--check-run"), Path("events_0.bin")});
    EXPECT_EQ(file.status, 2);
    EXPECT_TRUE(file.err.contains("is not a folder")) << file.err.constData();
}

} // namespace
