// What a library's entry point may ask of the loader.
#include <win32/module.h>

BOOL DisableThreadLibraryCalls(HMODULE)
{
    return TRUE;
}
