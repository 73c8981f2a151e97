/*
 * Turns the option parser's failures and mistyped words into kdr's usage messages.
 * parse_error_message first looks through the command's leftover arguments for an unknown option
 * and suggests the nearest real one. Failing that, it rewrites the parser's own text according to
 * the error's type: it splits the "NAME: message" form and lowercases a capitalised first word.
 * Every suggestion, for commands as well as options, comes from nearest_name, which uses
 * edit_distance.
 */
#include "kelvadorin/cli/usage_messages.hpp"

#include "kelvadorin/tools/text.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kdr::cli {

namespace {

// Edit distance between two short words, two neighbours swapped counting as
// one edit ("jbos" is one edit from "jobs").
size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i letters of a and the first j of b; row and column
  // 0 count pure insertions or deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap of two neighbours costs one edit. For "jbos" against "jobs", at i=3, j=3 'o' and
      // 'b' are crossed, so d[3][3] = d[1][1] + 1 = 1, and the matching 's' keeps the total at 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// "--jobs=3" -> "--jobs"; "-j3" -> "-j".
std::string_view option_name(std::string_view arg) {
  // Without '=', find gives npos and substr keeps the whole "--jobs".
  if (arg.starts_with("--")) return arg.substr(0, arg.find('='));
  // A short option keeps its dash and one letter; a lone "-" stays as it is.
  return arg.substr(0, std::min<size_t>(arg.size(), 2));
}

std::string_view without_dashes(std::string_view name) {
  while (name.starts_with('-')) name.remove_prefix(1);
  return name;
}

// Empty when there is no suggestion, so callers can append it unconditionally.
std::string did_you_mean(const std::optional<std::string>& name) {
  return name ? fmt::format(" (did you mean '{}'?)", *name) : std::string();
}

// Every name a command's options answer to: "--json", "-j", "--jobs".
std::vector<std::string> option_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : command.get_options()) {
    // The parser keeps names without dashes; adding them back lets the names be compared with what
    // the user typed.
    for (const auto& s : opt->get_snames()) names.push_back("-" + s);
    for (const auto& l : opt->get_lnames()) names.push_back("--" + l);
  }
  return names;
}

// A mistyped option is short: one edit in two letters is another word.
std::optional<std::string> nearest_option(std::string_view name, const std::vector<std::string>& names) {
  // The edit limit is half the letters after the dashes, capped at 2. So "--jb" allows 1 edit and
  // "--jbos" allows 2, while "-x" allows none and gets no prefix matching: only a name equal to it
  // ignoring case can be suggested.
  const size_t letters = without_dashes(name).size();
  return nearest_name(name, names, std::min<size_t>(2, letters / 2), letters >= 2);
}

// Lowercases only a capitalised word: "Value 0" becomes "value 0", but "UINT" stays because its
// second letter is not lowercase. A one-letter text is left unchanged.
std::string lower_first(std::string text) {
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The parser's "NAME: message" split at the first ": ".
std::pair<std::string, std::string> named(const std::string& text) {
  // Splits at the first ": ". With no ": ", the name comes back empty and the whole text becomes
  // the message.
  const size_t colon = text.find(": ");
  if (colon == std::string::npos) return {std::string(), text};
  return {text.substr(0, colon), text.substr(colon + 2)};
}

std::string validation_message(const std::string& text) {
  auto [name, message] = named(text);
  // With no name to lead with, the text is only softened by lowercasing.
  if (name.empty()) return lower_first(text);
  // "Value 0 not in range 1 to 64"
  if (message.starts_with("Value ")) {
    // For "Value 0 not in range 1 to 64", range is 7 and the value is substr(6, 1) = "0". rfind
    // finds the last " to " at 22, which gives "1" and "64", so the result is "--jobs: '0' is not
    // a number from 1 to 64".
    const size_t range = message.find(" not in range ");
    const size_t to = message.rfind(" to ");
    if (range != std::string::npos && to != std::string::npos && to > range)
      return fmt::format("{}: '{}' is not a number from {} to {}", name, message.substr(6, range - 6),
                         message.substr(range + 14, to - range - 14), message.substr(to + 4));
  }
  // "fast not in {full,pruned,micro}"
  if (const size_t in = message.rfind(" not in {"); in != std::string::npos && message.ends_with('}')) {
    // In "fast not in {full,pruned,micro}", in is 4. Skipping the 9 characters of " not in {" and
    // dropping the closing brace leaves "full,pruned,micro".
    std::string choices = message.substr(in + 9, message.size() - in - 10);
    std::ranges::replace(choices, ',', ' ');
    std::vector<std::string> words;
    // Pieces between repeated spaces are empty and are skipped. When there is no further space,
    // find returns npos, min turns it into the size, and that ends the loop.
    for (size_t at = 0; at < choices.size();) {
      const size_t end = std::min(choices.find(' ', at), choices.size());
      if (end > at) words.push_back(choices.substr(at, end - at));
      at = end + 1;
    }
    return fmt::format("{}: '{}' is not one of {}", name, message.substr(0, in), fmt::join(words, ", "));
  }
  // Any other validation text keeps its name and lowercases the rest.
  return name + ": " + lower_first(message);
}

std::string mismatch_message(const std::string& text) {
  // "--jobs: 1 required UINT:UINT in [1 - 64] missing": the value's type
  // words mean nothing to the user.
  auto [name, message] = named(text);
  // Only the "required ... missing" form is replaced; any other mismatch is passed through
  // lowercased.
  if (!name.empty() && message.find(" required ") != std::string::npos && message.ends_with(" missing"))
    return name + " needs a value";
  return lower_first(text);
}

std::string conversion_message(const std::string& text) {
  // 19 is the length of "Could not convert: ", so "Could not convert: --jobs = abc" becomes
  // "--jobs: cannot read 'abc'".
  if (text.starts_with("Could not convert: ")) {
    const std::string rest = text.substr(19);
    const size_t eq = rest.find(" = ");
    if (eq != std::string::npos) return fmt::format("{}: cannot read '{}'", rest.substr(0, eq), rest.substr(eq + 3));
  }
  if (text.starts_with("The value ")) {
    // 10 and 29 are the lengths of "The value " and of the phrase searched for; the name is
    // whatever follows the phrase.
    const size_t for_at = text.rfind(" is not an allowed value for ");
    if (for_at != std::string::npos)
      return fmt::format("{}: '{}' is not an allowed value", text.substr(for_at + 29), text.substr(10, for_at - 10));
  }
  return lower_first(text);
}

}  // namespace

