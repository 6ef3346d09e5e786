/*
 * Connects to a NATS server through the C client, keeps a JetStream context and makes sure a
 * file-stored stream takes the subjects under "orvane.>". Connect and EnsureStream each retry
 * until they succeed, doubling a delay from 100 ms up to 5000 ms between attempts, and stop with
 * false as soon as the caller's pause returns false. EnsureStream uses the JetStream context that
 * a successful Connect stores, so Connect must come first. The nats_batch helpers decode
 * fixed-layout little-endian records into energy payloads and check subjects and names. Addresses
 * are logged with their user information removed.
 */
#include "nats_link.h"

#include "framework/orvane_payload.h"
#include "logging.h"

#include <nats/nats.h>

#include <QUrl>
#include <QDebug>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <vector>

namespace nats_batch {

const char* const kServerHeader = "Orvane-Server";
const char* const kBatchHeader = "Orvane-Batch";
const char* const kRecordsHeader = "Orvane-Records";
const char* const kRunMarkerHeader = "Orvane-Run-Marker";
const char* const kRunHeader = "Orvane-Run";
const char* const kRunStart = "start";
const char* const kRunEnd = "end";

namespace {

// Builds the value least significant byte first, whatever the host's byte order. Each byte is cast
// to quint8 first so that a negative char cannot spread high bits: the bytes 0x34 0x12 read as
// quint16 give 0x1234.
template <typename T>
T ReadLE(const char* p)
{
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= T(quint8(p[i])) << (8 * i);
    return value;
}

} // namespace

// Record layout: offset 0 holds an 8-byte timestamp, 8 the channel, 12 and 16 the raw energy
// twice, 20 the low half of the energy's bits and 24 a flag byte, so 25 bytes are read. When the
// two raw copies differ, the record is refused and out is left untouched.
bool DecodeRecord(const char* record, OrvanePayload_Energy& out)
{
    const quint32 raw = ReadLE<quint32>(record + 12);
    if (raw != ReadLE<quint32>(record + 16))
        return false;
    out.timestamp = ReadLE<quint64>(record);
    out.channel = ReadLE<quint32>(record + 8);
    out.energy_raw = raw;
    // The record keeps only the low half of the keV value: the payload gets exactly
    // those bits, so that it is recorded again byte for byte; the value itself is lost.
    const quint64 bits = ReadLE<quint32>(record + 20);
    std::memcpy(&out.energy, &bits, sizeof bits);
    const quint8 flags = quint8(record[24]);
    out.flag_a = flags & 1u;
    // Bit 0 of the flag byte goes to flag_a and the remaining bits go to flag_b: a flag byte of
    // 0x07 gives flag_a 1 and flag_b 3.
    out.flag_b = quint8(flags >> 1);
    return true;
}

// Tokens are split on '.'. An empty token, as in "a..b" or a trailing dot, fails, and so does any
// whitespace. Wildcards pass only when allowed, and then only as a whole "*" token or as ">" in
// the last token: "orvane.*.x" and "orvane.>" pass, while "orvane.>.x" and "orv*ane" fail.
bool ValidSubject(const QString& subject, bool wildcards_ok)
{
    if (subject.isEmpty())
        return false;
    const QStringList tokens = subject.split(QLatin1Char('.'));
    for (int i = 0; i < tokens.size(); ++i) {
        const QString& t = tokens.at(i);
        if (t.isEmpty())
            return false;
        for (const QChar c : t) {
            if (c.isSpace())
                return false;
        }
        const bool wildcard = t.contains(QLatin1Char('*')) || t.contains(QLatin1Char('>'));
        if (!wildcard)
            continue;
        if (!wildcards_ok)
            return false;
        if (t != QLatin1String("*") && !(t == QLatin1String(">") && i == tokens.size() - 1))
            return false;
    }
    return true;
}

// A name must be a single token that is usable inside a subject or a path: no separators,
// wildcards, slashes or whitespace.
bool ValidName(const QString& name)
{
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        if (c.isSpace() || c == QLatin1Char('.') || c == QLatin1Char('*') || c == QLatin1Char('>')
            || c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return false;
    }
    return true;
}

} // namespace nats_batch

namespace {

// Retry delays run 100, 200, 400, 800, 1600, 3200 ms, then stay at 5000 ms.
constexpr int kFirstDelayMs = 100;
constexpr int kMaxDelayMs = 5000;

// The broker's address as it may be logged: a user name or password in it is a secret.
QString Shown(const QString& url)
{
    QUrl parsed(url);
    // An address that QUrl cannot parse, or one without user information, is shown unchanged.
    if (!parsed.isValid() || parsed.userInfo().isEmpty())
        return url;
    parsed.setUserInfo(QString());
    return parsed.toString();
}

void OnDisconnected(natsConnection*, void*)
{
    qCWarning(lcNetwork) << "NATS disconnected";
}

void OnReconnected(natsConnection* nc, void*)
{
    // The buffer is zeroed so that the logged text ends properly even if the call writes nothing.
    char url[256] = {0};
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    qCInfo(lcNetwork) << "NATS reconnected to" << Shown(QString::fromUtf8(url));
}

} // namespace

NatsLink::NatsLink(const NatsSettings& settings) : m_settings(settings) {}

NatsLink::~NatsLink()
{
    // The JetStream context is destroyed before the connection it was made from.
    if (m_js != nullptr)
        jsCtx_Destroy(m_js);
    if (m_conn != nullptr) {
        natsConnection_Close(m_conn);
        natsConnection_Destroy(m_conn);
    }
}

