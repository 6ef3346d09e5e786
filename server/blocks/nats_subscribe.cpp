/*
 * Pulls batches of energy events from JetStream subjects and pushes them, merged into one ordered
 * stream, to the block's single output pin. The worker's run() connects and makes sure the stream
 * exists. Each pass it discovers subjects, subscribing each with its own durable pull consumer,
 * and fetches from each one. Handle checks and decodes each batch, keeps it under a token and
 * feeds its events to m_merge. Release packs the events the merge lets go into packets, then
 * acknowledges the batches that went out whole and NAKs the refused ones. Markers asked for from
 * the main thread, and run markers read from the stream, are answered between passes in the
 * worker. Their hold and barrier state sit under m_holdLock, and the status lists under
 * m_statusLock.
 */
#include "nats_subscribe.h"

#include "logging.h"
#include "protocol/request.h"

#include <nats/nats.h>

#include <QDeadlineTimer>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

// ---- worker -----------------------------------------------------------------------------

namespace {

// A consumer per subject: the durable name and a hash of the subject (subjects hold dots,
// which names may not).
QByteArray ConsumerName(const QString& durable, const QString& subject)
{
    // The hash runs over the subject's UTF-8 bytes, so a given durable and subject always give the
    // same name, and a restarted worker binds to the same consumer and its position.
    quint64 h = 1469598103934665603ull; // FNV-1a
    for (const char c : subject.toUtf8()) {
        h ^= quint8(c);
        h *= 1099511628211ull;
    }
    // Gives the durable, an underscore, then the hash in lowercase hex with no leading zeros.
    return durable.toUtf8() + '_' + QByteArray::number(h, 16);
}

} // namespace

NatsSubscribe_Thread::NatsSubscribe_Thread(QList<PinOutput*>& outputs, const QString& name,
                                           const Settings& settings)
    : OrvaneWorker(nullptr),
      m_outputs(outputs),
      m_settings(settings),
      m_merge(settings.max_wait_ms)
{
    setObjectName(name + QStringLiteral("_Thread"));
}

NatsSubscribe_Thread::~NatsSubscribe_Thread()
{
    // Stops the worker here, so run() is not left using members that are being torn down.
    Stop();
}

qint64 NatsSubscribe_Thread::NowMs() const
{
    // Milliseconds since run() started m_clock. Merge times and the discovery interval all use
    // this clock.
    return m_clock.elapsed();
}

NatsSubscribe_Thread::Stats NatsSubscribe_Thread::Snapshot() const
{
    Stats s;
    // Each counter is loaded on its own, so a snapshot can mix values from slightly different
    // moments. Only the two lists are read together, under m_statusLock.
    s.connected = m_connected.load(std::memory_order_relaxed);
    s.batches = m_batches.load(std::memory_order_relaxed);
    s.events = m_events.load(std::memory_order_relaxed);
    s.malformed = m_malformed.load(std::memory_order_relaxed);
    s.duplicates = m_duplicates.load(std::memory_order_relaxed);
    s.late = m_late.load(std::memory_order_relaxed);
    s.held = m_heldCount.load(std::memory_order_relaxed);
    s.run_markers = m_runMarkers.load(std::memory_order_relaxed);
    s.held_aside = m_asideCount.load(std::memory_order_relaxed);
    s.holding = m_reachedCount.load(std::memory_order_relaxed);
    s.barrier_timeouts = m_barrierTimeouts.load(std::memory_order_relaxed);
    QMutexLocker lock(&m_statusLock);
    s.late_subjects = m_lateSubjects;
    s.subjects = m_knownSubjects;
    return s;
}

void NatsSubscribe_Thread::SetConsuming(bool consuming)
{
    // Wake() cuts short an idle wait, so the worker sees the change without sleeping out its
    // interval.
    m_consuming.store(consuming, std::memory_order_release);
    Wake();
}

void NatsSubscribe_Thread::RequestMarker(quint64 sequence)
{
    // Only the newest request is kept: a second call before the worker takes the first one
    // overwrites it. AnswerMarker treats 0 as "none", so sequence 0 cannot be asked for.
    m_markerRequest.store(sequence, std::memory_order_release);
    Wake();
}

void NatsSubscribe_Thread::HoldAtRunMarker(bool start, const QString& run_id)
{
    QMutexLocker lock(&m_holdLock);
    // The whole Hold is reset, which also clears armed, subjects and the timeout. ArmRunBarrier
    // must therefore come after this call for the same boundary.
    m_hold = Hold();
    m_hold.active = true;
    m_hold.start = start;
    m_hold.run_id = run_id;
}

void NatsSubscribe_Thread::ArmRunBarrier(const QStringList& subjects, int timeout_ms)
{
    QMutexLocker lock(&m_holdLock);
    // The barrier runs only in the next AnswerMarker, and only while the hold is also active.
    m_hold.armed = true;
    m_hold.subjects = subjects;
    m_hold.timeout_ms = timeout_ms;
}

