#pragma once

// Global commands block (block type "commands", reached at /commands): acts on the
// whole processing chain at once. Messages are one flat JSON object with "cmd" and,
// per command, "endpoint" or "run_id":
//
//   "start" / "stop"    Run() / Stop() of the source block named by "endpoint"
//   "reset"             every source: Stop(), Flush(), Start()
//   "start_dump"        new run: re-reads "storage" from the configuration file, makes
//                       "<file_path>/<run_id>", keeps a copy of the configuration file
//                       there, restarts the sources and configures and starts every
//                       recording block whose type is enabled ("enable_wave",
//                       "enable_list", "enable_mcs")
//   "stop_dump", "pause_dump", "restart_dump"   every active recording block
//   "get_run_info"      "[" + run information of every active event dumper + "]"
//   "hv_on" / "hv_off"  every "hv" block gets "hv_global_on" / "hv_global_off"
//
// No pins, no worker, no state between messages. Main thread only: the block list is
// read at each command and the operations run on the blocks it holds.

#include "framework/orvane_block.h"

#include <QList>
#include <QString>

class orvane_commands : public OrvaneBlock
{
    Q_OBJECT

public:
    // blocks: the start-up block list (not owned); config_file: the configuration in use.
    orvane_commands(QList<OrvaneBlock*>* blocks, const QString& config_file,
                    QObject* parent = nullptr);

    const QString& ConfigFile() const { return m_configFile; }

    // Main thread. "stop_dump" without a client: every recording completes and closes
    // its file (each waits, bounded, for its worker). Used when the server is asked to end.
    void StopRecordings();

public slots:
    void InterpretMessage(QString data_in, QString* data_out) override;

private:
    struct Storage
    {
        QString file_path;
        qint32 events_per_file = 0;
        qint32 wavedump_time_interval = 0;
        QString format;
        bool enable_wave = false;
        bool enable_list = false;
        bool enable_mcs = false;
    };

    enum class Recording { Start, Stop, Pause, Restart };

    QString StartRun(const QString& run_id);
    bool RunSource(const QString& endpoint, bool start);
    void RestartSources();
    // Start configures and starts the enabled types only; the others act on all.
    void ForEachRecording(Recording op, const Storage& storage, const QString& run_id);
    void ForEachRecording(Recording op);
    QString RunInfo();
    void SendToHv(const QString& message);

    QList<OrvaneBlock*>* m_blocks = nullptr;
    QString m_configFile;
};
