/*
 * Keeps one lock table per thread, built on first request from a fixed list of lock file paths and
 * bit numbers, and stored under a thread-specific key. A static object's constructor creates that
 * key, with a destructor that closes the table's streams and frees it when the thread exits. The
 * same constructor registers a fork handler that closes the streams a child inherits. Every loop
 * over a table stops at its last row, whose bit is zero.
 */
#include "vlib_internal.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>

#define VLIB_LOCK_DIR "/run/vornsdk/lock/"

namespace {

constexpr struct {
    const char *path;
    unsigned bit;
} kLockFiles[] = {
    {VLIB_LOCK_DIR "lock_vorninfo", 11},      {VLIB_LOCK_DIR "lock_pw", 4},
    {VLIB_LOCK_DIR "lock_gr", 5},             {VLIB_LOCK_DIR "lock_rc", 7},
    {VLIB_LOCK_DIR "lock_host", 8},           {VLIB_LOCK_DIR "lock_smb", 6},
    {VLIB_LOCK_DIR "lock_exports", 9},        {VLIB_LOCK_DIR "lock_nw", 10},
    {VLIB_LOCK_DIR "lock_apple", 12},         {VLIB_LOCK_DIR "lock_snmp", 13},
    {VLIB_LOCK_DIR "lock_win", 14},           {VLIB_LOCK_DIR "lock_tapebkp", 15},
    {VLIB_LOCK_DIR "lock_connect", 16},       {VLIB_LOCK_DIR "lock_usbidmap", 17},
    {VLIB_LOCK_DIR "lock_duseruid", 18},      {VLIB_LOCK_DIR "lock_dusergid", 19},
    {VLIB_LOCK_DIR "lock_fstab", 20},         {VLIB_LOCK_DIR "lock_hotswap", 21},
    {VLIB_LOCK_DIR "lock_space", 22},         {VLIB_LOCK_DIR "lock_ttys1", 23},
    {VLIB_LOCK_DIR "lock_srvmgr", 24},        {VLIB_LOCK_DIR "lock_vornmount", 25},
    {VLIB_LOCK_DIR "lock_lunbkptask", 26},    {VLIB_LOCK_DIR "lock_lunbkp_env", 27},
    {VLIB_LOCK_DIR "lock_pkg", 28},           {VLIB_LOCK_DIR "lock_ftp_currlog", 29},
    {VLIB_LOCK_DIR "lock_sshd_refernce", 30}, {VLIB_LOCK_DIR "lock_sftp_currlog", 31},
};
// Row count; each table gets one row more, the zero-bit terminator.
constexpr size_t kRows = sizeof kLockFiles / sizeof kLockFiles[0];

pthread_key_t gLockKey;
// Set only when the key was created; every use of gLockKey checks it first.
bool gLockKeyMade = false;

// Closes the open lock streams of a table and clears their state.
void CloseLockStreams(FILE_LOCK_ENTRY *table)
{
    // Bits run from 1u << 4 to 1u << 31, none of them zero, so only the terminator row ends the
    // loop.
    for (FILE_LOCK_ENTRY *e = table; e->bit; ++e) {
        if (e->stream)
            fclose(e->stream);
        e->stream = nullptr;
        e->state1 = 0;
        e->state2 = 0;
    }
}

// Key destructor, run at thread exit for a thread whose table was stored.
void DestroyLockTable(void *table)
{
    CloseLockStreams(static_cast<FILE_LOCK_ENTRY *>(table));
    free(table);
}

// A forked child must not hold the locks of the thread that forked it.
void DropLocksInChild()
{
    if (!gLockKeyMade)
        return;
    if (auto *table = static_cast<FILE_LOCK_ENTRY *>(pthread_getspecific(gLockKey)))
        CloseLockStreams(table);
}

// Runs before main wherever this unit is linked in.
struct LockTableSetup {
    LockTableSetup()
    {
        int rc = pthread_key_create(&gLockKey, DestroyLockTable);
        if (rc) {
            errno = rc;
            VLIB_LOG(LOG_ERR, "Failed to create key (%m)");
        } else {
            gLockKeyMade = true;
        }
        // Registered even when the key failed; the handler then does nothing.
        rc = pthread_atfork(nullptr, nullptr, DropLocksInChild);
        if (rc) {
            errno = rc;
            VLIB_LOG(LOG_ERR, "Failed to register fork handler (%m)");
        }
    }
} gLockTableSetup;

} // namespace

FILE_LOCK_ENTRY *VLIBCFileLockTableGet(void)
{
    if (gLockKeyMade) {
        if (void *table = pthread_getspecific(gLockKey))
            return static_cast<FILE_LOCK_ENTRY *>(table);
    }
    // calloc leaves every stream null and every state zero.
    auto *table = static_cast<FILE_LOCK_ENTRY *>(calloc(kRows + 1, sizeof(FILE_LOCK_ENTRY)));
    if (!table) {
        VLIB_LOG(LOG_ERR, "Failed to create lock table (%m)");
        VLIB_FAIL(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    for (size_t i = 0; i < kRows; ++i) {
        table[i].path = kLockFiles[i].path;
        // A listed number becomes a mask: 4 gives 1u << 4, that is 16.
        table[i].bit = 1u << kLockFiles[i].bit;
    }
    table[kRows].path = "";
    table[kRows].bit = 0;
    // Without a key the table cannot be stored (EINVAL, as for a bad key).
    int rc = gLockKeyMade ? pthread_setspecific(gLockKey, table) : EINVAL;
    if (rc) {
        errno = rc;
        VLIB_LOG(LOG_ERR, "Failed to set thread specific data (%m)");
        VLIB_FAIL(rc == ENOMEM ? VLIB_ERR_OUT_OF_MEMORY : VLIB_ERR_SYSTEM);
        // Nothing was stored, so the next call builds a fresh table again.
        free(table);
        return nullptr;
    }
    return table;
}
