// corvane-cli: the editor's file and camera work from a shell, for scripts
// and batch work. Data on standard output, messages on standard error.
#include <cstdlib>
#include <iostream>

#include "Arguments.h"
#include "Commands.h"
#include "ExitCodes.h"
#include <orvex/CameraChoice.h>

#include <orvex/embedded.h>

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "0.8.0"
#endif

int main(int argc, char** argv)
{
    Arguments arguments;
    if (const auto problem = ParseArguments(argc, argv, arguments)) {
        Tell(*problem);
        std::cerr << "Try 'corvane-cli --help'." << std::endl;
        return EXIT_USAGE;
    }
    if (arguments.Help) {
        std::cout << UsageText();
        return EXIT_OK;
    }
    if (arguments.Version) {
        std::cout << "corvane-cli " CORVANE_VERSION "\n";
        return EXIT_OK;
    }

    // The library reads its camera setting and its diagnostics level once,
    // at its first call: both are settled before any.
    if (arguments.Camera) setenv("ORVEX_CAMERA", arguments.Camera->c_str(), 1);
    if (arguments.Simulated) unsetenv("ORVEX_CAMERA");
    OrvexSetDiagnostics(arguments.Verbose ? ORVEX_DIAGNOSTICS_VERBOSE : ORVEX_DIAGNOSTICS_FAILURES);

    const std::string& command = arguments.Command;
    int status = EXIT_OK;
    if (command == "show")
        status = RunShow(arguments);
    else if (command == "read")
        status = RunRead(arguments);
    else if (command == "write")
        status = RunWrite(arguments);
    else if (command == "diff")
        status = RunDiff(arguments);
    else if (command == "set")
        status = RunSet(arguments);
    else
        status = RunList(arguments);

    // The simulated camera's system runs in this process: it goes down in
    // order (its device removed, its driver unloaded) before the process
    // ends, instead of being torn apart by the exit while its last power
    // request may still be on its way.
    if (orvex::embedded::IsRunning()) orvex::embedded::Shutdown();
    return status;
}
