// Forms (a top-level window with menu bar and client area) and the
// application object: start-up, title, main form, message loop and the
// display of escaping exceptions.
#include "vcl/Forms.h"

#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenuBar>
#include <QStyleFactory>

#include "Convert.h"
#include "vcl/Dialogs.h"
#include "vcl/Exception.h"
#include "MenuBar.h"
#include "vcl/Menus.h"

namespace vcl {

TForm::TForm(TComponent* Owner) : TWinControl(Owner, new QMainWindow), window_(static_cast<QMainWindow*>(Widget()))
{
    client_ = new QWidget(window_);
    window_->setCentralWidget(client_);
}

TForm::~TForm()
{
    // The controls go before the window that holds their widgets.
    DestroyComponents();
}

void TForm::CaptionChanged()
{
    window_->setWindowTitle(ToQString(Caption()));
}

void TForm::SetClientSize(int width, int height)
{
    clientWidth_ = width;
    clientHeight_ = height;
    client_->setMinimumSize(width, height);
    FitWindowToClient();
}

void TForm::SetPosition(int left, int top)
{
    window_->move(left, top);
}

void TForm::SetColor(TColor color)
{
    QPalette palette = window_->palette();
    palette.setColor(QPalette::Window, ToQColor(color, palette));
    window_->setPalette(palette);
    window_->setAutoFillBackground(true);
}

void TForm::SetMenu(TMainMenu* menu)
{
    menu_ = menu;
    if (menu_) PopulateMenuBar(*menu_, *window_->menuBar());
    window_->menuBar()->setVisible(menu_ != nullptr);
    FitWindowToClient();
}

void TForm::FitWindowToClient()
{
    const int menuHeight = menu_ ? window_->menuBar()->sizeHint().height() : 0;
    window_->resize(clientWidth_, clientHeight_ + menuHeight);
}

void TForm::DoCreate()
{
    if (OnCreate) OnCreate(this);
}

void TForm::Show()
{
    FitWindowToClient();
    window_->show();
}

void TForm::Close()
{
    window_->close();
}

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication()
{
    DestroyComponents();
    delete ownApplication_;
}

void TApplication::Initialize(int& argc, char** argv)
{
    if (!QApplication::instance()) ownApplication_ = new QApplication(argc, argv);
    // The same look on every desktop.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);
    InstallFontSubstitutes();
    Title = ProgramTitle(ExeName());
}

void TApplication::AddForm(TForm* form)
{
    if (!mainForm_) mainForm_ = form;
    form->DoCreate();
}

void TApplication::Run()
{
    if (!mainForm_) return;
    mainForm_->Show();
    QApplication::exec();
}

std::string TApplication::ExeName() const
{
    return FromQString(QCoreApplication::applicationFilePath());
}

void TScreen::SetCursor(TCursor cursor)
{
    if (cursor == cursor_) return;
    // One override at a time: the previous shape goes before the next one.
    if (qApp && cursor_ != crDefault) QApplication::restoreOverrideCursor();
    cursor_ = cursor;
    if (qApp && cursor_ != crDefault) QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

namespace {
TScreen TheScreen;
}  // namespace

TScreen* Screen = &TheScreen;

std::string ExtractFilePath(const std::string& path)
{
    const std::size_t separator = path.find_last_of('/');
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

std::string ProgramTitle(const std::string& path)
{
    return FromQString(QFileInfo(ToQString(path)).completeBaseName());
}

}  // namespace vcl
