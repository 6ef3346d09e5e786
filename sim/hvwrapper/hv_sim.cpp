// Simulated high-voltage supply behind the VarkosHV_* calls: one crate, slot 0
// holding an M2270H board, channel physics driven by a clock.
#include "VarkosHVWrapper.h"
#include "VarkosHVWrapper_test.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *kModel = "M2270H";
constexpr int32_t kDefaultChannels = 4;
// Upper bound accepted from VARKOSHV_SIM_CHANNELS; a larger value falls back to kDefaultChannels.
constexpr int32_t kMaxChannels = 128;
constexpr float kHvMax = 2500.0f;    // V
constexpr float kHiMax = 1000.0f;    // uA
constexpr double kDefaultLoad = 100.0;  // megaohm: 10 uA per kV
constexpr double kMinRamp = 1.0;     // V/s
constexpr double kMaxRamp = 500.0;   // V/s
constexpr double kMaxTrip = 1000.0;  // s
// Each IMon reading gets uniform noise of up to this much either way, then is clipped at zero.
constexpr double kNoiseAmplitude = 0.002;  // uA
// Longest stretch of simulated time evaluated in one piece while a channel moves;
// bounds how late a trip is noticed.
constexpr double kStep = 0.01;

enum class Scope { Board, Channel };

// Static description of one parameter. InitSystem copies kParams into each System, dropping names
// listed as absent and overriding the mode of names listed as read-only.
struct ParamDef {
    const char *name;
    Scope scope;
    uint32_t type;
    uint32_t mode;
};

const ParamDef kParams[] = {
    {"BdIlkm", Scope::Board, VARKOSHV_TYPE_ONOFF, VARKOSHV_MODE_RDWR},
    {"BdIlk", Scope::Board, VARKOSHV_TYPE_ONOFF, VARKOSHV_MODE_RDONLY},
    {"BdStatus", Scope::Board, VARKOSHV_TYPE_BDSTATUS, VARKOSHV_MODE_RDONLY},
    {"BDHVmax", Scope::Board, VARKOSHV_TYPE_NUMERIC, VARKOSHV_MODE_RDONLY},
    {"BDHImax", Scope::Board, VARKOSHV_TYPE_NUMERIC, VARKOSHV_MODE_RDONLY},
    {"Pw", Scope::Channel, VARKOSHV_TYPE_ONOFF, VARKOSHV_MODE_RDWR},
    {"VSet", Scope::Channel, VARKOSHV_TYPE_NUMERIC, VARKOSHV_MODE_RDWR},
    {"ISet", Scope::Channel, VARKOSHV_TYPE_NUMERIC, VARKOSHV_MODE_RDWR},
    {"RUp", Scope::Channel, VARKOSHV_TYPE_NUMERIC, VARKOSHV_MODE_RDWR},
    {"RDwn", Scope::Channel, VARKOSHV_TYPE_NUMERIC, VARKOSHV_MODE_RDWR},
    {"IMRange", Scope::Channel, VARKOSHV_TYPE_BINARY, VARKOSHV_MODE_RDWR},
    {"Trip", Scope::Channel, VARKOSHV_TYPE_NUMERIC, VARKOSHV_MODE_RDWR},
    {"PDwn", Scope::Channel, VARKOSHV_TYPE_ONOFF, VARKOSHV_MODE_RDWR},
    {"VMon", Scope::Channel, VARKOSHV_TYPE_NUMERIC, VARKOSHV_MODE_RDONLY},
    {"IMon", Scope::Channel, VARKOSHV_TYPE_NUMERIC, VARKOSHV_MODE_RDONLY},
    {"Status", Scope::Channel, VARKOSHV_TYPE_CHSTATUS, VARKOSHV_MODE_RDONLY},
};

// Per-system copy of a ParamDef; its mode may differ from the definition.
struct ParamInfo {
    std::string name;
    uint32_t type;
    uint32_t mode;
};

// One channel: the settings written through SetChParam, the monitored voltage vmon that Evolve
// moves toward the target, the over-current clock and trip flag, the simulated load, and a status
// word a test may force.
struct Channel {
    int32_t pw = 0;
    double vset = 0.0;
    double iset = 20.0;
    double rup = 50.0;
    double rdwn = 50.0;
    int32_t imrange = 0;
    double trip = 2.0;
    int32_t pdwn = 1;  // 1: ramp down, 0: kill
    double vmon = 0.0;
    // Seconds the current has stayed above iset without a break; reaching trip trips the channel.
    double over_current_time = 0.0;
    bool tripped = false;
    double load = kDefaultLoad;
    std::string name;
    // While set, StatusWord returns forced_status instead of computing the word.
    bool status_forced = false;
    uint32_t forced_status = 0;
};

// One open handle: a board with its channels and parameter lists. last_time is the clock reading
// up to which the channels have been evolved.
struct System {
    std::string model;
    std::vector<Channel> channels;
    std::vector<ParamInfo> board_params;
    std::vector<ParamInfo> channel_params;
    int32_t interlock_mode = 0;
    int32_t interlock = 0;
    bool board_status_forced = false;
    uint32_t forced_board_status = 0;
    double last_time = 0.0;
    // Seeded per handle in InitSystem, so each system's IMon noise is repeatable.
    std::minstd_rand rng;
};

