/*
 * Defines the one global settings object the updater's files share.
 */
#include "updater.h"

UPDT_SETTINGS gSettings;
