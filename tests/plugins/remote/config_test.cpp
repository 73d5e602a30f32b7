// The remote plug-in's registry values: the registry file reader and the
// choice of a net's configuration.
#include "net_config.h"
#include "registry_file_view.h"

#include <gtest/gtest.h>

namespace {

using namespace qelva::remote::config;
using qelva::kit::MAX_REGISTRY_FILE;
using qelva::kit::RegistryFileView;

const char *const FILE_TEXT =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; a comment\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\qelva_loopback.dll]\r\n"
    "\"Entry\"=\"loopbackEntry\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\libqelva_remote.so]\r\n"
    "\"Entry\"=\"remoteEntry\"\r\n"
    "\"LogNets\"=hex:03\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\libqelva_remote.so\\Net0]\r\n"
    "\"Host\"=\"rig-7.example\"\r\n"
    "\"Port\"=dword:00007361\r\n"
    "\"Bus\"=\"vcan0\"\r\n"
    "\"CommandTimeout\"=dword:00000005\r\n"
    "\"SocketTimeout\"=dword:ffffffff\r\n"
    "[hkey_local_machine\\software\\varnel\\qelva\\plugins\\LIBQELVA_REMOTE.SO\\net1]\r\n"
    "\"HOST\"=\"a \\\"quoted\\\" \\\\ name\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\libqelva_remote.so\\Net2]\r\n"
    "\"Host\"=\"127.0.0.1\"\r\n"
    "\"Port\"=dword:00010000\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\libqelva_remote.so\\Net3]\r\n"
    "\"Host\"=\"127.0.0.1\"\r\n"
    "\"Bus\"=\"name with spaces\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\libqelva_remote.so\\Net4]\r\n"
    "\"Host\"=dword:00000001\r\n"
    "[HKEY_CURRENT_USER\\Software\\Varnel\\QELVA\\Plugins\\libqelva_remote.so\\Net5]\r\n"
    "\"Host\"=\"elsewhere\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\libqelva_remote.so\\Net6]\r\n"
    "\"Host\"=\"unterminated\r\n"
    "this line is not a value\r\n"
    "\"Port\"=hex:01,02\r\n";

TEST(RegistryFileView, ReadsKeysValuesAndNamesWithoutRegardToCase) {
    RegistryFileView file;
    ASSERT_TRUE(file.parse(FILE_TEXT));
    std::vector<std::string> names;
    ASSERT_TRUE(file.subkeys(PLUGINS_PATH, names));
    // In the order the library enumerates them, whatever the file's order.
    EXPECT_EQ(names, (std::vector<std::string>{"libqelva_remote.so", "qelva_loopback.dll"}));
    std::string text;
    EXPECT_TRUE(file.text(std::string(PLUGINS_PATH) + "\\LibQelva_Remote.so", "entry", text));
    EXPECT_EQ(text, "remoteEntry");
    uint32_t number = 0;
    EXPECT_FALSE(file.number(std::string(PLUGINS_PATH) + "\\libqelva_remote.so", "Entry", number));
    EXPECT_FALSE(file.text(std::string(PLUGINS_PATH) + "\\missing", "Entry", text));
}

TEST(RegistryFileView, RefusesTextsThatAreNoRegistryFile) {
    RegistryFileView file;
    EXPECT_FALSE(file.parse("[HKEY_LOCAL_MACHINE\\x]\n\"a\"=\"b\"\n"));
    EXPECT_FALSE(file.parse(""));
    EXPECT_FALSE(file.parse(std::string(MAX_REGISTRY_FILE + 1, ' ')));
    EXPECT_TRUE(file.parse("REGEDIT4\n"));
}

TEST(RegistryFileView, ReadsTheUtf16FilesOfRegedit) {
    std::string ascii =
        "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"V\"=\"w\"\r\n";
    std::string wide = "\xFF\xFE";
    for (char c : ascii) {
        wide += c;
        wide += '\0';
    }
    RegistryFileView file;
    ASSERT_TRUE(file.parse(wide));
    std::string text;
    ASSERT_TRUE(file.text("K", "V", text));
    EXPECT_EQ(text, "w");
}

TEST(NetConfig, ChoosesTheRemotePluginsNetKeyAndChecksItsValues) {
    RegistryFileView file;
    ASSERT_TRUE(file.parse(FILE_TEXT));
    struct Case {
        uint32_t net;
        ConfigResult result;
        const char *host;
        uint16_t port;
        const char *bus;
    } cases[] = {
        {0, ConfigResult::Found, "rig-7.example", 0x7361, "vcan0"},
        {1, ConfigResult::Found, "a \"quoted\" \\ name", DEFAULT_PORT, DEFAULT_BUS},
        {2, ConfigResult::Invalid, "", 0, ""},       // port beyond 16 bits
        {3, ConfigResult::Invalid, "", 0, ""},       // bus name with spaces
        {4, ConfigResult::NotConfigured, "", 0, ""}, // host of the wrong type
        {5, ConfigResult::NotConfigured, "", 0, ""}, // another root
        {6, ConfigResult::NotConfigured, "", 0, ""}, // unreadable host
        {7, ConfigResult::NotConfigured, "", 0, ""}, // no key
    };
    for (const Case &c : cases) {
        NetConfig config;
        ASSERT_EQ(readNetConfig(file, c.net, config), c.result) << c.net;
        if (c.result != ConfigResult::Found)
            continue;
        EXPECT_EQ(config.host, c.host);
        EXPECT_EQ(config.port, c.port);
        EXPECT_EQ(config.bus, c.bus);
    }
    NetConfig config;
    readNetConfig(file, 0, config);
    EXPECT_EQ(config.commandTimeoutMs, MIN_TIMEOUT_MS); // kept within bounds
    EXPECT_EQ(config.socketTimeoutMs, MAX_TIMEOUT_MS);
}

} // namespace
