/*
 * Platform library of the appliance: error record, key=value files, string
 * lists, process execution, checksum manifests, boot device access, hardware
 * queries, volume paths and service records.
 *
 * Usable from C and C++. Routines return an int (0 or a count on success,
 * -1 or a code on failure) and record why they failed in the process-wide
 * error record (VLIBCErrGet and friends).
 */
#ifndef VLIB_H
#define VLIB_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error record ------------------------------------------------------ */

#define VLIB_ERR_BUFFER_TOO_SMALL 0x0100
#define VLIB_ERR_OUT_OF_MEMORY 0x0200
#define VLIB_ERR_NOT_FOUND 0x0700
#define VLIB_ERR_EXISTS 0x0800
#define VLIB_ERR_OPEN 0x0900
#define VLIB_ERR_READ 0x0A00
#define VLIB_ERR_WRITE 0x0B00
#define VLIB_ERR_BAD_PARAMETER 0x0D00
/* A boot partition not mounted: the boot lock was not released in time. */
#define VLIB_ERR_BUSY 0x1000
/* A boot partition not mounted: its file system has errors e2fsck -p does
 * not repair. */
#define VLIB_ERR_NEEDS_REPAIR 0x1100
#define VLIB_ERR_KEY_NOT_FOUND 0x2000
#define VLIB_ERR_SEEK 0x2600
#define VLIB_ERR_STAT 0x2700
#define VLIB_ERR_RENAME 0x2800
#define VLIB_ERR_SYSTEM 0x2A00
#define VLIB_ERR_CHECKSUM_NO_DIR 0x3100
#define VLIB_ERR_CHECKSUM_POSITION 0x3200
#define VLIB_ERR_CHECKSUM_MISMATCH 0x3800
#define VLIB_ERR_MKDIR 0x3C00
#define VLIB_ERR_JSON 0x4000
#define VLIB_ERR_PIPE 0x8100
#define VLIB_ERR_FORK 0x9700
#define VLIB_ERR_NOT_DIR 0xA100
#define VLIB_ERR_DUMP_OVERFLOW 0xBF00
#define VLIB_ERR_POPEN_STREAM 0xE300

void VLIBCErrSet(int code, const char *file, int line);
int VLIBCErrGet(void);
const char *VLIBCErrGetFile(void);
int VLIBCErrGetLine(void);
int VLIBCErrorLogSet(const char *path, const char *text);

/* ---- Whole-file replacement -------------------------------------------- */

/* A file is replaced whole: the new content is written under a temporary
 * name in the file's own directory, made durable, and renamed over the
 * final name; then the directory is synced. The name thus always holds the
 * old file or the new one, never part of either. A set of files is replaced
 * by sealing every member before publishing the first, the member that
 * vouches for the others (a manifest) last, and syncing the directory once
 * (VLIBCDirSync: its whole file system, since on one without a journal a
 * file renamed over frees its inode outside the directory).
 * A replacement that is not published leaves no temporary file behind. */
typedef struct VLIB_REPLACE {
    int fd;             /* the temporary file, open for writing until sealed */
    int dirfd;          /* the directory of the file */
    int state;          /* 0 unused, 1 writing, 2 sealed, 3 published */
    char path[4096];    /* the final path */
    char temp[4096];    /* the temporary path */
} VLIB_REPLACE;

/* The temporary name is ".NAME." and six random letters, created
 * exclusively: no other writer of the same file can take or guess it, so
 * any number of processes may replace one file at once (one update may be
 * lost, never the file). */
int VLIBCFileReplaceBegin(VLIB_REPLACE *r, const char *path, mode_t mode);
/* The temporary name is ".NAME.new", whatever stands there (what a killed
 * writer left) removed first, so that a crash leaves at most one temporary
 * file per name and the next writer clears it. Only for a writer that holds
 * a lock serialising every writer of the name, in a directory where no
 * other user can rename or remove its entries. */
int VLIBCFileReplaceBeginFixed(VLIB_REPLACE *r, const char *path, mode_t mode);
int VLIBCFileReplaceSeal(VLIB_REPLACE *r);
int VLIBCFileReplacePublish(VLIB_REPLACE *r);
/* Publishes as VLIBCFixedPlace places: whatever stands at the final name gives
 * way in one step (for a fixed name in a directory that others may write). */
int VLIBCFileReplacePlace(VLIB_REPLACE *r);
int VLIBCFileReplaceCommit(VLIB_REPLACE *r);
void VLIBCFileReplaceEnd(VLIB_REPLACE *r);
int VLIBCDirSync(const char *dir);

/* ---- Fixed names in directories that others may write (/tmp) ----------- */

