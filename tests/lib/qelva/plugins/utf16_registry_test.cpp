// A registry file as regedit exports it (UTF-16LE with its byte-order mark)
// configures every plug-in as its UTF-8 form does: the library and the
// plug-ins read it with one reader. Each case runs the probe program under
// a file written in each encoding: the loopback serves its net, the virtual
// bus makes the segment of its "Namespace" and "Group", the remote plug-in
// connects to the server its net key names.
#include "fake_server.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

const std::string PLUGINS = "HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\";

std::string utf16WithBom(const std::string &ascii) {
    std::string wide = "\xFF\xFE";
    for (char c : ascii) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

std::string registryFile(const std::string &keys) {
    return "Windows Registry Editor Version 5.00\r\n\r\n" + keys;
}

// Runs the probe with QELVA_REGISTRY naming a file of the given bytes;
// its exit status (-1 when it could not run or took longer than 30 s).
int runProbe(const std::string &bytes, const std::vector<std::string> &arguments) {
    std::string path = "/tmp/qelva-utf16-" + std::to_string(getpid()) + ".reg";
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return -1;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    std::vector<std::string> environment{"QELVA_REGISTRY=" + path,
                                         std::string("LD_LIBRARY_PATH=") + PLUGIN_LIBRARY_PATH};
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (text.rfind("QELVA_", 0) != 0 && text.rfind("LD_LIBRARY_PATH=", 0) != 0)
            environment.push_back(text);
    }
    std::vector<char *> envp, argv;
    for (std::string &text : environment)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = PROBE_PROGRAM;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string &argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            std::remove(path.c_str());
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::remove(path.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Encoding {
    const char *name;
    std::string (*encode)(const std::string &);
};
const Encoding ENCODINGS[] = {
    {"UTF-8", [](const std::string &text) { return text; }},
    {"UTF-8 with its mark", [](const std::string &text) { return "\xEF\xBB\xBF" + text; }},
    {"UTF-16 with its mark", utf16WithBom},
};

TEST(Utf16Registry, TheLoopbackServesItsNet) {
    std::string keys = "[" + PLUGINS + LOOPBACK_FILE +
                       "]\r\n\"Entry\"=\"loopbackEntry\"\r\n\"LogNets\"=hex:00,02\r\n";
    for (const Encoding &encoding : ENCODINGS)
        EXPECT_EQ(runProbe(encoding.encode(registryFile(keys)), {"loopback", "9"}), 0)
            << encoding.name;
}

TEST(Utf16Registry, TheVirtualBusMakesTheSegmentOfItsNamespaceAndGroup) {
    std::string nameSpace = "utf16-" + std::to_string(getpid());
    group *own = getgrgid(getgid());
    ASSERT_NE(own, nullptr);
    std::string groupName = own->gr_name;
    // The user's segments go to the runtime directory: one of the test's own.
    char runtime[] = "/tmp/qelva-utf16.XXXXXX";
    ASSERT_NE(mkdtemp(runtime), nullptr);
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    struct Case {
        const char *intent;
        std::string values;
        std::string segment;
    } cases[] = {
        {"a namespace", "\"Namespace\"=\"" + nameSpace + "\"\r\n",
         std::string(runtime) + "/qelva-virtual." + nameSpace + ".9"},
        {"a namespace and a group",
         "\"Namespace\"=\"" + nameSpace + "\"\r\n\"Group\"=\"" + groupName + "\"\r\n",
         "/dev/shm/qelva-virtual.g" + groupName + "/qelva-virtual." + nameSpace + ".9"},
    };
    for (const Case &c : cases) {
        std::string keys = "[" + PLUGINS + VIRTUAL_FILE +
                           "]\r\n\"Entry\"=\"virtualEntry\"\r\n\"LogNets\"=hex:00,02\r\n" +
                           c.values;
        for (const Encoding &encoding : ENCODINGS)
            EXPECT_EQ(runProbe(encoding.encode(registryFile(keys)), {"virtual", "9", c.segment}), 0)
                << c.intent << ", " << encoding.name;
    }
    unsetenv("XDG_RUNTIME_DIR");
    rmdir(runtime);
}

TEST(Utf16Registry, TheRemotePluginConnectsToTheServerOfItsNetKey) {
    qelva::test::FakeServer server;
    uint16_t port = server.start();
    ASSERT_NE(port, 0);
    char portText[16];
    std::snprintf(portText, sizeof portText, "%08x", unsigned(port));
    std::string key = PLUGINS + REMOTE_FILE;
    std::string keys = "[" + key + "]\r\n\"Entry\"=\"remoteEntry\"\r\n\"LogNets\"=hex:00,02\r\n" +
                       "[" + key +
                       "\\Net9]\r\n\"Host\"=\"127.0.0.1\"\r\n\"Port\"=dword:" + portText +
                       "\r\n\"Bus\"=\"utf16bus\"\r\n";
    size_t opened = 0;
    for (const Encoding &encoding : ENCODINGS) {
        EXPECT_EQ(runProbe(encoding.encode(registryFile(keys)), {"remote", "9"}), 0)
            << encoding.name;
        ++opened;
        EXPECT_TRUE(server.waitForLines("< open utf16bus >", opened, 5000)) << encoding.name;
    }
}

} // namespace
