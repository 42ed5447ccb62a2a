// rilvex: runs the driver on a simulated ICH AC'97 machine.
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "checks.h"
#include "files.h"
#include "commands.h"
#include "mixer.h"
#include "play.h"
#include "run.h"
#include "race.h"
#include "tone.h"

// Builds the command line with CLI11, parses it and hands the chosen subcommand's arguments to its
// Run function, whose result becomes the exit status. The argument objects are registered with
// their subcommands first, filled by the parse and read by the dispatch at the end. Two flags,
// quiet and json, are shared by the subcommands and are published through JsonOutput and
// QuietOutput before a Run function is called. Parse and usage errors end in status 2, other
// exceptions from a run in 1.
int main(int argc, char** argv)
{
    CLI::App app{"rilvex: the AC'97 adapter driver on a simulated Intel ICH, in virtual time", "rilvex"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "rilvex " RILVEX_VERSION);
    bool quiet = false, json = false;
    app.footer("Options follow the subcommand they belong to; `rilvex help SUBCOMMAND` or `rilvex SUBCOMMAND "
               "--help` describes it. `--` ends the options. Exit status: 0 done, 1 the run failed (a failed start, "
               "check, leak or verifier finding), 2 a usage error (nothing ran).");

    tool::MachineOptions infoOptions;
    CLI::App* info = app.add_subcommand("info", "start the device and print what the driver found");
    infoOptions.AddTo(*info);

    tool::PowerArgs powerArgs;
    CLI::App* power = app.add_subcommand("power", "start the device and run a sequence of device power requests");
    powerArgs.AddTo(*power);
    tool::SpdifArgs spdifArgs;
    CLI::App* spdif = app.add_subcommand("spdif", "start the device and switch the codec's S/PDIF output");
    spdifArgs.AddTo(*spdif);

    tool::MixerArgs mixerArgs;
    CLI::App* mixer = app.add_subcommand("mixer", "list the mixer's nodes, or get or set one through the driver");
    mixerArgs.AddTo(*mixer);
    tool::TopologyArgs topologyArgs;
    CLI::App* topology =
        app.add_subcommand("topology", "print both filters' pins, nodes and connections; draw them with Graphviz");
    topologyArgs.AddTo(*topology);

    tool::PlayArgs playArgs;
    CLI::App* play = app.add_subcommand("play", "play an audio file through wave pin 0");
    playArgs.AddTo(*play);
    tool::RecordArgs recordArgs;
    CLI::App* record = app.add_subcommand("record", "record from wave pin 1, or the microphone on pin 2 (--pin mic), into a WAV file");
    recordArgs.AddTo(*record);

    tool::RunArgs runArgs;
    CLI::App* run = app.add_subcommand("run", "run a scenario file's timed steps on one machine");
    runArgs.AddTo(*run);
    tool::RaceArgs raceArgs;
    CLI::App* race = app.add_subcommand(
        "race", "explore a race scenario over seeds on several virtual processors; replay a failing seed");
    raceArgs.AddTo(*race);

    tool::ToneArgs toneArgs;
    CLI::App* tone = app.add_subcommand("tone", "write a sine test signal to a WAV file, to play or to feed a recording");
    toneArgs.AddTo(*tone);

    std::vector<std::string> helpTopic;
    CLI::App* help = app.add_subcommand("help", "describe the tool, or a subcommand: help [SUBCOMMAND [SUBCOMMAND]]");
    help->add_option("subcommand", helpTopic, "the subcommand to describe (mixer set: two words)");

    // Every subcommand takes --quiet; those with a JSON form take --json.
    const std::function<void(CLI::App&)> addOutputFlags = [&](CLI::App& command) {
        // With a filter that accepts everything, CLI11 returns the declared subcommands; without
        // one it would return those parsed, and nothing has been parsed yet.
        for (CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
            if (sub == help) continue;
            sub->add_flag("-q,--quiet", quiet,
                          "print nothing on stdout but a WAV file asked for there, and no progress or trace; errors "
                          "and warnings stay");
            // The parent test brings in mixer's get and set, which have no variables of their own
            // here.
            if (sub == info || sub == power || sub == play || sub == record || sub == run || sub == mixer ||
                sub->get_parent() == mixer || sub == topology)
                sub->add_flag("--json", json, "end with the figures of the text as one JSON object on stdout");
            // The recursion reaches nested subcommands, so --json works both before and after the
            // get in `rilvex mixer get`. Both places bind the same bool.
            addOutputFlags(*sub);
        }
    };
    // This has to follow the last add_subcommand, or a later subcommand would miss the flags, and
    // precede the parse, which must already know them.
    addOutputFlags(app);
    tool::RefuseNegativeUnsigned(app);
    if (const std::string misplaced = tool::OptionsBeforeSubcommand(app, argc, argv); !misplaced.empty()) {
        std::fprintf(stderr, "rilvex: %s\n", misplaced.c_str());
        return 2;
    }
    // CLI11's help and version exceptions derive from ParseError, so their handlers stand before
    // it; after it, a request for help would end as a usage error with status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        std::printf("%s\n", e.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        const std::string subcommand = tool::SubcommandError(app, e);
        std::fprintf(stderr, "rilvex: %s\n", subcommand.empty() ? e.what() : subcommand.c_str());
        return 2;
    }

    tool::JsonOutput() = json;
    tool::QuietOutput() = quiet;
    // Silencing waits until the parse is over, so help and version text raised by the parse still
    // reaches stdout.
    if (quiet || json) tool::SilenceStdout();

    // For `help mixer set` the loop moves topic from the app to mixer and then to set, while
    // prefix grows to "rilvex mixer set". With no words the loop is skipped and the tool itself is
    // described.
    if (*help) {
        const CLI::App* topic = &app;
        std::string prefix = "rilvex";
        for (const std::string& word : helpTopic) {
            prefix += " " + word;
            std::vector<std::string> names;
            const CLI::App* next = nullptr;
            for (const CLI::App* sub : topic->get_subcommands([](const CLI::App*) { return true; })) {
                names.push_back(sub->get_name());
                if (sub->get_name() == word) next = sub;
            }
            // Each word must name a direct child of the topic reached so far, so `help set` fails
            // although `help mixer set` works.
            if (!next) {
                const std::string near = tool::Nearest(word, names);
                std::fprintf(stderr, "rilvex: help: no subcommand '%s'%s\n", word.c_str(),
                             near.empty() ? "" : (" (did you mean '" + near + "'?)").c_str());
                return 2;
            }
            topic = next;
        }
        // The formatter, not help(): that one describes the subcommand parsed
        // (help itself) instead of the one asked about.
        std::fputs(topic->get_formatter()->make_help(topic, prefix, CLI::AppFormatMode::Normal).c_str(), stdout);
        return 0;
    }

    // An App converts to true when it was parsed. Handlers are tried in order, so UsageError comes
    // first to keep its status 2.
    try {
        if (*info) return tool::RunInfo(infoOptions);
        if (*mixer) return tool::RunMixer(mixerArgs);
        if (*topology) return tool::RunTopology(topologyArgs);
        if (*power) return tool::RunPower(powerArgs);
        if (*spdif) return tool::RunSpdif(spdifArgs);
        if (*play) return tool::RunPlay(playArgs);
        if (*record) return tool::RunRecord(recordArgs);
        if (*run) return tool::RunScenario(runArgs);
        if (*race) return tool::RunRace(raceArgs);
        if (*tone) return tool::RunTone(toneArgs);
    } catch (const tool::UsageError& e) {
        std::fprintf(stderr, "rilvex: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rilvex: %s\n", e.what());
        return 1;
    }
    // Reached only when no branch above matched; require_subcommand(1) already makes the parse
    // fail without a subcommand.
    return 2;
}
