/*
 * Answers which roles a server block plays by casting the block pointer to each role interface.
 * Plain interfaces use dynamic_cast, while the HV supply and the time sorter use qobject_cast. A
 * null result means the block does not play that role. Of() folds four of these queries into
 * capability bits, and RoleBits() gives the full set of bits Of() can report.
 */
#include "block_roles.h"

#include "block_factory.h"
#include "blocks/hv.h"
#include "blocks/process_time_sorting.h"
#include "blocks/recorder.h"
#include "blocks/histogram_toolkit.h"
#include "framework/acquisition.h"
#include "framework/run_markers.h"

namespace roles {

Acquisition* AcquisitionSource(OrvaneBlock* block)
{
    return dynamic_cast<Acquisition*>(block);
}

const Acquisition* AcquisitionSource(const OrvaneBlock* block)
{
    return dynamic_cast<const Acquisition*>(block);
}

Recorder* AsRecorder(OrvaneBlock* block)
{
    return dynamic_cast<Recorder*>(block);
}

const Recorder* AsRecorder(const OrvaneBlock* block)
{
    return dynamic_cast<const Recorder*>(block);
}

// Cross-casts from the Recorder base back to the block that owns it. The result is null when the
// recorder object is not also an OrvaneBlock.
OrvaneBlock* BlockOf(Recorder* recorder)
{
    return dynamic_cast<OrvaneBlock*>(recorder);
}

const OrvaneBlock* BlockOf(const Recorder* recorder)
{
    return dynamic_cast<const OrvaneBlock*>(recorder);
}

analysis::RunAnalysis* RunAnalysis(OrvaneBlock* block)
{
    return dynamic_cast<analysis::RunAnalysis*>(block);
}

HV* HvSupply(OrvaneBlock* block)
{
    return qobject_cast<HV*>(block);
}

const HV* HvSupply(const OrvaneBlock* block)
{
    return qobject_cast<const HV*>(block);
}

RunMarkers* RunMarkerSink(OrvaneBlock* block)
{
    return dynamic_cast<RunMarkers*>(block);
}

const Process_Time_Sorting* TimeSorter(const OrvaneBlock* block)
{
    return qobject_cast<const Process_Time_Sorting*>(block);
}

unsigned Of(const OrvaneBlock* block)
{
    // A null block plays no role, so it reports no bits rather than being cast.
    if (block == nullptr)
        return 0;
    unsigned bits = 0;
    if (AcquisitionSource(block) != nullptr)
        bits |= kAcquisition;
    if (AsRecorder(block) != nullptr)
        bits |= kRecorder;
    // Only a non-const RunAnalysis() overload exists, so the const cast is written inline here to
    // keep Of() const.
    if (dynamic_cast<const analysis::RunAnalysis*>(block) != nullptr)
        bits |= kSavedWithRun;
    if (HvSupply(block) != nullptr)
        bits |= kHvSupply;
    return bits;
}

unsigned RoleBits()
{
    return kAcquisition | kRecorder | kSavedWithRun | kHvSupply;
}

} // namespace roles
