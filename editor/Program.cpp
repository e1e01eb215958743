// The start-up and run of the program corvane.
#include "Program.h"

#include "Unit1.h"

void StartCorvane(int& argc, char** argv)
{
    vcl::Application->Initialize(argc, argv);
}

int RunCorvane(int& argc, char** argv)
{
    try {
        StartCorvane(argc, argv);
        vcl::Application->CreateForm(Form1);
        vcl::Application->Run();
    } catch (...) {
        vcl::Application->HandleException();
    }
    return 0;
}
