/*
 * Board plugin interface: the sixteen C functions every board plugin exports,
 * their status codes, and the binary layout of what Varkos2_ReadData returns.
 *
 * This header is plain C (C99) and C++ compatible. The server includes it for
 * the types and resolves the functions at run time by name; plugins implement
 * them (the shared core does, over the plugin's node tree).
 *
 * Threads, and who serialises calls into a board (decided here; the server's
 * Board wrappers add no lock):
 *  - Varkos2_Open and Varkos2_Close change the node tree: the caller runs them
 *    with no other call into the plugin in flight (the server: main thread, at
 *    start-up before any reader runs and at shut-down).
 *  - Every other export may be called from any thread while other calls into
 *    the same board run (the server reads each endpoint on its own worker,
 *    sends values and commands from its main thread, and a waveform reader sends
 *    its endpoint's commands when it starts). The plugin serialises its own board
 *    I/O and reader state (the QDC plugin: board_lock and the buffer locks).
 *  - The node tree is read without a lock once Open is done. Two Varkos2_SetValue*
 *    calls on one node must not overlap; the server makes them all from its main
 *    thread.
 *  - Varkos2_FreePointer* may come from any thread: the server frees a block on
 *    whichever thread drops the last reference to its records.
 *
 * Ownership: everything a reader hangs off a PluginDataBlock (the record array,
 * the payloads and the arrays they point to) is allocated by the plugin with
 * malloc and belongs to the caller until the caller hands the same block back to
 * Varkos2_FreePointer of the same endpoint. Only the plugin frees it. Every other
 * pointer argument is the caller's and is only read or written during the call.
 */
#ifndef VARKOS2_PLUGIN_H
#define VARKOS2_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes (0 = success; a positive status is a value-kind code) ---- */
#define VARKOS2_OK 0
#define VARKOS2_ERR_GENERIC (-1)          /* QDC waveform read failed; HV crate map / model */
#define VARKOS2_ERR_BOARD_OPEN (-4)       /* server only: board opened twice */
#define VARKOS2_ERR_CONNECTION (-5)       /* connection refused / disconnection failed */
#define VARKOS2_ERR_NOT_CONNECTED (-10)   /* board not connected or board I/O failed */
#define VARKOS2_ERR_UNKNOWN_NODE (-12)    /* unknown handle, unresolved query, wrong node type */
#define VARKOS2_ERR_NO_DATA (-13)         /* no event decoded / waveform not triggered */
#define VARKOS2_ERR_NOT_RESOLVED (-15)    /* server only: export not found */
#define VARKOS2_ERR_NO_MEMORY (-13001)    /* result memory could not be allocated */

/* ---- Room the caller must provide for output texts (the signatures carry no size) ---- */
#define VARKOS2_VALUE_TEXT_ROOM 64        /* Varkos2_GetValue / GetValueByQuery */
#define VARKOS2_NAME_TEXT_ROOM 64         /* Varkos2_GetNodeProperties / ...ByQuery */
#define VARKOS2_TREE_TEXT_ROOM 65536      /* Varkos2_GetDeviceTree; longer trees are cut, still NUL-terminated */

#define VARKOS2_NO_PARENT 0xFFFFFFFFu     /* parent id / board index of the root */

/* ---- Node types (PluginNodeType) ---- */
typedef uint32_t PluginNodeType;
#define VARKOS2_NODE_PARAMETER 0u
#define VARKOS2_NODE_COMMAND 1u
#define VARKOS2_NODE_FOLDER 3u
#define VARKOS2_NODE_ENDPOINT 4u
#define VARKOS2_NODE_CHANNEL 5u
#define VARKOS2_NODE_BOARD 6u
#define VARKOS2_NODE_ROOT 7u

/* ---- Value kinds (PluginValueKind): parameters / endpoints ---- */
typedef uint32_t PluginValueKind;
#define VARKOS2_KIND_INTEGER 0u           /* parameter: integer */
#define VARKOS2_KIND_REAL 2u              /* parameter: real */
#define VARKOS2_KIND_TEXT 3u              /* parameter: text (HV) */
#define VARKOS2_KIND_WAVEFORM 4u          /* endpoint: WaveformFrame records */
#define VARKOS2_KIND_PLAIN 5u             /* endpoint: payload freed as one block */
#define VARKOS2_KIND_EVENTS 6u            /* endpoint: EnergyPairEvent (QDC) / HvStatusSet (HV) */
#define VARKOS2_KIND_RATE_COUNTERS 7u     /* endpoint: RateCounterSet (QDC) */
#define VARKOS2_KIND_WRAPPED_REAL 7u      /* parameter: real read through the HV wrapper */
#define VARKOS2_KIND_WRAPPED_INTEGER 8u   /* parameter: integer read through the HV wrapper */

