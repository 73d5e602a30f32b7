// A net's segment on Linux: a POSIX shared-memory object named after the
// user (or the configured group), the namespace and the net, created by the
// first opener with mode 0600 (0660 for a group) and opened without
// following links; an existing one is used only when its owner, mode, size
// and header are right.
#include "platform.h"

#include "bus.h"
#include "host_library.h"
#include "platform_transport.h"
#include "plugin_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qvirtual {

namespace {

constexpr int SETUP_WAIT_MS = 1000; // how long an opener waits for the creator to finish

void refuse(const std::string &name, const char *why) {
    std::fprintf(stderr, "qelva_virtual: %s: %s\n", name.c_str(), why);
}

void sleepMs(int ms) {
    timespec pause{0, ms * 1000000L};
    nanosleep(&pause, nullptr);
}

struct Scope {
    bool group = false;
    gid_t gid = 0;
    std::string tag; // part of the object name
};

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
        return "not a shared-memory object";
    mode_t others = scope.group ? 007 : 077;
    if (info.st_mode & others)
        return scope.group ? "segment is open to other users (mode), refused"
                           : "segment is open to other users or groups (mode), refused";
    if (scope.group ? info.st_gid != scope.gid : info.st_uid != getuid())
        return scope.group ? "segment belongs to another group, refused"
                           : "segment belongs to another user, refused";
    return nullptr;
}

QelvaResult create(int fd, const std::string &name, const Scope &scope, Segment *&segment) {
    // The mode asked of shm_open is cut by the umask: set it exactly.
    if (fchmod(fd, scope.group ? 0660 : 0600) != 0 ||
        (scope.group && fchown(fd, static_cast<uid_t>(-1), scope.gid) != 0) ||
        ftruncate(fd, static_cast<off_t>(SEGMENT_SIZE)) != 0) {
        refuse(name, std::strerror(errno));
        shm_unlink(name.c_str());
        return QELVA_INSUFFICIENT_RESOURCES;
    }
    void *base = mmap(nullptr, SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        refuse(name, std::strerror(errno));
        shm_unlink(name.c_str());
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
    if (!hostCalls().formatFrame) {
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
    std::string name =
        "/qelva-virtual." + scope.tag + "." + config.nameSpace + "." + std::to_string(net);
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    int fd = shm_open(name.c_str(), flags | O_CREAT | O_EXCL, 0600);
    bool created = fd >= 0;
    if (!created && errno == EEXIST)
        fd = shm_open(name.c_str(), flags, 0);
    if (fd < 0) {
        refuse(name, std::strerror(errno));
        return errno == EACCES || errno == ELOOP ? QELVA_INVALID_HARDWARE
                                                 : QELVA_INSUFFICIENT_RESOURCES;
    }
    QelvaResult result =
        created ? create(fd, name, scope, segment) : attach(fd, name, scope, segment);
    ::close(fd); // the mapping stays
    if (result != QELVA_SUCCESS)
        return result;
    transport = new PlatformTransport(*segment); // kept for the life of the process
    return QELVA_SUCCESS;
}

} // namespace qvirtual
