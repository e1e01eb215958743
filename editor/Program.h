// How the program corvane starts and runs, shared by its entry point and by
// the tests that build its window, so that both set the application up alike.
#pragma once

// Starts the toolkit and sets the application up as corvane's; the title is
// the program file's name without its extension.
void StartCorvane(int& argc, char** argv);

// The whole program: start-up, the main window, and the message loop until
// the window closes. An exception that escapes is shown, and the program
// ends as after a normal close. Returns the exit status, 0.
int RunCorvane(int& argc, char** argv);
