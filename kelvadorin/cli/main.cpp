// kdr: pack game data into KDR archives and inspect them.
#include <algorithm>
#include <csignal>
#include <string_view>
#include <vector>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <new>
#include <sstream>
#include <unistd.h>

#include <fmt/ranges.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "kelvadorin/cli/command.hpp"
#include "kelvadorin/dat/log.hpp"
#include "kelvadorin/dat/version.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"

namespace {

// An interrupted run removes its half-written outputs before exiting.
extern "C" void on_interrupt(int sig) {
  kdr::remove_pending_outputs();
  ::_exit(128 + sig);
}

// The data library's log records go to stderr through spdlog, one logger per
// target.
void log_to_spdlog(const kdr::LogRecord& record) {
  static std::mutex registering;
  const std::string target(record.target);
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(registering);
    logger = spdlog::get(target);
    if (!logger) {
      logger = std::make_shared<spdlog::logger>(target, std::make_shared<spdlog::sinks::stderr_sink_mt>());
      spdlog::register_logger(logger);
    }
  }
  logger->log(spdlog::level::warn, record.message);
}

// A signal ignored when kdr started (nohup, a supervisor) stays ignored.
void catch_unless_ignored(int sig) {
  struct sigaction current{};
  if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
  struct sigaction action{};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

// "kdr 0.2.0", then one line per byte format with the versions it reads and writes.
std::string version_text() {
  std::string text = fmt::format("kdr {}", kdr::library_version());
  for (const kdr::FormatVersion& f : kdr::format_versions()) {
    std::string reads = f.oldest_read == f.newest_read ? fmt::format("{}", f.newest_read)
                                                        : fmt::format("{} to {}", f.oldest_read, f.newest_read);
    text += fmt::format("\n{}: reads version {}, writes version {}", f.name, reads, f.written);
  }
  return text;
}

// Edit distance between two short words, for suggesting a command.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "unknown command 'conver' (did you mean 'convert'?)": the suggestion is the
// command the word begins, or the nearest one within two edits.
std::string unknown_command(std::string_view word, const std::vector<std::string>& names) {
  std::string best;
  size_t best_distance = 3;
  for (const auto& name : names) {
    const size_t d = name.starts_with(word) && !word.empty() ? 0 : edit_distance(word, name);
    if (d < best_distance) {
      best_distance = d;
      best = name;
    }
  }
  std::string text = fmt::format("unknown command '{}'", word);
  if (!best.empty()) text += fmt::format(" (did you mean '{}'?)", best);
  return text + fmt::format("; commands: {}", fmt::join(names, ", "));
}

int run_kdr(int argc, char** argv) {
  CLI::App app{"kdr: convert game portal and cell data into KDR archives, and inspect, verify and read them."};
  app.name("kdr");
  app.set_version_flag("--version", version_text());
  app.require_subcommand(1);
  app.fallthrough(false);
  app.footer("Run 'kdr help COMMAND' or 'kdr COMMAND --help' for a command's options.");

  std::vector<std::pair<CLI::App*, kdr::cli::Runner>> commands;
  std::vector<std::string> names;
  auto add = [&](kdr::cli::Runner (*make)(CLI::App&)) {
    size_t before = app.get_subcommands({}).size();
    kdr::cli::Runner run = make(app);
    CLI::App* sub = app.get_subcommands({})[before];
    names.push_back(sub->get_name());
    commands.emplace_back(sub, std::move(run));
  };
  add(kdr::cli::add_convert_command);
  add(kdr::cli::add_info_command);
  add(kdr::cli::add_ls_command);
  add(kdr::cli::add_cat_command);
  add(kdr::cli::add_verify_command);
  add(kdr::cli::add_extract_command);
  add(kdr::cli::add_show_command);
  add(kdr::cli::add_spells_command);
  add(kdr::cli::add_shard_command);
  add(kdr::cli::add_diff_command);
  add(kdr::cli::add_serve_command);

  auto find = [&](std::string_view name) -> CLI::App* {
    for (auto& [sub, command] : commands)
      if (sub->get_name() == name) return sub;
    return nullptr;
  };
  for (std::string_view name : {"info", "ls", "cat", "verify", "extract", "show", "spells", "shard", "diff"})
    if (CLI::App* sub = find(name)) kdr::cli::add_http_options(*sub);
  // The command word is the first argument that is not an option.
  int word = 1;
  while (word < argc && argv[word][0] == '-') ++word;
  if (word < argc && std::string_view(argv[word]) == "help") {
    if (word + 1 >= argc) return kdr::cli::finish_output(kdr::cli::write_out(app.help()) ? 0 : 1);
    CLI::App* sub = find(argv[word + 1]);
    if (!sub) return kdr::cli::usage_error(unknown_command(argv[word + 1], names));
    return kdr::cli::finish_output(kdr::cli::write_out(sub->help("kdr")) ? 0 : 1);
  }
  if (word < argc && !find(argv[word])) return kdr::cli::usage_error(unknown_command(argv[word], names));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version print to standard output and succeed. Their text
    // goes through the checked writer: the parser's own flush would lose a
    // failed write.
    if (e.get_exit_code() == 0) {
      std::ostringstream text;
      const int status = app.exit(e, text);
      return kdr::cli::finish_output(kdr::cli::write_out(text.str()) ? status : 1);
    }
    if (word >= argc)
      return kdr::cli::usage_error(
          fmt::format("no command given; commands: {}; see 'kdr help'", fmt::join(names, ", ")));
    return kdr::cli::usage_error(fmt::format("{}: {}; see 'kdr help {}'", argv[word], e.what(), argv[word]));
  }
  for (auto& [sub, command] : commands)
    if (sub->parsed()) return kdr::cli::finish_output(kdr::cli::run_guarded(command), command.failure_status);
  return kdr::cli::kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) catch_unless_ignored(sig);
  kdr::set_log_sink(log_to_spdlog);
  // Commands are guarded one by one; this catches what setting up the
  // parser or reporting a failure might still throw.
  try {
    return run_kdr(argc, argv);
  } catch (const std::bad_alloc&) {
    return kdr::cli::fail("out of memory");
  } catch (const std::exception& e) {
    return kdr::cli::fail(e.what());
  } catch (...) {
    return kdr::cli::fail("unexpected failure");
  }
}
