#pragma once

// An aggregator's run command to the crates that follow its runs: one core NATS request
// on the control subject (the message layout is in blocks/nats_link.h), every crate's
// answer collected. Blocking; run on the commands block's control thread.

#include "config.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVector>

namespace cluster {

struct CrateAnswer
{
    QString server;
    QStringList subjects;
    QJsonValue reply;
};

struct CommandResult
{
    bool sent = false; // false: no broker reached (error says why)
    QString error;
    QVector<CrateAnswer> answers;
};

// Sends `command` (already holding "cmd", "run_id" and "from") and collects answers until
// quiet_ms after the last one, at most max_ms in all; at once when nobody listens.
CommandResult SendRunCommand(const NatsSettings& settings, const QJsonObject& command, int quiet_ms, int max_ms);

} // namespace cluster
