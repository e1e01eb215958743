// Included by exactly one file of each program that runs Qt under
// LeakSanitizer: fontconfig keeps a few allocations for the process's life
// once Qt has asked it for fonts. They are not ours to free.
#pragma once

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
