#pragma once

// Helpers for the histogramming sink tests: build a block from a configuration, feed
// its input pin from a stand-in upstream pin, wait until its worker has taken the
// packets, and talk to it through InterpretMessage.

#include "fixture.h"

#include "framework/block_context.h"
#include "framework/orvane_block.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace analysis_test {

inline QJsonObject Param(const QString& name, const QJsonValue& value)
{
    return QJsonObject{{"param_name", name}, {"param_value", value}};
}

inline QJsonObject ArrayParam(const QString& name, const QJsonArray& value)
{
    return QJsonObject{{"param_name", name}, {"param_type", "array"}, {"param_value", value}};
}

inline QJsonObject Config(const QJsonArray& params, const QString& name = QStringLiteral("blk"))
{
    return QJsonObject{{"name", name}, {"data_type", "energy"}, {"parameters", params}};
}

inline QString Message(const QJsonArray& args)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"path", "p"}, {"args", args}})
                                 .toJson(QJsonDocument::Compact));
}

inline QString Cmd(const QString& cmd)
{
    return Message(QJsonArray{QJsonObject{{"cmd", cmd}}});
}

inline QString GetData(const QString& source)
{
    return Message(QJsonArray{QJsonObject{{"cmd", "get_data"}, {"source", source}}});
}

inline QString GetChannels(const QJsonArray& channels)
{
    return Message(QJsonArray{QJsonObject{{"cmd", "get_data"}, {"channels", channels}}});
}

inline QString RunControl(const QString& status)
{
    return Message(QJsonArray{QJsonObject{{"cmd", "run_control"}, {"status", status}}});
}

inline QString Ask(OrvaneBlock& block, const QString& message)
{
    QString reply;
    block.InterpretMessage(message, &reply);
    return reply;
}

const QString kAck = QStringLiteral("[{\"response\": true}]");

// A recorded file's bytes; "<missing>" when it cannot be read, so a failure says so.
inline QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return f.readAll();
}

// Appends v little-endian, as the recorders write their binary fields.
template <typename T>
void PutLE(QByteArray& out, T v)
{
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.append(char((quint64(v) >> (8 * i)) & 0xff));
}
const QString kIdle = QStringLiteral("[{\"response\": true, \"status\":\"idle\"}]");
const QString kFreerun = QStringLiteral("[{\"response\": true, \"status\":\"freerun\"}]");

// "[c0,c1,...]" of `size` counters, all zero but those in `set` (index -> count).
inline QString Row(int size, const std::map<int, int>& set = {})
{
    QString s = QStringLiteral("[");
    for (int i = 0; i < size; ++i) {
        if (i > 0)
            s += QLatin1Char(',');
        const auto it = set.find(i);
        s += QString::number(it == set.end() ? 0 : it->second);
    }
    return s + QLatin1Char(']');
}

// A per-channel "get_data" reply: one {"data":row} per listed channel.
inline QString Channels(int bins, const std::vector<std::map<int, int>>& rows)
{
    QStringList objects;
    for (const auto& row : rows)
        objects << QStringLiteral("{\"data\":") + Row(bins, row) + QLatin1Char('}');
    return QLatin1Char('[') + objects.join(QLatin1Char(',')) + QLatin1Char(']');
}

// {"data":[row0,row1,...]} with `cells` as {row, column} -> count.
inline QString ImageText(int rows, int columns, const std::map<std::pair<int, int>, int>& cells = {})
{
    QStringList out;
    for (int r = 0; r < rows; ++r) {
        std::map<int, int> row;
        for (const auto& cell : cells)
            if (cell.first.first == r)
                row[cell.first.second] = cell.second;
        out << Row(columns, row);
    }
    return QStringLiteral("{\"data\":[") + out.join(QLatin1Char(',')) + QStringLiteral("]}");
}

// A block under test fed from a stand-in upstream pin. The source outlives the block,
// whose input pin points into it.
template <class Block>
class Rig
{
public:
    explicit Rig(const QJsonObject& configuration)
    {
        BlockContext context;
        context.full_path = QStringLiteral("processing/0/filter_chain/main/chain/blk");
        block = std::make_unique<Block>(nullptr, context, configuration);
        block->InputPins().first()->ConnectTo(source.Output());
    }

    QString Ask(const QString& message) { return analysis_test::Ask(*block, message); }

    // Pushes the entry and waits until the worker has taken and freed it.
    ::testing::AssertionResult Feed(PinEntry entry)
    {
        const quint64 target = block->Thread()->PacketsTaken() + 1;
        if (!source.Push(std::move(entry)))
            return ::testing::AssertionFailure() << "pin refused the entry";
        if (!orvane_test::WaitUntil([&] { return block->Thread()->PacketsTaken() >= target; }))
            return ::testing::AssertionFailure() << "worker did not take the packet";
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult Feed(std::initializer_list<orvane_test::EnergyFields> events)
    {
        return Feed(orvane_test::EnergyEntry(events));
    }

    orvane_test::FixtureSource source;
    std::unique_ptr<Block> block;
};

inline orvane_test::EnergyFields Ev(quint32 channel, quint32 energy_raw, quint64 timestamp = 0)
{
    orvane_test::EnergyFields f;
    f.channel = channel;
    f.energy_raw = energy_raw;
    f.timestamp = timestamp;
    return f;
}

// Collects log lines (any thread) while alive.
class LogCapture
{
public:
    LogCapture()
    {
        Instance().store(this);
        m_previous = qInstallMessageHandler(&LogCapture::Handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        Instance().store(nullptr);
    }

    int Count(const QString& text) const
    {
        QMutexLocker lock(&m_mutex);
        int n = 0;
        for (const auto& line : m_lines)
            n += line.second.contains(text) ? 1 : 0;
        return n;
    }
    int CountType(QtMsgType type) const
    {
        QMutexLocker lock(&m_mutex);
        int n = 0;
        for (const auto& line : m_lines)
            n += line.first == type ? 1 : 0;
        return n;
    }

private:
    static std::atomic<LogCapture*>& Instance()
    {
        static std::atomic<LogCapture*> instance{nullptr};
        return instance;
    }
    static void Handler(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        if (LogCapture* self = Instance().load()) {
            QMutexLocker lock(&self->m_mutex);
            self->m_lines.emplace_back(type, text);
        }
    }

    mutable QMutex m_mutex;
    std::vector<std::pair<QtMsgType, QString>> m_lines;
    QtMessageHandler m_previous = nullptr;
};

} // namespace analysis_test