void NatsSubscribe_Thread::EndRunHold()
{
    {
        QMutexLocker lock(&m_holdLock);
        // With the hold cleared, HandleRunMarker marks no more subjects as reached. m_reached and
        // m_aside belong to the worker, so it empties them itself, in EndHoldIfAsked.
        m_hold = Hold();
    }
    m_endHold.store(true, std::memory_order_release);
    Wake();
}

NatsSubscribe_Thread::Barrier NatsSubscribe_Thread::LastBarrier() const
{
    QMutexLocker lock(&m_statusLock);
    return m_lastBarrier;
}

QVector<NatsSubscribe_Thread::SubjectRun> NatsSubscribe_Thread::SubjectRuns() const
{
    QVector<SubjectRun> out;
    QMutexLocker lock(&m_statusLock);
    for (const auto& r : m_subjectRuns)
        out.append(r.second);
    return out;
}

QStringList NatsSubscribe_Thread::Reached() const
{
    return m_reached;
}

void NatsSubscribe_Thread::EndHoldIfAsked()
{
    // The flag is taken once. Several EndRunHold calls before the worker gets here collapse into
    // one release.
    if (!m_endHold.exchange(false, std::memory_order_acq_rel))
        return;
    // Cleared first: what waited aside is now taken as if just fetched, in order.
    m_reached.clear();
    m_reachedCount.store(0, std::memory_order_relaxed);
    // Handle may write to m_aside, so the map is swapped out before it is walked.
    std::map<QString, std::deque<natsMsg*>> aside;
    aside.swap(m_aside);
    m_asideCount.store(0, std::memory_order_relaxed);
    // Subjects go in key order, and each subject's messages keep the order they were fetched in.
    for (auto& subject : aside) {
        for (natsMsg* msg : subject.second)
            Handle(msg);
    }
}

bool NatsSubscribe_Thread::WaitAnswering(int ms)
{
    // Serves as the pause during Connect and EnsureStream. It loops because a wake, for instance
    // from a marker request, ends the sleep early. It returns true when the whole wait passed
    // without a stop, and false on a stop.
    QDeadlineTimer deadline(ms);
    for (;;) {
        // With linked false, a pending request skips the catch-up and the barrier fetches. It only
        // flushes the merge and pushes the marker.
        AnswerMarker(false);
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return !StopRequested();
        if (!SleepUnlessWoken(int(left)))
            return false;
    }
}

void NatsSubscribe_Thread::Publish()
{
    // The merge's values are read before the lock, so m_statusLock is held only for the
    // assignments.
    const QStringList late = m_merge.LateSubjects();
    const QStringList known = m_merge.Subjects();
    m_late.store(m_merge.LateCount(), std::memory_order_relaxed);
    m_heldCount.store(m_merge.HeldEvents(), std::memory_order_relaxed);
    QMutexLocker lock(&m_statusLock);
    m_lateSubjects = late;
    m_knownSubjects = known;
}

bool NatsSubscribe_Thread::Subscribe(NatsLink& link, const QString& subject)
{
    // Discover calls this for every subject on every pass, so a subject that already has an input
    // returns at once, without a second consumer.
    for (const Input& in : m_inputs) {
        if (in.subject == subject)
            return true;
    }
    const QByteArray subj = subject.toUtf8();
    const QByteArray stream = m_settings.stream.toUtf8();
    const QByteArray durable = ConsumerName(m_settings.durable, subject);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream.constData();
    jsErrCode err = jsErrCode(0);
    natsSubscription* sub = nullptr;
    const natsStatus s = js_PullSubscribe(&sub, link.JetStream(), subj.constData(), durable.constData(), nullptr, &so, &err);
    if (s != NATS_OK) {
        // The warning is logged only when Note() returns nonzero, and carries the count it
        // returns.
        if (const quint64 n = m_fetchErrors.Note())
            qCWarning(lcNetwork) << "NATS subscribe" << objectName() << "cannot pull" << subject << "as" << durable
                                 << ":" << natsStatus_GetText(s) << int(err) << "times:" << n;
        // The subject stays without an input. Discover, or RunBarrier for an awaited subject,
        // tries again on a later call.
        return false;
    }
    m_inputs.push_back(Input{subject, sub});
    m_merge.AddSubject(subject, NowMs());
    qCInfo(lcNetwork) << "NATS subscribe" << objectName() << "pulls" << subject << "from" << m_settings.stream << "as"
                      << durable;
    return true;
}

void NatsSubscribe_Thread::Discover(NatsLink& link)
{
    // The time is taken before the query, so a failed query is also retried only after
    // kDiscoverMs.
    m_lastDiscoverMs = NowMs();
    QStringList subjects = m_settings.subjects;
    jsOptions o;
    jsOptions_Init(&o);
    const QByteArray filter = m_settings.subject.toUtf8();
    // The broker lists only the stream's subjects that the configured filter, which may hold
    // wildcards, takes. These are added to the configured "subjects" list.
    o.Stream.Info.SubjectsFilter = filter.constData();
    jsStreamInfo* info = nullptr;
    jsErrCode err = jsErrCode(0);
    const QByteArray stream = m_settings.stream.toUtf8();
    // When the query fails, only the configured subjects are subscribed on this pass.
    if (js_GetStreamInfo(&info, link.JetStream(), stream.constData(), &o, &err) == NATS_OK && info != nullptr) {
        const jsStreamStateSubjects* list = info->State.Subjects;
        for (int i = 0; list != nullptr && i < list->Count; ++i)
            subjects << QString::fromUtf8(list->List[i].Subject);
    }
    jsStreamInfo_Destroy(info);
    for (const QString& subject : subjects)
        Subscribe(link, subject);
}

