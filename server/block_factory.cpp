#include "block_factory.h"

#include "framework/orvane_block.h"

#include <utility>

// Block classes: one include per row below.
#include "blocks/histogram.h"
#include "blocks/hv.h"
#include "blocks/oscilloscope.h"
#include "blocks/process_tee.h"
#include "blocks/process_time_sorting.h"
#include "blocks/source.h"
#include "blocks/image.h"
#include "blocks/position.h"
#include "blocks/time_distribution.h"
#include "blocks/data_dumper.h"
#include "blocks/sink_rate_counter.h"

const BlockFactory& BlockFactory::Default()
{
    // One row per block class: {"block_type", &CreateBlock<Class>},
    static const BlockFactory factory({
        {"source", &CreateBlock<Source>},
        {"time_sorting", &CreateBlock<Process_Time_Sorting>},
        {"tee", &CreateBlock<Process_Tee>},
        {"position", &CreateBlock<Position>},
        {"image", &CreateBlock<Image>},
        {"spectrum", &CreateBlock<Histogram>},
        {"tof_histogram", &CreateBlock<time_distribution>},
        {"oscilloscope", &CreateBlock<Oscilloscope>},
        {"hv", &CreateBlock<HV>},
        {"dumper", &CreateBlock<DataDumper>},
        {"rate_counters_sink", &CreateBlock<SinkRateCounter>},
    });
    return factory;
}

BlockFactory::BlockFactory(std::vector<BlockFactoryRow> rows) : rows_(std::move(rows)) {}

const BlockFactoryRow* BlockFactory::Find(const QString& block_type) const
{
    for (const BlockFactoryRow& row : rows_) {
        if (block_type == QLatin1String(row.block_type))
            return &row;
    }
    return nullptr;
}

bool BlockFactory::Knows(const QString& block_type) const
{
    return Find(block_type) != nullptr;
}

OrvaneBlock* BlockFactory::Create(const QString& block_type, const BlockContext& context,
                                  const QJsonObject& entry) const
{
    const BlockFactoryRow* row = Find(block_type);
    return row != nullptr ? row->create(context, entry) : nullptr;
}
