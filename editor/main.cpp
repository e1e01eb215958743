// corvane: the camera adjustment editor.
#include "Program.h"

int main(int argc, char** argv)
{
    return RunCorvane(argc, argv);
}
