// The words of kdr's usage errors: suggestions for a mistyped command or
// option, options given before the command, and the option parser's own
// errors told in kdr's voice ("--jobs: '0' is not a number from 1 to 64").
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kdr::cli {

// The name `word` most likely meant: one it begins (when `prefixes`), one
// differing only in case, or the nearest within `max_distance` edits.
std::optional<std::string> nearest_name(std::string_view word, const std::vector<std::string>& names,
                                        size_t max_distance, bool prefixes = true);

// "unknown command 'conver' (did you mean 'convert'?); commands: ...".
std::string unknown_command(std::string_view word, const std::vector<std::string>& names);

// kdr's own options, the ones that go before a command.
inline constexpr std::string_view kGlobalOptions = "-h, --help, -V and --version";

// What is wrong with `arg`, an option given before any command word, which
// kdr itself does not take: a command's option ("misplaced"; `command` is the
// command word given later, when there is one) or no option at all.
std::string leading_option_error(const CLI::App& app, std::string_view arg, const CLI::App* command);

// The message for a command line `command` could not parse: an option it
// does not have (with a suggestion), an argument too many, or the parser's
// message restated. Without "kdr: error:" and the command's name.
std::string parse_error_message(const CLI::App& command, const CLI::ParseError& error);

}  // namespace kdr::cli