// Process-wide library state, guarded by mutex and reached through Locked.
struct State {
    std::mutex mutex;
    std::map<int32_t, std::unique_ptr<System>> systems;
    // Handles are handed out in increasing order and are not reused, not even after DeinitSystem
    // or ResetAll.
    int32_t next_handle = 0;
    // While set, Now returns test_time instead of reading the steady clock.
    bool test_clock = false;
    double test_time = 0.0;
    bool model_forced = false;
    std::string forced_model;
    // Maps a function name to the number of its upcoming calls that fail with
    // VARKOSHV_ERR_INJECTED.
    std::map<std::string, int32_t> failures;
    // Lists handed out, kept disguised so that leak checkers still report a list
    // nobody released.
    std::set<uintptr_t> lists;
};

// Pointers in State::lists are XORed with this key; XORing again gives back the pointer.
constexpr uintptr_t kDisguise = static_cast<uintptr_t>(0xA5A5A5A5A5A5A5A5ull);

State &S() {
    static State state;
    return state;
}

double WallSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double Now(const State &s) { return s.test_clock ? s.test_time : WallSeconds(); }

// Volts divided by megaohms gives microamperes: 1200 V across 100 megaohm gives 12 uA.
double Current(const Channel &c) { return c.vmon / c.load; }  // V / Mohm = uA

// The voltage the channel moves toward: vset capped at kHvMax while on, 0 while off.
double Target(const Channel &c) { return c.pw ? std::min(c.vset, static_cast<double>(kHvMax)) : 0.0; }

// A trip switches the channel off. With PDwn 1 the voltage then ramps down at rdwn; with PDwn 0 it
// drops to zero at once.
void Trip(Channel &c) {
    c.tripped = true;
    c.pw = 0;
    c.over_current_time = 0.0;
    if (c.pdwn == 0) c.vmon = 0.0;
}

// Moves one channel dt seconds forward. While vmon differs from the target it advances in steps of
// at most kStep, ramping at rup or rdwn and counting time spent over iset. Once at the target it
// either returns or, if still over current, jumps straight to the trip and then spends the
// remaining time with the channel off.
void Evolve(Channel &c, double dt) {
    double remaining = dt;
    while (remaining > 0.0) {
        const double target = Target(c);
        const bool over = c.pw && Current(c) > c.iset;
        // At the target only the over-current clock changes, so the rest of dt is handled in one
        // piece.
        if (c.vmon == target) {
            if (!over) {
                c.over_current_time = 0.0;
                return;
            }
            // Example: trip 2 s, already 0.5 s over, 3 s remaining. left is 1.5, the channel
            // trips, and the remaining 1.5 s go to ramping down.
            const double left = c.trip - c.over_current_time;
            if (remaining >= left) {
                remaining -= std::max(left, 0.0);
                Trip(c);
                continue;
            }
            c.over_current_time += remaining;
            return;
        }
        // Example: rup 50 V/s with kStep 0.01 s raises vmon by 0.5 V per step, never past the
        // target.
        const double step = std::min(remaining, kStep);
        if (c.vmon < target)
            c.vmon = std::min(target, c.vmon + c.rup * step);
        else
            c.vmon = std::max(target, c.vmon - c.rdwn * step);
        remaining -= step;
        // The current is checked after every step, so a trip is noticed at most one step late.
        if (c.pw && Current(c) > c.iset) {
            c.over_current_time += step;
            if (c.over_current_time >= c.trip) Trip(c);
        } else {
            c.over_current_time = 0.0;
        }
    }
}

void Advance(System &system, double now) {
    // If the clock has not moved forward, the channels stay unchanged, but last_time is still set
    // to now.
    const double dt = now - system.last_time;
    if (dt > 0.0)
        for (Channel &c : system.channels) Evolve(c, dt);
    system.last_time = now;
}

// Computes the word from the channel's present state, so callers Advance first. The ramp bits
// compare vmon with the target, and over-current is reported only while the channel is on.
uint32_t StatusWord(const Channel &c) {
    if (c.status_forced) return c.forced_status;
    uint32_t word = 0;
    const double target = Target(c);
    if (c.pw) word |= VARKOSHV_CHSTATUS_ON;
    if (c.vmon < target) word |= VARKOSHV_CHSTATUS_RAMP_UP;
    if (c.vmon > target) word |= VARKOSHV_CHSTATUS_RAMP_DOWN;
    if (c.pw && Current(c) > c.iset) word |= VARKOSHV_CHSTATUS_OVER_CURRENT;
    if (c.tripped) word |= VARKOSHV_CHSTATUS_TRIPPED;
    return word;
}

// Reads a comma-separated list from the environment, trimming spaces and tabs and dropping empty
// items; " VSet, ,Trip" gives {VSet, Trip}. An unset variable gives an empty set.
std::set<std::string> NameSet(const char *variable) {
    std::set<std::string> names;
    const char *text = std::getenv(variable);
    if (!text) return names;
    std::string all(text);
    size_t start = 0;
    // The <= bound lets the last item, with no comma after it, be read; start then moves past the
    // end and the loop stops.
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        std::string item = all.substr(start, end - start);
        item.erase(0, item.find_first_not_of(" \t"));
        // For an all-blank item the first erase already empties it, and npos + 1 wraps to 0, so
        // this erases nothing.
        item.erase(item.find_last_not_of(" \t") + 1);
        if (!item.empty()) names.insert(item);
        start = end + 1;
    }
    return names;
}

