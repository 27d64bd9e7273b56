// Entry point of Vantor.
#include "app/startup.hpp"
#include "app/window.hpp"
#include "platform/arguments.hpp"

// The window is passed in as a hook; runProgram's result becomes the process's exit status.
int main(int argc, char** argv) {
    vantor::app::startupHooks hooks;
    hooks.window = vantor::app::desktopWindow();
    return vantor::app::runProgram(vantor::platform::commandLineArguments(argc, argv), hooks);
}
