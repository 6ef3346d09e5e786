#pragma once

// What a block is to the rest of the server, asked here and nowhere else: the commands
// block, the loss accounting, the drains at run boundaries, start and stop by endpoint,
// get_state and the metrics all go through these queries. A role is an interface the
// block's class implements; the factory's capability bits for the same roles must agree
// with them (a test builds every block type and compares).
//
// Any thread (the queries only look at the object's type).

class Acquisition;
class HV;
class OrvaneBlock;
class Process_Time_Sorting;
class Recorder;
class RunMarkers;
namespace analysis {
class RunAnalysis;
}

namespace roles {

// Brings data in (a board source, a subscriber): started, stopped and reset by the
// commands block, listed in get_state and drained at run boundaries (kAcquisition).
Acquisition* AcquisitionSource(OrvaneBlock* block);
const Acquisition* AcquisitionSource(const OrvaneBlock* block);
// Records with the runs (kRecorder).
Recorder* AsRecorder(OrvaneBlock* block);
const Recorder* AsRecorder(const OrvaneBlock* block);
// The block that plays a recorder's role (its own object).
OrvaneBlock* BlockOf(Recorder* recorder);
const OrvaneBlock* BlockOf(const Recorder* recorder);
// Analysis kept with every run and reset for it: the histograms, the rate history
// (kSavedWithRun).
analysis::RunAnalysis* RunAnalysis(OrvaneBlock* block);
// A high-voltage supply: "hv_on"/"hv_off" reach it (kHvSupply).
HV* HvSupply(OrvaneBlock* block);
const HV* HvSupply(const OrvaneBlock* block);
// Marks the runs' boundaries in what it sends out (the NATS publisher).
RunMarkers* RunMarkerSink(OrvaneBlock* block);
// Orders events in time; reports early releases and events out of order.
const Process_Time_Sorting* TimeSorter(const OrvaneBlock* block);

// The BlockCapability bits of the roles above that `block` plays.
unsigned Of(const OrvaneBlock* block);
// The bits Of() can report: kAcquisition | kRecorder | kSavedWithRun | kHvSupply.
unsigned RoleBits();

} // namespace roles
