/*
 * Test-only inspection of the simulated M4410 board. Nothing here exists on a
 * real board library: production code must not call these functions.
 */
#ifndef KELVRA_LIB_TEST_H
#define KELVRA_LIB_TEST_H

#include <stdint.h>

#include "Kelvra_LIB.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every register and oscilloscope setting as last written (or its power-on value),
 * plus the readout state and call counters of one board. */
typedef struct KelvraSimTestRegisters {
    uint32_t connected;      /* 1 between R_ConnectDevice and R_CloseConnection */
    uint32_t run;
    uint32_t mon_sel;
    uint32_t pol;
    uint32_t offset;
    uint32_t trg_sel;
    uint32_t inib;
    uint32_t coinc_w;
    uint32_t veto;
    uint32_t pre_trig;
    uint32_t int_time;
    uint32_t bl_sel;
    uint32_t bl_const;
    uint32_t bl_len;
    uint32_t bl_hold;
    uint32_t nf;
    uint32_t ext_t0;
    uint32_t gain_a[16];
    uint32_t gain_b[16];
    uint32_t thrs[16];

    /* OSCILLOSCOPE_Oscilloscope_0_SET_PARAMETERS, in argument order */
    uint32_t osc_decimator;
    uint32_t osc_pre;
    uint32_t osc_software_trigger;
    uint32_t osc_analog_trigger;
    uint32_t osc_digital0_trigger;
    uint32_t osc_digital1_trigger;
    uint32_t osc_digital2_trigger;
    uint32_t osc_digital3_trigger;
    uint32_t osc_trigger_channel;
    uint32_t osc_trigger_edge;
    uint32_t osc_trigger_level;
    uint32_t osc_armed;          /* START seen, capture not yet re-armed */

    uint32_t cpack_started;      /* between CPACK_CP_0_START and CPACK_CP_0_STOP */

    /* Calls since the board was first connected. */
    uint32_t cpack_start_calls;
    uint32_t cpack_stop_calls;
    uint32_t flush_calls;
    uint32_t osc_start_calls;
    uint32_t osc_set_parameters_calls;
    uint32_t run_set_calls;

    /* Readout statistics since the board was first connected. */
    uint64_t events_produced;    /* events placed in the board's output stream */
    uint64_t events_dropped;     /* events lost because the on-board backlog was full */
    uint64_t words_downloaded;   /* words handed out by CPACK_CP_0_DOWNLOAD */
} KelvraSimTestRegisters;

/* Fills *out for the board of `handle`; nonzero when the handle was never connected. */
KELVRA_API int32_t KelvraSimTest_ReadRegisters(const KELVRA_CONNECTION *handle, KelvraSimTestRegisters *out);

/* Whether a T0 pulse reaches this board's T0 input (overrides KELVRA_SIM_T0). */
KELVRA_API int32_t KelvraSimTest_SetT0Signal(KELVRA_CONNECTION *handle, int connected);

/* Event rate of this board in interactions per second (overrides KELVRA_SIM_RATE). */
KELVRA_API int32_t KelvraSimTest_SetRate(KELVRA_CONNECTION *handle, double pairs_per_second);

/* Restarts this board's random streams from exactly `seed` (no per-board mixing). */
KELVRA_API int32_t KelvraSimTest_Reseed(KELVRA_CONNECTION *handle, uint64_t seed);

/* Caps the on-board backlog (words); older events beyond it are dropped and counted. */
KELVRA_API int32_t KelvraSimTest_SetBacklogCap(KELVRA_CONNECTION *handle, uint32_t words);

/* Replaces the wall clock of this board by a manual one starting where the wall clock
 * stands; KelvraSimTest_AdvanceClock moves it forward. */
KELVRA_API int32_t KelvraSimTest_UseManualClock(KELVRA_CONNECTION *handle);
KELVRA_API int32_t KelvraSimTest_AdvanceClock(KELVRA_CONNECTION *handle, uint64_t nanoseconds);

/* Words held by a download buffer (0 for a null buffer). */
KELVRA_API uint32_t KelvraSimTest_BufferedWords(const KELVRA_DOWNLOAD_BUFFER *buffer);

#ifdef __cplusplus
}
#endif

#endif /* KELVRA_LIB_TEST_H */
