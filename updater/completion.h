// The end of a full update.
#pragma once

#include "updater.h"
#include "vlib.hpp"

// After a good run: the database dump of old systems, the success report,
// removal of the backup folder and the return to the saved directory.
// Returns the exit code: 0, or 2 when the return failed.
int UPDTComplete(int sLetter, vlib::Fd *savedDir);
// After a failed run: returns to the saved directory (when given; code 2 if
// that fails), withdraws the upgrade mark on build 7135, reports the failure
// and returns the code.
int UPDTFailureExit(int code, char letter, vlib::Fd *savedDir);