int NatsSubscribe_Thread::FetchOnce(Input& input)
{
    natsMsgList list = {nullptr, 0};
    jsFetchRequest req;
    jsFetchRequest_Init(&req);
    req.Batch = kFetch;
    req.NoWait = true;
    // The client library waits out the expiry even when the broker answers at once that
    // nothing is there, so an empty subject costs this much per pass.
    req.Expires = qint64(kEmptyFetchMs) * 1000000;
    const natsStatus s = natsSubscription_FetchRequest(&list, input.sub, &req);
    const int fetched = list.Count;
    for (int i = 0; i < list.Count; ++i) {
        Handle(list.Msgs[i]);
        list.Msgs[i] = nullptr; // Handle took it
    }
    // The slots were nulled as Handle took each message, so destroying the list frees only the
    // list, not the messages now held elsewhere.
    natsMsgList_Destroy(&list);
    // A timeout or not-found status means nothing more was there, not a failure. Messages that
    // came before such a status still count. Callers treat the -1 of a real error as nothing
    // fetched.
    if (s == NATS_OK || s == NATS_TIMEOUT || s == NATS_NOT_FOUND)
        return fetched;
    if (const quint64 n = m_fetchErrors.Note())
        qCWarning(lcNetwork) << "NATS subscribe" << objectName() << "fetch on" << input.subject
                             << "failed:" << natsStatus_GetText(s) << "times:" << n;
    return -1;
}

int NatsSubscribe_Thread::FetchAll(const QStringList& skip)
{
    int fetched = 0;
    for (Input& in : m_inputs) {
        if (StopRequested())
            break;
        // These subjects are skipped: those given in skip, those whose run marker was reached
        // (more of them would only wait aside), and those whose share of the merge has reached
        // kHeldEvents, which bounds the memory per subject.
        if (skip.contains(in.subject) || m_reached.contains(in.subject)
            || m_merge.HeldEvents(in.subject) >= size_t(kHeldEvents))
            continue;
        const int n = FetchOnce(in);
        if (n > 0)
            fetched += n;
    }
    return fetched;
}

void NatsSubscribe_Thread::Release(const QStringList& drained, bool flush)
{
    std::vector<PayloadPtr> events;
    std::vector<quint64> tokens;
    std::vector<quint64> done;
    // The merge hands back its events in order, with tokens[i] naming the batch of events[i]. done
    // lists the batches that have no events left in it. Subjects in drained hold nothing back, and
    // flush lets out everything.
    m_merge.Release(NowMs(), events, done, drained, flush, &tokens);
    PinOutput* out = m_outputs.first();
    // Tokens come in runs: the batch of the last event looked up is looked up again.
    quint64 lastToken = 0;
    HeldBatch* last = nullptr;
    const auto batchOf = [&](quint64 token) {
        if (token != lastToken) {
            const auto it = m_held.find(token);
            last = it == m_held.end() ? nullptr : &it->second;
            lastToken = token;
        }
        return last;
    };
    // A batch's pushed events are always its first ones: once a push is refused nothing
    // more goes in this release, and nothing more of a withheld batch ever.
    size_t i = 0;
    bool refused = false;
    // Events go out in packets of at most kPacketEvents. The first refusal ends the pushing.
    while (i < events.size() && !refused) {
        auto packet = std::make_unique<DataPacket>();
        packet->data_type = QStringLiteral("energy");
        const size_t first = i;
        for (; i < events.size() && packet->payloads.size() < size_t(kPacketEvents); ++i) {
            const HeldBatch* b = batchOf(tokens[i]);
            if (b != nullptr && b->withheld)
                continue; // comes again from the stream
            packet->payloads.push_back(std::move(events[i]));
        }
        // Every remaining event belonged to a withheld batch, so the loop reached the end with
        // nothing to send.
        if (packet->payloads.empty())
            break;
        // The packet's timestamp is that of its last event, and tag1 is that of its first.
        packet->timestamp = packet->payloads.back()->timestamp;
        PinEntry entry;
        entry.data_type = QStringLiteral("energy");
        // One source in time order: a sorter downstream has nothing to wait for.
        entry.source = m_settings.subject;
        entry.tag1 = packet->payloads.front()->timestamp;
        const quint64 n = packet->payloads.size();
        entry.packet = std::move(packet);
        refused = !out->Offer(entry);
        if (!refused)
            m_events.fetch_add(n, std::memory_order_relaxed);
        // The events skipped above belong to batches withheld already, which stay so.
        for (size_t k = first; k < i; ++k) {
            // On success each event adds one to its batch's pushed count. On a refusal, every
            // batch in the packet is withheld and keeps its earlier count. Example: 60 of a
            // 100-event batch went out before and a packet with the other 40 is refused. The batch
            // is NAKed with 60 pushed, and the redelivery skips those 60.
            if (HeldBatch* b = batchOf(tokens[k])) {
                if (refused)
                    b->withheld = true;
                else if (!b->withheld)
                    ++b->pushed;
            }
        }
    }
    // Refused (stop, or a consumer that stalled or went): what is left is not pushed.
    for (; i < events.size(); ++i) {
        if (HeldBatch* b = batchOf(tokens[i]))
            b->withheld = true;
    }
    // Only batches the merge holds no more events of are settled, each one acknowledged or NAKed
    // exactly once.
    for (const quint64 token : done) {
        const auto it = m_held.find(token);
        if (it == m_held.end())
            continue;
        HeldBatch& b = it->second;
        if (b.withheld) {
            // The stream delivers it again; what of it is downstream already is skipped then.
            if (b.stream_seq != 0) {
                if (b.pushed > 0)
                    m_pushedPrefix[b.stream_seq] = b.pushed;
                else
                    m_pushedPrefix.erase(b.stream_seq);
            }
            // NAK asks the broker to deliver the message again. m_pushedPrefix tells Handle how
            // much of it to skip then.
            natsMsg_Nak(b.msg, nullptr);
        } else {
            if (b.stream_seq != 0) {
                // Remembered so that a later redelivery, for instance after a lost
                // acknowledgement, is taken as a duplicate.
                Remember(b.stream_seq);
                m_pushedPrefix.erase(b.stream_seq);
            }
            // Acknowledged only now that all its events are in the pin.
            natsMsg_Ack(b.msg, nullptr);
            m_batches.fetch_add(1, std::memory_order_relaxed);
        }
        m_heldSeqs.erase(b.stream_seq);
        natsMsg_Destroy(b.msg);
        m_held.erase(it);
        // The cached pointer may point at the entry just erased, so the cache is dropped.
        lastToken = 0;
    }
    Publish();
}

