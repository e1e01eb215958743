#include "UmockdevMain.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace libusbtest {

void RunUnderUmockdev(int argc, char** argv)
{
    // umockdev_in_mock_environment() only turns true once a testbed exists.
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "libumockdev-preload")) return;
    // AddressSanitizer insists on coming first among the preloaded libraries
    // unless told otherwise; ThreadSanitizer needs to be told which
    // uninstrumented libraries to leave alone.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
    setenv("TSAN_OPTIONS", "suppressions=" TSAN_SUPPRESSIONS, 0);
    std::vector<char*> arguments;
    arguments.push_back(const_cast<char*>(UMOCKDEV_WRAPPER));
    for (int i = 0; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    execv(UMOCKDEV_WRAPPER, arguments.data());
    std::perror("cannot start the tests under " UMOCKDEV_WRAPPER);
    std::exit(2);
}

}  // namespace libusbtest
