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
#include "kelvadorin/cli/help_format.hpp"
#include "kelvadorin/cli/usage_messages.hpp"
#include "kelvadorin/dat/log.hpp"
#include "kelvadorin/dat/version.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"

namespace {

// An interrupted run ends its progress line and removes its half-written
// outputs before exiting.
extern "C" void on_interrupt(int sig) {
  kdr::cli::end_progress_line_on_interrupt();
  kdr::remove_pending_outputs();
  kdr::cli::write_interrupt_note();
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

// `kdr version`, as `kdr --version`.
kdr::cli::Runner add_version_command(CLI::App& app) {
  app.add_subcommand("version", "Print kdr's version and the versions of the byte formats it reads and writes");
  return {[] { return kdr::cli::print_out("{}\n", version_text()) ? 0 : 1; }, [] { return std::string("printing the version"); }};
}

bool is_global_option(std::string_view arg) {
  return arg == "-h" || arg == "--help" || arg == "-V" || arg == "--version";
}

int run_kdr(int argc, char** argv) {
  // The version alone needs no parser: printed as the version flag prints it.
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V"))
    return kdr::cli::finish_output(kdr::cli::print_out("{}\n", version_text()) ? 0 : 1);

  CLI::App app{"kdr: convert game portal and cell data into KDR archives, and inspect, verify and read them."};
  app.name("kdr");
  // Before the commands are added: each takes its parent's formatter.
  app.formatter(std::make_shared<kdr::cli::HelpFormatter>());
  app.set_version_flag("-V,--version", version_text(), "Print the version and the byte formats read and written");
  app.require_subcommand(1);
  app.fallthrough(false);
  app.footer("Run 'kdr help COMMAND' or 'kdr COMMAND --help' for a command's options.");

  std::vector<std::pair<CLI::App*, kdr::cli::Runner>> commands;
  std::vector<std::string> names;
  // When the first argument names a command, only that one is built: the
  // others' options serve to list, explain and suggest commands, which such
  // a command line never asks for.
  const std::string_view first = argc > 1 ? argv[1] : "";
  std::vector<std::pair<std::string_view, kdr::cli::Runner (*)(CLI::App&)>> makers;
  auto add = [&](std::string_view name, kdr::cli::Runner (*make)(CLI::App&)) { makers.emplace_back(name, make); };
  add("convert", kdr::cli::add_convert_command);
  add("info", kdr::cli::add_info_command);
  add("ls", kdr::cli::add_ls_command);
  add("cat", kdr::cli::add_cat_command);
  add("verify", kdr::cli::add_verify_command);
  add("extract", kdr::cli::add_extract_command);
  add("show", kdr::cli::add_show_command);
  add("spells", kdr::cli::add_spells_command);
  add("shard", kdr::cli::add_shard_command);
  add("diff", kdr::cli::add_diff_command);
  add("serve", kdr::cli::add_serve_command);
  add("viewer", kdr::cli::add_viewer_command);
  add("sync", kdr::cli::add_sync_command);
  add("version", add_version_command);
  const bool only_first = std::ranges::any_of(makers, [&](const auto& m) { return m.first == first; });
  for (const auto& [name, make] : makers) {
    names.emplace_back(name);
    if (only_first && name != first) continue;
    const size_t before = app.get_subcommands({}).size();
    kdr::cli::Runner run = make(app);
    CLI::App* sub = app.get_subcommands({})[before];
    sub->group("Commands");
    commands.emplace_back(sub, std::move(run));
  }

  auto find = [&](std::string_view name) -> CLI::App* {
    for (auto& [sub, command] : commands)
      if (sub->get_name() == name) return sub;
    return nullptr;
  };
  // The command word is the first argument that is not an option. Before it
  // only kdr's own options are taken: a command's option there is named as
  // misplaced rather than left to make its value look like the command.
  int word = 1;
  for (; word < argc && argv[word][0] == '-' && argv[word][1] != '\0'; ++word) {
    if (is_global_option(argv[word])) continue;
    const CLI::App* command = nullptr;
    for (int later = word + 1; later < argc && !command; ++later) command = find(argv[later]);
    return kdr::cli::usage_error(kdr::cli::leading_option_error(app, argv[word], command));
  }
  if (word < argc && std::string_view(argv[word]) == "help") {
    if (word + 1 >= argc) return kdr::cli::finish_output(kdr::cli::write_out(app.help()) ? 0 : 1);
    CLI::App* sub = find(argv[word + 1]);
    if (!sub) return kdr::cli::usage_error(kdr::cli::unknown_command(argv[word + 1], names));
    return kdr::cli::finish_output(kdr::cli::write_out(sub->help("kdr")) ? 0 : 1);
  }
  if (word < argc && !find(argv[word])) return kdr::cli::usage_error(kdr::cli::unknown_command(argv[word], names));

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
    return kdr::cli::usage_error(fmt::format("{}: {}; see 'kdr help {}'", argv[word],
                                             kdr::cli::parse_error_message(*find(argv[word]), e), argv[word]));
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
