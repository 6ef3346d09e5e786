// The leader of a replicated stream, as the node-loss tests look for it.
#pragma once

#include "nats_broker.h"

#include <nats/nats.h>

#include <QByteArray>
#include <QString>

namespace natstest {

// The node leading `stream` once it has one (with followers: every other replica
// current, so that losing the leader loses nothing); empty when not within timeout_ms.
inline QString StreamLeader(jsCtx* js, const QString& stream, int replicas, int timeout_ms, bool followers)
{
    QString leader;
    const QByteArray name = stream.toUtf8();
    WaitFor(
        [&] {
            jsStreamInfo* info = nullptr;
            if (js_GetStreamInfo(&info, js, name.constData(), nullptr, nullptr) == NATS_OK
                && info->Cluster != nullptr && info->Cluster->Leader != nullptr
                && (!followers || info->Cluster->ReplicasLen == replicas - 1)) {
                bool current = true;
                for (int i = 0; followers && i < info->Cluster->ReplicasLen; ++i)
                    current = current && info->Cluster->Replicas[i]->Current;
                if (current)
                    leader = QString::fromUtf8(info->Cluster->Leader);
            }
            jsStreamInfo_Destroy(info);
            return !leader.isEmpty();
        },
        timeout_ms);
    return leader;
}

} // namespace natstest
