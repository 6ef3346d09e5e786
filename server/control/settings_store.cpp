/*
 * Keeps operators' board changes in memory and on disk between runs. One shared State, reached
 * through Store(), holds the storage folder, the list of saved entries and the current client
 * address. Open() loads the list from the JSON file. Note() replaces or adds one entry and
 * rewrites the whole file through Save(), and ApplySaved() replays one board's entries at
 * start-up. ClientScope sets the client that Note() records, and ChangesReply() compares the
 * entries with the configuration file through FindConfigured(), optionally returning it with the
 * saved values put in place by WriteBack().
 */
#include "settings_store.h"

#include "blocks/recording_files.h"
#include "config.h"
#include "control/run_summary.h"
#include "devices/board.h"
#include "devices/hv_set_points.h"
#include "logging.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QVector>

namespace settings_store {

// Only the file name; FilePath() joins it to the folder given to Open().
const char* const kFileName = "operator_settings.json";

namespace {

// One saved change, held as text as it is written to and read from the file; board and path
// identify it, while time and client only describe it for logs and replies.
struct Entry
{
    QString board;
    QString path;
    QString value;
    QString time;
    QString client;
};

// The single store shared by every function here; CloseForTests() replaces it whole.
struct State
{
    QString folder; // empty: no store open, changes are not kept
    // Order matters: Note() moves a changed setting to the end, so the file and ChangesReply()
    // list the latest change last.
    QVector<Entry> entries;
    // Address recorded by Note(); ClientScope sets and restores it, and it is empty outside one.
    QString client;
};

// Function-local static, built on first use; the header limits callers to the main thread, so
// there is no lock.
State& Store()
{
    static State state;
    return state;
}

QString FilePath()
{
    return QDir(Store().folder).filePath(QLatin1String(kFileName));
}

// A switch, not a setting: restoring it could bring a supply up on its own.
bool IsSwitch(const QString& path)
{
    // The text after the final backslash, e.g. "channels_config\\Channel0\\enable" gives "enable";
    // a path without a backslash is compared whole.
    const QString last = path.section(QLatin1Char('\\'), -1);
    return last == QLatin1String("enable");
}

// Equal as numbers when both texts parse, so " 950" and "950.0" match; otherwise compared exactly
// as text, so "on" and "on " differ.
bool SameValue(const QString& a, const QString& b)
{
    bool na = false;
    bool nb = false;
    const double da = a.trimmed().toDouble(&na);
    const double db = b.trimmed().toDouble(&nb);
    if (na && nb)
        return da == db;
    return a == b;
}

// The file is read by people too: the latest change last.
bool Save()
{
    // Every entry is written each time; nothing is appended to an existing file.
    QJsonArray settings;
    for (const Entry& e : qAsConst(Store().entries))
        settings.append(QJsonObject{{QStringLiteral("board"), e.board},
                                    {QStringLiteral("path"), e.path},
                                    {QStringLiteral("value"), e.value},
                                    {QStringLiteral("time"), e.time},
                                    {QStringLiteral("client"), e.client}});
    const QJsonObject root{{QStringLiteral("version"), 1}, {QStringLiteral("settings"), settings}};
    QString reason;
    // On failure the entries stay in memory, so the next Note() that saves successfully writes
    // them too.
    if (!recording::WriteFileAtomically(FilePath(), QJsonDocument(root).toJson(), &reason)) {
        qCWarning(lcBoards) << "Cannot save the operator settings in" << FilePath() << reason;
        return false;
    }
    return true;
}

void SetAside(const QString& path, const QString& why)
{
    // A UTC time with milliseconds in the new name keeps successive unusable files from taking the
    // same name.
    const QString aside = path + QStringLiteral(".unreadable-") +
                          QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddThhmmsszzz"));
    // If the rename fails, the file stays in place and Open() meets it again at the next start;
    // either way the store starts empty.
    const bool moved = QFile::rename(path, aside);
    qCWarning(lcBoards) << "Operator settings file" << path << "is not usable:" << why
                        << (moved ? "- ignored, kept as" : "- ignored, could not be renamed to") << aside;
}

// The configuration's text of a board setting, by query path; false when it has none.
struct Configured
{
    bool found = false;
    QString name;
    // -1 for a scalar element, otherwise the index into the element's values.
    int channel = -1;
    // The configuration's text as ParseParameter() gives it: a bit-mask number for bool_array, one
    // channel's text for the array types.
    QString value;
};

// Read-only elements are skipped. A scalar matches on its own path, and an array matches on one of
// its ChannelPath() paths: an array at "cfg\\v_set" with three values matches
// "cfg\\Channel2\\v_set" as channel 2. found stays false when the board or the path is absent.
Configured FindConfigured(const QJsonObject& root, const QString& board, const QString& path)
{
    Configured result;
    for (const QJsonValue& hw : root.value(QLatin1String("Hardware")).toArray()) {
        const QJsonObject entry = hw.toObject();
        if (entry.value(QLatin1String("board_name")).toString() != board)
            continue;
        for (const QJsonValue& config : entry.value(QLatin1String("configs")).toArray()) {
            for (const QJsonValue& element : config.toObject().value(QLatin1String("elements")).toArray()) {
                const BoardParameter p = Board::ParseParameter(element.toObject());
                if (!p.writable)
                    continue;
                if (p.values.isEmpty() && p.path == path) {
                    result = {true, p.name, -1, p.value};
                    return result;
                }
                for (int i = 0; i < p.values.size(); ++i) {
                    if (Board::ChannelPath(p.path, i) == path) {
                        result = {true, p.name, i, p.values.at(i)};
                        return result;
                    }
                }
            }
        }
        break; // the first entry of that name is the board
    }
    return result;
}

// The saved value in the element's own JSON type.
QJsonValue LikeOriginal(const QJsonValue& original, const QString& value)
{
    // Keeps a number a number: an element holding 900 with a saved "950" becomes 950, while a
    // saved "abc", or any value over a string element, stays text.
    if (original.isDouble()) {
        bool number = false;
        const double d = value.toDouble(&number);
        if (number)
            return d;
    }
    return value;
}

// `root` with every differing saved value written into its element.
QJsonObject WriteBack(QJsonObject root)
{
    // Qt's JSON containers are values, so each level is copied out, changed and put back on the
    // way up; the caller's object is untouched.
    QJsonArray hardware = root.value(QLatin1String("Hardware")).toArray();
    QSet<QString> seen;
    for (int h = 0; h < hardware.size(); ++h) {
        QJsonObject entry = hardware.at(h).toObject();
        const QString board = entry.value(QLatin1String("board_name")).toString();
        // Only the first entry of each board name takes the values, matching FindConfigured().
        if (seen.contains(board))
            continue;
        seen.insert(board);
        QJsonArray configs = entry.value(QLatin1String("configs")).toArray();
        for (int c = 0; c < configs.size(); ++c) {
            QJsonObject config = configs.at(c).toObject();
            QJsonArray elements = config.value(QLatin1String("elements")).toArray();
            for (int e = 0; e < elements.size(); ++e) {
                QJsonObject element = elements.at(e).toObject();
                const BoardParameter p = Board::ParseParameter(element);
                if (!p.writable)
                    continue;
                // Every saved entry of the board is tried against the element: a scalar takes a
                // matching entry and moves on, while an array may take several, one per channel
                // path.
                for (const Entry& saved : qAsConst(Store().entries)) {
                    if (saved.board != board)
                        continue;
                    if (p.values.isEmpty() && p.path == saved.path) {
                        element.insert(QStringLiteral("value"),
                                       LikeOriginal(element.value(QLatin1String("value")), saved.value));
                        continue;
                    }
                    QJsonArray values = element.value(QLatin1String("values")).toArray();
                    // Bounded by both the parsed and the raw lists, so replace() never reaches
                    // past the JSON array.
                    for (int i = 0; i < p.values.size() && i < values.size(); ++i) {
                        if (Board::ChannelPath(p.path, i) == saved.path)
                            values.replace(i, LikeOriginal(values.at(i), saved.value));
                    }
                    // Scalars are left out here, so their element's raw "values" key is not
                    // rewritten.
                    if (!p.values.isEmpty())
                        element.insert(QStringLiteral("values"), values);
                }
                elements.replace(e, element);
            }
            config.insert(QStringLiteral("elements"), elements);
            configs.replace(c, config);
        }
        entry.insert(QStringLiteral("configs"), configs);
        hardware.replace(h, entry);
    }
    root.insert(QStringLiteral("Hardware"), hardware);
    return root;
}

} // namespace

// Resets the store to `storage_folder` before reading, so a missing, unreadable or unusable file
// leaves it open and empty; later Note() calls then create the file.
void Open(const QString& storage_folder)
{
    State& store = Store();
    store.folder = storage_folder;
    store.entries.clear();
    const QString path = FilePath();
    QFile file(path);
    if (!file.exists())
        return;
    // A file that exists but cannot be opened is left in place, unlike one that does not parse.
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcBoards) << "Cannot read the operator settings file" << path << file.errorString()
                            << "- starting from the configuration";
        return;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    if (error.error != QJsonParseError::NoError) {
        SetAside(path, error.errorString());
        return;
    }
    // Valid JSON of the wrong shape is set aside like a parse error.
    if (!doc.isObject() || !doc.object().value(QLatin1String("settings")).isArray()) {
        SetAside(path, QStringLiteral("no \"settings\" list"));
        return;
    }
    for (const QJsonValue& value : doc.object().value(QLatin1String("settings")).toArray()) {
        const QJsonObject o = value.toObject();
        // Entries are taken in file order and not merged, so duplicates in a hand-edited file
        // stay.
        Entry e{o.value(QLatin1String("board")).toString(), o.value(QLatin1String("path")).toString(),
                o.value(QLatin1String("value")).toString(), o.value(QLatin1String("time")).toString(),
                o.value(QLatin1String("client")).toString()};
        // An entry without its board, path or value names nothing to restore.
        if (e.board.isEmpty() || e.path.isEmpty() || !o.value(QLatin1String("value")).isString())
            continue;
        store.entries.append(e);
    }
    qCInfo(lcBoards) << "Operator settings:" << store.entries.size() << "saved in" << path;
}

