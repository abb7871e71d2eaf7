/*
 * Builds a simulated appliance inside the current process. It moves into a private mount namespace
 * and mounts a tmpfs work directory holding an overlay of the build machine's "/". It then mounts
 * the appliance's own tmpfs file systems on that overlay, all made shared so that a running
 * appliance also sees mounts made later. Scenario's setters add configuration files, volumes, ext2
 * boot and system partitions on loop devices, a serial pseudo-terminal and supervisor settings;
 * each does nothing once a step has failed, because Impl::fail keeps the first error and ok()
 * turns false. recordDevices must precede the images it is to record, and startBlockLog must
 * precede blockLog; accessors read files back after a run.
 */
#include "impl.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace sim {

using namespace detail;

namespace {

// Moves the process into a private mount namespace, once.
bool isolate(std::string &err)
{
    // The flag lives for the whole process, so a second Scenario in the same process reuses the
    // namespace made by the first.
    static bool done = false;
    if (done)
        return true;
    if (::unshare(CLONE_NEWNS) != 0) {
        err = errnoText("unshare(CLONE_NEWNS)");
        return false;
    }
    // Making every mount under "/" private keeps the mounts that follow from propagating back into
    // the build machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        err = errnoText("make / rprivate");
        return false;
    }
    done = true;
    return true;
}

// What host programs need of /etc to run.
const char *const kHostEtc[] = {"ld.so.cache", "passwd", "group", "nsswitch.conf",
                                "localtime", "hosts"};

// installCksum writes this script as the root's /usr/bin/cksum: "-o 3" is dropped, any other -o
// value exits with status 1, and all other arguments pass unchanged to the real program saved
// under /usr/libexec/vornsim.
const char kCksumStandIn[] = R"(#!/bin/sh
# cksum of the appliance: "-o 3" selects the POSIX checksum.
if [ "$1" = "-o" ]; then
    if [ "$2" != 3 ]; then
        echo "cksum: algorithm $2 is not supported here" >&2
        exit 1
    fi
    shift 2
fi
exec /usr/libexec/vornsim/cksum "$@"
)";

