// For sources written for Windows and built here as well: the declarations
// they take from <setupapi.h>.
#pragma once

#include <win32nt/setupapi.h>