// Replays this board's entries in list order, so of two duplicates the later is written last. The
// count covers every SetValue() call made, whatever result code it returned; switches and refused
// set-points are not counted.
int ApplySaved(Board& board)
{
    int written = 0;
    for (const Entry& e : qAsConst(Store().entries)) {
        if (e.board != board.Name())
            continue;
        if (IsSwitch(e.path)) {
            qCInfo(lcBoards) << "Not restored" << e.board << e.path << e.value << ": switches start off";
            continue;
        }
        // A set-point with a rule must parse as a number and pass Refusal(); an empty reason means
        // allowed.
        if (const hv_set_points::Rule* rule = hv_set_points::ForPath(e.path)) {
            bool number = false;
            const double v = e.value.trimmed().toDouble(&number);
            const QString why = number ? hv_set_points::Refusal(board, *rule, v)
                                       : QStringLiteral("\"value\" must be a number");
            if (!why.isEmpty()) {
                qCWarning(lcBoards) << "Not restored" << e.board << e.path << e.value << ":" << why;
                continue;
            }
        }
        const int32_t res = board.SetValue(e.path, e.value);
        qCInfo(lcBoards) << "Restored" << e.board << e.path << ":" << e.value << "set" << e.time << "by"
                         << e.client << "RES:" << res;
        ++written;
    }
    return written;
}