int32_t ChannelCountFromEnvironment() {
    const char *text = std::getenv("VARKOSHV_SIM_CHANNELS");
    // An unset or empty variable gives the default four-channel board; "0" is accepted and gives a
    // board with no channels.
    if (!text || !*text) return kDefaultChannels;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // An unreadable or out-of-range count falls back to the default board.
    if (*end != '\0' || value < 0 || value > kMaxChannels) return kDefaultChannels;
    return static_cast<int32_t>(value);
}

// Uses up one injected failure. With a count of 2, the next two calls fail, and the entry is then
// removed.
bool Inject(State &s, const char *function) {
    auto it = s.failures.find(function);
    if (it == s.failures.end() || it->second <= 0) return false;
    if (--it->second == 0) s.failures.erase(it);
    return true;
}

System *Find(State &s, int32_t handle) {
    auto it = s.systems.find(handle);
    return it == s.systems.end() ? nullptr : it->second.get();
}

const ParamInfo *FindParam(const std::vector<ParamInfo> &list, const char *name) {
    // A null name matches nothing, which the callers report as VARKOSHV_ERR_PARAM.
    if (!name) return nullptr;
    for (const ParamInfo &p : list)
        if (p.name == name) return &p;
    return nullptr;
}

// Allocates zeroed memory for the caller to release with VarkosHV_Free. A size of zero still
// allocates one byte, and each pointer is recorded in disguised form.
void *NewList(State &s, size_t bytes) {
    void *list = std::calloc(bytes ? bytes : 1, 1);
    if (list) s.lists.insert(reinterpret_cast<uintptr_t>(list) ^ kDisguise);
    return list;
}

// Drops the record of the list and frees it; called only for pointers that NewList recorded.
void FreeList(State &s, void *list) {
    s.lists.erase(reinterpret_cast<uintptr_t>(list) ^ kDisguise);
    std::free(list);
}

// Packs the names into fixed slots of VARKOSHV_PARAM_NAME_SIZE bytes plus one extra zeroed slot at
// the end; 16 parameters give 17 slots. strncpy copies at most size - 1 bytes, so calloc's zeros
// keep every slot terminated.
char *NameList(State &s, const std::vector<ParamInfo> &params) {
    char *names = static_cast<char *>(NewList(s, (params.size() + 1) * VARKOSHV_PARAM_NAME_SIZE));
    if (!names) return nullptr;
    for (size_t i = 0; i < params.size(); ++i)
        std::strncpy(names + i * VARKOSHV_PARAM_NAME_SIZE, params[i].name.c_str(), VARKOSHV_PARAM_NAME_SIZE - 1);
    return names;
}

// Answers only "Type" and "Mode". An unknown parameter or property is VARKOSHV_ERR_PARAM, and it
// is checked before the null output.
int32_t Property(const ParamInfo *param, const char *property, uint32_t *value) {
    if (!param || !property) return VARKOSHV_ERR_PARAM;
    if (!value) return VARKOSHV_ERR_ARGUMENT;
    if (std::strcmp(property, "Type") == 0) {
        *value = param->type;
        return VARKOSHV_OK;
    }
    if (std::strcmp(property, "Mode") == 0) {
        *value = param->mode;
        return VARKOSHV_OK;
    }
    return VARKOSHV_ERR_PARAM;
}

// Every entry point runs under the library lock and turns an escaping exception
// into a status: nothing may unwind into the caller.
// Test gates, apart from the state: a held call waits without keeping others out.
struct Gate {
    std::mutex mutex;
    std::condition_variable released;
    std::string held;  // the function whose calls wait; empty: none
    // Calls now blocked in Enter, as reported by VarkosHVSimTest_HeldCalls.
    int32_t waiting = 0;
    // The thread whose library calls are counted; a default id means none.
    std::thread::id watched;
    // Atomic so that VarkosHVSimTest_WatchedThreadCalls can read it without the gate mutex.
    std::atomic<int32_t> watched_calls{0};
};

Gate &G() {
    static Gate gate;
    return gate;
}

// Counts the call if it comes from the watched thread, then blocks while its function is the held
// one. This runs before the state lock is taken, so a held call keeps no other call out.
void Enter(const char *function) {
    Gate &g = G();
    if (!function) return;  // a test control, not a library call
    std::unique_lock<std::mutex> lock(g.mutex);
    if (g.watched != std::thread::id() && g.watched == std::this_thread::get_id())
        g.watched_calls.fetch_add(1);
    if (g.held != function) return;
    ++g.waiting;
    // The predicate is rechecked on every wakeup, so only a HoldCalls naming another function, or
    // none, releases the waiter.
    g.released.wait(lock, [&] { return g.held != function; });
    --g.waiting;
}

template <typename Body>
int32_t Locked(const char *function, Body body) {
    try {
        Enter(function);
        State &s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        // A failure is used up only once the call reaches the state, so a held call takes its
        // injected failure after release. Test controls pass a null function and never fail this
        // way.
        if (function && Inject(s, function)) return VARKOSHV_ERR_INJECTED;
        return body(s);
    } catch (...) {
        return VARKOSHV_ERR_INTERNAL;
    }
}

