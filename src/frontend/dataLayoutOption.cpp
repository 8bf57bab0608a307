#include "dataLayoutOption.h"

#include <cstring>

#include "dataLayout.h"

namespace {

int refuse(CmdlineEnd *end, const char *option, const std::string &why)
{
    *end = cmdline_badOption(std::string("Bad ") + option + " Option");
    end->failure.preface = why + "\n";
    return -1;
}

} // namespace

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
    values.date = dataLayout_today();
    for (const char *field : options->layoutFields) {
        const char *equals = std::strchr(field, '=');
        if (equals == nullptr || equals == field)
            return refuse(end, "--field", std::string("--field ") + field + ": NAME=VALUE is needed");
        const std::string name(field, equals);
        if (!values.given.emplace(name, equals + 1).second)
            return refuse(end, "--field", "--field " + name + ": given twice");
    }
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
