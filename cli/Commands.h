// The subcommands of corvane-cli. Each returns its exit status (ExitCodes.h),
// prints its data on standard output and its messages on standard error.
#pragma once

#include "Arguments.h"

int RunShow(const Arguments& arguments);
int RunRead(const Arguments& arguments);
int RunWrite(const Arguments& arguments);
int RunDiff(const Arguments& arguments);
int RunSet(const Arguments& arguments);
int RunList(const Arguments& arguments);

// Writes "corvane-cli: <text>" and a line end to standard error.
void Tell(const std::string& text);