std::optional<std::string> nearest_name(std::string_view word, const std::vector<std::string>& names,
                                        size_t max_distance, bool prefixes) {
  std::optional<std::string> best;
  // Starts one past the limit, so only names within max_distance edits can win.
  size_t best_distance = max_distance + 1;
  for (const auto& name : names) {
    size_t d = 0;
    // A name the word begins or a match ignoring case counts as distance 0. Since a later name
    // must be strictly nearer to win, ties keep the earliest name. An empty word is never treated
    // as a prefix.
    if (!(prefixes && !word.empty() && name.starts_with(word)) && !equal_ignoring_case(word, name))
      d = edit_distance(word, name);
    if (d < best_distance) {
      best_distance = d;
      best = name;
    }
  }
  return best;
}

std::string unknown_command(std::string_view word, const std::vector<std::string>& names) {
  // Allows two edits with prefix matching on, and lists every command whatever the suggestion.
  return fmt::format("unknown command '{}'{}; commands: {}", word, did_you_mean(nearest_name(word, names, 2)),
                     fmt::join(names, ", "));
}

std::string leading_option_error(const CLI::App& app, std::string_view arg, const CLI::App* command) {
  const std::string name(option_name(arg));
  bool of_a_command = false;
  // Checks whether any subcommand answers to this option name.
  for (const CLI::App* sub : app.get_subcommands({}))
    if (sub->get_option_no_throw(name)) of_a_command = true;
  // The option belongs to some command and a command word followed, so the message names that
  // command in its example.
  if (of_a_command && command)
    return fmt::format("option '{}' is misplaced: a command's options go after the command ('kdr {} {} ...'); see "
                       "'kdr help {}'",
                       name, command->get_name(), name, command->get_name());
  // Suggestions here come only from kdr's own options.
  const std::vector<std::string> globals = {"-h", "--help", "-V", "--version"};
  const std::string suggestion = did_you_mean(nearest_option(name, globals));
  // The option belongs to some command, but no command word was given.
  if (of_a_command)
    return fmt::format("'{}' is not an option of kdr itself{}; a command's options go after the command ('kdr "
                       "COMMAND {} ...'); kdr's own options are {}",
                       name, suggestion, name, kGlobalOptions);
  return fmt::format("unknown option '{}'{}; kdr's own options are {}; see 'kdr help'", name, suggestion,
                     kGlobalOptions);
}

std::string parse_error_message(const CLI::App& command, const CLI::ParseError& error) {
  // An option the command does not have explains whatever else went wrong
  // (a missing argument it was meant to introduce, say), so it comes first.
  std::vector<std::string> unexpected;
  // remaining() holds what the parser left unused. The first leftover that looks like an option (a
  // dash and at least one more character) decides the message at once.
  for (const std::string& arg : command.remaining()) {
    if (arg.size() > 1 && arg.starts_with('-')) {
      const std::string_view name = option_name(arg);
      return fmt::format("unknown option '{}'{}", name, did_you_mean(nearest_option(name, option_names(command))));
    }
    // Plain leftovers are quoted for the "unexpected argument" message.
    unexpected.push_back("'" + arg + "'");
  }
  const std::string text = error.what();
  // With two leftovers 'a' and 'b', this gives "unexpected arguments 'a', 'b'".
  if (dynamic_cast<const CLI::ExtrasError*>(&error) && !unexpected.empty())
    return fmt::format("unexpected argument{} {}", unexpected.size() > 1 ? "s" : "", fmt::join(unexpected, ", "));
  if (dynamic_cast<const CLI::ValidationError*>(&error)) return validation_message(text);
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) return mismatch_message(text);
  if (dynamic_cast<const CLI::ConversionError*>(&error)) return conversion_message(text);
  return lower_first(text);
}

}  // namespace kdr::cli
