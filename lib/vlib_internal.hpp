// Shared by the units of the platform library: the failure and log macros,
// and the owners of the public C++ header.
#pragma once

#include "vlib.hpp"

#include <syslog.h>

// Every unit of the library is compiled with VLIB_UNIT set to its own name.
#ifndef VLIB_UNIT
#define VLIB_UNIT "vlib"
#endif

// Record a failure in the error record with this unit and line.
#define VLIB_FAIL(code) VLIBCErrSet((code), VLIB_UNIT, __LINE__)

// Send "unit:line message" to the system log.
#define VLIB_LOG(prio, fmt, ...) \
    syslog((prio), "%s:%d " fmt, VLIB_UNIT, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
