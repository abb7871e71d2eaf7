// The BIOS image staged on boot partition 2 for the firmware to apply, and
// the RC power (power-restore) setting switched on around it.
#pragma once

#define UPDT_RCPOWER_MARKER "/var/.updater_enable_rcpower"

// The patch's BIOS image for a board of this hardware revision:
// "bios_r2.ROM" for revision "r2", "bios.ROM" for any other.
const char *UPDTBiosImageName(const char *revision);

// From the patch directory (the current directory): -1 when it failed
// before writing anything, 0 when the BIOS is up to date, 1 when the image
// was staged, else the raw status of the failed copy.
int UPDTUpdateBios(void);
// Switches RC power on when the user has it off, and leaves the marker.
void UPDTEnableRCPower(void);
// Switches RC power back off, removes the marker and the staged image
// (boot partition 2 mounted); 1 when all was undone, 0 at the first failure.
int UPDTRollbackBios(void);
