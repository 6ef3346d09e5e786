/*
 * Lists a board's parameters with their live values and sets one of them after checking it against
 * a table of known ranges. Every set runs in three steps. Check validates the request on the main
 * thread and produces a SetJob. Apply runs on the board's worker: it writes the value, then sends
 * the configuration commands of the rule's endpoint. Finish runs back on the main thread and notes
 * a taken value in the settings store. The Later functions post this work and answer through a
 * callback, while Reply and Set block on the worker for at most kWaitMs. The board name and
 * parameter list are copied on the main thread before the worker runs.
 */
#include "control/board_params.h"
#include "control/settings_store.h"
#include "protocol/command_table.h"

#include "devices/board.h"
#include "devices/device_worker.h"
#include "logging.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <iterator>
#include <memory>

namespace board_params {

namespace {

// Times are set in ns and written in 8 ns ticks; gains are clamped to 0..1 by the
// plugin; the scope's trigger picks one of the 32 inputs. Where the board library fixes
// the range (probe, trigger mode, decimator) the range here is what its settings take.
constexpr double kMaxNs = 1.0e6;
constexpr double kAdc = 65535.0;

// Find returns the first row that matches. A name ending in '_' matches that prefix followed by a
// pair index from 0 to kPairs-1; for example "trigger_threshold_3" takes the threshold row. The
// trigger_mask range admits any value that fits either a signed or an unsigned 32-bit integer.
const Rule kRules[] = {
    {"polarity", "polarity (0 positive, 1 negative)", "", 0, 1, true, "input", "energy_pair"},
    {"analog_probe", "analog probe", "", 0, 1, true, "input", "energy_pair"},
    {"digital_offset", "digital offset", "ADC", 0, kAdc, true, "input", "energy_pair"},
    {"baseline_mode", "baseline length (0 off)", "", 0, 10, true, "input", "energy_pair"},
    {"baseline_holdoff", "baseline hold-off", "ns", 0, kMaxNs, false, "input", "energy_pair"},
    {"noise_filter", "noise filter", "", 0, 9, true, "input", "energy_pair"},
    {"trigger_mode", "trigger mode", "", 0, 3, true, "trigger", "energy_pair"},
    {"trigger_mask", "trigger mask", "bits", -2147483648.0, 4294967295.0, true, "trigger", "energy_pair"},
    {"trigger_holdoff", "trigger hold-off", "ns", 0, kMaxNs, false, "trigger", "energy_pair"},
    {"trigger_ow", "coincidence window", "ns", 0, kMaxNs, false, "trigger", "energy_pair"},
    {"pre_gate", "pre-gate", "ns", 0, kMaxNs, false, "gate", "energy_pair"},
    {"gate_width", "gate width", "ns", 0, kMaxNs, false, "gate", "energy_pair"},
    {"int_gain_a_", "gain A", "", 0, 1, false, "pairs", "energy_pair"},
    {"int_gain_b_", "gain B", "", 0, 1, false, "pairs", "energy_pair"},
    {"trigger_threshold_", "threshold", "ADC", 0, kAdc, true, "pairs", "energy_pair"},
    {"trigger_channel", "scope trigger channel", "", 0, 31, true, "scope", "waveform"},
    {"trigger_level", "scope trigger level", "ADC", 0, kAdc, true, "scope", "waveform"},
    {"trigger_edge", "scope trigger edge (0 rising, 1 falling)", "", 0, 1, true, "scope", "waveform"},
    {"pre", "scope pre-trigger", "samples", 0, 4096, true, "scope", "waveform"},
    {"decimator", "scope decimation", "", 0, 7, true, "scope", "waveform"},
    {"software_trigger", "scope software trigger", "", 0, 1, true, "scope", "waveform"},
    {"analog_trigger", "scope analog trigger", "", 0, 1, true, "scope", "waveform"},
    {"digital0_trigger", "scope digital 0 trigger", "", 0, 1, true, "scope", "waveform"},
    {"digital1_trigger", "scope digital 1 trigger", "", 0, 1, true, "scope", "waveform"},
    {"digital2_trigger", "scope digital 2 trigger", "", 0, 1, true, "scope", "waveform"},
    {"digital3_trigger", "scope digital 3 trigger", "", 0, 1, true, "scope", "waveform"},
};

// The pairs' parameters run 0..15.
constexpr int kPairs = 16;

// Serialising the one-element array ["reason"] and cutting off its brackets yields a correctly
// escaped JSON string. For example, the reason a"b becomes "a\"b" inside the refusal object.
QString Refusal(const QString& reason)
{
    const QByteArray quoted = QJsonDocument(QJsonArray{reason}).toJson(QJsonDocument::Compact);
    return QStringLiteral("[{\"response\": false, \"reason\": ") + QString::fromUtf8(quoted.mid(1, quoted.size() - 2)) +
           QStringLiteral("}]");
}

// Only these four kinds are listed by BuildReply or accepted by Check; every other kind is skipped
// or refused.
bool IsScalar(ParamValueType kind)
{
    return kind == ParamValueType::List || kind == ParamValueType::U32 || kind == ParamValueType::Real ||
           kind == ParamValueType::Boolean;
}

// Uses a linear search in which the first parameter with the name wins. Returns nullptr when no
// parameter matches.
const BoardParameter* FindParameter(const Board& board, const QString& name)
{
    for (const BoardParameter& p : board.Parameters()) {
        if (p.name == name)
            return &p;
    }
    return nullptr;
}

// Worker: the parameter's value as read, or the configured one when it cannot be read.
QString Live(Board& board, const BoardParameter& p)
{
    QString text;
    // A status of 0 means the read succeeded. A read that succeeds but yields only whitespace
    // still falls back to the configured value.
    if (board.GetValue(p.path, text) == 0 && !text.trimmed().isEmpty())
        return text.trimmed();
    return p.value;
}

// Worker, from copies made on the main thread: the parameter list is the main thread's.
QString BuildReply(Board& board, const QString& name, const QList<BoardParameter>& parameters)
{
    QJsonArray params;
    for (const BoardParameter& p : parameters) {
        // Parameters of any other kind are left out of the reply entirely.
        if (!IsScalar(p.kind))
            continue;
        QJsonObject entry{{QStringLiteral("name"), p.name},
                          {QStringLiteral("path"), p.path},
                          {QStringLiteral("value"), Live(board, p)},
                          {QStringLiteral("writable"), p.writable}};
        // Label, unit, range, integer flag and group are added only for names with a rule. Other
        // parameters carry only name, path, value and writable.
        if (const Rule* rule = Find(p.name)) {
            entry.insert(QStringLiteral("label"), QLatin1String(rule->label));
            entry.insert(QStringLiteral("unit"), QLatin1String(rule->unit));
            entry.insert(QStringLiteral("min"), rule->min);
            entry.insert(QStringLiteral("max"), rule->max);
            entry.insert(QStringLiteral("integer"), rule->integer);
            entry.insert(QStringLiteral("group"), QLatin1String(rule->group));
        }
        params.append(entry);
    }
    const QJsonObject root{{QStringLiteral("board"), name}, {QStringLiteral("params"), params}};
    return QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact));
}

