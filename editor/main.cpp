// corvane: the camera adjustment editor.
#include "Unit1.h"

int main(int argc, char** argv)
{
    try {
        vcl::Application->Initialize(argc, argv);
        vcl::Application->CreateForm(Form1);
        vcl::Application->Run();
    } catch (...) {
        // Shown, and the program ends as after a normal close.
        vcl::Application->HandleException();
    }
    return 0;
}
