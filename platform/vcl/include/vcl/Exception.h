// The platform's exception class and the boundary around every handler.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace vcl {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

// Runs one event handler to its end. An exception that leaves it never
// reaches the toolkit's event loop: it is shown in the application's error
// box and the program goes on.
void RunHandler(const std::function<void()>& handler);

// The text the error box shows for a message: "." is appended when the last
// character sorts after ".".
std::string ErrorBoxText(const std::string& message);

}  // namespace vcl
