// libFuzzer's two entry points for a target that runs persistently: the
// target's own file provides the object (fuzzsupport::Target()), these run
// it.
#include "FuzzSupport.h"
#include "Persistent.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzsupport::FailuresAreFindings();
    if (argc != nullptr) fuzzsupport::ReadFuzzerArguments(*argc, *argv);
    fuzzsupport::UseSimulatedTime();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzsupport::FailuresAreFindings();
    fuzzsupport::RunPersistent(fuzzsupport::Target(), data, size);
    return 0;
}
