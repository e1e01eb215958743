// The exit statuses of corvane-cli, as its help and README document them.
#pragma once

constexpr int EXIT_OK = 0;
// diff: the two sides differ (as diff(1) says it).
constexpr int EXIT_DIFFERENT = 1;
// The command line is wrong: unknown subcommand or option, a missing or
// extra argument, an unknown item, a value text that is not a number.
constexpr int EXIT_USAGE = 2;
// A file cannot be read (missing, not 1924 bytes) or written.
constexpr int EXIT_FILE = 3;
// The camera cannot be opened (none, busy, no access) or a command failed.
constexpr int EXIT_CAMERA = 4;
// write: the values read back differ from the values written.
constexpr int EXIT_VERIFY_MISMATCH = 5;