// Stores element `index` of the caller's buffer, 4 bytes per element: a float for numeric
// parameters, an int32 for the others.
void Write32(void *values, size_t index, const ParamInfo &param, double real, int32_t integer) {
    if (param.type == VARKOSHV_TYPE_NUMERIC) {
        const float f = static_cast<float>(real);
        std::memcpy(static_cast<char *>(values) + index * 4, &f, 4);
    } else {
        std::memcpy(static_cast<char *>(values) + index * 4, &integer, 4);
    }
}

// Reinterprets the 4 bytes as a float whatever the parameter type; ReadInteger does the same for
// int32.
double ReadReal(const void *value) {
    float f;
    std::memcpy(&f, value, 4);
    return static_cast<double>(f);
}

int32_t ReadInteger(const void *value) {
    int32_t i;
    std::memcpy(&i, value, 4);
    return i;
}

// Fills slot `index` for one channel. IMon draws fresh noise on every read, so two reads at the
// same moment can differ.
int32_t ReadChannel(System &system, Channel &c, const ParamInfo &param, void *values, size_t index) {
    const std::string &n = param.name;
    if (n == "Pw") Write32(values, index, param, 0, c.pw);
    else if (n == "VSet") Write32(values, index, param, c.vset, 0);
    else if (n == "ISet") Write32(values, index, param, c.iset, 0);
    else if (n == "RUp") Write32(values, index, param, c.rup, 0);
    else if (n == "RDwn") Write32(values, index, param, c.rdwn, 0);
    else if (n == "IMRange") Write32(values, index, param, 0, c.imrange);
    else if (n == "Trip") Write32(values, index, param, c.trip, 0);
    else if (n == "PDwn") Write32(values, index, param, 0, c.pdwn);
    else if (n == "VMon") Write32(values, index, param, c.vmon, 0);
    else if (n == "IMon") {
        std::uniform_real_distribution<double> noise(-kNoiseAmplitude, kNoiseAmplitude);
        Write32(values, index, param, std::max(0.0, Current(c) + noise(system.rng)), 0);
    } else if (n == "Status") Write32(values, index, param, 0, static_cast<int32_t>(StatusWord(c)));
    else return VARKOSHV_ERR_PARAM;
    return VARKOSHV_OK;
}

// Checks a channel value before any channel is changed. Settings outside their
// range are clamped when written, as the supply does; only values that mean
// nothing are refused.
int32_t CheckChannelValue(const ParamInfo &param, const void *value) {
    const std::string &n = param.name;
    // Numeric values need only be finite: NaN and infinity are refused, while 1e9 for VSet passes
    // here and is clamped to 2500 when written.
    if (param.type == VARKOSHV_TYPE_NUMERIC) return std::isfinite(ReadReal(value)) ? VARKOSHV_OK : VARKOSHV_ERR_VALUE;
    const int32_t integer = ReadInteger(value);
    if (n == "IMRange" || n == "PDwn") return (integer == 0 || integer == 1) ? VARKOSHV_OK : VARKOSHV_ERR_VALUE;
    // The other integer parameters, Pw included, accept any value; Pw treats any nonzero value as
    // on.
    return VARKOSHV_OK;
}

// Reads both a float and an int32 from the same 4 bytes and uses only the one that fits the
// parameter; callers run CheckChannelValue first.
void WriteChannel(Channel &c, const ParamInfo &param, const void *value) {
    const std::string &n = param.name;
    const double real = ReadReal(value);
    const int32_t integer = ReadInteger(value);
    if (n == "Pw") {
        const int32_t on = integer != 0 ? 1 : 0;
        // Switching on clears an earlier trip and the over-current clock. Switching off with PDwn
        // 0 drops the voltage at once; otherwise Evolve ramps it down.
        if (on && !c.pw) {
            c.tripped = false;
            c.over_current_time = 0.0;
        }
        if (!on && c.pw && c.pdwn == 0) c.vmon = 0.0;
        c.pw = on;
    } else if (n == "VSet") {
        c.vset = std::clamp(real, 0.0, static_cast<double>(kHvMax));
    } else if (n == "ISet") {
        c.iset = std::clamp(real, 0.0, static_cast<double>(kHiMax));
    } else if (n == "RUp") {
        // E.g. RUp 0 becomes 1 V/s and RUp 800 becomes 500 V/s.
        c.rup = std::clamp(real, kMinRamp, kMaxRamp);
    } else if (n == "RDwn") {
        c.rdwn = std::clamp(real, kMinRamp, kMaxRamp);
    } else if (n == "IMRange") {
        c.imrange = integer;
    } else if (n == "Trip") {
        c.trip = std::clamp(real, 0.0, kMaxTrip);
    } else if (n == "PDwn") {
        c.pdwn = integer;
    }
}

// The slot must be 0, and a null channel list is allowed only with a count of 0.
int32_t CheckChannels(const System &system, uint16_t slot, uint16_t count, const uint16_t *channels) {
    if (slot != 0) return VARKOSHV_ERR_SLOT;
    if (count > 0 && !channels) return VARKOSHV_ERR_ARGUMENT;
    for (uint16_t i = 0; i < count; ++i)
        if (channels[i] >= system.channels.size()) return VARKOSHV_ERR_CHANNEL;
    return VARKOSHV_OK;
}

