// The updater's routines and its process-wide run settings.
#pragma once

#include "vlib.h"
#include "vlib.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_UPDATE_LOG "/var/log/vornupdate.log"

// Run settings: filled by the command line, read by every stage.
struct UPDT_SETTINGS {
    char volume[32];
    char patchDir[256];
    char language[8];
    char programPath[1024];
    int groupUpdate;
    int emmcBoot;
    int networkInstall;
    int smallUpdate; // -r
    int extract;     // -x: decompress the root archive
    int sLetter;     // -s: a completed run ends with 'S'

};
extern UPDT_SETTINGS gSettings;

// The full update; returns the exit code.
int UPDTFullUpdate(const char *argv0);
// Enters the patch directory (the directory of argv0, else "upd@te" on the
// volume) and sets gSettings.patchDir to its absolute path; 0 or -1.
int UPDTEnterPatchDirectory(const char *argv0);

// Status reporting.
int UPDTWriteStatusFile(const char *path, const char *text, int wait);
void UPDTSetProgress(char stage, int value);
void UPDTWriteUpdateLog(const char *message);

// Version hooks.
typedef int (*UPDT_HOOK_ACTION)(void);
struct UPDT_HOOK {
    uint32_t version;
    UPDT_HOOK_ACTION action;
    int32_t type;
};
#define UPDT_HOOK_HARD 2

int UPDTRunHooks(int pre);
int UPDTRunHookTable(const UPDT_HOOK *table, int pre);
int UPDTRunHook(const UPDT_HOOK *hook, int build);
int UPDTExecuteHookAction(UPDT_HOOK_ACTION action);

// Shell helpers. A value put into a command line goes through
// UPDTShellQuote, which single-quotes it unless it holds only
// [A-Za-z0-9_@%+=:,./-].
int UPDTExecute(const char *cmd);
// The shell's exit status of cmd; -1 when the shell could not run or the
// command was killed.
int UPDTShellStatus(const char *cmd);
// Runs cmd through the shell with its standard output going into file, a
// fixed name in /tmp that the program opens itself (VLIBCFixedOpen: never
// through a link, never onto a FIFO), anew or appending: what "cmd > file"
// and "cmd >> file" would do, safely. The exit status as UPDTShellStatus,
// -1 when the file cannot be opened.
int UPDTShellStatusInto(const char *cmd, const char *file, bool append);
std::string UPDTShellQuote(const char *value);
// system()'s raw result for cmd.
int UPDTShellResult(const char *cmd);
// Copies from into a replacement of to (vlib::Replacement): cmdFormat
// ("... %s %s", given the source and the temporary file, each through
// quote) is run by run, and the copy is made durable. Returns run's result
// (0 on success), or -1 when the replacement cannot be made or sealed; cmd
// holds the command line. A copy that failed is given up, never to be
// published.
int UPDTCopyInto(const char *cmdFormat, const char *from, const char *to, vlib::Replacement *out,
                 char (&cmd)[4096], int (*run)(const char *) = UPDTShellResult,
                 std::string (*quote)(const char *) = UPDTShellQuote);
// Begins the replacement of to (VLIBCFileReplaceBeginFixed) with from's
// mode, 0644 when from is not there yet. UPDTCopyInto copies into a
// replacement so begun (one whose empty file was made durable first).
bool UPDTCopyBegin(const char *from, const char *to, vlib::Replacement *out);

// The second name a file renamed over keeps until the rename is durable:
// ".NAME.old" beside it.
std::string UPDTKeptName(const std::string &path);
// Empties the file at path before its name is removed when it is a regular
// file of root's with no other name (never through a link): true when it
// had data. Sync its file system before removing the name.
bool UPDTEmptyBeforeRemoval(const std::string &path);
// Removes whatever stands at each of paths in dir (VLIBCFixedRemove), the
// files with data emptied and dir's file system synced first; a name where
// nothing stands is left alone (no removal to sync before an unmount).
// False when something is left or a sync failed.
bool UPDTRemoveNames(const std::vector<std::string> &paths, const char *dir);
// Puts sealed replacements of files of dir into place (see replace.cpp):
// each file renamed over keeps a second name until the renames, in order
// and the last file (the manifest that vouches for the others) last, are
// durable; then the old files are emptied, synced and removed. True once
// the new files are durable and the old ones gone.
bool UPDTReplaceSet(const std::vector<vlib::Replacement *> &files, const char *dir);

// Who may change the entries of the volume root besides root.
enum UPDT_VOLUME_ROOT {
    UPDT_VOLUME_PRIVATE, // only root may write it
    UPDT_VOLUME_STICKY,  // others may add entries, but only root may remove or rename root's
    UPDT_VOLUME_SHARED,  // others may remove or rename root's entries: nothing of root's is safe there
};
UPDT_VOLUME_ROOT UPDTVolumeRootKind(const char *volume);

// The temporary name of a replacement of path under the run lock or the
// boot lock (VLIBCFileReplaceBeginFixed): ".NAME.new" beside it.
std::string UPDTFixedTemporary(const std::string &path);
// Whether what stands at path may be one of the program's own: root's
// directory or file (a kept name is a second link of the file it keeps; the
// removal empties only a file with no other name). A user's
// object is left alone (where others may move root's entries the program
// stages nothing; with the sticky bit no user can move them).
bool UPDTProgramsOwn(const std::string &path);
// Removes what an interrupted run left at the temporary names (the fixed
// one, and ".NAME." and six random letters and digits, the temporary name
// of a writer where others may add names) and the second names
// (UPDTKeptName) of the named files of dir, when it may be the program's
// own (UPDTProgramsOwn); a file with data is emptied and synced first.
// Only for names whose writers are serialised by the run lock or the boot
// lock: a writer's random name is cleared, not passed over.
void UPDTClearTemporaries(const std::string &dir, std::initializer_list<const char *> names);
// Removes what an interrupted run left set aside beside the named files of
// dir (".NAME." and twelve random characters: what was taken away from
// there, cut off before it was taken apart), when it is root's: a
// directory, or a file with no other name.
void UPDTClearSetAside(const std::string &dir, std::initializer_list<const char *> names);

// umount of a mount point ("-f" in a network installation, "-R" otherwise);
// the command's exit status. A mount that a failed command leaves is
// unmounted directly.
int UPDTUmount(const char *mountPoint);
// Mounts device at UPDT_ROOT_MOUNT: 0, or the failing command's exit status.
#define UPDT_ROOT_MOUNT "/tmpRoot"
int UPDTMountRootPartition(const char *device);

// Unmounts UPDT_ROOT_MOUNT with UPDTUmount when it goes out of scope (when
// active), whether or not anything was mounted there.
class UPDTRootUnmount {
public:
    explicit UPDTRootUnmount(bool active = true) : active_(active) {}
    UPDTRootUnmount(const UPDTRootUnmount &) = delete;
    UPDTRootUnmount &operator=(const UPDTRootUnmount &) = delete;
    ~UPDTRootUnmount()
    {
        if (active_)
            UPDTUmount(UPDT_ROOT_MOUNT);
    }

private:
    bool active_;
};
