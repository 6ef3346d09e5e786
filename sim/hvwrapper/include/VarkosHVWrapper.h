/*
 * Simulated high-voltage supply library: the calls the HV plugin makes, with the
 * same argument lists, backed by an in-process simulation of one crate whose
 * slot 0 holds an M2270H board (no hardware). 0 means success; every other
 * return value is one of the VARKOSHV_ERR_* codes below.
 *
 * System: VarkosHV_InitSystem accepts system type VARKOSHV_SYSTEM_M2270H with
 * the address "sim" and refuses every other combination. The environment is read
 * at that moment:
 *   VARKOSHV_SIM_CHANNELS  channels of slot 0 (0 .. 128, default 4)
 *   VARKOSHV_SIM_READONLY  comma-separated parameter names reported read-only
 *   VARKOSHV_SIM_ABSENT    comma-separated parameter names left out entirely
 *
 * Lists: every list a call hands out (crate map, parameter names) is allocated by
 * the library and must be released with VarkosHV_Free, one call per list.
 *   - channel counts and serial numbers: one uint16_t per slot
 *   - models and descriptions: one NUL-terminated text per slot, back to back
 *   - firmware minor/major: one unsigned char per slot
 *   - parameter names: fixed VARKOSHV_PARAM_NAME_SIZE-byte entries, the last
 *     one empty (first byte NUL)
 * Slot and channel lists passed in are arrays of uint16_t.
 *
 * Parameters (type, mode):
 *   board:   BdIlkm (on/off, rw), BdIlk (on/off, ro), BdStatus (board status, ro),
 *            BDHVmax (numeric V, ro), BDHImax (numeric uA, ro)
 *   channel: Pw (on/off, rw), VSet (V), ISet (uA), RUp (V/s), RDwn (V/s),
 *            IMRange (binary, rw), Trip (s), PDwn (on/off: 0 kill, 1 ramp, rw),
 *            VMon (V, ro), IMon (uA, ro), Status (channel status, ro)
 * Numeric parameters are exchanged as 32-bit floats, all others as 32-bit
 * integers. Settings are clamped into their ranges when written: VSet to
 * 0 .. BDHVmax, ISet to 0 .. BDHImax, RUp and RDwn to 1 .. 500 V/s, Trip to
 * 0 .. 1000 s; IMRange and PDwn accept only 0 and 1, Pw takes any nonzero value
 * as on, and a number that is not finite is refused.
 *
 * Physics: values follow a clock (the wall clock unless a test sets one). With Pw
 * on, VMon ramps toward VSet at RUp V/s; it ramps down at RDwn V/s when Pw is off
 * (PDwn 1) or VSet is lowered, and drops at once when Pw goes off with PDwn 0.
 * IMon is VMon over a resistive load plus a little noise. A channel whose current
 * stays above ISet for longer than Trip seconds trips: Pw goes off and the
 * tripped bit stays set until Pw is switched on again.
 *
 * Thread-safe: every call takes the library's lock.
 */
#ifndef VARKOSHV_WRAPPER_H
#define VARKOSHV_WRAPPER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VARKOSHV_API __attribute__((visibility("default")))
#else
#define VARKOSHV_API
#endif

/* ---- Results ---- */
#define VARKOSHV_OK 0
#define VARKOSHV_ERR_SYSTEM 1          /* system type or address refused */
#define VARKOSHV_ERR_HANDLE 2          /* unknown or closed system handle */
#define VARKOSHV_ERR_SLOT 3            /* slot not present */
#define VARKOSHV_ERR_CHANNEL 4         /* channel not present */
#define VARKOSHV_ERR_PARAM 5           /* parameter or property not present */
#define VARKOSHV_ERR_READONLY 6        /* parameter cannot be written */
#define VARKOSHV_ERR_VALUE 7           /* value out of range */
#define VARKOSHV_ERR_ARGUMENT 8        /* null pointer or bad count */
#define VARKOSHV_ERR_FREE 9            /* pointer not handed out by this library */
#define VARKOSHV_ERR_NAME 10           /* channel name too long */
#define VARKOSHV_ERR_INTERNAL 11       /* the library ran out of resources */
#define VARKOSHV_ERR_INJECTED 99       /* failure forced by a test */

