/*
 * Turns the command line into an Arguments record in two passes and holds the help text. The first
 * pass walks argv once, sorting words into subcommand, operands and options, and refuses unknown
 * options and malformed values on the spot. The second pass checks what depends on the whole line:
 * the operand count, which options the subcommand takes, and pairs that exclude each other. It has
 * to wait because options may stand before the subcommand they belong to.
 */
#include "Arguments.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>

namespace {

// The options each subcommand takes beside the ones every subcommand takes.
const std::set<std::string>& OptionsOf(const std::string& command)
{
    static const std::set<std::string> show = {"--hex", "--lang", "--format"};
    static const std::set<std::string> read = {"--hex", "--lang", "--format", "-o"};
    static const std::set<std::string> write = {"--keep", "--no-keep"};
    static const std::set<std::string> diff = {"--lang", "--format"};
    // Shared by "set" and "list", which take only the global options.
    static const std::set<std::string> none;
    if (command == "show") return show;
    if (command == "read") return read;
    if (command == "write") return write;
    if (command == "diff") return diff;
    return none;
}

bool IsHexDigits(const std::string& text)
{
    // The upper bound keeps the number within 16 bits, the size of a USB vendor or product ID.
    if (text.empty() || text.size() > 4) return false;
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// "VVVV:PPPP", one to four hexadecimal digits each, as lsusb prints them.
bool IsCameraId(const std::string& text)
{
    // The split is at the first colon, so a second one lands in the product half and fails the
    // digit check: "12:34:56" leaves "34:56". A missing half leaves an empty string, which fails
    // too.
    const std::size_t colon = text.find(':');
    return colon != std::string::npos && IsHexDigits(text.substr(0, colon)) && IsHexDigits(text.substr(colon + 1));
}

}  // namespace

// An empty result means success. On a reason, arguments may already be partly filled, since fields
// are set as the words are met.
std::optional<std::string> ParseArguments(int argc, char** argv, Arguments& arguments)
{
    // Option names as typed, without their values, kept for the checks after the loop.
    std::vector<std::string> used;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // A lone "-" counts as an operand, and so does "12=-5", because only the first character
        // is looked at.
        if (optionsEnded || word.empty() || word[0] != '-' || word == "-") {
            if (arguments.Command.empty())
                arguments.Command = word;
            else
                arguments.Operands.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // "--name=value" is "--name value".
        std::optional<std::string> attached;
        // Only the first equals sign splits, so "--keep=a=b" gives the value "a=b". Short options
        // are not split: "-o=x" stays whole and ends up as an unknown option.
        if (const std::size_t equals = word.find('='); word.rfind("--", 0) == 0 && equals != std::string::npos) {
            attached = word.substr(equals + 1);
            word = word.substr(0, equals);
        }
        // Taking the next word advances i, so the loop does not see it again; call this at most
        // once per option. The next word is taken even if it starts with a dash: "--keep --hex"
        // names a folder "--hex".
        auto value = [&]() -> std::optional<std::string> {
            if (attached) return attached;
            if (i + 1 < argc) return std::string(argv[++i]);
            return std::nullopt;
        };
        const bool takesValue =
            word == "--lang" || word == "--format" || word == "-o" || word == "--keep" || word == "--camera";
        if (!takesValue && attached) return word + " takes no value";
        std::optional<std::string> text;
        // Past this line text is set for every option that takes a value, which the dereferences
        // below rely on. It may still be empty, as after "--lang=".
        if (takesValue && !(text = value())) return word + " needs a value";

        if (word == "--help" || word == "-h")
            arguments.Help = true;
        else if (word == "--version")
            arguments.Version = true;
        else if (word == "-v" || word == "--verbose")
            arguments.Verbose = true;
        else if (word == "--simulated")
            arguments.Simulated = true;
        else if (word == "--camera") {
            if (!IsCameraId(*text))
                return "--camera needs the camera's USB vendor and product ID as VVVV:PPPP, not \"" + *text + "\"";
            arguments.Camera = *text;
        } else if (word == "--hex")
            arguments.Hex = true;
        else if (word == "--lang") {
            // The number selects the language row of ItemNames when the tables are built.
            if (*text == "en")
                arguments.Language = 0;
            else if (*text == "ja")
                arguments.Language = 1;
            else
                return "--lang is en or ja, not \"" + *text + "\"";
        } else if (word == "--format") {
            if (*text == "table")
                arguments.Format = TableFormat::Table;
            else if (*text == "csv")
                arguments.Format = TableFormat::Csv;
            else if (*text == "json")
                arguments.Format = TableFormat::Json;
            else
                return "--format is table, csv or json, not \"" + *text + "\"";
        } else if (word == "-o")
            arguments.Output = *text;
        else if (word == "--keep")
            arguments.KeepFolder = *text;
        else if (word == "--no-keep")
            arguments.NoKeep = true;
        else
            return "unknown option " + word;
        used.push_back(word);
    }
    // Help and version need no subcommand, so they skip the checks below. An error found in the
    // loop still comes first, even after "--help".
    if (arguments.Help || arguments.Version) return std::nullopt;

    if (arguments.Camera && arguments.Simulated) return "--camera and --simulated exclude each other";
    if (arguments.Command.empty()) return "no subcommand given";

    struct Shape {
        const char* Command;
        std::size_t Least;
        std::size_t Most;
        const char* Operands;
    };
    // Both bounds are inclusive, and SIZE_MAX stands for no upper limit. The Run functions index
    // Operands without checking, so Least must cover each operand they read unconditionally.
    static const Shape shapes[] = {
        {"show", 1, 1, "FILE"},
        {"read", 0, 0, ""},
        {"write", 1, 1, "FILE"},
        {"diff", 2, 2, "A B"},
        {"set", 2, SIZE_MAX, "FILE ITEM=VALUE..."},
        {"list", 0, 0, ""},
    };
    const Shape* shape = nullptr;
    for (const Shape& s : shapes)
        if (arguments.Command == s.Command) shape = &s;
    if (!shape) return "unknown subcommand \"" + arguments.Command + "\"";
    const std::size_t count = arguments.Operands.size();
    // With "diff a.adj" the count is 1, below 2, and the reason reads "diff takes A B".
    if (count < shape->Least || count > shape->Most)
        return arguments.Command + (*shape->Operands ? std::string(" takes ") + shape->Operands : " takes no operands");

    const std::set<std::string>& allowed = OptionsOf(arguments.Command);
    for (const std::string& option : used) {
        // A new option needs a branch in the loop, a place in takesValue if it has a value, and an
        // entry either here or in OptionsOf; without the last it is refused for every subcommand.
        const bool global = option == "--help" || option == "-h" || option == "--version" || option == "-v" ||
                            option == "--verbose" || option == "--simulated" || option == "--camera";
        if (!global && !allowed.count(option)) return arguments.Command + " does not take " + option;
    }
    // KeepFolder has a default, so only the recorded names tell whether --keep was given.
    if (arguments.Command == "write" && arguments.NoKeep && std::find(used.begin(), used.end(), "--keep") != used.end())
        return "--keep and --no-keep exclude each other";
    return std::nullopt;
}

std::string UsageText()
{
    // The raw string is printed as it stands, so its numbers and option lists do not follow the
    // tables above and must be edited along with them.
    return R"(Usage: corvane-cli [OPTIONS] SUBCOMMAND ...

The camera's 481 adjustment values from a shell: files of 1924 bytes (.adj)
and the camera's READ ($9) and WRITE ($8) commands.

Subcommands:
  show FILE [--hex] [--lang en|ja] [--format table|csv|json]
        print index, name and value of every item in FILE
  read [-o FILE] [--hex] [--lang en|ja] [--format table|csv|json]
        read the camera's values; print them, or save them to FILE
        (a replaced FILE is kept as <name>.BAK unless a backup exists)
  write FILE [--keep DIR | --no-keep]
        write FILE's values to the camera; first keep the camera's values
        as <serial>-<UTC time>.adj in DIR (default: the current folder),
        then read back and report every item that differs. Item 439 (the
        serial number) is the camera's own and is never changed.
  diff A B [--lang en|ja] [--format table|csv|json]
        list the items that differ; A and B are files or the word camera
  set FILE ITEM=VALUE...
        change items of FILE; ITEM is an index or an exact English name,
        VALUE a decimal or hexadecimal (0x, $, x) number; item 439 is refused
  list  list the cameras that can be seen

Options:
  --camera VVVV:PPPP   the USB camera with this vendor and product ID
                       (takes precedence over ORVEX_CAMERA)
  --simulated          the simulated camera, whatever ORVEX_CAMERA says
  -v, --verbose        say which camera is used, with libusb's messages
  --help               this text
  --version            the program's version

Data goes to standard output, messages to standard error.

Exit status:
  0  success (diff: the two sides are the same)
  1  diff: the two sides differ
  2  usage: wrong command line, unknown item, value text that is not a number
  3  file: a file cannot be read (missing, not 1924 bytes) or written, or
     standard output cannot be written
  4  camera: no camera, camera busy or not accessible, or a command failed
  5  verify: after write, the values read back differ from those written
)";
}