/* ---- Result of Varkos2_ReadData ---- */

/* One record, 32 bytes. */
typedef struct PluginDataRecord {
    uint32_t source;       /* board node id of the producing board */
    uint32_t padding;
    uint64_t timestamp;    /* 100 ns units since 1970 UTC (waveform, rates); board time (events); 0 (HV) */
    uint64_t reserved;     /* QDC board, on its rate_counters and waveform records: the event
                            * words its download buffers refused since Varkos2_Open (data the
                            * board lost before any reader saw it; an energy-pair event is
                            * VARKOS2_QDC_WORDS_PER_EVENT words), never reset, so a reader takes
                            * differences. The rate record is read every second whatever the
                            * event rate. Any other record: do not rely on it. */
    void *payload;         /* malloc'ed by the plugin or its board library */
} PluginDataRecord;

/* Words of one energy-pair event in the QDC board's download buffers. */
#define VARKOS2_QDC_WORDS_PER_EVENT 3u

/* Caller allocates and zeroes it (16 bytes); the reader fills it. */
typedef struct PluginDataBlock {
    PluginDataRecord *records;  /* malloc'ed array of `allocated` records */
    int32_t allocated;
    int32_t count;              /* valid records 0 .. count-1 */
} PluginDataBlock;

/* energy_pair payload, 72 bytes; written by the board library. */
typedef struct EnergyPairEvent {
    uint8_t board_private0[16];
    uint64_t time;          /* board time stamp, 8 ns ticks */
    uint32_t channel;       /* input pair; inputs are 2*channel (A) and 2*channel+1 (B) */
    uint32_t energy_a;      /* raw integrated charge of input A */
    uint32_t energy_b;      /* raw integrated charge of input B */
    uint32_t board_private1;
    double value_a;         /* keV as computed by the board library */
    double value_b;
    uint8_t board_private2[8];
    uint8_t flag_a;
    uint8_t flag_b;
    uint8_t board_private3[2];
    uint32_t aux_word;
} EnergyPairEvent;

/* One track (one channel's trace), 40 bytes. A frame holds one of these per track, each
 * with its own `samples`-long arrays: track t of a frame is frame->track[t], sample k of
 * it is frame->track[t].analog[k]. FreePointer frees every track's arrays, then the
 * track array, then the frame. */
typedef struct WaveformTrack {
    uint32_t channel;       /* 0..31 */
    uint32_t padding0;
    double gain;            /* 1.0 */
    uint32_t digital_probes;/* 4 */
    uint32_t padding1;
    int32_t *analog;        /* `samples` signed samples, malloc */
    uint32_t *digital;      /* `samples` words, bits 0..3 = probes 0..3, malloc */
} WaveformTrack;

/* waveform payload, 40 bytes. */
typedef struct WaveformFrame {
    uint64_t time;
    double sample_period;   /* ns, 8.0 */
    int32_t samples;        /* 1024 */
    uint32_t trigger_position;
    uint32_t reserved;
    int32_t tracks;         /* number of entries of `track` (the QDC board: 1) */
    WaveformTrack *track;   /* malloc, `tracks` descriptors */
} WaveformFrame;

/* Qt defines `slots` as a keyword macro; keep the field name intact in Qt code. */
#if defined(__cplusplus) && defined(slots)
#pragma push_macro("slots")
#undef slots
#define VARKOS2_RESTORE_QT_SLOTS
#endif
/* rate_counters payload, 48 bytes; every array has `slots` entries, malloc. */
typedef struct RateCounterSet {
    int32_t slots;          /* 33: 32 inputs and the trigger channel */
    uint32_t padding;
    uint64_t *rates;        /* board rate meter */
    uint64_t *event_rates;  /* plugin's smoothed event rate per slot */
    uint64_t *counts;       /* board counters */
    uint64_t *event_counts; /* plugin's event totals per slot */
    double time_base;       /* 1e9 */
} RateCounterSet;
#ifdef VARKOS2_RESTORE_QT_SLOTS
#pragma pop_macro("slots")
#undef VARKOS2_RESTORE_QT_SLOTS
#endif

/* hv_status payload, 56 bytes; every array has `channels` entries, malloc. */
typedef struct HvStatusSet {
    uint32_t board_status;  /* highest set bit of the board status word */
    uint32_t interlock;
    float hv_max;
    float i_max;
    int32_t channels;
    uint32_t padding;
    uint32_t *status;       /* per channel: highest set bit of the status word */
    uint32_t *power;        /* "Pw" words */
    float *v_mon;
    float *i_mon;
} HvStatusSet;

/* ---- The sixteen exports ----
 * All return 0 on success or a status code above. Unless said otherwise,
 * nothing is written to an output argument when the call returns -12. Every
 * export that takes a query also returns -12 for a query that names no node.
 * "Thread:" is where the export may be called from (see Threads above).
 */