// One set, checked on the main thread and carried out on the worker.
struct SetJob
{
    // Checked before anything is sent.
    QString refusal;
    // The remaining fields are filled only when every check passes. In that case refusal stays
    // empty, which is what the callers test for.
    QString board;
    QString param;
    QString path;
    QString text;
    QString endpoint;
    // Set to -1 when the board has no endpoint of the rule's name. Apply then still writes the
    // value but replies with a refusal.
    int endpoint_index = -1;
    // Filled by the worker.
    QString reply;
    // Set as soon as SetValue succeeds, before any configuration command is sent. A value that is
    // written but never sent is therefore still noted by Finish.
    bool taken = false; // the board took the value: kept for the next start
};

// The checks run in a fixed order: the parameter exists and is scalar, it is writable, it has a
// rule, the value is numeric and finite, it is whole where required, and it is in range. The first
// failure returns a job carrying only a refusal.
std::shared_ptr<SetJob> Check(Board& board, const QString& param, const QJsonValue& value)
{
    auto job = std::make_shared<SetJob>();
    job->board = board.Name();
    job->param = param;
    const BoardParameter* p = FindParameter(board, param);
    if (p == nullptr || !IsScalar(p->kind)) {
        job->refusal = Refusal(QStringLiteral("board %1 has no parameter \"%2\"").arg(board.Name(), param));
        return job;
    }
    if (!p->writable) {
        job->refusal = Refusal(QStringLiteral("%1 is read only").arg(param));
        return job;
    }
    const Rule* rule = Find(param);
    if (rule == nullptr) {
        job->refusal = Refusal(QStringLiteral("%1 has no known range and is not set from here").arg(param));
        return job;
    }
    // Both JSON numbers and numeric strings are accepted. The string " 12 " trims to 12, while
    // "abc" leaves number false.
    bool number = value.isDouble();
    double v = value.toDouble();
    if (value.isString())
        v = value.toString().trimmed().toDouble(&number);
    // Rejects NaN and infinities, including infinities parsed from a string.
    if (!number || !std::isfinite(v)) {
        job->refusal = Refusal(QStringLiteral("\"value\" must be a number"));
        return job;
    }
    // For example, 2.5 for an integer rule such as noise_filter is refused.
    if (rule->integer && std::floor(v) != v) {
        job->refusal = Refusal(QStringLiteral("%1 must be a whole number").arg(param));
        return job;
    }
    if (v < rule->min || v > rule->max) {
        // The unit is appended only when the rule has one. An out-of-range gate_width gives
        // "gate_width must be from 0 to 1000000 ns".
        const QString unit = *rule->unit != '\0' ? QLatin1Char(' ') + QLatin1String(rule->unit) : QString();
        job->refusal = Refusal(QStringLiteral("%1 must be from %2 to %3%4")
                                   .arg(param, QString::number(rule->min, 'g', 12),
                                        QString::number(rule->max, 'g', 12), unit));
        return job;
    }
    job->path = p->path;
    // Whole values are written as qint64 text, so -1 for trigger_mask becomes "-1". Real values
    // keep 9 significant digits, so 0.25 stays "0.25".
    job->text = rule->integer ? QString::number(qint64(v)) : QString::number(v, 'g', 9);
    job->endpoint = QLatin1String(rule->endpoint);
    job->endpoint_index = board.FindEndpoint(job->endpoint);
    return job;
}

