// The post-processing section appended to the input deck.
//
// Each group of writes ends in a flush, so the deck grows as the text is
// produced. After a failed write the stream ignores the rest and the loops
// stop on it; the deck is then cut back rather than left with half a section.
#include "deckpost.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr std::string_view OPENING_HEADER = "\n****post_processing\n***data_source Z7\n**open ";
constexpr std::uint32_t OUTPUTS_PER_SECTION = 1000;

// Every name, the last one too, is followed by a space.
void write_names(std::ostream& deck, const NameList& names)
{
    for (const auto& name : names) {
        if (!deck)
            return;
        deck << name << ' ' << std::flush;
    }
}

void write_opening_header(std::ostream& deck, const std::string& base_name, std::string_view suffix)
{
    deck << OPENING_HEADER << base_name << suffix << "\n\n" << std::flush;
}

void write_output_block(std::ostream& deck, std::uint64_t output, std::string_view node_set,
                        const NameList& variables)
{
    const std::string number = std::to_string(output);
    deck << "***global_post_processing\n**output_number " << number << "\n**file node\n**nset "
         << node_set << "\n**process format\n*file Cartes/PP" << number << "\n*list_var "
         << std::flush;
    write_names(deck, variables);
    deck << "\n*write_nodal_coordinates coord\n\n" << std::flush;
}

void write_appendix(std::ostream& deck, const std::string& base_name, std::uint32_t count,
                    const NameList& variables, const NameList& node_sets)
{
    // A count this large came from a negative increment: there is nothing to
    // extract. The 64-bit counters still end for any count.
    const std::uint64_t outputs = count > INT32_MAX ? 0 : count;
    const std::string_view node_set =
        node_sets.empty() ? std::string_view("ALL_NODE") : node_sets.front();

    write_opening_header(deck, base_name, "");
    for (std::uint64_t i = 1; i <= outputs && deck; ++i) {
        if (i % OUTPUTS_PER_SECTION == 0) {
            deck << "****return\n" << std::flush;
            write_opening_header(deck, base_name, "");
        }
        write_output_block(deck, i, node_set, variables);
    }
    deck << "****return\n" << std::flush;

    write_opening_header(deck, base_name, ".zres");
    deck << "***global_post_processing\n **output_number " << std::flush;
    for (std::uint64_t j = 1; j <= outputs && deck; ++j) {
        deck << std::to_string(j);
        if (j != outputs)
            deck << ", ";
        deck << std::flush;
    }
    deck << "\n **file integ\n**process average\n*list_var " << std::flush;
    write_names(deck, variables);
    deck << "\n**process format\n****return\n" << std::flush;
}

} // namespace

bool ADD_POST_PROCESSING(const std::string& base_name, const char* deck_path,
                         const std::uint32_t& count, NameList variables, NameList node_sets,
                         std::ostream& err)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // Missing means a new, empty file; anything but a regular file is never
    // cut back below, so its size does not matter.
    auto length_before = fs::file_size(deck_path, ec);
    if (ec)
        length_before = 0;

    std::ofstream deck(deck_path, std::ios::out | std::ios::app);
    if (!deck) {
        err << OPEN_ERROR << '\n' << std::flush;
        return true;
    }
    write_appendix(deck, base_name, count, variables, node_sets);
    // Closed before any cut, so no buffered text can land after it.
    deck.close();
    if (deck)
        return true;

    if (fs::is_regular_file(deck_path, ec))
        fs::resize_file(deck_path, length_before, ec);
    err << WRITE_ERROR << '\n' << std::flush;
    return false;
}
