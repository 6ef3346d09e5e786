/*
 * Holds the server's table from block type text to creator, capability bits and dashboard panel.
 * Knows, Has and Create all go through Find, a linear scan where the first exact match wins.
 * RowsJson turns the same rows, in table order, into the page's description, optionally joined
 * with the live blocks of each type.
 */
#include "block_factory.h"

#include "framework/orvane_block.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <utility>

// Block classes: one include per row below.
#include "blocks/histogram.h"
#include "blocks/hv.h"
#include "blocks/oscilloscope.h"
#include "blocks/pair_spectrum.h"
#include "blocks/process_tee.h"
#include "blocks/process_time_sorting.h"
#include "blocks/source.h"
#include "blocks/image.h"
#include "blocks/position.h"
#include "blocks/time_distribution.h"
#include "blocks/data_dumper.h"
#include "blocks/sink_rate_counter.h"
#ifdef ORVANE_HAVE_NATS
#include "blocks/nats_publish.h"
#include "blocks/nats_subscribe.h"
#endif

// The function-local static is built once, on the first call, and C++ makes that initialisation
// thread-safe. The reference returned stays valid for the rest of the program.
const BlockFactory& BlockFactory::Default()
{
    // One row per block type: {"block_type", &CreateBlock<Class>, capabilities, "panel"}.
    // The page builds its panels in this order.
    static const BlockFactory factory({
        {"source", &CreateBlock<Source>, kAcquisition},
        {"time_sorting", &CreateBlock<Process_Time_Sorting>},
        {"tee", &CreateBlock<Process_Tee>},
        {"spectrum", &CreateBlock<Histogram>, kJsonRoute | kRunControl | kSavedWithRun, "histogram"},
        {"pair_spectrum", &CreateBlock<PairSpectrum>, kJsonRoute | kRunControl | kSavedWithRun, "histogram"},
        {"tof_histogram", &CreateBlock<time_distribution>, kJsonRoute | kRunControl | kSavedWithRun, "histogram"},
        {"position", &CreateBlock<Position>, kJsonRoute | kRunControl | kSavedWithRun, "position"},
        {"image", &CreateBlock<Image>, kJsonRoute | kRunControl | kSavedWithRun, "image"},
        {"oscilloscope", &CreateBlock<Oscilloscope>, kNamedRoute | kRecorder, "scope"},
        {"hv", &CreateBlock<HV>, kNamedRoute | kJsonRoute | kHvSupply, "hv"},
        {"rate_counters_sink", &CreateBlock<SinkRateCounter>, kJsonRoute | kRecorder | kSavedWithRun, "rates"},
        {"dumper", &CreateBlock<DataDumper>, kRecorder | kNamedRoute},
#ifdef ORVANE_HAVE_NATS
        {"nats_publish", &CreateBlock<NatsPublish>, kJsonRoute},
        {"nats_subscribe", &CreateBlock<NatsSubscribe>, kJsonRoute | kAcquisition},
#endif
        // Made by main() at start-up (orvane_commands), never from a chain entry.
        {"commands", nullptr, kNamedRoute},
    });
    return factory;
}

// Rows keep only pointers to their block_type and panel texts, so those must outlive the factory,
// as the string literals in Default do.
BlockFactory::BlockFactory(std::vector<BlockFactoryRow> rows) : rows_(std::move(rows)) {}

// The comparison is exact and case-sensitive, so "Spectrum" finds nothing, and a later row
// repeating a type is never reached. The pointer refers into rows_, which nothing changes after
// construction.
const BlockFactoryRow* BlockFactory::Find(const QString& block_type) const
{
    for (const BlockFactoryRow& row : rows_) {
        if (block_type == QLatin1String(row.block_type))
            return &row;
    }
    return nullptr;
}

// False for the "commands" row: Find returns it, but its null creator means no chain entry may
// name it.
bool BlockFactory::Knows(const QString& block_type) const
{
    const BlockFactoryRow* row = Find(block_type);
    return row != nullptr && row->create != nullptr;
}

// Every requested bit must be set. "spectrum" has kJsonRoute and kRunControl but not kRecorder, so
// asking for kJsonRoute | kRecorder gives false. Asking for 0 is true for any type with a row.
bool BlockFactory::Has(const QString& block_type, unsigned capabilities) const
{
    const BlockFactoryRow* row = Find(block_type);
    return row != nullptr && (row->capabilities & capabilities) == capabilities;
}

// Only four capability bits are exported; kAcquisition, kHvSupply and kSavedWithRun are not. Each
// row rescans the whole block list.
QByteArray BlockFactory::RowsJson(const QList<OrvaneBlock*>* blocks) const
{
    QJsonArray rows;
    for (const BlockFactoryRow& row : rows_) {
        QJsonObject object;
        object.insert(QStringLiteral("block_type"), QLatin1String(row.block_type));
        object.insert(QStringLiteral("named_route"), (row.capabilities & kNamedRoute) != 0);
        object.insert(QStringLiteral("json_route"), (row.capabilities & kJsonRoute) != 0);
        object.insert(QStringLiteral("run_control"), (row.capabilities & kRunControl) != 0);
        object.insert(QStringLiteral("recorder"), (row.capabilities & kRecorder) != 0);
        object.insert(QStringLiteral("panel"),
                      row.panel != nullptr ? QJsonValue(QLatin1String(row.panel)) : QJsonValue());
        if (blocks != nullptr) {
            QJsonArray commands;
            QJsonArray instances;
            for (const OrvaneBlock* block : *blocks) {
                // Null entries, and blocks whose type has no row, appear under no row at all.
                if (block == nullptr || block->BlockType() != QLatin1String(row.block_type))
                    continue;
                const QJsonArray declared = block->Commands().Describe();
                // The row-level "commands" come from the first matching block only; each later
                // block's own list appears just in its instance entry.
                if (instances.isEmpty())
                    commands = declared;
                instances.append(QJsonObject{{QStringLiteral("name"), block->Name()},
                                             {QStringLiteral("path"), block->FullPath()},
                                             {QStringLiteral("commands"), declared}});
            }
            // These keys are present only when blocks were given. A type with no block then gets
            // two empty arrays.
            object.insert(QStringLiteral("commands"), commands);
            object.insert(QStringLiteral("blocks"), instances);
        }
        rows.append(object);
    }
    return QJsonDocument(rows).toJson(QJsonDocument::Compact);
}

// Returns null for an unknown type and for rows the server makes itself. The rows in Default
// create with new and no parent, so the caller owns what comes back.
OrvaneBlock* BlockFactory::Create(const QString& block_type, const BlockContext& context,
                                  const QJsonObject& entry) const
{
    const BlockFactoryRow* row = Find(block_type);
    return row != nullptr && row->create != nullptr ? row->create(context, entry) : nullptr;
}