// Worker. The endpoints and their commands are fixed after start-up.
void Apply(Board& board, SetJob& job)
{
    // A nonzero status leaves taken false, so Finish notes nothing.
    const int32_t written = board.SetValue(job.path, job.text);
    if (written != 0) {
        job.reply = Refusal(QStringLiteral("board %1 did not take %2 (status %3)")
                                .arg(job.board, job.param, QString::number(written)));
        return;
    }
    job.taken = true;
    qCInfo(lcBoards) << "Board parameter set" << job.board << job.param << job.text;
    // Values are only stored until their configuration is sent.
    if (job.endpoint_index < 0) {
        job.reply = Refusal(QStringLiteral("%1 stored; board %2 has no %3 endpoint to send it with")
                                .arg(job.param, job.board, job.endpoint));
        return;
    }
    // The commands go out in list order and stop at the first one that fails; the commands after
    // it are not sent.
    for (const BoardCommand& command : board.Endpoints().at(job.endpoint_index).config_commands) {
        const int32_t sent = board.SendCommand(command.path);
        if (sent != 0) {
            job.reply = Refusal(QStringLiteral("%1 stored; board %2 did not take its configuration (%3, status %4)")
                                    .arg(job.param, job.board, command.name, QString::number(sent)));
            return;
        }
    }
    job.reply = protocol::Ack();
}

