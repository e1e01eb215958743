// Text for whoever started the program: the standard output handle when it
// has one (a file, a pipe such as the installer's log, or a console), else
// the console of the program that started it. The program is a window
// program, so Windows gives it no console of its own.
#pragma once

#include <string>

void Print(const std::wstring& text);

// Only to a standard output handle the starter gave (a file or pipe); the
// window uses it to leave its result where a script can read it.
void PrintIfRedirected(const std::wstring& text);