/* Such a name is never followed when it is a link and never opened in a way
 * that blocks on a FIFO. A file there is reused only when it is a regular
 * file of this process's owner with a single link; anything else at the name
 * gives way, in one step, to a file made exclusively under a name no one can
 * guess, and is removed (a directory with its content, of any depth, never
 * entering another mount). VLIBCFixedPlace puts such an object of the
 * caller's at the name. */
int VLIBCFixedOpen(const char *path, int flags, mode_t mode);
int VLIBCFixedRemove(const char *path);
int VLIBCFixedPlace(const char *temp, const char *path);
int VLIBCFixedIsOwn(const char *path);
int VLIBCFixedDirMake(const char *path, mode_t mode);
/* 1 when users other than the process's owner may add, remove or rename
 * entries of the directory at path (its owner, group and other write bits,
 * and its access-control list); 0 otherwise, and when nothing is there. */
int VLIBCDirOthersMayWrite(const char *path);

/* ---- Key=value files --------------------------------------------------- */

#define VLIB_KV_FORMAT "%s=%s\n"
#define VLIB_KV_FORMAT_QUOTED "%s=\"%s\"\n"
#define VLIB_PLATFORM_CONF "/etc.defaults/vorninfo.conf"

int VLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags);
int VLIBCFileLineKeyMatch(char *line, const char *key);
int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format);
int VLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int absent);
int VLIBCFileTouch(const char *path);
int VLIBCFileExist(const char *path);
int VLIBCStrTrimSpace(char *src, char *dst);

int VLIBCConfKeyIsYes(const char *key);
int VLIBCConfIsUsbBox(void);
int VLIBCConfSupportRaid(void);
int VLIBCConfSupportUart2(void);
int VLIBCConfSupportDualHead(void);

typedef struct FILE_LOCK_ENTRY {
    FILE *stream;
    const char *path;
    uint32_t bit;
    int32_t state1;
    int32_t state2;
} FILE_LOCK_ENTRY;

FILE_LOCK_ENTRY *VLIBCFileLockTableGet(void);
int VLIBCFileLockReleaseAll(void);

/* ---- String lists ------------------------------------------------------ */

/* One heap block: this header, the element pointers growing up from it and
 * the strings packed down from the block's end. */
typedef struct VLIBSZLIST {
    int32_t cbSize;
    int32_t nItem;
    int32_t cbFree;
    int32_t nMode;
    char *pszStrArea;
    char *pszEmpty;
    char *rgszItem[];
} VLIBSZLIST;

VLIBSZLIST *VLIBCListAlloc(int size);
void VLIBCListFree(VLIBSZLIST *list);
void VLIBCListClear(VLIBSZLIST *list);
const char *VLIBCListGet(VLIBSZLIST *list, int index);
int VLIBCListFind(VLIBSZLIST *list, const char *str);
int VLIBCListInsert(VLIBSZLIST **plist, int index, const char *str);
int VLIBCListPush(VLIBSZLIST **plist, const char *str);
char *VLIBCListRemove(VLIBSZLIST *list, int index);
VLIBSZLIST *VLIBCListExpand(VLIBSZLIST *list);
int VLIBCListDumpToStr(VLIBSZLIST *list, const char *sep, char *buf, int size);

/* ---- Process execution ------------------------------------------------- */

#define VLIB_FORK_STDIO_NULL 0x01   /* stdin, stdout, stderr on /dev/null */
#define VLIB_FORK_DROP_LOCKS 0x02   /* close inherited lock files */
#define VLIB_FORK_CLOSE_FDS 0x04    /* as 0x02, and close every fd from 3 up */
#define VLIB_FORK_CLEAR_ENV 0x08    /* empty environment except PATH */
#define VLIB_FORK_CHDIR_ROOT 0x10   /* working directory "/" */
#define VLIB_FORK_SETSID 0x20       /* new session */
#define VLIB_FORK_DAEMON 0x40       /* double fork; the caller gets 1 */
#define VLIB_FORK_RESET_NICE 0x80   /* nice value back to 0 */
#define VLIB_EXEC_DEFAULT 0xbb
#define VLIB_EXEC_KEEP_CWD 0xab

int VLIBCProcFork(int flags);
int VLIBCExecl(const char *path, int flags, ...) __attribute__((sentinel));
int VLIBCExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4);
int VLIBCProcForkCloseIO(void);
FILE *VLIBCPopen(const char *path, const char *mode, ...) __attribute__((sentinel));
FILE *VLIBCPopenv(const char *path, const char *mode, char *const argv[]);
int VLIBCPclose(FILE *stream);
char *VLIBCProcFgets(char *buf, int size, FILE *fp);
ssize_t VLIBCProcWrite(int fd, const void *buf, size_t len);

