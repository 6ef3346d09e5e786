/*
 * Simulated M4410 board library: the calls the QDC plugin makes, with the same
 * argument lists, backed by an in-process simulation of the board (no hardware).
 * 0 means success unless a function says otherwise.
 */
#ifndef KELVRA_LIB_H
#define KELVRA_LIB_H

#include <stdint.h>

#include "varkos2/varkos2_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KELVRA_API __attribute__((visibility("default")))
#else
#define KELVRA_API
#endif

/* Charge scale of the simulated board: at unit gain (register 65535) an input's raw
 * charge is KELVRA_SIM_RAW_PER_KEV times the energy it saw, so a calibration of
 * keV = raw / 10 (slope 0.1, offset 0) matches the board's own value_a/value_b.
 * Raw charges saturate at 65535 (6553.5 keV). */
#define KELVRA_SIM_RAW_PER_KEV 10.0

/* What the simulated detectors see (docs/simulated-board.md has the whole picture).
 * Gamma lines of a 137Cs + 60Co source, each with its Compton continuum, plus the room's
 * 40K line at 1460.82 keV: */
#define KELVRA_SIM_CS137_KEV 661.66
#define KELVRA_SIM_CO60_LOW_KEV 1173.23
#define KELVRA_SIM_CO60_HIGH_KEV 1332.49
/* Energy resolution. The scintillator gives a line at E keV a Gaussian width of
 *   FWHM_scint(E) = KELVRA_SIM_FWHM_AT_CS137 * sqrt(E / KELVRA_SIM_CS137_KEV) keV
 * (7 % at 661.66 keV, 4.9 % at 1332.49 keV); each input adds Gaussian electronic noise of
 * KELVRA_SIM_NOISE_KEV (sigma). The sum of both ends of a detector (A + B) then shows
 *   FWHM(E) = sqrt(FWHM_scint(E)^2 + 2 * (2.3548 * KELVRA_SIM_NOISE_KEV)^2)
 * which is 46.6 keV at 661.66 keV and 65.9 keV at 1332.49 keV. */
#define KELVRA_SIM_FWHM_AT_CS137 (0.07 * KELVRA_SIM_CS137_KEV)
#define KELVRA_SIM_NOISE_KEV 1.5

/* T0 input. With the external T0 enabled (REG_EXT_T0_SET(1)) the board's T0 input takes
 * the pulses of a pulsed beam: one every KELVRA_SIM_T0_PERIOD_NS, the first at the run
 * start. Each pulse counts one on the T0 counter (REG_T0_COUNTER_GET) and restarts the
 * event time stamps, so an event's time is its time of flight since the last T0, in 8 ns
 * ticks, below KELVRA_SIM_T0_PERIOD_NS / 8. A share KELVRA_SIM_BEAM_SHARE of the events
 * comes with the beam and arrives KELVRA_SIM_FLIGHT_NS after its T0 (Gaussian spread of
 * KELVRA_SIM_FLIGHT_SIGMA_NS); the rest is the source's own activity, flat in time since T0.
 * Energies do not depend on it. With the external T0 disabled (its power-on state) there is
 * no beam, time stamps count from the run start and the T0 counter stays 0. */
#define KELVRA_SIM_T0_PERIOD_NS 100000.0
#define KELVRA_SIM_FLIGHT_NS 20000.0
#define KELVRA_SIM_FLIGHT_SIGMA_NS 1500.0
#define KELVRA_SIM_BEAM_SHARE 0.3

/* Environment of the simulated board (read at R_ConnectDevice):
 *   KELVRA_SIM_RATE  interactions per second per board (default 5000)
 *   KELVRA_SIM_SEED  seed of the event streams (default: random); board n of the
 *                    process uses seed + n, so runs repeat board by board. */

/* Status of calls on a handle that is not connected. */
#define KELVRA_ERR_NOT_CONNECTED (-1)
/* Bad argument (register index, null pointer). */
#define KELVRA_ERR_ARGUMENT (-2)
/* Download buffer full: words were refused. */
#define KELVRA_ERR_BUFFER_FULL 1
/* Oscilloscope has no complete capture. */
#define KELVRA_ERR_NOT_TRIGGERED (-3)

/* Connection area; the caller keeps it at the start of its board object and
 * passes it to every call. Filled by R_ConnectDevice. */
typedef struct KELVRA_CONNECTION {
    void *device;
    uint8_t reserved[56];
} KELVRA_CONNECTION;

/* Opaque download buffer, owned by the library. */
typedef struct KELVRA_DOWNLOAD_BUFFER KELVRA_DOWNLOAD_BUFFER;

KELVRA_API int32_t R_Init(void);
/* Accepts the address "sim" (any port); refuses every other address. */
KELVRA_API int32_t R_ConnectDevice(const char *address, int32_t port, KELVRA_CONNECTION *handle);
KELVRA_API int32_t R_CloseConnection(KELVRA_CONNECTION *handle);

