// Forms and the application object.
#pragma once

#include <exception>
#include <string>

#include "vcl/Controls.h"
#include "vcl/Screen.h"

class QMainWindow;
class QApplication;

namespace vcl {

class TMainMenu;

// A top-level window with a menu bar and a client area that holds its
// controls.
class TForm : public TWinControl {
public:
    explicit TForm(TComponent* Owner);
    ~TForm() override;

    void SetClientSize(int width, int height);
    int ClientWidth() const { return clientWidth_; }
    int ClientHeight() const { return clientHeight_; }
    void SetPosition(int left, int top);
    void SetColor(TColor color);
    void SetMenu(TMainMenu* menu);
    TMainMenu* Menu() const { return menu_; }

    TNotifyEvent OnCreate;
    // Runs OnCreate; the application calls it once the form is built. An
    // exception from it goes to the caller.
    void DoCreate();

    void Show();
    void Close();

    QMainWindow* Window() const { return window_; }
    QWidget* ClientWidget() const override { return client_; }

protected:
    void CaptionChanged() override;

private:
    void FitWindowToClient();

    QMainWindow* window_;
    QWidget* client_;
    TMainMenu* menu_ = nullptr;
    int clientWidth_ = 0;
    int clientHeight_ = 0;
};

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
        reference = new T(this);
        AddForm(reference);
    }

    // Shows the main form and runs the message loop until it is closed.
    void Run();

    // Full path of the running program's file.
    std::string ExeName() const;

    // Shows an exception in the error box.
    void ShowException(const std::exception& error);
    // Shows the exception being handled; call inside a catch block.
    void HandleException();

    TForm* MainForm() const { return mainForm_; }

private:
    void AddForm(TForm* form);

    QApplication* ownApplication_ = nullptr;
    TForm* mainForm_ = nullptr;
};

extern TApplication* Application;

// The drive and folder part of path, up to and including its last path
// separator.
std::string ExtractFilePath(const std::string& path);

// The title Initialize gives the application of the program file at path:
// the file's name without its folder and extension.
std::string ProgramTitle(const std::string& path);

}  // namespace vcl