// cp of the appliance as it would copy onto a boot partition if its copies
// went in place over blocks made durable first (VORNSIM_BOOT_COPY=in-place,
// for measuring that write order): a copy into an empty regular file under
// the boot mount point (the program's temporary file, durable empty) writes
// zeros of the source's length and syncs the file and its file system, so
// that the file's blocks and block map are on disk, then writes the data
// over them without truncating and syncs the file; cp -a's attributes
// follow. Any other copy is the real cp's.
const char kInPlaceCopy[] = R"(#!/bin/sh
real=/usr/libexec/vornsim/cp
from= to=
if [ $# -eq 3 ] && { [ "$1" = -f ] || [ "$1" = -af ]; }; then
    from=$2 to=$3
fi
case "$to" in
/tmp/bootmnt/*) ;;
*) exec $real "$@" ;;
esac
if [ -L "$to" ] || [ ! -f "$to" ] || [ -s "$to" ] || [ ! -f "$from" ]; then
    exec $real "$@"
fi
size=$(stat -L -c %s "$from") || exit 1
head -c "$size" /dev/zero | dd of="$to" bs=64k conv=notrunc,fsync status=none || exit 1
sync -f "$to" || exit 1
dd if="$from" of="$to" bs=64k conv=notrunc,fsync status=none || exit 1
if [ "$1" = -af ]; then
    chown --reference="$from" "$to" && chmod --reference="$from" "$to" && touch -r "$from" "$to" || exit 1
fi
)";

// A character device that seedRoot creates under /dev, given by its major and minor numbers.
struct Node {
    const char *name;
    unsigned major, minor;
};
const Node kDevNodes[] = {{"null", 1, 3},    {"zero", 1, 5}, {"full", 1, 7},
                          {"random", 1, 8},  {"urandom", 1, 9}, {"tty", 5, 0}};

} // namespace

// The machine is stopped before any mount goes, since a run may still use them. Popping from the
// back releases mounts newest first, so a mount made inside an earlier one (the /dev/ttyS1 bind
// inside the /dev tmpfs) goes before the one it sits in.
Scenario::Impl::~Impl()
{
    machine.stop();
    while (!mounts.empty())
        mounts.pop_back();
}

// Only the first failure is stored and printed, so error() names the cause rather than a later
// consequence; it always returns false so callers can write "return fail(...)".
bool Scenario::Impl::fail(const std::string &what)
{
    if (error.empty()) {
        error = what;
        std::fprintf(stderr, "vornsim: %s\n", what.c_str());
    }
    return false;
}

bool Scenario::Impl::failErrno(const std::string &what)
{
    return fail(errnoText(what));
}

// A directory of the root to mount on, which must not lead out of the root
// through a symbolic link.
bool Scenario::Impl::mountPoint(const std::string &path)
{
    // realpath resolves every symbolic link. If its result differs from in(path), some component
    // is a link, possibly one leading out of the root, and the mount is refused. A failure of
    // makeDirs is reported the same way as a failure of realpath.
    char real[PATH_MAX];
    if (!makeDirs(root, path) || !::realpath(in(path).c_str(), real))
        return failErrno("mkdir " + in(path));
    if (in(path) != real)
        return fail("mount point " + in(path) + " resolves to " + real);
    return true;
}

bool Scenario::Impl::mountTmpfs(const std::string &path, const std::string &data)
{
    if (!mountPoint(path))
        return false;
    // The mount is kept in mounts for the scenario's lifetime and made shared so that mounts later
    // made beneath it also reach a running appliance.
    Mount m = Mount::make("tmpfs", in(path), "tmpfs", 0, data);
    if (!m)
        return failErrno("mount tmpfs on " + in(path));
    mounts.push_back(std::move(m));
    return share(in(path));
}

// An ext4 file system as mkfs.ext4 makes it by default (5 % of its blocks
// reserved for root) on a loop device, of which exactly `bytes` (whole
// blocks) are available to programs: the image is made larger, for the
// metadata, the journal and the reserved blocks, and trimExt4 takes the
// surplus.
bool Scenario::Impl::mountExt4(const std::string &path, uint64_t bytes)
{
    if (!mountPoint(path))
        return false;
    // The image name comes from the path: "/volume1" gives "volume1.img" and "/a/b" gives
    // "a-b.img".
    std::string name = path.substr(1);
    std::replace(name.begin(), name.end(), '/', '-');
    const std::string image = work.path() + "/images/" + name + ".img";
    // The first image leaves room for metadata, journal and reserved blocks: for 256 MiB requested
    // it is 256 + 32 + 16 = 304 MiB.
    uint64_t size = bytes + bytes / 8 + 16 * MiB;
    for (int attempt = 0; attempt < 3; attempt++) {
        {
            vlib::Fd fd(::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
                return failErrno("create " + image);
        }
        if (runHost({sbinProgram("mkfs.ext4"), "-q", "-F", image}) != 0)
            return fail("mkfs.ext4 " + image + " failed");
        Loop lo = attachImage(name + ".img");
        if (!lo)
            return false;
        // No zeroing of inode tables in the background, behind a run's back.
        Mount m = Mount::make(lo.node(), in(path), "ext4", 0, "noinit_itable");
        if (!m)
            return failErrno("mount " + lo.node() + " on " + in(path));
        struct statvfs st;
        if (::statvfs(in(path).c_str(), &st) != 0)
            return failErrno("statvfs " + in(path));
        // Rounds up to whole blocks: with 4096-byte blocks, 256 MiB gives 65536 blocks, and 1000
        // bytes would give 1.
        const uint64_t wanted = (bytes + st.f_bsize - 1) / st.f_bsize;
        // Only when enough is available are the loop device and mount kept; otherwise lo and m are
        // dropped at the end of this iteration and the image is truncated and made again, larger.
        if (st.f_bavail >= wanted) {
            volumeLoops.push_back(std::move(lo));
            mounts.push_back(std::move(m));
            if (recorder)
                recordedVolumes.push_back(in(path));
            return trimExt4(path, wanted * st.f_bsize) && share(in(path));
        }
        // Grows by twice the shortfall plus 1 MiB: 100 blocks of 4096 bytes short adds 819200 +
        // 1048576 bytes. Three sizes are tried before giving up.
        size += (wanted - st.f_bavail) * st.f_bsize * 2 + MiB;
    }
    return fail("cannot make " + std::to_string(bytes) + " bytes available on an ext4 volume");
}

// Takes what an ext4 volume has available beyond `bytes` with a file in its
// "lost+found", where programs of the appliance do not look; allocating it
// may take a few blocks of metadata, hence the rounds.
bool Scenario::Impl::trimExt4(const std::string &path, uint64_t bytes)
{
    const std::string filler = in(path) + "/lost+found/vornsim-surplus";
    vlib::Fd fd(::open(filler.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        return failErrno("create " + filler);
    // Free space is measured again each round, since growing or shrinking the filler can also take
    // or free metadata blocks; sixteen rounds without an exact match count as a failure.
    for (int round = 0; round < 16; round++) {
        struct statvfs st;
        struct stat fs;
        if (::statvfs(in(path).c_str(), &st) != 0 || ::fstat(fd.get(), &fs) != 0)
            return failErrno("statvfs " + in(path));
        // With 4096-byte blocks, 40 blocks available beyond the target gives surplus 163840; a
        // round that overshoots by one block gives -4096.
        const int64_t surplus = static_cast<int64_t>(st.f_bavail * st.f_bsize) - static_cast<int64_t>(bytes);
        if (surplus == 0)
            return true;
        // A positive surplus extends the filler from its current end by that amount; a negative
        // one shrinks it by that amount, never below zero.
        const int rc = surplus > 0 ? ::fallocate(fd.get(), 0, fs.st_size, surplus)
                                   : ::ftruncate(fd.get(), std::max<int64_t>(0, fs.st_size + surplus));
        if (rc != 0)
            return failErrno("size " + filler);
    }
    return fail("cannot make exactly " + std::to_string(bytes) + " bytes available on " + in(path));
}

// A loop device on an image file of the work directory: through the
// recording block device once there is one, directly otherwise.
Loop Scenario::Impl::attachImage(const std::string &name)
{
    // With a recorder the image is reached through recorder.path(name), so its writes pass through
    // the recording device; anything attached before recordDevices stays direct.
    const std::string image = recorder ? recorder.path(name) : work.path() + "/images/" + name;
    Loop lo = Loop::attach(image, bool(recorder));
    if (!lo)
        failErrno("attach a loop device to " + image);
    return lo;
}

// A mount of the root that a running appliance is to see too: shared, so
// that what is mounted on it later reaches the appliance's copy.
bool Scenario::Impl::share(const std::string &target)
{
    // A shared mount passes mounts made under it to the copies of it in other namespaces, such as
    // the one a running appliance uses.
    if (::mount(nullptr, target.c_str(), nullptr, MS_SHARED, nullptr) != 0)
        return failErrno("make " + target + " shared");
    return true;
}

bool Scenario::Impl::makeNode(const std::string &path, mode_t mode, dev_t dev)
{
    ::unlink(in(path).c_str());
    // The unlink lets an existing node be replaced, since mknod refuses an existing path; chmod
    // then sets the permission bits exactly, as mknod's mode is reduced by the umask.
    if (::mknod(in(path).c_str(), mode, dev) != 0 || ::chmod(in(path).c_str(), mode & 07777) != 0)
        return failErrno("mknod " + in(path));
    return true;
}

void Scenario::Impl::setup()
{
    // The constructor cannot report failure, so a failure here only sets error, and callers learn
    // of it through ok() and error().
    std::string err;
    if (!isolate(err))
        fail(err);
    else if (mountRoot())
        seedRoot();
}

// The work directory (a tmpfs) and in it the root: an overlay of the build
// machine's "/" with the appliance's own file systems mounted on it.
bool Scenario::Impl::mountRoot()
{
    work = TempDir::make("/tmp/vornsim.");
    if (!work)
        return failErrno("mkdtemp /tmp/vornsim.XXXXXX");
    const std::string &w = work.path();
    // Everything the scenario makes, images included, lives on this tmpfs of mode 0700.
    workMount = Mount::make("tmpfs", w, "tmpfs", 0, "mode=0700");
    if (!workMount)
        return failErrno("mount tmpfs on " + w);
    if (!share(w))
        return false;
    root = w + "/root";
    kernel = w + "/kernel";
    scratch = w + "/mnt";
    for (const char *sub : {"/root", "/kernel", "/mnt", "/upper", "/ovl", "/images"})
        if (!makeDirs(w, sub))
            return failErrno("mkdir " + w + sub);
    // With lowerdir=/, the root shows the build machine's files, while writes land in upper on the
    // work tmpfs and leave the host's files unchanged.
    rootMount = Mount::make("overlay", root, "overlay", 0,
                            "lowerdir=/,upperdir=" + w + "/upper,workdir=" + w + "/ovl");
    if (!rootMount)
        return failErrno("mount overlay on " + root);
    // share(root) comes first so that the tmpfs mounts below reach the appliance too. The /etc
    // tmpfs hides the host's /etc from the overlay, which is why seedRoot copies the files in
    // kHostEtc.
    return share(root) && mountTmpfs("/tmp", "mode=1777") && mountTmpfs("/dev", "mode=0755") &&
           mountTmpfs("/etc.defaults", "mode=0755") && mountTmpfs("/etc", "mode=0755") &&
           mountTmpfs("/var", "mode=0755") && mountTmpfs("/run", "mode=0755");
}

// What every appliance has: device nodes, what host programs need of /etc,
// /var and /run, the default kernel files and "/initrd".
bool Scenario::Impl::seedRoot()
{
    // The symlinks that follow are made without checking their results; only the device nodes can
    // fail the setup here.
    for (const Node &n : kDevNodes)
        if (!makeNode(std::string("/dev/") + n.name, S_IFCHR | 0666, makedev(n.major, n.minor)))
            return false;
    ::symlink("/proc/self/fd", in("/dev/fd").c_str());
    ::symlink("/proc/self/fd/0", in("/dev/stdin").c_str());
    ::symlink("/proc/self/fd/1", in("/dev/stdout").c_str());
    ::symlink("/proc/self/fd/2", in("/dev/stderr").c_str());

    // A file absent on the build machine is skipped; one that exists but cannot be written fails
    // the setup.
    for (const char *name : kHostEtc) {
        auto content = readFile("/", std::string("/etc/") + name);
        if (content && !writeFile(root, std::string("/etc/") + name, *content, 0644))
            return failErrno(in("/etc/") + name);
    }
    ::symlink("../proc/self/mounts", in("/etc/mtab").c_str());

    // /var/run and /var/lock below point into /run, which reboot empties and then refills with
    // /run/lock.
    for (const char *d : {"/var/log", "/var/packages", "/var/tmp", "/run/lock"})
        if (!makeDirs(root, d))
            return failErrno("mkdir " + in(d));
    ::chmod(in("/var/tmp").c_str(), 01777);
    ::symlink("../run", in("/var/run").c_str());
    ::symlink("../run/lock", in("/var/lock").c_str());

    // These are written into the kernel directory, not into the root, and are read back through
    // readKernelFile.
    if (!writeFile(kernel, "vorn_hw_version", "vornsim\n") ||
        !writeFile(kernel, "vorn_hw_revision", "") ||
        !writeFile(kernel, "vorn_install_flag", "0\n"))
        return failErrno("kernel files in " + kernel);
    if (!makeDirs(root, "/initrd"))
        return failErrno("mkdir " + in("/initrd"));
    // Only the exact value "in-place" installs the script; any other value, or none, leaves the
    // real cp in place.
    if (const char *copy = std::getenv("VORNSIM_BOOT_COPY"); copy && std::string(copy) == "in-place" &&
        !installInPlaceCopy())
        return false;
    return installCksum();
}

bool Scenario::Impl::installInPlaceCopy()
{
    // The real cp is kept at /usr/libexec/vornsim/cp, the path kInPlaceCopy execs for every copy
    // it does not handle itself; both /usr/bin/cp and /bin/cp are replaced.
    auto real = readFile("/", "/usr/bin/cp");
    if (!real)
        return failErrno("read /usr/bin/cp");
    if (!writeFile(root, "/usr/libexec/vornsim/cp", *real, 0755) ||
        !writeFile(root, "/usr/bin/cp", kInPlaceCopy, 0755) || !writeFile(root, "/bin/cp", kInPlaceCopy, 0755))
        return failErrno("install the in-place cp");
    return true;
}

// The appliance's cksum takes "-o 3" for the POSIX checksum, which is what
// the build machine's cksum prints without options: a script in its place
// drops the option and runs the real program.
bool Scenario::Impl::installCksum()
{
    auto real = readFile("/", "/usr/bin/cksum");
    if (!real)
        return failErrno("read /usr/bin/cksum");
    if (!writeFile(root, "/usr/libexec/vornsim/cksum", *real, 0755) ||
        !writeFile(root, "/usr/bin/cksum", kCksumStandIn, 0755))
        return failErrno("install the cksum stand-in");
    return true;
}

bool Scenario::Impl::writeKeyValues(const std::string &path, const KeyValues &keys)
{
    // Each pair becomes one quoted line: {"buildnumber", "7321"} gives buildnumber="7321". The
    // file is rewritten whole on each call.
    std::string text;
    for (const auto &[k, v] : keys)
        text += k + "=\"" + v + "\"\n";
    if (!writeFile(root, path, text))
        return failErrno("write " + in(path));
    return true;
}

// An ext2 image file of the work directory, filled with files and attached
// to a loop device.
Loop Scenario::Impl::ext2Image(const std::string &name, uint64_t bytes, const KeyValues &files)
{
    const std::string image = work.path() + "/images/" + name;
    {
        vlib::Fd fd(::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) {
            failErrno("create " + image);
            return {};
        }
    }
    if (runHost({sbinProgram("mkfs.ext2"), "-q", "-F", image}) != 0) {
        fail("mkfs.ext2 " + image + " failed");
        return {};
    }
    Loop lo = attachImage(name);
    if (!lo)
        return {};
    // Files are written through a temporary mount on scratch, which is unmounted before return, so
    // the loop device is left unmounted for later mounts such as bootFile's. Every failure records
    // the error and returns an empty Loop.
    Mount m = Mount::make(lo.node(), scratch, "ext2", 0);
    if (!m) {
        failErrno("mount " + lo.node() + " on " + scratch);
        return {};
    }
    for (const auto &[file, content] : files)
        if (!writeFile(scratch, file, content)) {
            failErrno("write " + file + " into " + image);
            return {};
        }
    if (m.unmount() != 0) {
        failErrno("umount " + scratch);
        return {};
    }
    return lo;
}

// Setup runs here; if it fails, every setter below that checks ok() does nothing.
Scenario::Scenario() : d_(std::make_unique<Impl>())
{
    d_->setup();
}

Scenario::~Scenario() = default;

void Scenario::version(const KeyValues &keys)
{
    if (d_->ok())
        d_->writeKeyValues("/etc.defaults/VERSION", keys);
}

void Scenario::platform(const KeyValues &keys)
{
    if (d_->ok())
        d_->writeKeyValues("/etc.defaults/vorninfo.conf", keys);
}

void Scenario::userSettings(const KeyValues &keys)
{
    if (d_->ok())
        d_->writeKeyValues("/etc/vorninfo.conf", keys);
}

void Scenario::networkInstall(bool yes)
{
    if (!d_->ok())
        return;
    const std::string initrd = d_->in("/initrd");
    if (yes) {
        // "yes" removes /initrd whether it is a directory or a file, and its absence is no error;
        // "no" recreates it as a directory.
        if (::rmdir(initrd.c_str()) != 0 && errno != ENOENT && ::unlink(initrd.c_str()) != 0)
            d_->failErrno("remove " + initrd);
    } else if (!makeDirs(d_->root, "/initrd")) {
        d_->failErrno("mkdir " + initrd);
    }
}

void Scenario::volume(const std::string &path, uint64_t bytes, unsigned flags)
{
    if (!d_->ok())
        return;
    if (path.empty() || path[0] != '/') {
        d_->fail("volume path must be absolute: " + path);
        return;
    }
    // Without the Ext4 flag the volume is a tmpfs capped at `bytes` by its size option. The
    // ReadOnly flag is remembered only for a volume that was actually made.
    const bool made = (flags & Ext4) ? d_->mountExt4(path, bytes)
                                     : d_->mountTmpfs(path, "mode=0755,size=" + std::to_string(bytes));
    if (made && (flags & ReadOnly))
        d_->readOnly.push_back(path);
}

void Scenario::bootPartition(int n, const KeyValues &files, uint64_t bytes)
{
    if (!d_->ok())
        return;
    if (n < 1 || d_->boot.count(n)) {
        d_->fail("boot partition " + std::to_string(n) + " is invalid or set twice");
        return;
    }
    const std::string name = "boot" + std::to_string(n) + ".img";
    Loop lo = d_->ext2Image(name, bytes, files);
    // The node /dev/vornboot<n> carries the loop device's number, so the appliance reaches the
    // image through it. Both maps are filled only when the image and the node both exist.
    if (lo && d_->makeNode("/dev/vornboot" + std::to_string(n), S_IFBLK | 0600, lo.device())) {
        d_->boot.emplace(n, std::move(lo));
        d_->bootImages.emplace(n, d_->work.path() + "/images/" + name);
    }
}

void Scenario::systemPartition(const std::string &device, const KeyValues &files, uint64_t bytes)
{
    if (!d_->ok())
        return;
    // The device must be "/dev/" plus a single name: "/dev/md0" gives the image "system-md0.img",
    // while "/dev/md/0" is refused.
    if (device.rfind("/dev/", 0) != 0 || device.find('/', 5) != std::string::npos ||
        d_->disks.count(device)) {
        d_->fail("system partition " + device + " is invalid or set twice");
        return;
    }
    Loop lo = d_->ext2Image("system-" + device.substr(5) + ".img", bytes, files);
    if (lo && d_->makeNode(device, S_IFBLK | 0600, lo.device()))
        d_->disks.emplace(device, std::move(lo));
}

void Scenario::blockDevice(const std::string &node, const std::string &image)
{
    if (!d_->ok())
        return;
    // An earlier entry for the node is dropped first, so this replaces it. The image is attached
    // directly, never through the recorder.
    d_->disks.erase(node);
    Loop lo = Loop::attach(image);
    if (!lo) {
        d_->failErrno("attach a loop device to " + image);
        return;
    }
    if (d_->makeNode(node, S_IFBLK | 0600, lo.device()))
        d_->disks.emplace(node, std::move(lo));
}

void Scenario::sfdisk(const std::vector<std::pair<int, std::string>> &lines)
{
    std::string script = "#!/bin/sh\n"
                         "# sfdisk of the appliance: the line of the partition \"-N<n>\" asks for.\n"
                         "for arg; do\n"
                         "    case \"$arg\" in\n";
    for (const auto &[n, line] : lines) {
        std::string quoted;
        // Each single quote is closed, escaped and reopened: the line a'b becomes echo 'a'\''b'.
        for (char c : line)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        // For each argument in turn, the first -N<n> that has a line prints that line and exits 0;
        // if none matches, the script exits 1.
        script += "    -N" + std::to_string(n) + ") echo '" + quoted + "'; exit 0 ;;\n";
    }
    script += "    esac\n"
              "done\n"
              "exit 1\n";
    // No ok() check is needed here, since file() makes it.
    file("/sbin/sfdisk", script, 0755);
}

void Scenario::kernelFile(const std::string &name, const std::string &content)
{
    if (d_->ok() && !writeFile(d_->kernel, name, content))
        d_->failErrno("write kernel file " + name);
}

void Scenario::file(const std::string &path, const std::string &content, unsigned mode)
{
    if (d_->ok() && !writeFile(d_->root, path, content, mode))
        d_->failErrno("write " + d_->in(path));
}

void Scenario::directory(const std::string &path, unsigned mode)
{
    if (!d_->ok())
        return;
    vlib::Fd dir;
    // fchmod sets the exact mode whatever the umask, and also on a directory that already existed.
    if (makeDirs(d_->root, path))
        dir = openIn(d_->root, path, O_RDONLY | O_DIRECTORY);
    if (!dir || ::fchmod(dir.get(), mode) != 0)
        d_->failErrno("mkdir " + d_->in(path));
}

void Scenario::install(const std::string &hostPath, const std::string &path, unsigned mode)
{
    if (!d_->ok())
        return;
    // The host file's bytes are copied into the root under the new path with the given mode.
    auto content = readFile("/", hostPath);
    if (!content)
        d_->failErrno("read " + hostPath);
    else
        file(path, *content, mode);
}

void Scenario::serialLine()
{
    if (!d_->ok())
        return;
    if (d_->serialMaster) {
        d_->fail("serial line set twice");
        return;
    }
    // The master is opened non-blocking; the slave's path is taken only once grantpt and unlockpt
    // have both succeeded.
    vlib::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    const char *slave = master && ::grantpt(master.get()) == 0 && ::unlockpt(master.get()) == 0
                            ? ::ptsname(master.get())
                            : nullptr;
    if (!slave) {
        d_->failErrno("open a pseudo-terminal");
        return;
    }
    const std::string path = slave;
    // The slave stays open in serialSlave so that serialSettings can read its termios after a run.
    // The master is stored only after everything has succeeded and marks the line as set.
    d_->serialSlave = vlib::Fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!d_->serialSlave) {
        d_->failErrno("open " + path);
        return;
    }
    d_->serialMaster = std::move(master);
    // The node must stay on the pseudo-terminal file system: bind it there.
    file("/dev/ttyS1", "", 0600);
    if (!d_->ok())
        return;
    // The pseudo-terminal's node is bound over the empty /dev/ttyS1, and the bind is kept in
    // mounts.
    Mount m = Mount::make(path, d_->in("/dev/ttyS1"), nullptr, MS_BIND);
    if (!m) {
        d_->failErrno("bind " + path + " on " + d_->in("/dev/ttyS1"));
        return;
    }
    d_->mounts.push_back(std::move(m));
}

void Scenario::biosDriver(int boardAnswer, int commandResult)
{
    // A node of its own that opens like /dev/null; the supervisor knows it
    // by its inode.
    if (!d_->ok() || !d_->makeNode("/dev/vornbios", S_IFCHR | 0666, makedev(1, 3)))
        return;
    // These values go to the supervisor, which answers the appliance's requests to the node.
    d_->supervision.bios = true;
    d_->supervision.biosBoard = boardAnswer;
    d_->supervision.biosResult = commandResult;
}

void Scenario::updater(const std::string &path)
{
#ifdef VORN_UPDATER_BINARY
    // VORN_UPDATER_BINARY is a host path fixed at compile time; without it this call only records
    // an error.
    install(VORN_UPDATER_BINARY, path, 0755);
#else
    (void)path;
    d_->fail("built without VORN_UPDATER_BINARY");
#endif
}

void Scenario::recordDevices()
{
    // A second call does nothing. Volumes and partitions attached earlier stay outside the
    // recording, so this must come before those it is to record.
    if (!d_->ok() || d_->recorder)
        return;
    const std::string &w = d_->work.path();
    std::string err;
    if (!makeDirs(w, "/blockdev") || !makeDirs(w, "/blocklog")) {
        d_->failErrno("mkdir " + w + "/blockdev");
        return;
    }
    d_->recorder = Recorder::start(w + "/images", w + "/blockdev", w + "/blocklog", &err);
    if (!d_->recorder)
        d_->fail(err);
}

void Scenario::startBlockLog()
{
    if (!d_->ok())
        return;
    if (!d_->recorder) {
        d_->fail("a block log needs recordDevices() first");
        return;
    }
    // What the simulator wrote to the volumes is on them before the log
    // starts.
    for (const std::string &volume : d_->recordedVolumes) {
        // syncfs puts everything the simulator wrote onto each recorded volume before logging
        // begins.
        vlib::Fd fd(::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd || ::syncfs(fd.get()) != 0) {
            d_->failErrno("syncfs " + volume);
            return;
        }
    }
    if (!d_->recorder.begin())
        d_->fail("start the block log");
    // logging is set only if every step so far succeeded; blockLog refuses without it.
    d_->logging = d_->ok();
}

BlockLog Scenario::blockLog()
{
    // On any failure the returned log stays empty, and error() says why.
    BlockLog log;
    if (d_->ok() && !d_->logging)
        d_->fail("no block log was started");
    else if (d_->ok() && !d_->recorder.read(log))
        d_->fail("read the block log");
    return log;
}

void Scenario::whileRunning(std::function<void()> tick)
{
    // The previous tick is replaced, and passing an empty function clears it.
    d_->tick = std::move(tick);
}

void Scenario::quickTime(bool on)
{
    d_->supervision.quickTime = on;
}

void Scenario::timeLimit(double seconds)
{
    d_->timeLimit = seconds;
}

void Scenario::onEvent(std::function<bool(size_t, const std::string &)> hook)
{
    // An empty function counts as nullptr and clears the hook rather than installing a call that
    // would throw.
    if (!hook) {
        onEvent(nullptr);
        return;
    }
    // The hook's true answers Answer::go() and false answers Answer::kill().
    d_->supervision.onEvent = [hook = std::move(hook)](size_t index, const std::string &event) {
        return hook(index, event) ? Answer::go() : Answer::kill();
    };
}

void Scenario::onEvent(std::function<Answer(size_t, const std::string &)> hook)
{
    d_->supervision.onEvent = std::move(hook);
}

void Scenario::onEvent(std::nullptr_t)
{
    d_->supervision.onEvent = nullptr;
}

void Scenario::readOnlyFrom(size_t point, const std::string &dir)
{
    d_->supervision.readOnlyFrom = point;
    d_->supervision.readOnlyDir = dir;
}

void Scenario::env(const std::string &name, const std::string &value)
{
    // Entries are appended in order; setting the same name twice adds two entries.
    d_->env.push_back(name + "=" + value);
}

void Scenario::reboot()
{
    // Only the contents of /tmp and /run are removed; their tmpfs mounts stay, as do /etc, /var
    // and the volumes.
    d_->machine.stop();
    for (const char *dir : {"/tmp", "/run"}) {
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(d_->in(dir), ec))
            std::filesystem::remove_all(entry.path(), ec);
        if (ec)
            d_->fail("empty " + d_->in(dir) + ": " + ec.message());
    }
    // /run/lock is made again because /var/lock points to it.
    if (!makeDirs(d_->root, "/run/lock"))
        d_->failErrno("mkdir " + d_->in("/run/lock"));
}

bool Scenario::bootStaged(const std::string &volume)
{
    const std::string v = d_->in(volume) + "/";
    const std::string manifest = readFile("/", v + "checksum.vorn").value_or("");
    const std::string out = d_->work.path() + "/staged";
    std::string version;
    for (const char *archive : {"VornUpgrade.tar", "VornUpgrade.tar.gz"}) {
        // The installer takes the archive its manifest line vouches for:
        // the line starts with what cksum says of it.
        const std::string cksum = "cd '" + v + "' && cksum " + archive + " > '" + out + "' 2>/dev/null";
        // Once one archive has given a version, the other is skipped; a missing archive or a
        // failing cksum moves on to the next.
        if (!version.empty() || ::access((v + archive).c_str(), F_OK) != 0 ||
            runHost({"/bin/sh", "-c", cksum}) != 0)
            continue;
        std::string said = readFile("/", out).value_or("");
        said.erase(said.find_last_not_of('\n') + 1);
        // Only the start of the manifest is compared: if cksum printed "111 222 VornUpgrade.tar",
        // the manifest must begin with "111 222 VornUpgrade.tar " followed by a space.
        if (said.empty() || manifest.compare(0, said.size() + 1, said + " ") != 0)
            continue;
        const bool xz = std::string(archive).ends_with(".gz");
        const std::string extract = std::string("tar -x") + (xz ? "J" : "") + "Of '" + v + archive +
                                    "' ./etc.defaults/VERSION > '" + out + "' 2>/dev/null";
        // If the extraction fails, version stays empty and the next archive may still be tried.
        if (runHost({"/bin/sh", "-c", extract}) == 0)
            version = readFile("/", out).value_or("");
    }
    // Only after a version was found is VERSION replaced and the staged files removed; the reboot
    // happens either way, and the result says whether a staged system was applied.
    if (!version.empty()) {
        if (!writeFile(d_->root, "/etc.defaults/VERSION", version))
            d_->failErrno("write " + d_->in("/etc.defaults/VERSION"));
        for (const char *name : {"VornUpgrade.tar", "VornUpgrade.tar.gz", "VornUpgradePackages", "VornUpgradeIndexdb.txz",
                                 "VornUpgradeVornhdpackImg.txz", "checksum.vorn"}) {
            std::error_code ec;
            std::filesystem::remove_all(v + name, ec);
        }
    }
    reboot();
    return !version.empty();
}

std::optional<std::string> Scenario::read(const std::string &path) const
{
    return readFile(d_->root, path);
}

std::string Scenario::hostPath(const std::string &path) const
{
    return d_->in(path);
}

std::optional<std::string> Scenario::bootFile(int n, const std::string &name)
{
    auto it = d_->boot.find(n);
    // An unknown partition gives nullopt without recording an error.
    if (it == d_->boot.end())
        return std::nullopt;
    // Read-write like the appliance's own mounts, so an instance still held
    // by a finished run is shared rather than refused.
    Mount m = Mount::make(it->second.node(), d_->scratch, "ext2", 0);
    if (!m) {
        d_->failErrno("mount " + it->second.node() + " on " + d_->scratch);
        return std::nullopt;
    }
    // The file is read before m is destroyed at the end of the return statement, so the partition
    // is still mounted.
    return readFile(d_->scratch, name);
}

bool Scenario::lookAtBoot(int n, const std::function<bool(const std::string &dir)> &look)
{
    auto it = d_->boot.find(n);
    if (it == d_->boot.end())
        return false;
    Mount m = Mount::make(it->second.node(), d_->scratch, "ext2", 0);
    if (!m) {
        d_->failErrno("mount " + it->second.node() + " on " + d_->scratch);
        return false;
    }
    // look runs while the partition is mounted; the directory it gets is only valid during the
    // call.
    return look(d_->scratch);
}

std::optional<std::string> Scenario::readKernelFile(const std::string &name) const
{
    return readFile(d_->kernel, name);
}

std::optional<struct termios> Scenario::serialSettings() const
{
    struct termios tio;
    // Without serialLine, or if tcgetattr fails, nothing is returned.
    if (!d_->serialSlave || ::tcgetattr(d_->serialSlave.get(), &tio) != 0)
        return std::nullopt;
    return tio;
}

std::string Scenario::biosCommands() const
{
    return d_->biosLog;
}

bool Scenario::ok() const
{
    return d_->ok();
}

const std::string &Scenario::error() const
{
    return d_->error;
}

const std::string &Scenario::workDir() const
{
    return d_->work.path();
}

std::string Scenario::bootLoopDevice(int n) const
{
    auto it = d_->boot.find(n);
    // An unknown partition gives an empty string rather than an error.
    return it == d_->boot.end() ? std::string() : it->second.node();
}

std::string Scenario::bootImage(int n) const
{
    auto it = d_->bootImages.find(n);
    return it == d_->bootImages.end() ? std::string() : it->second;
}

std::vector<std::string> Result::shellLines() const
{
    std::vector<std::string> lines;
    // Only commands the program itself ran as exactly sh -c "<line>" count, and the line is
    // returned as given.
    for (const Command &c : commands)
        if (c.byProgram && c.argv.size() == 3 && (c.argv[0] == "sh" || c.argv[0] == "/bin/sh") &&
            c.argv[1] == "-c")
            lines.push_back(c.argv[2]);
    return lines;
}

std::vector<std::vector<std::string>> Result::programs() const
{
    std::vector<std::vector<std::string>> argvs;
    // Commands with byProgram set keep their full argv, in order.
    for (const Command &c : commands)
        if (c.byProgram)
            argvs.push_back(c.argv);
    return argvs;
}

std::vector<std::string> Result::logTexts() const
{
    std::vector<std::string> texts;
    for (const LogMessage &m : syslog)
        texts.push_back(m.text);
    return texts;
}

} // namespace sim
