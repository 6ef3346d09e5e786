/*
 * Test-only controls of the simulated high-voltage library. Nothing in a plugin
 * or the server may call these; they exist so tests can drive the simulation
 * without hardware and without sleeping.
 */
#ifndef VARKOSHV_WRAPPER_TEST_H
#define VARKOSHV_WRAPPER_TEST_H

#include <stddef.h>
#include <stdint.h>

#include "VarkosHVWrapper.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Clock: switch every system to a test clock reading `seconds`; advance it; or go
 * back to the wall clock. Systems are brought up to date before a switch. */
VARKOSHV_API void VarkosHVSimTest_SetClock(double seconds);
VARKOSHV_API void VarkosHVSimTest_AdvanceClock(double seconds);
VARKOSHV_API void VarkosHVSimTest_UseWallClock(void);

/* Handle of the most recently initialised system still open, -1 if none. */
VARKOSHV_API int32_t VarkosHVSimTest_LastSystem(void);
/* Number of systems initialised and not yet closed. */
VARKOSHV_API int32_t VarkosHVSimTest_OpenSystems(void);
/* Number of lists handed out and not yet released with VarkosHV_Free. */
VARKOSHV_API int32_t VarkosHVSimTest_OutstandingLists(void);

/* Model text reported for slot 0 by systems initialised from now on; null for
 * the real one ("M2270H"). */
VARKOSHV_API void VarkosHVSimTest_ForceSlotModel(const char *model);

/* Raw status words that replace the simulated ones until cleared. */
VARKOSHV_API int32_t VarkosHVSimTest_ForceChannelStatus(int32_t handle, uint16_t channel, uint32_t word);
VARKOSHV_API int32_t VarkosHVSimTest_ForceBoardStatus(int32_t handle, uint32_t word);
VARKOSHV_API int32_t VarkosHVSimTest_ClearForcedStatus(int32_t handle);

/* Resistance of a channel's load in megaohms (default 100). */
VARKOSHV_API int32_t VarkosHVSimTest_SetLoad(int32_t handle, uint16_t channel, double megaohms);

/* Copies a channel's name into `out` (at most `size` bytes, NUL-terminated). */
VARKOSHV_API int32_t VarkosHVSimTest_GetChannelName(int32_t handle, uint16_t channel, char *out, size_t size);

/* Makes the next `count` calls of the named function (for example
 * "VarkosHV_GetChParam") fail with VARKOSHV_ERR_INJECTED. */
VARKOSHV_API void VarkosHVSimTest_FailCalls(const char *function, int32_t count);

/* Calls of the named function wait, before they touch the supply, until another
 * name (or null) is held; the number of calls waiting now. Other calls go on. */
VARKOSHV_API void VarkosHVSimTest_HoldCalls(const char *function);
VARKOSHV_API int32_t VarkosHVSimTest_HeldCalls(void);

/* Counts the library calls made from the calling thread from now on (any function); the count. */
VARKOSHV_API void VarkosHVSimTest_WatchThisThread(void);
VARKOSHV_API int32_t VarkosHVSimTest_WatchedThreadCalls(void);

/* Closes every system, releases every outstanding list and clears all test
 * settings (wall clock, forced model, injected failures, held calls). */
VARKOSHV_API void VarkosHVSimTest_ResetAll(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VARKOSHV_WRAPPER_TEST_H */
