// The appender in two rooms: the section's text (section_text.cpp) makes the
// groups of writes in order and hands each to a sink; the append
// (post_processing.cpp) sends them to the deck and keeps it whole.
// Internal to the appender; deckpost.h is the tool's header.
#ifndef DECKPOST_SECTION_H
#define DECKPOST_SECTION_H

#include "deckpost.h"

#include <cstdint>
#include <functional>
#include <string>

/// Takes one group of the section and sends it on; false stops the section.
using GroupSink = std::function<bool(const std::string& group)>;

/// Hands the groups of the post-processing section for outputs 1 .. `count`
/// to `send`, in order, each as its own call. A count of 2^31 or more (a
/// negative increment) counts as no output. True when every group was sent.
bool write_section(const GroupSink& send, const std::string& base_name, std::uint32_t count,
                   const NameList& variables, const NameList& node_sets);

/// The bytes write_section sends for the same arguments, reckoned without
/// making them, in time that does not grow with the count.
std::uint64_t section_size(const std::string& base_name, std::uint32_t count,
                           const NameList& variables, const NameList& node_sets);

#endif
