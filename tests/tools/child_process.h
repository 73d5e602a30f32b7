// Runs the qelva program as a child process with its own environment, its
// output caught in files: the cross-process tests (POSIX).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qelva::test {

// The constructor forks and returns at once in the parent, wait() polls for the end and collects
// the status, and the destructor kills and collects a child that nobody waited for. The output
// files are complete only once the child has ended, so call wait() before out() or err().
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string> &command,
                 const std::vector<std::pair<std::string, std::string>> &environment,
                 const std::string &outPath, const std::string &errPath)
        : outPath_(outPath), errPath_(errPath) {
        pid_ = fork();
        if (pid_ != 0)
            return;
        // These are added to the inherited environment and replace variables of the same name.
        for (const auto &variable : environment)
            setenv(variable.first.c_str(), variable.second.c_str(), 1);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> argv;
        for (const std::string &word : command)
            argv.push_back(const_cast<char *>(word.c_str()));
        argv.push_back(nullptr);
        // No search through PATH takes place, so the first word of the command must be a path to
        // the program.
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit leaves out the exit handlers and stream buffers
        // copied from the parent, and wait() then returns 127.
        _exit(127);
    }
    ~ChildProcess() {
        // A failed fork leaves -1, and kill(-1) would signal every process the user may signal.
        // Once collected, the number may belong to another process.
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            wait();
        }
    }
    void interrupt() { kill(pid_, SIGINT); }
    // The exit status, -1 when it did not end within the time given (it is
    // then killed).
    int wait(int seconds = 60) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                waited_ = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        waited_ = true;
        // A child ended by a signal also gives -1, the same as a timeout.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string out() const { return read(outPath_); }
    std::string err() const { return read(errPath_); }

  private:
    static std::string read(const std::string &path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    pid_t pid_ = -1;
    bool waited_ = false;
    std::string outPath_;
    std::string errPath_;
};

} // namespace qelva::test
