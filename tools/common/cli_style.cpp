/*
 * Turns a CLI11 command tree into two things: a version flag on each app in it, and a bash
 * completion script returned as text. For the script, the tree is first flattened into a list of
 * levels, parents before children, each with its path, its words and the kinds of value it takes.
 * That list is then read several times, once per case statement in the script. In the shell, the
 * emitted function replays the words before the cursor to find the level, works out the kind of
 * value wanted there, and fills COMPREPLY.
 */
#include "tools/common/cli_style.h"

#include <algorithm>
#include <functional>

namespace cli_style {

namespace {

bool Hidden(const CLI::Option* o) { return o->get_group().empty(); }

// CLI11 stores long names without their dashes, so `name` is given bare.
bool HasLongName(const CLI::App& app, const std::string& name) {
    for (const CLI::Option* o : app.get_options())
        for (const std::string& l : o->get_lnames())
            if (l == name) return true;
    return false;
}

// Inside bash single quotes only the quote itself is special: it closes the string, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string Join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// What completes the value of an option or a positional, by its name: a
// directory for a state directory, words from the program, else a file.
std::string ValueKind(const std::string& name, const Completion& c) {
    // An exact match comes first, so a name listed in `words` wins over the directory rule; an
    // option arrives here with its dashes.
    if (c.words.count(name)) return "words:" + name;
    std::string lower = name;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "dir" || lower == "--state") return "dir";
    return "file";
}

// One level of the command tree: its path (" get", " var set") and what it takes.
struct Level {
    std::string path;
    std::vector<std::string> subcommands, options;
    std::vector<std::pair<std::string, std::string>> valued;  // option taking a value -> its kind
    std::vector<std::string> positionals;                     // kinds, in order
    bool lastRepeats = false;                                 // the last positional takes more than one word
};

// Appends this app's level, then its subcommands' levels, depth first. The inherited lists are the
// parent's complete ones, so what falls through reaches down several levels as long as each parent
// allows it.
void Walk(const CLI::App& app, const std::string& path, const Completion& c, std::vector<std::string> inherited,
          std::vector<std::pair<std::string, std::string>> inheritedValued, std::vector<Level>& out) {
    Level level;
    level.path = path;
    for (const CLI::Option* o : app.get_options()) {
        if (Hidden(o)) continue;
        if (o->get_positional()) {
            level.positionals.push_back(ValueKind(o->get_name(), c));
            // Each positional overwrites this, so the value that stays is the last one's.
            level.lastRepeats = o->get_items_expected_max() > 1;
            continue;
        }
        for (const std::string& l : o->get_lnames()) {
            level.options.push_back("--" + l);
            // A flag expects 0 values and stays out of `valued`; the script takes the word after a
            // listed option as its value.
            if (o->get_expected_max() != 0) level.valued.emplace_back("--" + l, ValueKind("--" + l, c));
        }
        for (const std::string& s : o->get_snames()) {
            level.options.push_back("-" + s);
            // A short name takes its kind from the first long name, so -s declared with --state
            // completes directories as well.
            if (o->get_expected_max() != 0)
                level.valued.emplace_back("-" + s, ValueKind(o->get_lnames().empty() ? "-" + s : "--" + o->get_lnames().front(), c));
        }
    }
    // A program that lets its options fall through takes them after a subcommand too.
    if (app.get_parent() && app.get_parent()->get_fallthrough()) {
        for (const std::string& o : inherited)
            if (std::find(level.options.begin(), level.options.end(), o) == level.options.end()) level.options.push_back(o);
        for (const auto& v : inheritedValued)
            if (std::find(level.valued.begin(), level.valued.end(), v) == level.valued.end()) level.valued.push_back(v);
    }
    // With a filter argument, even an empty one, CLI11 returns the declared subcommands; without
    // it, only those parsed from a command line.
    for (const CLI::App* sub : app.get_subcommands({})) level.subcommands.push_back(sub->get_name());
    out.push_back(level);
    for (const CLI::App* sub : app.get_subcommands({}))
        Walk(*sub, path + " " + sub->get_name(), c, level.options, level.valued, out);
}

}  // namespace

void AddVersionEverywhere(CLI::App& app, const std::string& version) {
    std::function<void(CLI::App&)> add = [&](CLI::App& a) {
        // CLI11 throws when an app gets the same option name twice, so an existing --version is
        // looked for first.
        a.set_version_flag(HasLongName(a, "version") ? "-V" : "-V,--version", version);
        for (CLI::App* sub : a.get_subcommands({})) add(*sub);
    };
    add(app);
}