bool Note(const QString& board, const QString& path, const QString& value)
{
    State& store = Store();
    // With no folder open nothing is kept and false is returned.
    if (store.folder.isEmpty())
        return false;
    Entry e{board, path, value, run_summary::IsoTime(QDateTime::currentDateTimeUtc()), store.client};
    // Removing the older entry before appending keeps one entry per board and path and puts the
    // latest change last; the time is UTC at the moment of the call.
    for (int i = 0; i < store.entries.size(); ++i) {
        if (store.entries.at(i).board == board && store.entries.at(i).path == path) {
            store.entries.removeAt(i);
            break;
        }
    }
    store.entries.append(e);
    // The in-memory list has already changed even when saving fails.
    return Save();
}

// Remembers the current client and the destructor restores it, so nested scopes unwind to the
// outer address.
ClientScope::ClientScope(const QString& address) : m_previous(Store().client)
{
    Store().client = address;
}

ClientScope::~ClientScope()
{
    Store().client = m_previous;
}

QString CurrentClient()
{
    return Store().client;
}

// An entry is left out only when the configuration has that board and path and the values match
// under SameValue(). An entry with no configured element is still listed, named by its last path
// section, with null channel and configured.
QString ChangesReply(const QString& config_file, bool with_configuration)
{
    const QJsonObject root = ReadConfigurationFile(config_file).object();
    QJsonArray changes;
    for (const Entry& e : qAsConst(Store().entries)) {
        const Configured configured = FindConfigured(root, e.board, e.path);
        if (configured.found && SameValue(configured.value, e.value))
            continue;
        QJsonObject change;
        change.insert(QStringLiteral("board"), e.board);
        change.insert(QStringLiteral("path"), e.path);
        change.insert(QStringLiteral("name"), configured.found ? configured.name : e.path.section(QLatin1Char('\\'), -1));
        change.insert(QStringLiteral("channel"),
                      configured.channel >= 0 ? QJsonValue(configured.channel) : QJsonValue(QJsonValue::Null));
        change.insert(QStringLiteral("configured"),
                      configured.found ? QJsonValue(configured.value) : QJsonValue(QJsonValue::Null));
        change.insert(QStringLiteral("value"), e.value);
        change.insert(QStringLiteral("time"), e.time);
        change.insert(QStringLiteral("client"), e.client);
        changes.append(change);
    }
    QJsonObject reply{{QStringLiteral("changes"), changes}};
    if (with_configuration) {
        // Serialized and parsed back around ConfigurationWithoutSecrets(), which takes bytes; the
        // stored entries are not changed.
        const QByteArray written = QJsonDocument(WriteBack(root)).toJson();
        reply.insert(QStringLiteral("configuration"),
                     QJsonDocument::fromJson(ConfigurationWithoutSecrets(written)).object());
    }
    return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
}

// The folder becomes empty, so Note() returns false until Open() is called again.
void CloseForTests()
{
    Store() = State();
}

} // namespace settings_store