// Main thread, after the worker: kept for the next start, like an HV set-point.
QString Finish(const SetJob& job, const QString& client)
{
    // Note runs under the client captured when the set was requested, not whichever client is
    // current when this runs.
    if (job.taken) {
        const settings_store::ClientScope scope(client);
        settings_store::Note(job.board, job.path, job.text);
    }
    return job.reply;
}

QString NoAnswer(const Board& board)
{
    return Refusal(QStringLiteral("board %1 did not answer in time").arg(board.Name()));
}

} // namespace

// Plain rules need an exact match. For rules ending in '_', the suffix must be the canonical
// decimal form of 0 to 15. "int_gain_a_7" matches, but "int_gain_a_07" and "int_gain_a_+3" fail
// the text comparison, and "int_gain_a_16" fails the range.
const Rule* Find(const QString& name)
{
    for (const Rule& rule : kRules) {
        const QLatin1String pattern(rule.name);
        if (!pattern.endsWith(QLatin1Char('_'))) {
            if (name == pattern)
                return &rule;
            continue;
        }
        if (!name.startsWith(pattern))
            continue;
        bool number = false;
        const int i = name.mid(pattern.size()).toInt(&number);
        if (number && i >= 0 && i < kPairs && name.mid(pattern.size()) == QString::number(i))
            return &rule;
    }
    return nullptr;
}

void ReplyLater(Board& board, QObject* context, Done done)
{
    Board* target = &board;
    const QString name = board.Name();
    // The name and parameter list are copied here so that the worker's lambda reads only its own
    // copies.
    const QList<BoardParameter> parameters = board.Parameters();
    // The shared string outlives both lambdas. The first lambda fills it on the worker and the
    // second hands it to done on the context's thread.
    const auto reply = std::make_shared<QString>();
    const bool queued = board.Worker().Post(
        [target, name, parameters, reply] { *reply = BuildReply(*target, name, parameters); }, context,
        [reply, done] { done(*reply); });
    // When the post is refused, done is called at once with the timeout refusal.
    if (!queued)
        done(NoAnswer(board));
}

void SetLater(Board& board, const QString& param, const QJsonValue& value, QObject* context, Done done)
{
    // Refusals that need no board are answered synchronously, before anything is posted.
    const std::shared_ptr<SetJob> job = Check(board, param, value);
    if (!job->refusal.isEmpty()) {
        done(job->refusal);
        return;
    }
    Board* target = &board;
    // Captured now because Finish runs later, when the current client may have changed.
    const QString client = settings_store::CurrentClient();
    const bool queued = board.Worker().Post([target, job] { Apply(*target, *job); }, context,
                                            [job, client, done] { done(Finish(*job, client)); });
    if (!queued)
        done(NoAnswer(board));
}

QString Reply(Board& board)
{
    Board* target = &board;
    const QString name = board.Name();
    const QList<BoardParameter> parameters = board.Parameters();
    // Shared so that a worker which finishes after the wait has ended still writes into a live
    // string.
    const auto reply = std::make_shared<QString>();
    if (!board.Worker().Call([target, name, parameters, reply] { *reply = BuildReply(*target, name, parameters); },
                             kWaitMs))
        return NoAnswer(board);
    return *reply;
}

QString Set(Board& board, const QString& param, const QJsonValue& value)
{
    const std::shared_ptr<SetJob> job = Check(board, param, value);
    if (!job->refusal.isEmpty())
        return job->refusal;
    Board* target = &board;
    // On timeout Finish is skipped. The job stays alive through its shared pointer, so a late
    // Apply still has somewhere to write.
    if (!board.Worker().Call([target, job] { Apply(*target, *job); }, kWaitMs))
        return NoAnswer(board);
    return Finish(*job, settings_store::CurrentClient());
}

} // namespace board_params