namespace {

// Whether `subject` is one that `filter` (wildcards allowed) takes.
bool SubjectMatches(const QString& filter, const QString& subject)
{
    // Example: "a.*.c" takes "a.b.c" but not "a.b". "a.>" takes "a.b" and "a.b.c" but not "a",
    // because ">" needs at least one more token.
    const QStringList f = filter.split(QLatin1Char('.'));
    const QStringList t = subject.split(QLatin1Char('.'));
    for (int i = 0; i < f.size(); ++i) {
        if (f.at(i) == QLatin1String(">"))
            return t.size() > i;
        if (i >= t.size() || (f.at(i) != QLatin1String("*") && f.at(i) != t.at(i)))
            return false;
    }
    // Without ">", the two must have the same number of tokens.
    return f.size() == t.size();
}

} // namespace

void NatsSubscribe_Thread::RunBarrier(bool start, const QString& run_id, const QStringList& subjects, int timeout_ms,
                                      bool linked)
{
    Barrier result;
    result.start = start;
    result.run_id = run_id;
    // Only the named subjects that this block's filter takes form the barrier, each counted once.
    // Others are ignored.
    for (const QString& subject : subjects) {
        if (SubjectMatches(m_settings.subject, subject) && !result.subjects.contains(subject))
            result.subjects << subject;
    }
    PinOutput* out = m_outputs.first();
    QDeadlineTimer deadline(timeout_ms);
    QStringList pending;
    for (;;) {
        pending.clear();
        for (const QString& subject : qAsConst(result.subjects)) {
            if (!m_reached.contains(subject))
                pending << subject;
        }
        // The loop ends when every subject's marker was read, when the worker is not linked (all
        // still pending then time out), on a stop, or at the deadline.
        if (pending.isEmpty() || !linked || StopRequested() || deadline.hasExpired())
            break;
        // The pin is full. The worker waits a millisecond instead of fetching, so the merge does
        // not grow while downstream catches up.
        if (out->Size() >= kQueued) {
            if (!SleepFor(1))
                break;
            continue;
        }
        int fetched = 0;
        bool full = false;
        for (const QString& subject : qAsConst(pending)) {
            // An awaited subject may not have been discovered yet, so it is subscribed first.
            Subscribe(*m_link, subject);
            for (Input& in : m_inputs) {
                if (in.subject != subject)
                    continue;
                // A full subject is not fetched. It makes this pass's Release flush instead.
                if (m_merge.HeldEvents(subject) >= size_t(kHeldEvents))
                    full = true;
                else
                    fetched += std::max(0, FetchOnce(in));
            }
        }
        // Only the subjects still awaited hold the others back; one whose share of the
        // merge is full lets everything out, or its marker could never be read.
        QStringList drained;
        for (const QString& subject : m_merge.Subjects()) {
            if (!pending.contains(subject))
                drained << subject;
        }
        Release(drained, full);
        // When nothing was fetched, the worker sleeps for kIdleMs, or until woken.
        if (fetched == 0 && !SleepUnlessWoken(kIdleMs))
            break;
    }
    // The subjects still pending on the last pass are the ones that timed out.
    for (const QString& subject : qAsConst(result.subjects)) {
        if (pending.contains(subject))
            result.timed_out << subject;
        else
            result.reached << subject;
    }
    if (!result.timed_out.isEmpty()) {
        // Counted per subject that timed out, not per barrier.
        m_barrierTimeouts.fetch_add(quint64(result.timed_out.size()), std::memory_order_relaxed);
        qCWarning(lcNetwork) << "NATS subscribe" << objectName() << "no run" << (result.start ? "start" : "end")
                             << "marker of run" << result.run_id << "within" << timeout_ms << "ms from"
                             << result.timed_out.join(QStringLiteral(", ")) << "- the run boundary goes on without it";
    }
    QMutexLocker lock(&m_statusLock);
    // Read through LastBarrier by other threads.
    m_lastBarrier = result;
}

