// A net's segment on Linux: a file named after the namespace and the net in
// a directory only its user can write (the runtime directory
// $XDG_RUNTIME_DIR or /run/user/<uid>; else a directory of its own, mode
// 0700, in /dev/shm; for a group, a directory of the group, mode 0770, in
// /dev/shm), created by the first opener with mode 0600 (0660 for a group)
// and its space reserved, opened without following links; an existing one is
// used only when its owner, mode, size and header are right.
#include "platform.h"

#include "bus.h"
#include "host_calls.h"
#include "platform_transport.h"
#include "plugin_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qelva::virtual_bus {

namespace {

constexpr int SETUP_WAIT_MS = 1000; // how long an opener waits for the creator to finish

void refuse(const std::string &name, const char *why) {
    std::fprintf(stderr, "qelva_virtual: %s: %s\n", name.c_str(), why);
}

const char *baseName(const std::string &path) {
    return path.c_str() + path.rfind('/') + 1;
}

void sleepMs(int ms) {
    timespec pause{0, ms * 1000000L};
    nanosleep(&pause, nullptr);
}

struct Scope {
    bool group = false;
    gid_t gid = 0;
    std::string tag; // part of the fallback directory's name
};

// A directory of the user (or the group) that nobody else may write.
bool privateDirectory(const struct stat &info, const Scope &scope) {
    if (!S_ISDIR(info.st_mode))
        return false;
    if (scope.group) // only a member (or root) can give a directory the group
        return info.st_gid == scope.gid && (info.st_mode & 002) == 0;
    return info.st_uid == getuid() && (info.st_mode & 022) == 0;
}

// The runtime directory, when it is set, absolute and the user's own.
int runtimeDirectory(std::string &path) {
    const char *env = std::getenv("XDG_RUNTIME_DIR");
    std::string candidates[2] = {env && env[0] == '/' ? env : "",
                                 "/run/user/" + std::to_string(getuid())};
    Scope user;
    for (const std::string &candidate : candidates) {
        if (candidate.empty())
            continue;
        int fd = ::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat info {};
        if (fd >= 0 && fstat(fd, &info) == 0 && privateDirectory(info, user) &&
            (info.st_mode & 077) == 0) {
            path = candidate;
            return fd;
        }
        if (fd >= 0)
            ::close(fd);
    }
    return -1;
}

// Makes the fallback directory when it is not there: set up under a name of
// its own first (the mode asked of mkdir is cut by the umask; a group's needs
// its group), then put in place only if nobody else was first, so that
// another opener never sees it half made.
bool makeDirectory(const std::string &path, const Scope &scope, QelvaResult &result) {
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0)
        return true;
    std::string draft = path + ".new-" + std::to_string(getpid());
    mode_t mode = scope.group ? 0770 : 0700;
    // A draft left by an earlier process of this id (sticky /dev/shm: only ours goes).
    if (mkdir(draft.c_str(), mode) != 0 &&
        (errno != EEXIST || rmdir(draft.c_str()) != 0 || mkdir(draft.c_str(), mode) != 0)) {
        refuse(draft, std::strerror(errno));
        result = QELVA_INSUFFICIENT_RESOURCES;
        return false;
    }
    bool ready = chmod(draft.c_str(), mode) == 0 &&
                 (!scope.group || chown(draft.c_str(), static_cast<uid_t>(-1), scope.gid) == 0);
    if (!ready) {
        refuse(draft, std::strerror(errno));
        rmdir(draft.c_str());
        result = QELVA_INSUFFICIENT_RESOURCES;
        return false;
    }
    if (renameat2(AT_FDCWD, draft.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
        rmdir(draft.c_str()); // another opener was first: its directory is checked as any
    return true;
}

// The directory of the segments: its descriptor, or -1 with the result and
// a line on standard error. A fallback directory made first by another user
// is refused, never used.
int segmentDirectory(const Scope &scope, std::string &path, QelvaResult &result) {
    if (!scope.group) {
        int fd = runtimeDirectory(path);
        if (fd >= 0)
            return fd;
    }
    path = "/dev/shm/qelva-virtual." + scope.tag;
    if (!makeDirectory(path, scope, result))
        return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        refuse(path, errno == ELOOP || errno == ENOTDIR
                         ? "not a directory (made by another user?), refused"
                         : std::strerror(errno));
        result = QELVA_INVALID_HARDWARE;
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !privateDirectory(info, scope) ||
        (info.st_mode & (scope.group ? 007 : 077)) != 0) {
        refuse(path, scope.group
                         ? "directory belongs to another group or is open to others, refused"
                         : "directory belongs to another user or is open to others, refused");
        ::close(fd);
        result = QELVA_INVALID_HARDWARE;
        return -1;
    }
    return fd;
}

bool scopeOf(const PluginConfig &config, Scope &scope, std::string &why) {
    if (config.group.empty()) {
        scope.tag = "u" + std::to_string(getuid());
        return true;
    }
    std::vector<char> buffer(16384);
    group entry{};
    group *found = nullptr;
    if (getgrnam_r(config.group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        why = "group \"" + config.group + "\" does not exist";
        return false;
    }
    scope.group = true;
    scope.gid = found->gr_gid;
    scope.tag = "g" + config.group;
    return true;
}

// The checks an existing object passes before it is mapped.
const char *objectProblem(const struct stat &info, const Scope &scope) {
    if (!S_ISREG(info.st_mode))
        return "not a plain file";
    mode_t others = scope.group ? 007 : 077;
    if (info.st_mode & others)
        return scope.group ? "segment is open to other users (mode), refused"
                           : "segment is open to other users or groups (mode), refused";
    if (scope.group ? info.st_gid != scope.gid : info.st_uid != getuid())
        return scope.group ? "segment belongs to another group, refused"
                           : "segment belongs to another user, refused";
    return nullptr;
}

QelvaResult create(int dir, int fd, const std::string &name, const Scope &scope,
                   Segment *&segment) {
    // The mode asked of open is cut by the umask: set it exactly.
    if (fchmod(fd, scope.group ? 0660 : 0600) != 0 ||
        (scope.group && fchown(fd, static_cast<uid_t>(-1), scope.gid) != 0)) {
        refuse(name, std::strerror(errno));
        unlinkat(dir, baseName(name), 0);
        return QELVA_INSUFFICIENT_RESOURCES;
    }
    // Every page taken now: a sparse segment would end every process on the
    // net with SIGBUS once the file system runs out of room.
    int reserved = posix_fallocate(fd, 0, static_cast<off_t>(SEGMENT_SIZE));
    if (reserved != 0) {
        std::string why = "no room for the segment's " +
                          std::to_string(SEGMENT_SIZE / (1024 * 1024)) + " MB (" +
                          std::strerror(reserved) + "), refused";
        refuse(name, why.c_str());
        unlinkat(dir, baseName(name), 0);
        return QELVA_INSUFFICIENT_RESOURCES;
    }
    void *base = mmap(nullptr, SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        refuse(name, std::strerror(errno));
        unlinkat(dir, baseName(name), 0);
        return QELVA_INSUFFICIENT_RESOURCES;
    }
    segment = static_cast<Segment *>(base);
    if (!PlatformTransport::initialiseLock(*segment)) {
        refuse(name, "cannot set up the bus lock");
        return QELVA_INSUFFICIENT_RESOURCES;
    }
    initialiseSegment(*segment);
    segment->header.ready.store(1, std::memory_order_release);
    return QELVA_SUCCESS;
}

QelvaResult attach(int fd, const std::string &name, const Scope &scope, Segment *&segment) {
    struct stat info {};
    for (int waited = 0;; ++waited) {
        if (fstat(fd, &info) != 0) {
            refuse(name, std::strerror(errno));
            return QELVA_INVALID_HARDWARE;
        }
        if (const char *problem = objectProblem(info, scope)) {
            refuse(name, problem);
            return QELVA_INVALID_HARDWARE;
        }
        if (info.st_size != 0 || waited >= SETUP_WAIT_MS)
            break;
        sleepMs(1); // the creator has not sized it yet
    }
    if (static_cast<uint64_t>(info.st_size) < sizeof(SegmentHeader)) {
        refuse(name, "segment too small for a virtual bus, refused");
        return QELVA_INVALID_HARDWARE;
    }
    size_t size = static_cast<size_t>(info.st_size);
    void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        refuse(name, std::strerror(errno));
        return QELVA_INSUFFICIENT_RESOURCES;
    }
    auto *mapped = static_cast<Segment *>(base);
    // A zero header is a segment whose creator is still setting it up.
    for (int waited = 0; waited < SETUP_WAIT_MS; ++waited) {
        if (mapped->header.ready.load(std::memory_order_acquire) == 1 || mapped->header.magic != 0)
            break;
        sleepMs(1);
    }
    char why[160];
    if (!segmentUsable(*mapped, size, why, sizeof why)) {
        std::string text = std::string(why) + ", refused";
        refuse(name, text.c_str());
        munmap(base, size);
        return QELVA_INVALID_HARDWARE;
    }
    for (int waited = 0; mapped->header.ready.load(std::memory_order_acquire) != 1; ++waited) {
        if (waited >= SETUP_WAIT_MS) {
            refuse(name, "segment was never set up by its creator (corrupt), refused");
            munmap(base, size);
            return QELVA_INVALID_HARDWARE;
        }
        sleepMs(1);
    }
    segment = mapped;
    return QELVA_SUCCESS;
}

} // namespace

