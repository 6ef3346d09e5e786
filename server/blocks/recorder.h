#pragma once

// What the global commands block needs of a recording block, whatever it records. A
// block that records derives from OrvaneBlock and Recorder; the commands block finds its
// recorders with roles::AsRecorder (block_roles.h) and runs them through this interface
// only.
//
// Run rules (shared by the commands block and each recorder's own route): pause only a
// running run, resume only a paused one, stop a running or paused one (with no run a
// stop is a harmless true); anything else is refused with a reason and changes nothing.
//
// Once the commands block has a run (control/run_state.h), a recorder's own route is a
// view of it and never leaves the recorder recording while the run is paused or stopped:
//   run running   start: only a recorder paused on its own resumes, else refused;
//                 pause, stop: this recorder, as the global command would
//   run paused    start, pause: refused ("run <id> is paused"); stop: this recorder
//   run stopped   start, pause: refused ("run <id> is stopped"); stop: this recorder
// With no run (or no commands block) the route acts on the recorder alone, as before.
//
// Threads: main thread (the commands block, the WebSocket server).

#include "protocol/command_table.h"

#include <QJsonValue>
#include <QLatin1String>
#include <QString>

class RecordingWorker;

// The "storage" settings a run hands to every recorder it starts.
struct RecordingSettings
{
    QString file_path;                 // storage folder; the run folders are inside it
    qint32 events_per_file = 0;
    qint32 wavedump_time_interval = 0; // ms; the oscilloscope's dump interval
    QString format;                    // "BIN", "CSV" or "JSON"
};

class Recorder
{
public:
    virtual ~Recorder();

    // The "storage" switch that makes this recorder take part in a run
    // ("enable_list", "enable_wave", "enable_mcs").
    virtual QLatin1String EnableKey() const = 0;

    // Settings for the next run; the storage folder becomes the folder it may not leave.
    virtual void Configure(const RecordingSettings& settings);
    // A new run with this id, from any state (an open file of an earlier run is
    // completed first). The caller has made the run folder.
    virtual void Start(const QString& run_id);
    // False with the reason when the run state does not allow it.
    virtual bool Stop(QString* reason = nullptr);
    virtual bool Pause(QString* reason = nullptr);
    virtual bool Resume(QString* reason = nullptr);
    // Appends this recorder's "get_run_info" entry and returns true, or appends nothing
    // and returns false. By default a recorder has an entry only after a write error.
    virtual bool RunInfo(QString* out) const;
    // Why the last file could not be opened, written or closed; empty after a start.
    virtual QString LastError() const;
    // Event records written in the current (or last) run; recorders of other records
    // (waveforms, rate snapshots) store no events.
    virtual quint64 EventsStored() const { return 0; }
    // 0 no run or stopped, 1 running, 2 paused, -1 stopped by a write error.
    int RunStatus() const;

protected:
    // The worker that records; null when the block could not make one.
    virtual RecordingWorker* Recording() const = 0;

    // The configuration file whose "storage"."file_path" bounds "set_dump_path".
    void SetConfigFile(const QString& config_file) { m_configFile = config_file; }

    // Replies of the commands shared by the recorders' own routes.
    QString RouteSetPath(const QJsonValue& file_path);
    QString RouteSetEvents(const QJsonValue& dump_events);
    QString RouteStart(const QString& run_id = QString());
    QString RouteStop();
    QString RoutePause();

private:
    // Why the routes leave the recorder alone now (a run change under way), or empty.
    static QString BusyReason();

    QString m_configFile;
};

namespace recording {

// The replies every block builds the same way (protocol/command_table.h).
using protocol::JsonText;
using protocol::kAck;
using protocol::Refusal;
// A run id as it stands in run information: bare when it is a JSON number, else quoted.
QString JsonRunId(const QString& run_id);

} // namespace recording
