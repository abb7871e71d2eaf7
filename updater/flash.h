// The flash stage of a full update and its rollback.
#pragma once

#include "updater.h"
#include "vlib.hpp"

enum UPDT_FLASH_OUTCOME {
    UPDT_FLASH_OK,
    UPDT_FLASH_SKIPPED,        // the patch holds "noflashupdate"
    UPDT_FLASH_FAIL,           // res holds code and stage letter
    UPDT_FLASH_FAIL_ROLLBACK,  // as UPDT_FLASH_FAIL, and the rollback must run
};

struct UPDT_FLASH_RESULT {
    int code;
    char letter;
};

// Runs the stage from the patch directory. savedDir is replaced by a handle
// on the directory current when the stage starts.
UPDT_FLASH_OUTCOME UPDTFlashUpdate(const char *argv0, vlib::Fd *savedDir, UPDT_FLASH_RESULT *res);
// Puts boot partition 2 and the BIOS image back and removes the staged
// files and the backup folder; only the folder when the stage was skipped or
// the run is a group update.
void UPDTRollbackFlash(void);
// -1 when boot partition 2 cannot be mounted, else 0 or the removal's raw
// result.
int UPDTRemoveBootFile(const char *name);
int VORNRedBootUpdCheckAndApply(void);