/* ---- Volume paths and file systems ------------------------------------ */

#define VOL_TYPE_INTERNAL 0x01
#define VOL_TYPE_X 0x02
#define VOL_TYPE_USB 0x04
#define VOL_TYPE_SATA 0x08
#define VOL_TYPE_GLUSTER 0x40

typedef struct VOL_PATH_INFO {
    int32_t nVolume;
    int32_t nType;   /* one VOL_TYPE_ bit */
} VOL_PATH_INFO;

/* File-system information of one mount point. */
typedef struct FS_INFO {
    char szMountPath[256];
    char szDevice[256];
    uint64_t cbAvail;   /* bytes available to unprivileged users */
    uint64_t cbTotal;
    int32_t nStatus;    /* 1 read-write, 2 read-only or corrupt */
    int32_t nFSType;
    uint64_t nFreeInodes;
    uint64_t nTotalInodes;
} FS_INFO;

#define FS_MOUNT_RW 0x01
#define FS_MOUNT_RO 0x02

typedef struct FS_PATH_FILTER {
    const char *szPrefix;   /* NULL: any mount point */
    int32_t nMountMode;     /* 0: any mount, else FS_MOUNT_ bits */
} FS_PATH_FILTER;

int VLIBCVolumePathParse(const char *path, VOL_PATH_INFO *out);
uint64_t VLIBCFSGetFSAvailSize(const char *path);
int VLIBCFSInfoGetAll(VLIBSZLIST *paths, FS_INFO ***out);
int VLIBCFSInfoGet(const char *path, FS_INFO **out);
void VLIBCFSInfoFree(FS_INFO *info);
int VLIBCFSPathEnum(const FS_PATH_FILTER *filter, VLIBSZLIST **plist);
int VORNFSMkdirP(const char *path, char **failed, int replace, int uid, int gid, int mode);

/* ---- System disk ------------------------------------------------------- */

int VLIBCDiskSysDevicePathGet(char *buf, int size);
long VLIBCDiskPartitionInfoGet(int partition, const char *disk, unsigned long *start,
                               unsigned long *type);

/* ---- Checksum manifest and patch file list ---- */

/* The checksum routines return these codes rather than recording them. */
int VLIBCChecksumVerify(const char *dir);
int VLIBCChecksumSample(const char *path, long *position, long *sum, long *size);
/* The same for path relative to the directory dirfd (AT_FDCWD: the current
 * one). Neither follows a symbolic link at the end of the path, and neither
 * blocks: an object that is no longer the one examined is not read. */
int VLIBCChecksumSampleAt(int dirfd, const char *path, long *position, long *sum, long *size);

/* A manifest ("checksum.vorn") is read in pieces of at most
 * VLIB_CHECKSUM_LINE_MAX - 1 characters. A line starting with "#" is the
 * trailer and ends it; any other is an entry. */
#define VLIB_CHECKSUM_MANIFEST "checksum.vorn"
#define VLIB_CHECKSUM_LINE_MAX 512

/* The five fields of an entry line as text, each cut to its width. */
typedef struct VLIB_CHECKSUM_ENTRY {
    char szSum[16];      /* checksum word: first word of "cksum -o 3" */
    char szSize[16];     /* size word: its second word, the size in bytes */
    char szName[256];    /* relative to the manifest's directory */
    char szPosition[16]; /* size plus sample position */
    char szSample[16];   /* sample sum */
} VLIB_CHECKSUM_ENTRY;

/* The trailer's sums of sizes, position fields and sample sums. */
typedef struct VLIB_CHECKSUM_TRAILER {
    long nSizes;
    long nPositions;
    long nSamples;
} VLIB_CHECKSUM_TRAILER;

/* 0, or VLIB_ERR_CHECKSUM_MISMATCH for a malformed line (and for an entry
 * whose name is absolute or has a ".." component); VLIB_ERR_BAD_PARAMETER
 * for a null argument. They record nothing. */
int VLIBCChecksumEntryParse(const char *line, VLIB_CHECKSUM_ENTRY *entry);
int VLIBCChecksumTrailerParse(const char *line, VLIB_CHECKSUM_TRAILER *trailer);

#define VLIB_PATCH_NAME_SLOT 64 /* bytes of one slot of the patch file list */
int VLIBCSystemPatchFileGet(const char *dir, char names[][VLIB_PATCH_NAME_SLOT], int capacity,
                            int *count);

#define VLIB_ENUM_DIRS 0x40
#define VLIB_ENUM_FILES 0x80
int VLIBCFileEnumDir(const char *dir, VLIBSZLIST **plist, int flags);

