// What the three front ends (torvik, fenwick, vboard) share on the command
// line: -h/--help and -V/--version on the program and on every subcommand
// (on stdout, exit 0), and a bash completion script made from the program's
// own subcommands and options, so that it never lists a word the program
// does not take.
#pragma once
#include <map>
#include <string>

#include <CLI/CLI.hpp>

namespace cli_style {

// -V,--version printing `version` on the app and on each of its
// subcommands, however deep; a subcommand that has an option of its own
// named --version keeps it and gets -V alone. Call once every subcommand is
// added.
void AddVersionEverywhere(CLI::App& app, const std::string& version);

// The bash completion script of `app` for the commands named in
// `programs` (the first names its function): subcommands and options at
// each level, an option's or positional's value completed by its name
// (DIR: directories, FILE and names in `values` otherwise: files), and the
// positionals named in `words` by the shell command given, run with the
// line's own program and its options before the subcommand (--state DIR
// and the like), one word a line.
struct Completion {
    std::vector<std::string> programs;
    std::map<std::string, std::string> words;  // positional name -> the program's arguments printing its words ("": none)
};
std::string BashCompletion(const CLI::App& app, const Completion& completion);

}  // namespace cli_style