int32_t CheckSlots(uint16_t count, const uint16_t *slots) {
    // Unlike the channel list, at least one slot is required.
    if (count == 0 || !slots) return VARKOSHV_ERR_ARGUMENT;
    for (uint16_t i = 0; i < count; ++i)
        if (slots[i] != 0) return VARKOSHV_ERR_SLOT;
    return VARKOSHV_OK;
}

// Settles every system to the current clock. It runs before a clock switch, so time already passed
// is applied under the old clock.
void BringAllUpToDate(State &s) {
    const double now = Now(s);
    for (auto &entry : s.systems) Advance(*entry.second, now);
}

}  // namespace

extern "C" {

// Opens a simulated board only for the M2270H system type at address "sim"; the link type and
// credentials are ignored. Environment variables set which parameters are absent, which are
// read-only, and how many channels there are; the channels are named CH0, CH1, and so on.
int32_t VarkosHV_InitSystem(int32_t system_type, int32_t link_type, const char *address, const char *user,
                            const char *password, int32_t *handle) {
    (void)link_type;
    (void)user;
    (void)password;
    return Locked("VarkosHV_InitSystem", [&](State &s) {
        if (!handle) return VARKOSHV_ERR_ARGUMENT;
        if (system_type != VARKOSHV_SYSTEM_M2270H || !address || std::strcmp(address, "sim") != 0)
            return VARKOSHV_ERR_SYSTEM;
        auto system = std::make_unique<System>();
        system->model = s.model_forced ? s.forced_model : kModel;
        const std::set<std::string> readonly = NameSet("VARKOSHV_SIM_READONLY");
        const std::set<std::string> absent = NameSet("VARKOSHV_SIM_ABSENT");
        for (const ParamDef &def : kParams) {
            if (absent.count(def.name)) continue;
            // The read-only override applies to any listed parameter, even one that is already
            // read-only.
            ParamInfo info{def.name, def.type, readonly.count(def.name) ? VARKOSHV_MODE_RDONLY : def.mode};
            (def.scope == Scope::Board ? system->board_params : system->channel_params).push_back(info);
        }
        const int32_t count = ChannelCountFromEnvironment();
        system->channels.resize(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) system->channels[static_cast<size_t>(i)].name = "CH" + std::to_string(i);
        const int32_t id = s.next_handle++;
        system->rng.seed(static_cast<unsigned>(id) + 1u);
        // The system starts evolving from now, so time before InitSystem does not count.
        system->last_time = Now(s);
        s.systems[id] = std::move(system);
        *handle = id;
        return VARKOSHV_OK;
    });
}

int32_t VarkosHV_DeinitSystem(int32_t handle) {
    return Locked("VarkosHV_DeinitSystem", [&](State &s) {
        // Lists already handed out are left alone and stay valid until VarkosHV_Free.
        return s.systems.erase(handle) ? VARKOSHV_OK : VARKOSHV_ERR_HANDLE;
    });
}

int32_t VarkosHV_GetCrateMap(int32_t handle, uint16_t *slot_count, uint16_t **channels, char **models,
                             char **descriptions, uint16_t **serials, unsigned char **firmware_minor,
                             unsigned char **firmware_major) {
    return Locked("VarkosHV_GetCrateMap", [&](State &s) {
        System *system = Find(s, handle);
        if (!system) return VARKOSHV_ERR_HANDLE;
        if (!slot_count || !channels || !models || !descriptions || !serials || !firmware_minor || !firmware_major)
            return VARKOSHV_ERR_ARGUMENT;
        // E.g. a four-channel board is described as "4 Ch Pos. 2.5kV 1mA".
        const std::string description = std::to_string(system->channels.size()) + " Ch Pos. 2.5kV 1mA";
        auto *channel_list = static_cast<uint16_t *>(NewList(s, sizeof(uint16_t)));
        auto *model_list = static_cast<char *>(NewList(s, system->model.size() + 1));
        auto *description_list = static_cast<char *>(NewList(s, description.size() + 1));
        auto *serial_list = static_cast<uint16_t *>(NewList(s, sizeof(uint16_t)));
        auto *minor_list = static_cast<unsigned char *>(NewList(s, 1));
        auto *major_list = static_cast<unsigned char *>(NewList(s, 1));
        // If any allocation fails, the lists that were allocated are freed and unrecorded, and no
        // output is written.
        if (!channel_list || !model_list || !description_list || !serial_list || !minor_list || !major_list) {
            for (void *list : {static_cast<void *>(channel_list), static_cast<void *>(model_list),
                               static_cast<void *>(description_list), static_cast<void *>(serial_list),
                               static_cast<void *>(minor_list), static_cast<void *>(major_list)})
                if (list) FreeList(s, list);
            return VARKOSHV_ERR_INTERNAL;
        }
        channel_list[0] = static_cast<uint16_t>(system->channels.size());
        std::memcpy(model_list, system->model.c_str(), system->model.size() + 1);
        std::memcpy(description_list, description.c_str(), description.size() + 1);
        // The serial follows the handle modulo 100: handle 3 gives 1210.
        serial_list[0] = static_cast<uint16_t>(1207 + handle % 100);
        minor_list[0] = 4;
        major_list[0] = 2;
        *slot_count = 1;
        *channels = channel_list;
        *models = model_list;
        *descriptions = description_list;
        *serials = serial_list;
        *firmware_minor = minor_list;
        *firmware_major = major_list;
        return VARKOSHV_OK;
    });
}

int32_t VarkosHV_GetBdParamInfo(int32_t handle, uint16_t slot, char **names) {
    return Locked("VarkosHV_GetBdParamInfo", [&](State &s) {
        System *system = Find(s, handle);
        if (!system) return VARKOSHV_ERR_HANDLE;
        if (slot != 0) return VARKOSHV_ERR_SLOT;
        if (!names) return VARKOSHV_ERR_ARGUMENT;
        char *list = NameList(s, system->board_params);
        if (!list) return VARKOSHV_ERR_INTERNAL;
        *names = list;
        return VARKOSHV_OK;
    });
}

int32_t VarkosHV_GetBdParamProp(int32_t handle, uint16_t slot, const char *name, const char *property,
                                uint32_t *value) {
    return Locked("VarkosHV_GetBdParamProp", [&](State &s) {
        System *system = Find(s, handle);
        if (!system) return VARKOSHV_ERR_HANDLE;
        if (slot != 0) return VARKOSHV_ERR_SLOT;
        // Properties do not depend on the slot, but the slot must still be 0.
        return Property(FindParam(system->board_params, name), property, value);
    });
}

int32_t VarkosHV_GetChParamInfo(int32_t handle, uint16_t slot, uint16_t channel, char **names, int32_t *count) {
    return Locked("VarkosHV_GetChParamInfo", [&](State &s) {
        System *system = Find(s, handle);
        if (!system) return VARKOSHV_ERR_HANDLE;
        if (slot != 0) return VARKOSHV_ERR_SLOT;
        // The channel must exist, although every channel has the same list.
        if (channel >= system->channels.size()) return VARKOSHV_ERR_CHANNEL;
        if (!names || !count) return VARKOSHV_ERR_ARGUMENT;
        char *list = NameList(s, system->channel_params);
        if (!list) return VARKOSHV_ERR_INTERNAL;
        *names = list;
        *count = static_cast<int32_t>(system->channel_params.size());
        return VARKOSHV_OK;
    });
}

int32_t VarkosHV_GetChParamProp(int32_t handle, uint16_t slot, uint16_t channel, const char *name,
                                const char *property, uint32_t *value) {
    return Locked("VarkosHV_GetChParamProp", [&](State &s) {
        System *system = Find(s, handle);
        if (!system) return VARKOSHV_ERR_HANDLE;
        if (slot != 0) return VARKOSHV_ERR_SLOT;
        if (channel >= system->channels.size()) return VARKOSHV_ERR_CHANNEL;
        return Property(FindParam(system->channel_params, name), property, value);
    });
}

int32_t VarkosHV_Free(void *list) {
    return Locked("VarkosHV_Free", [&](State &s) {
        if (!list) return VARKOSHV_ERR_ARGUMENT;
        // A pointer not handed out here, or already freed, gets VARKOSHV_ERR_FREE and is not
        // freed.
        if (!s.lists.count(reinterpret_cast<uintptr_t>(list) ^ kDisguise)) return VARKOSHV_ERR_FREE;
        FreeList(s, list);
        return VARKOSHV_OK;
    });
}

int32_t VarkosHV_GetBdParam(int32_t handle, uint16_t slot_count, const uint16_t *slots, const char *name,
                            void *values) {
    return Locked("VarkosHV_GetBdParam", [&](State &s) {
        System *system = Find(s, handle);
        if (!system) return VARKOSHV_ERR_HANDLE;
        if (int32_t status = CheckSlots(slot_count, slots)) return status;
        const ParamInfo *param = FindParam(system->board_params, name);
        if (!param) return VARKOSHV_ERR_PARAM;
        if (!values) return VARKOSHV_ERR_ARGUMENT;
        // Every listed slot is 0, so each output element gets the same board value; BdStatus reads
        // 0 unless a test forces a word.
        for (uint16_t i = 0; i < slot_count; ++i) {
            const std::string &n = param->name;
            if (n == "BdIlkm") Write32(values, i, *param, 0, system->interlock_mode);
            else if (n == "BdIlk") Write32(values, i, *param, 0, system->interlock);
            else if (n == "BdStatus")
                Write32(values, i, *param, 0,
                        static_cast<int32_t>(system->board_status_forced ? system->forced_board_status : 0u));
            else if (n == "BDHVmax") Write32(values, i, *param, kHvMax, 0);
            else if (n == "BDHImax") Write32(values, i, *param, kHiMax, 0);
        }
        return VARKOSHV_OK;
    });
}

int32_t VarkosHV_SetBdParam(int32_t handle, uint16_t slot_count, const uint16_t *slots, const char *name,
                            const void *value) {
    return Locked("VarkosHV_SetBdParam", [&](State &s) {
        System *system = Find(s, handle);
        if (!system) return VARKOSHV_ERR_HANDLE;
        if (int32_t status = CheckSlots(slot_count, slots)) return status;
        const ParamInfo *param = FindParam(system->board_params, name);
        if (!param) return VARKOSHV_ERR_PARAM;
        if (param->mode == VARKOSHV_MODE_RDONLY) return VARKOSHV_ERR_READONLY;
        if (!value) return VARKOSHV_ERR_ARGUMENT;
        // Of the board parameters, only BdIlkm is writable in kParams, and its value must be 0 or
        // 1.
        if (param->name == "BdIlkm") {
            const int32_t mode = ReadInteger(value);
            if (mode != 0 && mode != 1) return VARKOSHV_ERR_VALUE;
            system->interlock_mode = mode;
        }
        return VARKOSHV_OK;
    });
}

int32_t VarkosHV_GetChParam(int32_t handle, uint16_t slot, const char *name, uint16_t channel_count,
                            const uint16_t *channels, void *values) {
    return Locked("VarkosHV_GetChParam", [&](State &s) {
        System *system = Find(s, handle);
        if (!system) return VARKOSHV_ERR_HANDLE;
        if (int32_t status = CheckChannels(*system, slot, channel_count, channels)) return status;
        const ParamInfo *param = FindParam(system->channel_params, name);
        if (!param) return VARKOSHV_ERR_PARAM;
        // A write-only parameter refuses reads with the read-only code.
        if (param->mode == VARKOSHV_MODE_WRONLY) return VARKOSHV_ERR_READONLY;
        // A channel count of zero is accepted here and reads nothing.
        if (channel_count > 0 && !values) return VARKOSHV_ERR_ARGUMENT;
        // Advancing first makes VMon, IMon and Status reflect the moment of the call.
        Advance(*system, Now(s));
        for (uint16_t i = 0; i < channel_count; ++i)
            if (int32_t status = ReadChannel(*system, system->channels[channels[i]], *param, values, i)) return status;
        return VARKOSHV_OK;
    });
}

int32_t VarkosHV_SetChParam(int32_t handle, uint16_t slot, const char *name, uint16_t channel_count,
                            const uint16_t *channels, const void *value) {
    return Locked("VarkosHV_SetChParam", [&](State &s) {
        System *system = Find(s, handle);
        if (!system) return VARKOSHV_ERR_HANDLE;
        // Zero channels is an argument error here, though GetChParam accepts it.
        if (channel_count == 0) return VARKOSHV_ERR_ARGUMENT;
        if (int32_t status = CheckChannels(*system, slot, channel_count, channels)) return status;
        const ParamInfo *param = FindParam(system->channel_params, name);
        if (!param) return VARKOSHV_ERR_PARAM;
        if (param->mode == VARKOSHV_MODE_RDONLY) return VARKOSHV_ERR_READONLY;
        if (!value) return VARKOSHV_ERR_ARGUMENT;
        // The value is checked once, before any channel changes, so a refused value leaves every
        // channel as it was.
        if (int32_t status = CheckChannelValue(*param, value)) return status;
        // The change takes effect from now on: settle the past first.
        Advance(*system, Now(s));
        for (uint16_t i = 0; i < channel_count; ++i) WriteChannel(system->channels[channels[i]], *param, value);
        return VARKOSHV_OK;
    });
}

int32_t VarkosHV_SetChName(int32_t handle, uint16_t slot, uint16_t channel_count, const uint16_t *channels,
                           const char *name) {
    return Locked("VarkosHV_SetChName", [&](State &s) {
        System *system = Find(s, handle);
        if (!system) return VARKOSHV_ERR_HANDLE;
        if (channel_count == 0 || !name) return VARKOSHV_ERR_ARGUMENT;
        if (int32_t status = CheckChannels(*system, slot, channel_count, channels)) return status;
        // The limit does not count the terminator, and a name that is too long changes no channel.
        if (std::strlen(name) > VARKOSHV_CHANNEL_NAME_MAX) return VARKOSHV_ERR_NAME;
        for (uint16_t i = 0; i < channel_count; ++i) system->channels[channels[i]].name = name;
        return VARKOSHV_OK;
    });
}

// ---- Test-only controls ----

void VarkosHVSimTest_SetClock(double seconds) {
    Locked(nullptr, [&](State &s) {
        // Applies the time passed under the old clock, then sets an absolute test time and moves
        // every system's last_time to it, so nothing evolves across the jump, even a backward one.
        BringAllUpToDate(s);
        s.test_clock = true;
        s.test_time = seconds;
        for (auto &entry : s.systems) entry.second->last_time = seconds;
        return VARKOSHV_OK;
    });
}

void VarkosHVSimTest_AdvanceClock(double seconds) {
    Locked(nullptr, [&](State &s) {
        // The first call switches to a test clock starting at 0. A non-positive amount makes only
        // that switch.
        if (!s.test_clock) {
            BringAllUpToDate(s);
            s.test_clock = true;
            s.test_time = 0.0;
            for (auto &entry : s.systems) entry.second->last_time = 0.0;
        }
        // Only the time is recorded here; channels catch up on the next call that advances them.
        if (seconds > 0.0) s.test_time += seconds;
        return VARKOSHV_OK;
    });
}

void VarkosHVSimTest_UseWallClock(void) {
    Locked(nullptr, [&](State &s) {
        // Settles the test time first, then restarts every system at the current wall time.
        BringAllUpToDate(s);
        s.test_clock = false;
        const double now = WallSeconds();
        for (auto &entry : s.systems) entry.second->last_time = now;
        return VARKOSHV_OK;
    });
}

int32_t VarkosHVSimTest_LastSystem(void) {
    // Returns the highest open handle, or -1 when none is open; handles only grow, so this is the
    // newest open system.
    return Locked(nullptr, [&](State &s) { return s.systems.empty() ? -1 : s.systems.rbegin()->first; });
}

int32_t VarkosHVSimTest_OpenSystems(void) {
    return Locked(nullptr, [&](State &s) { return static_cast<int32_t>(s.systems.size()); });
}

int32_t VarkosHVSimTest_OutstandingLists(void) {
    return Locked(nullptr, [&](State &s) { return static_cast<int32_t>(s.lists.size()); });
}

void VarkosHVSimTest_ForceSlotModel(const char *model) {
    Locked(nullptr, [&](State &s) {
        // Affects only systems opened afterwards; a null model restores the default model.
        s.model_forced = model != nullptr;
        s.forced_model = model ? model : "";
        return VARKOSHV_OK;
    });
}

int32_t VarkosHVSimTest_ForceChannelStatus(int32_t handle, uint16_t channel, uint32_t word) {
    return Locked(nullptr, [&](State &s) {
        System *system = Find(s, handle);
        if (!system) return VARKOSHV_ERR_HANDLE;
        if (channel >= system->channels.size()) return VARKOSHV_ERR_CHANNEL;
        system->channels[channel].status_forced = true;
        system->channels[channel].forced_status = word;
        return VARKOSHV_OK;
    });
}

int32_t VarkosHVSimTest_ForceBoardStatus(int32_t handle, uint32_t word) {
    return Locked(nullptr, [&](State &s) {
        System *system = Find(s, handle);
        if (!system) return VARKOSHV_ERR_HANDLE;
        system->board_status_forced = true;
        system->forced_board_status = word;
        return VARKOSHV_OK;
    });
}

int32_t VarkosHVSimTest_ClearForcedStatus(int32_t handle) {
    return Locked(nullptr, [&](State &s) {
        System *system = Find(s, handle);
        if (!system) return VARKOSHV_ERR_HANDLE;
        system->board_status_forced = false;
        // Clears the board's forced word and every channel's forced word at once.
        for (Channel &c : system->channels) c.status_forced = false;
        return VARKOSHV_OK;
    });
}

int32_t VarkosHVSimTest_SetLoad(int32_t handle, uint16_t channel, double megaohms) {
    return Locked(nullptr, [&](State &s) {
        System *system = Find(s, handle);
        if (!system) return VARKOSHV_ERR_HANDLE;
        if (channel >= system->channels.size()) return VARKOSHV_ERR_CHANNEL;
        // The negated comparison also refuses NaN, along with zero and negative values.
        if (!(megaohms > 0.0) || !std::isfinite(megaohms)) return VARKOSHV_ERR_VALUE;
        // Time up to now is evolved with the old load first.
        Advance(*system, Now(s));
        system->channels[channel].load = megaohms;
        return VARKOSHV_OK;
    });
}

int32_t VarkosHVSimTest_GetChannelName(int32_t handle, uint16_t channel, char *out, size_t size) {
    return Locked(nullptr, [&](State &s) {
        System *system = Find(s, handle);
        if (!system) return VARKOSHV_ERR_HANDLE;
        if (channel >= system->channels.size()) return VARKOSHV_ERR_CHANNEL;
        if (!out || size == 0) return VARKOSHV_ERR_ARGUMENT;
        const std::string &name = system->channels[channel].name;
        // Copies at most size - 1 characters and always terminates, so a size of 1 gives an empty
        // string.
        const size_t n = std::min(name.size(), size - 1);
        std::memcpy(out, name.data(), n);
        out[n] = '\0';
        return VARKOSHV_OK;
    });
}

void VarkosHVSimTest_FailCalls(const char *function, int32_t count) {
    Locked(nullptr, [&](State &s) {
        if (!function) return VARKOSHV_ERR_ARGUMENT;
        // A count of zero or less clears any pending failures for the function.
        if (count > 0)
            s.failures[function] = count;
        else
            s.failures.erase(function);
        return VARKOSHV_OK;
    });
}

void VarkosHVSimTest_HoldCalls(const char *function) {
    // Bypasses Locked, so it works while calls are blocked. notify_all wakes every waiter, and
    // those whose function is no longer held go on; a null name holds nothing.
    Gate &g = G();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        g.held = function ? function : "";
    }
    g.released.notify_all();
}

int32_t VarkosHVSimTest_HeldCalls(void) {
    Gate &g = G();
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.waiting;
}

void VarkosHVSimTest_WatchThisThread(void) {
    Gate &g = G();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.watched = std::this_thread::get_id();
    g.watched_calls.store(0);
}

// Read without the gate lock, since the counter is atomic.
int32_t VarkosHVSimTest_WatchedThreadCalls(void) { return G().watched_calls.load(); }

void VarkosHVSimTest_ResetAll(void) {
    // Releases held calls first, then drops every system and frees every outstanding list by
    // undoing each pointer's disguise. Handle numbering and the thread watch carry on unchanged.
    VarkosHVSimTest_HoldCalls(nullptr);
    Locked(nullptr, [&](State &s) {
        s.systems.clear();
        for (uintptr_t disguised : s.lists) std::free(reinterpret_cast<void *>(disguised ^ kDisguise));
        s.lists.clear();
        s.test_clock = false;
        s.test_time = 0.0;
        s.model_forced = false;
        s.forced_model.clear();
        s.failures.clear();
        return VARKOSHV_OK;
    });
}

}  // extern "C"
