// What other processes and users can do to a net, through the shipped
// library: a lock holder stopped by a signal, a lock area of garbage, a file
// system without room for the segment, another user squatting the names, a
// handle held from another process namespace.
#include "virtual_fixture.h"

#include "layout.h"
#include "platform_transport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qelva::test {
namespace {

using Clock = std::chrono::steady_clock;

class Robustness : public VirtualBus {
  protected:
    // The net's segment, mapped as any process of the user can.
    qelva::virtual_bus::Segment *mapSegment(uint32_t net) {
        int fd = ::open(segmentPath(net).c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return nullptr;
        void *base = mmap(nullptr, qelva::virtual_bus::SEGMENT_SIZE, PROT_READ | PROT_WRITE,
                          MAP_SHARED, fd, 0);
        close(fd);
        EXPECT_NE(base, MAP_FAILED);
        mapped_.push_back(base);
        return base == MAP_FAILED ? nullptr : static_cast<qelva::virtual_bus::Segment *>(base);
    }
    static qelva::virtual_bus::BusLockRecord &lockOf(qelva::virtual_bus::Segment &segment) {
        return *reinterpret_cast<qelva::virtual_bus::BusLockRecord *>(segment.bus.lockArea);
    }
    void TearDown() override {
        for (void *base : mapped_)
            munmap(base, qelva::virtual_bus::SEGMENT_SIZE);
        VirtualBus::TearDown();
    }

    // Opens a receiver and a sender, sends ten frames and reads them back,
    // in a thread given `limit`; false when it did not end in time.
    bool trafficGoesOn(uint32_t net, std::chrono::milliseconds limit, QelvaHandle &receiver) {
        auto work = std::async(std::launch::async, [this, net, &receiver] {
            receiver = openHandle(net, 0, 256, 2000);
            admitAll(receiver);
            QelvaHandle sender = openHandle(net, 0, 256, 2000, 64, 2000);
            FrameRecord out[10];
            for (uint32_t i = 0; i < 10; ++i)
                out[i] = frame(0x10, i);
            int32_t n = 10;
            EXPECT_EQ(canSend(sender, out, &n), QELVA_SUCCESS);
            EXPECT_EQ(n, 10);
            FrameRecord in[10];
            int32_t total = 0;
            while (total < 10) {
                int32_t m = 10 - total;
                QelvaResult result = canRead(receiver, in + total, &m, nullptr);
                EXPECT_EQ(result, QELVA_SUCCESS);
                if (result != QELVA_SUCCESS)
                    break;
                total += m;
            }
            for (int32_t i = 0; i < total; ++i) {
                EXPECT_EQ(in[i].id, 0x10u);
                EXPECT_EQ(counterOf(in[i]), static_cast<uint32_t>(i));
            }
            canClose(sender);
        });
        return work.wait_for(limit) == std::future_status::ready;
    }

  private:
    std::vector<void *> mapped_;
};

TEST_F(Robustness, LockHolderStoppedBySignalStallsNobody) {
    constexpr uint32_t NET = 1;
    open(NET); // the segment exists before the peer starts
    qelva::virtual_bus::Segment *segment = mapSegment(NET);
    ASSERT_NE(segment, nullptr);
    std::atomic<uint32_t> &word = lockOf(*segment).word;
    Peer burst({"burst", std::to_string(NET), "0x321"});
    ASSERT_EQ(burst.readLine(), "ready");
    ASSERT_EQ(burst.readLine(), "sending");
    // Stop it until it is caught holding the bus lock.
    bool caught = false;
    for (int attempt = 0; attempt < 5000 && !caught; ++attempt) {
        ASSERT_EQ(kill(burst.pid(), SIGSTOP), 0);
        int status = 0;
        ASSERT_EQ(waitpid(burst.pid(), &status, WUNTRACED), burst.pid());
        ASSERT_TRUE(WIFSTOPPED(status));
        caught = word.load() != 0;
        if (!caught) {
            kill(burst.pid(), SIGCONT);
            std::this_thread::sleep_for(std::chrono::microseconds(attempt % 50));
        }
    }
    ASSERT_TRUE(caught) << "the sender was never stopped inside the lock";

    // Opens, sends and receives go on within a bound.
    QelvaHandle receiver = nullptr;
    auto started = Clock::now();
    bool ended = trafficGoesOn(NET, std::chrono::seconds(5), receiver);
    if (!ended) {
        burst.kill(); // lets the test end; the stopped holder froze the net
        kill(burst.pid(), SIGCONT);
    }
    ASSERT_TRUE(ended) << "the net froze behind a stopped lock holder";
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));

