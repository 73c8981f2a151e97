/*
 * Writes the compiled-in viewer files into a folder as a static site. write_viewer_folder first
 * looks at the folder: it collects up to kMostViewerExamples .kdr names found there and searches
 * the head of any existing index.html for the generator mark. It then builds one target per viewer
 * file, with index.html passed through static_viewer_page so the example list is embedded in it.
 * An existing file at a target path that is not the viewer's own stops the call before any output
 * is begun. Otherwise each target is written to its own AtomicOutput, and all of them are
 * committed in one commit_together call.
 */
#include "kelvadorin/serve/viewer_folder.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelvadorin/serve/viewer_files.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"

namespace kdr::serve {

namespace {

namespace fs = std::filesystem;

// What the page says of itself in its head, by which an earlier viewer is
// told from someone else's page.
constexpr std::string_view kGeneratorMark = R"(<meta name="generator" content="kdr viewer">)";

// The OS error number becomes the error's value, beside a message made of the path, what was
// attempted and the system's text for the error.
ToolError io_failure(const fs::path& path, std::string_view what, const std::error_code& ec) {
  return ToolError::coded(ErrorCode::Io, fmt::format("{}: {}: {}", path.string(), what, ec.message()), ec.value());
}

// The first `most` bytes of a regular file; nullopt when it cannot be read.
std::optional<std::string> read_head(const fs::path& path, size_t most) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The buffer is sized to `most` up front so a single read can fill it.
  std::string text(most, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Shrinks the buffer to what was actually read, so a file shorter than `most` gives its whole
  // content rather than an error.
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// Whether the file at `path` holds exactly `bytes`.
bool holds(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size != bytes.size()) return false;
  // Reads one byte past the expected size, so a file that grew after file_size was taken comes
  // back longer and fails the comparison.
  const auto text = read_head(path, bytes.size() + 1);
  return text && *text == bytes;
}

// The .kdr files directly in `dir`, by name, at most kMostViewerExamples.
std::vector<std::string> archives_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error opening or advancing the iterator ends the listing quietly, so an unreadable folder
  // simply offers no examples.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code type_ec;
    // type_ec is not checked: an entry whose type cannot be read counts as not a regular file and
    // is skipped.
    if (p.extension() == ".kdr" && it->is_regular_file(type_ec)) names.push_back(p.filename().string());
  }
  std::sort(names.begin(), names.end());
  // The names are sorted before the cut, so the examples kept are the alphabetically first twenty.
  if (names.size() > kMostViewerExamples) names.resize(kMostViewerExamples);
  return names;
}

// One file to write: where it goes and its full contents.
struct Target {
  fs::path path;
  std::string bytes;
};

}  // namespace

std::string static_viewer_page(std::string_view page, const std::vector<std::string>& examples) {
  nlohmann::json site = {{"examples", examples}};
  // Uses compact output. Invalid UTF-8 in a file name is replaced rather than thrown on. For
  // {"a.kdr"} the result is {"examples":["a.kdr"]}.
  std::string json = site.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Inside a script element nothing may read as a closing tag.
  std::string escaped;
  for (const char c : json) escaped += c == '<' ? std::string("\\u003c") : std::string(1, c);
  const std::string mark = fmt::format("\n<script type=\"application/json\" id=\"kdr-static\">{}</script>", escaped);
  std::string out(page);
  const size_t at = out.find(kGeneratorMark);
  // When the page has no generator line, the script goes at the very start of the page.
  out.insert(at == std::string::npos ? 0 : at + kGeneratorMark.size(), mark);
  return out;
}

ToolResult<ViewerFolderSummary> write_viewer_folder(const fs::path& dir) {
  ViewerFolderSummary summary;
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  // A missing folder is accepted and will be created; any other failure to stat it is reported.
  if (ec && status.type() != fs::file_type::not_found) return std::unexpected(io_failure(dir, "cannot look at it", ec));
  const bool exists = status.type() != fs::file_type::not_found;
  if (exists && status.type() != fs::file_type::directory)
    return std::unexpected(ToolError::coded(
        ErrorCode::InvalidArgument,
        fmt::format("{} is not a folder; name a folder to write the viewer into", dir.string())));

  bool earlier = false;
  if (exists) {
    summary.examples = archives_in(dir);
    // Only the first 4096 bytes are searched, so the mark has to sit early in the page.
    if (auto head = read_head(dir / "index.html", 4096)) earlier = head->find(kGeneratorMark) != std::string::npos;
  }
  summary.replaced = earlier;

  std::vector<Target> targets;
  for (const ViewerFile& f : viewer_files()) {
    if (f.name == "index.html")
      targets.push_back({dir / "index.html", static_viewer_page(f.bytes, summary.examples)});
    else
      targets.push_back({dir / "static" / fs::path(std::string(f.name)), std::string(f.bytes)});
  }

  // A file in the way is replaced only when it is the viewer's own.
  std::vector<std::string> foreign;
  for (const Target& t : targets) {
    std::error_code look;
    const auto type = fs::symlink_status(t.path, look).type();
    if (type == fs::file_type::not_found) continue;
    // Once an earlier viewer's page is found, every regular file at a target path counts as the
    // viewer's own. Without such a page, a file counts only if it already holds the exact bytes.
    // symlink_status keeps a link from being followed, so a link at a target path is never a
    // regular file here.
    const bool ours = type == fs::file_type::regular && (earlier || holds(t.path, t.bytes));
    if (!ours) foreign.push_back(t.path.lexically_relative(dir).string());
  }
  if (!foreign.empty()) {
    // At most five paths are named; with eight foreign files the list ends in "and 3 more".
    const size_t shown = std::min<size_t>(foreign.size(), 5);
    std::string names;
    for (size_t i = 0; i < shown; ++i) names += (i ? ", " : "") + foreign[i];
    if (foreign.size() > shown) names += fmt::format(" and {} more", foreign.size() - shown);
    return std::unexpected(ToolError::coded(
        ErrorCode::InvalidArgument,
        fmt::format("{} holds {} that kdr viewer did not write and would replace: {}; move {} or name another folder",
                    dir.string(), foreign.size() == 1 ? "a file" : "files", names,
                    foreign.size() == 1 ? "it" : "them")));
  }

  std::vector<AtomicOutput> outputs;
  outputs.reserve(targets.size());
  for (const Target& t : targets) {
    if (auto made = FileSystem::posix().create_folders(t.path.parent_path()); !made)
      return std::unexpected(ToolError(std::move(made.error())));
    auto checked = check_output_path(t.path, {});
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto output = AtomicOutput::begin(*checked);
    if (!output) return std::unexpected(std::move(output.error()));
    outputs.push_back(std::move(*output));
    // The bytes go only to the pending output; the files appear at their paths through the single
    // commit_together below.
    if (auto written = outputs.back().write_all(t.bytes); !written) return std::unexpected(std::move(written.error()));
    ++summary.files;
    summary.bytes += t.bytes.size();
  }
  std::vector<AtomicOutput*> all;
  for (AtomicOutput& o : outputs) all.push_back(&o);
  // This runs only after every target has been written, so an earlier return leaves nothing
  // committed.
  if (auto committed = AtomicOutput::commit_together(all); !committed)
    return std::unexpected(std::move(committed.error()));
  return summary;
}

}  // namespace kdr::serve
