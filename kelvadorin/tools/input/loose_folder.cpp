#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include "kelvadorin/dat/error.hpp"
#include "kelvadorin/tools/id_text.hpp"
#include "kelvadorin/tools/input/record_input.hpp"

namespace kdr {

namespace {

class LooseFolder final : public RecordInput {
 public:
  LooseFolder(FileSystem& fs, std::filesystem::path dir, std::vector<std::filesystem::path> files,
              std::vector<InputRecordInfo> infos, std::vector<std::filesystem::path> skipped,
              std::vector<UnusableEntry> unusable)
      : fs_(fs),
        dir_(std::move(dir)),
        files_(std::move(files)),
        infos_(std::move(infos)),
        skipped_(std::move(skipped)),
        unusable_(std::move(unusable)) {}

  const std::filesystem::path& path() const override { return dir_; }
  const std::vector<InputRecordInfo>& records() const override { return infos_; }
  std::filesystem::path record_path(size_t index) const override { return files_.at(index); }
  const std::vector<std::filesystem::path>& skipped_files() const override { return skipped_; }
  const std::vector<UnusableEntry>& unusable_entries() const override { return unusable_; }

  ToolResult<Bytes> read(size_t index) const override {
    const auto& file = files_.at(index);
    const InputRecordInfo& info = infos_[index];
    auto source = fs_.open_for_reading(file);
    if (!source) return std::unexpected(ToolError(ToolError::DatOpen{file, source.error().description()}));
    // The size listed when the folder was opened sizes the buffer only while
    // the file still has it.
    auto length = (*source)->length();
    if (!length) return std::unexpected(ToolError(ToolError::DatRead{info.file_id, DatError(length.error())}));
    if (*length != info.size)
      return std::unexpected(ToolError(ToolError::DatRead{
          info.file_id, DatError::other(fmt::format("{} changed size while reading", file.string()))}));
    Bytes out(static_cast<size_t>(info.size));
    if (auto r = FileExtPolyfill::read_exact_at_compat(**source, out, 0); !r) {
      IoError named = r.error();
      named.message = fmt::format("{}: {}", file.string(), named.message);
      return std::unexpected(ToolError(ToolError::DatRead{info.file_id, DatError(std::move(named))}));
    }
    return out;
  }

 private:
  FileSystem& fs_;
  std::filesystem::path dir_;
  std::vector<std::filesystem::path> files_;
  std::vector<InputRecordInfo> infos_;
  std::vector<std::filesystem::path> skipped_;
  std::vector<UnusableEntry> unusable_;
};

// What an entry named like a record is instead of a regular file.
std::string not_a_file(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a fifo";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

std::optional<uint32_t> record_file_id(const std::filesystem::path& file) {
  std::string stem = file.stem().string();
  if (stem.size() != 8 || !std::all_of(stem.begin(), stem.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  auto id = parse_hex_u32(stem);
  return id ? std::optional<uint32_t>(*id) : std::nullopt;
}

ToolResult<std::unique_ptr<RecordInput>> open_loose_folder(const std::filesystem::path& dir, FileSystem& fs) {
  struct Found {
    uint32_t id;
    std::string name;
    uint64_t size;
  };
  std::vector<Found> found;
  std::vector<std::filesystem::path> skipped;
  std::vector<UnusableEntry> unusable;
  // Listed through the folder's descriptor: a stat by name within it costs
  // far less than one by full path, for the tens of thousands of records a
  // folder may hold.
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return std::unexpected(ToolError(ToolError::DatOpen{dir, std::generic_category().message(errno)}));
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(listing, ::closedir);
  const int folder = ::dirfd(listing);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) return std::unexpected(ToolError(ToolError::DatOpen{dir, std::generic_category().message(errno)}));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Links are followed, as for any input; a file whose kind the listing
    // does not give, or that may be a link, is asked about.
    const bool known_regular = entry->d_type == DT_REG;
    const bool may_be_file = known_regular || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
    struct stat st{};
    const auto id = record_file_id(std::filesystem::path(name));
    if (!id) {
      // Not a record's name: only regular files are listed as skipped; a
      // subfolder of other things is none of the conversion's business.
      if (known_regular || (may_be_file && ::fstatat(folder, entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)))
        skipped.push_back(dir / name);
      continue;
    }
    // Named like a record: anything that cannot be read as one is said, so
    // that a record the user meant to convert does not go missing unnoticed.
    if (::fstatat(folder, entry->d_name, &st, 0) != 0) {
      if (errno != ENOENT)
        return std::unexpected(ToolError(ToolError::DatOpen{dir / name, std::generic_category().message(errno)}));
      // Gone since it was listed: nothing to say. A link that leads nowhere: said.
      if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        unusable.push_back({dir / name, "a link that leads nowhere"});
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      unusable.push_back({dir / name, not_a_file(st.st_mode)});
      continue;
    }
    // An archive entry's size is 32 bits: a larger record could never be
    // stored, and reading it first would only take its size in memory.
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX)
      return std::unexpected(ToolError::validation(fmt::format(
          "{} is {} bytes; an archive entry must be smaller than 4 GiB", (dir / name).string(), st.st_size)));
    found.push_back({*id, std::string(name), static_cast<uint64_t>(st.st_size)});
  }
  // Directory order is arbitrary; sort so the same folder always gives the same archive.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.id != b.id ? a.id < b.id : a.name < b.name;
  });
  std::sort(skipped.begin(), skipped.end());
  std::sort(unusable.begin(), unusable.end(),
            [](const UnusableEntry& a, const UnusableEntry& b) { return a.path < b.path; });
  for (size_t i = 1; i < found.size(); ++i)
    if (found[i].id == found[i - 1].id)
      return std::unexpected(ToolError::validation(
          fmt::format("{} and {} both hold record 0x{}; move one of them out of {}", (dir / found[i - 1].name).string(),
                      (dir / found[i].name).string(), hex_id(found[i].id), dir.string())));
  std::vector<std::filesystem::path> files;
  std::vector<InputRecordInfo> infos;
  files.reserve(found.size());
  infos.reserve(found.size());
  for (auto& f : found) {
    files.push_back(dir / f.name);
    infos.push_back({f.id, f.size});
  }
  return std::make_unique<LooseFolder>(fs, dir, std::move(files), std::move(infos), std::move(skipped),
                                       std::move(unusable));
}

}  // namespace kdr
