/*
 * Gives the virtual bus tests a runtime directory and a bus namespace, both named after the
 * process id, and passes them on through environment variables. An open through openHandle() first
 * calls testNamespace(), which in turn calls testDirectory(), so both variables are set before the
 * library is entered; a Peer does the same before it spawns its child. VirtualBus notes each
 * handle and net a test opens, and its TearDown closes the handles before it unlinks the segments.
 */
#include "virtual_fixture.h"

#include "../admit_all.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace qelva::test {

const std::string &testDirectory() {
    // Kept to the end: the clean-up at exit still reads it.
    static const std::string *path = [] {
        auto *made = new std::string("/dev/shm/qelva-virtual-test-" + std::to_string(getpid()));
        mkdir(made->c_str(), 0700);
        // The umask can cut mkdir's mode, and a directory that already exists keeps its own; chmod
        // sets 0700 either way.
        chmod(made->c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", made->c_str(), 1);
        std::atexit([] { rmdir(testDirectory().c_str()); });
        return made;
    }();
    return *path;
}

const std::string &testNamespace() {
    static const std::string name = [] {
        testDirectory();
        std::string chosen = "test-" + std::to_string(getpid());
        setenv(QELVA_VIRTUAL_NAMESPACE_ENV, chosen.c_str(), 1);
        return chosen;
    }();
    return name;
}

std::string segmentPath(uint32_t net) {
    // Process 4242 and net 9 give /dev/shm/qelva-virtual-test-4242/qelva-virtual.test-4242.9.
    return testDirectory() + "/qelva-virtual." + testNamespace() + "." + std::to_string(net);
}

void removeSegment(uint32_t net) {
    unlink(segmentPath(net).c_str());
}

QelvaHandle openHandle(uint32_t net, uint32_t mode, uint32_t rxQueueSize, uint32_t rxTimeout,
                       uint32_t txQueueSize, uint32_t txTimeout) {
    testNamespace();
    QelvaHandle handle = nullptr;
    // canOpen takes the transmit value before the receive value, the reverse of this function's
    // parameters.
    EXPECT_EQ(canOpen(net, mode, txQueueSize, rxQueueSize, txTimeout, rxTimeout, &handle),
              QELVA_SUCCESS);
    return handle;
}

void admitAll(QelvaHandle handle) {
    admitSpaces(handle, true);
}

// ---- helper processes --------------------------------------------------

Peer::Peer(const std::vector<std::string> &arguments, const std::vector<std::string> &wrapper) {
    testNamespace(); // the children inherit it
    int pipeEnds[2];
    // pid_ and out_ stay -1 here, so wait() gives -1000 and readLine() gives "" after its timeout,
    // as poll ignores a negative descriptor.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends close on exec, but the copy made on descriptor 1 does not, so the peer keeps
    // it as standard output.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    std::vector<std::string> words = wrapper;
    words.push_back(PEER_PROGRAM);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    // These pointers lead into words, which must stay unchanged until the spawn has returned.
    for (std::string &word : words)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the write end, readLine() would never see the end of the peer's
    // output.
    close(pipeEnds[1]);
    out_ = pipeEnds[0];
}

Peer::~Peer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (out_ >= 0)
        close(out_);
}

std::string Peer::readLine(int timeoutMs) {
    for (;;) {
        size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        // The timeout starts anew for each chunk, so a line that comes in pieces may take longer
        // in all.
        pollfd ready{out_, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) <= 0)
            return "";
        char chunk[256];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0)
            return "";
        buffered_.append(chunk, static_cast<size_t>(n));
    }
}

int Peer::wait() {
    if (pid_ <= 0)
        return -1000;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the id may pass to another process; -1 keeps kill() and the destructor from
    // signalling that one.
    pid_ = -1;
    // An exit with 3 gives 3; a death by SIGKILL gives -9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

void Peer::kill() {
    if (pid_ > 0)
        ::kill(pid_, SIGKILL);
}

// ---- the fixture -------------------------------------------------------

QelvaHandle VirtualBus::open(uint32_t net, uint32_t mode, uint32_t rxQueueSize, uint32_t rxTimeout,
                             uint32_t txQueueSize, uint32_t txTimeout) {
    QelvaHandle handle = openHandle(net, mode, rxQueueSize, rxTimeout, txQueueSize, txTimeout);
    opened.push_back(handle);
    nets.push_back(net);
    return handle;
}

QelvaHandle VirtualBus::openReceiver(uint32_t net, uint32_t mode, uint32_t rxQueueSize,
                                     uint32_t rxTimeout) {
    QelvaHandle handle = open(net, mode, rxQueueSize, rxTimeout);
    admitAll(handle);
    return handle;
}

void VirtualBus::TearDown() {
    for (QelvaHandle handle : opened)
        canClose(handle);
    for (uint32_t net : nets)
        removeSegment(net);
}

} // namespace qelva::test