void NatsSubscribe_Thread::AnswerMarker(bool linked)
{
    // The request is taken once; 0 means none is waiting.
    const quint64 marker = m_markerRequest.exchange(0, std::memory_order_acq_rel);
    if (marker == 0)
        return;
    PinOutput* out = m_outputs.first();
    Hold hold;
    {
        QMutexLocker lock(&m_holdLock);
        hold = m_hold;
        // Only armed is cleared, so the hold stays active and reached subjects keep waiting aside
        // until EndRunHold. A later marker does not run the barrier again.
        m_hold.armed = false; // this marker is its barrier
    }
    if (hold.active && hold.armed) {
        RunBarrier(hold.start, hold.run_id, hold.subjects, hold.timeout_ms, linked);
    } else if (linked && Consuming()) {
        // What the stream held when the marker was asked for belongs before it: every
        // subject is read until it has nothing more.
        QStringList drained = Reached();
        QDeadlineTimer deadline(kCatchUpMs);
        while (!StopRequested() && !deadline.hasExpired() && drained.size() < int(m_inputs.size())) {
            if (out->Size() >= kQueued) {
                if (!SleepFor(1))
                    break;
                continue;
            }
            for (Input& in : m_inputs) {
                if (drained.contains(in.subject) || m_merge.HeldEvents(in.subject) >= size_t(kHeldEvents))
                    continue;
                // A fetch that returns fewer than kFetch messages, or fails with -1, means the
                // subject had nothing more for now, so it counts as drained.
                if (FetchOnce(in) < kFetch || m_reached.contains(in.subject))
                    drained << in.subject;
            }
            Release(drained, false);
        }
    }
    // The flush lets out everything the merge still holds, so the marker is pushed behind every
    // event released before it.
    Release({}, true);
    PinEntry entry;
    entry.data_type = QStringLiteral("energy");
    entry.marker = marker;
    out->Push(std::move(entry));
}

void NatsSubscribe_Thread::run()
{
    // With invalid settings or no output pin, the worker ends at once and nothing is pulled.
    if (!m_settings.valid || m_outputs.isEmpty())
        return;
    PinOutput* out = m_outputs.first();
    m_clock.start();

    NatsLink link(m_settings.nats);
    // Nothing is in the merge yet, so a drain never waits for the broker.
    auto pause = [this](int ms) { return WaitAnswering(ms); };
    // If either step fails, run() returns and the worker pulls nothing.
    if (!link.Connect(pause) || !link.EnsureStream(m_settings.stream, pause, m_settings.replicas))
        return;

    // RunBarrier subscribes through m_link. It points at this stack frame's link, so it is reset
    // before run() returns.
    m_link = &link;
    while (!StopRequested()) {
        m_connected.store(link.Connected(), std::memory_order_relaxed);
        // A finished hold is released first, so the events held aside enter the merge before any
        // marker asked for next.
        EndHoldIfAsked();
        if (NowMs() - m_lastDiscoverMs >= kDiscoverMs)
            Discover(link);
        // Answered even while not consuming, so the marker a Stop asks for still goes out.
        AnswerMarker(true);
        if (!Consuming()) {
            // Stopped: the batches wait in the stream, the consumers keep their positions.
            if (!SleepUnlessWoken(kFetchWaitMs))
                break;
            continue;
        }
        // Left to the implementer: the pin's fill level is polled, as nothing signals a take.
        if (out->Size() >= kQueued) {
            if (!SleepFor(1))
                break;
            continue;
        }
        const int fetched = FetchAll();
        // Reached subjects add nothing more before the boundary, so they must not hold the other
        // subjects back.
        Release(Reached(), false);
        if (fetched == 0 && !SleepUnlessWoken(kIdleMs))
            break;
    }
    m_link = nullptr;
    // Unacknowledged, what the merge still holds (or keeps aside) comes again from the stream.
    for (auto& subject : m_aside) {
        for (natsMsg* msg : subject.second)
            natsMsg_Destroy(msg);
    }
    m_aside.clear();
    for (auto& held : m_held)
        natsMsg_Destroy(held.second.msg);
    m_held.clear();
    // Destroying (not unsubscribing) keeps the durable consumers and their positions.
    for (Input& in : m_inputs)
        natsSubscription_Destroy(in.sub);
    m_inputs.clear();
    m_connected.store(false, std::memory_order_relaxed);
}

