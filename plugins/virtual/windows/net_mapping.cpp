// A net's segment on Windows: a named file mapping of the session, named
// after the user's SID, the namespace and the net, with named semaphores
// beside it (for the bus lock's sleepers and for each shared word). Every
// object is created with a security descriptor that gives access to the
// user alone (and to the configured group); an existing mapping is used
// only when the user owns it and its size and header are right.
#include "platform.h"

#include "bus.h"
#include "platform_transport.h"
#include "plugin_config.h"

#include <aclapi.h>
#include <cstdio>
#include <sddl.h>
#include <string>
#include <vector>
#include <windows.h>

namespace qelva::virtual_bus {

namespace {

constexpr int SETUP_WAIT_MS = 1000;

void refuse(const std::string &name, const char *why) {
    std::fprintf(stderr, "qelva_virtual: %s: %s\n", name.c_str(), why);
}

// A part of the process's token (TokenUser, TokenOwner), in a buffer the caller keeps.
bool tokenPart(TOKEN_INFORMATION_CLASS part, std::vector<BYTE> &buffer) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD size = 0;
    GetTokenInformation(token, part, nullptr, 0, &size);
    buffer.resize(size ? size : 1);
    bool ok = GetTokenInformation(token, part, buffer.data(), size, &size) != 0;
    CloseHandle(token);
    return ok;
}

bool groupSid(const std::string &group, std::vector<BYTE> &sid) {
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use;
    LookupAccountNameA(nullptr, group.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
    if (sidSize == 0)
        return false;
    sid.resize(sidSize);
    std::vector<char> domain(domainSize + 1);
    return LookupAccountNameA(nullptr, group.c_str(), sid.data(), &sidSize, domain.data(),
                              &domainSize, &use) != 0;
}

// A security descriptor granting the user (and the group) full access, nobody else any.
struct Security {
    std::vector<BYTE> acl;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};

    bool build(PSID user, PSID group) {
        DWORD size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE);
        acl.resize(size);
        PACL list = reinterpret_cast<PACL>(acl.data());
        if (!InitializeAcl(list, size, ACL_REVISION) ||
            !AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, user) ||
            (group && !AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, group)) ||
            !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE))
            return false;
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = &descriptor;
        attributes.bInheritHandle = FALSE;
        return true;
    }
};

// Owned by the user, or by the owner the user's token gives what it creates
// (an administrator's objects may belong to the administrators' group).
bool ownedBy(HANDLE object, PSID user, PSID defaultOwner) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool same = owner != nullptr && (EqualSid(owner, user) || EqualSid(owner, defaultOwner));
    LocalFree(descriptor);
    return same;
}

QelvaResult checkAndWait(Segment *segment, const std::string &name) {
    MEMORY_BASIC_INFORMATION region{};
    VirtualQuery(segment, &region, sizeof region);
    uint64_t size = region.RegionSize;
    if (size < sizeof(SegmentHeader)) {
        refuse(name, "segment too small for a virtual bus, refused");
        return QELVA_INVALID_HARDWARE;
    }
    for (int waited = 0; waited < SETUP_WAIT_MS; ++waited) {
        if (segment->header.ready.load() == 1 || segment->header.magic != 0)
            break;
        Sleep(1);
    }
    // The view is rounded up to whole pages: a segment of this build has that size.
    uint64_t pages = (SEGMENT_SIZE + 4095) / 4096 * 4096;
    char why[160];
    if (!segmentUsable(*segment, size == pages ? SEGMENT_SIZE : size, why, sizeof why)) {
        std::string text = std::string(why) + ", refused";
        refuse(name, text.c_str());
        return QELVA_INVALID_HARDWARE;
    }
    for (int waited = 0; segment->header.ready.load() != 1; ++waited) {
        if (waited >= SETUP_WAIT_MS) {
            refuse(name, "segment was never set up by its creator (corrupt), refused");
            return QELVA_INVALID_HARDWARE;
        }
        Sleep(1);
    }
    return QELVA_SUCCESS;
}

void pinThisLibrary() {
    // Service threads run for the life of the process: never unload under them.
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&pinThisLibrary), &self);
}

} // namespace

QelvaResult mapNet(uint32_t net, Segment *&segment, NetTransport *&transport) {
    pinThisLibrary();
    PluginConfig config;
    std::string why;
    if (!processConfig(config, why)) {
        refuse("configuration", why.c_str());
        return QELVA_INVALID_PARAMETER;
    }
    std::vector<BYTE> user, owner, group;
    if (!tokenPart(TokenUser, user) || !tokenPart(TokenOwner, owner)) {
        refuse("configuration", "cannot tell the process's user");
        return QELVA_INSUFFICIENT_RESOURCES;
    }
    PSID userId = reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;
    PSID ownerId = reinterpret_cast<TOKEN_OWNER *>(owner.data())->Owner;
    if (!config.group.empty() && !groupSid(config.group, group)) {
        why = "group \"" + config.group + "\" does not exist";
        refuse("configuration", why.c_str());
        return QELVA_INVALID_PARAMETER;
    }
    Security security;
    if (!security.build(userId, group.empty() ? nullptr : group.data()))
        return QELVA_INSUFFICIENT_RESOURCES;
    char *sidText = nullptr;
    if (!ConvertSidToStringSidA(userId, &sidText))
        return QELVA_INSUFFICIENT_RESOURCES;
    std::string scope = config.group.empty() ? sidText : "g" + config.group;
    LocalFree(sidText);
    std::string name =
        "Local\\qelva-virtual." + scope + "." + config.nameSpace + "." + std::to_string(net);

    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, &security.attributes, PAGE_READWRITE | SEC_COMMIT,
                           0, static_cast<DWORD>(SEGMENT_SIZE), name.c_str());
    if (mapping == nullptr) {
        refuse(name, "cannot create or open the segment (access denied?)");
        return QELVA_INVALID_HARDWARE;
    }
    bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    if (!created && group.empty() && !ownedBy(mapping, userId, ownerId)) {
        refuse(name, "segment belongs to another user, refused");
        CloseHandle(mapping);
        return QELVA_INVALID_HARDWARE;
    }
    HANDLE lock = CreateSemaphoreA(&security.attributes, 0, LONG_MAX, (name + "-lockwait").c_str());
    HANDLE words[ACTIVITY_WORD + 1] = {};
    bool ok = lock != nullptr;
    for (uint32_t k = 0; ok && k <= ACTIVITY_WORD; ++k) {
        words[k] = CreateSemaphoreA(&security.attributes, 0, LONG_MAX,
                                    (name + "-w" + std::to_string(k)).c_str());
        ok = words[k] != nullptr;
    }
    // The mapping's handle stays open while the process has the net open,
    // so that its name stays for later openers as long as a process uses it.
    void *view = ok ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
    if (view == nullptr) {
        CloseHandle(mapping);
        refuse(name, "cannot map the segment or its objects");
        return QELVA_INSUFFICIENT_RESOURCES;
    }
    segment = static_cast<Segment *>(view);
    if (created) {
        initialiseSegment(*segment);
        segment->header.ready.store(1);
    } else if (QelvaResult checked = checkAndWait(segment, name)) {
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        return checked;
    }
    transport = new PlatformTransport(*segment, mapping, lock, words);
    return QELVA_SUCCESS;
}

void unmapNet(Segment *segment, NetTransport *transport) {
    UnmapViewOfFile(segment);
    delete transport; // closes the mapping and its objects
}

} // namespace qelva::virtual_bus