/* ---- Constants ---- */
#define VARKOSHV_SYSTEM_M2270H 13      /* system type of the M2270H supply */
#define VARKOSHV_LINK_DEFAULT 0
#define VARKOSHV_PARAM_NAME_SIZE 10    /* bytes per entry of a parameter name list */
#define VARKOSHV_CHANNEL_NAME_MAX 11   /* characters of a channel name */

/* Parameter types ("Type" property). */
#define VARKOSHV_TYPE_NUMERIC 0
#define VARKOSHV_TYPE_ONOFF 1
#define VARKOSHV_TYPE_CHSTATUS 2
#define VARKOSHV_TYPE_BDSTATUS 3
#define VARKOSHV_TYPE_BINARY 4

/* Access modes ("Mode" property). */
#define VARKOSHV_MODE_RDONLY 0
#define VARKOSHV_MODE_WRONLY 1
#define VARKOSHV_MODE_RDWR 2

/* Channel "Status" bits. */
#define VARKOSHV_CHSTATUS_ON (1u << 0)
#define VARKOSHV_CHSTATUS_RAMP_UP (1u << 1)
#define VARKOSHV_CHSTATUS_RAMP_DOWN (1u << 2)
#define VARKOSHV_CHSTATUS_OVER_CURRENT (1u << 3)
#define VARKOSHV_CHSTATUS_TRIPPED (1u << 9)

/* Board "BdStatus" bits (the simulation raises none of them by itself). */
#define VARKOSHV_BDSTATUS_POWER_FAIL (1u << 0)
#define VARKOSHV_BDSTATUS_FIRMWARE_ERROR (1u << 1)
#define VARKOSHV_BDSTATUS_CALIBRATION_ERROR (1u << 2)
#define VARKOSHV_BDSTATUS_OVER_TEMPERATURE (1u << 3)

/* ---- System ---- */
VARKOSHV_API int32_t VarkosHV_InitSystem(int32_t system_type, int32_t link_type, const char *address,
                                         const char *user, const char *password, int32_t *handle);
VARKOSHV_API int32_t VarkosHV_DeinitSystem(int32_t handle);
VARKOSHV_API int32_t VarkosHV_GetCrateMap(int32_t handle, uint16_t *slot_count, uint16_t **channels,
                                          char **models, char **descriptions, uint16_t **serials,
                                          unsigned char **firmware_minor, unsigned char **firmware_major);

/* ---- Parameter lists and properties ("Type", "Mode"; value as uint32_t) ---- */
VARKOSHV_API int32_t VarkosHV_GetBdParamInfo(int32_t handle, uint16_t slot, char **names);
VARKOSHV_API int32_t VarkosHV_GetBdParamProp(int32_t handle, uint16_t slot, const char *name,
                                             const char *property, uint32_t *value);
VARKOSHV_API int32_t VarkosHV_GetChParamInfo(int32_t handle, uint16_t slot, uint16_t channel, char **names,
                                             int32_t *count);
VARKOSHV_API int32_t VarkosHV_GetChParamProp(int32_t handle, uint16_t slot, uint16_t channel, const char *name,
                                             const char *property, uint32_t *value);
/* Releases a list handed out by this library. */
VARKOSHV_API int32_t VarkosHV_Free(void *list);

/* ---- Values: one 32-bit float or integer per listed slot / channel ---- */
VARKOSHV_API int32_t VarkosHV_GetBdParam(int32_t handle, uint16_t slot_count, const uint16_t *slots,
                                         const char *name, void *values);
VARKOSHV_API int32_t VarkosHV_SetBdParam(int32_t handle, uint16_t slot_count, const uint16_t *slots,
                                         const char *name, const void *value);
VARKOSHV_API int32_t VarkosHV_GetChParam(int32_t handle, uint16_t slot, const char *name, uint16_t channel_count,
                                         const uint16_t *channels, void *values);
VARKOSHV_API int32_t VarkosHV_SetChParam(int32_t handle, uint16_t slot, const char *name, uint16_t channel_count,
                                         const uint16_t *channels, const void *value);
/* Names every listed channel; at most VARKOSHV_CHANNEL_NAME_MAX characters. */
VARKOSHV_API int32_t VarkosHV_SetChName(int32_t handle, uint16_t slot, uint16_t channel_count,
                                        const uint16_t *channels, const char *name);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VARKOSHV_WRAPPER_H */
