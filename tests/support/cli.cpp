/*
 * Runs the tools under test as child processes and hands back their exit status and what they
 * printed. Every run goes through RunOnce, which builds the arguments and environment, forks,
 * wires the standard streams, sets limits, executes, then waits and collects the output. RunTool
 * wraps it and repeats some runs under a foreign runner. Captured output passes through two files
 * in one directory shared by all runs, so runs must follow one another and never overlap. The
 * remaining helpers build expected text and manage scratch files.
 */
#include "cli.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

extern char **environ;

// Each title is padded to 44 characters, the width of the frame Banner draws around it.
const char SonotapeTitle[] = " Bin -> Wav   (Mikrosha format)             ";
const char TapesumTitle[] = " checks *.bin (Mikrosha) files              ";
const char TapeloadTitle[] = " Wav -> Bin   (Mikrosha format)             ";

// A variable set to the empty string counts as unset and gives the fallback.
static std::string Env(const char *name, const char *fallback) {
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

bool WindowsConsole() {
    return Env("TEST_CONSOLE", "") == "windows";
}
bool ForeignRunner() {
    return !Env("TEST_RUNNER", "").empty();
}

static std::string ProgramPath(Program program) {
    switch (program) {
    case Program::Sonotape:
        return Env("TEST_SONOTAPE", SONOTAPE_PATH);
    case Program::Tapesum:
        return Env("TEST_TAPESUM", TAPESUM_PATH);
    case Program::Tapeload:
        return Env("TEST_TAPELOAD", TAPELOAD_PATH);
    }
    return "";
}

bool Available(Program program) {
    if (!ForeignRunner()) return true;
    // Indexed by the enumerator's value, so the order here must follow that of Program.
    const char *names[] = {"TEST_SONOTAPE", "TEST_TAPESUM", "TEST_TAPELOAD"};
    return !Env(names[int(program)], "").empty();
}

// A file that cannot be opened gives an empty string, the same as an empty file.
static std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Outcome RunTool(Program program, const std::vector<std::string> &args, const std::string &out_path,
                const std::string &in_path) {
    Launch how;
    how.out_path = out_path;
    how.in_path = in_path;
    return RunTool(program, args, how);
}

static Outcome RunOnce(Program program, const std::vector<std::string> &args, const Launch &how) {
    std::vector<std::string> words;
    // The runner is split at white space with no quoting, so none of its words can contain a
    // space. With no runner the program itself becomes argv[0].
    std::istringstream runner(Env("TEST_RUNNER", ""));
    for (std::string w; runner >> w;) words.push_back(w);
    words.push_back(ProgramPath(program));
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of words, which must not change from here until the
    // exec.
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (char **e = environ; *e; e++) {
        const std::string var = *e;
        bool replaced = false;
        // Names are compared up to and including the '=': TERM=dumb replaces TERM=xterm but leaves
        // TERMINFO=x, since "TERM=" differs from "TERMI". Every entry of how.env must contain '=',
        // or the compared length becomes 0 and matches every variable.
        for (const auto &v : how.env)
            replaced = replaced || var.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0;
        if (!replaced) vars.push_back(var);
    }
    vars.insert(vars.end(), how.env.begin(), how.env.end());
    std::vector<char *> envp;
    for (auto &v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    static const std::string dir = NewDir();
    const std::string out = how.out_path.empty() ? dir + "/stdout" : how.out_path;
    const std::string err = dir + "/stderr";
    // Update neither truncates nor appends, like the shell's 1<>, so the old contents stay until
    // the program writes over them. It takes precedence over append.
    const int out_flags =
        how.update ? O_RDWR | O_CREAT : O_WRONLY | O_CREAT | (how.append ? O_APPEND : O_TRUNC);
    // A terminal in raw mode, so that what the program writes to it comes
    // back byte for byte.
    int master = -1, slave = -1;
    if (how.err_tty) {
        struct termios raw;
        struct winsize size = {};
        size.ws_row = 24;
        size.ws_col = how.columns;
        if (openpty(&master, &slave, nullptr, nullptr, how.columns ? &size : nullptr) != 0 ||
            tcgetattr(slave, &raw) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return {-1, "", ""};
        }
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        // The copies dup2 makes do not inherit this flag, so the child keeps only its standard
        // streams on the terminal.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    // Everything the child needs is prepared before the fork: between fork
    // and exec only plain system calls are safe.
    const pid_t pid = fork();
    if (pid == 0) {
        const int in_fd = how.in_fd >= 0 ? how.in_fd : open(how.in_path.c_str(), O_RDONLY);
        const int out_fd = how.out_tty && slave >= 0 ? slave : open(out.c_str(), out_flags, 0644);
        const int err_fd =
            slave >= 0 ? slave : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit skips the atexit handlers inherited through fork; RemoveDirs would otherwise
        // delete the parent's directories.
        if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(126);
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // Closed after the dup2 calls, which would otherwise open these descriptors again.
        for (int fd : how.closed) close(fd);
        if (how.file_size_limit >= 0) {
            const struct rlimit lim = {rlim_t(how.file_size_limit), rlim_t(how.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
        }
        if (how.process_limit >= 0) {
            const struct rlimit lim = {rlim_t(how.process_limit), rlim_t(how.process_limit)};
            if (setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(126);
            // Root is not held by the process limit, so it is given up. Groups go first and the
            // user last, because after setuid the other two calls would no longer be permitted.
            if (geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(126);
        }
        // An ignored signal stays ignored across exec, so a setting inherited from the test
        // process is undone first, and the list below can still ask for it.
        signal(SIGPIPE, SIG_DFL);
        for (int sig : how.ignored) signal(sig, SIG_IGN);
        execvpe(argv[0], argv.data(), envp.data());
        // Seen once, unexplained: say why, with what is safe here.
        char why[] = "cannot run the program: errno 000\n";
        const int e = errno;
        // The three zeros of the message start at index 30; errno 13 turns them into 013.
        why[30] = char('0' + e / 100 % 10);
        why[31] = char('0' + e / 10 % 10);
        why[32] = char('0' + e % 10);
        if (write(2, why, sizeof why - 1) < 0) _exit(127);
        _exit(127);
    }
    // While the parent held this side open, the read loop below would never see the end.
    if (slave >= 0) close(slave);
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        if (master >= 0) close(master);
        return {-1, "", ""};
    }
    if (how.started) how.started(int(pid));
    // The terminal reads as ended (EIO) once the child has closed its side.
    std::string tty;
    // Drained before waitpid: a child that filled the terminal's buffer would block in write and
    // never exit.
    if (master >= 0) {
        char buf[4096];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) tty.append(buf, size_t(n));
        close(master);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    // Death by a signal is reported as a shell does, so SIGKILL (9) gives 137.
    const int status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    // Output sent to the caller's own file is left for the caller to read, and out stays empty.
    const bool captured = how.out_path.empty() && !(how.out_tty && master >= 0);
    return {status, captured ? Slurp(out) : "", master >= 0 ? tty : Slurp(err)};
}

Outcome RunTool(Program program, const std::vector<std::string> &args, const Launch &how) {
    Outcome r = RunOnce(program, args, how);
    // Every program prints its banner or a message before it exits, so a
    // failure with nothing on either stream is the runner's: wine, now and
    // then under load, gives status 1 without starting the program. Such a
    // run is tried again where nothing of it is lost: its input read again,
    // nobody told of it.
    const bool again = ForeignRunner() && how.out_path.empty() && !how.out_tty && !how.err_tty &&
                       how.in_fd < 0 && !how.started;
    // At most three runs in total, counting the one above.
    for (int tries = 1; again && tries < 3 && r.status != 0 && r.out.empty() && r.err.empty();
         tries++) {
        fprintf(stderr, "the runner gave status %d and printed nothing: run again\n", r.status);
        r = RunOnce(program, args, how);
    }
    return r;
}

std::string Text(const std::string &s) {
    if (!WindowsConsole()) return s;
    std::string r;
    for (char c : s) r += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return r;
}

std::string Banner(const char *title) {
    const bool dos = WindowsConsole();
    const std::string tl = dos ? "\xDA" : "\u250C", h = dos ? "\xC4" : "\u2500";
    const std::string tr = dos ? "\xBF" : "\u2510", v = dos ? "\xB3" : "\u2502";
    const std::string bl = dos ? "\xC0" : "\u2514", br = dos ? "\xD9" : "\u2518";
    std::string line;
    for (int i = 0; i < 44; i++) line += h;
    // No line break follows the bottom edge.
    return Text("\n" + tl + line + tr + "\n" + v + title + v + "\n" + bl + line + br);
}

static std::vector<std::string> made_dirs;

static void RemoveDirs() {
    std::error_code ec;
    for (const auto &d : made_dirs) std::filesystem::remove_all(d, ec);
}

std::string NewDir() {
    std::string tmpl = testing::TempDir() + "mikrosha-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    // Registered once, after made_dirs is constructed, so the handler runs before the vector is
    // destroyed.
    if (made_dirs.empty()) atexit(RemoveDirs);
    made_dirs.push_back(tmpl);
    return tmpl;
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    // A failed assertion leaves this function only; the calling test carries on.
    ASSERT_TRUE(out.good()) << path;
}

std::vector<uint8_t> ReadFile(const std::string &path) {
    const std::string s = Slurp(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

bool Exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}
