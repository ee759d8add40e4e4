// The marked arguments: names the user hands over behind "DOF_" and "NSET_".
#include "deckpost.h"

NameList COLLECT_MARKED_ARGUMENTS(std::string_view marker, int argc, const char* const argv[])
{
    NameList names;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto at = arg.find(marker);
        if (at != std::string_view::npos)
            names.emplace_back(arg.substr(at + marker.size()));
    }
    return names;
}