std::string BashCompletion(const CLI::App& app, const Completion& c) {
    std::vector<Level> levels;
    // The root's path is empty and each child adds a space and its name, the same way the script
    // builds its own path, so the two compare equal.
    Walk(app, "", c, {}, {}, levels);
    const std::string fn = "_" + c.programs.front();
    std::string s;
    s += "# bash completion for " + Join(c.programs) + " (made by " + c.programs.front() + " --bash-completion)\n";
    s += fn + "() {\n";
    s += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
    s += "  local path= i w skip= n=0 global=()\n";
    // Walk the words before the cursor: subcommands extend the path, an
    // option that takes a value skips it, anything else is a positional.
    s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
    s += "    w=${COMP_WORDS[i]}\n";
    // This word is the value of the option before it, so it counts neither as a subcommand nor as
    // a positional.
    s += "    if [ -n \"$skip\" ]; then skip=; [ -z \"$path\" ] && global+=(\"$w\"); continue; fi\n";
    s += "    case \"$path|$w\" in\n";
    // Under the root, the subcommand var gives the pattern '|var'. Positionals are counted per
    // level, so n restarts, and `continue` keeps the subcommand itself from being counted.
    for (const Level& l : levels)
        for (const std::string& sub : l.subcommands)
            s += "      " + Quoted(l.path + "|" + sub) + ") path=\"$path " + sub + "\"; n=0; continue ;;\n";
    s += "    esac\n";
    s += "    case \"$path|$w\" in\n";
    for (const Level& l : levels)
        for (const auto& [option, kind] : l.valued) s += "      " + Quoted(l.path + "|" + option) + ") skip=1 ;;\n";
    // Bash takes the first pattern that matches, so this one for other dashed words must follow
    // the options that take a value and precede the catch-all that counts positionals.
    s += "      *\"|-\"*) ;;\n";
    s += "      *) n=$((n + 1)) ;;\n";
    s += "    esac\n";
    // For "prog --state d get", --state is stored here and d by the skip branch on the next turn;
    // get then sets the path and ends the collecting.
    s += "    [ -z \"$path\" ] && [[ $w == -* ]] && global+=(\"$w\")\n";
    s += "  done\n";
    s += "  local kind= words= subs=\n";
    // The value of the option before the cursor.
    s += "  case \"$path|$prev\" in\n";
    for (const Level& l : levels)
        for (const auto& [option, kind] : l.valued) s += "    " + Quoted(l.path + "|" + option) + ") kind=" + kind + " ;;\n";
    s += "  esac\n";
    s += "  case \"$path\" in\n";
    for (const Level& l : levels) {
        s += "    " + Quoted(l.path) + ")\n";
        s += "      words=" + Quoted(Join(l.options)) + " subs=" + Quoted(Join(l.subcommands)) + "\n";
        if (!l.positionals.empty()) {
            s += "      if [ -z \"$kind\" ]; then case $n in\n";
            for (size_t k = 0; k < l.positionals.size(); ++k) {
                const bool last = k + 1 == l.positionals.size();
                // n is the number of positionals already typed, so 0 selects the first. With two
                // positionals of which the last repeats, the patterns are 0 and *, and * serves
                // the second word and those after it.
                s += "        " + (last && l.lastRepeats ? std::string("*") : std::to_string(k)) + ") kind=" +
                     l.positionals[k] + " ;;\n";
            }
            s += "      esac; fi\n";
        }
        s += "      ;;\n";
    }
    s += "  esac\n";
    s += "  COMPREPLY=()\n";
    s += "  if [ -z \"$kind\" ] || [[ $cur == -* ]]; then\n";
    s += "    if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"$words\" -- \"$cur\")); "
         "else COMPREPLY=($(compgen -W \"$subs\" -- \"$cur\")); fi\n";
    s += "    return\n";
    s += "  fi\n";
    s += "  case $kind in\n";
    s += "    dir) COMPREPLY=($(compgen -d -- \"$cur\")) ;;\n";
    s += "    file) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n";
    for (const auto& [name, command] : c.words) {
        if (command.empty()) {
            s += "    " + Quoted("words:" + name) + ") ;;\n";
            continue;
        }
        // Words with spaces (item labels): matched in any case, quoted for the line.
        s += "    " + Quoted("words:" + name) + ")\n";
        // Splitting on newlines alone keeps a candidate that contains spaces in one piece.
        s += "      local IFS=$'\\n' quote= want=$cur candidate\n";
        // Assignments run left to right, so the opening quote is saved before it is cut from
        // `want`.
        s += "      [[ $want == [\\\"\\']* ]] && quote=${want:0:1} want=${want:1}\n";
        s += "      for candidate in $(\"${COMP_WORDS[0]}\" \"${global[@]}\" " + command + " 2>/dev/null | sort -u); do\n";
        s += "        [[ ${candidate,,} == \"${want,,}\"* ]] || continue\n";
        s += "        if [ -n \"$quote\" ]; then COMPREPLY+=(\"$quote$candidate$quote\"); "
             "else COMPREPLY+=(\"$(printf '%q' \"$candidate\")\"); fi\n";
        s += "      done ;;\n";
    }
    s += "  esac\n";
    s += "}\n";
    s += "complete -F " + fn + " " + Join(c.programs) + "\n";
    return s;
}

}  // namespace cli_style
