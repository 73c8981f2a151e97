/*
 * File helpers and a shell runner for tests: run_command sends a command's output to two files
 * with fixed names in the scratch folder, then reads them back and deletes them once the command
 * has exited.
 */
#include "kelvadorin/testing/run_command.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kdr::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, because the stream yields no characters.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink())
      files[std::filesystem::relative(e.path(), root).string()] = read_file(e.path());
  return files;
}

CommandResult run_command(const std::string& command, const std::filesystem::path& scratch) {
  // The file names are fixed, so calls running at the same time need separate scratch folders.
  auto out = scratch / ".cmd-stdout";
  auto err = scratch / ".cmd-stderr";
  // Grouped, so that the redirections apply to the whole line: a pipeline's
  // last command must still read its pipe, not /dev/null.
  std::string line = "{ " + command + "\n} >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
  // std::system returns a wait status; a command that does not exit normally, such as one killed
  // by a signal, is reported with status -1.
  int raw = std::system(line.c_str());
  CommandResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

}  // namespace kdr::testing
