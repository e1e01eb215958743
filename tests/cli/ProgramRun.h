// Runs a built program as a user would from a shell: its arguments, some
// environment variables changed, a working folder; collects its standard
// output, standard error and exit status. A program that does not end
// within the time limit is killed and the run says so.
#pragma once

#include <watchdog/Child.h>
#include <watchdog/ChildOutput.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace clitest {

struct ProgramResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct ProgramRun {
    std::string program;
    std::vector<std::string> arguments;
    // Name and value; nullopt removes the variable.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::string folder;  // empty: this process's folder
    std::chrono::seconds limit{60};
    // Standard output goes to this file instead of the result (/dev/full
    // makes every write to it fail).
    std::string outputFile{};
    // Files the program writes may not grow beyond this many bytes: a write
    // past it fails (EFBIG) as on a full disk, instead of ending the program.
    std::optional<rlim_t> fileSizeLimit{};

    ProgramResult Run() const
    {
        ProgramResult result;
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;
        std::vector<char*> argv;
        std::vector<std::string> words = arguments;
        words.insert(words.begin(), program);
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);

        const pid_t child = ::fork();
        if (child == 0) {
            if (outputFile.empty()) {
                ::dup2(out[1], STDOUT_FILENO);
            } else {
                const int file = ::open(outputFile.c_str(), O_WRONLY);
                if (file < 0 || ::dup2(file, STDOUT_FILENO) < 0) ::_exit(125);
            }
            if (fileSizeLimit) {
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit fileSize{*fileSizeLimit, *fileSizeLimit};
                if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) ::_exit(124);
            }
            ::dup2(err[1], STDERR_FILENO);
            const int nothing = ::open("/dev/null", O_RDONLY);
            if (nothing >= 0) ::dup2(nothing, STDIN_FILENO);
            for (const auto& [name, value] : environment) {
                if (value)
                    ::setenv(name.c_str(), value->c_str(), 1);
                else
                    ::unsetenv(name.c_str());
            }
            if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        if (child < 0) {
            ::close(out[0]);
            ::close(err[0]);
            return result;
        }
        if (!waits::ReadChildOutput(out[0], err[0], &result.out, &result.err, limit)) {
            result.timedOut = true;
            ::kill(child, SIGKILL);
        }
        // A program that closed its output may still run: the wait has a
        // limit of its own, and a failure that names the program.
        const std::optional<int> status = waits::WaitForChild(child, "the program " + program);
        if (status && WIFEXITED(*status)) result.status = WEXITSTATUS(*status);
        return result;
    }
};

// The lines of a text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Whether name is "<serial>-YYYYMMDDTHHMMSSZ.adj", the name of a kept copy
// of a camera's values.
inline bool IsKeptFileName(const std::string& name, const std::string& serial)
{
    const std::string prefix = serial + "-";
    const std::string shape =
        "########"
        "T######"
        "Z.adj";
    if (name.size() != prefix.size() + shape.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = name[prefix.size() + i];
        if (shape[i] == '#' ? (c < '0' || c > '9') : c != shape[i]) return false;
    }
    return true;
}

}  // namespace clitest
