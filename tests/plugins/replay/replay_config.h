// The demo configuration with its QDC board turned into a replay board; shared by the
// end-to-end test and the replay benchmark.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace replay_config {

// The demo configuration with its QDC board entry turned into a replay entry: plugin,
// family and connection string change, and only the energy endpoint and its commands
// stay. Chains fed by anything else are left out.
inline QJsonObject ReplayConfiguration(const QJsonObject &demo, const QString &run_folder, const QString &storage)
{
    QJsonObject root = demo;
    QJsonObject store = root.value("storage").toObject();
    store.insert("file_path", storage);
    store.insert("format", "BIN");
    root.insert("storage", store);

    QJsonArray hardware;
    for (const QJsonValue &v : demo.value("Hardware").toArray()) {
        QJsonObject board = v.toObject();
        if (board.value("board_plugin").toString() != QLatin1String("Varkos2_M4410_POS_QDC"))
            continue;
        board.insert("board_plugin", "Varkos2_Replay");
        board.insert("board_family", "Varkos2_Replay");
        board.insert("board_connection_string", "REPLAY:" + run_folder + ":0");
        const auto param = [](const char *name, const char *value) {
            return QJsonObject{{"name", name},
                               {"path", QStringLiteral("replay\\") + name},
                               {"access", "read_write"},
                               {"value_type", "u32"},
                               {"value", value},
                               {"direct_apply", true}};
        };
        board.insert("configs", QJsonArray{QJsonObject{{"elements", QJsonArray{param("speed", "0"), param("loop", "false")}}}});
        QJsonArray endpoints;
        for (const QJsonValue &e : board.value("endpoints").toArray())
            if (e.toObject().value("name").toString() == QLatin1String("energy_pair"))
                endpoints.append(e);
        board.insert("endpoints", endpoints);
        QJsonArray commands;
        for (const QJsonValue &c : board.value("commands").toArray())
            if (c.toObject().value("endpoint_type").toString() == QLatin1String("energy_pair"))
                commands.append(c);
        board.insert("commands", commands);
        hardware.append(board);
    }
    root.insert("Hardware", hardware);

    QJsonArray processing;
    for (const QJsonValue &p : demo.value("processing").toArray()) {
        QJsonArray chains;
        for (const QJsonValue &c : p.toObject().value("filter_chain").toArray()) {
            const QJsonArray blocks = c.toObject().value("chain").toArray();
            const QJsonObject first = blocks.isEmpty() ? QJsonObject() : blocks.first().toObject();
            const QJsonArray sources = first.value("sources").toArray();
            if (first.value("block_type").toString() == QLatin1String("source") && !sources.isEmpty() &&
                sources.first().toObject().value("pin").toString() == QLatin1String("endpoints\\energy_pair"))
                chains.append(c);
        }
        QJsonObject entry = p.toObject();
        entry.insert("filter_chain", chains);
        processing.append(entry);
    }
    root.insert("processing", processing);
    return root;
}

}  // namespace replay_config
