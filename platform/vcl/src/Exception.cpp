// How an exception that escapes an event handler is shown: in the error box,
// and the program goes on.
#include "vcl/Exception.h"

#include "vcl/Forms.h"

namespace vcl {

void RunHandler(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const std::exception& error) {
        Application->ShowException(error);
    } catch (...) {
        Application->ShowException(Exception("Unknown exception"));
    }
}

std::string ErrorBoxText(const std::string& message)
{
    // Any byte of a multi-byte UTF-8 character sorts after ".", as the
    // character itself does.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.'))
        return message + ".";
    return message;
}

}  // namespace vcl
