// How kdr's help lists options: the name with one word for its value, the
// description with its default. The parser's type tags ("TEXT:PATH",
// "UINT in [1 - 64]") and its per-option "Excludes:" lists stay out; a
// command says once, in a description, what does not go together.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace kdr::cli {

class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter() { label("SUBCOMMAND", "COMMAND"); }
  std::string make_option_opts(const CLI::Option* opt) const override;
  std::string make_option_desc(const CLI::Option* opt) const override;
};

// The word standing for an option's value in help and messages: "FILE",
// "N", "{full,pruned,micro}".
std::string value_word(const CLI::Option& opt);

}  // namespace kdr::cli
