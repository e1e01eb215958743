// The built program corvane, started as a user starts it: on an X display of
// its own (a private Xvfb), and driven with mouse and keys through xdotool.
// Every wait has a deadline and says what never happened.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <watchdog/Child.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A sanitizer build starts and paints several times slower.
constexpr auto StartDeadline = 60s;
constexpr auto StepDeadline = 20s;
constexpr auto ToolDeadline = 10s;

std::string Joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
    return text;
}

// Starts args[0] with args and env; out and err, where not -1, become its
// standard output and error. Descriptors opened close-on-exec stay behind.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out = -1, int err = -1)
{
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, null, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out >= 0 ? out : null, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err >= 0 ? err : null, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(null);
    return pid;
}

// The exit status of pid once it has ended, or nothing at the deadline.
std::optional<int> WaitForExit(pid_t pid, Clock::duration deadline)
{
    const auto end = Clock::now() + deadline;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        if (Clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// Whether pid has not ended yet; an ended one is left to be waited for.
bool StillRunning(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void Stop(pid_t& pid)
{
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waits::WaitForChild(pid, "the killed editor");
    pid = -1;
}

// Reads fd until it closes, or until a line has come when untilLine;
// false at the deadline.
bool ReadAll(int fd, std::string& text, Clock::time_point end, bool untilLine = false)
{
    char buffer[512];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return true;
        text.append(buffer, static_cast<std::size_t>(got));
        if (untilLine && text.find('\n') != std::string::npos) return true;
    }
}

struct Geometry {
    int X = 0, Y = 0, Width = 0, Height = 0;
};

class TheProgram : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartDisplay());
        std::vector<std::string> env = BaseEnvironment();
        // Appended from a named string: GCC 12 at -O2 takes the move of a
        // temporary here for an overrun (-Warray-bounds, a known false alarm).
        const std::string xcb = "QT_QPA_PLATFORM=xcb";
        env.push_back(xcb);
        ASSERT_NO_FATAL_FAILURE(SuppressLibraryLeaks(env));
        errors_ = tmpfile();
        ASSERT_NE(errors_, nullptr);
        program_ = Spawn({CORVANE_PROGRAM_FILE}, env, -1, fileno(errors_));
        ASSERT_GT(program_, 0) << "could not start " << CORVANE_PROGRAM_FILE;
        ASSERT_TRUE(WaitUntil(StartDeadline,
                              [&] {
                                  return !Windows({"--name", "^Corvane Rev\\.0\\.8"}).empty();
                              }))
            << "corvane's main window never appeared; the program "
            << (StillRunning(program_) ? "is still running" : "has ended") << ", its standard error:\n"
            << ProgramErrors() << "\nand the windows on the display:\n"
            << Xdotool({"search", "--name", "."});
        mainWindow_ = Windows({"--name", "^Corvane Rev\\.0\\.8"}).front();
    }

    void TearDown() override
    {
        Stop(program_);
        Stop(xvfb_);
        if (errors_) fclose(errors_);
        if (!suppressions_.empty()) unlink(suppressions_.c_str());
    }

    // In a sanitizer build the program's leak check runs at its exit. The
    // font and message-bus libraries keep a few allocations for the life of
    // the process; they are not the program's to free.
    void SuppressLibraryLeaks(std::vector<std::string>& env)
    {
        char path[] = "/tmp/corvane-leaks-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        suppressions_ = path;
        const std::string text = "leak:libfontconfig.so\nleak:libdbus-1.so\n";
        const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        ASSERT_TRUE(written);
        std::string options = "LSAN_OPTIONS=suppressions=" + suppressions_;
        for (auto entry = env.begin(); entry != env.end(); ++entry) {
            if (entry->rfind("LSAN_OPTIONS=", 0) == 0) {
                options = *entry + ":suppressions=" + suppressions_;
                env.erase(entry);
                break;
            }
        }
        env.push_back(options);
    }

    // What the program wrote on its standard error so far.
    std::string ProgramErrors() const
    {
        std::string text;
        char buffer[512];
        rewind(errors_);
        for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, errors_)) > 0;) text.append(buffer, got);
        return text;
    }

    // The environment of a program on the test's display: no other display
    // or platform, and no real camera.
    std::vector<std::string> BaseEnvironment() const
    {
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (text.rfind("DISPLAY=", 0) == 0 || text.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
                text.rfind("ORVEX_CAMERA=", 0) == 0 || text.rfind("WAYLAND_DISPLAY=", 0) == 0)
                continue;
            env.push_back(text);
        }
        env.push_back("DISPLAY=" + display_);
        return env;
    }

    void StartDisplay()
    {
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        // Xvfb picks a free display itself and writes its number on the
        // descriptor, which it inherits, once it accepts clients.
        fcntl(ready[1], F_SETFD, 0);
        xvfb_ = Spawn(
            {XVFB_PROGRAM, "-displayfd", std::to_string(ready[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
            BaseEnvironment());
        close(ready[1]);
        std::string number;
        const bool ended = ReadAll(ready[0], number, Clock::now() + StartDeadline, true);
        close(ready[0]);
        ASSERT_GT(xvfb_, 0) << "could not start " << XVFB_PROGRAM;
        ASSERT_TRUE(ended) << "Xvfb never reported its display";
        while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
        ASSERT_FALSE(number.empty()) << "Xvfb ended without a display";
        display_ = ":" + number;
    }

    // Runs xdotool on the test's display and gives its output; a run that
    // does not end is a failure.
    std::string Xdotool(const std::vector<std::string>& args)
    {
        std::vector<std::string> command{XDOTOOL_PROGRAM};
        command.insert(command.end(), args.begin(), args.end());
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe for " << Joined(command);
            return {};
        }
        pid_t tool = Spawn(command, BaseEnvironment(), out[1]);
        close(out[1]);
        std::string text;
        const bool ended = ReadAll(out[0], text, Clock::now() + ToolDeadline);
        close(out[0]);
        if (tool <= 0) {
            ADD_FAILURE() << "could not start " << Joined(command);
            return {};
        }
        if (!ended || !WaitForExit(tool, ToolDeadline)) {
            ADD_FAILURE() << Joined(command) << " never ended";
            Stop(tool);
        }
        return text;
    }

    // The visible windows that xdotool search finds with criteria.
    std::vector<std::string> Windows(const std::vector<std::string>& criteria)
    {
        std::vector<std::string> args{"search", "--onlyvisible"};
        args.insert(args.end(), criteria.begin(), criteria.end());
        std::istringstream lines(Xdotool(args));
        std::vector<std::string> ids;
        for (std::string id; std::getline(lines, id);)
            if (!id.empty()) ids.push_back(id);
        return ids;
    }

    std::vector<std::string> ProgramWindows() { return Windows({"--pid", std::to_string(program_)}); }

    std::string WindowName(const std::string& id)
    {
        std::string name = Xdotool({"getwindowname", id});
        if (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    }

    Geometry WindowGeometry(const std::string& id)
    {
        Geometry geometry;
        std::istringstream lines(Xdotool({"getwindowgeometry", "--shell", id}));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals);
            const int value = std::atoi(line.c_str() + equals + 1);
            if (key == "X") geometry.X = value;
            if (key == "Y") geometry.Y = value;
            if (key == "WIDTH") geometry.Width = value;
            if (key == "HEIGHT") geometry.Height = value;
        }
        return geometry;
    }

    static bool WaitUntil(Clock::duration deadline, const std::function<bool()>& condition)
    {
        const auto end = Clock::now() + deadline;
        while (!condition()) {
            if (Clock::now() >= end || testing::Test::HasFailure()) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    // A visible window of the program other than those in known, once one
    // has appeared; empty at the deadline.
    std::string NewWindow(const std::vector<std::string>& known)
    {
        std::string found;
        WaitUntil(StepDeadline, [&] {
            for (const std::string& id : ProgramWindows())
                if (std::find(known.begin(), known.end(), id) == known.end()) found = id;
            return !found.empty();
        });
        return found;
    }

    bool Gone(const std::string& id)
    {
        return WaitUntil(StepDeadline, [&] {
            const std::vector<std::string> shown = ProgramWindows();
            return std::find(shown.begin(), shown.end(), id) == shown.end();
        });
    }

    // Opens the File menu, the first in the menu bar, with a click on it;
    // gives the menu's window.
    std::string OpenFileMenu()
    {
        const Geometry main = WindowGeometry(mainWindow_);
        Xdotool({"mousemove", std::to_string(main.X + 12), std::to_string(main.Y + 8), "click", "1"});
        return NewWindow({mainWindow_});
    }

    std::string display_;
    std::FILE* errors_ = nullptr;
    std::string suppressions_;
    pid_t xvfb_ = -1;
    pid_t program_ = -1;
    std::string mainWindow_;
};

TEST_F(TheProgram, StartsWithItsMainWindowAndNothingElse)
{
    EXPECT_EQ(WindowName(mainWindow_).rfind("Corvane Rev.0.8", 0), 0u) << WindowName(mainWindow_);
    EXPECT_EQ(WindowGeometry(mainWindow_).Width, 424);
    // No box at start: the main window is the program's only window.
    EXPECT_EQ(ProgramWindows(), std::vector<std::string>{mainWindow_});
    const std::optional<int> ended = WaitForExit(program_, 0s);
    if (ended) program_ = -1;
    EXPECT_FALSE(ended) << "corvane ended by itself";
}

TEST_F(TheProgram, ItsBoxesCarryTheProgramsName)
{
    const std::string fileMenu = OpenFileMenu();
    ASSERT_FALSE(fileMenu.empty()) << "the File menu never opened";
    // The Help menu is next to it; its one item shows the Help message.
    Xdotool({"key", "Right"});
    const std::string helpMenu = NewWindow({mainWindow_, fileMenu});
    ASSERT_FALSE(helpMenu.empty()) << "the Help menu never opened";
    Xdotool({"key", "Return"});
    const std::string box = NewWindow({mainWindow_, fileMenu, helpMenu});
    ASSERT_FALSE(box.empty()) << "the Help message never appeared";
    EXPECT_EQ(WindowName(box), "corvane");
    Xdotool({"key", "Return"});
    EXPECT_TRUE(Gone(box)) << "the Help message never closed";
}

TEST_F(TheProgram, QuitEndsItWithStatusZero)
{
    const std::string fileMenu = OpenFileMenu();
    ASSERT_FALSE(fileMenu.empty()) << "the File menu never opened";
    // Quit is the menu's last item.
    Xdotool({"key", "Up", "Return"});
    const std::optional<int> status = WaitForExit(program_, StepDeadline);
    ASSERT_TRUE(status) << "corvane never ended after Quit";
    program_ = -1;
    ASSERT_TRUE(WIFEXITED(*status)) << "corvane ended by signal " << WTERMSIG(*status) << "\n" << ProgramErrors();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << ProgramErrors();
}

}  // namespace