/* Builds a board subtree, connects, writes the board node id to *handle.
 * connection: "field1:field2:field3"; fewer than three fields -> -5, nothing built.
 * On a refused connection the handle is still written and the subtree stays.
 * Thread: none other in the plugin at the same time. Returns 0, -5 (malformed or
 * refused), -10, -12 (null handle), or the board's own connect code. */
int32_t Varkos2_Open(const char *connection, uint32_t *handle);
/* Disconnects the handle's board; nodes stay.
 * Thread: none other in the plugin at the same time. Returns 0, -5, -12. */
int32_t Varkos2_Close(uint32_t handle);
/* JSON of the handle's subtree into tree_text (VARKOS2_TREE_TEXT_ROOM bytes).
 * Thread: any. Returns 0, -12. */
int32_t Varkos2_GetDeviceTree(uint32_t handle, char *tree_text);
/* Parent id; the root's parent is VARKOS2_NO_PARENT. Thread: any. Returns 0, -12. */
int32_t Varkos2_GetParentHandle(uint32_t handle, uint32_t *parent);
/* Name (VARKOS2_NAME_TEXT_ROOM bytes) and node type. Thread: any. Returns 0, -12. */
int32_t Varkos2_GetNodeProperties(uint32_t handle, char *name, uint32_t *node_type);
int32_t Varkos2_GetNodePropertiesByQuery(uint32_t handle, const char *query, char *name, uint32_t *node_type);
/* Stores the text by the node's value kind, then runs its setter.
 * Thread: any, but not overlapping another set of the same node.
 * Returns 0, -12 (no such parameter), or the setter's code (-10: board I/O failed). */
int32_t Varkos2_SetValue(uint32_t handle, const char *value);
int32_t Varkos2_SetValueByQuery(uint32_t handle, const char *query, const char *value);
/* Runs the getter, writes the value text (VARKOS2_VALUE_TEXT_ROOM bytes).
 * Thread: any. Returns 0, -12, or the getter's code (-10: board I/O failed). */
int32_t Varkos2_GetValue(uint32_t handle, char *value);
int32_t Varkos2_GetValueByQuery(uint32_t handle, const char *query, char *value);
/* Runs the command node's callback.
 * Thread: any. Returns 0, -12 (not a command node), or the callback's code (-10). */
int32_t Varkos2_SendCommand(uint32_t handle);
int32_t Varkos2_SendCommandByQuery(uint32_t handle, const char *query);
/* Runs the endpoint's reader into *block (caller-zeroed). timeout is ignored.
 * The records then belong to the caller until Varkos2_FreePointer.
 * Thread: any; one endpoint is read by one thread at a time. Returns 0, -1
 * (waveform read failed), -10, -12, -13 (nothing to read), -13001; on any
 * non-zero return *block stays empty and is not handed back. */
int32_t Varkos2_ReadData(uint32_t handle, uint32_t timeout, PluginDataBlock *block);
int32_t Varkos2_ReadDataByQuery(uint32_t handle, const char *query, uint32_t timeout, PluginDataBlock *block);
/* Frees what the endpoint's reader put in *block; a null `records` is accepted.
 * Thread: any (the one that drops the data). Returns 0, -12. */
int32_t Varkos2_FreePointer(uint32_t handle, PluginDataBlock *block);
int32_t Varkos2_FreePointerByQuery(uint32_t handle, const char *query, PluginDataBlock *block);