void NatsSubscribe_Thread::Remember(quint64 stream_seq)
{
    // The deque records the order of insertion, so that the oldest entries are forgotten first.
    if (m_seen.insert(stream_seq).second)
        m_seenOrder.push_back(stream_seq);
    // At most kRemembered sequences are kept. A redelivery older than that is no longer caught
    // here as a duplicate.
    while (m_seenOrder.size() > kRemembered) {
        m_seen.erase(m_seenOrder.front());
        m_seenOrder.pop_front();
    }
}

void NatsSubscribe_Thread::Handle(natsMsg* msg)
{
    const QString subject = QString::fromUtf8(natsMsg_GetSubject(msg));
    if (m_reached.contains(subject)) {
        // Fetched together with its run marker: it waits behind the run boundary.
        m_aside[subject].push_back(msg);
        m_asideCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    quint64 streamSeq = 0;
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
        // A sequence of 0 (no metadata) turns off both duplicate checks for this message.
        streamSeq = meta->Sequence.Stream;
        jsMsgMetaData_Destroy(meta);
    }
    if (streamSeq != 0 && Seen(streamSeq)) {
        m_duplicates.fetch_add(1, std::memory_order_relaxed);
        // Acknowledged again, so the broker stops delivering a batch that already went downstream
        // in full.
        natsMsg_Ack(msg, nullptr);
        natsMsg_Destroy(msg);
        return;
    }
    if (streamSeq != 0 && m_heldSeqs.count(streamSeq) != 0) {
        // Still in the merge: acknowledged when it leaves.
        m_duplicates.fetch_add(1, std::memory_order_relaxed);
        // No acknowledgement here: the copy in m_held is acknowledged or NAKed by Release.
        natsMsg_Destroy(msg);
        return;
    }

    const char* kind = nullptr;
    if (natsMsgHeader_Get(msg, nats_batch::kRunMarkerHeader, &kind) == NATS_OK && kind != nullptr) {
        HandleRunMarker(msg, subject, streamSeq, kind);
        return;
    }

    const char* data = natsMsg_GetData(msg);
    const int size = natsMsg_GetDataLength(msg);
    const char* count = nullptr;
    QString fault;
    // A batch needs a positive size that is a multiple of the record size, and a record count
    // header equal to size divided by record size.
    if (size <= 0 || size % nats_batch::kRecordSize != 0)
        fault = QStringLiteral("size %1 is no multiple of %2").arg(size).arg(nats_batch::kRecordSize);
    else if (natsMsgHeader_Get(msg, nats_batch::kRecordsHeader, &count) != NATS_OK || count == nullptr)
        fault = QStringLiteral("no record count");
    else if (QByteArray(count).toLongLong() != size / nats_batch::kRecordSize)
        fault = QStringLiteral("record count %1 for %2 bytes").arg(QString::fromUtf8(count)).arg(size);

    // A faulty batch gives 0 records, so the decoding loop does not run.
    const int records = fault.isEmpty() ? size / nats_batch::kRecordSize : 0;
    // A batch delivered again after part of it went downstream: that part is skipped.
    int pushed = 0;
    const auto prefix = m_pushedPrefix.find(streamSeq);
    if (streamSeq != 0 && prefix != m_pushedPrefix.end())
        pushed = int(std::min(prefix->second, size_t(records)));
    std::vector<PayloadPtr> events;
    events.reserve(size_t(records - pushed));
    for (int i = pushed; i < records; ++i) {
        auto p = std::make_unique<OrvanePayload_Energy>();
        // One bad record rejects the whole batch, and the events decoded so far are dropped.
        if (!nats_batch::DecodeRecord(data + qptrdiff(i) * nats_batch::kRecordSize, *p)) {
            fault = QStringLiteral("record %1 fails its framing check").arg(i);
            break;
        }
        events.push_back(std::move(p));
    }
    if (!fault.isEmpty()) {
        m_malformed.fetch_add(1, std::memory_order_relaxed);
        qCWarning(lcNetwork) << "NATS subscribe" << objectName() << "skips a malformed batch on"
                             << natsMsg_GetSubject(msg) << "(stream sequence" << streamSeq << "):" << fault;
        natsMsg_Term(msg, nullptr); // never delivered again
        natsMsg_Destroy(msg);
        return;
    }

    // A counter that only grows links each event in the merge back to its batch.
    const quint64 token = m_nextToken++;
    // The message stays here, unacknowledged, until Release acknowledges or NAKs it and destroys
    // it.
    m_held.emplace(token, HeldBatch{msg, streamSeq, records, size_t(pushed), false});
    if (streamSeq != 0)
        m_heldSeqs.insert(streamSeq);
    CountIntoRun(subject, streamSeq, records);
    m_merge.Hold(subject, std::move(events), token, NowMs());
}

