// corvane-cli's command line: the subcommand, its operands and the options.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ValueTable.h"

struct Arguments {
    std::string Command;  // show, read, write, diff, set, list
    std::vector<std::string> Operands;

    // Printing: --hex, --lang en|ja, --format table|csv|json.
    bool Hex = false;
    int Language = 0;
    TableFormat Format = TableFormat::Table;
    // read: -o FILE.
    std::optional<std::string> Output;
    // write: --keep DIR, --no-keep.
    std::string KeepFolder = ".";
    bool NoKeep = false;

    // Which camera: --camera VVVV:PPPP or --simulated (neither: ORVEX_CAMERA).
    std::optional<std::string> Camera;
    bool Simulated = false;
    bool Verbose = false;
    bool Help = false;
    bool Version = false;
};

// Reads argv into arguments. Returns the reason when the command line is
// not one corvane-cli accepts (an unknown option, an option the subcommand
// does not take, a missing or extra operand, a malformed camera ID).
std::optional<std::string> ParseArguments(int argc, char** argv, Arguments& arguments);

// The help text, ending with a line end.
std::string UsageText();
