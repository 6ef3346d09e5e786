// libFuzzer entry (built with ORVANE_LIBFUZZER): message routing of the WebSocket server into real blocks. The first
// byte picks the route (every query_by_json block's path, every named block, names that
// serve nothing) and whether the connection holds the control token; the rest is the
// message. Also linked into test_server_network, which replays the seed corpus.
//
// Commands that make a recorder write where the message says (start_dump, restart_dump,
// set_dump_path) are left out: a fuzzer would scatter files over the machine.

#include "block_factory.h"
#include "control/orvane_commands.h"
#include "framework/orvane_block.h"
#include "network/main_websocket.h"
#include "protocol/request.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

int FuzzRoutingOneInput(const std::uint8_t* data, std::size_t size);

namespace {

const char* const kChain = "processing/0/filter_chain/main/chain/";

QJsonObject Param(const char* name, const QJsonValue& value, const char* type = nullptr)
{
    QJsonObject p{{QStringLiteral("param_name"), QLatin1String(name)}, {QStringLiteral("param_value"), value}};
    if (type != nullptr)
        p.insert(QStringLiteral("param_type"), QLatin1String(type));
    return p;
}

struct World
{
    QTemporaryDir dir;
    QList<Board*> boards;
    QList<OrvaneBlock*> blocks;
    MainWebSocket* server = nullptr;
    QStringList keys;

    World()
    {
        const QString storage = dir.filePath(QStringLiteral("storage"));
        QDir().mkpath(storage);
        const QString config = dir.filePath(QStringLiteral("config.json"));
        QFile f(config);
        if (f.open(QIODevice::WriteOnly))
            f.write(QJsonDocument(QJsonObject{{QStringLiteral("storage"),
                                               QJsonObject{{QStringLiteral("file_path"), storage}}}})
                        .toJson());
        f.close();

        const QJsonArray small{Param("bin_number", 16), Param("ch_number", 4)};
        QJsonArray positions;
        for (int i = 0; i < 4; ++i)
            positions.append(i);
        struct Row
        {
            const char* type;
            const char* name;
            QJsonArray parameters;
        };
        const Row rows[] = {
            {"spectrum", "spect", small},
            {"tof_histogram", "tof", {Param("bin_number", 16), Param("ch_number", 4), Param("binning", 10.0)}},
            {"position", "pos", {Param("positions", positions, "array"), Param("y_positions", 4)}},
            {"image", "img", {Param("x_positions", QJsonArray{"0", "1"}, "array"),
                              Param("y_positions", QJsonArray{"0", "1"}, "array")}},
            {"rate_counters_sink", "rates", {Param("ch_number", 4)}},
            {"oscilloscope", "osc", {Param("ch_number", 2), Param("sample_number", 16)}},
            {"dumper", "dump", {}},
            {"hv", "hv", {Param("n_channels", 2)}},
        };
        for (const Row& row : rows) {
            BlockContext context;
            context.boards = &boards;
            context.blocks = &blocks;
            context.full_path = QLatin1String(kChain) + QLatin1String(row.name);
            context.config_file = config;
            const QJsonObject entry{{QStringLiteral("block_type"), QLatin1String(row.type)},
                                    {QStringLiteral("name"), QLatin1String(row.name)},
                                    {QStringLiteral("input_count"), 0},
                                    {QStringLiteral("parameters"), row.parameters}};
            OrvaneBlock* block = BlockFactory::Default().Create(QLatin1String(row.type), context, entry);
            if (block == nullptr)
                std::abort();
            blocks.append(block);
            keys.append(QLatin1String(row.name));
        }
        auto* commands = new orvane_commands(&blocks, config);
        commands->SetName(QStringLiteral("commands"));
        blocks.append(commands);
        keys << QStringLiteral("commands") << QStringLiteral("query_by_json") << QString()
             << QStringLiteral("nobody");
        server = new MainWebSocket(0, false, &blocks);
    }
};

World& TheWorld()
{
    static int argc = 1;
    static char name[] = "fuzz_routing";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr)
        new QCoreApplication(argc, argv);
    static World* world = new World; // lives until the process ends, like the server's
    return *world;
}

bool WritesWhereTold(const QString& cmd)
{
    return cmd == QLatin1String("start_dump") || cmd == QLatin1String("restart_dump")
        || cmd == QLatin1String("set_dump_path");
}

bool Excluded(const QByteArray& utf8)
{
    // The server refuses these without parsing them, and Qt's parser leaks on them.
    if (protocol::HasDuplicateKeys(utf8))
        return false;
    const QJsonObject root = QJsonDocument::fromJson(utf8).object();
    if (WritesWhereTold(root.value(QLatin1String("cmd")).toString()))
        return true;
    const QJsonArray args = root.value(QLatin1String("args")).toArray();
    for (const QJsonValue& arg : args) {
        if (WritesWhereTold(arg.toObject().value(QLatin1String("cmd")).toString()))
            return true;
    }
    return false;
}

} // namespace

int FuzzRoutingOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    World& world = TheWorld();
    const QString key = world.keys.at(int(data[0] % unsigned(world.keys.size())));
    const bool token = (data[0] & 0x80) != 0;
    const QByteArray utf8(reinterpret_cast<const char*>(data + 1), int(size - 1));
    if (Excluded(utf8))
        return 0;
    const QString message = QString::fromUtf8(utf8);
    const QString reply = world.server->Route(key, message, token);
    if (!token && reply == QLatin1String("[{\"response\": true}]")) {
        // A plain acknowledgement without the token can only come from a read, and no
        // read answers with one.
        std::abort();
    }
    QCoreApplication::processEvents();
    return 0;
}

#ifdef ORVANE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return FuzzRoutingOneInput(data, size);
}
#endif