QelvaResult mapNet(uint32_t net, Segment *&segment, NetTransport *&transport) {
    if (!qelva::kit::hostFound()) {
        refuse("library", "the library that loaded the plug-in cannot be reached");
        return QELVA_INVALID_PARAMETER;
    }
    PluginConfig config;
    std::string why;
    if (!processConfig(config, why)) {
        refuse("configuration", why.c_str());
        return QELVA_INVALID_PARAMETER;
    }
    Scope scope;
    if (!scopeOf(config, scope, why)) {
        refuse("configuration", why.c_str());
        return QELVA_INVALID_PARAMETER;
    }
    std::string directory;
    QelvaResult result = QELVA_SUCCESS;
    int dir = segmentDirectory(scope, directory, result);
    if (dir < 0)
        return result;
    std::string file = "qelva-virtual." + config.nameSpace + "." + std::to_string(net);
    std::string name = directory + "/" + file;
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir, file.c_str(), flags | O_CREAT | O_EXCL, 0600);
    bool created = fd >= 0;
    if (!created && errno == EEXIST)
        fd = openat(dir, file.c_str(), flags, 0);
    if (fd < 0) {
        int error = errno;
        refuse(name, std::strerror(error));
        ::close(dir);
        return error == EACCES || error == ELOOP || error == EISDIR ? QELVA_INVALID_HARDWARE
                                                                    : QELVA_INSUFFICIENT_RESOURCES;
    }
    result = created ? create(dir, fd, name, scope, segment) : attach(fd, name, scope, segment);
    ::close(dir);
    if (result != QELVA_SUCCESS) {
        ::close(fd);
        return result;
    }
    // The descriptor stays with the mapping: the locks on it tell others
    // which ports live.
    transport = new PlatformTransport(*segment, fd);
    return QELVA_SUCCESS;
}

void unmapNet(Segment *segment, NetTransport *transport) {
    delete transport; // closes the descriptor
    munmap(segment, SEGMENT_SIZE);
}

} // namespace qelva::virtual_bus
