// The registry file of the remote plug-in tests: the library reads its
// Plugins key once at load; the plug-in reads its Net<n> subkeys at every
// open, so a test rewrites the file with the ports of its servers before it
// opens a net. Nets 0 to 15 are remote, nets 16 to 23 the virtual bus.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qelva::test {

struct RemoteNet {
    uint32_t net;
    std::string host;
    uint16_t port;
    std::string bus;
    uint32_t socketTimeoutMs = 1000;
    uint32_t commandTimeoutMs = 1000;
};

inline std::string remoteRegistryText(const std::string &library,
                                      const std::vector<RemoteNet> &nets) {
    std::string key = "HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\" + library;
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[" + key +
                       "]\r\n\"Entry\"=\"remoteEntry\"\r\n\"LogNets\"=hex:ff,ff\r\n"
                       "\r\n[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\"
                       "libqelva_virtual.so]\r\n\"Entry\"=\"virtualEntry\"\r\n"
                       "\"LogNets\"=hex:00,00,ff\r\n";
    for (const RemoteNet &net : nets) {
        char values[512];
        std::snprintf(
            values, sizeof values,
            "\r\n[%s\\Net%u]\r\n\"Host\"=\"%s\"\r\n\"Port\"=dword:%08x\r\n\"Bus\"=\"%s\"\r\n"
            "\"SocketTimeout\"=dword:%08x\r\n\"CommandTimeout\"=dword:%08x\r\n",
            key.c_str(), static_cast<unsigned>(net.net), net.host.c_str(),
            static_cast<unsigned>(net.port), net.bus.c_str(),
            static_cast<unsigned>(net.socketTimeoutMs),
            static_cast<unsigned>(net.commandTimeoutMs));
        text += values;
    }
    return text;
}

// Rewrites the file named by QELVA_REGISTRY.
inline bool writeRemoteRegistry(const std::vector<RemoteNet> &nets,
                                const std::string &library = REMOTE_LIBRARY_FILE) {
    const char *path = std::getenv("QELVA_REGISTRY");
    if (path == nullptr)
        return false;
    FILE *file = std::fopen(path, "wb");
    if (file == nullptr)
        return false;
    std::string text = remoteRegistryText(library, nets);
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

} // namespace qelva::test
