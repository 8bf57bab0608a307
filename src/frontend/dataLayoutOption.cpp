/*
 * Turns the layout options of a command line into data blocks for the run, in two steps.
 * dataLayoutOption_take comes first: it moves the words it knows into options->dataLayouts and
 * options->layoutFields and copies the others to *rest for the normal parser.
 * dataLayoutOption_render comes after that parser, since it needs options->unit, and appends one
 * block per layout to options->data. Both lists hold pointers into argv, so those strings must
 * live until the render is over.
 */
#include "dataLayoutOption.h"

#include <cstring>

#include "dataLayout.h"

namespace {

// Returns -1 so that a caller can refuse and leave in one statement. The preface is set after the
// assignment, which replaces all of *end.
int refuse(CmdlineEnd *end, const char *option, const std::string &why)
{
    *end = cmdline_badOption(std::string("Bad ") + option + " Option");
    end->failure.preface = why + "\n";
    return -1;
}

// Whether the long option `name` (without "--" and "=...") takes its
// argument from the next word: exact, or a unique abbreviation, as
// getopt_long reads it. An unknown or ambiguous one takes nothing.
bool longTakesNext(const std::string &name, const option *longOptions)
{
    const option *found = nullptr;
    int matches = 0;
    for (const option *o = longOptions; o->name != nullptr; o++) {
        // An exact name wins at once, even where it also begins a longer option's name.
        if (name == o->name)
            return o->has_arg == required_argument;
        if (std::strncmp(o->name, name.c_str(), name.size()) == 0) {
            found = o;
            matches++;
        }
    }
    // found is null without a match and merely the last candidate when there are several, so the
    // count is tested first.
    return matches == 1 && found->has_arg == required_argument;
}

} // namespace

int dataLayoutOption_take(int argc, char **argv, const char *shortOptions, const option *longOptions,
                          RunOptions *options, std::vector<char *> *rest, CmdlineEnd *end)
{
    rest->assign(argv, argv + (argc > 0 ? 1 : 0));
    for (int i = 1; i < argc; i++) {
        char *word = argv[i];
        if (std::strcmp(word, "--") == 0) {
            rest->insert(rest->end(), argv + i, argv + argc);
            break;
        }
        if (std::strncmp(word, "--", 2) == 0) {
            const char *eq = std::strchr(word, '=');
            // Only the first '=' splits the word: "--field=sn=42" gives the name "field" (7 - 2 =
            // 5 characters) and leaves "sn=42" as the value.
            const std::string name(word + 2, eq != nullptr ? static_cast<size_t>(eq - word - 2) : std::strlen(word + 2));
            std::vector<const char *> *list = name == "data-layout" ? &options->dataLayouts
                                              : name == "field"     ? &options->layoutFields
                                                                    : nullptr;
            if (list == nullptr) {
                rest->push_back(word);
                if (eq == nullptr && longTakesNext(name, longOptions) && i + 1 < argc)
                    rest->push_back(argv[++i]);
                continue;
            }
            if (eq == nullptr && i + 1 >= argc) {
                *end = cmdline_badOption("Bad --" + name + " Option");
                end->refusal = "Bad Option --" + name;
                return -1;
            }
            // The next word is the argument whatever it looks like, even when it begins with "--".
            list->push_back(eq != nullptr ? eq + 1 : argv[++i]);
            continue;
        }
        rest->push_back(word);
        if (word[0] != '-' || word[1] == '\0')
            continue; // an operand (getopt_long refuses it later)
        // A group of letters: the first that takes an argument ends it,
        // with the rest of the word or with the next word.
        for (const char *p = word + 1; *p != '\0'; p++) {
            // Without the ':' test, strchr would find a colon of shortOptions and take it for a
            // letter.
            const char *letter = *p != ':' ? std::strchr(shortOptions, *p) : nullptr;
            if (letter == nullptr || letter[1] != ':')
                continue;
            // With "s:v" as the table, "-vs host" reaches s at the end of the word and keeps host
            // beside it, while "-shost" already has its argument. A letter with "::" takes one
            // only from its own word.
            if (p[1] == '\0' && letter[2] != ':' && i + 1 < argc)
                rest->push_back(argv[++i]);
            break;
        }
    }
    rest->push_back(nullptr);
    return 0;
}

int dataLayoutOption_render(RunOptions *options, CmdlineEnd *end)
{
    if (options->dataLayouts.empty()) {
        if (!options->layoutFields.empty())
            return refuse(end, "--field", "--field: no --data-layout takes it");
        return 0;
    }
    DataLayoutValues values;
    if (options->unit != nullptr)
        values.unit = options->unit;
    // Read once, so that the layouts of a run carry the same day even when midnight passes between
    // them.
    values.date = dataLayout_today();
    for (const char *field : options->layoutFields) {
        const char *equals = std::strchr(field, '=');
        // "=5" has no name and is refused; "sn=" passes and gives sn an empty value.
        if (equals == nullptr || equals == field)
            return refuse(end, "--field", std::string("--field ") + field + ": NAME=VALUE is needed");
        const std::string name(field, equals);
        if (!values.given.emplace(name, equals + 1).second)
            return refuse(end, "--field", "--field " + name + ": given twice");
    }
    // Every file is loaded and checked before the first render, so a bad file or an unmatched
    // --field is refused while options->data is still untouched.
    std::vector<DataLayout> layouts(options->dataLayouts.size());
    for (size_t i = 0; i < layouts.size(); i++) {
        std::string error;
        if (dataLayout_load(options->dataLayouts[i], &layouts[i], &error) < 0)
            return refuse(end, "--data-layout", error);
        if (!layouts[i].address)
            return refuse(end, "--data-layout",
                          layouts[i].name + ": no address (address = ... in the file)");
    }
    // A --field is for the layouts that have the name; one that none has is
    // a typo, not a value to drop.
    for (const auto &kv : values.given) {
        bool known = false;
        for (const DataLayout &l : layouts)
            for (const DataLayoutField &f : l.fields)
                known = known || f.name == kv.first;
        if (!known)
            return refuse(end, "--field", "--field " + kv.first + ": no layout has that field");
    }
    for (const DataLayout &layout : layouts) {
        // Each layout is rendered with only the --field values whose names it has; the names that
        // belong to another layout are left out.
        DataLayoutValues own;
        own.unit = values.unit;
        own.date = values.date;
        for (const DataLayoutField &f : layout.fields) {
            const auto given = values.given.find(f.name);
            if (given != values.given.end())
                own.given.insert(*given);
        }
        RunData data{*layout.address, {}};
        std::string error;
        if (dataLayout_render(layout, own, &data.bytes, &error) < 0)
            return refuse(end, "--data-layout", error);
        options->data.push_back(std::move(data));
    }
    return 0;
}
