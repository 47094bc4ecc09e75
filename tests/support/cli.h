// Runs the programs as a user would and captures what they print.
//
// TEST_RUNNER (for example "wine"), TEST_SONOTAPE, TEST_TAPESUM and
// TEST_TAPELOAD point the
// cases at other builds; TEST_CONSOLE=windows expects CR LF line ends and
// the code page 437 banner of a Windows console.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tape_image.h"

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

enum class Program { Sonotape, Tapesum, Tapeload };

// How a program is started beyond its arguments.
struct Launch {
    std::string out_path;              // standard output's file; empty: captured
    bool append = false;               // open out_path for appending
    std::string in_path = "/dev/null"; // standard input's file
    int in_fd = -1;                    // or this descriptor, when set
    bool update = false;               // open out_path read-write, as the shell's 1<>
    std::vector<int> closed;           // standard descriptors closed in the child
    std::vector<std::string> env;      // NAME=value entries added to the environment
    long long file_size_limit = -1;    // RLIMIT_FSIZE in bytes for the child
    // RLIMIT_NPROC for the child; where the tests run as root (whom it does
    // not bind) the child also becomes nobody (uid and gid 65534).
    long long process_limit = -1;
    std::vector<int> ignored;         // signals the child starts with ignored, as under nohup
    std::function<void(int)> started; // told the child's process id once it runs
    bool err_tty = false;             // standard error on a pseudo-terminal (raw), captured
    bool out_tty = false;             // with it, standard output on the same one
    unsigned short columns = 0;       // the terminal's width, when set
};

// Runs `program` with `args`; standard output goes to `out_path` when one
// is given (and is then not captured), standard input comes from `in_path`.
Outcome RunTool(Program program, const std::vector<std::string> &args,
                const std::string &out_path = "", const std::string &in_path = "/dev/null");
Outcome RunTool(Program program, const std::vector<std::string> &args, const Launch &how);

bool WindowsConsole();
bool ForeignRunner();
// The program runs here: a foreign runner has it only when it is named.
bool Available(Program program);

// Console text as the program prints it: "\n" as the console writes it.
std::string Text(const std::string &s);
std::string Banner(const char *title);
extern const char SonotapeTitle[];
extern const char TapesumTitle[];
extern const char TapeloadTitle[];

// A fresh empty folder for one test.
std::string NewDir();
void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> ReadFile(const std::string &path);
bool Exists(const std::string &path);
