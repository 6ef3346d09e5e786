/*
 * Publishes a run command as a NATS request on the control subject and gathers the answers from
 * every responder. The inbox subscription is made before publishing, so that no answer can arrive
 * unseen. Collection ends at the overall deadline, after a quiet spell with no answers, on a
 * no-responders notice, or when receiving fails.
 */
#include "cluster_command.h"

#include "blocks/nats_link.h"
#include "logging.h"

#include <nats/nats.h>

#include <QDeadlineTimer>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace cluster {

CommandResult SendRunCommand(const NatsSettings& settings, const QJsonObject& command, int quiet_ms, int max_ms)
{
    CommandResult result;
    NatsLink link(settings);
    // One attempt: a run does not wait for a broker that is not there.
    if (!link.Connect([](int) { return false; })) {
        result.error = QStringLiteral("no NATS broker at ") + settings.url;
        return result;
    }
    natsConnection* conn = link.Connection();
    QByteArray inbox;
    natsInbox* box = nullptr;
    natsSubscription* sub = nullptr;
    natsStatus s = natsInbox_Create(&box);
    if (s == NATS_OK) {
        // The inbox text is copied before the inbox object is destroyed, and the subscription uses
        // the copy.
        inbox = QByteArray(box);
        natsInbox_Destroy(box);
        s = natsConnection_SubscribeSync(&sub, conn, inbox.constData());
    }
    const QByteArray subject = settings.control_subject.toUtf8();
    const QByteArray body = QJsonDocument(command).toJson(QJsonDocument::Compact);
    if (s == NATS_OK)
        s = natsConnection_PublishRequest(conn, subject.constData(), inbox.constData(), body.constData(), body.size());
    if (s == NATS_OK)
        s = natsConnection_Flush(conn);
    if (s != NATS_OK) {
        result.error = QStringLiteral("cannot send the run command: ") + QString::fromUtf8(natsStatus_GetText(s));
        natsSubscription_Destroy(sub);
        return result;
    }
    result.sent = true;
    // The quiet timer starts at max_ms, so the first answer may take the whole budget. Each answer
    // then resets it to quiet_ms. With max_ms 3000 and quiet_ms 500, answers at 100 and 300 ms end
    // the wait near 800 ms unless more arrive.
    QDeadlineTimer overall(max_ms);
    QDeadlineTimer quiet(max_ms);
    for (;;) {
        const qint64 left = std::min(overall.remainingTime(), quiet.remainingTime());
        if (left <= 0)
            break;
        natsMsg* msg = nullptr;
        // A timeout on the subscription also ends the loop here.
        if (natsSubscription_NextMsg(&msg, sub, left) != NATS_OK)
            break;
        if (natsMsg_IsNoResponders(msg)) {
            natsMsg_Destroy(msg);
            break; // nobody follows runs on this subject
        }
        const QJsonObject answer =
            QJsonDocument::fromJson(QByteArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg))).object();
        natsMsg_Destroy(msg);
        CrateAnswer crate;
        crate.server = answer.value(QStringLiteral("server")).toString();
        for (const QJsonValue& v : answer.value(QStringLiteral("subjects")).toArray()) {
            // Only non-string subject entries and subjects that fail ValidSubject are dropped.
            if (v.isString() && nats_batch::ValidSubject(v.toString(), false))
                crate.subjects << v.toString();
        }
        crate.reply = answer.value(QStringLiteral("reply"));
        // Answers with neither a server nor subjects are not kept, but they still reset the quiet
        // timer.
        if (!crate.server.isEmpty() || !crate.subjects.isEmpty())
            result.answers.append(crate);
        quiet = QDeadlineTimer(quiet_ms);
    }
    natsSubscription_Destroy(sub);
    return result;
}

} // namespace cluster