/* Registers. */
KELVRA_API int32_t REG_RUN_SET(uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_MON_SEL_SET(uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_POL_SET(uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_OFFSET_SET(uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_TRG_SEL_SET(uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_INIB_SET(uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_COINC_W_SET(uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_VETO_SET(uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_PRE_TRIG_SET(uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_INT_TIME_SET(uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_BL_SEL_SET(uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_BL_CONST_SET(uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_BL_LEN_SET(uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_BL_HOLD_SET(uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_NF_SET(uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_EXT_T0_SET(uint32_t value, KELVRA_CONNECTION *handle);
/* T0 pulses seen since the run started (see "T0 input" above); 0 with the external T0 off. */
KELVRA_API int32_t REG_T0_COUNTER_GET(uint32_t *value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_GAIN_A_ARRAY_SET(uint32_t index, uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_GAIN_B_ARRAY_SET(uint32_t index, uint32_t value, KELVRA_CONNECTION *handle);
KELVRA_API int32_t REG_THRS_ARRAY_SET(uint32_t index, uint32_t value, KELVRA_CONNECTION *handle);

/* Event readout. */
KELVRA_API int32_t CPACK_CP_0_START(KELVRA_CONNECTION *handle);
KELVRA_API int32_t CPACK_CP_0_STOP(KELVRA_CONNECTION *handle);
KELVRA_API int32_t CPACK_CP_0_FLUSH(KELVRA_CONNECTION *handle);
KELVRA_API int32_t CPACK_CP_0_DATA_AVAILABLE(int32_t *words, KELVRA_CONNECTION *handle);
/* Copies up to `wanted` produced words into `words`; *read = words copied. */
KELVRA_API int32_t CPACK_CP_0_DOWNLOAD(uint32_t *words, uint32_t wanted, int32_t timeout_ms,
                                       KELVRA_CONNECTION *handle, uint32_t *status, uint32_t *read);
/* Decodes the complete events held in `buffer` into malloc'ed EnergyPairEvent records. */
KELVRA_API int32_t CPACK_CP_0_RECONSTRUCT_DATA(KELVRA_DOWNLOAD_BUFFER *buffer, PluginDataBlock *block);

/* Download buffers (owned by the library, released when it is unloaded). */
KELVRA_API int32_t Utility_ALLOCATE_DOWNLOAD_BUFFER(KELVRA_DOWNLOAD_BUFFER **buffer, uint32_t capacity);
/* Appends up to `count` words; *taken = words stored; nonzero when the buffer is full. */
KELVRA_API int32_t Utility_ENQUEUE_DATA_IN_DOWNLOAD_BUFFER(KELVRA_DOWNLOAD_BUFFER *buffer, const uint32_t *words,
                                                           uint32_t count, uint32_t *taken);
KELVRA_API int32_t ClearBuffer(KELVRA_DOWNLOAD_BUFFER *buffer);

/* Oscilloscope. */
KELVRA_API int32_t OSCILLOSCOPE_Oscilloscope_0_SET_PARAMETERS(
    uint32_t decimator, uint32_t pre, uint32_t software_trigger, uint32_t analog_trigger,
    uint32_t digital0_trigger, uint32_t digital1_trigger, uint32_t digital2_trigger, uint32_t digital3_trigger,
    uint32_t trigger_channel, uint32_t trigger_edge, uint32_t trigger_level, KELVRA_CONNECTION *handle);
KELVRA_API int32_t OSCILLOSCOPE_Oscilloscope_0_START(KELVRA_CONNECTION *handle);
KELVRA_API int32_t OSCILLOSCOPE_Oscilloscope_0_STATUS(uint32_t *status, KELVRA_CONNECTION *handle);
KELVRA_API int32_t OSCILLOSCOPE_Oscilloscope_0_POSITION(uint32_t *position, KELVRA_CONNECTION *handle);
KELVRA_API int32_t OSCILLOSCOPE_Oscilloscope_0_DOWNLOAD(uint32_t *words, uint32_t wanted, int32_t timeout_ms,
                                                        KELVRA_CONNECTION *handle, uint32_t *read, uint32_t *valid);
/* Per channel c and sample k, word [1024c + k] of each output. */
KELVRA_API int32_t OSCILLOSCOPE_Oscilloscope_0_RECONSTRUCT(const uint32_t *raw, uint32_t position,
                                                           uint32_t pre_trigger, int32_t *analog,
                                                           uint32_t *digital0, uint32_t *digital1,
                                                           uint32_t *digital2, uint32_t *digital3);

/* Rate meter: 33 values (32 inputs and the trigger channel). */
KELVRA_API int32_t RATE_METER_RateMeter_0_GET_DATA(uint32_t *values, uint32_t count, int32_t timeout_ms,
                                                   KELVRA_CONNECTION *handle, uint32_t *read, uint32_t *valid);
KELVRA_API int32_t RATE_METER_RateMeter_0_GET_DATA_COUNTS(uint32_t *values, uint32_t count, int32_t timeout_ms,
                                                          KELVRA_CONNECTION *handle, uint32_t *read,
                                                          uint32_t *valid);

#ifdef __cplusplus
}
#endif

#endif /* KELVRA_LIB_H */
