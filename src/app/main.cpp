// Entry point of Vantor.
#include "app/startup.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
    return vantor::app::runProgram(vantor::platform::commandLineArguments(argc, argv));
}