void NatsSubscribe_Thread::CountIntoRun(const QString& subject, quint64 stream_seq, int records)
{
    // A batch delivered again (refused, or its acknowledgement lost) counts once.
    quint64& last = m_lastSeq[subject];
    // A sequence no greater than the last one seen on this subject is a redelivery. Records count
    // only into a run that has a start marker and no end marker yet.
    if (stream_seq != 0 && stream_seq <= last)
        return;
    last = stream_seq;
    QMutexLocker lock(&m_statusLock);
    const auto it = m_subjectRuns.find(subject);
    if (it != m_subjectRuns.end() && it->second.start_marker && !it->second.end_marker)
        it->second.received += quint64(records);
}

void NatsSubscribe_Thread::HandleRunMarker(natsMsg* msg, const QString& subject, quint64 stream_seq,
                                           const char* kind)
{
    const char* run = nullptr;
    const char* server = nullptr;
    // Headers that are missing read as empty text.
    natsMsgHeader_Get(msg, nats_batch::kRunHeader, &run);
    natsMsgHeader_Get(msg, nats_batch::kServerHeader, &server);
    const QString runId = QString::fromUtf8(run != nullptr ? run : "");
    const bool start = qstrcmp(kind, nats_batch::kRunStart) == 0;
    const bool end = qstrcmp(kind, nats_batch::kRunEnd) == 0;
    if (stream_seq != 0)
        Remember(stream_seq);
    // Acknowledged and remembered at once, so a redelivered marker is dropped as a duplicate.
    natsMsg_Ack(msg, nullptr);
    m_runMarkers.fetch_add(1, std::memory_order_relaxed);
    if (start || end) {
        QJsonObject body;
        if (end)
            body = QJsonDocument::fromJson(QByteArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg))).object();
        QMutexLocker lock(&m_statusLock);
        SubjectRun& r = m_subjectRuns[subject];
        // A start marker, or the end of some other run, begins a fresh record. An end of the same
        // run keeps the records received.
        if (start || r.run_id != runId)
            r = SubjectRun();
        r.subject = subject;
        r.run_id = runId;
        r.server = QString::fromUtf8(server != nullptr ? server : "");
        r.start_marker = r.start_marker || start;
        if (end) {
            r.end_marker = true;
            r.published = quint64(std::max(0.0, body.value(QStringLiteral("events")).toDouble()));
            r.published_batches = quint64(std::max(0.0, body.value(QStringLiteral("batches")).toDouble()));
        }
    }
    bool reached = false;
    {
        QMutexLocker lock(&m_holdLock);
        // A subject is reached when a hold is active for this run id and the marker's kind matches
        // the hold's start or end.
        reached = m_hold.active && m_hold.run_id == runId && (m_hold.start ? start : end);
    }
    if (reached && !m_reached.contains(subject)) {
        m_reached << subject;
        // The count is kept in an atomic so that Snapshot can read it without touching m_reached.
        m_reachedCount.store(m_reached.size(), std::memory_order_relaxed);
    }
    natsMsg_Destroy(msg);
}

// ---- block ------------------------------------------------------------------------------

NatsSubscribe::NatsSubscribe(QObject* parent, const BlockContext& context, const QJsonObject& configuration)
    : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("nats_subscribe"));
    SetFullPath(context.full_path);
    SetName(configuration.value(QStringLiteral("name")).toString());
    DeclareCommands();
    m_dataType = configuration.value(QStringLiteral("data_type")).toString();
    LoadParameters(configuration);
    // The pin is added before the worker is built, since the worker keeps a reference to
    // m_outputPins and pushes to its first pin.
    AddOutputPin(m_dataType);

    NatsSubscribe_Thread::Settings settings;
    settings.nats = NatsLink::SettingsFor(context);
    settings.subject = m_subject;
    settings.stream = m_stream;
    settings.durable = m_durable;
    settings.subjects = m_subjects;
    settings.max_wait_ms = m_maxWaitMs;
    settings.replicas = m_replicas;
    // Invalid parameters still start the worker, but its run() returns at once.
    settings.valid = m_invalid.isEmpty();
    if (!settings.valid)
        qCWarning(lcChain) << "NATS subscribe" << Name() << "has invalid parameters:"
                           << m_invalid.join(QStringLiteral(", ")) << "- it receives nothing";
    m_thread = new NatsSubscribe_Thread(m_outputPins, Name(), settings);
    SetWorker(m_thread);
    m_thread->Start();
}

NatsSubscribe::~NatsSubscribe()
{
    StopWorker();
    // Nulled after the stop, so get_status and the marker requests find no worker.
    m_thread = nullptr;
}