/* ---- Boot device access ---- */

/* One System V semaphore (value 1 when free) serialises every process that
 * touches the boot partitions; the install flag counts the installers. A
 * take waits at most ten minutes for the holder; a mount whose lock was not
 * released within that time fails without mounting (VLIB_ERR_BUSY). */
#define VORN_BOOT_SEM_KEY 0x7257127
#define VORN_BOOT_INSTALL_FLAG "/proc/sys/kernel/vorn_install_flag"
#define VORN_BOOT_MOUNT_POINT "/tmp/bootmnt"
#define VORN_BOOT1_DEVICE "/dev/vornboot1"
#define VORN_BOOT2_DEVICE "/dev/vornboot2"

int VORNBootSemGet(int *semid);
int VORNBootLock(void);
int VORNBootUnlock(void);
int VORNBootSemSignal(void);
int VORNBootInstallFlagSupported(void);
int VORNBootMount(const char *dev, int op);
int VORNBoot1Mount(void);
int VORNBoot2Mount(void);
int VORNBoot1Umount(void);
int VORNBoot2Umount(void);
int VORNBootDeviceMount(const char *dev, const char *mountpoint);

/* ---- Service configuration records ---- */

/* A service's record is its base file merged with its override and run-time
 * files (layers 0, 1, 2). Objects handed out are json-c references that the
 * caller releases with json_object_put. */
struct json_object;

#define VLIB_SERVICECFG_BASE 0
#define VLIB_SERVICECFG_OVERRIDE 1
#define VLIB_SERVICECFG_RUNTIME 2

/* One string array of a record each; single values, not a mask. */
typedef enum CONFIG_INFO_KIND {
    CONFIG_INFO_VOLUME = 0x001,
    CONFIG_INFO_SHARE = 0x002,
    CONFIG_INFO_UPSTART = 0x004,
    CONFIG_INFO_SYSV = 0x008,
    CONFIG_INFO_REQUIRED_SERVICE = 0x010,
    CONFIG_INFO_CONFLICT_SERVICE = 0x020,
    CONFIG_INFO_FIREWALL = 0x040,
    CONFIG_INFO_CUSTOM = 0x080,
    CONFIG_INFO_REQUEST_SERVICE = 0x100
} CONFIG_INFO_KIND;

int VLIBCServiceCfgConfigPathGet(int layer, const char *service, char *path, int size);
int VLIBCServiceCfgValidate(const char *path);
int VLIBCServiceCfgEnum(VLIBSZLIST **plist);
int VLIBCServiceEnum(VLIBSZLIST **plist);
struct json_object *VLIBCServiceCfgLayerObjectGet(const char *service, int layer);
struct json_object *VLIBCServiceCfgRootObjectGet(const char *service);
int VLIBCServiceCfgObjectWrite(const char *path, struct json_object *obj);
int VLIBCServiceCfgRootObjectSet(const char *service, struct json_object *obj, int layer);
int VLIBCServiceCfgStringValueGet(const char *service, const char *member, char *buf, int size);
int VLIBCServiceIsPackage(const char *service);
int VLIBCServiceCfgListGetFromArray(struct json_object *obj, const char *member,
                                    VLIBSZLIST **plist);
int VLIBCServiceCfgConfigInfoGet(const char *service, int kind, VLIBSZLIST **plist);
int VLIBCServiceCfgConfigInfoSet(const char *service, int kind, VLIBSZLIST *list);

/* ---- Hardware queries -------------------------------------------------- */

#define VLIB_BIOS_DEVICE "/dev/vornbios"
/* Requests of the BIOS driver: a controller command (VLIB_BIOS_COMMAND, on
 * models without the serial line) and the board query (no argument). */
#define VLIB_BIOS_IOCTL_COMMAND 0xC0904B01u
#define VLIB_BIOS_IOCTL_BOARD 0xC0044BDAu

typedef struct VLIB_BIOS_COMMAND {
    int64_t command;
    int64_t length;
    char data[128];
} VLIB_BIOS_COMMAND;

/* Controller commands that switch the power-restore (RC power) setting. */
#define VLIB_UART2_RCPOWER_ON 0x5500
#define VLIB_UART2_RCPOWER_OFF 0x5600

int VLIBCHwVersionGet(char *buf, int size);
int VLIBCExternalHwRevisionGet(char *buf, int size);
int VLIBCBiosOpen(void);
int VLIBCUart2CommandSend(int command, int length, const char *data);
void VLIBCBannerPrint(void);

#ifdef __cplusplus
}
#endif

#endif /* VLIB_H */
