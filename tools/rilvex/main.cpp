// rilvex: runs the driver on a simulated ICH AC'97 machine.
#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "commands.h"

int main(int argc, char** argv)
{
    CLI::App app{"rilvex: the AC'97 adapter driver on a simulated Intel ICH, in virtual time", "rilvex"};
    app.require_subcommand(1);

    tool::MachineOptions infoOptions;
    CLI::App* info = app.add_subcommand("info", "start the device and print what the driver found");
    infoOptions.AddTo(*info);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "rilvex: %s\n", e.what());
        return 2;
    }

    try {
        if (*info) return tool::RunInfo(infoOptions);
    } catch (const tool::UsageError& e) {
        std::fprintf(stderr, "rilvex: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rilvex: %s\n", e.what());
        return 1;
    }
    return 2;
}