bool NatsSubscribe::LoadParameters(QJsonObject configuration)
{
    // A value of the wrong type reads as empty text, which none of the three may be.
    m_stream = QStringLiteral("ORVANE"); // left to the implementer: the stream when none is named
    // These defaults hold when the configuration omits their parameter. Subject and durable are
    // not reset here: when they are absent, the values already held stay.
    QJsonValue maxWait(NatsSubscribe_Thread::kDefaultMaxWaitMs);
    QJsonValue subjects{QJsonArray()};
    QJsonValue replicas(1);
    ForEachParameter(configuration, [this, &maxWait, &subjects, &replicas](const QString& name, const QJsonValue& value) {
        if (name == QLatin1String("subject"))
            m_subject = value.toString();
        else if (name == QLatin1String("stream"))
            m_stream = value.toString();
        else if (name == QLatin1String("durable"))
            m_durable = value.toString();
        else if (name == QLatin1String("max_wait_ms"))
            maxWait = value;
        else if (name == QLatin1String("subjects"))
            subjects = value;
        else if (name == QLatin1String("replicas"))
            replicas = value;
    });
    m_invalid.clear();
    if (!nats_batch::ValidSubject(m_subject, true))
        m_invalid << QStringLiteral("subject");
    if (!nats_batch::ValidName(m_stream))
        m_invalid << QStringLiteral("stream");
    if (!nats_batch::ValidName(m_durable))
        m_invalid << QStringLiteral("durable");
    const double wait = maxWait.toDouble(-1);
    // Must be a whole number from 0 to 3600000; for example, 2.5 is rejected. When invalid,
    // m_maxWaitMs keeps its earlier value.
    if (!maxWait.isDouble() || wait < 0 || wait > 3600000 || wait != std::floor(wait))
        m_invalid << QStringLiteral("max_wait_ms");
    else
        m_maxWaitMs = int(wait);
    m_subjects.clear();
    // A value that is not an array, or any element that is not a valid subject string, makes the
    // list invalid. Duplicates are dropped silently.
    bool subjectsOk = subjects.isArray();
    for (const QJsonValue& v : subjects.toArray()) {
        if (!v.isString() || !nats_batch::ValidSubject(v.toString(), false))
            subjectsOk = false;
        else if (!m_subjects.contains(v.toString()))
            m_subjects << v.toString();
    }
    if (!subjectsOk)
        m_invalid << QStringLiteral("subjects");
    // JetStream allows 1 to 5 replicas.
    const double r = replicas.toDouble(0);
    if (!replicas.isDouble() || r < 1 || r > 5 || r != int(r))
        m_invalid << QStringLiteral("replicas");
    else
        m_replicas = int(r);
    // Always true: problems show only in m_invalid.
    return true;
}

BlockCounters NatsSubscribe::Counters() const
{
    BlockCounters c = OrvaneBlock::Counters();
    // received is replaced by delivered plus lost.
    c.received = c.delivered + c.lost;
    return c;
}

void NatsSubscribe::Run()
{
    // The worker was started in the constructor. This only lets it fetch.
    if (m_thread != nullptr)
        m_thread->SetConsuming(true);
}

void NatsSubscribe::Stop()
{
    if (m_thread == nullptr)
        return;
    // Fetching stops first. The marker then flushes out what the merge already holds.
    m_thread->SetConsuming(false);
    // What was fetched before the stop leaves the chain now instead of waiting in it.
    RequestMarker(OrvaneWorker::NextMarkerSequence());
}

bool NatsSubscribe::RequestMarker(quint64 sequence)
{
    // False when the worker has not started or has returned, since no marker would then be pushed.
    if (m_thread == nullptr || !m_thread->isRunning())
        return false;
    m_thread->RequestMarker(sequence);
    return true;
}

void NatsSubscribe::DeclareCommands()
{
    DeclaredCommands().DeclareAnswer(QStringLiteral("get_status"), protocol::Shape::Args, protocol::Access::Read,
                                     [this](const protocol::Message&) {
        // An empty answer when there is no worker.
        if (m_thread == nullptr)
            return QString();
        const NatsSubscribe_Thread::Stats s = m_thread->Snapshot();
        QJsonObject reply;
        reply.insert(QStringLiteral("connected"), s.connected);
        reply.insert(QStringLiteral("subject"), m_subject);
        reply.insert(QStringLiteral("stream"), m_stream);
        reply.insert(QStringLiteral("durable"), m_durable);
        // Counters go out as doubles, which are exact up to 2^53.
        reply.insert(QStringLiteral("batches"), double(s.batches));
        reply.insert(QStringLiteral("events"), double(s.events));
        reply.insert(QStringLiteral("malformed"), double(s.malformed));
        reply.insert(QStringLiteral("duplicates"), double(s.duplicates));
        reply.insert(QStringLiteral("max_wait_ms"), m_maxWaitMs);
        reply.insert(QStringLiteral("subjects"), QJsonArray::fromStringList(s.subjects));
        reply.insert(QStringLiteral("late_subjects"), QJsonArray::fromStringList(s.late_subjects));
        reply.insert(QStringLiteral("late"), double(s.late));
        reply.insert(QStringLiteral("held"), double(s.held));
        reply.insert(QStringLiteral("run_markers"), double(s.run_markers));
        reply.insert(QStringLiteral("held_aside"), double(s.held_aside));
        reply.insert(QStringLiteral("holding"), s.holding);
        reply.insert(QStringLiteral("barrier_timeouts"), double(s.barrier_timeouts));
        return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
    });
}