    // The stopped process resumes, finds the lock gone and goes on sending.
    ASSERT_EQ(kill(burst.pid(), SIGCONT), 0);
    FrameRecord record{};
    int32_t n = 1;
    bool heard = false;
    for (int i = 0; i < 100 && !heard; ++i) {
        n = 1;
        QelvaResult result = canRead(receiver, &record, &n, nullptr);
        heard = (result == QELVA_SUCCESS && n == 1 && record.id == 0x321u);
    }
    EXPECT_TRUE(heard);
    int status = 0;
    EXPECT_EQ(waitpid(burst.pid(), &status, WNOHANG), 0) << "the resumed sender ended";
    canClose(receiver);
}

TEST_F(Robustness, LockAreaOfGarbageIsTakenOver) {
    constexpr uint32_t NET = 2;
    open(NET);
    qelva::virtual_bus::Segment *segment = mapSegment(NET);
    ASSERT_NE(segment, nullptr);
    std::memset(segment->bus.lockArea, 0xA5, qelva::virtual_bus::LOCK_AREA_SIZE);
    QelvaHandle receiver = nullptr;
    ASSERT_TRUE(trafficGoesOn(NET, std::chrono::seconds(5), receiver))
        << "senders hang on a corrupt lock";
    canClose(receiver);
}

bool runsAsRoot() {
    return geteuid() == 0;
}

