// Forms and the application object.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

#include "vcl/Controls.h"
#include "vcl/Screen.h"

namespace vcl {

class TMainMenu;

// A top-level window with a menu bar; its client area holds its controls.
// Every form class has a window class of its own, named after it, where the
// back end has window classes.
class TForm : public TWinControl {
public:
    explicit TForm(TComponent* Owner);
    ~TForm() override;

    void SetClientSize(int width, int height);
    int ClientWidth() const { return clientWidth_; }
    int ClientHeight() const { return clientHeight_; }
    void SetPosition(int left, int top);
    void SetColor(TColor color);
    TColor Color() const { return color_; }
    void SetMenu(TMainMenu* menu);
    TMainMenu* Menu() const { return menu_; }

    TNotifyEvent OnCreate;
    // Runs OnCreate; the application calls it once the form is built. An
    // exception from it goes to the caller.
    void DoCreate();

    void Show();
    void Close();

private:
    TMainMenu* menu_ = nullptr;
    TColor color_ = clBtnFace;
    int clientWidth_ = 0;
    int clientHeight_ = 0;
};

// The class name the next form is created with (the application sets it
// from the form's class), and a class's name from its type information.
void SetNextFormClassName(const std::string& name);
std::string NextFormClassName();
std::string FormClassNameOf(const char* mangledTypeName);

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;

    // Starts the toolkit (unless it runs already) and sets the title to the
    // program file's name without its extension (ProgramTitle).
    void Initialize(int& argc, char** argv);

    std::string Title;

    // Builds a form of class T, runs its creation handler and, for the first
    // form, makes it the main form.
    template <class T>
    void CreateForm(T*& reference)
    {
        SetNextFormClassName(FormClassNameOf(typeid(T).name()));
        reference = new T(this);
        AddForm(reference);
    }

    // Shows the main form and runs the message loop until it is closed.
    void Run();
    // Runs the messages waiting now, paints included, without blocking.
    void ProcessMessages();

    // Full path of the running program's file, with "/" between folders
    // (which every Windows file operation accepts).
    std::string ExeName() const;

    // Shows an exception in the error box.
    void ShowException(const std::exception& error);
    // Shows the exception being handled; call inside a catch block.
    void HandleException();

    TForm* MainForm() const { return mainForm_; }
    // Forgets a form that is being destroyed.
    void FormDestroyed(TForm* form);

private:
    void AddForm(TForm* form);

    TForm* mainForm_ = nullptr;
};

extern TApplication* Application;

// The drive and folder part of path, up to and including its last path
// separator ("/"; on Windows also "\" and the drive's ":").
std::string ExtractFilePath(const std::string& path);

// The title Initialize gives the application of the program file at path:
// the file's name without its folder and extension.
std::string ProgramTitle(const std::string& path);

}  // namespace vcl
