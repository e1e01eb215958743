// The application object itself and its display of escaping exceptions,
// shared by both back ends (each has the rest of TApplication in Forms.cpp).
#include "vcl/Dialogs.h"
#include "vcl/Exception.h"
#include "vcl/Forms.h"

namespace vcl {

void TApplication::ShowException(const std::exception& error)
{
    ShowErrorBox(ErrorBoxText(error.what()));
}

void TApplication::HandleException()
{
    try {
        throw;
    } catch (const std::exception& error) {
        ShowException(error);
    } catch (...) {
        ShowException(Exception("Unknown exception"));
    }
}

namespace {
TApplication* TheApplication()
{
    // Lives until the process ends; the toolkit's windows and objects must
    // not be torn down by static destructors after the toolkit has let them
    // go.
    static TApplication* application = new TApplication;
    return application;
}
}  // namespace

TApplication* Application = TheApplication();

}  // namespace vcl
