// What the end-to-end tests compare of a listing of job records.
#ifndef DECKPOST_RECORD_LISTING_H
#define DECKPOST_RECORD_LISTING_H

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

// The listing with the time of each record left out.
inline std::string without_times(const std::string& listing)
{
    std::istringstream lines(listing);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        if (fields.size() > 5)
            fields[5] = "T";
        for (std::size_t i = 0; i < fields.size(); ++i)
            kept += (i == 0 ? "" : "\t") + fields[i];
        kept += '\n';
    }
    return kept;
}

#endif
