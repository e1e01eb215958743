// Forms and the application object's start-up, main form and message loop,
// over the back end's window and loop (NativeControls.h); the program's
// title and folder from its path.
#include "vcl/Forms.h"

#include <cxxabi.h>

#include <cstdlib>

#include "NativeControls.h"

namespace vcl {

namespace {

// The cast relies on the TForm constructor having set a NativeForm as the native part.
NativeForm& FormPart(const TForm& form)
{
    return static_cast<NativeForm&>(form.Native());
}

std::string& PendingFormClassName()
{
    static std::string name;
    return name;
}

}  // namespace

void SetNextFormClassName(const std::string& name)
{
    PendingFormClassName() = name;
}

// Reading the name uses it up, so a form created without a fresh SetNextFormClassName call gets
// "TForm" and not the previous form's name.
std::string NextFormClassName()
{
    std::string name = PendingFormClassName();
    PendingFormClassName().clear();
    return name.empty() ? "TForm" : name;
}

std::string FormClassNameOf(const char* mangledTypeName)
{
    int status = 0;
    // The demangler returns a malloc'd buffer, hence the free below, which also accepts null. If
    // it fails, the mangled name is used as it is.
    char* demangled = abi::__cxa_demangle(mangledTypeName, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangledTypeName;
    std::free(demangled);
    // "ns::TForm1" -> "TForm1"
    const std::size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

TForm::TForm(TComponent* Owner) : TWinControl(Owner)
{
    SetNative(CreateNativeForm(*this));
}

TForm::~TForm()
{
    // The controls go before the window that holds theirs.
    DestroyComponents();
    // Makes the application forget a main form that is going away, so that Run cannot show a
    // destroyed one.
    if (Application) Application->FormDestroyed(this);
}

void TForm::SetClientSize(int width, int height)
{
    clientWidth_ = width;
    clientHeight_ = height;
    FormPart(*this).SetClientSize(width, height);
}

void TForm::SetPosition(int left, int top)
{
    FormPart(*this).SetPosition(left, top);
}

void TForm::SetColor(TColor color)
{
    color_ = color;
    FormPart(*this).SetColor(color);
}

void TForm::SetMenu(TMainMenu* menu)
{
    menu_ = menu;
    FormPart(*this).SetMenu(menu);
    // The stored client size is applied again because a menu bar takes up room in the window.
    FormPart(*this).SetClientSize(clientWidth_, clientHeight_);
}

void TForm::DoCreate()
{
    if (OnCreate) OnCreate(this);
}

void TForm::Show()
{
    FormPart(*this).SetClientSize(clientWidth_, clientHeight_);
    FormPart(*this).Show();
}

void TForm::Close()
{
    FormPart(*this).Close();
}

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication()
{
    DestroyComponents();
}

void TApplication::Initialize(int& argc, char** argv)
{
    StartToolkit(argc, argv);
    Title = ProgramTitle(ExeName());
}

void TApplication::AddForm(TForm* form)
{
    // The first form added becomes the main form, and it is already set when its OnCreate handler
    // runs. Once that form is destroyed, the next one added takes its place.
    if (!mainForm_) mainForm_ = form;
    form->DoCreate();
}

void TApplication::FormDestroyed(TForm* form)
{
    if (mainForm_ == form) mainForm_ = nullptr;
}

void TApplication::Run()
{
    // Without a main form there is nothing to show, and Run returns without entering the loop.
    if (!mainForm_) return;
    mainForm_->Show();
    RunMessageLoop(*mainForm_);
}

void TApplication::ProcessMessages()
{
    ProcessPendingMessages();
}

std::string TApplication::ExeName() const
{
    return ProgramFilePath();
}

void TScreen::SetCursor(TCursor cursor)
{
    if (cursor == cursor_) return;
    cursor_ = cursor;
    // Any cursor other than crDefault counts as busy.
    ShowBusyCursor(cursor_ != crDefault);
}

namespace {
TScreen TheScreen;
}  // namespace

TScreen* Screen = &TheScreen;

// The separator stays on the result, which ProgramTitle relies on to cut the folder off. A path
// without a separator gives an empty string.
std::string ExtractFilePath(const std::string& path)
{
    const std::size_t separator = path.find_last_of(PathSeparators());
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

std::string ProgramTitle(const std::string& path)
{
    const std::string name = path.substr(ExtractFilePath(path).size());
    // Only the last extension goes: "my.app.exe" becomes "my.app".
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace vcl