// A shell command's exit status (-1 when it could not run).
int shell(const std::string &command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Robustness, FileSystemWithoutRoomRefusesTheOpenNeverKillsWithSigbus) {
    if (!runsAsRoot() || shell("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "a private mount namespace needs root (unshare -m)";
    constexpr uint32_t NET = 3;
    nets.push_back(NET);
    std::string small = testDirectory() + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    // In a mount namespace of its own, the peer's runtime directory is a
    // tmpfs of 2 MB: a segment's pages, taken on first touch, would outgrow it.
    Peer filler({"fill", std::to_string(NET), "12"},
                {"unshare", "-m", "sh", "-c",
                 "mount -t tmpfs -o size=2m,mode=0700 tmpfs \"$0\" && XDG_RUNTIME_DIR=\"$0\" exec "
                 "\"$@\"",
                 small});
    EXPECT_EQ(filler.readLine(), "open failed 0x000005aa");
    EXPECT_EQ(filler.wait(), 2); // never SIGBUS
    rmdir(small.c_str());
}

// Runs `work` in a child process as `uid`; its exit status.
int asUser(uid_t uid, const std::function<int()> &work) {
    pid_t child = fork();
    if (child == 0) {
        if (setgid(static_cast<gid_t>(uid)) != 0 && setgid(65534) != 0)
            _exit(90);
        if (setuid(uid) != 0)
            _exit(91);
        _exit(work());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct TestUser {
    std::string name;
    uid_t uid = 0;
    bool made = false;
    TestUser() : name("qvsq" + std::to_string(getpid())) {
        if (shell("useradd -M -N -s /usr/sbin/nologin " + name + " 2>/dev/null") != 0)
            return;
        passwd *entry = getpwnam(name.c_str());
        if (entry == nullptr)
            return;
        uid = entry->pw_uid;
        made = true;
    }
    ~TestUser() {
        if (made)
            shell("userdel " + name + " 2>/dev/null");
    }
};

TEST_F(Robustness, AnotherUserCannotSquatTheSegmentsNames) {
    if (!runsAsRoot())
        GTEST_SKIP() << "a second user is made only by root";
    TestUser other;
    ASSERT_TRUE(other.made) << "useradd failed";
    constexpr uint32_t FIRST = 4;
    // The other user makes a file, a directory and a link of every name a
    // segment of these nets could have in world-writable /dev/shm, and tries
    // the runtime directory.
    std::string shmPrefix =
        "/dev/shm/qelva-virtual.u" + std::to_string(getuid()) + "." + testNamespace() + ".";
    std::vector<std::string> made;
    for (uint32_t k = 0; k < 3; ++k) {
        made.push_back(shmPrefix + std::to_string(FIRST + k));
        nets.push_back(FIRST + k);
    }
    int squatted = asUser(other.uid, [&] {
        int fd = ::open(made[0].c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
        if (fd < 0 || mkdir(made[1].c_str(), 0755) != 0 ||
            symlink("/dev/null", made[2].c_str()) != 0)
            return 1;
        close(fd);
        int inside = ::open(segmentPath(FIRST).c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
        return inside < 0 ? 0 : 2; // the user's own directory is closed to it
    });
    EXPECT_EQ(squatted, 0);
    for (uint32_t k = 0; k < 3; ++k) {
        QelvaHandle handle = nullptr;
        EXPECT_EQ(canOpen(FIRST + k, 0, 16, 16, 0, 0, &handle), QELVA_SUCCESS) << made[k];
        if (handle != QELVA_INVALID_HANDLE_VALUE)
            opened.push_back(handle);
    }
    unlink(made[0].c_str());
    rmdir(made[1].c_str());
    unlink(made[2].c_str());
    struct stat info {};
    ASSERT_EQ(stat(testDirectory().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(Robustness, HandleHeldFromAnotherPidNamespaceIsNotTakenForDead) {
    if (!runsAsRoot() || shell("unshare -p -f true 2>/dev/null") != 0)
        GTEST_SKIP() << "a PID namespace needs root (unshare -p)";
    constexpr uint32_t NET = 7;
    nets.push_back(NET);
    // Its process id there (1) names another process here.
    Peer holder({"hold", std::to_string(NET)}, {"unshare", "-p", "-f", "--kill-child"});
    ASSERT_EQ(holder.readLine(), "ready");
    std::vector<QelvaHandle> mine;
    for (uint32_t k = 1; k < qelva::virtual_bus::MAX_PORTS; ++k) {
        mine.push_back(openHandle(NET));
        opened.push_back(mine.back());
    }
    QelvaHandle extra = nullptr;
    EXPECT_EQ(canOpen(NET, 0, 16, 16, 0, 0, &extra), QELVA_INSUFFICIENT_RESOURCES)
        << "the live handle of the other namespace was taken back";
    if (extra != QELVA_INVALID_HANDLE_VALUE)
        canClose(extra);
    holder.kill();
    holder.wait();
    // Once it has ended, its handle is taken back.
    QelvaResult result = QELVA_UNKNOWN;
    for (int i = 0; i < 100 && result != QELVA_SUCCESS; ++i) {
        result = canOpen(NET, 0, 16, 16, 0, 0, &extra);
        if (result != QELVA_SUCCESS)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(result, QELVA_SUCCESS);
    if (result == QELVA_SUCCESS)
        canClose(extra);
}

} // namespace
} // namespace qelva::test

namespace qelva::test {
namespace {

// Lines of /proc/self/maps that map a segment of this test program.
size_t segmentMappings() {
    FILE *maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr)
        return 0;
    size_t found = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, maps))
        if (std::strstr(line, testDirectory().c_str()) != nullptr)
            ++found;
    std::fclose(maps);
    return found;
}

TEST_F(Robustness, NetsMappingIsReleasedWhenItsLastHandleInTheProcessCloses) {
    constexpr uint32_t FIRST = 8, COUNT = 7; // nets 8 to 14
    ASSERT_EQ(segmentMappings(), 0u);
    for (int round = 0; round < 2; ++round) {
        std::vector<QelvaHandle> handles;
        for (uint32_t net = FIRST; net < FIRST + COUNT; ++net) {
            handles.push_back(openHandle(net));
            handles.push_back(openHandle(net));
        }
        EXPECT_EQ(segmentMappings(), COUNT);
        for (size_t i = 0; i < handles.size(); i += 2)
            EXPECT_EQ(canClose(handles[i]), QELVA_SUCCESS);
        EXPECT_EQ(segmentMappings(), COUNT); // each net still has a handle
        for (size_t i = 1; i < handles.size(); i += 2)
            EXPECT_EQ(canClose(handles[i]), QELVA_SUCCESS);
        EXPECT_EQ(segmentMappings(), 0u);
    }
    for (uint32_t net = FIRST; net < FIRST + COUNT; ++net)
        removeSegment(net);
}

} // namespace
} // namespace qelva::test

namespace qelva::test {
namespace {

// Two users of one group on one net of the group's ("Group" in the
// registry): their segment directory in /dev/shm belongs to the group, and
// whichever member makes it, the other uses it.
TEST_F(Robustness, MembersOfTheConfiguredGroupShareANet) {
    if (!runsAsRoot())
        GTEST_SKIP() << "the users and the group are made only by root";
    std::string group = "qvgr" + std::to_string(getpid());
    ASSERT_EQ(shell("groupadd " + group + " 2>/dev/null"), 0);
    struct Cleanup {
        std::string group, directory;
        std::vector<std::string> users;
        ~Cleanup() {
            for (const std::string &user : users)
                shell("userdel " + user + " 2>/dev/null");
            shell("groupdel " + group + " 2>/dev/null");
            shell("rm -rf " + directory);
        }
    } cleanup{group, "/dev/shm/qelva-virtual.g" + group, {}};
    std::vector<uid_t> uids;
    for (const char *suffix : {"a", "b"}) {
        std::string user = group + suffix;
        ASSERT_EQ(
            shell("useradd -M -N -g " + group + " -s /usr/sbin/nologin " + user + " 2>/dev/null"),
            0);
        cleanup.users.push_back(user);
        passwd *entry = getpwnam(user.c_str());
        ASSERT_NE(entry, nullptr);
        uids.push_back(entry->pw_uid);
    }
    gid_t gid = getpwnam(cleanup.users[0].c_str())->pw_gid;
    // The registry of the two peers: this program's, with the group.
    std::string registry = "/tmp/qelva-virtual-group-" + std::to_string(getpid()) + ".reg";
    {
        std::string text;
        FILE *in = std::fopen(std::getenv("QELVA_REGISTRY"), "r");
        ASSERT_NE(in, nullptr);
        char line[512];
        while (std::fgets(line, sizeof line, in))
            text += line;
        std::fclose(in);
        text += "\"Group\"=\"" + group + "\"\n";
        FILE *out = std::fopen(registry.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs(text.c_str(), out);
        std::fclose(out);
        chmod(registry.c_str(), 0644);
    }
    std::string saved = std::getenv("QELVA_REGISTRY");
    setenv("QELVA_REGISTRY", registry.c_str(), 1);
    auto as = [&](uid_t uid) {
        return std::vector<std::string>{"setpriv", "--reuid=" + std::to_string(uid),
                                        "--regid=" + std::to_string(gid), "--clear-groups"};
    };
    constexpr uint32_t NET = 15;
    {
        Peer receiver({"receive", std::to_string(NET), "10"}, as(uids[0]));
        EXPECT_EQ(receiver.readLine(), "ready"); // its handle is open before the sender starts
        Peer sender({"send", std::to_string(NET), "0x100", "10", "1"}, as(uids[1]));
        setenv("QELVA_REGISTRY", saved.c_str(), 1);
        EXPECT_EQ(sender.readLine(), "ready");
        EXPECT_EQ(sender.readLine(), "sent");
        EXPECT_EQ(receiver.readLine(), "got 10");
        EXPECT_EQ(receiver.wait(), 0);
        EXPECT_EQ(sender.wait(), 0);
    }
    unlink(registry.c_str());
    struct stat info {};
    ASSERT_EQ(stat(cleanup.directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, gid);
    EXPECT_EQ(info.st_mode & 0777, 0770u);
}

} // namespace
} // namespace qelva::test