/* Function pointer types for run-time resolution by the server. */
typedef int32_t (*Varkos2_OpenFn)(const char *, uint32_t *);
typedef int32_t (*Varkos2_SetValueByQueryFn)(uint32_t, const char *, const char *);
typedef int32_t (*Varkos2_GetValueByQueryFn)(uint32_t, const char *, char *);
typedef int32_t (*Varkos2_SendCommandByQueryFn)(uint32_t, const char *);
typedef int32_t (*Varkos2_ReadDataByQueryFn)(uint32_t, const char *, uint32_t, PluginDataBlock *);
typedef int32_t (*Varkos2_FreePointerByQueryFn)(uint32_t, const char *, PluginDataBlock *);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layout checks ---- */
#ifdef __cplusplus
#define VARKOS2_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VARKOS2_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
VARKOS2_STATIC_ASSERT(sizeof(void *) == 8, "64-bit layout expected");
VARKOS2_STATIC_ASSERT(sizeof(PluginDataBlock) == 16, "PluginDataBlock size");
VARKOS2_STATIC_ASSERT(offsetof(PluginDataBlock, allocated) == 8, "allocated offset");
VARKOS2_STATIC_ASSERT(offsetof(PluginDataBlock, count) == 12, "count offset");
VARKOS2_STATIC_ASSERT(sizeof(PluginDataRecord) == 32, "PluginDataRecord size");
VARKOS2_STATIC_ASSERT(offsetof(PluginDataRecord, timestamp) == 8, "timestamp offset");
VARKOS2_STATIC_ASSERT(offsetof(PluginDataRecord, reserved) == 16, "reserved offset");
VARKOS2_STATIC_ASSERT(offsetof(PluginDataRecord, payload) == 24, "payload offset");
VARKOS2_STATIC_ASSERT(sizeof(EnergyPairEvent) == 72, "EnergyPairEvent size");
VARKOS2_STATIC_ASSERT(offsetof(EnergyPairEvent, time) == 16, "time offset");
VARKOS2_STATIC_ASSERT(offsetof(EnergyPairEvent, channel) == 24, "channel offset");
VARKOS2_STATIC_ASSERT(offsetof(EnergyPairEvent, energy_a) == 28, "energy_a offset");
VARKOS2_STATIC_ASSERT(offsetof(EnergyPairEvent, energy_b) == 32, "energy_b offset");
VARKOS2_STATIC_ASSERT(offsetof(EnergyPairEvent, value_a) == 40, "value_a offset");
VARKOS2_STATIC_ASSERT(offsetof(EnergyPairEvent, value_b) == 48, "value_b offset");
VARKOS2_STATIC_ASSERT(offsetof(EnergyPairEvent, flag_a) == 64, "flag_a offset");
VARKOS2_STATIC_ASSERT(offsetof(EnergyPairEvent, flag_b) == 65, "flag_b offset");
VARKOS2_STATIC_ASSERT(offsetof(EnergyPairEvent, aux_word) == 68, "aux_word offset");
VARKOS2_STATIC_ASSERT(sizeof(WaveformTrack) == 40, "WaveformTrack size");
VARKOS2_STATIC_ASSERT(offsetof(WaveformTrack, gain) == 8, "gain offset");
VARKOS2_STATIC_ASSERT(offsetof(WaveformTrack, digital_probes) == 16, "digital_probes offset");
VARKOS2_STATIC_ASSERT(offsetof(WaveformTrack, analog) == 24, "analog offset");
VARKOS2_STATIC_ASSERT(offsetof(WaveformTrack, digital) == 32, "digital offset");
VARKOS2_STATIC_ASSERT(sizeof(WaveformFrame) == 40, "WaveformFrame size");
VARKOS2_STATIC_ASSERT(offsetof(WaveformFrame, sample_period) == 8, "sample_period offset");
VARKOS2_STATIC_ASSERT(offsetof(WaveformFrame, samples) == 16, "samples offset");
VARKOS2_STATIC_ASSERT(offsetof(WaveformFrame, trigger_position) == 20, "trigger_position offset");
VARKOS2_STATIC_ASSERT(offsetof(WaveformFrame, tracks) == 28, "tracks offset");
VARKOS2_STATIC_ASSERT(offsetof(WaveformFrame, track) == 32, "track offset");
VARKOS2_STATIC_ASSERT(sizeof(RateCounterSet) == 48, "RateCounterSet size");
VARKOS2_STATIC_ASSERT(offsetof(RateCounterSet, rates) == 8, "rates offset");
VARKOS2_STATIC_ASSERT(offsetof(RateCounterSet, event_rates) == 16, "event_rates offset");
VARKOS2_STATIC_ASSERT(offsetof(RateCounterSet, counts) == 24, "counts offset");
VARKOS2_STATIC_ASSERT(offsetof(RateCounterSet, event_counts) == 32, "event_counts offset");
VARKOS2_STATIC_ASSERT(offsetof(RateCounterSet, time_base) == 40, "time_base offset");
VARKOS2_STATIC_ASSERT(sizeof(HvStatusSet) == 56, "HvStatusSet size");
VARKOS2_STATIC_ASSERT(offsetof(HvStatusSet, hv_max) == 8, "hv_max offset");
VARKOS2_STATIC_ASSERT(offsetof(HvStatusSet, i_max) == 12, "i_max offset");
VARKOS2_STATIC_ASSERT(offsetof(HvStatusSet, channels) == 16, "channels offset");
VARKOS2_STATIC_ASSERT(offsetof(HvStatusSet, status) == 24, "status offset");
VARKOS2_STATIC_ASSERT(offsetof(HvStatusSet, power) == 32, "power offset");
VARKOS2_STATIC_ASSERT(offsetof(HvStatusSet, v_mon) == 40, "v_mon offset");
VARKOS2_STATIC_ASSERT(offsetof(HvStatusSet, i_mon) == 48, "i_mon offset");
#undef VARKOS2_STATIC_ASSERT

#endif /* VARKOS2_PLUGIN_H */
