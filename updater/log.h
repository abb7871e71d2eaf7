// The updater's logging convention: every diagnostic goes to the system log
// at error priority as "unit:line message", or as "routine(line): message"
// for a routine that names itself. Each source file names its unit
// (updater, updater_util or updater_hook) in a constant kUnit before use.
#pragma once

#include "vlib.h"

#include <syslog.h>

#define UPDT_LOG_PRIO(prio, fmt, ...) \
    syslog((prio), "%s:%d " fmt, kUnit, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#define UPDT_LOG(fmt, ...) UPDT_LOG_PRIO(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)

// For a routine that names itself: "routine(line): message" alone, without
// the unit in front.
#define UPDT_LOG_ROUTINE(routine, fmt, ...) \
    syslog(LOG_ERR, "%s(%d): " fmt, (routine), __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// For a failed platform-library call: the message ends in the error record.
#define UPDT_LOG_LIB(fmt, ...)                                              \
    UPDT_LOG(fmt " [0x%04X %s:%d]" __VA_OPT__(, ) __VA_ARGS__, VLIBCErrGet(), \
             updt_err_file(), VLIBCErrGetLine())

// The error record's unit, never NULL (empty before the first failure).
inline const char *updt_err_file()
{
    const char *file = VLIBCErrGetFile();
    return file ? file : "";
}
