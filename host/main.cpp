// vacq: the host program of the video acquisition driver.

#include <signal.h>

#include <exception>
#include <string>

#include "host/commands.h"
#include "host/console.h"
#include "host/options.h"

int main(int argc, char** argv) {
    // A console piped into a program that quits early (| head) must not end
    // a recording before the driver has stopped and finished it.
    signal(SIGPIPE, SIG_IGN);
    // A file over the process's size limit fails its write like a full disk,
    // which the recorder counts, instead of ending the program.
    signal(SIGXFSZ, SIG_IGN);
    try {
        vacq::Options options;
        std::string error;
        if (!vacq::ParseOptions(argc, argv, &options, &error)) {
            vacq::PrintError(error + " ('vacq --help' lists the commands)");
            return vacq::kExitUsage;
        }
        return vacq::RunCommand(options);
    } catch (const std::exception& failure) {
        vacq::PrintError(std::string("unexpected failure: ") + failure.what());
    } catch (...) {
        vacq::PrintError("unexpected failure");
    }
    return vacq::kExitFailure;
}
