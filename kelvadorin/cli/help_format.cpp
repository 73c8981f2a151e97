#include "kelvadorin/cli/help_format.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

namespace kdr::cli {

namespace {

// The names the parser gives a value by its C++ type.
constexpr std::array<std::string_view, 6> kTypeNames = {"TEXT", "UINT", "INT", "FLOAT", "BOOLEAN", "CHAR"};

bool is_type_name(std::string_view word) { return std::ranges::find(kTypeNames, word) != kTypeNames.end(); }

// "PATH", "HEX-ID": a check's description that is itself a fit word.
bool is_word(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return std::isupper(static_cast<unsigned char>(c)) || c == '-'; });
}

std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t end = text.find(':', at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

}  // namespace

std::string value_word(const CLI::Option& opt) {
  if (!opt.get_option_text().empty()) return opt.get_option_text();
  // The parser joins the type name and each check's description with ':'.
  const std::string full = opt.get_type_name();
  const auto parts = split_colons(full);
  if (!is_type_name(parts[0])) return std::string(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i)
    if (is_word(parts[i]) || parts[i].starts_with('{')) return std::string(parts[i]);
  if (parts[0] != "TEXT") return "N";
  // As other tools do: the option's long name in capitals.
  std::string word = opt.get_lnames().empty() ? opt.get_name() : opt.get_lnames().front();
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

std::string HelpFormatter::make_option_opts(const CLI::Option* opt) const {
  // A positional's name already stands for its value.
  if (opt->get_positional()) return {};
  std::string text;
  if (opt->get_type_size() != 0) {
    text = " " + value_word(*opt);
    if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) text += " ...";
    if (opt->get_required()) text += " (required)";
  }
  return text;
}

std::string HelpFormatter::make_option_desc(const CLI::Option* opt) const {
  std::string text = opt->get_description();
  if (!opt->get_default_str().empty()) text += " (default: " + opt->get_default_str() + ")";
  return text;
}

}  // namespace kdr::cli