NatsSettings NatsLink::SettingsFor(const BlockContext& context)
{
    return ReadNatsSettings(ReadConfigurationFile(context.config_file).object());
}

bool NatsLink::Connect(const Pause& pause)
{
    const QByteArray url = m_settings.url.toUtf8();
    const QByteArray credentials = m_settings.credentials.toUtf8();
    const QByteArray name = m_settings.name.toUtf8();
    int delay = kFirstDelayMs;
    for (;;) {
        natsOptions* opts = nullptr;
        // The options are rebuilt on every attempt and freed after the connect call, whether or
        // not it succeeded. The pointers in list point into servers, which outlives the SetServers
        // call.
        natsStatus s = natsOptions_Create(&opts);
        // Several nodes, comma-separated: any of them will do to start with.
        const QList<QByteArray> servers = url.split(',');
        std::vector<const char*> list;
        for (const QByteArray& server : servers)
            list.push_back(server.constData());
        if (s == NATS_OK && list.size() > 1)
            s = natsOptions_SetServers(opts, list.data(), int(list.size()));
        else if (s == NATS_OK)
            s = natsOptions_SetURL(opts, url.constData());
        if (s == NATS_OK && !name.isEmpty())
            s = natsOptions_SetName(opts, name.constData());
        if (s == NATS_OK && !credentials.isEmpty())
            s = natsOptions_SetUserCredentialsFromFiles(opts, credentials.constData(), nullptr);
        // Once connected, the library reconnects for ever; what is published meanwhile
        // waits in its buffer (the publisher's window bounds how much that can be).
        if (s == NATS_OK)
            s = natsOptions_SetMaxReconnect(opts, -1);
        if (s == NATS_OK)
            s = natsOptions_SetReconnectWait(opts, 250);
        if (s == NATS_OK)
            s = natsOptions_SetReconnectBufSize(opts, 64 * 1024 * 1024);
        if (s == NATS_OK)
            s = natsOptions_SetTimeout(opts, 2000);
        if (s == NATS_OK)
            s = natsOptions_SetDisconnectedCB(opts, &OnDisconnected, nullptr);
        if (s == NATS_OK)
            s = natsOptions_SetReconnectedCB(opts, &OnReconnected, nullptr);
        natsConnection* conn = nullptr;
        if (s == NATS_OK)
            s = natsConnection_Connect(&conn, opts);
        natsOptions_Destroy(opts);
        jsCtx* js = nullptr;
        if (s == NATS_OK)
            s = natsConnection_JetStream(&js, conn, nullptr);
        // Both the connection and the JetStream context must succeed before either is stored. If
        // the context fails, the connection is destroyed and the whole attempt is repeated.
        if (s == NATS_OK) {
            m_conn = conn;
            m_js = js;
            qCInfo(lcNetwork) << "NATS connected to" << Shown(m_settings.url);
            return true;
        }
        if (conn != nullptr)
            natsConnection_Destroy(conn);
        qCWarning(lcNetwork) << "NATS cannot connect to" << Shown(m_settings.url) << ":" << natsStatus_GetText(s)
                             << "- retrying in" << delay << "ms";
        // A pause that returns false ends the loop with m_conn still null.
        if (!pause(delay))
            return false;
        delay = std::min(delay * 2, kMaxDelayMs);
    }
}

bool NatsLink::EnsureStream(const QString& stream, const Pause& pause, int replicas)
{
    const QByteArray name = stream.toUtf8();
    const char* subjects[] = {"orvane.>"};
    int delay = kFirstDelayMs;
    for (;;) {
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        cfg.Name = name.constData();
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        cfg.Storage = js_FileStorage;
        cfg.Replicas = int64_t(replicas);
        jsStreamInfo* info = nullptr;
        jsErrCode err = jsErrCode(0);
        // The stream is looked up first and created only when it is missing, so cfg, replicas
        // included, is applied only when the stream is created. An existing stream's settings are
        // neither compared nor updated.
        natsStatus s = js_GetStreamInfo(&info, m_js, name.constData(), nullptr, &err);
        if (s == NATS_NOT_FOUND || err == JSStreamNotFoundErr)
            s = js_AddStream(&info, m_js, &cfg, nullptr, &err);
        // The other side may have made it in between.
        if (s != NATS_OK && err == JSStreamNameExistErr)
            s = js_GetStreamInfo(&info, m_js, name.constData(), nullptr, &err);
        // info is freed from whichever call filled it, on success and on failure alike.
        if (info != nullptr)
            jsStreamInfo_Destroy(info);
        if (s == NATS_OK)
            return true;
        qCWarning(lcNetwork) << "NATS stream" << stream << "not available:" << natsStatus_GetText(s) << int(err)
                             << "- retrying in" << delay << "ms";
        if (!pause(delay))
            return false;
        delay = std::min(delay * 2, kMaxDelayMs);
    }
}

bool NatsLink::Connected() const
{
    // False while the library is reconnecting, not only before the first connect.
    return m_conn != nullptr && natsConnection_Status(m_conn) == NATS_CONN_STATUS_CONNECTED;
}

qint64 NatsLink::MaxPayload() const
{
    // Before a connection exists, the limit reads as 0.
    return m_conn != nullptr ? qint64(natsConnection_GetMaxPayload(m_conn)) : 0;
}
